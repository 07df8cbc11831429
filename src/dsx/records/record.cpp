/*
 * Builds and edits deployment records in place, and answers questions about their status and
 * stage. Log text goes through appendDeploymentLogText, which replaces internal service names,
 * drops blank text and keeps the newest entries within the bound. A run ends through markFinished,
 * which clears live figures and the kept earlier form, so restoreReplaced can bring that form back
 * only before then. The functions take no lock and keep no state outside the record they are
 * given.
 */
#include "dsx/records/record.hpp"

#include "dsx/config/limits.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/strings.hpp"

namespace dsx {

namespace {

// Highest concurrency the package supports, shown with every record.

struct StageRank {
  std::string_view stage;
  int rank;
};

// Stages that share a rank count as equally far along, such as the two health-wait stages at 14.
// Lookup lowercases its input, so an entry spelled with capitals would not match.
constexpr std::array kStageRanks = {
    StageRank{kStageQueued, 1},          StageRank{kStageChecking, 2},
    StageRank{kStageStopping, 3},        StageRank{kStageDownloading, 4},
    StageRank{kStageVerifying, 5},       StageRank{kStageTransferring, 6},
    StageRank{kStageLoading, 7},         StageRank{kStagePrepare, 8},
    StageRank{kStageDeploying, 8},       StageRank{kStagePulling, 9},
    StageRank{kStagePreparingCache, 9},  StageRank{kStageRestoringCache, 9},
    StageRank{kStageStarting, 10},       StageRank{kStageLoadingWeights, 11},
    StageRank{kStageInitializingKV, 12}, StageRank{kStageCompilingKernels, 13},
    StageRank{kStageWaiting, 14},        StageRank{kStageHealthCheck, 14},
    StageRank{kStageReady, 15},          StageRank{kStageSucceeded, 15},
    StageRank{kStageCompleted, 15},
};

}  // namespace

bool statusRefusesUpdates(std::string_view status) {
  return status == kStatusCanceled || status == kStatusFailed || status == kStatusSucceeded;
}

// Also the test for work under way: takeUpAfterRestart and markInterrupted leave a record
// untouched when this is false.
bool statusBlocksDeployment(std::string_view status) {
  return status == kStatusQueued || status == kStatusDeploying || status == kStatusStarting;
}

bool statusRequeuedByDeployment(std::string_view status) {
  return status == kStatusSucceeded || status == kStatusStopped;
}

// Case and surrounding blanks are ignored. An unknown or empty stage gets 0, below every listed
// rank.
int deploymentStageRank(std::string_view stage) {
  std::string key = toLower(trim(stage));
  for (const auto& entry : kStageRanks) {
    if (entry.stage == key) return entry.rank;
  }
  return 0;
}

DeploymentRecord newDeploymentRecord(std::string_view apiKey) {
  DeploymentRecord r;
  r.ModelName = kModelDisplayName;
  r.ModelVersion = kModelVersion;
  r.ModelID = kServedModelName;
  r.APIKey = apiKey;
  r.DiskUsageEstimated = true;
  r.MaxConcurrency = config::kMaxConcurrency;
  r.Status = kStatusQueued;
  r.Stage = kStageQueued;
  r.Message = kMessageQueued;
  return r;
}

bool hasInternalServiceText(std::string_view text) {
  return text.find(kModelServiceID) != std::string_view::npos ||
         text.find(kModelDirectoryName) != std::string_view::npos;
}

std::string publicServiceText(std::string_view text) {
  std::string out(text);
  if (!hasInternalServiceText(out)) return out;
  replaceAll(out, kModelServiceID, kModelDisplayName);
  replaceAll(out, kModelDirectoryName, kModelDisplayName);
  return out;
}

// The copy is cleaned, not the source: internal names stay in the stored message and error, and
// ServiceState survives only on a succeeded record.
DeploymentRecord cloneDeploymentRecord(const DeploymentRecord& record) {
  DeploymentRecord copy = record;  // std::vector members copy their elements
  if (copy.Status != kStatusSucceeded) copy.ServiceState.clear();
  copy.Replaced.clear();  // the records file's alone
  copy.Message = publicServiceText(copy.Message);
  copy.Error = publicServiceText(copy.Error);
  for (auto& entry : copy.Logs)
    entry.Message = publicServiceText(entry.Message);
  return copy;
}

void appendDeploymentLogText(DeploymentRecord& record, std::string_view text) {
  std::string clean = trimmed(publicServiceText(text));
  if (clean.empty()) return;
  record.Logs.push_back(DeploymentLog{Time::now(), std::move(clean)});
  if (record.Logs.size() > kMaxDeploymentLogs) {
    // The surplus can exceed one, since restoreReplaced joins two logs before appending. Three
    // entries over the bound drop the three oldest.
    auto drop = static_cast<std::ptrdiff_t>(record.Logs.size() - kMaxDeploymentLogs);
    record.Logs.erase(record.Logs.begin(), record.Logs.begin() + drop);
  }
}

int64_t recordContextLength(const DeploymentRecord& record) {
  constexpr int64_t kOlderFormContextLength = 65536;
  return record.ContextLength != 0 ? record.ContextLength : kOlderFormContextLength;
}

void clearStepCounters(DeploymentRecord& record) {
  record.CurrentBytes = 0;
  record.TotalBytes = 0;
  record.SpeedBytesPerSecond = 0;
  record.ETASeconds = 0;
  record.Estimated = false;
}

void clearFileFigures(DeploymentRecord& record) {
  clearStepCounters(record);
  record.CurrentFile.clear();
  record.CurrentFileIndex = 0;
}

// Zeroing Resumes gives the record's next run its full allowance of restarts. FinishedAt must be
// set before ElapsedSeconds, which is computed from it.
void markFinished(DeploymentRecord& record) {
  // Live figures of a step end with the record; what the step did stays in its logs.
  clearFileFigures(record);
  record.OverallETASeconds = 0;
  record.OverallPercent = 0;
  record.Resumes = 0;
  record.HostJobs.clear();
  record.Replaced.clear();
  record.FinishedAt = Time::now();
  record.ElapsedSeconds = record.FinishedAt.secondsSince(record.StartedAt);
}

bool restoreReplaced(DeploymentRecord& record, std::string_view note) {
  if (record.Replaced.empty()) return false;
  // Moved out first because the assignment to record below overwrites the list holding it. The
  // note must not view the record's own text, as it is read after that assignment.
  DeploymentRecord before = std::move(record.Replaced.front());
  before.ID = record.ID;
  before.UserID = std::move(record.UserID);
  before.Replaced.clear();
  for (auto& entry : record.Logs)
    before.Logs.push_back(std::move(entry));
  record = std::move(before);
  appendDeploymentLogText(record, note);  // also keeps the log to its bound
  return true;
}

namespace {
constexpr std::string_view kRetryNoteOpen = "（";
constexpr std::string_view kRetryNoteClose = " 次重试）";
}  // namespace

// The delay is shown as at least 1 second: seconds 0 and attempt 2 end the text with "（1 秒后第 2
// 次重试）".
std::string weatherMessage(std::string_view cause, std::string_view action, int64_t seconds,
                           int attempt) {
  std::string text(cause);
  text += "，等待恢复后继续";
  text += action;
  text += kRetryNoteOpen;
  text += std::to_string(std::max<int64_t>(1, seconds));
  text += " 秒后第 ";
  text += std::to_string(attempt);
  text += kRetryNoteClose;
  return text;
}

std::string_view withoutRetryNote(std::string_view message) {
  if (!message.ends_with(kRetryNoteClose)) return message;
  // Searching from the end keeps earlier parentheses in the cause. The result is a view into
  // message, valid only as long as that text.
  const size_t open = message.rfind(kRetryNoteOpen);
  if (open == std::string_view::npos) return message;
  return message.substr(0, open);
}

void appendDeploymentLog(DeploymentRecord& record, bool resumed) {
  // Dropping the retry note keeps the changing countdown and attempt number out of the log.
  std::string_view message = trim(withoutRetryNote(record.Message));
  std::string_view error = trim(record.Error);
  std::string text(message);
  if (!error.empty()) {
    if (!text.empty()) text += ": ";
    text += error;
  }
  // The stage stands in only when message and error are both blank.
  if (text.empty()) text = trim(record.Stage);
  if (resumed) text = "已恢复，继续：" + text;
  appendDeploymentLogText(record, text);
}

}  // namespace dsx
