// The deployment progress model: how the reports of the work become the record's overall
// percentage, phase percentage, stage word and status line.
//
// Pure functions, plus the two record changes that apply them. Artifact snapshots
// (ArtifactProgress) are placed on the overall scale by their phase word; service start-up
// reports (HostServiceDeployStatus) land in one of six start-up stages whatever words the host
// used. The record update keeps progress from falling and stages from moving back, so nothing
// here compares with earlier values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dsx/artifacts/artifact_progress.hpp"
#include "dsx/catalog/runtime_image.hpp"
#include "dsx/hostbridge/wire.hpp"
#include "dsx/records/record.hpp"

namespace dsx {

// The runtime image archive being fetched onto the network drive.
inline constexpr std::string_view kImageArchiveDownloadMessage = "下载运行镜像归档到网盘";

struct StageProgress {
  std::string stage;
  std::string message;
  int64_t overall = 0;
  int64_t phase = 0;
};

// ---- artifact snapshots ----------------------------------------------------------------------

// The percentage within the snapshot's own step: the byte counts of a measured download,
// verification or transfer, else the reported percentage (clamped).
int64_t phaseProgressPercent(const ArtifactProgress& p);
// The overall percentage of a snapshot on the deployment's scale. The runtime image step under
// way (archive download, copy, load: a "runtime-image" file entry, not yet loaded) lies in the
// band of "loading" by its place on the image step's scale (imageStepBand); the wait for the
// artifact token ("artifact_turn") where the download begins.
int64_t deploymentAggregateProgress(const ArtifactProgress& p);
// The record's stage, status line and percentages for a snapshot. The runtime image step under
// way shows stage "loading" whatever it does, with the phase percentage of the whole image step
// (so that neither falls back when it goes from download to copy to load, which all come after
// the model transfer); the artifact token's wait shows stage "downloading" with its message.
StageProgress deploymentProgressStageMessage(const ArtifactProgress& p);
// Some file entry has this role (trimmed, letter case ignored).
bool artifactProgressHasRole(std::string_view role, const ArtifactProgress& p);
// The snapshot is about model files rather than the runtime image or the cache.
bool artifactProgressIsModel(const ArtifactProgress& p);
// A finished snapshot rewritten as the start of what comes next, so the record moves on: the
// runtime image's (the pull when the image is in the pod, else its transfer); the model
// download's (the transfer to the pod, at 0 bytes with no speed).
ArtifactProgress normalizeArtifactProgressForDeployment(ArtifactProgress p,
                                                        const RuntimeImageDescriptor& image);

// The deployment pipeline's change for an artifact snapshot.
void applyArtifactProgress(DeploymentRecord& r, const ArtifactProgress& p,
                           const RuntimeImageDescriptor& image);

// ---- service start-up reports ----------------------------------------------------------------

// A start-up report placed into loading_weights, initializing_kv, compiling_kernels,
// health_check, pulling or starting, with its message and percentages (overall never 100).
StageProgress deploymentServiceStageMessage(const HostServiceDeployStatus& s);

// The phase percentage behind an overall percentage within the band of stage (exact word;
// words outside the start-up get the band of "starting").
int64_t aggregatePhaseProgress(std::string_view stage, int64_t overall);

// Who applies a start-up report decides when its figures count as estimates: the pipeline also
// when the report has no byte counts, the restart only when the report says so.
enum class EstimatedRule { Pipeline, Restart };
// The change for a start-up report.
void applyServiceStatus(DeploymentRecord& r, const HostServiceDeployStatus& s, EstimatedRule rule);

}  // namespace dsx
