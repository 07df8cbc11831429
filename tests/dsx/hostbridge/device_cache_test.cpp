// The device cache forgets the listings of users without records once they are stale, and keeps
// those whose runs may still look their pods up.
#include <gtest/gtest.h>

#include <thread>

#include "dsx/hostbridge/device_cache.hpp"

// A namespace of its own: the test binary compiles its files in unity batches.
namespace dsx::device_cache {
namespace {

using namespace std::chrono_literals;

std::vector<Device> onePod(const std::string& serial) {
  Device d;
  d.SerialNumber = serial;
  d.IP = "192.168.1.20";
  return {d};
}

TEST(DeviceCache, ForgetsStaleListingsOfUsersWithoutRecords) {
  DeviceCache cache;
  cache.put("passer-by", onePod("P1"));
  cache.put("owner", onePod("P2"));
  std::this_thread::sleep_for(60ms);
  cache.put("regular", onePod("P3"));  // renewed just now

  int asked = 0;
  cache.forgetStale(50ms, [&] {
    ++asked;
    return std::set<std::string>{"owner"};
  });
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(cache.list("passer-by").empty());
  EXPECT_TRUE(cache.find("owner", "P2"));  // a run of the owner's may still need it
  EXPECT_TRUE(cache.find("regular", "P3"));

  // Looked again only after half the keep: a put that follows every listing stays cheap.
  cache.put("passer-by", onePod("P1"));
  cache.forgetStale(50ms, [&] {
    ++asked;
    return std::set<std::string>{};
  });
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(cache.find("passer-by", "P1"));
}

}  // namespace
}  // namespace dsx::device_cache
