// JobCanceller: tells the host to stop jobs the service has stopped waiting for.
//
// When a deployment's context ends while it waits between two polls of a host job (a download
// onto the network drive, an image load into a pod), the job is abandoned: the host is asked to
// cancel it, and the deployment gets the context's error at once. The cancel request must still
// go out although the deployment's context has ended, and must not hold up the deployment's end
// for its own time-out. So each cancel request runs on a thread of its own, under a fresh context
// that ends after Timings::jobCancelTimeout and does not derive from the ended one; its outcome
// is ignored.
//
// Why a thread per request, owned here: the caller returns without waiting for the host, yet no
// thread is detached. This object's TaskGroup owns every cancel thread; the destructor joins
// those still running, which takes at most jobCancelTimeout (each request's context ends by then
// and aborts its call). The requests use the HostBridge the caller captured, so the owner
// destroys this object before the HostBridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "dsx/timings.hpp"

namespace dsx {

// One cancel request, sent under the context it is given.
using CancelCall = std::function<void(const Context&)>;

class JobCanceller {
 public:
  explicit JobCanceller(const Timings& timings) : timings_(timings) {}
  // Destroying it joins every request still in flight.

  // Starts call on its own thread under a fresh context of jobCancelTimeout and returns at once.
  void send(CancelCall call);

  // Waits until every request sent so far has ended.
  void drain() { requests_.wait(); }
  // The same, until deadline at the latest (shutdown); true when none is left.
  bool drain(SteadyClock::time_point deadline) { return requests_.join(deadline).empty(); }

 private:
  const Timings& timings_;
  std::atomic<uint64_t> sent_{0};  // names the requests in the group
  TaskGroup requests_;
};

}  // namespace dsx
