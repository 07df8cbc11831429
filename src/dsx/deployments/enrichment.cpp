#include "dsx/deployments/enrichment.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "dsx/catalog/model_service.hpp"
#include "dsx/deployments/service_liveness.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/hostbridge/pod_questions.hpp"
#include "dsx/records/store.hpp"

namespace dsx {

namespace {

// One pod's answer to one question within one call.
template <class T>
struct Asked {
  bool asked = false;
  bool failed = false;
  T value{};  // a failed question keeps what it decoded, if anything

  // The answer the first time the question is asked (even a failed one's decoded part), the
  // kept answer later, nothing once it failed.
  template <class Fetch>
  std::optional<T> get(Fetch fetch) {
    if (!asked) {
      auto got = fetch();
      asked = true;
      failed = !got.ok();
      value = std::move(got.value);
      return value;
    }
    if (failed) return std::nullopt;
    return value;
  }
};

struct PodAnswers {
  Asked<HostServiceResourceUsage> service;
  Asked<HostDeviceResources> device;
  Asked<ProcessStatus> processes;

  WithError<ProcessStatus> processAnswer() const {
    if (!processes.failed) return {.value = processes.value, .error = std::nullopt};
    return {.value = processes.value, .error = Error("the pod did not answer")};
  }
};

struct PodContext {
  PodQuestions& questions;
  const Context& ctx;
  const std::string& userID;
  const std::string& serial;
};

void copyServiceDisk(DeploymentRecord& r, const HostServiceResourceUsage& usage) {
  if (usage.DiskUsageBytes <= 0) return;
  r.DiskUsageBytes = usage.DiskUsageBytes;
  r.ReclaimableBytes = usage.ReclaimableBytes;
  r.DiskUsageEstimated = usage.Estimated;
}

// Steps for one record, given its pod's answers so far.
void enrichOne(DeploymentRecord& r, PodAnswers& pod, const PodContext& p, std::string_view apiKey,
               int64_t imageSize) {
  if (r.ModelName.empty()) r.ModelName = kModelDisplayName;
  if (r.ModelVersion.empty()) r.ModelVersion = kModelVersion;
  refreshDeploymentModelIdentity(r, apiKey);
  if (r.DiskUsageBytes < 1) {
    r.DiskUsageBytes = imageSize;
    r.ReclaimableBytes = imageSize;
    r.DiskUsageEstimated = true;
  }

  if (auto usage = pod.service.get(
          [&] { return p.questions.serviceResources(p.ctx, p.userID, p.serial); })) {
    copyServiceDisk(r, *usage);
  }

  if (r.Status == kStatusStopped) {
    r.MemoryUsageBytes = 0;
    return;
  }
  pod.device.get([&] { return p.questions.deviceResources(p.ctx, p.userID, p.serial); });
  const bool deviceKnown = pod.device.asked && !pod.device.failed;
  const int64_t deviceUsed = deviceKnown ? deviceUsedMemoryBytes(pod.device.value) : 0;

  const bool askedNow = !pod.processes.asked;
  if (askedNow) {
    pod.processes.get([&] { return p.questions.processStatus(p.ctx, p.userID, p.serial); });
  }
  if (r.Status == kStatusSucceeded) {
    // Whether the model still runs, as the pod says now.
    r.ServiceState = ServiceLiveness::stateOf(!pod.processes.failed, pod.processes.value);
    r.Accessible = r.ServiceState == kServiceRunning;
  }
  if (askedNow && pod.processes.failed) {
    if (deviceUsed > 0) r.MemoryUsageBytes = static_cast<uint64_t>(deviceUsed);
    return;
  }
  // A pod that failed the question counts as listing no services.
  if (!pod.processes.failed && pod.processes.value.services) {
    const auto& services = *pod.processes.value.services;
    auto own = services.find(std::string(kModelServiceID));
    if (own != services.end()) r.MemoryUsageBytes = own->second.MemoryUsage;
  }
  if (deviceUsed > 0 &&
      (r.MemoryUsageBytes == 0 || static_cast<uint64_t>(deviceUsed) > 2 * r.MemoryUsageBytes)) {
    r.MemoryUsageBytes = static_cast<uint64_t>(deviceUsed);
  }
}

}  // namespace

int64_t deviceUsedMemoryBytes(const HostDeviceResources& r) {
  return std::max<int64_t>({r.MemoryUsedBytes, r.VRAMUsedBytes, 0});
}

void enrichDeploymentRecords(WorkerPool& pool, PodQuestions& questions, const Context& ctx,
                             std::vector<DeploymentRecord>& records, const std::string& userID,
                             std::string_view apiKey, int64_t imageSize,
                             const ProcessStatusObserver& observe) {
  // The records of each pod, in list order; pods in order of first appearance.
  std::vector<std::string> order;
  std::map<std::string, std::vector<size_t>> byPod;
  for (size_t i = 0; i < records.size(); ++i) {
    auto& list = byPod[records[i].SerialNumber];
    if (list.empty()) order.push_back(records[i].SerialNumber);
    list.push_back(i);
  }

  // One job per pod, on copies it owns: a job may outlive a caller whose context ended.
  using PodRecords = std::vector<DeploymentRecord>;
  std::vector<std::function<Result<PodRecords>(const Context&)>> jobs;
  for (const auto& serial : order) {
    PodRecords mine;
    for (size_t i : byPod[serial])
      mine.push_back(records[i]);
    jobs.push_back([&questions, mine = std::move(mine), userID, serial, key = std::string(apiKey),
                    imageSize, observe](const Context& c) mutable -> Result<PodRecords> {
      // A stopped record needs only its service's disk figures.
      const bool memoryWanted = std::ranges::any_of(
          mine, [](const DeploymentRecord& r) { return r.Status != kStatusStopped; });
      questions.askListQuestionsAhead(c, userID, serial, memoryWanted);
      PodAnswers answers;
      PodContext p{questions, c, userID, serial};
      for (auto& r : mine)
        enrichOne(r, answers, p, key, imageSize);
      // An answer the caller's leaving cut short says nothing of the pod.
      if (observe && answers.processes.asked && !c.done()) observe(serial, answers.processAnswer());
      return std::move(mine);
    });
  }
  auto enriched = pool.map<PodRecords>(ctx, std::move(jobs));
  for (size_t pod = 0; pod < order.size(); ++pod) {
    if (!enriched[pod]) continue;  // the caller's request ended: the figures it had stay
    const auto& indexes = byPod[order[pod]];
    for (size_t k = 0; k < indexes.size(); ++k)
      records[indexes[k]] = std::move((*enriched[pod])[k]);
  }
}

}  // namespace dsx
