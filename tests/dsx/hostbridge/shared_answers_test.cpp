// SharedAnswers: one call in flight per key, an answer used again while fresh, failures never
// kept, and a waiter that gives up neither hangs nor cancels the call for the others.
#include "dsx/hostbridge/shared_answers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace dsx {
namespace {

using namespace std::chrono_literals;
using Answer = WithError<int>;

TEST(SharedAnswers, ConcurrentRequestsShareOneCallAndAFreshAnswer) {
  // Fresh for one hour, far longer than the test runs, so no call can be explained by an answer
  // growing old.
  SharedAnswers<Answer> answers(1h);
  std::atomic<int> calls{0};
  // Holds the first call open until the test releases it. The future is shared so that fetch can
  // keep its own copy and wait on it in more than one call.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto fetch = [&calls, released](const Context&) {
    ++calls;
    released.wait();
    return Answer{.value = 42};
  };
  std::vector<std::future<Answer>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [&] { return answers.get(Context(), "pod", fetch); }));
  }
  // Gives the eight requests time to join the open call. One that comes later finds the fresh
  // answer instead, so the count of one call holds either way.
  std::this_thread::sleep_for(100ms);
  release.set_value();
  for (auto& w : waiting)
    EXPECT_EQ(w.get().value, 42);
  EXPECT_EQ(answers.get(Context(), "pod", fetch).value, 42) << "fresh: used again";
  EXPECT_EQ(calls.load(), 1);
  // The release has already happened, so this second call returns without waiting.
  answers.get(Context(), "other pod", fetch);
  EXPECT_EQ(calls.load(), 2) << "another key is another call";
}

