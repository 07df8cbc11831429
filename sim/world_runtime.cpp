// The World: the runtime image loads and the runtime cache restores.
#include "sim/world.hpp"

#include <algorithm>

#include "sim/world_answers.hpp"

namespace dsx::sim {

using namespace world_detail;
using S = http::Status;

HostAnswer<ImageLoadResponse> World::startImageLoad(const std::string& user, const std::string& sn,
                                                    const ImageLoadRequest& req) {
  std::lock_guard lock(mu_);
  auto found = podLocked(user, sn);
  if (!found) return std::unexpected(found.error());
  Pod& pod = **found;
  std::vector<std::string> keys;
  for (const auto& k : {trimmed(req.Image), trimmed(req.ImageID)}) {
    if (!k.empty()) keys.push_back(k);
  }
  if (keys.empty()) keys.push_back(req.Name);
  for (const auto& k : keys) {
    if (std::find(pod.Spec.Images.begin(), pod.Spec.Images.end(), k) != pod.Spec.Images.end())
      return reusedImage(req.Name, req.Size);
  }
  auto path = drive_.filePath(req.StoragePath, "runtime-image", req.Name);
  if (!path) return std::unexpected(badRequest(path.error().text()));
  auto size = Drive::fileSize(*path);
  if (!size) return std::unexpected(notFound("image archive is missing on network drive"));
  if (*size != req.Size) {
    return std::unexpected(badRequest("image archive " + req.Name +
                                      " has an invalid size: " + std::to_string(*size) +
                                      " bytes, expected " + std::to_string(req.Size)));
  }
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
  return it->second->view(clock_.now(), clock_.speed());
}

HostAnswer<std::variant<CacheRestoreResponse, Ticket>> World::startCacheRestore(
    const std::string& user, const std::string& sn, const CacheRestoreRequest& req) {
  std::lock_guard lock(mu_);
  if (!scenario_.Host.has("cacheRestore"))
    return std::unexpected(badRequest("cache restore is not supported by this host"));
  auto pod = podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  if (isBlank(req.Fingerprint)) return std::unexpected(badRequest("fingerprint is required"));
  if ((*pod)->Spec.CacheFingerprint == req.Fingerprint)
    return CacheRestoreResponse{.Name = req.Name, .Size = req.Size, .Reused = true};
  auto path = drive_.filePath(req.StoragePath, "runtime-cache", req.Name);
  if (!path) return std::unexpected(badRequest(path.error().text()));
  auto size = Drive::fileSize(*path);
  if (!size) return std::unexpected(notFound("cache archive is missing on network drive"));
  if (*size != req.Size) {
    return std::unexpected(badRequest("cache archive " + req.Name +
                                      " has an invalid size: " + std::to_string(*size) +
                                      " bytes, expected " + std::to_string(req.Size)));
  }
  return Ticket{.serial = sn,
                .generation = replaced_,
                .wait = clock_.real(scenario_.Timings.CacheRestoreSeconds)};
}

HostAnswer<CacheRestoreResponse> World::finishCacheRestore(const std::string& user, const Ticket& t,
                                                           const CacheRestoreRequest& req) {
  std::lock_guard lock(mu_);
  if (t.generation != replaced_)
    return std::unexpected(HostError{S::conflict, "cache restore was superseded"});
  auto pod = podLocked(user, t.serial);
  if (!pod) return std::unexpected(pod.error());
  (*pod)->Spec.CacheFingerprint = req.Fingerprint;
  ++changes_;
  return CacheRestoreResponse{.Name = req.Name, .Size = req.Size, .Restored = true};
}

}  // namespace dsx::sim
