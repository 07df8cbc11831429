// The World: the download jobs that bring files onto the network drive.
#include "sim/world.hpp"

#include "sim/world_answers.hpp"

namespace dsx::sim {

using namespace world_detail;
using S = http::Status;

// Checks the whole request before it creates the job, so one bad path or negative size refuses
// everything and leaves no job behind.
HostAnswer<ArtifactPrepareResponse> World::startDownload(const std::string& user,
                                                         const ArtifactPrepareRequest& req) {
  std::lock_guard lock(mu_);
  if (scenario_.Host.ArtifactDownloader.empty() || !scenario_.Host.has("artifactDownload"))
    return std::unexpected(badRequest("artifact download is not supported by this host"));
  if (isBlank(req.Namespace)) return std::unexpected(badRequest("namespace is required"));
  if (!req.Artifacts || req.Artifacts->empty())
    return std::unexpected(badRequest("artifacts are required"));
  std::vector<DownloadFile> files;
  for (const auto& [role, list] : *req.Artifacts) {
    for (const auto& f : list) {
      auto path = drive_.filePath(req.StoragePath, role, f.Name);
      if (!path) return std::unexpected(badRequest(path.error().text()));
      if (f.Size < 0) return std::unexpected(badRequest("size of " + f.Name + " is negative"));
      // A file counts as present only if its size on the drive equals the declared one: 900 bytes
      // found for 1000 declared is not present. A missing file does not match even a declared size
      // of 0.
      files.push_back(DownloadFile{.Role = role,
                                   .Name = f.Name,
                                   .Path = *path,
                                   .Size = f.Size,
                                   .Present = Drive::fileSize(*path) == f.Size});
    }
  }
  double now = clock_.now();
  auto job = std::make_unique<DownloadJob>(newJobID(), user, "/" + req.StoragePath,
                                           std::move(files), now, scenario_.Timings);
  job->advance(now);
  // The view is taken before the job moves into the map, because the pointer is null afterwards.
  auto view = job->view(now, clock_.speed());
  downloads_[job->id()] = std::move(job);
  return view;
}

HostAnswer<ArtifactPrepareResponse> World::download(const std::string& user,
                                                    const std::string& job) const {
  std::lock_guard lock(mu_);
  auto it = downloads_.find(job);
  // Another user's job gets the same answer as an unknown one, so the reply does not tell that it
  // exists.
  if (it == downloads_.end() || it->second->user() != user)
    return std::unexpected(notFound("artifact preparation job " + job + " not found"));
  return it->second->view(clock_.now(), clock_.speed());
}

HostAnswer<ArtifactPrepareResponse> World::cancelDownload(const std::string& user,
                                                          const std::string& job) {
  std::lock_guard lock(mu_);
  auto it = downloads_.find(job);
  if (it == downloads_.end() || it->second->user() != user)
    return std::unexpected(notFound("artifact preparation job " + job + " not found"));
  double now = clock_.now();
  // Brings the job up to this moment before cancelling it, with one now for both steps. The job
  // stays in the map, so its final state can still be asked for.
  it->second->advance(now);
  it->second->cancel(now);
  return it->second->view(now, clock_.speed());
}

}  // namespace dsx::sim
