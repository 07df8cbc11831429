// The records that cross the host-bridge boundary, field by field.
//
// Host answers are decoded leniently (unknown keys ignored, missing keys left zero); a key of
// the wrong JSON type is a decode error. Lists and maps that are always written are optional
// here, so that "absent" is written as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "dsx/catalog/artifact_file.hpp"
#include "dsx/records/record.hpp"

namespace dsx {

using ArtifactMap = std::map<std::string, std::vector<ArtifactFile>>;

// ---- sent ------------------------------------------------------------------------------------

struct ArtifactPrepareRequest {
  std::string Namespace;
  std::string StoragePath;
  // nullopt is written as null and an empty map as an empty object, so the two reach the host as
  // different values.
  std::optional<ArtifactMap> Artifacts;
  // On unless the caller turns it off, the opposite of the default in ArtifactStatusRequest.
  bool VerifySHA256 = true;
  // The table ties each JSON key to its member. It is static, so it can be read without an object.
  // A new member has no effect on the wire until it is listed here, and renaming a member is
  // harmless as long as its key string stays the same.
  static constexpr auto jsonFields() {
    using T = ArtifactPrepareRequest;
    return std::make_tuple(
        json::field("namespace", &T::Namespace), json::field("storagePath", &T::StoragePath),
        json::field("artifacts", &T::Artifacts), json::field("verifySha256", &T::VerifySHA256));
  }
};

// Carries the same namespace and artifact map as ArtifactPrepareRequest but no storage path.
struct ArtifactStatusRequest {
  std::string Namespace;
  std::optional<ArtifactMap> Artifacts;
  // Off by default, so a caller that wants the hashes checked has to ask for it. The value is
  // written either way.
  bool VerifySHA256 = false;
  // Zero stands for "not given": the key is then left out, so a limit of 0 cannot be sent.
  int64_t MaxModelLen = 0;
  static constexpr auto jsonFields() {
    using T = ArtifactStatusRequest;
    return std::make_tuple(json::field("namespace", &T::Namespace),
                           json::field("artifacts", &T::Artifacts),
                           json::field("verifySha256", &T::VerifySHA256),
                           json::omitEmpty("maxModelLen", &T::MaxModelLen));
  }
};

// Name, size and hash are written even when unset, as an empty string or 0, while the image
// reference and image id are left out when empty.
struct ImageLoadRequest {
  std::string StoragePath;
  std::string Image;
  std::string ImageID;
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;
  // The key appears only when this is true; false and "not set" look the same to the host.
  bool Async = false;
  static constexpr auto jsonFields() {
    using T = ImageLoadRequest;
    return std::make_tuple(json::field("storagePath", &T::StoragePath),
                           json::omitEmpty("image", &T::Image),
                           json::omitEmpty("imageId", &T::ImageID), json::field("name", &T::Name),
                           json::field("size", &T::Size), json::field("sha256", &T::SHA256),
                           json::omitEmpty("async", &T::Async));
  }
};

// No key here is left out when empty: an unset string goes out as "" and an unset size as 0, so
// the caller has to fill in the members before sending.
struct CacheRestoreRequest {
  std::string StoragePath;
  std::string ServiceID;
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;
  std::string Fingerprint;
  std::string RuntimeImageSHA256;
  static constexpr auto jsonFields() {
    using T = CacheRestoreRequest;
    return std::make_tuple(json::field("storagePath", &T::StoragePath),
                           json::field("serviceId", &T::ServiceID), json::field("name", &T::Name),
                           json::field("size", &T::Size), json::field("sha256", &T::SHA256),
                           json::field("fingerprint", &T::Fingerprint),
                           json::field("runtimeImageSha256", &T::RuntimeImageSHA256));
  }
};

struct ProcessStopRequest {
  // An empty list is written as [], an unset one as null. A caller that means "these and no
  // others" has to set the list even when it is empty.
  std::optional<std::vector<std::string>> PackageIDs;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("packageIds", &ProcessStopRequest::PackageIDs));
  }
};

struct DeployServiceRequest {
  std::string ServiceID;
  std::string Compose;
  // Written in both states, so the host never has to fall back on a default of its own for this
  // flag or the next.
  bool ForceRecreate = false;
  // True unless changed: a caller that wants the opposite has to set it to false explicitly. The
  // key keeps the capital W of the member, and has to be spelled that way in the table.
  bool DirOverWrite = true;
  // One value per variable name, as the map allows no duplicates. With no entries the key is left
  // out.
  std::map<std::string, std::string> ExtraEnv;
  static constexpr auto jsonFields() {
    using T = DeployServiceRequest;
    return std::make_tuple(
        json::field("serviceId", &T::ServiceID), json::field("compose", &T::Compose),
        json::field("forceRecreate", &T::ForceRecreate),
        json::field("dirOverWrite", &T::DirOverWrite), json::omitEmpty("extraEnv", &T::ExtraEnv));
  }
};

