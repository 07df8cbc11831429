#include "dsx/deployments/deployments.hpp"

#include <algorithm>
#include <set>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "dsx/artifacts/host_jobs.hpp"
#include "dsx/catalog/model_service.hpp"
#include "dsx/catalog/runtime_image.hpp"
#include "dsx/deployments/enrichment.hpp"
#include "dsx/deployments/service_directory.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/hostbridge/host_fault.hpp"
#include "dsx/memory/fetch_assessment.hpp"
#include "dsx/metrics/deployment_events.hpp"
#include "dsx/metrics/service_metrics.hpp"
#include "dsx/piagent/pi_agent_config.hpp"
#include "dsx/records/interruption.hpp"

namespace dsx {

namespace {

constexpr size_t kMaxHostErrorBody = 1 << 20;

// The record as a cancel leaves it.
void markCanceled(DeploymentRecord& r) {
  r.Status = kStatusCanceled;
  r.Stage = kStageCanceled;
  r.Message = "部署已中止";
  markFinished(r);
  appendDeploymentLog(r);
}

// Puts back what markStopped changed, after the host refused the stop: the service runs on.
void unmarkStopped(DeploymentRecord& r, const DeploymentRecord& before) {
  r.Status = before.Status;
  r.Stage = before.Stage;
  r.Message = before.Message;
  r.Accessible = before.Accessible;
  r.MemoryUsageBytes = before.MemoryUsageBytes;
  r.FinishedAt = before.FinishedAt;
  r.ElapsedSeconds = before.ElapsedSeconds;
  r.Logs = before.Logs;
  r.Deleting = before.Deleting;
}

// The record as a stop leaves it.
void markStopped(DeploymentRecord& r) {
  r.Status = kStatusStopped;
  r.Stage = kStageStopped;
  r.Message = "AI 模型已停止，模型文件已保留";
  r.Accessible = false;
  r.MemoryUsageBytes = 0;
  markFinished(r);
  appendDeploymentLog(r);
}

}  // namespace

size_t codePointCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    n += (c & 0xC0) != 0x80;  // every byte but a continuation byte starts a code point
  return n;
}

Deployments::Deployments(Parts parts)
    : records_(parts.records),
      devices_(parts.devices),
      canceller_(parts.canceller),
      questions_(parts.questions),
      tasks_(parts.tasks),
      runs_(parts.tasks, std::move(parts.pipeline),
            [this](const std::string& id, const RunEnd& end) { runEnded(id, end); }),
      reconciler_({.records = parts.records,
                   .pods = pods_,
                   .host = runs_.deps().host(),
                   .questions = parts.questions,
                   .stopped = parts.stopped,
                   .timings = runs_.deps().timings(),
                   .releases = runs_.deps().releases}),
      liveness_({.records = parts.records,
                 .questions = parts.questions,
                 .timings = runs_.deps().timings(),
                 .stopped = parts.stopped}),
      stopped_(parts.stopped),
      runtimeImageSize_(runtimeImageDescriptor(runs_.deps().artifacts.env).Size) {}

std::vector<DeploymentRecord> Deployments::list(const Context& ctx, const std::string& userID) {
  std::vector<DeploymentRecord> list = records_.ownedBy(userID);
  enrichDeploymentRecords(
      questions_, ctx, list, userID, records_.apiKey(), runtimeImageSize_,
      [this, &userID](const std::string& serial, const WithError<ProcessStatus>& answer) {
        liveness_.observe(userID, serial, answer);
      });
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return b.StartedAt < a.StartedAt; });
  return list;
}

bool Deployments::serviceGone(const DeploymentRecord& r) {
  return r.Status == kStatusSucceeded && r.ServiceState == kServiceNotRunning;
}

ActionResult<Deployments::HeldPod> Deployments::lockPodOf(const Context& ctx,
                                                          const std::string& userID,
                                                          const std::string& id) {
  auto r = records_.owned(id, userID);
  if (!r) return refuse(Refusal::NotFound, std::string(kDeploymentNotFound));
  auto held = pods_.lock(ctx, userID, {r->SerialNumber});
  if (!held) return refuse(Refusal::Unavailable, held.error());
  return HeldPod{std::move(r->SerialNumber), std::move(*held)};
}

