// HostAPI: the host-bridge endpoints under /model-host/v1, answered from the World.
//
// Requests are decoded with the same wire records the service encodes them with (strictly, so a
// field the service should not send shows up as an error), answers are those records encoded.
// Failures answer {"detail": text}, or the platform's own shape where the service looks for one.
// Every call but the capabilities needs the X-QV-User-ID header; a pod belongs to one user.
//
// Serial numbers arrive percent-decoded in the path; scenarios refuse serial numbers holding a
// "/", so the path is split at every "/".
#pragma once

#include <functional>

#include "http/message.hpp"
#include "sim/world.hpp"

namespace dsx::sim {

inline constexpr std::string_view kHostPrefix = "/model-host/v1";

class HostAPI {
 public:
  // servicesChanged runs after anything that may start or stop a model service.
  HostAPI(World& world, std::function<void()> servicesChanged)
      : world_(world), servicesChanged_(std::move(servicesChanged)) {}

  void serve(http::Request& req, http::Response& res);

 private:
  void upload(http::Request& req, http::Response& res, const std::string& user,
              const std::string& sn);
  void restoreCache(http::Request& req, http::Response& res, const std::string& user,
                    const std::string& sn);
  void deploy(http::Request& req, http::Response& res, const std::string& user,
              const std::string& sn);

  World& world_;
  std::function<void()> servicesChanged_;
};

// Writes the host's error body for e.
void writeHostError(http::Response& res, const HostError& e);

}  // namespace dsx::sim