TEST(SharedAnswers, AnAskedCallIsSharedWhileInFlightAndItsAnswerReadAfterItEnded) {
  SharedAnswers<Answer> answers(1h);
  std::atomic<int> calls{0};
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto fetch = [&calls, &started, released](const Context&) {
    // Only the first call may set the promise; setting it twice throws, which would hide the wrong
    // call count this test is looking for.
    if (++calls == 1) started.set_value();
    released.wait();
    return Answer{.value = 5};
  };
  auto asked = answers.ask(Context(), "pod", fetch);  // returns before the answer is there
  // From here the call is known to be running, so the requests below meet it in flight.
  started.get_future().wait();
  auto waiting =
      std::async(std::launch::async, [&] { return answers.get(Context(), "pod", fetch); });
  (void)answers.ask(Context(), "pod", fetch);  // in flight: no second call
  release.set_value();
  EXPECT_EQ(waiting.get().value, 5);
  // The call is over by now, so the answer is read through what ask() returned earlier.
  EXPECT_EQ(answers.answer(Context(), asked).value, 5);
  EXPECT_EQ(answers.answer(Context(), answers.ask(Context(), "pod", fetch)).value, 5);  // fresh
  EXPECT_EQ(calls.load(), 1);

  // A failure is never kept, but the request that asked reads it even after the call ended,
  // instead of asking again one pod after another.
  std::atomic<int> failing{0};
  auto fail = [&failing](const Context&) {
    ++failing;
    return Answer{.value = 0, .error = Error("no answer")};
  };
  auto failed = answers.ask(Context(), "other pod", fail);
  // Looks at the call's own state under its mutex, since the call may finish on another thread.
  auto ended = [&] {
    std::lock_guard lock(failed.flight->mu);
    return failed.flight->done;
  };
  // Waits at most 5 s for the call to end, so the read below concerns a finished failure and a
  // stuck call cannot hang the test.
  for (auto until = SteadyClock::now() + 5s; !ended() && SteadyClock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(answers.answer(Context(), failed).ok());
  EXPECT_EQ(failing.load(), 1);
  EXPECT_FALSE(answers.get(Context(), "other pod", fail).ok());
  EXPECT_EQ(failing.load(), 2) << "the next request asks again";
}

TEST(SharedAnswers, AStaleAnswerIsShownAtOnceWhileItsSuccessorIsFetched) {
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto fetch = [&calls, released](const Context&) {
    // The call number doubles as the answer, so each value shows which call produced it.
    const int n = ++calls;
    if (n == 2) released.wait();  // the refresh hangs until let go
    return Answer{.value = n};
  };
  // Fresh for 20 ms, then shown as stale for up to an hour. The 40 ms sleep below lands between
  // the two.
  SharedAnswers<Answer> answers(20ms, 1h);
  EXPECT_EQ(answers.get(Context(), "pod", fetch).value, 1);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(answers.get(Context(), "pod", fetch).value, 1) << "stale, answered at once";
  EXPECT_EQ(answers.get(Context(), "pod", fetch).value, 1) << "its successor is in flight";
  release.set_value();
  // The new answer replaces the old one at some moment after the release, so the test asks
  // repeatedly, for 5 s at most.
  for (auto until = SteadyClock::now() + 5s;
       answers.get(Context(), "pod", fetch).value != 2 && SteadyClock::now() < until;
       std::this_thread::sleep_for(5ms)) {
  }
  EXPECT_EQ(answers.get(Context(), "pod", fetch).value, 2);
  EXPECT_EQ(calls.load(), 2);

  // Past the stale window a request waits for the new answer.
  SharedAnswers<Answer> brief(10ms, 10ms);
  // Starting from 10 makes the next answers 11 and 12 and keeps fetch away from the branch that
  // waits on call 2.
  calls = 10;
  EXPECT_EQ(brief.get(Context(), "pod", fetch).value, 11);
  // 50 ms is past both 10 ms windows even when laid end to end, so the old answer may no longer be
  // shown.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(brief.get(Context(), "pod", fetch).value, 12);
}

TEST(SharedAnswers, AFailureIsNotKept) {
  // With an hour of freshness, a kept failure would answer the second request and leave the count
  // at 1.
  SharedAnswers<Answer> answers(1h);
  int calls = 0;
  auto failing = [&calls](const Context&) {
    ++calls;
    return Answer{.value = 0, .error = Error("host returned 500")};
  };
  EXPECT_FALSE(answers.get(Context(), "pod", failing).ok());
  EXPECT_FALSE(answers.get(Context(), "pod", failing).ok());
  EXPECT_EQ(calls, 2);
}

TEST(SharedAnswers, AWaiterThatGivesUpLeavesTheCallToTheOthers) {
  // With no fresh time, the second request can share the answer only by joining the call in
  // flight.
  SharedAnswers<Answer> answers(0s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> callCancelled{false};
  // Checks every 5 ms for the release and for the end of the context passed to the call, so a
  // cancelled call would set the flag.
  auto hung = [&callCancelled, released](const Context& ctx) {
    while (released.wait_for(5ms) != std::future_status::ready) {
      if (ctx.done()) {
        callCancelled = true;
        return Answer{.value = 0, .error = *ctx.err()};
      }
    }
    return Answer{.value = 7};
  };
  auto patient =
      std::async(std::launch::async, [&] { return answers.get(Context(), "pod", hung); });
  // Lets the patient request start the call first, so the impatient one joins as a second waiter.
  std::this_thread::sleep_for(50ms);
  auto [short_, cancel] = Context::withTimeout(Context(), 100ms);
  const auto start = SteadyClock::now();
  Answer gaveUp = answers.get(short_, "pod", hung);
  cancel();
  EXPECT_FALSE(gaveUp.ok());
  EXPECT_TRUE(gaveUp.error->isDeadlineExceeded());
  EXPECT_LT(SteadyClock::now() - start, 5s) << "bounded by its own deadline";
  // Released only after the other waiter has given up, so the call was still open when it left.
  release.set_value();
  EXPECT_EQ(patient.get().value, 7);
  EXPECT_FALSE(callCancelled.load());
}

TEST(SharedAnswers, TheLastWaiterToLeaveCancelsTheCall) {
  SharedAnswers<Answer> answers(0s);
  std::atomic<bool> callCancelled{false};
  auto hung = [&callCancelled](const Context& ctx) {
    // Blocks until the call's context ends, so this fetch can return only by being cancelled.
    ctx.wait();
    callCancelled = true;
    return Answer{.value = 0, .error = *ctx.err()};
  };
  auto [ctx, cancel] = Context::withTimeout(Context(), 50ms);
  EXPECT_FALSE(answers.get(ctx, "pod", hung).ok());
  cancel();
  // get() may return before the call has noticed the cancellation, so the flag is polled for up to
  // 5 s.
  for (auto until = SteadyClock::now() + 5s; !callCancelled && SteadyClock::now() < until;
       std::this_thread::sleep_for(5ms)) {
  }
  EXPECT_TRUE(callCancelled.load());
}

}  // namespace
}  // namespace dsx
