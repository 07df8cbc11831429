#include "dsx/records/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log.hpp"
#include "core/numbers.hpp"
#include "core/read_file.hpp"
#include "core/strings.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/records/records_file.hpp"

namespace dsx {

namespace {

// What tells one transfer from the next within a stage: the file it moves and what is done to
// it (the runtime image archive is downloaded onto the drive, then copied into the pod: two
// transfers of the same file and size, each counting its bytes from nothing).
std::string transferOf(const DeploymentRecord& r) {
  std::string out = r.CurrentFile;
  for (const auto& f : r.Files) {
    if (f.Name == r.CurrentFile) {
      out += '\0';
      out += f.Status;
      break;
    }
  }
  return out;
}

std::string textSignature(const DeploymentRecord& r) {
  std::string sig;
  sig.reserve(r.Status.size() + r.Stage.size() + r.Message.size() + r.Error.size() + 3);
  sig += r.Status;
  sig += '\0';
  sig += r.Stage;
  sig += '\0';
  sig += withoutRetryNote(r.Message);  // a wait for the host is one entry, not one per try
  sig += '\0';
  sig += r.Error;
  return sig;
}

// Statuses that end a task's run; the stage guard lets their change set any stage.
bool exemptFromStageGuard(std::string_view status) {
  return statusRefusesUpdates(status) || status == kStatusStopped;
}

}  // namespace

bool refreshDeploymentModelIdentity(DeploymentRecord& record, std::string_view apiKey) {
  // Compared before the assignments below, after which no difference could be seen.
  bool changed = record.ModelID != kServedModelName || record.APIKey != apiKey ||
                 isBlank(record.ModelProvider);
  record.ModelID = kServedModelName;
  record.APIKey = apiKey;
  if (isBlank(record.ModelProvider)) record.ModelProvider = kDefaultModelProvider;
  return changed;
}

RecordStore::RecordStore(std::string path, std::string apiKey)
    : file_(std::move(path)), apiKey_(std::move(apiKey)) {}

std::shared_ptr<DeploymentRecord> RecordStore::find(const std::string& id) const {
  auto it = records_.find(id);
  if (it == records_.end()) return nullptr;
  if (reached_) reached_->ids.insert(id);
  return it->second;
}

Status RecordStore::load() {
  bool missing = false;
  auto data = readWholeFile(path(), &missing);
  if (!data) {
    if (missing) return {};
    return fail(Error::wrap("read deployment records: ", data.error()));
  }
  // The whole text is decoded before the map is touched, so a malformed file adds no records.
  auto decoded = decodeRecordsFile(*data);
  if (!decoded) return fail(Error::wrap("parse deployment records: ", decoded.error()));

  bool refreshed = false;
  for (auto& element : *decoded) {
    auto record = std::make_shared<DeploymentRecord>(std::move(element));
    if (refreshDeploymentModelIdentity(*record, apiKey_)) refreshed = true;
    std::string id = record->ID;
    records_[id] = std::move(record);
  }
  if (refreshed) return flushLocked();
  return {};
}

RecordsFileWriter::Snapshot RecordStore::snapshotLocked() {
  // Borrowed pointers are enough, since the caller's lock keeps the map still until the text is
  // encoded.
  std::vector<const DeploymentRecord*> ordered;
  ordered.reserve(records_.size());
  for (const auto& [id, record] : records_)
    ordered.push_back(record.get());
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return a->StartedAt < b->StartedAt; });
  return file_.take(encodeRecordsFile(ordered));
}

Status RecordStore::flushLocked() {
  return file_.write(snapshotLocked());
}

bool RecordStore::updateLocked(const std::string& id, const RecordChange& change) {
  auto it = records_.find(id);
  if (it == records_.end()) return false;
  if (reached_) reached_->ids.insert(id);
  DeploymentRecord& r = *it->second;
  if (statusRefusesUpdates(r.Status)) return false;

  const int oldProgress = clampPercent(r.Progress);
  const std::string oldStage = r.Stage;
  const std::string oldMessage = r.Message;
  const int oldPhase = r.PhaseProgress;
  const int64_t oldCurrentBytes = r.CurrentBytes;
  const int64_t oldTotalBytes = r.TotalBytes;
  const std::string oldTransfer = transferOf(r);
  const std::string oldSignature = textSignature(r);

  change(r);

  r.Progress = clampPercent(r.Progress);
  if (!exemptFromStageGuard(r.Status) &&
      deploymentStageRank(r.Stage) < deploymentStageRank(oldStage)) {
    // A late report from an earlier step: keep where the record stands, take its counters.
    r.Stage = oldStage;
    r.Message = oldMessage;
    r.PhaseProgress = oldPhase;
  }
  r.Progress = std::max(r.Progress, oldProgress);
  if (r.Stage == oldStage) {
    r.PhaseProgress = std::max(r.PhaseProgress, oldPhase);
    if (r.TotalBytes > 0 && r.TotalBytes == oldTotalBytes && transferOf(r) == oldTransfer) {
      r.CurrentBytes = std::max(r.CurrentBytes, oldCurrentBytes);
    }
  }
  r.PhaseProgress = clampPercent(r.PhaseProgress);
  if (textSignature(r) != oldSignature)
    appendDeploymentLog(r, hasRetryNote(oldMessage) && !hasRetryNote(r.Message));
  // A run that ended counts up to its end; one still going, up to now.
  const bool ended = exemptFromStageGuard(r.Status) && !r.FinishedAt.isZero();
  r.ElapsedSeconds = (ended ? r.FinishedAt : Time::now()).secondsSince(r.StartedAt);
  return true;
}

}  // namespace dsx
