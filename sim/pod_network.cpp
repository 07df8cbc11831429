/*
 * Parses a pod network and moves pod addresses into it by rewriting the two middle numbers of each
 * 127.x.y.z address.
 */
#include "sim/pod_network.hpp"

#include <arpa/inet.h>

#include <array>

namespace dsx::sim {

namespace {

std::string dotted(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

// inet_pton wants all four decimal numbers, so short forms such as "127.1" are refused.
bool parseIPv4(const std::string& text, std::array<uint8_t, 4>& out) {
  return inet_pton(AF_INET, text.c_str(), out.data()) == 1;
}

}  // namespace

std::string PodNetwork::text() const {
  return dotted({127, second, third, 0}) + "/24";
}

Result<PodNetwork> parsePodNetwork(std::string_view text) {
  std::string_view address = text;
  // Drops just the three characters "/24"; any other suffix stays and makes parseIPv4 fail.
  if (address.ends_with("/24")) address.remove_suffix(3);
  std::array<uint8_t, 4> a{};
  if (!parseIPv4(std::string(address), a) || a[0] != 127 || a[3] != 0)
    return fail("pod network " + std::string(text) + " is not a /24 of 127.0.0.0/8 (127.B.C.0/24)");
  return PodNetwork{a[1], a[2]};
}

std::string placeAddress(const std::string& ip, const PodNetwork& net) {
  std::array<uint8_t, 4> a{};
  if (!parseIPv4(ip, a) || a[0] != 127) return ip;
  return dotted({127, net.second, net.third, a[3]});
}

Result<Scenario> placePods(Scenario scenario, const PodNetwork& net) {
  for (auto& user : scenario.Users) {
    for (auto& pod : user.Pods)
      pod.IP = placeAddress(pod.IP, net);
  }
  if (auto st = validateScenario(scenario); !st)
    return fail(Error::wrap("pod network " + net.text() + ": ", st.error()));
  return scenario;
}

}  // namespace dsx::sim
