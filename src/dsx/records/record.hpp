// DeploymentRecord: one installation of the model on one compute pod for one user.
//
// The same record is what the API answers and, with its owner added, what the records file holds
// (records_file.hpp). This header is the one home of its JSON form, of the status and stage
// vocabularies and of the small pure operations on records.
//
// Records decode into zero values: keys missing from a stored record read as empty, never as
// the initial values of a new record (newDeploymentRecord).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "dsx/catalog/model_service.hpp"

namespace dsx {

// ---- identity of the installed model ----------------------------------------------------------

inline constexpr std::string_view kModelDisplayName = "Vela 3.8 27B";
inline constexpr std::string_view kModelVersion = "0.1.13";
// Internal names that users never see (publicServiceText).
inline constexpr std::string_view kModelDirectoryName = "vela3.8-27b-uncensored-mlx4-dflash2";
// The API key clients configure for the deployed service unless VELA_API_KEY sets another.
inline constexpr std::string_view kDefaultAPIKey = "pebble";
// A record keeps at most this many log entries, the newest.
inline constexpr size_t kMaxDeploymentLogs = 2000;

// ---- status vocabulary ------------------------------------------------------------------------

inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusDeploying = "deploying";
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCanceled = "canceled";
inline constexpr std::string_view kStatusStopped = "stopped";

inline constexpr std::string_view kMessageQueued = "等待部署";

// "canceled", "failed" and "succeeded": background tasks may no longer change the record.
bool statusRefusesUpdates(std::string_view status);
// "queued", "deploying" and "starting": no new deployment to the pod is admitted meanwhile.
bool statusBlocksDeployment(std::string_view status);
// "succeeded" and "stopped": a new deployment to the pod re-queues this record, and the pod
// counts as having the model installed.
bool statusRequeuedByDeployment(std::string_view status);

// ---- stage vocabulary -------------------------------------------------------------------------

inline constexpr std::string_view kStageQueued = "queued";
inline constexpr std::string_view kStageChecking = "checking";
inline constexpr std::string_view kStageStopping = "stopping";
inline constexpr std::string_view kStageDownloading = "downloading";
inline constexpr std::string_view kStageVerifying = "verifying";
inline constexpr std::string_view kStageTransferring = "transferring";
inline constexpr std::string_view kStageLoading = "loading";
inline constexpr std::string_view kStagePrepare = "prepare";
inline constexpr std::string_view kStageDeploying = "deploying";
inline constexpr std::string_view kStagePulling = "pulling";
inline constexpr std::string_view kStagePreparingCache = "preparing_cache";
inline constexpr std::string_view kStageRestoringCache = "restoring_cache";
inline constexpr std::string_view kStageStarting = "starting";
inline constexpr std::string_view kStageLoadingWeights = "loading_weights";
inline constexpr std::string_view kStageInitializingKV = "initializing_kv";
inline constexpr std::string_view kStageCompilingKernels = "compiling_kernels";
inline constexpr std::string_view kStageWaiting = "waiting";
inline constexpr std::string_view kStageHealthCheck = "health_check";
inline constexpr std::string_view kStageReady = "ready";
inline constexpr std::string_view kStageSucceeded = "succeeded";
inline constexpr std::string_view kStageCompleted = "completed";
inline constexpr std::string_view kStageFailed = "failed";
inline constexpr std::string_view kStageCanceled = "canceled";
inline constexpr std::string_view kStageStopped = "stopped";

// The stage's place along the pipeline (1 "queued" .. 15 "ready"), looked up after trimming and
// lower-casing; 0 for "failed", "canceled", "stopped" and any unknown text.
int deploymentStageRank(std::string_view stage);

// ---- records ----------------------------------------------------------------------------------

// Progress of one file of an artifact step; travels in host answers and in a record's files.
struct ArtifactFileProgress {
  std::string Role;  // "target", "draft", "runtime-image" or "runtime-cache"
  std::string Name;
  std::string Status;
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;
  int Progress = 0;

  static constexpr auto jsonFields() {
    using F = ArtifactFileProgress;
    return std::make_tuple(
        json::field("role", &F::Role), json::field("name", &F::Name),
        json::field("status", &F::Status), json::field("downloadedBytes", &F::DownloadedBytes),
        json::field("totalBytes", &F::TotalBytes), json::field("progress", &F::Progress));
  }
};

// One entry of a record's history.
struct DeploymentLog {
  Time Timestamp;
  std::string Message;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("timestamp", &DeploymentLog::Timestamp),
                           json::field("message", &DeploymentLog::Message));
  }
};

// Host work a run has under way, kept so that the run follows it after a restart of the service
// (artifacts/host_jobs.hpp): the step's name and what identifies the work on the host.
struct HostJob {
  std::string Step;
  std::string ID;
  int64_t SentAt = 0;  // Unix seconds when the work was asked for; 0 when not known

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("step", &HostJob::Step), json::field("id", &HostJob::ID),
                           json::omitEmpty("sentAt", &HostJob::SentAt));
  }
};

