/*
 * Turns questions about a pod into host calls and the host's JSON into this service's own types.
 * Most reads go through getOK, which accepts status 200 alone, and getDecoded, which adds the
 * decoding; the stop and the model file questions are posted through HostBridge instead. Figures
 * and lists are tidied before they are returned. A WithError result can hold a value beside its
 * error, so ok() has to be asked before the value is relied on.
 */
#include "dsx/hostbridge/device_queries.hpp"

#include "core/strings.hpp"
#include "dsx/catalog/build_constants.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/hostbridge/host_fault.hpp"
#include "dsx/records/record.hpp"
#include "http/router.hpp"

namespace dsx {

namespace {

// The serial number is escaped here, so a "/" inside it cannot start a new path segment. rest is
// appended as it stands: a caller that builds it from variable text escapes that text first.
std::string devicePath(std::string_view sn, std::string_view rest) {
  return "/devices/" + escapePathSegment(sn) + std::string(rest);
}

// GET a host path with the query client; a status other than 200 fails as the host refused it
// (hostRefused, "<what> returned <status line>: <body>" kept for the log).
Result<http::ClientResponse> getOK(HostBridge& host, const Context& ctx, std::string_view userID,
                                   const std::string& path, std::string_view what) {
  auto res =
      host.doJSONWithClient(ctx, &host.client(), "GET", host.hostPath(path), std::nullopt, userID);
  if (!res) return res;
  if (res->status != 200) return fail(hostRefused(res->status, res->statusLine, res->body, what));
  return res;
}

// GET and decode one answer; on a decode failure the partly decoded value comes with the error.
template <class T>
WithError<T> getDecoded(HostBridge& host, const Context& ctx, std::string_view userID,
                        const std::string& path, std::string_view what) {
  WithError<T> out;
  auto res = getOK(host, ctx, userID, path, what);
  if (!res) {
    out.error = res.error();
    return out;
  }
  // out.value is filled in place, so what was decoded before a failure stays in it beside the
  // error.
  if (auto st = json::decodeFirst(res->body, out.value, json::Mode::Lenient); !st) {
    out.error = hostAnswerUnreadable(st.error());
  }
  return out;
}

// The pod's model directory must be an absolute directory other than "/" itself, on one line.
bool validModelRoot(std::string_view root) {
  root = trim(root);
  if (root.empty() || root.front() != '/') return false;
  if (hasLineBreakOrNUL(root)) return false;
  // Compared after cleaning, so other spellings that clean to "/" are refused as well.
  return http::cleanPath(root) != "/";
}

}  // namespace

bool isSupportedDevice(std::string_view model) {
  std::string lower = toLower(model);
  return lower.find("thor") != std::string::npos || lower.find("t5000") != std::string::npos;
}

Result<std::vector<Device>> fetchDevices(HostBridge& host, const Context& ctx,
                                         std::string_view userID) {
  auto res = getOK(host, ctx, userID, "/devices", "device host");
  if (!res) return fail(res.error());
  std::optional<std::vector<HostDevice>> listed;
  if (auto st = json::decodeFirst(res->body, listed, json::Mode::Lenient); !st) {
    return fail(hostAnswerUnreadable(Error::wrap("decode devices: ", st.error())));
  }
  std::vector<Device> devices;
  // An answer without a list counts as no pods, not as an error. Port and ModelReady are not taken
  // from the host and keep the defaults of Device.
  for (const auto& d : listed.value_or(std::vector<HostDevice>{})) {
    if (!isSupportedDevice(d.Model)) continue;
    Device device;
    device.SerialNumber = d.SerialNumber;
    device.Name = d.Name;
    device.Model = d.Model;
    device.IP = d.IP;
    device.AgentPort = d.AgentPort;
    device.Online = d.Online;
    device.LastError = d.LastError;
    devices.push_back(std::move(device));
  }
  return devices;
}

// Works on the by-value copy through references, bound in the declaration order of
// HostDeviceResources, so reordering its members changes the meaning here. Totals are settled
// first, then used, then available, since each step reads the ones before. With totals 0 and 64,
// used 0 and 10, and both available figures 0, the first set is copied from the second, and both
// end as 64, 10 and 54.
HostDeviceResources normalizeHostResources(HostDeviceResources r) {
  auto& [T, U, A, VT, VU, VA, capturedAt] = r;
  if (T < 1 && VT > 0) {
    T = VT;
    U = VU;
    A = VA;
  }
  if (VT < 1 && T > 0) {
    VT = T;
    VU = U;
    VA = A;
  }
  // Negative figures become 0 before the sets are compared, so they count as missing: used -5
  // beside 12 ends as 12, not 0.
  if (U < 0) U = 0;
  if (VU < 0) VU = 0;
  if (U == 0 && VU > 0) U = VU;
  if (VU == 0 && U > 0) VU = U;
  // An available figure of 0 is treated as not reported and worked out again: total 64 and used 60
  // give 4. Where used reaches the total it is left alone, and the other set's figure may fill it
  // below.
  if (A < 1 && U < T) A = T - U;
  if (VA < 1 && VU < VT) VA = VT - VU;
  if (A == 0 && VA > 0) A = VA;
  if (VA == 0 && A > 0) VA = A;
  // Clamped last, because a figure borrowed from the other set can exceed this set's total. With
  // no known total there is no upper bound, otherwise a reported figure would be cut to 0.
  if (A < 0) {
    A = 0;
  } else if (T > 0 && A > T) {
    A = T;
  }
  if (VA < 0) {
    VA = 0;
  } else if (VT > 0 && VA > VT) {
    VA = VT;
  }
  return r;
}

WithError<HostDeviceResources> fetchDeviceResources(HostBridge& host, const Context& ctx,
                                                    std::string_view userID, std::string_view sn) {
  auto out = getDecoded<HostDeviceResources>(host, ctx, userID, devicePath(sn, "/resources"),
                                             "device resources host");
  if (out.ok()) out.value = normalizeHostResources(out.value);
  return out;
}

WithError<ProcessStatus> fetchProcessStatus(HostBridge& host, const Context& ctx,
                                            std::string_view userID, std::string_view sn) {
  // Taken before the call is sent: a change made while the host is answering then counts as later
  // than the answer.
  const Time askedAt = Time::now();
  auto got = getDecoded<HostProcessStatus>(host, ctx, userID, devicePath(sn, "/process/status"),
                                           "process status host");
  WithError<ProcessStatus> out;
  out.error = std::move(got.error);
  // A missing Ollama list becomes an empty one, while services stays optional, so a caller can
  // still tell "not reported" from "none".
  out.value.ollama = got.value.OllamaPs.value_or(std::vector<HostOllamaProcess>{});
  out.value.services = std::move(got.value.Services);
  out.value.askedAt = askedAt;
  return out;
}

Status stopDeviceProcesses(HostBridge& host, const Context& ctx, std::string_view userID,
                           std::string_view sn, std::vector<std::string> packageIDs) {
  ProcessStopRequest stop{.PackageIDs = std::move(packageIDs)};
  return host.postHostJSON(ctx, &host.stopClient(), devicePath(sn, "/process/stop"), stop, userID);
}

WithError<HostServiceResourceUsage> fetchServiceResources(HostBridge& host, const Context& ctx,
                                                          std::string_view userID,
                                                          std::string_view sn) {
  auto path = devicePath(sn, "/services/" + escapePathSegment(kModelServiceID) + "/resources");
  return getDecoded<HostServiceResourceUsage>(host, ctx, userID, path, "service resources host");
}

WithError<ArtifactStatus> fetchDeviceModelStatus(HostBridge& host, const Context& ctx,
                                                 std::string_view userID, std::string_view sn,
                                                 std::string_view provider, bool verify) {
  auto files = modelArtifacts(provider);
  // With no file list for the provider, the error is returned and the host is not asked.
  if (!files) return {.value = {}, .error = files.error()};
  return fetchDeviceModelStatus(host, ctx, userID, sn, files->Files, verify);
}

WithError<ArtifactStatus> fetchDeviceModelStatus(HostBridge& host, const Context& ctx,
                                                 std::string_view userID, std::string_view sn,
                                                 const ArtifactMap& files, bool verify) {
  WithError<ArtifactStatus> out;
  ArtifactStatusRequest req;
  req.Namespace = std::string(build::kPackageID) + "/models";
  req.Artifacts = files;
  req.VerifySHA256 = verify;
  auto st = host.postHostJSON(ctx, &host.client(), devicePath(sn, "/artifacts/status"), req, userID,
                              &out.value);
  if (!st) {
    out.error = st.error();
    return out;
  }
  // The decoded answer stays in out.value even when its directory is refused; the error alone
  // marks it as unusable.
  if (!validModelRoot(out.value.Root)) out.error = Error("算力舱返回了无效的模型目录");
  return out;
}

// Makes up to two host calls, without digest checks, and stops at the first provider whose files
// are ready. Otherwise a later good answer replaces an earlier one, and any good answer outweighs
// an error: "modelscope" not ready followed by a failed "huggingface" returns the first answer
// with no error. An error is returned when neither provider gave a good answer.
WithError<ArtifactStatus> fetchModelStatus(HostBridge& host, const Context& ctx,
                                           std::string_view userID, std::string_view sn) {
  std::optional<Error> lastError;
  std::optional<ArtifactStatus> lastAnswer;
  for (std::string_view provider : {kProviderModelScope, kProviderHuggingFace}) {
    auto got = fetchDeviceModelStatus(host, ctx, userID, sn, provider, false);
    if (got.ok() && got.value.Ready) return got;
    if (got.ok()) {
      lastAnswer = std::move(got.value);
    } else {
      lastError = std::move(got.error);
    }
  }
  WithError<ArtifactStatus> out;
  if (lastAnswer && !lastAnswer->Root.empty()) {
    out.value = std::move(*lastAnswer);
  } else if (lastError) {
    out.error = std::move(lastError);
  } else {
    out.error = Error("算力舱未返回模型缓存状态");
  }
  return out;
}

}  // namespace dsx
