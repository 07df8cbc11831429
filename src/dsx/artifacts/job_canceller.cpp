#include "dsx/artifacts/job_canceller.hpp"

namespace dsx {

JobCanceller::JobCanceller(const Timings& timings) : timings_(timings) {}

JobCanceller::~JobCanceller() {
  drain();
}

std::list<std::unique_ptr<JobCanceller::Worker>> JobCanceller::takeWorkers(bool every) {
  std::list<std::unique_ptr<Worker>> taken;
  std::lock_guard lock(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (every || (*it)->done) taken.splice(taken.end(), workers_, it);
    it = next;
  }
  return taken;
}

void JobCanceller::send(CancelCall call) {
  for (auto& finished : takeWorkers(false))
    finished->thread.join();

  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  auto timeout = timings_.jobCancelTimeout;
  {
    std::lock_guard lock(mu_);
    workers_.push_back(std::move(worker));
    // Started under the lock so that drain() never sees a worker without its thread.
    w->thread = std::thread([w, timeout, call = std::move(call)] {
      auto [ctx, cancel] = Context::withTimeout(Context(), timeout);
      call(ctx);
      cancel();
      w->done = true;
    });
  }
}

void JobCanceller::drain() {
  for (auto& worker : takeWorkers(true))
    worker->thread.join();
}

Status waitForNextPoll(const Context& ctx, const Timings& timings, JobCanceller& canceller,
                       CancelCall cancel) {
  auto waited = ctx.sleep(timings.jobPoll);
  if (!waited) canceller.send(std::move(cancel));
  return waited;
}

}  // namespace dsx
