// PodNetwork: the loopback addresses one simulator gives its pods.
//
// A pod's address is where its model endpoint listens (port 8005) and what the service shows its
// users as the model's address, so two simulators whose pods share addresses would answer each
// other's chat requests, or one would find its endpoint's address taken. A simulator with a pod
// network places every IPv4 loopback address of its scenario (127.0.0.0/8) in that /24, keeping
// the last number: 127.0.0.12 becomes 127.B.C.12. hostbridge-sim takes B.C from its listen port
// (B = port / 256, C = port % 256), so simulators on different ports never share a pod address,
// and a world kept by a simulator on another port moves along when it is read. Other addresses
// stay as written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "sim/scenario.hpp"

namespace dsx::sim {

struct PodNetwork {
  uint8_t second = 0;  // 127.second.third.0/24
  uint8_t third = 0;

  static PodNetwork forPort(uint16_t port) { return {uint8_t(port >> 8), uint8_t(port & 0xff)}; }
  std::string text() const;  // "127.B.C.0/24"
  bool operator==(const PodNetwork&) const = default;
};

// "127.B.C.0/24" (or "127.B.C.0").
Result<PodNetwork> parsePodNetwork(std::string_view text);

// ip moved into net when it is an IPv4 loopback address, else ip unchanged.
std::string placeAddress(const std::string& ip, const PodNetwork& net);

// The scenario with its pods' addresses placed in net, checked again (two pods whose addresses
// differed only in their middle numbers would now share one).
Result<Scenario> placePods(Scenario scenario, const PodNetwork& net);

}  // namespace dsx::sim
