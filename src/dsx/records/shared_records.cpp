#include "dsx/records/shared_records.hpp"

#include <mutex>
#include <set>

#include "core/json.hpp"
#include "dsx/records/interruption.hpp"

namespace dsx {

std::string recordView(const DeploymentRecord& record) {
  return json::encode(json::toJSON(cloneDeploymentRecord(record)));
}

SharedRecords::SharedRecords(std::string path, std::string apiKey,
                             std::chrono::steady_clock::duration coalesce)
    : store_(std::move(path), std::move(apiKey)), journal_(coalesce) {}

Result<SharedRecords::TakenUp> SharedRecords::load() {
  TakenUp taken;
  {
    std::unique_lock lock(mu_);
    if (auto loaded = store_.load(); !loaded) return std::unexpected(loaded.error());
    for (auto& [id, record] : store_.records()) {
      switch (takeUpAfterRestart(*record)) {
        case AfterRestart::NotUnderWay:
          break;
        case AfterRestart::Resumed:
          taken.resumed.push_back(id);
          break;
        case AfterRestart::Interrupted:
          taken.interrupted.push_back(*record);
          break;
      }
      if (record->Deleting) taken.deleting.push_back(id);
      journalLocked(*record, /*seed=*/true);
    }
    // A failed write is logged by the store and caught up by the next one.
    if (!taken.resumed.empty() || !taken.interrupted.empty()) (void)store_.flushLocked();
  }
  journal_.publish();
  return taken;
}

namespace {

// What of a record is not progress: a change of any of these is never coalesced.
std::string shapeOf(const DeploymentRecord& r) {
  std::string shape;
  for (std::string_view part : {std::string_view(r.Status), std::string_view(r.Stage),
                                std::string_view(r.Error), std::string_view(r.DeviceName),
                                std::string_view(r.APIURL), std::string_view(r.ServiceState)}) {
    shape += part;
    shape += '\0';
  }
  shape += r.Accessible ? '1' : '0';
  shape += r.PiAgentConfigReady ? '1' : '0';
  return shape;
}

}  // namespace

void SharedRecords::journalLocked(const DeploymentRecord& record, bool seed) {
  if (seed) {
    journal_.seed(record.UserID, record.ID, recordView(record), shapeOf(record));
  } else {
    journal_.changed(record.UserID, record.ID, recordView(record), shapeOf(record));
  }
}

void SharedRecords::journalAllLocked() {
  for (const auto& id : journal_.ids()) {
    if (!store_.find(id)) journal_.deleted(id);
  }
  for (const auto& [id, record] : store_.records())
    journalLocked(*record);
}

std::optional<DeploymentRecord> SharedRecords::copy(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto r = store_.find(id);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<DeploymentRecord> SharedRecords::owned(const std::string& id,
                                                     const std::string& userID) const {
  std::shared_lock lock(mu_);
  auto r = store_.find(id);
  if (!r || r->UserID != userID) return std::nullopt;
  return cloneDeploymentRecord(*r);
}

std::vector<DeploymentRecord> SharedRecords::ownedBy(const std::string& userID) const {
  std::vector<DeploymentRecord> list;
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : store_.records()) {
    if (r->UserID == userID) list.push_back(cloneDeploymentRecord(*r));
  }
  return list;
}

std::vector<std::string> SharedRecords::idsWhere(
    const std::function<bool(const DeploymentRecord&)>& test) const {
  std::vector<std::string> ids;
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : store_.records()) {
    if (test(*r)) ids.push_back(id);
  }
  return ids;
}

std::map<std::string, int64_t, std::less<>> SharedRecords::countByStatus() const {
  std::map<std::string, int64_t, std::less<>> counts;
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : store_.records())
    ++counts[r->Status];
  return counts;
}

std::map<std::string, int64_t, std::less<>> SharedRecords::countByServiceState() const {
  std::map<std::string, int64_t, std::less<>> counts;
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : store_.records()) {
    if (r->Status != kStatusSucceeded) continue;
    ++counts[r->ServiceState.empty() ? std::string(kServiceUnknown) : r->ServiceState];
  }
  return counts;
}

