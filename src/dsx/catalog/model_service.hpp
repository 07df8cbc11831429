// The one container service this package runs on a pod, and how clients reach its model.
#pragma once

#include <cstdint>
#include <string_view>

namespace dsx {

// The service id on the pod: deployed, probed, stopped and deleted under this name.
inline constexpr std::string_view kModelServiceID = "kestrelrun-vela38-uncensored";
// The model name the OpenAI-compatible API serves (also the record's model id).
inline constexpr std::string_view kServedModelName = "vela-3.8-27b-uncensored";
// The port of the OpenAI-compatible API on the pod's LAN address.
inline constexpr int64_t kModelServicePort = 8005;

}  // namespace dsx
