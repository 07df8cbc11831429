#include "core/token.hpp"

#include <utility>

namespace dsx {

Status Token::acquire(const Context& ctx) {
  // Wake this waiter when the context ends; the lock orders the wake-up after the wait began.
  auto reg = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return available_ || ctx.done(); });
  if (available_) {
    available_ = false;
    return {};
  }
  return fail(*ctx.err());
}

bool Token::tryAcquire() {
  std::lock_guard lock(mu_);
  return std::exchange(available_, false);
}

void Token::release() {
  {
    std::lock_guard lock(mu_);
    available_ = true;
  }
  cv_.notify_all();
}

}  // namespace dsx