Status Deployments::letPodRunsEnd(const Context& ctx, const std::string& userID,
                                  const std::vector<std::string>& serialNumbers) {
  const std::set<std::string> pods(serialNumbers.begin(), serialNumbers.end());
  // A record whose work is going has a run that is not ending: the busy checks refuse it.
  // Waiting for a record without a run ends at once.
  const auto finished = records_.idsWhere([&](const DeploymentRecord& r) {
    return r.UserID == userID && pods.contains(r.SerialNumber) && !statusBlocksDeployment(r.Status);
  });
  for (const auto& id : finished) {
    if (auto waited = tasks_.waitFor(id, ctx); !waited) return waited;
  }
  return {};
}

ActionResult<DeploymentRecord> Deployments::read(const std::string& userID,
                                                 const std::string& id) const {
  auto r = records_.owned(id, userID);
  if (!r) return refuse(Refusal::NotFound, std::string(kDeploymentNotFound));
  return std::move(*r);
}

ActionResult<DeploymentRecord> Deployments::rename(const std::string& userID, const std::string& id,
                                                   std::string_view deviceName) {
  std::string name = trimmed(deviceName);
  if (name.empty()) return refuse(Refusal::BadInput, "device name must not be empty");
  if (codePointCount(name) > kMaxDeviceNameCodePoints) {
    return refuse(Refusal::BadInput, "device name is too long");
  }
  ActionResult<DeploymentRecord> answer =
      refuse(Refusal::NotFound, std::string(kDeploymentNotFound));
  records_.edit([&](RecordStore& store) {
    auto r = store.find(id);
    if (!r || r->UserID != userID) return;
    std::string before = std::exchange(r->DeviceName, std::move(name));
    if (auto written = store.flushLocked(); !written) {
      r->DeviceName = std::move(before);
      answer = refuse(Refusal::Storage, written.error());
      return;
    }
    answer = cloneDeploymentRecord(*r);
  });
  return answer;
}

ActionResult<DeploymentRecord> Deployments::cancel(const Context& ctx, const std::string& userID,
                                                   const std::string& id) {
  auto pod = lockPodOf(ctx, userID, id);
  if (!pod) return std::unexpected(pod.error());

  ActionResult<DeploymentRecord> answer =
      refuse(Refusal::NotFound, std::string(kDeploymentNotFound));
  bool canceled = false;
  DeploymentSubject subject;
  records_.edit([&](RecordStore& store) {
    auto r = store.find(id);
    if (!r || r->UserID != userID) return;
    subject = subjectOf(*r);
    if (r->Status == kStatusQueued || r->Status == kStatusDeploying) {
      const DeploymentRecord before = *r;
      markCanceled(*r);
      if (auto written = store.flushLocked(); !written) {
        // The run goes on, so the record must not claim otherwise.
        *r = before;
        answer = refuse(Refusal::Storage, written.error());
        return;
      }
      canceled = true;
    }
    answer = cloneDeploymentRecord(*r);
  });
  // The record now refuses the run's changes; the run ends and stops what it had started.
  if (canceled) {
    runs_.cancel(id);
    recordRunEnd(subject, kRunKindDeploy, kOutcomeCanceled);
  }
  return answer;
}

