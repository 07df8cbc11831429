/*
 * Runs real tasks in a TaskGroup and checks how their ids, contexts and endings relate. start
 * gives a callable a context under a string id, cancel or cancelAll ends that context, and join
 * waits until a deadline and returns the ids still running, so an empty result means all have
 * ended. Tasks write to locals of the test by reference, so those must outlive the tasks.
 */
#include "core/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dsx {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, ASecondTaskUnderATakenIdIsRefusedAndLeavesTheFirstAlone) {
  TaskGroup group;
  std::atomic<bool> firstEnded{false};
  ASSERT_TRUE(group.start("r1", [&](const Context& ctx) {
    ctx.wait();
    firstEnded = true;
  }));
  bool secondRan = false;
  // The refused callable is never run, which is why a plain bool is enough here while flags
  // written by running tasks are atomic.
  auto second = group.start("r1", [&](const Context&) { secondRan = true; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "task r1 is already running");
  // The refusal neither replaced nor erased the first task's entry.
  EXPECT_TRUE(group.running("r1"));
  EXPECT_TRUE(group.cancel("r1"));
  EXPECT_TRUE(group.join(SteadyClock::now() + 10s).empty());
  EXPECT_TRUE(firstEnded);
  EXPECT_FALSE(secondRan);
  EXPECT_FALSE(group.running("r1"));
  EXPECT_FALSE(group.cancel("r1"));
  // Once the first has ended the id is free again.
  std::atomic<bool> thirdRan{false};
  ASSERT_TRUE(group.start("r1", [&](const Context&) { thirdRan = true; }));
  EXPECT_TRUE(group.join(SteadyClock::now() + 10s).empty());
  EXPECT_TRUE(thirdRan);
}

TEST(TaskGroup, CancelRightAfterStartReachesTheTask) {
  TaskGroup group;
  // Repeated because cancel races with the task's start: it may land before the task reaches
  // wait(), which must then return at once. Each join also frees the id "t" for the next round.
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> sawCancel{false};
    ASSERT_TRUE(group.start("t", [&](const Context& ctx) {
      ctx.wait();
      sawCancel = ctx.err()->isCanceled();
    }));
    EXPECT_TRUE(group.cancel("t"));
    EXPECT_TRUE(group.join(SteadyClock::now() + 10s).empty());
    EXPECT_TRUE(sawCancel);
  }
}

TEST(TaskGroup, JoinStopsAtItsDeadlineAndNamesTasksThatIgnoreTheirContext) {
  // Declared before the group, so it is destroyed after the group's destructor has waited for the
  // task that polls it.
  std::atomic<bool> release{false};
  TaskGroup group;
  ASSERT_TRUE(group.start("obedient", [](const Context& ctx) { ctx.wait(); }));
  ASSERT_TRUE(group.start("stubborn", [&](const Context&) {
    while (!release)
      std::this_thread::sleep_for(1ms);
  }));
  group.cancelAll();
  auto late = group.join(SteadyClock::now() + 200ms);
  EXPECT_EQ(late, std::vector<std::string>{"stubborn"});
  EXPECT_FALSE(group.running("obedient"));
  release = true;
  // A join that timed out does not forget the task; a later one can still wait for it.
  EXPECT_TRUE(group.join(SteadyClock::now() + 10s).empty());
}

TEST(TaskGroup, TasksEndWithTheParentAndTheGroupJoinsThemOnDestruction) {
  auto [parent, cancelParent] = Context::withCancel({});
  std::atomic<int> ended{0};
  {
    TaskGroup group(parent);
    for (const char* id : {"a", "b", "c"}) {
      ASSERT_TRUE(group.start(id, [&](const Context& ctx) {
        ctx.wait();
        ++ended;
      }));
    }
    cancelParent();
    EXPECT_TRUE(group.join(SteadyClock::now() + 10s).empty());
    EXPECT_EQ(ended, 3);
    // A group whose parent has ended still accepts tasks. This one is not joined explicitly, so
    // the count going from 3 to 4 shows that the destructor waited.
    ASSERT_TRUE(group.start("d", [&](const Context& ctx) {
      ctx.wait();  // born ended: the parent is done
      ++ended;
    }));
  }  // the destructor waits for "d"
  EXPECT_EQ(ended, 4);
}

}  // namespace
}  // namespace dsx
