// ArtifactDeps: what the artifact steps need from their surroundings, passed in explicitly so
// that each step runs on its own (in the deployment pipeline, or in a test against the
// host-bridge simulator).
#pragma once

#include <string>
#include <string_view>

#include "core/env.hpp"
#include "core/error.hpp"
#include "dsx/artifacts/host_jobs.hpp"
#include "dsx/artifacts/job_canceller.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/catalog/model_manifest.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/hostbridge/host_weather.hpp"
#include "dsx/hostbridge/wire.hpp"
#include "dsx/metrics/step_timer.hpp"
#include "dsx/settings/network_drive.hpp"
#include "dsx/timings.hpp"

namespace dsx {

struct ArtifactDeps {
  HostBridge& host;
  const Timings& timings;   // jobPoll between polls, jobCancelTimeout for abandoned jobs
  JobCanceller& canceller;  // sends the cancel requests of abandoned jobs
  // Where the network drive is mounted, and the runtime image and cache descriptor overrides.
  EnvLookup env = processEnvironment();
  // The model manifest the steps download, check and transfer; null means the compiled-in one.
  // Tests and benchmarks hand in a small manifest of a few small files.
  const runtimeModelManifest* manifest = nullptr;
  // The timer of the run the steps belong to (download, verify, transfer, image, cache); null
  // when a step runs on its own.
  StepTimer* steps = nullptr;
  // The host work of the run the steps belong to, kept with its record so that the run follows
  // it after a restart of the service (host_job_watch.hpp); null when a step runs on its own.
  HostJobs* jobs = nullptr;
  // Hears the steps wait out a host that is away (host_weather.hpp); null when nobody listens.
  WeatherListener* weather = nullptr;

  // This user's download folder on the network drive as the process sees it.
  Result<std::string> driveRoot(std::string_view userID) const {
    return networkDriveRoot(userID, env);
  }

  // The model files of one hub (roles "target" and "draft"), from the effective manifest.
  Result<ModelArtifacts> modelFiles(std::string_view provider) const {
    return manifest ? modelArtifacts(provider, *manifest) : modelArtifacts(provider);
  }
};

// What the artifact steps are doing while they wait out a host that is away, as their messages
// say it.
inline constexpr std::string_view kActionModelDownload = "下载模型文件到网盘";
inline constexpr std::string_view kActionImageDownload = "下载运行镜像归档到网盘";
inline constexpr std::string_view kActionCacheDownload = "下载运行缓存到网盘";
inline constexpr std::string_view kActionImageLoad = "导入运行镜像到算力舱";
inline constexpr std::string_view kActionCacheRestore = "恢复运行缓存";
inline constexpr std::string_view kActionTransfer = "传输模型文件到算力舱";
inline constexpr std::string_view kActionPodCheck = "检查算力舱的模型缓存";

// One host call of a step made until it goes through or fails for good (host_weather.hpp).
template <class Call>
auto riding(const ArtifactDeps& deps, const Context& ctx, std::string_view action, Call&& call) {
  Outage outage(deps.timings, deps.weather, action);
  return rideOut(ctx, outage, std::forward<Call>(call));
}

// What a step that has put its files in place answers: ready, with root = this user's download
// folder on the network drive (or driveRoot's error), every other field empty.
inline Result<ArtifactStatus> readyDriveStatus(const ArtifactDeps& deps, std::string_view userID) {
  auto root = deps.driveRoot(userID);
  if (!root) return fail(root.error());
  ArtifactStatus status;
  status.Root = std::move(*root);
  status.Ready = true;
  return status;
}

}  // namespace dsx
