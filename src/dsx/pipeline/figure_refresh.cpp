/*
 * Runs one background task that sleeps an interval, then refreshes the record's figures, until its
 * context ends or a refresh returns false.
 */
#include "dsx/pipeline/figure_refresh.hpp"

#include "core/log.hpp"

namespace dsx {

FigureRefresh::FigureRefresh(RunState& state, std::string id, const Context& runCtx,
                             SteadyClock::duration every)
    : task_(runCtx) {
  // state is captured by reference, so it must outlive this object.
  auto refresh = [&state, id, every](const Context& ctx) {
    while (ctx.sleep(every)) {
      if (!state.refreshFigures(id)) return;
    }
  };
  if (auto started = task_.start("figures", refresh); !started) {
    logLine("deployment " + id +
            ": its figures are refreshed only as it reports: " + started.error().text());
  }
}

}  // namespace dsx
