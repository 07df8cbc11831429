// Helpers of the World's operations, shared by its files (world*.cpp): the host's error answers,
// the store's keys and digests, job ids.
#pragma once

#include <string>
#include <string_view>

#include "core/random_id.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "sim/world.hpp"

namespace dsx::sim::world_detail {

inline HostError notFound(std::string text) {
  return {http::Status::not_found, std::move(text)};
}
inline HostError badRequest(std::string text) {
  return {http::Status::bad_request, std::move(text)};
}

inline std::string storeKey(std::string_view role, std::string_view name) {
  return std::string(role) + "/" + std::string(name);
}

// A stored file without a digest matches any.
inline bool digestMatches(const std::string& stored, const std::string& wanted) {
  return stored.empty() || equalFoldASCII(stored, wanted);
}

inline std::string newJobID() {
  auto id = randomID();
  return id ? *id : std::to_string(Time::now().unixSeconds());
}

}  // namespace dsx::sim::world_detail
