#include "dsx/metrics/step_timer.hpp"

#include <array>
#include <cstdio>

#include "core/metrics/histogram.hpp"
#include "dsx/metrics/service_metrics.hpp"

namespace dsx {

namespace {

constexpr std::array<std::string_view, 8> kSteps = {kStepDownload, kStepVerify, kStepTransfer,
                                                    kStepImage,    kStepCache,  kStepMemory,
                                                    kStepStartup,  kStepHealth};
constexpr std::array<std::string_view, 3> kStepOutcomes = {kOutcomeSucceeded, kOutcomeFailed,
                                                           kOutcomeCanceled};

// The step histograms, resolved once.
struct StepSeries {
  StepSeries() {
    for (size_t s = 0; s < kSteps.size(); ++s) {
      for (size_t o = 0; o < kStepOutcomes.size(); ++o)
        series[s][o] = &serviceMetrics().stepSeconds.with({kSteps[s], kStepOutcomes[o]});
    }
  }
  metrics::Histogram* of(std::string_view step, std::string_view outcome) const {
    for (size_t s = 0; s < kSteps.size(); ++s) {
      for (size_t o = 0; o < kStepOutcomes.size(); ++o) {
        if (kSteps[s] == step && kStepOutcomes[o] == outcome) return series[s][o];
      }
    }
    return nullptr;
  }
  std::array<std::array<metrics::Histogram*, kStepOutcomes.size()>, kSteps.size()> series{};
};

}  // namespace

StepTimer::StepTimer(DeploymentSubject subject, std::string_view kind)
    : subject_(std::move(subject)), kind_(kind) {}

StepTimer::~StepTimer() {
  end(kOutcomeFailed);
}

void StepTimer::begin(std::string_view step) {
  if (open_ && open_->step == step) return;
  end(kOutcomeSucceeded);
  open_ = Open{std::string(step), SteadyClock::now()};
  logDeploymentEvent("step started", subject_, {{"kind", kind_}, {"step", step}});
}

void StepTimer::end(std::string_view outcome) {
  if (!open_) return;
  static const StepSeries series;
  const Open ended = std::move(*open_);
  open_.reset();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - ended.start).count();
  if (metrics::Histogram* h = series.of(ended.step, outcome)) h->observe(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  logDeploymentEvent(
      "step finished", subject_,
      {{"kind", kind_}, {"step", ended.step}, {"outcome", outcome}, {"seconds", text}});
}

void StepTimer::end(bool ok, const Context& ctx) {
  if (ok) return end(kOutcomeSucceeded);
  auto err = ctx.err();
  end(err && err->isCanceled() ? kOutcomeCanceled : kOutcomeFailed);
}

}  // namespace dsx
