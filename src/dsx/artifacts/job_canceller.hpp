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
// thread is detached. This object owns every cancel thread; finished ones are joined whenever a
// new request is sent, and the destructor joins the rest, which takes at most jobCancelTimeout
// (each request's context ends by then and aborts its call). The requests use the HostBridge the
// caller captured, so the owner destroys this object before the HostBridge.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/timings.hpp"

namespace dsx {

// One cancel request, sent under the context it is given.
using CancelCall = std::function<void(const Context&)>;

class JobCanceller {
 public:
  explicit JobCanceller(const Timings& timings);
  ~JobCanceller();  // joins every request still in flight
  JobCanceller(const JobCanceller&) = delete;
  JobCanceller& operator=(const JobCanceller&) = delete;

  // Starts call on its own thread under a fresh context of jobCancelTimeout and returns at once.
  void send(CancelCall call);

  // Waits until every request sent so far has ended.
  void drain();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // Takes the workers that have finished (all of them when every is true) out of the list.
  std::list<std::unique_ptr<Worker>> takeWorkers(bool every);

  const Timings& timings_;
  std::mutex mu_;  // guards workers_; never held while joining
  std::list<std::unique_ptr<Worker>> workers_;
};

// The wait between two polls of a host job: Timings::jobPoll, or until ctx ends. When ctx ends
// first, the job is abandoned: cancel goes out through canceller and ctx's error is returned
// without waiting for it.
Status waitForNextPoll(const Context& ctx, const Timings& timings, JobCanceller& canceller,
                       CancelCall cancel);

}  // namespace dsx
