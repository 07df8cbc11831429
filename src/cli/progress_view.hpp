// ProgressView: deployments as the terminal client shows them while it follows the event stream.
//
// Live (standard output is a terminal): one bar per deployment, redrawn in place on each change:
// the pod, the bar and percentage (the share of the run done, RunShare: never lower than before
// in the same run, none until the run tells it), the stage, the time left for the whole
// deployment, the message, and the step's speed and time left when the record has them; each
// line cut to the terminal's width. Otherwise: one line per change, with the time, so the output
// can be read by a program or kept in a log.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/run_share.hpp"
#include "core/json.hpp"

namespace dsx::cli {

class ProgressView {
 public:
  ProgressView(bool live, std::FILE* out);

  // A record's new form; shown as a bar (or line) from then on.
  void show(const json::Value& record);
  // The record is gone: live, its bar stays with "deleted"; otherwise one line.
  void removed(const std::string& id);
  // Live: a line under the bars (such as "the service cannot be reached") until the next record
  // comes; otherwise one line on standard error.
  void notice(const std::string& text);

  // The one-line forms with the percentage to draw (none: no percentage, an empty bar).
  static std::string bar(const json::Value& record, std::optional<int> percent, int columns);
  static std::string line(const json::Value& record, std::optional<int> percent);
  // A record seen once, as the actions print their answer.
  static std::string line(const json::Value& record) { return line(record, RunShare::of(record)); }

 private:
  struct Shown {
    json::Value record;
    RunShare share;
    std::optional<int> percent;
  };
  void redraw();

  bool live_;
  std::FILE* out_;
  std::vector<std::string> order_;      // ids in the order they first appeared
  std::map<std::string, Shown> shown_;  // by id
  std::string notice_;                  // live: shown under the bars until the next show
  int drawn_ = 0;                       // lines of the last drawing
};

// A short Chinese label of where a record stands: its stage while work goes on, its status once
// it has ended (the message says the rest); an unknown word as it is.
std::string stageLabel(const json::Value& record);

// What a succeeded record's live serviceState says in plain words ("" while the service runs or
// nothing is known).
std::string serviceStateText(const json::Value& record);

// The terminal's width in columns (80 when it cannot be told).
int terminalColumns(std::FILE* out);
// Human forms: "12.3 MB/s", "3 分 20 秒".
std::string byteRate(int64_t bytesPerSecond);
std::string duration(int64_t seconds);
// A time left in rough Chinese words: "不到 1 分钟", "约 4 分钟", "约 1 小时 5 分钟".
std::string roughDuration(int64_t seconds);
// text cut to at most columns display columns (East Asian wide characters count two).
std::string fitColumns(const std::string& text, int columns);
// text followed by the spaces that make it at least columns display columns wide.
std::string padColumns(const std::string& text, int columns);

}  // namespace dsx::cli
