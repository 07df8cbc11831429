// HostJobs: the host work a run has under way (a download onto the network drive, an image load
// into a pod, the stop of services for memory, the model service's deploy), kept with the run's
// record so that a run taken up again after a restart of the service follows what the host still
// does instead of starting it again.
//
// Each piece of work is kept under its step's name (kJobModelDownload, ...) with what identifies
// it on the host: a job id, or for the deploy the Unix second it was sent. It is kept from its
// start until the step has seen it end. A run that stops because the service stops (leaving())
// leaves its work going on the host; any other end of the wait cancels a job still going
// (HostJobWatch).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace dsx {

inline constexpr std::string_view kJobModelDownload = "model-download";
inline constexpr std::string_view kJobImageDownload = "image-download";
inline constexpr std::string_view kJobCacheDownload = "cache-download";
inline constexpr std::string_view kJobImageLoad = "image-load";
inline constexpr std::string_view kJobServiceDeploy = "service-deploy";
// The services the memory step asked the pod to stop, comma-separated.
inline constexpr std::string_view kJobMemoryStop = "memory-stop";

class HostJobs {
 public:
  virtual ~HostJobs() = default;
  // What identifies the step's work on the host, when the run has it under way.
  virtual std::optional<std::string> find(std::string_view step) const = 0;
  // When the step's work was asked for, when the run has it under way and that is known.
  virtual std::optional<Time> sentAt(std::string_view step) const = 0;
  virtual void started(std::string_view step, const std::string& id) = 0;
  virtual void ended(std::string_view step) = 0;
  // Whether the run stops because the service stops, its record still under way: the run goes on
  // after the restart, so its work on the host is left going.
  virtual bool leaving() const = 0;
};

}  // namespace dsx
