/*
 * Keeps two lookup tables of step words, one for the whole deployment and one for the image step,
 * and turns a word plus a phase percentage into a place on the scale. Callers look up a band, then
 * pass it to bandPercent; an image step does this twice, first on its own scale and then inside
 * the band of "loading". The landmarks are read from the overall table, so moving a band moves
 * them with it.
 */
#include "dsx/startup/progress_bands.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace dsx {

namespace {

using namespace std::chrono_literals;

struct BandedWord {
  std::string_view word;
  ProgressBand band;
};

// An empty step word is a download (hosts may report none while downloading).
constexpr std::array kOverallScale = {
    BandedWord{kStageChecking, {0, 5}},        BandedWord{kStageStopping, {5, 5}},
    BandedWord{kStageDownloading, {10, 25}},   BandedWord{"", {10, 25}},
    BandedWord{kStageVerifying, {35, 5}},      BandedWord{kStageTransferring, {40, 15}},
    BandedWord{kStageLoading, {55, 13}},       BandedWord{kStagePreparingCache, {68, 2}},
    BandedWord{kStageRestoringCache, {70, 2}}, BandedWord{kStagePrepare, {72, 3}},
    BandedWord{kStagePulling, {72, 3}},        BandedWord{kStageStarting, {75, 5}},
    BandedWord{kStageDeploying, {75, 5}},      BandedWord{kStageLoadingWeights, {80, 8}},
    BandedWord{kStageInitializingKV, {88, 6}}, BandedWord{kStageCompilingKernels, {94, 3}},
    BandedWord{kStageHealthCheck, {97, 2}},    BandedWord{kStageWaiting, {97, 2}},
};

// Words of the archive download and of the load, as the image step reports them.
constexpr std::array kImageStepScale = {
    BandedWord{"queued", {0, 0}},         BandedWord{"checking", {0, 0}},
    BandedWord{"downloading", {0, 45}},   BandedWord{"", {0, 45}},
    BandedWord{"verifying", {45, 5}},     BandedWord{"downloaded", {50, 0}},
    BandedWord{"completed", {50, 0}},     BandedWord{"succeeded", {50, 0}},
    BandedWord{"transferring", {50, 35}}, BandedWord{"loading", {85, 15}},
};

const std::array<StartupStage, 5> kStartupStages = {{
    {kStageStarting, "启动AI模型", 30s},
    {kStageLoadingWeights, "加载AI模型权重", 150s},
    {kStageInitializingKV, "初始化 KV Cache", 420s},
    {kStageCompilingKernels, "编译 CUDA 内核", 600s},
    {kStageHealthCheck, "等待模型服务健康检查", 300s},
}};

}  // namespace

// The match is exact, so reported phases have to be trimmed and lower-cased by the caller.
std::optional<ProgressBand> overallBand(std::string_view word) {
  for (const auto& entry : kOverallScale) {
    if (entry.word == word) return entry.band;
  }
  return std::nullopt;
}

std::optional<ProgressBand> imageStepBand(std::string_view word) {
  for (const auto& entry : kImageStepScale) {
    if (entry.word == word) return entry.band;
  }
  return std::nullopt;
}

ProgressBand startupBand(std::string_view word) {
  // Start-up reports live in the start-up part of the scale, from the image pull on.
  const ProgressBand pull = *overallBand(kStagePulling);
  // "pulling" starts at 72, so "loading" at 55 has a band but is not a start-up word and gets that
  // of "starting", 75 to 80.
  auto band = overallBand(word);
  return band && band->start >= pull.start ? *band : *overallBand(kStageStarting);
}

// With "loading" at 55/13, phase 50 gives 55 + 650 / 100 = 61. Multiplying before dividing
// matters: 50 / 100 alone would be 0.
int64_t bandPercent(ProgressBand band, int64_t phase) {
  return std::clamp<int64_t>(band.start + band.width * phase / 100, 0, 100);
}

int64_t belowCompletion(int64_t overall) {
  overall = std::clamp<int64_t>(overall, 0, 100);
  return overall == 100 ? 99 : overall;
}

// The landmarks dereference the lookup unchecked, so the words they name must keep a row in the
// overall table.
int64_t queuedPercent() {
  return overallBand(kStageDownloading)->start;
}
int64_t downloadedPercent() {
  return overallBand(kStageTransferring)->start;
}
int64_t imageLoadedPercent() {
  return overallBand(kStagePreparingCache)->start;
}

std::span<const StartupStage> startupStages() {
  return kStartupStages;
}

const StartupStage& startupStageOrStarting(std::string_view word) {
  int index = startupStageIndex(word);
  // Index 0, an unknown word, and index 1 both land on the first entry, so "starting" has to stay
  // first in the table.
  return kStartupStages[index == 0 ? 0 : index - 1];
}

int startupStageIndex(std::string_view word) {
  for (size_t i = 0; i < kStartupStages.size(); ++i) {
    if (kStartupStages[i].word == word) return static_cast<int>(i) + 1;
  }
  return 0;
}

}  // namespace dsx
