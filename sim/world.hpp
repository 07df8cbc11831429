// World: the simulated platform behind the host bridge, and every operation on it.
//
// It holds the scenario's users and pods as they change (processes stopped, files uploaded,
// images loaded, services deployed), the download and image load jobs, and the memory that
// stopped processes give back after a delay. Everything that takes time is computed from the
// simulated clock when asked, so the world is always exact; advance() makes the slow effects
// real (files growing on the drive, images becoming present) and is called before each request
// and by a ticker. All operations are safe to call from any thread.
//
// snapshot() gives the world as a scenario that a restart can begin from (the simulator's state
// file, state_file.hpp); changes() tells a saver when there is something new to save.
//
// Operations answer either their wire record or a HostError: the status and text the host
// bridge answers with ({"detail": text}, or the key given). They are defined by concern:
// world.cpp (the world itself, its snapshot and state), world_pods.cpp (devices, memory,
// processes, changes behind the service's back), world_store.cpp (model store and uploads),
// world_runtime.cpp (image loads, cache restores), world_services.cpp (the model service) and
// world_downloads.cpp (download jobs).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/context.hpp"
#include "core/json.hpp"
#include "dsx/hostbridge/wire.hpp"
#include "http/message.hpp"
#include "sim/clock.hpp"
#include "sim/download_job.hpp"
#include "sim/drive.hpp"
#include "sim/image_load_job.hpp"
#include "sim/scenario.hpp"
#include "sim/service_deploy.hpp"

namespace dsx::sim {

struct HostError {
  http::Status status;
  std::string text;
  std::string key = "detail";
};
template <class T>
using HostAnswer = std::expected<T, HostError>;
using HostDone = std::expected<void, HostError>;

// A long call's place in the world: what it waits for and how long that takes.
struct Ticket {
  std::string serial;
  std::string serviceID;
  uint64_t generation = 0;
  SteadyClock::duration wait{};
};

class World {
 public:
  World(Scenario scenario, Drive drive, const Clock& clock);

  // Replaces users, pods and jobs; long calls in flight end as superseded. A scenario's service
  // with a deploy record comes back as a start-up that has ended: running, failed or stopped.
  void replace(Scenario scenario);
  void advance();

  // The world as a scenario, as a pod's disk and its containers would keep it across a restart:
  // each pod as it is now (online or not, processes, store, images, cache) with its services,
  // stopped ones marked and those deployed through the host with their start-up's end. What is
  // still under way is left out: jobs, memory not yet given back, and a service still starting
  // (it is not there after a restart, as a container that never came up). changes is the
  // count of changes() the snapshot reflects.
  struct Snapshot {
    Scenario world;
    uint64_t changes = 0;
  };
  Snapshot snapshot();
  // Counts the changes a snapshot shows: files stored, images loaded, caches restored, services
  // deployed, ended, stopped or removed, processes stopped, pods taken offline or back, the
  // world replaced.
  uint64_t changes() const;
  // The world as JSON: the scenario as it stands now, each pod's services, memory and model
  // endpoint, and every job.
  json::Value state() const;
  // The addresses whose pod runs the model service right now.
  std::vector<std::string> runningEndpoints() const;
  // The model endpoint at ip could not listen (why): the model service running on that pod
  // fails now, as a container whose port is taken exits, so that neither its deploy, its
  // progress record, the process status nor the health check says it runs.
  void endpointFailed(const std::string& ip, const std::string& why);

  HostCapabilities capabilities() const;
  std::vector<HostDevice> devices(const std::string& user) const;
  HostAnswer<HostDeviceResources> resources(const std::string& user, const std::string& sn) const;
  HostAnswer<HostProcessStatus> processStatus(const std::string& user, const std::string& sn) const;
  HostDone stopProcesses(const std::string& user, const std::string& sn,
                         const ProcessStopRequest& req);

  HostAnswer<ArtifactStatus> artifactStatus(const std::string& user, const std::string& sn,
                                            const ArtifactStatusRequest& req) const;
  // Whether the pod can take an upload (before its body is read).
  HostDone checkPod(const std::string& user, const std::string& sn) const;
  // Records a received file with the size that arrived. reused: the pod already held it.
  HostAnswer<UploadResult> recordUpload(const std::string& user, const std::string& sn,
                                        const std::string& role, const std::string& name,
                                        int64_t declaredSize, int64_t receivedSize,
                                        const std::string& sha256);

