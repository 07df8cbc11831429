/*
 * Simulates a download as a function of time, with no stored stage. elapsed() turns the clock into
 * job time, stageAt() and arrivedAt() turn that into a stage and a byte count, and both view() and
 * advance() build on them. The missing files form one stream of bytes in list order, and files
 * already present are skipped in it. Only advance() touches the drive, while a cancel or a failure
 * freezes job time.
 */
#include "sim/download_job.hpp"

#include <algorithm>
#include <cmath>

#include "sim/drive.hpp"

namespace dsx::sim {

namespace {

// Rounds down, so 1 of 3 is 33. An empty file counts as 100, which also avoids dividing by zero.
int64_t percent(int64_t part, int64_t whole) {
  if (whole <= 0) return 100;
  return std::clamp<int64_t>(part * 100 / whole, 0, 100);
}

}  // namespace

DownloadJob::DownloadJob(std::string id, std::string user, std::string root,
                         std::vector<DownloadFile> files, double start,
                         const ScenarioTimings& timings)
    : id_(std::move(id)),
      user_(std::move(user)),
      root_(std::move(root)),
      files_(std::move(files)),
      start_(start),
      timings_(timings) {
  // Missing files keep Written at -1, so that even a length of 0 counts as a change and advance()
  // creates the file.
  for (auto& f : files_) {
    totalBytes_ += f.Size;
    if (f.Present) {
      f.Written = f.Size;
    } else {
      missingBytes_ += f.Size;
    }
  }
}

// Time stops at a cancel or failure: a job started at 10 and canceled at 14 still reports 4 at
// time 20. A clock before the start gives 0.
double DownloadJob::elapsed(double now) const {
  double t = now - start_;
  if (canceledAt_ >= 0) t = std::min(t, canceledAt_ - start_);
  if (failedAt_ >= 0) t = std::min(t, failedAt_ - start_);
  return std::max(t, 0.0);
}

// Each stage starts exactly where the one before ends. With 1 s queued, 2 s checking, 100 missing
// bytes at 50 per second and 1 s verifying, downloading starts at 3, verifying at 5 and success at
// 6. An empty file list succeeds at once.
DownloadJob::Stage DownloadJob::stageAt(double t) const {
  bool allPresent = std::all_of(files_.begin(), files_.end(), [](auto& f) { return f.Present; });
  if (allPresent) return Stage::Succeeded;
  double checking = timings_.QueuedSeconds;
  double downloading = checking + timings_.CheckingSeconds;
  double verifying = downloading + double(missingBytes_) / double(timings_.DownloadBytesPerSecond);
  double done = verifying + timings_.VerifyingSeconds;
  if (t < checking) return Stage::Queued;
  if (t < downloading) return Stage::Checking;
  if (t < verifying) return Stage::Downloading;
  if (t < done) return Stage::Verifying;
  return Stage::Succeeded;
}

int64_t DownloadJob::arrivedAt(double t) const {
  switch (stageAt(t)) {
    case Stage::Queued:
    case Stage::Checking:
      return 0;
    case Stage::Downloading: {
      double since = t - timings_.QueuedSeconds - timings_.CheckingSeconds;
      auto bytes = static_cast<int64_t>(since * double(timings_.DownloadBytesPerSecond));
      // The clamp keeps rounding from reporting more than the missing bytes.
      return std::clamp<int64_t>(bytes, 0, missingBytes_);
    }
    default:
      return missingBytes_;
  }
}

bool DownloadJob::ended(double now) const {
  return canceledAt_ >= 0 || failedAt_ >= 0 || stageAt(elapsed(now)) == Stage::Succeeded;
}

void DownloadJob::cancel(double now) {
  // The check keeps a second cancel from moving the time at which the job froze.
  if (!ended(now)) canceledAt_ = now;
}

void DownloadJob::advance(double now) {
  if (failedAt_ >= 0) return;
  double t = elapsed(now);
  // Relies on the order of the Stage values. Later stages pass too, so a late call still writes
  // everything that arrived, and after a cancel whatever arrived before it.
  if (stageAt(t) < Stage::Downloading) return;
  int64_t arrived = arrivedAt(t);
  int64_t offset = 0;
  for (auto& f : files_) {
    if (f.Present) continue;
    int64_t begin = offset;
    offset += f.Size;
    // A file appears on the drive once the download reaches it, and grows from there.
    if (arrived < begin) break;
    // With missing files of 30 and 70 bytes and 50 arrived, the first gets 30 and the second 20.
    int64_t have = std::min(arrived - begin, f.Size);
    if (have == f.Written) continue;
    if (auto st = Drive::resize(f.Path, have); !st) {
      failure_ = st.error().text();
      // Ends the job: later calls return at the top, and the remaining files are left as they are.
      failedAt_ = now;
      return;
    }
    f.Written = have;
  }
}

ArtifactPrepareResponse DownloadJob::view(double now, double speed) const {
  ArtifactPrepareResponse r;
  r.JobID = id_;
  r.Root = root_;
  double t = elapsed(now);
  Stage stage = stageAt(t);
  int64_t arrived = arrivedAt(t);

  // current includes files already present, whereas offset counts missing files only, to match
  // arrived.
  int64_t current = 0;
  int64_t offset = 0;
  for (size_t i = 0; i < files_.size(); ++i) {
    const auto& f = files_[i];
    ArtifactFileProgress p{.Role = f.Role, .Name = f.Name, .TotalBytes = f.Size};
    bool complete = f.Present;
    if (f.Present) {
      p.DownloadedBytes = f.Size;
    } else {
      p.DownloadedBytes = std::clamp<int64_t>(arrived - offset, 0, f.Size);
      offset += f.Size;
      // offset is now the end of this file in the stream. The stage test matters for an empty
      // missing file, which would otherwise count as complete while still queued.
      complete = stage >= Stage::Downloading && arrived >= offset;
    }
    p.Progress = int(percent(p.DownloadedBytes, f.Size));
    if (complete) {
      p.Status = stage == Stage::Verifying && !f.Present ? "verifying" : "completed";
      ++r.CompletedFiles;
    } else if (stage == Stage::Downloading && r.CurrentFile.empty()) {
      p.Status = "downloading";
      r.CurrentFile = f.Name;
      r.CurrentFileIndex = int64_t(i) + 1;
    } else {
      p.Status = "queued";
    }
    current += p.DownloadedBytes;
    r.Files.push_back(std::move(p));
  }
  r.TotalFiles = int64_t(files_.size());
  r.CurrentBytes = current;
  r.TotalBytes = totalBytes_;

  switch (stage) {
    case Stage::Queued:
      r.Status = r.Phase = "queued";
      r.Message = "waiting for the downloader";
      break;
    case Stage::Checking:
      r.Status = "running";
      r.Phase = "checking";
      r.Message = "checking files on the network drive";
      break;
    case Stage::Downloading: {
      r.Status = "running";
      r.Phase = "downloading";
      // 100 is kept for a job that has succeeded.
      r.Progress = std::min<int64_t>(percent(current, totalBytes_), 99);
      r.SpeedBytesPerSecond = static_cast<int64_t>(double(timings_.DownloadBytesPerSecond) * speed);
      double left = double(missingBytes_ - arrived) / double(timings_.DownloadBytesPerSecond) +
                    timings_.VerifyingSeconds;
      // Simulated seconds become wall-clock seconds, rounded up: 45 left at speed 10 is 4.5,
      // reported as 5.
      r.ETASeconds = static_cast<int64_t>(std::ceil(left / speed));
      r.Message = "downloading " + r.CurrentFile;
      break;
    }
    case Stage::Verifying:
      r.Status = "running";
      r.Phase = "verifying";
      r.Progress = 99;
      r.Message = "verifying SHA-256 digests";
      break;
    case Stage::Succeeded:
      r.Status = "succeeded";
      r.Phase = "completed";
      r.Progress = 100;
      r.Message = "all files are on the network drive";
      for (auto& p : r.Files)
        p.Status = "completed";
      r.CompletedFiles = r.TotalFiles;
      r.CurrentFile.clear();
      r.CurrentFileIndex = 0;
      break;
  }
  // Overrides the stage's texts, while progress and byte counts stay as frozen. Failure wins if a
  // write fails after a cancel. Files already completed keep that status.
  if (failedAt_ >= 0 || canceledAt_ >= 0) {
    bool failed = failedAt_ >= 0;
    r.Status = r.Phase = failed ? "failed" : "canceled";
    r.Error = failed ? failure_ : "download canceled";
    r.Message = r.Error;
    r.SpeedBytesPerSecond = 0;
    r.ETASeconds = 0;
    for (auto& p : r.Files) {
      if (p.Status != "completed") p.Status = r.Status;
    }
  }
  return r;
}

}  // namespace dsx::sim
