// Token: a one-slot token that callers take and put back, waiting for it under a Context.
//
// The token may be kept for named callers in an order (keepFor): each gets it in turn when it asks,
// and nobody else while any of them is still to come, unless its place is given up (forgo). So
// work that held or waited for the token before a restart of the process gets it back in the
// order it had, before anyone who asks meanwhile.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"

namespace dsx {

class Token {
 public:
  Token() = default;  // created holding its token

  // Takes the token, waiting until it is free (and who is the first it is kept for, or it is kept
  // for nobody) or ctx ends (then the context's error).
  Status acquire(const Context& ctx, std::string_view who = {});
  // Takes the token only if it is free now for who; false when someone holds it.
  bool tryAcquire(std::string_view who = {});
  // Puts the token back.
  void release();

  // Keeps the token for these names (non-empty), in this order, from now on.
  void keepFor(std::vector<std::string> order);
  // Gives up the place kept for who, if there is one.
  void forgo(std::string_view who);

 private:
  bool freeForLocked(std::string_view who) const {
    return available_ && (keptFor_.empty() || keptFor_.front() == who);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool available_ = true;
  std::deque<std::string> keptFor_;  // first: whose turn it is
};

}  // namespace dsx
