// MemoryReleases kept in the data directory: a service started again within the window still
// counts the memory a stopped model service gives back, and never beyond the window.
#include "dsx/memory/memory_releases.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/test_support.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;

using testing::GiB;
using testing::writeFile;

TEST(MemoryReleases, AReleaseOutlivesTheServiceWithinItsWindow) {
  testing::TempDir dir;
  {
    // The inner scope destroys this instance before the next one opens the same directory, so what
    // the second reports can only have come from disk.
    MemoryReleases releases(90s, dir.path());
    releases.stopped("alice", "POD-1", 60 * GiB, 6 * GiB);
    releases.stopped("alice", "POD-2", 50 * GiB, std::nullopt);
    releases.stopped("bob", "POD-3", 0, std::nullopt);  // nothing held: nothing kept
  }
  MemoryReleases again(90s, dir.path());
  auto one = again.pending("alice", "POD-1");
  EXPECT_EQ(one.bytes, 60 * GiB);
  EXPECT_EQ(one.unlistedBefore, 6 * GiB);
  auto two = again.pending("alice", "POD-2");
  EXPECT_EQ(two.bytes, 50 * GiB);
  EXPECT_FALSE(two.unlistedBefore.has_value()) << "an unknown reading stays unknown";
  EXPECT_EQ(again.pending("bob", "POD-3").bytes, 0);
  // Releases are looked up by user and pod name together: alice's 60 GiB on POD-1 must not show
  // for bob, and a pair with no entry reads as 0 bytes.
  EXPECT_EQ(again.pending("bob", "POD-1").bytes, 0) << "another user's pod of that name";
}

TEST(MemoryReleases, TheWindowCountsFromTheStopNotFromTheRestart) {
  testing::TempDir dir;
  {
    MemoryReleases releases(300ms, dir.path());
    releases.stopped("alice", "POD-1", 60 * GiB, std::nullopt);
  }
  // The sleep outlasts the 300 ms window counted from the stop. If loading the file began the
  // window anew, the instance below would still report 60 GiB.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(MemoryReleases(300ms, dir.path()).pending("alice", "POD-1").bytes, 0);
}

TEST(MemoryReleases, WhatTheFileSaysIsTakenForTheWindowAtMost) {
  struct Case {
    const char* name;
    std::string text;
    int64_t want;
  };
  const Case cases[] = {
      {"a time far ahead (a clock set back) lasts the window only",
       R"([{"userId":"alice","serialNumber":"POD-1","bytes":100,"until":"2999-01-01T00:00:00Z"}])",
       0},
      {"a time passed",
       R"([{"userId":"alice","serialNumber":"POD-1","bytes":100,)"
       R"("until":"2001-01-01T00:00:00Z"}])",
       0},
      {"not JSON", "[{", 0},
      {"not an array", R"({"bytes":100})", 0},
      {"bytes not positive",
       R"([{"userId":"alice","serialNumber":"POD-1","bytes":-5,)"
       R"("until":"2999-01-01T00:00:00Z"}])",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps one case's file from reaching the next.
    testing::TempDir dir;
    writeFile(dir.path() + "/memory-releases.json", c.text);
    MemoryReleases releases(200ms, dir.path());
    // The wait matters for the 2999 entry: cut to the 200 ms window at loading, it has lapsed
    // after 300 ms, while its own date would keep the 100 bytes pending.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(releases.pending("alice", "POD-1").bytes, c.want);
  }
  // An unreadable file is no reason to refuse a stop: the next one writes it whole.
  testing::TempDir dir;
  writeFile(dir.path() + "/memory-releases.json", "[{");
  // The temporary is gone at the end of this statement, so the next line reads the release back
  // through a new instance.
  MemoryReleases(90s, dir.path()).stopped("alice", "POD-1", 100, std::nullopt);
  EXPECT_EQ(MemoryReleases(90s, dir.path()).pending("alice", "POD-1").bytes, 100);
}

TEST(MemoryReleases, StopsTogetherAllReachTheFile) {
  testing::TempDir dir;
  {
    MemoryReleases releases(90s, dir.path());
    // Declared after releases, so destroyed first: each jthread joins in its destructor, and no
    // stop can still be running when releases goes away.
    std::vector<std::jthread> stops;
    for (int i = 0; i < 8; ++i) {
      // The index is captured by value because the loop moves on while the threads run. Each pod
      // gets its own size, so POD-3 must read back GiB + 3, and a lost or swapped entry shows.
      stops.emplace_back(
          [&, i] { releases.stopped("alice", "POD-" + std::to_string(i), GiB + i, std::nullopt); });
    }
  }
  MemoryReleases again(90s, dir.path());
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(again.pending("alice", "POD-" + std::to_string(i)).bytes, GiB + i) << i;
}

TEST(MemoryReleases, WithoutADataDirectoryNothingIsWritten) {
  testing::TempDir dir;
  MemoryReleases releases(90s);
  releases.stopped("alice", "POD-1", GiB, std::nullopt);
  EXPECT_EQ(releases.pending("alice", "POD-1").bytes, GiB);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/memory-releases.json"));
}

}  // namespace
}  // namespace dsx