ActionResult<DeploymentRecord> Deployments::stop(const Context& ctx, const std::string& userID,
                                                 const std::string& id) {
  auto pod = lockPodOf(ctx, userID, id);
  if (!pod) return std::unexpected(pod.error());
  const std::string& serial = pod->serial;

  // The record says "stopped" before the host hears of it: should the service end before the
  // host answers, the pod is brought to what the record says at the next start.
  ActionResult<DeploymentRecord> answer =
      refuse(Refusal::NotFound, std::string(kDeploymentNotFound));
  std::optional<DeploymentRecord> before;
  records_.edit([&](RecordStore& store) {
    auto r = store.find(id);
    if (!r || r->UserID != userID) return;
    if (!statusRequeuedByDeployment(r->Status)) {
      answer = refuse(Refusal::Conflict, "只有已启动的 AI 模型可以停止");
      return;
    }
    const DeploymentRecord was = *r;
    markStopped(*r);
    if (auto written = store.flushLocked(); !written) {
      unmarkStopped(*r, was);
      answer = refuse(Refusal::Storage, written.error());
      return;
    }
    before = was;
    answer = cloneDeploymentRecord(*r);
  });
  if (!before) return answer;

  std::optional<int64_t> unlistedBefore;
  if (before->Status == kStatusSucceeded) unlistedBefore = podOwnMemory(userID, serial);
  // The pod is told even when a look a moment ago found the service gone: that look may be older
  // than a restart the pod made by itself, and a stop of what is not running costs nothing.
  if (auto stopped = stopDeviceProcesses(runs_.deps().host(), stopped_, userID, serial,
                                         {std::string(kModelServiceID)});
      !stopped) {
    if (stopped_.done()) {
      // Shutting down: the host may still act on the stop; the next start makes sure of it.
      reconciler_.watch(userID, serial);
      return answer;
    }
    undoStop(userID, id, *before);  // the host refused: the service runs on
    return refuse(Refusal::HostFailed, Error::wrap("停止 AI 模型失败: ", stopped.error()));
  }
  if (before->Status == kStatusSucceeded)
    serviceStopped(userID, serial, before->EstimatedMemoryBytes, unlistedBefore);
  logDeploymentEvent("stopped", subjectOf(*before));
  return answer;
}

void Deployments::undoStop(const std::string& userID, const std::string& id,
                           const DeploymentRecord& before) {
  records_.edit([&](RecordStore& store) {
    auto r = store.find(id);
    if (!r || r->UserID != userID || r->Status != kStatusStopped) return;
    unmarkStopped(*r, before);
    (void)store.flushLocked();  // a failed write is logged
  });
}

std::optional<int64_t> Deployments::podOwnMemory(const std::string& userID,
                                                 const std::string& serialNumber) {
  auto [ctx, end] = Context::withTimeout(stopped_, runs_.deps().timings().queryTimeout);
  CancelOnExit endOnExit{end};
  return fetchUnlistedMemory(runs_.deps().host(), ctx, userID, serialNumber);
}

PendingRelease Deployments::releasing(const std::string& userID, const std::string& serialNumber) {
  MemoryReleases* releases = runs_.deps().releases;
  return releases ? releases->pending(userID, serialNumber) : PendingRelease{};
}

void Deployments::serviceStopped(const std::string& userID, const std::string& serialNumber,
                                 int64_t bytes, std::optional<int64_t> unlistedBefore) {
  if (MemoryReleases* releases = runs_.deps().releases)
    releases->stopped(userID, serialNumber, bytes, unlistedBefore);
}

void Deployments::runEnded(const std::string& id, const RunEnd&) {
  runs_.deps().artifactToken.forgo(id);  // kept for it at a restart, should it never have come
  // Whatever step the run ended at, the pod may run a model service its record no longer
  // accounts for: one the run deployed, or the earlier one a redeploy had not yet stopped. A
  // deleted record's pod is the delete's to watch.
  auto r = records_.copy(id);
  if (r && !ServiceReconciler::accountsForService(*r))
    reconciler_.watch(r->UserID, r->SerialNumber);
}

Status Deployments::deleteModelService(const Context& ctx, const std::string& userID,
                                       const std::string& serialNumber) {
  HostBridge& host = runs_.deps().host();
  auto answer =
      host.doJSONWithClient(ctx, &host.client(), "DELETE",
                            host.hostPath("/devices/" + escapePathSegment(serialNumber) +
                                          "/services/" + escapePathSegment(kModelServiceID)),
                            std::nullopt, userID);
  if (!answer) return fail(Error::wrap("删除 AI 模型文件失败: ", answer.error()));
  if (answer->status == 200) return {};
  std::string_view body = std::string_view(answer->body).substr(0, kMaxHostErrorBody);
  if (serviceDirectoryAlreadyAbsent(answer->status, body)) return {};
  return fail(
      Error::wrap("删除 AI 模型文件失败: ", hostRefused(answer->status, answer->statusLine, body)));
}

