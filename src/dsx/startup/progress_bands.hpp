// The overall scale of a deployment: every step owns a fixed band of the record's percentage,
// and the start-up stages of the model service, with their texts and expected durations.
//
// Both tables live here and nowhere else; the progress model, the service start-up estimates
// and the start-up sequencer read them. No band reaches 100: only completing a deployment does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "dsx/records/record.hpp"

namespace dsx {

struct ProgressBand {
  int64_t start = 0;
  int64_t width = 0;
};

// The band of a step word as the record shows it ("checking" 0/5 ... "health_check" 97/2); an
// empty word is a download. nullopt for words without a band (queued, finished or failed
// steps, unknown words).
std::optional<ProgressBand> overallBand(std::string_view word);

// The band of a start-up report's stage word: its own when it is a word of the service's
// start-up (image pull to health check), else the band of "starting".
ProgressBand startupBand(std::string_view word);

// The runtime image step's own scale, in percent of the whole step (which the record shows in
// the band of "loading"): the archive fetched onto the network drive when the drive lacks it
// (queued and checked at 0, downloaded 0–45, verified 45–50, done at 50), copied from the drive
// into the pod ("transferring" 50–85), its layers loaded ("loading" 85–100). A step that finds
// the archive on the drive starts at the copy. nullopt for words outside the image step.
std::optional<ProgressBand> imageStepBand(std::string_view word);

// start + width × phase / 100, truncated, clamped to 0..100.
int64_t bandPercent(ProgressBand band, int64_t phase);

// A start-up report's overall percentage, clamped to 0..100 and never 100: only completing a
// deployment shows 100.
int64_t belowCompletion(int64_t overall);

// Landmarks on the scale where steps hand over: waiting in the queue sits where the download
// begins, downloaded files where the transfer to the pod begins, an image already in the pod
// where the cache begins.
int64_t queuedPercent();
int64_t downloadedPercent();
int64_t imageLoadedPercent();

// One stage of the model service's start-up, in the order they happen.
struct StartupStage {
  std::string_view word;
  std::string_view message;       // what the record says while it lasts
  std::chrono::seconds expected;  // how long it usually takes
  ProgressBand band() const { return startupBand(word); }
};

// "starting", "loading_weights", "initializing_kv", "compiling_kernels", "health_check".
std::span<const StartupStage> startupStages();
// The stage with this exact word; any other word gives "starting".
const StartupStage& startupStageOrStarting(std::string_view word);
// 1-based position of the exact word among the stages, 0 when it is none of them.
int startupStageIndex(std::string_view word);

}  // namespace dsx
