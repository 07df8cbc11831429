// Scenario: the simulated world as a JSON document (docs/simulator.md describes every key).
//
// A scenario lists the host's capabilities, the durations and bandwidths of the simulated work,
// and the users with their pods: memory, running model processes and services, the pod's model
// store and the images it already holds. Keys not listed here are refused, so a typo in a
// scenario file is an error rather than a silently ignored setting. Missing keys keep the
// defaults written below.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "dsx/hostbridge/wire.hpp"

namespace dsx::sim {

inline constexpr int64_t kGiB = int64_t{1} << 30;
// The longest duration a scenario may give one step: a day of simulated time. Far beyond any
// real pod's, and short enough that every wait built from these durations stays exact on the
// wall clock.
inline constexpr double kMaxScenarioSeconds = 24 * 60 * 60;

// One file of a pod's model store, keyed "role/name" in the store.
struct StoreFile {
  int64_t Size = 0;
  std::string SHA256;  // empty: matches any digest
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("size", &StoreFile::Size),
                           json::omitEmpty("sha256", &StoreFile::SHA256));
  }
};

struct ScenarioStore {
  std::string Root = "/hbxapp/agent/models";  // absolute directory on the pod
  std::map<std::string, StoreFile> Files;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("root", &ScenarioStore::Root),
                           json::omitEmpty("files", &ScenarioStore::Files));
  }
};

// A service deployed through the host whose start-up has ended: it answers its progress record
// (and, unless it failed or is stopped, its health and the model endpoint).
struct ScenarioDeploy {
  int64_t StartedAt = 0;   // Unix seconds, as the progress record reports them
  int64_t FinishedAt = 0;  // 0: the start plus the start-up's duration
  std::string Failure;     // the start-up failed with this text
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("startedAt", &ScenarioDeploy::StartedAt),
                           json::field("finishedAt", &ScenarioDeploy::FinishedAt),
                           json::omitEmpty("failure", &ScenarioDeploy::Failure));
  }
};

struct ScenarioService {
  uint64_t MemoryUsage = 0;
  bool Stopped = false;                  // listed, but neither running nor using memory
  std::optional<ScenarioDeploy> Deploy;  // none: another model service, of the scenario
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("memoryUsage", &ScenarioService::MemoryUsage),
                           json::omitEmpty("stopped", &ScenarioService::Stopped),
                           json::omitEmpty("deploy", &ScenarioService::Deploy));
  }
};

struct ScenarioPod {
  std::string SerialNumber;
  std::string Name;
  std::string Model = "Jetson AGX Thor";
  std::string IP;
  int64_t AgentPort = 9090;
  bool Online = true;
  std::string LastError;
  int64_t MemoryTotalBytes = 128 * kGiB;
  int64_t SystemMemoryBytes = 6 * kGiB;  // used by the pod itself, never freed
  std::vector<HostOllamaProcess> Ollama;
  std::map<std::string, ScenarioService> Services;  // by service id
  ScenarioStore Store;
  std::vector<std::string> Images;  // image references or ids already loaded
  std::string CacheFingerprint;     // of the pre-warmed cache already restored
  std::string DeployFailure;        // when set, every service deploy fails with this text

  static constexpr auto jsonFields() {
    using T = ScenarioPod;
    return std::make_tuple(json::field("serialNumber", &T::SerialNumber),
                           json::field("name", &T::Name), json::field("model", &T::Model),
                           json::field("ip", &T::IP), json::field("agentPort", &T::AgentPort),
                           json::field("online", &T::Online),
                           json::omitEmpty("lastError", &T::LastError),
                           json::field("memoryTotalBytes", &T::MemoryTotalBytes),
                           json::field("systemMemoryBytes", &T::SystemMemoryBytes),
                           json::field("ollama", &T::Ollama), json::field("services", &T::Services),
                           json::field("store", &T::Store), json::field("images", &T::Images),
                           json::omitEmpty("cacheFingerprint", &T::CacheFingerprint),
                           json::omitEmpty("deployFailure", &T::DeployFailure));
  }
};

