// The host calls' metric names: every operation of the host's API by its fixed name, whatever
// serial number, job or service id its path carries.
#include <gtest/gtest.h>

#include "dsx/hostbridge/host_calls.hpp"

namespace dsx {
namespace {

// The method counts as much as the path: POST on services/deploy is service_deploy, GET is
// "other". The rows also fix how a path is cut up. "THOR%2F1" remains one segment, so the escaped
// slash must not be decoded before splitting; "?serviceId=x" is ignored; an empty serial number or
// a segment after cancel makes the path unknown. A new host operation needs a row here, or nothing
// shows that it has left "other".
TEST(HostCalls, EachOperationHasItsFixedName) {
  const struct {
    const char* method;
    const char* path;
    const char* name;
  } cases[] = {
      {"GET", "/capabilities", "capabilities"},
      {"GET", "/devices", "devices"},
      {"GET", "/devices/THOR%2F1/resources", "device_resources"},
      {"GET", "/devices/SN1/process/status?serviceId=x", "process_status"},
      {"POST", "/devices/SN1/process/stop", "process_stop"},
      {"POST", "/devices/SN1/artifacts/status", "artifact_status"},
      {"POST", "/devices/SN1/artifacts/upload", "artifact_upload"},
      {"POST", "/devices/SN1/images/load", "image_load"},
      {"GET", "/devices/SN1/images/load/job-7", "image_load_status"},
      {"POST", "/devices/SN1/images/load/job-7/cancel", "image_load_cancel"},
      {"POST", "/devices/SN1/cache/restore", "cache_restore"},
      {"POST", "/devices/SN1/services/deploy", "service_deploy"},
      {"GET", "/devices/SN1/services/progress", "service_progress"},
      {"POST", "/devices/SN1/services/health", "service_health"},
      {"DELETE", "/devices/SN1/services/kestrelrun-vela38-uncensored", "service_delete"},
      {"GET", "/devices/SN1/services/kestrelrun-vela38-uncensored/resources", "service_resources"},
      {"POST", "/artifacts/prepare", "artifact_prepare"},
      {"GET", "/artifacts/prepare/job-1", "artifact_prepare_status"},
      {"POST", "/artifacts/prepare/job-1/cancel", "artifact_prepare_cancel"},
      // Anything else is "other", never its own path.
      {"GET", "/devices/SN1/services/deploy", "other"},
      {"POST", "/devices/SN1/images/load/job-7/cancel/more", "other"},
      {"GET", "/devices//resources", "other"},
      {"GET", "/", "other"},
      {"GET", "", "other"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the message gives the method and
  // path, since the name alone wouldn't tell the "other" rows apart.
  for (const auto& c : cases)
    EXPECT_EQ(hostCallName(c.method, c.path), c.name) << c.method << " " << c.path;
}

}  // namespace
}  // namespace dsx
