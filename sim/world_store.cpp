// The World: each pod's model store, its status and the uploads that fill it.
#include "sim/world.hpp"

#include "sim/world_answers.hpp"

namespace dsx::sim {

using namespace world_detail;
using S = http::Status;

// Judges the request's files against the pod's store under mu_, which stays held because store is
// a reference into the pod. Each file is looked up by the key storeKey makes from role and name. A
// request without Artifacts leaves Missing empty, so Ready comes out true.
HostAnswer<ArtifactStatus> World::artifactStatus(const std::string& user, const std::string& sn,
                                                 const ArtifactStatusRequest& req) const {
  std::lock_guard lock(mu_);
  auto pod = podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  const auto& store = (*pod)->Spec.Store;
  ArtifactStatus out{.Root = store.Root};
  if (req.Artifacts) {
    for (const auto& [role, files] : *req.Artifacts) {
      for (const auto& f : files) {
        std::string key = storeKey(role, f.Name);
        auto it = store.Files.find(key);
        bool present = it != store.Files.end();
        // Without VerifySHA256 the name alone decides. With it a stored file of 60 bytes does not
        // count as present when the request says 100, even if the digests agree.
        if (present && req.VerifySHA256) {
          present = it->second.Size == f.Size && digestMatches(it->second.SHA256, f.SHA256);
        }
        out.Artifacts[key] = present;
        if (!present) out.Missing.push_back(key);
      }
    }
  }
  out.Ready = out.Missing.empty();
  return out;
}

// Gives the same refusal as the other two methods for a pod that podLocked does not find, without
// touching the store.
HostDone World::checkPod(const std::string& user, const std::string& sn) const {
  std::lock_guard lock(mu_);
  auto pod = podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  return {};
}

HostAnswer<UploadResult> World::recordUpload(const std::string& user, const std::string& sn,
                                             const std::string& role, const std::string& name,
                                             int64_t declaredSize, int64_t receivedSize,
                                             const std::string& sha256) {
  // Refused before the lock and before a key is built, so a bad name changes nothing.
  if (!isBareName(role) || !isBareName(name))
    return std::unexpected(badRequest("role and name must be bare names"));
  std::lock_guard lock(mu_);
  auto pod = podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  auto& files = (*pod)->Spec.Store.Files;
  std::string key = storeKey(role, name);
  auto it = files.find(key);
  // Worked out before the entry is overwritten below, since it compares the upload with what the
  // store held until now.
  bool reused = it != files.end() && it->second.Size == declaredSize &&
                receivedSize == declaredSize && digestMatches(it->second.SHA256, sha256);
  // The pod keeps what arrived, as a real store would keep a short write; the digest check of
  // the next status request then lists it as missing.
  files[key] = StoreFile{.Size = receivedSize, .SHA256 = toLower(trimmed(sha256))};
  // Raised before the size check because a short upload changes the store too: 60 bytes received
  // of 100 declared are stored as 60, counted here, and then answered with an error.
  ++changes_;
  if (receivedSize != declaredSize) {
    return std::unexpected(badRequest("uploaded file " + key + " has " +
                                      std::to_string(receivedSize) + " bytes, declared size is " +
                                      std::to_string(declaredSize)));
  }
  return UploadResult{.Reused = reused};
}

}  // namespace dsx::sim
