// DeviceListing: the user's pods with whether the model is ready on each, the per-user device
// cache it keeps, and the reachability of the user's finished records it brings up to date. Its
// questions to the host go through PodQuestions, shared with the other screens that ask.
#pragma once

#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/hostbridge/device.hpp"
#include "dsx/hostbridge/device_cache.hpp"
#include "dsx/hostbridge/pod_questions.hpp"
#include "dsx/records/shared_records.hpp"
#include "dsx/timings.hpp"

namespace dsx {

class DeviceListing {
 public:
  DeviceListing(PodQuestions& questions, SharedRecords& records, DeviceCache& cache,
                const Timings& timings)
      : questions_(questions), records_(records), cache_(cache), timings_(timings) {}

  // The user's supported pods with their model readiness. When the host fails, the user's
  // cached list is answered instead; the host's error when there is none. Listing also brings
  // the reachability of the user's finished records up to date.
  Result<std::vector<Device>> list(const Context& ctx, const std::string& userID);

  // Fills in ModelReady: online pods are asked for their model store, all at once and bounded
  // together, the caller's thread waiting; offline pods, and pods whose query fails, fall back to
  // the user's records.
  void refreshModelReady(const Context& ctx, std::vector<Device>& devices,
                         const std::string& userID);

 private:
  // The user has a "succeeded" or "stopped" record for the pod.
  bool hasSuccessfulDeployment(const std::string& serialNumber, const std::string& userID) const;

  PodQuestions& questions_;
  SharedRecords& records_;
  DeviceCache& cache_;
  const Timings& timings_;
};

}  // namespace dsx
