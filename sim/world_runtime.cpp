// The World: the runtime image loads and the runtime cache restores.
#include "sim/world.hpp"

#include <algorithm>

#include "sim/world_answers.hpp"

namespace dsx::sim {

using namespace world_detail;
using S = http::Status;

namespace {

// Whether the archive `what` (a runtime image's or cache's) lies on the drive at
// storagePath/role/name with its declared size; the host's answer when it does not.
HostDone archiveOnDrive(const Drive& drive, const std::string& storagePath, std::string_view role,
                        const std::string& what, const std::string& name, int64_t size) {
  // A path the drive refuses and a wrong size both answer bad request, a missing file not found.
  // An archive of 900 bytes declared as 1000 is therefore a bad request that names both sizes.
  auto path = drive.filePath(storagePath, role, name);
  if (!path) return std::unexpected(badRequest(path.error().text()));
  auto found = Drive::fileSize(*path);
  if (!found) return std::unexpected(notFound(what + " is missing on network drive"));
  if (*found != size) {
    return std::unexpected(badRequest(what + " " + name +
                                      " has an invalid size: " + std::to_string(*found) +
                                      " bytes, expected " + std::to_string(size)));
  }
  return {};
}

}  // namespace

HostAnswer<ImageLoadResponse> World::startImageLoad(const std::string& user, const std::string& sn,
                                                    const ImageLoadRequest& req) {
  std::lock_guard lock(mu_);
  auto found = podLocked(user, sn);
  if (!found) return std::unexpected(found.error());
  Pod& pod = **found;
  // The names under which the image will be listed on the pod. An Image of " app:1 " with a blank
  // ImageID gives just "app:1"; when both are blank, the archive's name stands in, so the list is
  // not empty unless that name alone is used.
  std::vector<std::string> keys;
  for (const auto& k : {trimmed(req.Image), trimmed(req.ImageID)}) {
    if (!k.empty()) keys.push_back(k);
  }
  if (keys.empty()) keys.push_back(req.Name);
  // One matching key is enough to answer as reused. This comes before the drive is looked at, so
  // an image already on the pod does not need its archive there.
  for (const auto& k : keys) {
    if (std::find(pod.Spec.Images.begin(), pod.Spec.Images.end(), k) != pod.Spec.Images.end())
      return reusedImage(req.Name, req.Size);
  }
  if (auto on = archiveOnDrive(drive_, req.StoragePath, "runtime-image", "image archive", req.Name,
                               req.Size);
      !on)
    return std::unexpected(on.error());
  // Nothing is added to the pod yet; advanceLocked lists the keys once the job has succeeded.
  double now = clock_.now();
  auto job = std::make_unique<ImageLoadJob>(newJobID(), user, sn, req.Name, req.Size,
                                            std::move(keys), now, scenario_.Timings);
  auto view = job->view(now, clock_.speed());
  imageLoads_[job->id()] = std::move(job);
  return view;
}

HostAnswer<ImageLoadResponse> World::imageLoad(const std::string& user, const std::string& sn,
                                               const std::string& job) const {
  std::lock_guard lock(mu_);
  auto it = imageLoads_.find(job);
  // The user and the serial number must both match the job. The pod itself is not looked up, so a
  // job can be followed or cancelled while its pod is offline.
  if (it == imageLoads_.end() || it->second->user() != user || it->second->serial() != sn)
    return std::unexpected(notFound("image load job " + job + " not found"));
  return it->second->view(clock_.now(), clock_.speed());
}

HostAnswer<ImageLoadResponse> World::cancelImageLoad(const std::string& user, const std::string& sn,
                                                     const std::string& job) {
  std::lock_guard lock(mu_);
  auto it = imageLoads_.find(job);
  if (it == imageLoads_.end() || it->second->user() != user || it->second->serial() != sn)
    return std::unexpected(notFound("image load job " + job + " not found"));
  it->second->cancel(clock_.now());
  // The job is kept after the cancel, so imageLoad can still report on it.
  return it->second->view(clock_.now(), clock_.speed());
}

HostAnswer<std::variant<CacheRestoreResponse, Ticket>> World::startCacheRestore(
    const std::string& user, const std::string& sn, const CacheRestoreRequest& req) {
  std::lock_guard lock(mu_);
  if (!scenario_.Host.has("cacheRestore"))
    return std::unexpected(badRequest("cache restore is not supported by this host"));
  auto pod = podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  // Refused before the comparison below, where an empty fingerprint would equal that of a pod
  // whose own is empty and pass as reused.
  if (isBlank(req.Fingerprint)) return std::unexpected(badRequest("fingerprint is required"));
  if ((*pod)->Spec.CacheFingerprint == req.Fingerprint)
    return CacheRestoreResponse{.Name = req.Name, .Size = req.Size, .Reused = true};
  if (auto on = archiveOnDrive(drive_, req.StoragePath, "runtime-cache", "cache archive", req.Name,
                               req.Size);
      !on)
    return std::unexpected(on.error());
  // The generation here is the count of replaces, not a deploy number as in startDeploy, so this
  // ticket belongs only with finishCacheRestore. The wait is turned from simulated into real time,
  // and the caller spends it without holding the lock.
  return Ticket{.serial = sn,
                .generation = replaced_,
                .wait = clock_.real(scenario_.Timings.CacheRestoreSeconds)};
}

HostAnswer<CacheRestoreResponse> World::finishCacheRestore(const std::string& user, const Ticket& t,
                                                           const CacheRestoreRequest& req) {
  std::lock_guard lock(mu_);
  // The world may have been replaced during the wait, and a pod with the same serial in the new
  // one must not receive the old restore.
  if (t.generation != replaced_)
    return std::unexpected(HostError{S::conflict, "cache restore was superseded"});
  // Looked up afresh, because no pointer outlives the lock. A pod that went offline in the
  // meantime answers with an error and keeps its former fingerprint.
  auto pod = podLocked(user, t.serial);
  if (!pod) return std::unexpected(pod.error());
  (*pod)->Spec.CacheFingerprint = req.Fingerprint;
  ++changes_;
  return CacheRestoreResponse{.Name = req.Name, .Size = req.Size, .Restored = true};
}

}  // namespace dsx::sim
