// Every answer record of the host bridge: the first byte picks the record, the rest is the
// answer body, decoded leniently as the host client decodes it and followed by what the client
// makes of the decoded value. The last choice is a failed answer's body, read for its message.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/hostbridge/wire.hpp"
#include "memory_request.hpp"

using namespace dsx;

namespace {

template <class T>
void decode(std::string_view body) {
  T answer{};
  (void)json::decodeFirst(body, answer, json::Mode::Lenient);
}

const std::vector<std::function<void(std::string_view)>> kAnswers = {
    [](std::string_view body) {
      HostCapabilities caps;
      if (json::decodeFirst(body, caps, json::Mode::Lenient)) {
        (void)caps.has("aria2");
      }
    },
    [](std::string_view body) {
      std::optional<std::vector<HostDevice>> listed;
      if (!json::decodeFirst(body, listed, json::Mode::Lenient)) return;
      for (const auto& d : listed.value_or(std::vector<HostDevice>{}))
        (void)isSupportedDevice(d.Model);
    },
    [](std::string_view body) {
      HostDeviceResources r;
      if (json::decodeFirst(body, r, json::Mode::Lenient)) (void)normalizeHostResources(r);
    },
    decode<HostProcessStatus>,
    decode<HostServiceResourceUsage>,
    decode<ArtifactStatus>,
    decode<ArtifactPrepareResponse>,
    decode<ImageLoadResponse>,
    decode<CacheRestoreResponse>,
    decode<HostServiceDeployStatus>,
    decode<HealthResponse>,
    decode<UploadResult>,
    [](std::string_view body) {
      (void)hostResponseError("HTTP/1.1 500 Internal Server Error", body);
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string body = fuzz::text(data + 1, size - 1);
  kAnswers[data[0] % kAnswers.size()](body);
  return 0;
}