struct HealthRequest {
  // The default 0 is written like any other port, so it has to be set before the request is sent.
  int64_t Port = 0;
  std::string Path;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("port", &HealthRequest::Port),
                           json::field("path", &HealthRequest::Path));
  }
};

// ---- received --------------------------------------------------------------------------------

struct HostCapabilities {
  std::string ProtocolVersion;
  std::string ArtifactDownloader;
  // A name can be missing or present with false; has() treats both as not supported.
  std::map<std::string, bool> Capabilities;
  static constexpr auto jsonFields() {
    using T = HostCapabilities;
    return std::make_tuple(json::field("protocolVersion", &T::ProtocolVersion),
                           json::omitEmpty("artifactDownloader", &T::ArtifactDownloader),
                           json::omitEmpty("capabilities", &T::Capabilities));
  }
  // Looks the name up with find, because operator[] would insert unknown names and cannot be used
  // on a const map. With {"a": true, "b": false}, has("a") is true, while has("b") and has("c")
  // are both false.
  bool has(const std::string& name) const {
    auto it = Capabilities.find(name);
    return it != Capabilities.end() && it->second;
  }
};

struct HostDevice {
  std::string SerialNumber;
  std::string Name;
  std::string Model;
  std::string IP;
  int64_t AgentPort = 0;
  // A device whose record lacks this key counts as offline.
  bool Online = false;
  std::string LastError;
  static constexpr auto jsonFields() {
    using T = HostDevice;
    return std::make_tuple(json::field("serialNumber", &T::SerialNumber),
                           json::field("name", &T::Name), json::field("model", &T::Model),
                           json::field("ip", &T::IP), json::field("agentPort", &T::AgentPort),
                           json::field("online", &T::Online),
                           json::omitEmpty("lastError", &T::LastError));
  }
};

// A missing key leaves its figure at 0, so a zero total can mean "not reported"; check it before
// dividing by it. The available figures are values of their own, read from the host and not
// computed here as total minus used, so the three need not add up.
struct HostDeviceResources {
  int64_t MemoryTotalBytes = 0;
  int64_t MemoryUsedBytes = 0;
  int64_t MemoryAvailableBytes = 0;
  int64_t VRAMTotalBytes = 0;
  int64_t VRAMUsedBytes = 0;
  int64_t VRAMAvailableBytes = 0;
  int64_t CapturedAt = 0;
  static constexpr auto jsonFields() {
    using T = HostDeviceResources;
    return std::make_tuple(json::field("memoryTotalBytes", &T::MemoryTotalBytes),
                           json::field("memoryUsedBytes", &T::MemoryUsedBytes),
                           json::field("memoryAvailableBytes", &T::MemoryAvailableBytes),
                           json::field("vramTotalBytes", &T::VRAMTotalBytes),
                           json::field("vramUsedBytes", &T::VRAMUsedBytes),
                           json::field("vramAvailableBytes", &T::VRAMAvailableBytes),
                           json::field("capturedAt", &T::CapturedAt));
  }
  // Compares CapturedAt too, so two readings with equal figures taken at different times are not
  // equal.
  bool operator==(const HostDeviceResources&) const = default;
};

struct HostOllamaProcess {
  std::string PkgID;
  std::string Name;
  std::string Model;
  // Unsigned, unlike the signed byte counts of HostDeviceResources. Subtracting a larger value
  // from it wraps round to a huge number instead of going negative, so convert before mixing the
  // two.
  uint64_t MemoryUsage = 0;
  static constexpr auto jsonFields() {
    using T = HostOllamaProcess;
    return std::make_tuple(json::field("pkgId", &T::PkgID), json::field("name", &T::Name),
                           json::field("model", &T::Model),
                           json::field("memoryUsage", &T::MemoryUsage));
  }
};

// The value half of an entry in HostProcessStatus::Services. The service's name is the map key and
// is not repeated in here.
struct HostServiceStatus {
  uint64_t MemoryUsage = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("memoryUsage", &HostServiceStatus::MemoryUsage));
  }
};

