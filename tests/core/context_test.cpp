#include "core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/token.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenAndWakesSleepers) {
  auto [parent, cancel] = Context::withCancel({});
  auto [child, cancelChild] = Context::withCancel(parent);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = SteadyClock::now();
  auto st = child.sleep(60s);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isCanceled());
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_TRUE(parent.done());
  // A child made from an ended parent is born ended.
  auto [late, cancelLate] = Context::withCancel(parent);
  EXPECT_TRUE(late.done());
}

TEST(Context, DeadlineEndsWithItsOwnKind) {
  auto [ctx, cancel] = Context::withTimeout({}, 30ms);
  auto st = ctx.sleep(10s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isDeadlineExceeded());
  EXPECT_FALSE(st.error().isCanceled());
  // A child inherits the earlier deadline of its parent.
  auto [p, c1] = Context::withTimeout({}, 1h);
  auto [ch, c2] = Context::withTimeout(p, 2h);
  auto [ch2, c3] = Context::withTimeout(p, 1ms);
  EXPECT_EQ(*ch.deadline(), *p.deadline());
  ch2.wait();
  EXPECT_TRUE(ch2.err()->isDeadlineExceeded());
  EXPECT_FALSE(p.done());
}

TEST(Context, OnDoneRunsOnceAndRegistrationUndoes) {
  auto [ctx, cancel] = Context::withCancel({});
  std::atomic<int> calls{0};
  auto kept = ctx.onDone([&] { ++calls; });
  {
    auto dropped = ctx.onDone([&] { calls += 100; });
  }
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  auto late = ctx.onDone([&] { ++calls; });  // already ended: runs at once
  EXPECT_EQ(calls, 2);
}

// A callback may still be running on the cancelling thread when its registration is dropped:
// dropping it must wait, or the callback touches what the owner freed right after (ASan and TSan
// catch that here).
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = Context::withCancel({});
    auto owned = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> entered{false};
    auto reg = ctx.onDone([&entered, round, target = owned.get()] {
      entered = true;
      std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
      target->store(1);
    });
    std::thread canceller([cancel = cancel] { cancel(); });
    if (round % 2 == 0) {
      while (!entered)
        std::this_thread::yield();  // the callback is running now
    }
    reg = {};
    owned.reset();
    canceller.join();
  }
}

// A callback that drops its own registration (on the cancelling thread) must not wait for itself.
TEST(Context, ACallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = Context::withCancel({});
  Context::Registration reg;
  bool ran = false;
  reg = ctx.onDone([&] {
    ran = true;
    reg = {};
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(Token, WaitEndsWithContext) {
  Token token;
  ASSERT_TRUE(token.acquire({}));
  auto [ctx, cancel] = Context::withTimeout({}, 30ms);
  auto st = token.acquire(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isDeadlineExceeded());
  token.release();
  EXPECT_TRUE(token.acquire(ctx.done() ? Context{} : ctx));
}

TEST(Error, WrapKeepsCause) {
  Error e = Error::wrap("create DSX data directory: ", Error::wrap("x: ", Error::canceled()));
  EXPECT_EQ(e.text(), "create DSX data directory: x: context canceled");
  EXPECT_TRUE(e.isCanceled());
  EXPECT_FALSE(Error("plain").isCanceled());
}

}  // namespace
// A token kept for callers in an order goes to each in turn, and to nobody else before them,
// unless a place is given up.
TEST(Token, KeptForCallersGoesToThemInTheirOrder) {
  Token token;
  token.keepFor({"a", "b"});
  EXPECT_FALSE(token.tryAcquire("b")) << "b came before a";
  EXPECT_FALSE(token.tryAcquire());
  auto [ctx, cancel] = Context::withTimeout(Context(), std::chrono::milliseconds(50));
  EXPECT_FALSE(token.acquire(ctx, "c")) << "another caller took the kept token";
  cancel();
  EXPECT_TRUE(token.tryAcquire("a"));
  token.release();
  EXPECT_FALSE(token.tryAcquire("c")) << "c came before b";
  EXPECT_TRUE(token.tryAcquire("b"));
  token.release();
  EXPECT_TRUE(token.tryAcquire("c")) << "all taken, the token is kept no more";
  token.release();

  token.keepFor({"a", "b"});
  token.forgo("c");  // never kept for c: nothing changes
  EXPECT_FALSE(token.tryAcquire("b"));
  token.forgo("a");
  EXPECT_TRUE(token.tryAcquire("b"));
}

}  // namespace dsx