ActionResult<void> Deployments::remove(const Context& ctx, const std::string& userID,
                                       const std::string& id) {
  auto pod = lockPodOf(ctx, userID, id);
  if (!pod) return std::unexpected(pod.error());
  const std::string& serial = pod->serial;

  // From here the delete goes on whether or not its caller stays: a run cancelled and left
  // unmarked would keep its record "deploying" with nothing behind it.
  const bool endingRun = runs_.cancel(id);
  auto end = runs_.waitEnded(id, stopped_);
  if (!end) return refuse(Refusal::Unavailable, end.error());  // shutting down: ended there

  // Only a run this delete ended leaves a deploy for it to take back. An earlier run's deploy
  // was settled when that run ended, and the pod may run a newer record's service by now.
  bool removeService = endingRun && end->serviceDeploySent;
  bool found = false;
  DeploymentSubject subject;
  std::optional<DeploymentRecord> succeeded;  // the record as it was, if it ran the service
  std::string_view endedRun;  // the kind of the run the delete ended, if one was going
  records_.edit([&](RecordStore& store) {
    auto r = store.find(id);
    if (!r || r->UserID != userID) return;
    found = true;
    subject = subjectOf(*r);
    removeService = removeService || r->Deleting ||
                    isOneOf(r->Status, {kStatusSucceeded, kStatusStopped, kStatusStarting});
    // The ended run wrote nothing: should the host refuse the delete below, the record must
    // not go on claiming work that no longer runs. A running service is written stopped before
    // the host removes it, so that an end of this process in between leaves no record claiming it.
    if (r->Status == kStatusSucceeded) {
      succeeded = *r;
      markStopped(*r);
    } else if (r->Status == kStatusStarting) {
      markStopped(*r);
      endedRun = kRunKindRestart;
    } else if (statusBlocksDeployment(r->Status)) {
      markCanceled(*r);
      endedRun = kRunKindDeploy;
    } else if (!removeService) {
      return;
    }
    // Should the service stop before the pod takes the delete, the next start settles it.
    r->Deleting = removeService;
    (void)store.flushLocked();  // a failed write is logged; the erase below writes again
  });
  if (!found) return refuse(Refusal::NotFound, std::string(kDeploymentNotFound));
  if (!endedRun.empty()) recordRunEnd(subject, endedRun, kOutcomeCanceled);

  if (removeService) {
    std::optional<int64_t> unlistedBefore;
    if (succeeded) unlistedBefore = podOwnMemory(userID, serial);
    if (auto removed = deleteModelService(stopped_, userID, serial); !removed) {
      if (stopped_.done()) return refuse(Refusal::Unavailable, removed.error());  // kept
      if (succeeded) {
        undoStop(userID, id, *succeeded);
      } else {
        records_.edit([&](RecordStore& store) {
          if (auto r = store.find(id); r && r->Deleting) {
            r->Deleting = false;
            (void)store.flushLocked();  // a failed write is logged
          }
        });
      }
      return refuse(Refusal::HostFailed, removed.error());
    }
    if (succeeded) serviceStopped(userID, serial, succeeded->EstimatedMemoryBytes, unlistedBefore);
  }

  Status written;
  records_.edit([&](RecordStore& store) {
    store.records().erase(id);
    written = store.flushLocked();
  });
  if (auto removed = removePiAgentConfig(runs_.deps().dataDir, id); !removed) {
    logLine("deployment " + id +
            ": removing its Pi Agent configuration failed: " + removed.error().text());
  }
  logDeploymentEvent("deleted", subject);
  // The pod is brought to what its remaining records say: the host may still be finishing a
  // deploy that the ended run had sent, and a redeploy ended before its memory step leaves the
  // earlier model running. Another record's service is left alone (accountsForService).
  reconciler_.watch(userID, serial);
  if (!written) return refuse(Refusal::Storage, written.error());
  return {};
}

