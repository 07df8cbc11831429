// Screens: the reference model-store screens, the simulator's stand-in for Atrium's, under
// /atrium/.
//
//   /atrium/                      the screens (also at /atrium/setting/model-store, where the
//                                 service's landing page sends a user)
//   /atrium/<file>                their static files (sim/screens, compiled in)
//   /atrium/api/...               the service's API at serviceURL/api/...
//   /atrium/pods/<sn>/v1/...      the model endpoint of the user's pod <sn> (its chat)
//
// Requests are passed on through the Gateway as the user, so the page never names the user.
#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"
#include "sim/gateway.hpp"
#include "sim/world.hpp"

namespace dsx::sim {

inline constexpr std::string_view kScreensPrefix = "/atrium";

struct ScreensConfig {
  std::string serviceURL;  // the service's address, "http://127.0.0.1:8080"; empty: none
  std::string user = "demo";
};

class Screens {
 public:
  Screens(const World& world, ScreensConfig config);
  // Serves a request under kScreensPrefix.
  void serve(http::Request& req, http::Response& res);

 private:
  void toService(http::Request& req, http::Response& res, std::string_view rest);
  void toModel(http::Request& req, http::Response& res, std::string_view rest);

  const World& world_;
  ScreensConfig config_;
  Gateway gateway_;
};

}  // namespace dsx::sim
