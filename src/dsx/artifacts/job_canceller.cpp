#include "dsx/artifacts/job_canceller.hpp"

#include <string>

namespace dsx {

void JobCanceller::send(CancelCall call) {
  auto timeout = timings_.jobCancelTimeout;
  // The request's own context is fresh: the group's task context is not used, since the request
  // must go out whatever ended before it. A request that cannot get a thread is dropped; the
  // host gives up on an abandoned job by itself.
  (void)requests_.start("cancel-" + std::to_string(sent_++),
                        [timeout, call = std::move(call)](const Context&) {
                          auto [ctx, cancel] = Context::withTimeout(Context(), timeout);
                          call(ctx);
                          cancel();
                        });
}

void abandonIfEnded(const Context& ctx, JobCanceller& canceller, CancelCall cancel) {
  if (ctx.done()) canceller.send(std::move(cancel));
}

Status waitForNextPoll(const Context& ctx, const Timings& timings, JobCanceller& canceller,
                       CancelCall cancel) {
  auto waited = ctx.sleep(timings.jobPoll);
  if (!waited) abandonIfEnded(ctx, canceller, std::move(cancel));
  return waited;
}

}  // namespace dsx
