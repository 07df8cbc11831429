// The read-only questions asked of the host bridge about the user's pods: which supported pods
// exist, their memory, the model processes and services on them, the model service's disk use
// and the model files a pod holds. Each is one host call on the query client; none keeps state.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "dsx/hostbridge/device.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/hostbridge/wire.hpp"

namespace dsx {

// The hardware model names a Thor-class pod ("thor" or "t5000", any letter case).
bool isSupportedDevice(std::string_view model);

// The user's supported pods in the host's order, ModelReady false.
Result<std::vector<Device>> fetchDevices(HostBridge& host, const Context& ctx,
                                         std::string_view userID);

// Memory and VRAM figures made consistent: a missing set filled from the other, used never
// negative, available derived when missing and kept within 0..total.
HostDeviceResources normalizeHostResources(HostDeviceResources r);

// A value together with the error of the call that produced it. Where a decode fails after a
// 200 answer, the partly decoded value comes with the error.
template <class T>
struct WithError {
  T value{};
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

WithError<HostDeviceResources> fetchDeviceResources(HostBridge& host, const Context& ctx,
                                                    std::string_view userID, std::string_view sn);

struct ProcessStatus {
  std::vector<HostOllamaProcess> ollama;
  std::optional<std::map<std::string, HostServiceStatus>> services;
  // When the question was sent: the answer tells nothing of what changed after it.
  Time askedAt;
};
WithError<ProcessStatus> fetchProcessStatus(HostBridge& host, const Context& ctx,
                                            std::string_view userID, std::string_view sn);

// Asks the pod to stop the processes (model services, Ollama models) with these package ids,
// through the client reserved for stopping; the answer's body is not read.
Status stopDeviceProcesses(HostBridge& host, const Context& ctx, std::string_view userID,
                           std::string_view sn, std::vector<std::string> packageIDs);

WithError<HostServiceResourceUsage> fetchServiceResources(HostBridge& host, const Context& ctx,
                                                          std::string_view userID,
                                                          std::string_view sn);

// The pod's model store for one provider's files; verify asks the pod to check digests. A root
// that is not a usable absolute directory fails with "算力舱返回了无效的模型目录".
WithError<ArtifactStatus> fetchDeviceModelStatus(HostBridge& host, const Context& ctx,
                                                 std::string_view userID, std::string_view sn,
                                                 std::string_view provider, bool verify);
// The same for a file map already built (from a manifest other than the compiled-in one).
WithError<ArtifactStatus> fetchDeviceModelStatus(HostBridge& host, const Context& ctx,
                                                 std::string_view userID, std::string_view sn,
                                                 const ArtifactMap& files, bool verify);

// The model store when the provider is unknown: "modelscope", then "huggingface".
WithError<ArtifactStatus> fetchModelStatus(HostBridge& host, const Context& ctx,
                                           std::string_view userID, std::string_view sn);

}  // namespace dsx
