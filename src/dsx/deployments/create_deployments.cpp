// Creating deployments: the settings, the pods, each pod's memory, then one queued record per
// pod and its run. Everything is decided before anything is queued, so a refusal changes no
// record.
#include <algorithm>
#include <set>

#include "core/log.hpp"
#include "core/random_id.hpp"
#include "core/strings.hpp"
#include "dsx/deployments/create_request.hpp"
#include "dsx/deployments/deployments.hpp"
#include "dsx/deployments/memory_admission.hpp"
#include "dsx/deployments/record_queue.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/memory/fetch_assessment.hpp"
#include "dsx/memory/process_ids.hpp"
#include "dsx/metrics/deployment_events.hpp"
#include "dsx/pipeline/record_outcome.hpp"
#include "dsx/settings/deployment_settings.hpp"

namespace dsx {

namespace {

// The user's record for the pod that is queued or running, or nullptr.
std::shared_ptr<DeploymentRecord> busyRecordLocked(const RecordStore& store,
                                                   const std::string& userID,
                                                   const std::string& serialNumber) {
  // The scan ends at the first match, since one blocking record is enough to refuse the pod.
  for (const auto& [id, r] : store.records()) {
    if (r->UserID == userID && r->SerialNumber == serialNumber &&
        statusBlocksDeployment(r->Status)) {
      return r;
    }
  }
  return nullptr;
}

// What an admission changed in the store, so that a failure can put it back.
struct StoreUndo {
  std::vector<std::string> added;
  std::vector<DeploymentRecord> rewritten;  // as they were before

  // Must run inside the edit that made the changes, while each rewritten record is still stored
  // under its ID, as at() requires. The old contents are assigned into the stored object instead
  // of replacing it, so whoever shares a pointer to that record sees them too.
  void apply(RecordStore& store) const {
    for (const auto& id : added)
      store.records().erase(id);
    for (const auto& before : rewritten)
      *store.records().at(before.ID) = before;
  }
};

}  // namespace

Result<std::vector<std::string>> deploymentSerialNumbers(const deployRequest& req) {
  std::vector<std::string> given = req.SerialNumbers;
  if (given.empty() && !isBlank(req.SerialNumber)) given = {req.SerialNumber};
  if (given.empty()) return fail("serialNumber or serialNumbers is required");
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : given) {
    std::string serial = trimmed(entry);
    if (serial.empty()) return fail("serialNumbers cannot contain an empty value");
    // Compared after trimming, so " A1 " and "A1" are the same pod: the first is inserted, the
    // second insert reports false and the request is refused. Create relies on this, as it handles
    // each entry as a pod of its own.
    if (!seen.insert(serial).second) {
      return fail("serial number " + dsx::quoted(serial) + " is duplicated");
    }
    out.push_back(std::move(serial));
  }
  return out;
}

ActionResult<std::vector<Device>> resolveDeploymentDevices(
    HostBridge& host, DeviceCache& cache, const Context& ctx, const std::string& userID,
    const std::vector<std::string>& serialNumbers) {
  // Keeps one slot per serial number, empty where the cache lacks the pod, so that found[i]
  // belongs to serialNumbers[i].
  auto lookAll = [&] {
    std::vector<std::optional<Device>> found;
    for (const auto& sn : serialNumbers)
      found.push_back(cache.find(userID, sn));
    return found;
  };
  auto found = lookAll();
  // One missing pod is enough to fetch the user's devices again. When all are cached the host is
  // not asked, and the Online check below uses the cached state.
  if (std::ranges::any_of(found, [](const auto& d) { return !d.has_value(); })) {
    auto fetched = fetchDevices(host, ctx, userID);
    if (!fetched) {
      return refuse(Refusal::HostFailed, Error::wrap("刷新已绑定算力舱失败: ", fetched.error()));
    }
    cache.put(userID, std::move(*fetched));
    // All pods are looked up again, not just the missing ones, so that the checks below work on
    // the refreshed cache.
    found = lookAll();
  }
  std::vector<Device> devices;
  for (size_t i = 0; i < serialNumbers.size(); ++i) {
    if (!found[i]) {
      return refuse(Refusal::NotFound, "算力舱 " + serialNumbers[i] + " 未绑定或不受支持");
    }
    if (!found[i]->Online) {
      return refuse(Refusal::Conflict, "算力舱 " + found[i]->NameOrSerial() + " 当前离线");
    }
    devices.push_back(std::move(*found[i]));
  }
  return devices;
}

