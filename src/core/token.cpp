/*
 * Passes one slot around with a flag and a queue of names, both under one mutex. release and forgo
 * wake all waiters, not just one, because each waiter must check for itself whether its name is
 * next.
 */
#include "core/token.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace dsx {

Status Token::acquire(const Context& ctx, std::string_view who) {
  // Wake this waiter when the context ends; the lock orders the wake-up after the wait began.
  auto reg = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return freeForLocked(who) || ctx.done(); });
  // The slot is tested before the context's error is used, so a waiter whose turn has come takes
  // it even if ctx has ended too.
  if (!freeForLocked(who)) return fail(*ctx.err());
  available_ = false;
  if (!keptFor_.empty()) keptFor_.pop_front();
  return {};
}

bool Token::tryAcquire(std::string_view who) {
  std::lock_guard lock(mu_);
  if (!freeForLocked(who)) return false;
  available_ = false;
  if (!keptFor_.empty()) keptFor_.pop_front();
  return true;
}

void Token::release() {
  {
    std::lock_guard lock(mu_);
    available_ = true;
  }
  cv_.notify_all();
}

void Token::keepFor(std::vector<std::string> order) {
  std::lock_guard lock(mu_);
  keptFor_.assign(std::make_move_iterator(order.begin()), std::make_move_iterator(order.end()));
}

void Token::forgo(std::string_view who) {
  {
    std::lock_guard lock(mu_);
    if (std::erase(keptFor_, who) == 0) return;
  }
  cv_.notify_all();
}

}  // namespace dsx
