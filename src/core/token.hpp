// Token: a one-slot token that callers take and put back, waiting for it under a Context.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/context.hpp"

namespace dsx {

class Token {
 public:
  Token() = default;  // created holding its token

  // Takes the token, waiting until it is free or ctx ends (then the context's error).
  Status acquire(const Context& ctx);
  // Takes the token only if it is free now; false when someone holds it.
  bool tryAcquire();
  // Puts the token back.
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool available_ = true;
};

}  // namespace dsx