struct DeploymentRecord {
  std::string ID;
  std::string ModelName;
  std::string ModelVersion;
  std::string ModelID;
  std::string APIKey;
  std::string SerialNumber;
  std::string DeviceName;
  std::string DeviceModel;
  std::string Mode;
  int MaxNumSeqs = 0;
  int Concurrency = 0;
  int ContextLength = 0;  // 0 for records of the older request form: 65,536
  std::string ModelProvider;
  int64_t EstimatedMemoryBytes = 0;
  int64_t RemainingMemoryBytes = 0;
  uint64_t MemoryUsageBytes = 0;
  int64_t DiskUsageBytes = 0;
  int64_t ReclaimableBytes = 0;
  bool DiskUsageEstimated = false;
  int MaxConcurrency = 0;
  std::string Image;
  std::string Status;
  std::string Stage;
  std::string Message;
  Time StartedAt;
  Time FinishedAt;  // the zero time while the deployment has not ended
  double ElapsedSeconds = 0;
  int Progress = 0;
  int PhaseProgress = 0;
  int64_t CurrentBytes = 0;
  int64_t TotalBytes = 0;
  int64_t SpeedBytesPerSecond = 0;
  int64_t ETASeconds = 0;
  int64_t OverallETASeconds = 0;  // the whole run's time left (TimeLeft); 0 when unknown
  // The share of the whole run done by time: elapsed over elapsed plus time left; never goes back;
  // 0 (left out) while the time left is unknown.
  int OverallPercent = 0;
  bool Estimated = false;
  int TotalFiles = 0;
  int CompletedFiles = 0;
  std::string CurrentFile;
  int CurrentFileIndex = 0;
  std::vector<ArtifactFileProgress> Files;
  std::string APIURL;
  bool Accessible = false;
  std::string Error;
  std::string PiAgentConfigPath;
  bool PiAgentConfigReady = false;
  std::vector<DeploymentLog> Logs;  // oldest first, at most kMaxDeploymentLogs

  // The user's consent to stopping services (never written anywhere).
  bool StopExisting = false;
  bool StopProtected = false;
  std::vector<std::string> ProtectedProcessIDs;
  // Owner; written only in the records file.
  std::string UserID;
  // How many times the service took up this run again after a restart, and the host work the run
  // has under way; written only in the records file, cleared when the run ends (markFinished).
  int Resumes = 0;
  std::vector<HostJob> HostJobs;
  // The record as it stood before the deployment under way took it over (at most one, in its API
  // form): what it goes back to when the deployment cannot go on without a consent the user gave
  // before a restart of the service. Written only in the records file; cleared when the run ends.
  std::vector<DeploymentRecord> Replaced;
  // The user deleted the record and the service stopped before the pod took the delete: the
  // next start settles it. Written only in the records file.
  bool Deleting = false;
  // Whether the model service of a "succeeded" record runs on its pod now (kServiceRunning,
  // kServiceNotRunning, kServiceUnknown; empty until the pod was asked). Live: never written to the
  // records file, and answered only while the record is "succeeded" (cloneDeploymentRecord).
  std::string ServiceState;

  // What is stored of a record, in order.
  static constexpr auto storedFields() {
    using R = DeploymentRecord;
    return std::make_tuple(
        json::field("id", &R::ID), json::field("modelName", &R::ModelName),
        json::field("modelVersion", &R::ModelVersion), json::field("modelId", &R::ModelID),
        json::field("apiKey", &R::APIKey), json::field("serialNumber", &R::SerialNumber),
        json::field("deviceName", &R::DeviceName), json::field("deviceModel", &R::DeviceModel),
        json::field("mode", &R::Mode), json::field("maxNumSeqs", &R::MaxNumSeqs),
        json::field("concurrency", &R::Concurrency),
        json::field("contextLength", &R::ContextLength),
        json::field("modelProvider", &R::ModelProvider),
        json::omitEmpty("estimatedMemoryBytes", &R::EstimatedMemoryBytes),
        json::omitEmpty("remainingMemoryBytes", &R::RemainingMemoryBytes),
        json::field("memoryUsageBytes", &R::MemoryUsageBytes),
        json::field("diskUsageBytes", &R::DiskUsageBytes),
        json::field("reclaimableBytes", &R::ReclaimableBytes),
        json::omitEmpty("diskUsageEstimated", &R::DiskUsageEstimated),
        json::omitEmpty("maxConcurrency", &R::MaxConcurrency), json::field("image", &R::Image),
        json::field("status", &R::Status), json::field("stage", &R::Stage),
        json::field("message", &R::Message), json::field("startedAt", &R::StartedAt),
        json::field("finishedAt", &R::FinishedAt),
        json::field("elapsedSeconds", &R::ElapsedSeconds), json::field("progress", &R::Progress),
        json::field("phaseProgress", &R::PhaseProgress),
        json::omitEmpty("currentBytes", &R::CurrentBytes),
        json::omitEmpty("totalBytes", &R::TotalBytes),
        json::omitEmpty("speedBytesPerSecond", &R::SpeedBytesPerSecond),
        json::omitEmpty("etaSeconds", &R::ETASeconds),
        json::omitEmpty("overallEtaSeconds", &R::OverallETASeconds),
        json::omitEmpty("overallPercent", &R::OverallPercent),
        json::omitEmpty("estimated", &R::Estimated), json::omitEmpty("totalFiles", &R::TotalFiles),
        json::omitEmpty("completedFiles", &R::CompletedFiles),
        json::omitEmpty("currentFile", &R::CurrentFile),
        json::omitEmpty("currentFileIndex", &R::CurrentFileIndex),
        json::omitEmpty("files", &R::Files), json::omitEmpty("apiUrl", &R::APIURL),
        json::field("accessible", &R::Accessible), json::omitEmpty("error", &R::Error),
        json::omitEmpty("piAgentConfigPath", &R::PiAgentConfigPath),
        json::omitEmpty("piAgentConfigReady", &R::PiAgentConfigReady),
        json::omitEmpty("logs", &R::Logs));
  }
  // The API form: what is stored, then the live service state. The records file adds "userId"
  // instead (records_file.hpp).
  static constexpr auto jsonFields() {
    return std::tuple_cat(storedFields(), std::make_tuple(json::omitEmpty(
                                              "serviceState", &DeploymentRecord::ServiceState)));
  }
};

