// prepareDeviceModels: the model files moved from the user's network drive into a pod's model
// store, only those the pod lacks.
//
//   1. The pod is asked with digest checks which files of the hub's file map it holds; a pod
//      that is ready gets nothing (and no progress is reported).
//   2. Each file of role "target", then "draft", in manifest order, is uploaded unless the pod
//      listed other files as missing and not this one (entries compared path-cleaned). A pod
//      that is not ready but lists nothing uploads every file. The first failed upload ends the
//      step with "传输模型文件 <name> 失败: <cause>".
//   3. The pod is asked again without digest checks; unless it is ready now the step fails with
//      "算力舱模型缓存不完整: <missing entries joined by ", ">". Its answer is the result.
//
// Progress covers all files of the map: files skipped count as done, so an upload's reports
// start from the sizes of every file before it, and positions count skipped files too. Each
// report also says how much this step itself has streamed and will stream in all, so that a
// speed and a time left can be told from the bytes that really move.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/artifacts/artifact_deps.hpp"
#include "dsx/catalog/artifact_file.hpp"
#include "dsx/hostbridge/wire.hpp"

namespace dsx {

// The bytes of the files in `files` (by role) that a pod whose model status listed `missing` lacks:
// those listed, or every file when it listed none.
int64_t bytesThePodLacks(const std::map<std::string, std::vector<ArtifactFile>>& files,
                         const std::vector<std::string>& missing);

// One report of the transfer, made while a file streams.
struct TransferReport {
  int64_t done = 0;       // bytes of all model files done: held by the pod, or sent
  int64_t total = 0;      // bytes of all model files
  int64_t position = 0;   // the current file's position among all model files, from 1
  int64_t count = 0;      // number of model files
  std::string_view file;  // the current file's name
  int64_t sent = 0;       // bytes this step has streamed to the pod so far
  int64_t toSend = 0;     // bytes this step streams in all: the files the pod lacks
};
using TransferProgress = std::function<void(const TransferReport&)>;

// provider is already normalised; root is this user's download folder on the drive.
// onProgress may be empty.
Result<ArtifactStatus> prepareDeviceModels(const ArtifactDeps& deps, const Context& ctx,
                                           std::string_view serialNumber, std::string_view userID,
                                           std::string_view provider, std::string_view root,
                                           const TransferProgress& onProgress);

}  // namespace dsx