// Admits the named pods as one batch: a refusal for one pod refuses the whole request. The pod
// locks in held last until the function returns, so they cover the memory figures, the queued
// records and the start of the runs.
ActionResult<std::vector<DeploymentRecord>> Deployments::create(const Context& ctx,
                                                                const std::string& userID,
                                                                const deployRequest& body) {
  HostBridge& host = runs_.deps().host();
  auto settings = normalizeDeploymentSettings(body);
  if (!settings) return refuse(Refusal::BadInput, settings.error());
  auto serials = deploymentSerialNumbers(body);
  if (!serials) return refuse(Refusal::BadInput, serials.error());
  auto devices = resolveDeploymentDevices(host, devices_, ctx, userID, *serials);
  if (!devices) return std::unexpected(devices.error());
  auto protectedIDs = normalizeProcessIDs(body.ProtectedProcessIDs);
  if (!protectedIDs) return refuse(Refusal::BadInput, protectedIDs.error());
  const std::set<std::string> confirmed(protectedIDs->begin(), protectedIDs->end());

  // From here to the queued records the pods are this create's alone.
  auto held = pods_.lock(ctx, userID, *serials);
  if (!held) return refuse(Refusal::Unavailable, held.error());
  // A record can be finished while its run is still winding down. Waiting here lets that run end
  // before the memory is assessed and the record is considered for reuse. Records still queued or
  // running are not waited for; the busy check below refuses them.
  if (auto ended = letPodRunsEnd(ctx, userID, *serials); !ended) {
    return refuse(Refusal::Unavailable, ended.error());
  }

  std::vector<memoryAssessment> assessments;
  for (const auto& device : *devices) {
    // Assessments are added in device order, so assessments[i] describes (*devices)[i]; the record
    // loop below depends on that.
    auto a = fetchMemoryAssessment(host, ctx, userID, device.SerialNumber, settings->ContextLength,
                                   releasing(userID, device.SerialNumber));
    if (!a) return refuse(Refusal::HostFailed, a.error());
    assessments.push_back(std::move(*a));
  }
  if (auto refusal = memoryAdmission(*devices, assessments, body.StopExisting, body.StopProtected,
                                     confirmed, *serials)) {
    return refuseWith(Refusal::Conflict, std::move(*refusal));
  }

  // Each path through the edit sets the answer. A return inside the lambda leaves only the edit,
  // and the check after it decides whether runs are started.
  ActionResult<std::vector<DeploymentRecord>> answer;
  records_.edit([&](RecordStore& store) {
    for (const auto& device : *devices) {
      if (auto busy = busyRecordLocked(store, userID, device.SerialNumber)) {
        answer = refuseWith(Refusal::Conflict, JSONFields{{"error", std::string(kPodBusyMessage)},
                                                          {"deploymentId", busy->ID}});
        return;
      }
    }
    StoreUndo undo;
    std::vector<DeploymentRecord> copies;
    for (size_t i = 0; i < devices->size(); ++i) {
      const Device& device = (*devices)[i];
      auto record =
          reusableDeploymentLocked(store, userID, device.SerialNumber,
                                   [this](const std::string& id) { return runs_.running(id); });
      if (record) {
        // The copy must be taken before resetDeploymentRecord overwrites the record, or there
        // would be nothing to restore.
        undo.rewritten.push_back(*record);
      } else {
        auto id = randomID();
        if (!id) {
          undo.apply(store);
          answer = refuse(Refusal::Storage, id.error());
          return;
        }
        record = std::make_shared<DeploymentRecord>();
        record->ID = *id;
        store.records()[*id] = record;
        undo.added.push_back(*id);
      }
      resetDeploymentRecord(*record, store.apiKey(), *settings, userID, device, body,
                            runtimeImageSize_);
      const memoryAssessment& a = assessments[i];
      if (a.RequiredBytes > 0) {
        record->EstimatedMemoryBytes = a.RequiredBytes;
        // Clamped at zero: with 90 GiB projected and 78 GiB required, 12 GiB remain; with 70 GiB
        // projected the difference is -8 GiB and 0 is stored.
        record->RemainingMemoryBytes =
            std::max<int64_t>(0, a.ProjectedAvailableBytes - a.RequiredBytes);
      }
      copies.push_back(cloneDeploymentRecord(*record));
    }
    // One write covers all pods. If it fails, new records are erased and reused ones restored; no
    // run has been started yet.
    if (auto written = store.flushLocked(); !written) {
      undo.apply(store);
      answer = refuse(Refusal::Storage, written.error());
      return;
    }
    answer = std::move(copies);
  });
  if (!answer) return answer;
  for (const auto& r : *answer)
    logDeploymentEvent("created", subjectOf(r));

  // Runs start only after the records were written. A failed start ends that record alone and the
  // loop goes on; the answer still carries the copy made while it was queued.
  for (const auto& r : *answer) {
    if (auto started = runs_.start(r.ID); !started) {
      // A record nobody will carry must not stay queued.
      logLine("deployment " + r.ID + " could not start: " + started.error().text());
      finishRecord(runs_.deps().state, r.ID, started.error().text(), "");
    }
  }
  return answer;
}

}  // namespace dsx
