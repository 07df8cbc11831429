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

}  // namespace dsx
