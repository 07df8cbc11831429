// The device cache holds no empty listing, keeps its listings within its limits and lets go of
// unused ones, least recently used first, while a run can always find a pod that has records.
#include <gtest/gtest.h>

#include <thread>

#include "dsx/hostbridge/device_cache.hpp"

// A namespace of its own: the test binary compiles its files in unity batches.
namespace dsx::device_cache {
namespace {

using namespace std::chrono_literals;
using Pods = std::set<std::pair<std::string, std::string>>;

std::vector<Device> pods(std::initializer_list<std::string> serials) {
  std::vector<Device> out;
  for (const auto& serial : serials) {
    Device d;
    d.SerialNumber = serial;
    d.IP = "192.168.1.20";
    out.push_back(d);
  }
  return out;
}

// A cache whose records are what the test says they are, counting how often it asks.
struct Cache {
  explicit Cache(DeviceCache::Limits limits)
      : cache(limits, [this] {
          ++asked;
          return withRecords;
        }) {}
  Pods withRecords;
  int asked = 0;
  DeviceCache cache;
};

TEST(DeviceCache, AnEmptyListingIsNoEntry) {
  Cache c({.keep = 10min});
  c.cache.put("nobody", {});
  EXPECT_EQ(c.cache.size(), 0u);
  c.cache.put("owner", pods({"P1"}));
  c.cache.put("owner", {});  // the pods were unbound
  EXPECT_EQ(c.cache.size(), 0u);
  EXPECT_FALSE(c.cache.find("owner", "P1"));
}

TEST(DeviceCache, LetsGoOfTheLeastRecentlyUsedBeyondItsLimits) {
  // Room for three listings of one pod each, not for four.
  constexpr size_t kThreeListings = 3 * sizeof(Device) + sizeof(Device) / 2;
  struct Case {
    const char* name;
    DeviceCache::Limits limits;
  };
  for (const auto& tc : {Case{"by count", {.listings = 3, .keep = 10min}},
                         Case{"by bytes", {.bytes = kThreeListings, .keep = 10min}}}) {
    SCOPED_TRACE(tc.name);
    Cache c(tc.limits);
    c.cache.put("a", pods({"A1"}));
    c.cache.put("b", pods({"B1"}));
    c.cache.put("c", pods({"C1"}));
    EXPECT_TRUE(c.cache.find("a", "A1"));  // "a" used: "b" is now the least recently used
    c.cache.put("d", pods({"D1"}));
    EXPECT_EQ(c.cache.size(), 3u);
    EXPECT_TRUE(c.cache.list("b").empty());
    EXPECT_FALSE(c.cache.list("a").empty());
    EXPECT_TRUE(c.cache.find("c", "C1"));
    EXPECT_TRUE(c.cache.find("d", "D1"));
  }

  // A listing larger than the limit alone stays: its create is about to look its pods up.
  Cache c({.listings = 1, .bytes = 1, .keep = 10min});
  c.cache.put("a", pods({"A1"}));
  c.cache.put("big", pods({"X1", "X2", "X3"}));
  EXPECT_TRUE(c.cache.find("big", "X3"));
  EXPECT_EQ(c.cache.size(), 1u);
}

TEST(DeviceCache, APodWithRecordsStaysFoundForItsRuns) {
  Cache c({.listings = 2, .keep = 10min});
  c.withRecords = {{"owner", "P1"}};
  c.cache.put("owner", pods({"P1", "P2"}));
  // A flood of other users pushes the owner's listing out while its run prepares.
  for (int i = 0; i < 50; ++i)
    c.cache.put("user-" + std::to_string(i), pods({"U" + std::to_string(i)}));
  EXPECT_EQ(c.cache.size(), 3u) << "two listings and the owner's pod with a record";
  auto pod = c.cache.find("owner", "P1");
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->IP, "192.168.1.20");
  EXPECT_FALSE(c.cache.find("owner", "P2")) << "no record needs it";
  EXPECT_TRUE(c.cache.list("owner").empty()) << "what is left is not the owner's listing";

  // A new listing replaces what was left; once that goes too and the record is gone, nothing
  // of the owner stays.
  c.cache.put("owner", pods({"P1", "P3"}));
  EXPECT_EQ(c.cache.list("owner").size(), 2u);
  c.withRecords.clear();
  c.cache.put("late-1", pods({"L1"}));
  c.cache.put("late-2", pods({"L2"}));
  EXPECT_FALSE(c.cache.find("owner", "P1"));
  EXPECT_EQ(c.cache.size(), 2u);
}

TEST(DeviceCache, LetsGoOfListingsUnusedForItsKeep) {
  Cache c({.keep = 400ms});
  c.withRecords = {{"owner", "P2"}};
  c.cache.put("passer-by", pods({"P1"}));
  c.cache.put("owner", pods({"P2"}));
  c.cache.put("regular", pods({"P3"}));
  std::this_thread::sleep_for(450ms);
  EXPECT_TRUE(c.cache.find("regular", "P3"));  // used just now

  const int asked = c.asked;
  c.cache.put("newcomer", pods({"P4"}));
  EXPECT_EQ(c.asked, asked + 1);
  EXPECT_FALSE(c.cache.find("passer-by", "P1"));
  EXPECT_TRUE(c.cache.find("owner", "P2")) << "a run of the owner's may still need it";
  EXPECT_TRUE(c.cache.find("regular", "P3"));

  // Within the limits, the records are asked again only after half the keep: a put that follows
  // every listing stays cheap.
  c.cache.put("passer-by", pods({"P1"}));
  EXPECT_EQ(c.asked, asked + 1);

  // The owner's record is gone: at the next look, so is what was left for its run.
  c.withRecords.clear();
  std::this_thread::sleep_for(250ms);
  c.cache.put("newcomer", pods({"P4"}));
  EXPECT_EQ(c.asked, asked + 2);
  EXPECT_FALSE(c.cache.find("owner", "P2"));
}

}  // namespace
}  // namespace dsx::device_cache
