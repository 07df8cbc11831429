#include "dsx/pipeline/run_figures.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/read_file.hpp"

namespace dsx {

namespace {

constexpr std::string_view kFileName = "run-figures.json";

// Beyond these a figure is not a measurement but a corrupt or hand-edited file: no step of a run
// takes more than a day, and no link moves more than 100 GB a second, or so little that the
// model's files would take longer than a day.
constexpr double kMaxStepSeconds = 24 * 3600;
constexpr int64_t kMaxBytesPerSecond = 100'000'000'000;

// figures with every implausible value dropped (left as "never measured"), each named in a log
// line that says where it came from; below slowest B/s the model would take more than a day.
MeasuredFigures plausible(MeasuredFigures figures, int64_t slowest, std::string_view from) {
  auto drop = [&](std::string_view name, auto& value) {
    logLine("run figures: " + std::string(name) + " " + json::encode(json::Value(value)) +
            " from " + std::string(from) + " is not plausible; dropped");
    value = {};
  };
  // 0 is "never measured", not a speed.
  if (figures.TransferBytesPerSecond != 0 && (figures.TransferBytesPerSecond < slowest ||
                                              figures.TransferBytesPerSecond > kMaxBytesPerSecond))
    drop("transferBytesPerSecond", figures.TransferBytesPerSecond);
  for (auto [name, seconds] : {std::pair{"imageSeconds", &figures.ImageSeconds},
                               {"imageWithArchiveSeconds", &figures.ImageWithArchiveSeconds},
                               {"cacheSeconds", &figures.CacheSeconds},
                               {"memoryReleaseSeconds", &figures.MemoryReleaseSeconds},
                               {"startupSeconds", &figures.StartupSeconds}}) {
    if (!std::isfinite(*seconds) || *seconds < 0 || *seconds > kMaxStepSeconds)
      drop(name, *seconds);
  }
  return figures;
}

}  // namespace

RunFigures::RunFigures(std::string dataDir, int64_t modelBytes)
    : path_(dataDir.empty() ? std::string() : dataDir + "/" + std::string(kFileName)),
      slowest_(std::max<int64_t>(1, modelBytes / static_cast<int64_t>(kMaxStepSeconds))) {
  if (path_.empty()) return;
  auto text = readWholeFile(path_);
  if (!text) return;
  MeasuredFigures read;
  if (json::decodeFirst(*text, read, json::Mode::Lenient))
    figures_ = plausible(read, slowest_, path_);
}

MeasuredFigures RunFigures::figures() const {
  std::lock_guard lock(mu_);
  return figures_;
}

void RunFigures::note(const MeasuredFigures& taken) {
  const MeasuredFigures measured = plausible(taken, slowest_, "a run");
  if (measured.TransferBytesPerSecond <= 0 && measured.ImageSeconds <= 0 &&
      measured.ImageWithArchiveSeconds <= 0 && measured.CacheSeconds <= 0 &&
      measured.MemoryReleaseSeconds <= 0 && measured.StartupSeconds <= 0) {
    return;  // nothing measured: nothing to write
  }
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (measured.TransferBytesPerSecond > 0)
      figures_.TransferBytesPerSecond = measured.TransferBytesPerSecond;
    if (measured.ImageSeconds > 0) figures_.ImageSeconds = measured.ImageSeconds;
    if (measured.ImageWithArchiveSeconds > 0)
      figures_.ImageWithArchiveSeconds = measured.ImageWithArchiveSeconds;
    if (measured.CacheSeconds > 0) figures_.CacheSeconds = measured.CacheSeconds;
    if (measured.MemoryReleaseSeconds > 0)
      figures_.MemoryReleaseSeconds = measured.MemoryReleaseSeconds;
    if (measured.StartupSeconds > 0) figures_.StartupSeconds = measured.StartupSeconds;
    if (path_.empty()) return;
    text = json::encodeIndented(json::toJSON(figures_)) + "\n";
  }
  // Two runs ending together may both write; each file is whole (a fresh temporary name each
  // time), and the older figures may win, which an estimate can afford.
  if (auto written = replaceFileAtomically(path_, text, ".run-figures-XXXXXX.json"); !written) {
    logLine("run figures: " + written.error().error.text());
  }
}

}  // namespace dsx
