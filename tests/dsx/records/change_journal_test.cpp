// ChangeJournal: numbering, coalescing of progress-only changes where numbers are given, the
// retained window, and the wake of subscribers.
#include "dsx/records/change_journal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dsx {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> dataOf(const ChangeJournal& j, const std::string& user, uint64_t after) {
  std::vector<std::string> out;
  auto r = j.read(user, after, 1000);
  EXPECT_TRUE(r);
  if (!r) return out;
  for (const auto& e : r->entries)
    out.push_back((e.kind == ChangeKind::Deleted ? "deleted " : "") + *e.data);
  return out;
}

TEST(ChangeJournalTest, ProgressIsCoalescedWhereNumbersAreGivenStatusesAndStagesNever) {
  ChangeJournal j(200ms);
  const uint64_t start = j.head();
  j.changed("u", "r", "queued", "queued");
  for (int p = 1; p <= 5; ++p)
    j.changed("u", "r", "dl " + std::to_string(p), "downloading");  // new shape: at once
  EXPECT_EQ(dataOf(j, "u", start), (std::vector<std::string>{"queued", "dl 1"}));

  // Progress within the window replaces the pending entry; the next stage journals it first.
  j.changed("u", "r", "loading", "loading");
  EXPECT_EQ(dataOf(j, "u", start), (std::vector<std::string>{"queued", "dl 1", "dl 5", "loading"}));

  // The last pending progress is journaled when the window ends, and wakes the subscriber.
  j.publish();
  std::atomic<int> wakes{0};
  auto sub = j.subscribe("u", [&] { ++wakes; });
  j.changed("u", "r", "load 1", "loading");
  j.changed("u", "r", "load 2", "loading");
  j.publish();  // nothing new yet: no wake
  EXPECT_EQ(wakes.load(), 0);
  EXPECT_EQ(dataOf(j, "u", start).size(), 4u);
  for (auto until = std::chrono::steady_clock::now() + 5s;
       wakes == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(dataOf(j, "u", start).back(), "load 2");
  EXPECT_GE(wakes.load(), 1);

  // A deletion, an unchanged form, and another user's entries.
  j.changed("u", "r", "load 2", "loading");
  j.changed("v", "s", "other", "queued");
  j.deleted("r");
  auto all = dataOf(j, "u", start);
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(all.back(), R"(deleted {"id":"r"})");
  EXPECT_EQ(dataOf(j, "v", start), std::vector<std::string>{"other"});
  // A read bounded in bytes stops at the entry that reaches the bound, and always gives one.
  auto bounded = j.read("u", start, 1000, std::string("queued").size() + 1);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->entries.size(), 2u);
  EXPECT_EQ(j.read("u", start, 1000, 1)->entries.size(), 1u);
  EXPECT_EQ(j.head(), start + 7);
}

TEST(ChangeJournalTest, ReadersContinueOnlyWithinTheRetainedWindow) {
  ChangeJournal j(0ms, /*retained=*/3);
  const uint64_t start = j.head();
  EXPECT_TRUE(j.continues(start));
  EXPECT_FALSE(j.continues(start - 1));  // an earlier run's number
  EXPECT_FALSE(j.continues(start + 1));  // not given yet
  for (int i = 0; i < 5; ++i)
    j.changed("u", "r" + std::to_string(i), "x", "queued");
  EXPECT_FALSE(j.continues(start + 1));
  EXPECT_FALSE(j.read("u", start + 1, 10));
  EXPECT_TRUE(j.continues(start + 2));
  EXPECT_EQ(dataOf(j, "u", start + 2).size(), 3u);
  EXPECT_EQ(j.snapshot("u").records.size(), 5u);
  EXPECT_EQ(j.snapshot("u").head, start + 5);
}

TEST(ChangeJournalTest, LargeRecordsShortenTheWindowToItsBytes) {
  ChangeJournal j(0ms, /*retained=*/100, /*retainedBytes=*/10'000);
  const uint64_t start = j.head();
  const std::string big(4'000, 'x');  // a record with long logs
  for (int i = 0; i < 10; ++i)
    j.changed("u", "r", big + std::to_string(i), "deploying" + std::to_string(i));
  // Two entries fit in 10,000 bytes: a reader further back gets a snapshot instead.
  EXPECT_FALSE(j.continues(start + 7));
  EXPECT_TRUE(j.continues(start + 8));
  EXPECT_EQ(dataOf(j, "u", start + 8).size(), 2u);
  // One entry larger than the whole bound is still kept, so the head can be continued.
  j.changed("u", "r", std::string(20'000, 'y'), "succeeded");
  EXPECT_TRUE(j.continues(start + 10));
  EXPECT_EQ(dataOf(j, "u", start + 10).size(), 1u);
}

}  // namespace
}  // namespace dsx
