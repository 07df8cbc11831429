// Reading the host's start-up progress records of the model service, and estimating progress
// where the host says too little. Pure functions; the deploy step and the health wait
// (service_deploy.hpp) and the start-up sequencer use them.
//
// Start-up takes many minutes (weights, KV cache, CUDA kernels) and hosts report it only in
// part, so a report that says little is replaced by an estimate from the time since the deploy
// step began, following the expected durations of the start-up stages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "dsx/catalog/model_service.hpp"
#include "dsx/hostbridge/wire.hpp"

namespace dsx {

// Status word of a status made up from elapsed time rather than reported by the host.
inline constexpr std::string_view kServiceStatusEstimated = "estimated";

using Elapsed = std::chrono::steady_clock::duration;

// The stage is (trimmed, lower-cased) failed, canceled, cancelled or error, or so is the status.
bool serviceDeployStatusFailed(const HostServiceDeployStatus& s);
// The stage is completed, failed or canceled, or the status is complete, failed, canceled or
// error (normalised the same way).
bool serviceDeployStatusTerminal(const HostServiceDeployStatus& s);
// The record is terminal and both its start and finish (Unix seconds, both set) lie no earlier
// than 30 s before deployStart (which must be set). Older records are left from earlier runs.
bool serviceProgressBelongsToDeployment(const Time& deployStart, const HostServiceDeployStatus& s);
// When the record is a failure of this deployment: its error, else its message, else
// "模型服务启动失败", as a host message.
std::optional<Error> serviceDeploymentFailure(const Time& deployStart,
                                              const HostServiceDeployStatus& s);

// A start-up stage word named by the (normalised) stage or by the search text (lower-cased):
// loading_weights, initializing_kv, compiling_kernels, health_check; empty when none.
std::string explicitServiceStartupPhase(std::string_view stage, std::string_view search);

// The status template of an estimate: status "estimated", aggregate, estimated; nothing else.
HostServiceDeployStatus estimatedServiceStatus();

struct ServiceEstimate {
  std::string stage;
  std::string message;
  int64_t overall = 0;
  int64_t phase = 0;  // not clamped
};
// Progress from elapsed time alone: each start-up stage lasts its expected duration; after the
// last of them, "health_check" at 50 % (overall 98).
ServiceEstimate estimatedServiceProgress(Elapsed elapsed);
// estimatedServiceProgress as a status for the record (the template, filled in).
HostServiceDeployStatus estimatedServiceStatusAt(Elapsed elapsed, std::string_view serviceID);

// The host's own phase percentage pulled towards 95 as the phase's expected time passes.
HostServiceDeployStatus estimatedExplicitServiceProgress(std::string_view phase, Elapsed elapsed,
                                                         const HostServiceDeployStatus& s);

// What to report instead of a host record that says too little; nullopt reports it unchanged.
std::optional<HostServiceDeployStatus> coarseServiceProgressEstimate(
    Elapsed elapsed, const HostServiceDeployStatus& s);

// The text a failed start shows: the 45-minute message for a deadline (unless the text shows
// the service crashed), else the trimmed text.
std::string serviceStartupFailure(std::string_view text, const Error& err);

}  // namespace dsx