ActionResult<PiAgentAnswer> Deployments::piAgentConfig(const Context& ctx,
                                                       const std::string& userID,
                                                       const std::string& id) {
  auto pod = lockPodOf(ctx, userID, id);
  if (!pod) return std::unexpected(pod.error());
  auto record = records_.copy(id);
  if (!record || record->UserID != userID) {
    return refuse(Refusal::NotFound, std::string(kDeploymentNotFound));
  }
  if (isBlank(record->APIURL)) {
    return refuse(Refusal::Conflict, "部署完成后才能生成 Pi Agent 配置");
  }
  PiAgentAnswer answer{.config = json::Value(piAgentConfigData(*record)), .generated = true};
  if (!record->PiAgentConfigReady) {
    answer.generated = persistPiAgentConfig(runs_.deps().dataDir, *record).has_value();
    if (answer.generated) {
      records_.update(id, [](DeploymentRecord& r) {
        r.PiAgentConfigPath = kPiAgentConfigPath;
        r.PiAgentConfigReady = true;
      });
    }
  }
  return answer;
}

std::map<std::string, int64_t, std::less<>> Deployments::countByStatus() const {
  return records_.countByStatus();
}

void Deployments::shutdown(SteadyClock::time_point deadline) {
  tasks_.cancelAll();
  for (const auto& id : tasks_.join(deadline)) {
    logLine("background task " + id + " did not end within the shutdown grace");
  }
  if (!canceller_.drain(deadline)) {
    logLine("cancel requests of abandoned host jobs did not end within the shutdown grace");
  }
  if (auto written = records_.flush(); !written) {
    logLine("writing the records at shutdown failed: " + written.error().text());
  }
}

void Deployments::settleDeletes(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto record = records_.copy(id);
    if (!record) continue;
    const std::string userID = record->UserID;
    auto started = tasks_.start("deleting-" + id, [this, userID, id](const Context&) {
      // The delete runs under the service's own context, as the user's did.
      if (auto removed = remove(stopped_, userID, id); !removed)
        logLine("deployment " + id +
                ": settling its delete failed: " + removed.error().error.text());
    });
    if (!started) logLine("deployment " + id + ": its delete could not be settled now");
  }
}

void Deployments::resume(const std::vector<std::string>& ids) {
  // The file-work turn goes back in the order the runs had it: first the run that had file work
  // going (so that no other run starts a second download over the files its job still writes),
  // then the others by when they were queued. A restart, or a run whose service deploy went out,
  // has no file work left and takes no turn.
  struct Place {
    bool hadFileWork;
    Time queued;
    std::string id;
  };
  std::vector<Place> places;
  for (const auto& id : ids) {
    auto r = records_.copy(id);
    if (!r) continue;
    auto has = [&r](std::initializer_list<std::string_view> steps) {
      return std::any_of(r->HostJobs.begin(), r->HostJobs.end(),
                         [&](const HostJob& job) { return isOneOf(job.Step, steps); });
    };
    if (r->Status == kStatusStarting || has({kJobServiceDeploy})) continue;  // no file work
    places.push_back({has({kJobModelDownload, kJobImageDownload, kJobCacheDownload, kJobImageLoad}),
                      r->StartedAt, id});
  }
  std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    if (a.hadFileWork != b.hadFileWork) return a.hadFileWork;
    return a.queued < b.queued;
  });
  std::vector<std::string> order;
  for (auto& place : places)
    order.push_back(std::move(place.id));
  runs_.deps().artifactToken.keepFor(std::move(order));
  for (const auto& id : ids) {
    auto started = runs_.resume(id);
    if (started) continue;
    runs_.deps().artifactToken.forgo(id);
    logLine("deployment " + id + ": its run could not go on: " + started.error().text());
    DeploymentRecord ended;
    if (records_.update(id,
                        [&](DeploymentRecord& r) {
                          if (markInterrupted(r)) ended = r;
                        }) &&
        !ended.ID.empty())
      recordInterrupted(ended);
  }
}

}  // namespace dsx
