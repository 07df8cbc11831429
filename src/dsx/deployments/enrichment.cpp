#include "dsx/deployments/enrichment.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "dsx/deployments/service_liveness.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/hostbridge/model_service_status.hpp"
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
  const PodQuestions::ListQuestions& asked;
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

  if (auto usage = pod.service.get([&] { return p.questions.serviceResources(p.ctx, p.asked); })) {
    copyServiceDisk(r, *usage);
  }

  if (r.Status == kStatusStopped) {
    r.MemoryUsageBytes = 0;
    return;
  }
  pod.device.get([&] { return p.questions.deviceResources(p.ctx, p.asked, p.userID, p.serial); });
  const bool deviceKnown = pod.device.asked && !pod.device.failed;
  const int64_t deviceUsed = deviceKnown ? deviceUsedMemoryBytes(pod.device.value) : 0;

  const bool askedNow = !pod.processes.asked;
  if (askedNow) {
    pod.processes.get(
        [&] { return p.questions.processStatus(p.ctx, p.asked, p.userID, p.serial); });
  }
  if (r.Status == kStatusSucceeded && !answerPredatesRecord(pod.processes.value.askedAt, r)) {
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
    if (auto own = findModelService(*pod.processes.value.services))
      r.MemoryUsageBytes = own->second.MemoryUsage;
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

void enrichDeploymentRecords(PodQuestions& questions, const Context& ctx,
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

  // Every pod's questions are set going first, each a call of its own shared with the other
  // requests, so the waits below add up to the slowest pod's, not to their sum; and the waiting
  // is this request's own, never a shared thread's.
  std::vector<PodQuestions::ListQuestions> asked;
  for (const auto& serial : order) {
    // A stopped record needs only its service's disk figures.
    const bool memoryWanted = std::ranges::any_of(
        byPod[serial], [&](size_t i) { return records[i].Status != kStatusStopped; });
    asked.push_back(questions.askListQuestions(ctx, userID, serial, memoryWanted));
  }
  for (size_t pod = 0; pod < order.size(); ++pod) {
    if (ctx.done()) return;  // nobody takes the answer: the figures had stay
    const std::string& serial = order[pod];
    PodAnswers answers;
    PodContext p{questions, asked[pod], ctx, userID, serial};
    for (size_t i : byPod[serial])
      enrichOne(records[i], answers, p, apiKey, imageSize);
    // An answer the caller's leaving cut short says nothing of the pod.
    if (observe && answers.processes.asked && !ctx.done()) observe(serial, answers.processAnswer());
  }
}

}  // namespace dsx
