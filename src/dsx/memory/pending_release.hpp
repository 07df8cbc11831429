// PendingRelease: what our own model service, stopped a moment ago, may still be giving back on a
// pod, and what the pod held besides its processes when it was stopped.
#pragma once

#include <cstdint>
#include <optional>

namespace dsx {

struct PendingRelease {
  int64_t bytes = 0;  // what the stopped service held; 0 when none was stopped lately
  // The pod's memory in use that no listed process accounted for, read just before the stop: the
  // pod's own (system) memory, which never comes back. Unknown when it could not be read.
  std::optional<int64_t> unlistedBefore{};
};

}  // namespace dsx