struct HostProcessStatus {
  // Stays nullopt when the key is missing, which differs from a pod that reports an empty list.
  // Test it before use.
  std::optional<std::vector<HostOllamaProcess>> OllamaPs;
  // Keyed by the name as the pod spelled it, so a plain lookup can miss an entry that
  // findModelService would match. That function takes the map itself, so the optional has to be
  // tested first.
  std::optional<std::map<std::string, HostServiceStatus>> Services;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("ollamaPs", &HostProcessStatus::OllamaPs),
                           json::field("services", &HostProcessStatus::Services));
  }
};

// Shared between requests through PodQuestions. When a call ends in an error made by
// SharedAnswers, the value beside that error is default-made, so zeros mean "no disk used" only
// after ok() has been tested.
struct HostServiceResourceUsage {
  int64_t DiskUsageBytes = 0;
  int64_t ReclaimableBytes = 0;
  bool Estimated = false;
  static constexpr auto jsonFields() {
    using T = HostServiceResourceUsage;
    return std::make_tuple(json::field("diskUsageBytes", &T::DiskUsageBytes),
                           json::field("reclaimableBytes", &T::ReclaimableBytes),
                           json::field("estimated", &T::Estimated));
  }
};

// The answer to the model-status question of PodQuestions. Missing keys leave the flags false and
// the collections empty, so an empty Missing list alone does not show that the artifacts are
// there; Ready is a flag of its own.
struct ArtifactStatus {
  std::string Root;
  bool Ready = false;
  std::map<std::string, bool> Artifacts;
  std::vector<std::string> Missing;
  bool YarnReady = false;
  static constexpr auto jsonFields() {
    using T = ArtifactStatus;
    return std::make_tuple(json::field("root", &T::Root), json::field("ready", &T::Ready),
                           json::omitEmpty("artifacts", &T::Artifacts),
                           json::omitEmpty("missing", &T::Missing),
                           json::omitEmpty("yarnReady", &T::YarnReady));
  }
};

// Job id, status, root and progress are written in any state; the other keys are left out when
// empty or zero. A reader therefore cannot tell a count of 0 from one that was not sent.
struct ArtifactPrepareResponse {
  std::string JobID;
  std::string Status;
  std::string Phase;
  std::string Root;
  int64_t Progress = 0;
  int64_t CurrentBytes = 0;
  // May be 0 when the size is not reported, so a percentage worked out from CurrentBytes needs a
  // test for that first.
  int64_t TotalBytes = 0;
  int64_t SpeedBytesPerSecond = 0;
  int64_t ETASeconds = 0;
  bool Estimated = false;
  int64_t TotalFiles = 0;
  int64_t CompletedFiles = 0;
  std::string CurrentFile;
  int64_t CurrentFileIndex = 0;
  std::vector<ArtifactFileProgress> Files;
  std::string Message;
  // Text inside an answer that decoded normally, so a successful decode does not mean the job
  // succeeded. Within this struct the name Error means this member and hides the Error type used
  // elsewhere in the namespace.
  std::string Error;
  static constexpr auto jsonFields() {
    using T = ArtifactPrepareResponse;
    return std::make_tuple(
        json::field("jobId", &T::JobID), json::field("status", &T::Status),
        json::omitEmpty("phase", &T::Phase), json::field("root", &T::Root),
        json::field("progress", &T::Progress), json::omitEmpty("currentBytes", &T::CurrentBytes),
        json::omitEmpty("totalBytes", &T::TotalBytes),
        json::omitEmpty("speedBytesPerSecond", &T::SpeedBytesPerSecond),
        json::omitEmpty("etaSeconds", &T::ETASeconds), json::omitEmpty("estimated", &T::Estimated),
        json::omitEmpty("totalFiles", &T::TotalFiles),
        json::omitEmpty("completedFiles", &T::CompletedFiles),
        json::omitEmpty("currentFile", &T::CurrentFile),
        json::omitEmpty("currentFileIndex", &T::CurrentFileIndex),
        json::omitEmpty("files", &T::Files), json::omitEmpty("message", &T::Message),
        json::omitEmpty("error", &T::Error));
  }
};

