// SharedAnswers: host answers that many requests need at once, fetched once and shared.
//
// One call is in flight per key (a user, a pod and a question): a request that needs the answer
// while it is being fetched waits for that call instead of making its own, each waiter bounded by
// its own context. The call runs on a thread of its own under a context of its own, so a waiter
// that gives up never cancels it for the others; the call is cancelled only once nobody waits
// for it any more, and otherwise ends by the host client's own time-out. A successful answer is
// used again while it is younger than `fresh`; for `stale` after that it is still answered at
// once, while a new call fetches its successor (so that under steady polling nobody waits for
// the host, and the answers shown stay at most about `fresh` plus one round trip old). A failure
// goes to the waiters of that call only, so the next request asks again. Answers past both windows
// are dropped, so what is kept stays bounded by what was asked lately.
//
// A is WithError<V> (device_queries.hpp) or Result<V>.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "dsx/hostbridge/device_queries.hpp"

namespace dsx {

template <class A>
struct AnswerTraits;
template <class V>
struct AnswerTraits<WithError<V>> {
  static bool ok(const WithError<V>& a) { return a.ok(); }
  static WithError<V> failed(Error e) { return WithError<V>{.value = {}, .error = std::move(e)}; }
};
template <class V>
struct AnswerTraits<Result<V>> {
  static bool ok(const Result<V>& a) { return a.has_value(); }
  static Result<V> failed(Error e) { return std::unexpected(std::move(e)); }
};

template <class A>
class SharedAnswers {
 public:
  using Fetch = std::function<A(const Context&)>;

  explicit SharedAnswers(SteadyClock::duration fresh, SteadyClock::duration stale = {})
      : fresh_(fresh), stale_(stale) {}
  // Cancels the calls still in flight and waits for them.
  ~SharedAnswers() = default;

  // The answer for key: a fresh or stale one kept (a stale one starts a new call, unless one is
  // in flight), else the one the call in flight for key brings, else that of a new call of fetch
  // (which may run after this returns: it must own what it uses). When ctx ends first, its
  // error.
  A get(const Context& ctx, const std::string& key, Fetch fetch) {
    Joined joined = join(key, /*asWaiter=*/true);
    if (joined.lead) launch(key, joined.flight, std::move(fetch), ctx);
    if (joined.kept) return std::move(*joined.kept);
    return await(ctx, key, joined.flight);
  }

  // A call in flight and its waiters (not for callers to touch).
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int waiters = 0;
    A answer = AnswerTraits<A>::failed(Error("no answer yet"));
    std::string taskID;
  };
  // What ask() set going: an answer kept, or the call it joined or started.
  struct Pending {
    std::string key;
    std::optional<A> kept;
    std::shared_ptr<Flight> flight;
  };

  // Starts the call for key, unless a fresh answer is kept or a call is in flight, and returns
  // without waiting for it; answer() then gives what that call brings, even when it has ended
  // (with a failure) by then. A request that needs several answers asks them all first and so
  // waits for the slowest, not for their sum. A call that nobody comes to wait for ends by the
  // host client's own time-out.
  Pending ask(const Context& ctx, const std::string& key, Fetch fetch) {
    Joined joined = join(key, /*asWaiter=*/false);
    if (joined.lead) launch(key, joined.flight, std::move(fetch), ctx);
    return {key, std::move(joined.kept), joined.flight};
  }

  // The answer of what ask() set going: the one kept then, else that of its call; when ctx ends
  // first, its error.
  A answer(const Context& ctx, const Pending& pending) {
    if (pending.kept) return *pending.kept;
    {
      std::lock_guard lock(pending.flight->mu);
      if (pending.flight->done) return pending.flight->answer;
      ++pending.flight->waiters;
    }
    return await(ctx, pending.key, pending.flight);
  }

 private:
  struct Kept {
    A answer;
    SteadyClock::time_point at;
  };
  // What a request finds for its key: an answer kept that it may use, and the call in flight
  // (lead: a new one that the request must launch; none when the answer kept is fresh).
  struct Joined {
    std::optional<A> kept;
    std::shared_ptr<Flight> flight;
    bool lead = false;
  };

  Joined join(const std::string& key, bool asWaiter) {
    std::lock_guard lock(mu_);
    Joined joined;
    if (auto kept = kept_.find(key); kept != kept_.end()) {
      const auto age = SteadyClock::now() - kept->second.at;
      if (age < fresh_) return {.kept = kept->second.answer, .flight = nullptr, .lead = false};
      // Stale but usable: answered at once; its successor is fetched below.
      if (age < fresh_ + stale_) {
        joined.kept = kept->second.answer;
        asWaiter = false;
      }
    }
    auto& slot = flights_[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      slot->taskID = key + "#" + std::to_string(nextCall_++);
      joined.lead = true;
    }
    joined.flight = slot;
    if (asWaiter) {
      std::lock_guard flightLock(slot->mu);
      ++slot->waiters;
    }
    return joined;
  }

  void launch(const std::string& key, const std::shared_ptr<Flight>& flight, Fetch fetch,
              const Context& ctx) {
    auto call = [this, key, flight, fetch](const Context& callCtx) {
      publish(key, flight, fetch(callCtx));
    };
    if (!calls_.start(flight->taskID, call)) {
      publish(key, flight, fetch(ctx));  // no thread to be had: asked here, for everyone
    }
  }

  void publish(const std::string& key, const std::shared_ptr<Flight>& flight, A answer) {
    {
      std::lock_guard lock(mu_);
      const auto now = SteadyClock::now();
      // Answers past use are forgotten, so the map holds only what was asked lately, however
      // many users and pods have asked over time.
      std::erase_if(kept_, [&](const auto& k) { return now - k.second.at >= fresh_ + stale_; });
      if (AnswerTraits<A>::ok(answer)) kept_[key] = Kept{answer, now};
      if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) {
        flights_.erase(it);
      }
    }
    {
      std::lock_guard lock(flight->mu);
      flight->answer = std::move(answer);
      flight->done = true;
    }
    flight->cv.notify_all();
  }

  A await(const Context& ctx, const std::string& key, const std::shared_ptr<Flight>& flight) {
    {
      // Wake this waiter when its context ends; the lock orders the wake-up after the wait began.
      auto reg = ctx.onDone([&flight] {
        std::lock_guard lock(flight->mu);
        flight->cv.notify_all();
      });
      std::unique_lock lock(flight->mu);
      flight->cv.wait(lock, [&] { return flight->done || ctx.done(); });
      if (flight->done) {
        --flight->waiters;
        return flight->answer;
      }
    }
    // Given up. The last waiter to leave a call nobody else wants cancels it; a later request
    // starts a call of its own.
    bool abandon = false;
    {
      std::lock_guard lock(mu_);
      std::lock_guard flightLock(flight->mu);
      abandon = --flight->waiters == 0 && !flight->done;
      if (abandon) {
        if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) {
          flights_.erase(it);
        }
      }
    }
    if (abandon) calls_.cancel(flight->taskID);
    return AnswerTraits<A>::failed(*ctx.err());
  }

  const SteadyClock::duration fresh_;
  const SteadyClock::duration stale_;
  std::mutex mu_;  // guards kept_, flights_ and nextCall_
  std::map<std::string, Kept> kept_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  uint64_t nextCall_ = 0;
  TaskGroup calls_;  // last: its calls end before what they use goes
};

}  // namespace dsx