  HostAnswer<ImageLoadResponse> startImageLoad(const std::string& user, const std::string& sn,
                                               const ImageLoadRequest& req);
  HostAnswer<ImageLoadResponse> imageLoad(const std::string& user, const std::string& sn,
                                          const std::string& job) const;
  HostAnswer<ImageLoadResponse> cancelImageLoad(const std::string& user, const std::string& sn,
                                                const std::string& job);

  // A restore either answers at once (the pod holds the cache: reused) or gives a ticket to
  // wait on before finishCacheRestore.
  HostAnswer<std::variant<CacheRestoreResponse, Ticket>> startCacheRestore(
      const std::string& user, const std::string& sn, const CacheRestoreRequest& req);
  HostAnswer<CacheRestoreResponse> finishCacheRestore(const std::string& user, const Ticket& t,
                                                      const CacheRestoreRequest& req);

  HostAnswer<Ticket> startDeploy(const std::string& user, const std::string& sn,
                                 const DeployServiceRequest& req);
  // The deploy's final status once it has finished, nullopt while it runs (with the time left
  // in t.wait); superseded when the service was deleted, redeployed or the world replaced.
  HostAnswer<std::optional<HostServiceDeployStatus>> deployResult(const std::string& user,
                                                                  Ticket& t) const;
  HostAnswer<HostServiceDeployStatus> deployProgress(const std::string& user, const std::string& sn,
                                                     const std::string& serviceID) const;
  HostAnswer<HealthResponse> health(const std::string& user, const std::string& sn,
                                    const HealthRequest& req) const;
  // Behind the service's back (the control API), as a crash, another tool or a reboot would: the
  // service stopped or removed from the pod, and the pod taken offline or back. The pod by serial
  // number, whoever owns it and whether or not it is online.
  HostDone changeService(const std::string& sn, const std::string& serviceID, bool remove);
  HostDone setOnline(const std::string& sn, bool online);

  HostDone deleteService(const std::string& user, const std::string& sn,
                         const std::string& serviceID);
  HostAnswer<HostServiceResourceUsage> serviceResources(const std::string& user,
                                                        const std::string& sn,
                                                        const std::string& serviceID) const;

  HostAnswer<ArtifactPrepareResponse> startDownload(const std::string& user,
                                                    const ArtifactPrepareRequest& req);
  HostAnswer<ArtifactPrepareResponse> download(const std::string& user,
                                               const std::string& job) const;
  HostAnswer<ArtifactPrepareResponse> cancelDownload(const std::string& user,
                                                     const std::string& job);

 private:
  struct Service {
    uint64_t MemoryUsage = 0;
    bool Stopped = false;
    std::optional<ServiceDeploy> Deploy;  // set for services deployed through the host
    uint64_t Generation = 0;
    bool Ended = false;  // advance has seen the deploy end (and counted it as a change)
  };
  struct Release {
    uint64_t Bytes = 0;
    double At = 0;  // simulated time the memory is free again
  };
  struct Pod {
    std::string User;
    ScenarioPod Spec;  // kept current: processes, store, images, cache
    std::map<std::string, Service> Services;
    std::vector<Release> Releases;
  };

  HostAnswer<Pod*> podLocked(const std::string& user, const std::string& sn);
  HostAnswer<const Pod*> podLocked(const std::string& user, const std::string& sn) const;
  Service serviceFromLocked(const std::string& id, const ScenarioService& s,
                            const ScenarioTimings& timings, double now);
  bool serviceCountsLocked(const Service& s, double now) const;
  uint64_t usedMemoryLocked(const Pod& pod, double now) const;
  void releaseLocked(Pod& pod, uint64_t bytes, double now);
  void advanceLocked(double now);

  const Clock& clock_;
  Drive drive_;
  mutable std::mutex mu_;  // guards everything below
  Scenario scenario_;
  std::vector<Pod> pods_;
  std::map<std::string, std::unique_ptr<DownloadJob>> downloads_;
  std::map<std::string, std::unique_ptr<ImageLoadJob>> imageLoads_;
  uint64_t replaced_ = 0;  // counts replaces, so long calls can tell they were superseded
  uint64_t deploys_ = 0;   // numbers every deploy
  uint64_t changes_ = 0;   // counts the changes a snapshot shows
};

}  // namespace dsx::sim
