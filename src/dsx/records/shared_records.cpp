#include "dsx/records/shared_records.hpp"

#include <mutex>

#include "dsx/records/interruption.hpp"

namespace dsx {

SharedRecords::SharedRecords(std::string path, std::string apiKey)
    : store_(std::move(path), std::move(apiKey)) {}

Status SharedRecords::load() {
  std::unique_lock lock(mu_);
  if (auto loaded = store_.load(); !loaded) return loaded;
  bool interrupted = false;
  for (auto& [id, record] : store_.records()) {
    interrupted = markInterrupted(*record) || interrupted;
  }
  // A failed write is logged by the store and caught up by the next one.
  if (interrupted) (void)store_.flushLocked();
  return {};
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

bool SharedRecords::any(const std::function<bool(const DeploymentRecord&)>& test) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : store_.records()) {
    if (test(*r)) return true;
  }
  return false;
}

bool SharedRecords::update(const std::string& id, const RecordChange& change) {
  std::unique_lock lock(mu_);
  return store_.updateLocked(id, change);
}

void SharedRecords::edit(const std::function<void(RecordStore&)>& edit) {
  std::unique_lock lock(mu_);
  edit(store_);
}

Status SharedRecords::flush() {
  std::unique_lock lock(mu_);
  return store_.flushLocked();
}

}  // namespace dsx