struct ScenarioUser {
  std::string ID;
  std::vector<ScenarioPod> Pods;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("id", &ScenarioUser::ID),
                           json::field("pods", &ScenarioUser::Pods));
  }
};

// Durations in simulated seconds, bandwidths in bytes per simulated second. The defaults keep a
// real pod's pace, the one the service expects of a pod before it has measured one
// (docs/simulator.md says where each figure comes from).
struct ScenarioTimings {
  int64_t DownloadBytesPerSecond = 512ll << 20;  // network-drive downloads
  int64_t TransferBytesPerSecond = 550'000'000;  // image archive copied to a pod: a 5 GbE link
  double QueuedSeconds = 1;                      // every job waits this long first
  double CheckingSeconds = 2;                    // download job looks at the drive
  double VerifyingSeconds = 3;                   // download job checks digests
  double ImageLoadSeconds = 40;  // container engine imports the 3.9 GB archive at ~100 MB/s
  double CacheRestoreSeconds = 5;
  double MemoryReleaseSeconds = 5;  // a stopped process's memory comes back after this
  double StartingSeconds = 5;       // service start-up stages, in order
  double LoadingWeightsSeconds = 20;
  double InitializingKVSeconds = 10;
  double CompilingKernelsSeconds = 10;
  double HealthCheckSeconds = 5;
  int64_t ModelServiceMemoryBytes = 80 * kGiB;  // what the deployed model service uses

  static constexpr auto jsonFields() {
    using T = ScenarioTimings;
    return std::make_tuple(json::field("downloadBytesPerSecond", &T::DownloadBytesPerSecond),
                           json::field("transferBytesPerSecond", &T::TransferBytesPerSecond),
                           json::field("queuedSeconds", &T::QueuedSeconds),
                           json::field("checkingSeconds", &T::CheckingSeconds),
                           json::field("verifyingSeconds", &T::VerifyingSeconds),
                           json::field("imageLoadSeconds", &T::ImageLoadSeconds),
                           json::field("cacheRestoreSeconds", &T::CacheRestoreSeconds),
                           json::field("memoryReleaseSeconds", &T::MemoryReleaseSeconds),
                           json::field("startingSeconds", &T::StartingSeconds),
                           json::field("loadingWeightsSeconds", &T::LoadingWeightsSeconds),
                           json::field("initializingKvSeconds", &T::InitializingKVSeconds),
                           json::field("compilingKernelsSeconds", &T::CompilingKernelsSeconds),
                           json::field("healthCheckSeconds", &T::HealthCheckSeconds),
                           json::field("modelServiceMemoryBytes", &T::ModelServiceMemoryBytes));
  }
};

struct Scenario {
  HostCapabilities Host{.ProtocolVersion = "1.1",
                        .ArtifactDownloader = "aria2",
                        .Capabilities = {{"artifactDownload", true}, {"cacheRestore", true}}};
  ScenarioTimings Timings;
  std::vector<ScenarioUser> Users;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("host", &Scenario::Host),
                           json::field("timings", &Scenario::Timings),
                           json::field("users", &Scenario::Users));
  }
};

// User "demo" with two online Thor pods of 128 GiB (the first running a 20 GiB Ollama model),
// one offline Thor and one Orin, on loopback addresses 127.0.0.11 to 127.0.0.14.
Scenario defaultScenario();

// Decodes a scenario document strictly and validates it.
Result<Scenario> parseScenario(std::string_view text);
Result<Scenario> loadScenarioFile(const std::string& path);

// Checks what the simulator relies on: unique user ids, serial numbers and IP addresses;
// serial numbers that are one path segment (no "/", not "." or ".."); IP addresses that parse;
// sane memory figures; absolute store roots; store keys of the form role/name; durations not
// negative and bandwidths above 0.
Status validateScenario(const Scenario& s);

// A bare file or folder name: not empty, not "." or "..", no "/" and no NUL.
bool isBareName(std::string_view name);

}  // namespace dsx::sim
