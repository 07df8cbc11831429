// Token: a one-slot token that callers take and put back, waiting for it under a Context.
//
// The token may be kept for one named caller (keepFor): until that caller takes it, or the keeping
// is given up (forgo), nobody else gets it. So work that held the token before a restart of the
// process gets it back before anyone else who asks meanwhile.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.hpp"

namespace dsx {

class Token {
 public:
  Token() = default;  // created holding its token

  // Takes the token, waiting until it is free (and not kept for another than who) or ctx ends
  // (then the context's error).
  Status acquire(const Context& ctx, std::string_view who = {});
  // Takes the token only if it is free now for who; false when someone holds it.
  bool tryAcquire(std::string_view who = {});
  // Puts the token back.
  void release();

  // Keeps the token for who (a non-empty name) from now until who takes it or forgo(who).
  void keepFor(std::string who);
  // Ends keeping the token for who, if it was kept for who.
  void forgo(std::string_view who);

 private:
  bool freeForLocked(std::string_view who) const {
    return available_ && (keptFor_.empty() || keptFor_ == who);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool available_ = true;
  std::string keptFor_;
};

}  // namespace dsx
