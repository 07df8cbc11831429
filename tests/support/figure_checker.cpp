/*
 * Each record event is checked first against itself and then against what its id's entry in runs_
 * remembers from the event before. Broken rules are added to violations_ as text and checking goes
 * on, so one event can yield several. The entry is updated last, which makes results depend on
 * events being fed in arrival order.
 */
#include "support/figure_checker.hpp"

#include "core/numbers.hpp"

namespace dsx::testing {

namespace {

constexpr int64_t kDay = 24 * 3600;
constexpr std::string_view kStallText = "传输已停滞";

}  // namespace

void FigureChecker::add(const std::string& id, const std::string& event, std::string_view rule,
                        const std::string& what) {
  violations_.push_back("record " + id + ", event " + event + ": " + std::string(rule) + ": " +
                        what);
}

void FigureChecker::record(const json::Value& r, Clock::time_point at, const std::string& eventID) {
  if (!r.is_object()) return;
  const std::string id = r.value("id", "");
  const std::string status = r.value("status", "");
  const std::string stage = r.value("stage", "");
  const bool underWay = status == "deploying" || status == "starting";
  const bool hasPercent = r.contains("overallPercent");
  const bool hasEta = r.contains("overallEtaSeconds");
  const int percent = r.value("overallPercent", 0);
  const int64_t overall = r.value("overallEtaSeconds", int64_t{0});
  const int64_t step = r.value("etaSeconds", int64_t{0});
  const int64_t current = r.value("currentBytes", int64_t{0});
  const int64_t total = r.value("totalBytes", int64_t{0});
  const std::string message = r.value("message", "");

  if (overall > kDay || step > kDay) {
    add(id, eventID, "beyond-a-day",
        "overallEtaSeconds " + std::to_string(overall) + ", etaSeconds " + std::to_string(step));
  }
  // An absent figure reads as 0, so the two are compared only when both are positive.
  if (step > 0 && overall > 0 && step > overall) {
    add(id, eventID, "step-beyond-run",
        "etaSeconds " + std::to_string(step) + " > overallEtaSeconds " + std::to_string(overall));
  }

  // An id not seen before gets a default entry with underWay false, so its first event starts a
  // run and is not compared with an earlier one.
  Run& run = runs_[id];
  const bool sameRun = run.underWay && underWay;
  const bool stalled = message.find(kStallText) != std::string::npos;
  if (stalled && total <= 0) {
    add(id, eventID, "false-stall", "a stall said on a step that counts no bytes: " + message);
  } else if (stalled && sameRun && run.stage == stage && run.currentBytes != current) {
    add(id, eventID, "false-stall",
        "a stall said while the bytes moved from " + std::to_string(run.currentBytes) + " to " +
            std::to_string(current));
  }
  if (sameRun) {
    // The told flags stay set for the whole run, so every later event that lacks the figure is
    // reported again.
    if ((run.toldPercent && !hasPercent) || (run.toldEta && !hasEta)) {
      add(id, eventID, "figure-lost",
          std::string(hasPercent ? "" : "overallPercent ") + (hasEta ? "" : "overallEtaSeconds ") +
              "missing in " + status + "/" + stage);
    }
    if (hasPercent && percent < run.percent) {
      add(id, eventID, "percent-back",
          "overallPercent " + std::to_string(run.percent) + " → " + std::to_string(percent));
    }
    if (at - run.lastChange > stillLimit_) {
      add(id, eventID, "standing-still",
          "no change for " + std::to_string(secondsOf(at - run.lastChange)) + " s after event " +
              run.lastEvent);
    }
  }
  // The reset must come after the checks, which need the previous values, and before the update,
  // so that nothing from an older run leaks into the new one.
  if (!sameRun) run = Run{};
  run.underWay = underWay;
  run.toldPercent = run.toldPercent || hasPercent;
  run.toldEta = run.toldEta || hasEta;
  // Keeps the highest percent of the run: after 40, both 30 and then 35 are reported against 40.
  // An event without the figure counts as 0 and leaves the maximum alone.
  run.percent = std::max(run.percent, percent);
  run.stage = stage;
  run.currentBytes = current;
  run.lastChange = at;
  run.lastEvent = eventID;
}

void FigureChecker::records(const std::vector<http::ServerEvent>& events,
                            const std::vector<Clock::time_point>& arrivals) {
  for (size_t i = 0; i < events.size() && i < arrivals.size(); ++i) {
    if (events[i].type != "record") continue;
    // Data that fails to parse becomes a null value, which record() ignores. The number after # is
    // the position among all events, not just the record ones.
    record(json::parse(events[i].data).value_or(json::Value()), arrivals[i],
           "#" + std::to_string(i) + (events[i].hasID ? " (id " + events[i].lastID + ")" : ""));
  }
}

void FigureChecker::gap() {
  runs_.clear();
}

std::string FigureChecker::report() const {
  std::string out;
  for (const auto& v : violations_)
    out += v + "\n";
  return out;
}

}  // namespace dsx::testing
