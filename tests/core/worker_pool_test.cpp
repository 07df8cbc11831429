/*
 * Runs batches of jobs through a pool and checks what each caller gets back: one outcome per job,
 * in job order, with failures, thrown exceptions and cancellation all reported as errors in the
 * job's own slot. The calls block their caller, so the tests use extra threads to overlap batches
 * or to cancel one that is under way. State that jobs touch is held by shared pointers copied into
 * them.
 */
#include "core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

namespace dsx {
namespace {

using namespace std::chrono_literals;

// Many callers at once, each with many jobs: every outcome in its caller's order, on the pool's
// few threads only.
TEST(WorkerPool, ConcurrentBatchesRunOnTheFixedThreads) {
  WorkerPool pool(3);
  // Despite its name this is the mutex that guards seen, which jobs on different pool threads
  // fill.
  auto threadIDs = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::set<std::thread::id>>();
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&, c] {
      std::vector<std::function<Result<int>(const Context&)>> jobs;
      for (int i = 0; i < 50; ++i) {
        jobs.push_back([threadIDs, seen, c, i](const Context&) -> Result<int> {
          {
            std::lock_guard lock(*threadIDs);
            seen->insert(std::this_thread::get_id());
          }
          // Seven of the 50 jobs fail (3, 10, 17 up to 45), so errors and values are mixed within
          // one batch.
          if (i % 7 == 3) return fail("odd one " + std::to_string(i));
          // The value names both caller and job: caller 2's job 5 gives 2005, so an outcome
          // delivered to the wrong batch or slot shows up.
          return c * 1000 + i;
        });
      }
      auto out = pool.map<int>(Context{}, std::move(jobs));
      if (out.size() != 50) ++wrong;
      for (int i = 0; i < static_cast<int>(out.size()); ++i) {
        bool right = i % 7 == 3
                         ? (!out[i] && out[i].error().text() == "odd one " + std::to_string(i))
                         : (out[i] && *out[i] == c * 1000 + i);
        if (!right) ++wrong;
      }
    });
  }
  for (auto& t : callers)
    t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(seen->size(), 3u) << "no thread beyond the pool's";
  EXPECT_EQ(seen->count(std::this_thread::get_id()), 0u);
  EXPECT_TRUE(pool.runAll(Context{}, {}).empty());
}

TEST(WorkerPool, AThrowingJobIsAnErrorAndThePoolGoesOn) {
  // With a single thread, the third job can succeed only if that thread outlives both throws.
  WorkerPool pool(1);
  auto out =
      pool.runAll(Context{}, {[](const Context&) -> Status { throw std::runtime_error("boom"); },
                              [](const Context&) -> Status { throw 7; },
                              [](const Context&) -> Status { return {}; }});
  ASSERT_EQ(out.size(), 3u);
  ASSERT_FALSE(out[0]);
  EXPECT_EQ(out[0].error().text(), "job failed: boom");
  ASSERT_FALSE(out[1]);
  EXPECT_EQ(out[1].error().text(), "job failed: unknown exception");
  EXPECT_TRUE(out[2]);
}

// A caller whose Context ends stops waiting at once: its running job sees the end, its queued
// job never runs, and the pool then serves the next caller.
TEST(WorkerPool, ACancelledCallerStopsWaitingAndItsQueuedJobsAreDropped) {
  WorkerPool pool(1);
  auto [ctx, cancel] = Context::withCancel({});
  // The flags are shared because runAll may return on cancellation while the running job still
  // holds its copy.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto queuedRan = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&, started] {
    // Cancelling only after the first job has started leaves the second one queued behind it on
    // the only thread.
    while (!*started)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto out = pool.runAll(ctx, {[started](const Context& c) -> Status {
                                 *started = true;
                                 // Blocks until the Context ends, after which err() holds the
                                 // reason to return.
                                 c.wait();
                                 return fail(*c.err());
                               },
                               [queuedRan](const Context&) -> Status {
                                 *queuedRan = true;
                                 return {};
                               }});
  canceller.join();
  ASSERT_EQ(out.size(), 2u);
  for (auto& o : out) {
    ASSERT_FALSE(o);
    EXPECT_TRUE(o.error().isCanceled()) << o.error().text();
  }
  // This job needs the same single thread, so its result also shows that the cancelled job has let
  // go of it before queuedRan is checked.
  auto next = pool.map<int>(Context{}, {[](const Context&) -> Result<int> { return 5; }});
  ASSERT_TRUE(next[0]);
  EXPECT_EQ(*next[0], 5);
  EXPECT_FALSE(*queuedRan) << "a job queued for a caller that left is dropped";

  // A caller whose Context has already ended does not wait at all.
  auto late = pool.runAll(ctx, {[](const Context&) -> Status { return {}; }});
  ASSERT_FALSE(late[0]);
  EXPECT_TRUE(late[0].error().isCanceled());
}

}  // namespace
}  // namespace dsx