// The live states of a succeeded record's model service.
inline constexpr std::string_view kServiceRunning = "running";
inline constexpr std::string_view kServiceNotRunning = "not_running";
inline constexpr std::string_view kServiceUnknown = "unknown";

// Whether a pod's answer asked at askedAt predates the change that made the record what it is
// (its end: the run's success, a stop), and so must not override what that change set. An answer
// that does not know when it was asked (the zero time) is taken as current.
inline bool answerPredatesRecord(const Time& askedAt, const DeploymentRecord& r) {
  return askedAt != Time() && askedAt < r.FinishedAt;
}

// A new record with its initial values: the model's identity, apiKey, disk usage estimated,
// concurrency limit 8, status and stage "queued", message "等待部署". The rest is empty.
DeploymentRecord newDeploymentRecord(std::string_view apiKey);

// text with the internal service id, then the internal model directory name, replaced by the
// display name "Vela 3.8 27B".
std::string publicServiceText(std::string_view text);
// True when publicServiceText would change text.
bool hasInternalServiceText(std::string_view text);

// An independent copy for the outside world: lists copied, and Message, Error and every log
// message passed through publicServiceText. The stored record keeps its raw texts.
DeploymentRecord cloneDeploymentRecord(const DeploymentRecord& record);

// Appends text (cleaned and trimmed; nothing when blank) with the current time, keeping the
// newest kMaxDeploymentLogs entries.
void appendDeploymentLogText(DeploymentRecord& record, std::string_view text);
// The context length a record deploys with: its own, or 65,536 for records of the older request
// form, which store 0.
int64_t recordContextLength(const DeploymentRecord& record);

// Clears the figures of a step in progress: bytes, speed, time left, the estimated mark.
void clearStepCounters(DeploymentRecord& record);

// clearStepCounters, and the current file and its index: no file is moving.
void clearFileFigures(DeploymentRecord& record);

// Marks the record's run ended now: FinishedAt, and ElapsedSeconds from StartedAt to it; the
// figures of the step that was going are cleared (clearFileFigures), and the run's time left, its
// resumes and its host work.
void markFinished(DeploymentRecord& record);

// Puts a record whose deployment took it over back to what it said before (its Replaced), keeping
// its id and owner, its earlier log and then the deployment's, with note as the last entry. False
// (and no change) when it replaced nothing.
bool restoreReplaced(DeploymentRecord& record, std::string_view note);

// Appends the record's present state: "message: error", the message or the error alone, else
// the stage; nothing when all three are blank. A message's retry note is left out
// (withoutRetryNote); resumed: the run goes on after a wait for the host, said before the text.
void appendDeploymentLog(DeploymentRecord& record, bool resumed = false);

// The message of a step that waits out a host or a pod that is away:
// "<cause>，等待恢复后继续<action>（<seconds> 秒后第 <attempt> 次重试）". The record logs such a
// message once for the whole wait, without its retry note, and the message after it as going on
// ("已恢复，继续：<message>"), not once per try.
std::string weatherMessage(std::string_view cause, std::string_view action, int64_t seconds,
                           int attempt);
// The message without its retry note; as it is when it has none.
std::string_view withoutRetryNote(std::string_view message);
inline bool hasRetryNote(std::string_view message) {
  return withoutRetryNote(message).size() != message.size();
}

}  // namespace dsx
