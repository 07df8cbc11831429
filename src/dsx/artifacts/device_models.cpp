/*
 * Brings a pod's model store up to date by comparing what it reports missing with the file map,
 * uploading the difference and asking again. The same test of what the pod lacks drives both the
 * byte total and the choice of files, so the two agree. Running counters shared with the upload
 * callback turn per-file read counts into progress over the whole set.
 */
#include "dsx/artifacts/device_models.hpp"

#include <set>
#include <string>

#include "dsx/artifacts/model_upload.hpp"
#include "dsx/hostbridge/device_queries.hpp"

namespace dsx {

namespace {

// Spelled out because the file map is a std::map, which iterates by key and would put "draft"
// first.
constexpr std::string_view kRoleOrder[] = {"target", "draft"};

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Whether a pod that listed missing (path-cleaned) lacks the file of role: listed, or the pod
// listed nothing although it is not ready.
bool podLacks(const std::set<std::string>& missing, std::string_view role,
              const ArtifactFile& file) {
  // The key has the form role/name, such as "target/a.bin", and is cleaned like the listed entries
  // so that spelling differences in a path don't hide a match.
  return missing.empty() || missing.contains(cleanFilePath(std::string(role) + "/" + file.Name));
}

std::set<std::string> cleanedPaths(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& entry : paths)
    out.insert(cleanFilePath(entry));
  return out;
}

}  // namespace

// Call this only for a pod that is not ready: an empty list counts every file, so a ready pod
// would appear to lack everything. With files of 10, 20 and 30 bytes, listing only the second
// gives 20 and listing none gives 60.
int64_t bytesThePodLacks(const std::map<std::string, std::vector<ArtifactFile>>& files,
                         const std::vector<std::string>& missing) {
  const std::set<std::string> lacking = cleanedPaths(missing);
  int64_t bytes = 0;
  for (const auto& [role, list] : files) {
    for (const ArtifactFile& file : list) {
      if (podLacks(lacking, role, file)) bytes += file.Size;
    }
  }
  return bytes;
}

Result<ArtifactStatus> prepareDeviceModels(const ArtifactDeps& deps, const Context& ctx,
                                           std::string_view serialNumber, std::string_view userID,
                                           std::string_view provider, std::string_view root,
                                           const TransferProgress& onProgress) {
  auto files = deps.modelFiles(provider);
  if (!files) return fail(files.error());
  auto before = fetchDeviceModelStatus(deps.host, ctx, userID, serialNumber, files->Files, true);
  if (!before.ok()) return fail(*before.error);
  if (before.value.Ready) return std::move(before.value);

  const std::set<std::string> missing = cleanedPaths(before.value.Missing);
  int64_t count = 0;
  for (const auto& [role, list] : files->Files)
    count += static_cast<int64_t>(list.size());
  const int64_t toSend = bytesThePodLacks(files->Files, before.value.Missing);

  // done includes files the pod holds, sent only what was uploaded here. For files of 10, 20 and
  // 30 bytes with the first already held, 5 bytes into the third give done 35, sent 25 and toSend
  // 50.
  int64_t done = 0;
  int64_t sent = 0;
  int64_t position = 0;
  for (std::string_view role : kRoleOrder) {
    auto list = files->Files.find(std::string(role));
    if (list == files->Files.end()) continue;
    for (const ArtifactFile& file : list->second) {
      // Advanced before the skip test, so a skipped file still uses up its number.
      ++position;
      if (!podLacks(missing, role, file)) {
        done += file.Size;  // the pod holds it
        continue;
      }
      UploadProgress onRead;
      if (onProgress) {
        // read counts from the start of the current file, so it is added to the totals of earlier
        // files. The counters are captured by reference and stay unchanged until the upload
        // returns.
        onRead = [&, total = files->TotalSize](int64_t read, int64_t) {
          onProgress(TransferReport{.done = done + read,
                                    .total = total,
                                    .position = position,
                                    .count = count,
                                    .file = file.Name,
                                    .sent = sent + read,
                                    .toSend = toSend});
        };
      }
      auto uploaded =
          uploadModelArtifact(deps, ctx, serialNumber, userID, root, role, file, onRead);
      if (!uploaded)
        return fail(Error::wrap("传输模型文件 " + file.Name + " 失败: ", uploaded.error()));
      // Added only after a successful upload, when the callback's read no longer stands for this
      // file; adding it earlier would count the bytes twice.
      done += file.Size;
      sent += file.Size;
    }
  }

  // Finished uploads alone don't prove the store complete; the pod's own answer decides.
  auto after = fetchDeviceModelStatus(deps.host, ctx, userID, serialNumber, files->Files, false);
  if (!after.ok()) return fail(*after.error);
  if (!after.value.Ready) return fail("算力舱模型缓存不完整: " + joined(after.value.Missing, ", "));
  return std::move(after.value);
}

}  // namespace dsx
