#include "dsx/artifacts/device_models.hpp"

#include <set>
#include <string>

#include "core/strings.hpp"
#include "dsx/artifacts/model_upload.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/hostbridge/host_fault.hpp"

namespace dsx {

namespace {

// Spelled out because the file map is a std::map, which iterates by key and would put "draft"
// first.
constexpr std::string_view kRoleOrder[] = {"target", "draft"};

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
  auto storeOf = [&](bool verify) {
    return riding(deps, ctx, kActionPodCheck, [&] {
      return fetchDeviceModelStatus(deps.host, ctx, userID, serialNumber, files->Files, verify);
    });
  };
  int64_t count = 0;
  for (const auto& [role, list] : files->Files)
    count += static_cast<int64_t>(list.size());

  // Bytes read for the pod so far, a file sent again counting again, and what is to be read in
  // all (grown by what a failed try had read): the transfer's speed and time left.
  int64_t sent = 0;
  std::optional<int64_t> toSend;
  Outage sends(deps.timings, deps.weather, kActionTransfer);
  // Each pass asks the pod which files it lacks and sends those; a send that fails for a moment
  // ends the pass, and the next one, after the wait, sends only what the pod still lacks.
  for (;;) {
    auto before = storeOf(true);
    if (!before.ok()) return fail(*before.error);
    if (before.value.Ready) return std::move(before.value);
    const std::set<std::string> missing = cleanedPaths(before.value.Missing);
    if (!toSend) toSend = bytesThePodLacks(files->Files, before.value.Missing);

    int64_t done = 0;
    int64_t position = 0;
    std::optional<Error> weather;
    for (std::string_view role : kRoleOrder) {
      auto list = files->Files.find(std::string(role));
      if (list == files->Files.end() || weather) continue;
      for (const ArtifactFile& file : list->second) {
        ++position;
        if (!podLacks(missing, role, file)) {
          done += file.Size;  // the pod holds it
          continue;
        }
        int64_t read = 0;
        UploadProgress onRead = [&, total = files->TotalSize](int64_t got, int64_t) {
          read = got;
          if (onProgress) {
            onProgress(TransferReport{.done = done + got,
                                      .total = total,
                                      .position = position,
                                      .count = count,
                                      .file = file.Name,
                                      .sent = sent + got,
                                      .toSend = *toSend});
          }
        };
        auto uploaded =
            uploadModelArtifact(deps, ctx, serialNumber, userID, root, role, file, onRead);
        sent += uploaded ? file.Size : read;
        if (!uploaded) {
          auto failure = Error::wrap("传输模型文件 " + file.Name + " 失败: ", uploaded.error());
          if (!isTransient(failure)) return fail(std::move(failure));
          *toSend += read;  // what this try had read goes again
          weather = std::move(failure);
          break;
        }
        sends.cleared();
        done += file.Size;
      }
    }
    if (!weather) break;
    if (auto st = sends.retry(ctx, *weather); !st) return fail(st.error());
  }

  auto after = storeOf(false);
  if (!after.ok()) return fail(*after.error);
  if (!after.value.Ready) return fail("算力舱模型缓存不完整: " + joined(after.value.Missing, ", "));
  return std::move(after.value);
}

}  // namespace dsx