// Has the same progress figures as ArtifactPrepareResponse, but without file counts or a root.
struct ImageLoadResponse {
  std::string JobID;
  std::string Status;
  std::string Phase;
  std::string Message;
  std::string Name;
  int64_t Size = 0;
  bool Loaded = false;
  bool Reused = false;
  // The one key that is written even at zero; the rest of this record is left out when empty.
  int64_t Progress = 0;
  int64_t CurrentBytes = 0;
  int64_t TotalBytes = 0;
  int64_t SpeedBytesPerSecond = 0;
  int64_t ETASeconds = 0;
  bool Estimated = false;
  std::string Error;
  static constexpr auto jsonFields() {
    using T = ImageLoadResponse;
    return std::make_tuple(
        json::omitEmpty("jobId", &T::JobID), json::omitEmpty("status", &T::Status),
        json::omitEmpty("phase", &T::Phase), json::omitEmpty("message", &T::Message),
        json::omitEmpty("name", &T::Name), json::omitEmpty("size", &T::Size),
        json::omitEmpty("loaded", &T::Loaded), json::omitEmpty("reused", &T::Reused),
        json::field("progress", &T::Progress), json::omitEmpty("currentBytes", &T::CurrentBytes),
        json::omitEmpty("totalBytes", &T::TotalBytes),
        json::omitEmpty("speedBytesPerSecond", &T::SpeedBytesPerSecond),
        json::omitEmpty("etaSeconds", &T::ETASeconds), json::omitEmpty("estimated", &T::Estimated),
        json::omitEmpty("error", &T::Error));
  }
};

// Restored is written in both states, while Reused appears only when true. An answer without
// either key decodes to false for both.
struct CacheRestoreResponse {
  std::string Name;
  int64_t Size = 0;
  bool Restored = false;
  bool Reused = false;
  static constexpr auto jsonFields() {
    using T = CacheRestoreResponse;
    return std::make_tuple(json::field("name", &T::Name), json::field("size", &T::Size),
                           json::field("restored", &T::Restored),
                           json::omitEmpty("reused", &T::Reused));
  }
};

// Service id, stage and progress are written in any state, and the other keys only when they hold
// something.
struct HostServiceDeployStatus {
  std::string ServiceID;
  std::string Stage;
  std::string Status;
  int64_t Progress = 0;
  bool AggregateProgress = false;
  // A value of its own beside Progress. Since 0 is left out, a phase that has just begun looks the
  // same as a host that sends no phase figure.
  int64_t PhaseProgress = 0;
  bool Estimated = false;
  std::string Message;
  std::string State;
  std::string Health;
  std::string CurrentImage;
  std::string CurrentLayer;
  int64_t Current = 0;
  // Can be 0 when the key is missing, so test it before dividing Current by it.
  int64_t Total = 0;
  int64_t StartedAt = 0;
  int64_t UpdatedAt = 0;
  // Zero when the key is missing, as with the two times above, so it must not be read as a real
  // moment.
  int64_t FinishedAt = 0;
  std::string Error;
  static constexpr auto jsonFields() {
    using T = HostServiceDeployStatus;
    return std::make_tuple(
        json::field("serviceId", &T::ServiceID), json::field("stage", &T::Stage),
        json::omitEmpty("status", &T::Status), json::field("progress", &T::Progress),
        json::omitEmpty("aggregateProgress", &T::AggregateProgress),
        json::omitEmpty("phaseProgress", &T::PhaseProgress),
        json::omitEmpty("estimated", &T::Estimated), json::omitEmpty("message", &T::Message),
        json::omitEmpty("state", &T::State), json::omitEmpty("health", &T::Health),
        json::omitEmpty("currentImage", &T::CurrentImage),
        json::omitEmpty("currentLayer", &T::CurrentLayer), json::omitEmpty("current", &T::Current),
        json::omitEmpty("total", &T::Total), json::omitEmpty("startedAt", &T::StartedAt),
        json::omitEmpty("updatedAt", &T::UpdatedAt), json::omitEmpty("finishedAt", &T::FinishedAt),
        json::omitEmpty("error", &T::Error));
  }
};

// Starts out unhealthy: an answer that lacks the healthy key is never taken for a healthy one.
// StatusCode stays 0 when no code was sent.
struct HealthResponse {
  bool Healthy = false;
  int64_t StatusCode = 0;
  std::string Body;
  std::string Error;
  static constexpr auto jsonFields() {
    using T = HealthResponse;
    return std::make_tuple(json::field("healthy", &T::Healthy),
                           json::omitEmpty("statusCode", &T::StatusCode),
                           json::omitEmpty("body", &T::Body), json::omitEmpty("error", &T::Error));
  }
};

struct UploadResult {
  bool Reused = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("reused", &UploadResult::Reused));
  }
};

// The error body any failed host call may carry.
struct HostErrorBody {
  // The text may come under one of three keys. Unknown keys are ignored and missing ones leave
  // their string empty, so {"err": "x"} gives Err "x" with Detail and Error empty; a reader has to
  // look at all three.
  std::string Detail;
  std::string Error;
  std::string Err;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::omitEmpty("detail", &HostErrorBody::Detail),
                           json::omitEmpty("error", &HostErrorBody::Error),
                           json::omitEmpty("err", &HostErrorBody::Err));
  }
};

}  // namespace dsx