std::set<std::pair<std::string, std::string>> SharedRecords::podsWhere(
    const std::function<bool(const DeploymentRecord&)>& test) const {
  std::set<std::pair<std::string, std::string>> pods;
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : store_.records()) {
    if (test(*r)) pods.emplace(r->UserID, r->SerialNumber);
  }
  return pods;
}

bool SharedRecords::any(const std::function<bool(const DeploymentRecord&)>& test) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : store_.records()) {
    if (test(*r)) return true;
  }
  return false;
}

bool SharedRecords::update(const std::string& id, const RecordChange& change) {
  std::optional<RecordsFileWriter::Snapshot> snapshot;
  {
    std::unique_lock lock(mu_);
    auto before = store_.find(id);
    const std::string shapeBefore = before ? shapeOf(*before) : std::string();
    if (!store_.updateLocked(id, change)) return false;
    const DeploymentRecord& after = *store_.find(id);
    if (shapeOf(after) != shapeBefore) {
      // A new status, stage or address is on disk before anyone can see it, so that what a
      // client was shown survives a kill; a failed write is logged by the store.
      (void)store_.flushLocked();
      journalLocked(after);
    } else {
      journalLocked(after);
      snapshot = store_.snapshotLocked();
    }
  }
  journal_.publish();
  // Progress is written after the lock is released, so that readers never wait on the disk
  // while a deployment reports; a failed write is logged by the writer and caught up by the next.
  if (snapshot) (void)store_.file().write(*snapshot);
  return true;
}

std::vector<DeploymentRecord> SharedRecords::setServiceState(const std::string& userID,
                                                             const std::string& serialNumber,
                                                             std::string_view state,
                                                             const Time& askedAt) {
  auto differs = [&](const DeploymentRecord& r) {
    return r.UserID == userID && r.SerialNumber == serialNumber && r.Status == kStatusSucceeded &&
           r.ServiceState != state && !answerPredatesRecord(askedAt, r);
  };
  // Every list reports every pod's state; nearly always nothing changes, and a look under the
  // shared lock then keeps the lists from taking the exclusive one.
  if (!any(differs)) return {};
  std::vector<DeploymentRecord> changed;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, r] : store_.records()) {
      if (!differs(*r)) continue;
      const bool firstLook = r->ServiceState.empty();
      r->ServiceState = state;
      r->Accessible = state == kServiceRunning;
      journalLocked(*r);
      // The first look only confirms what the run's success said; changes are worth telling.
      if (!firstLook || state != kServiceRunning) changed.push_back(*r);
    }
  }
  journal_.publish();
  return changed;
}

void SharedRecords::edit(const std::function<void(RecordStore&)>& edit) {
  {
    std::unique_lock lock(mu_);
    // Only the records the edit could reach are compared with the journal: encoding every
    // record of every user for each action made one user's rename wait on everybody's records.
    store_.startTracking();
    try {
      edit(store_);
    } catch (...) {
      (void)store_.stopTracking();
      throw;
    }
    const RecordStore::Reached reached = store_.stopTracking();
    if (reached.all) {
      journalAllLocked();
    } else {
      for (const auto& id : reached.ids) {
        if (auto r = store_.find(id)) journalLocked(*r);
      }
    }
  }
  journal_.publish();
}

void SharedRecords::editOwnedBy(const std::string& userID,
                                const std::function<bool(RecordStore&)>& edit) {
  {
    std::unique_lock lock(mu_);
    if (!edit(store_)) return;
    for (const auto& [id, record] : store_.records()) {
      if (record->UserID == userID) journalLocked(*record);
    }
  }
  journal_.publish();
}

Status SharedRecords::flush() {
  RecordsFileWriter::Snapshot snapshot;
  {
    std::unique_lock lock(mu_);
    snapshot = store_.snapshotLocked();
  }
  return store_.file().write(snapshot);
}

}  // namespace dsx
