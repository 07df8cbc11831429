#include "dsx/deployments/deployments.hpp"

#include "core/log.hpp"
#include "core/random_id.hpp"
#include "dsx/catalog/runtime_image.hpp"
#include "dsx/deployments/record_queue.hpp"
#include "dsx/pipeline/record_outcome.hpp"
#include "dsx/pipeline/run_deployment.hpp"
#include "dsx/pipeline/run_start_service.hpp"

namespace dsx {

namespace {

// The user's record for the pod that is queued or running, or nullptr.
std::shared_ptr<DeploymentRecord> busyRecordLocked(const RecordStore& store,
                                                   const std::string& userID,
                                                   const std::string& serialNumber) {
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

  void apply(RecordStore& store) const {
    for (const auto& id : added)
      store.records().erase(id);
    for (const auto& before : rewritten)
      *store.records().at(before.ID) = before;
  }
};

}  // namespace

std::expected<std::vector<DeploymentRecord>, QueueRefusal> Deployments::queue(
    const QueueOrder& order) {
  std::lock_guard admission(admissionMu_);
  const int64_t imageSize = runtimeImageSize(deps_.artifacts.env);
  std::expected<std::vector<DeploymentRecord>, QueueRefusal> answer;
  std::vector<std::string> queued;

  deps_.state.withRecordsLocked([&](RecordStore& store) {
    for (const auto& device : order.devices) {
      if (auto busy = busyRecordLocked(store, order.userID, device.SerialNumber)) {
        answer = std::unexpected(QueueRefusal{busy->ID, Error(std::string(kPodBusyMessage))});
        return;
      }
    }
    StoreUndo undo;
    std::vector<DeploymentRecord> copies;
    for (size_t i = 0; i < order.devices.size(); ++i) {
      const Device& device = order.devices[i];
      auto record = reusableDeploymentLocked(store, order.userID, device.SerialNumber,
                                             [this](const std::string& id) { return running(id); });
      if (record) {
        undo.rewritten.push_back(*record);
      } else {
        auto id = randomID();
        if (!id) {
          undo.apply(store);
          answer = std::unexpected(QueueRefusal{"", id.error()});
          return;
        }
        record = std::make_shared<DeploymentRecord>();
        record->ID = *id;
        store.records()[*id] = record;
        undo.added.push_back(*id);
      }
      resetDeploymentRecord(*record, store.apiKey(), order.settings, order.userID, device,
                            order.request, imageSize);
      const memoryAssessment& a = order.assessments[i];
      if (a.RequiredBytes > 0) {
        record->EstimatedMemoryBytes = a.RequiredBytes;
        record->RemainingMemoryBytes =
            std::max<int64_t>(0, a.ProjectedAvailableBytes - a.RequiredBytes);
      }
      queued.push_back(record->ID);
      copies.push_back(cloneDeploymentRecord(*record));
    }
    if (auto written = store.flushLocked(); !written) {
      undo.apply(store);
      answer = std::unexpected(QueueRefusal{"", written.error()});
      return;
    }
    answer = std::move(copies);
  });
  if (!answer) return answer;

  for (const auto& id : queued) {
    if (auto started = start(id); !started) {
      // A record nobody will carry must not stay queued.
      logLine("deployment " + id + " could not start: " + started.error().text());
      finishRecord(deps_.state, id, started.error().text(), "");
    }
  }
  return answer;
}

Status Deployments::start(const std::string& id) {
  return tasks_.start(id, [this, id](const Context& ctx) { runDeployment(deps_, ctx, id); });
}

Status Deployments::restart(const std::string& id) {
  return tasks_.start(id, [this, id](const Context& ctx) { runStartService(deps_, ctx, id); });
}

}  // namespace dsx
