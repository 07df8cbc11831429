/*
 * Turns successive forms of one record into a percentage that never falls while the record stays
 * queued, deploying or starting.
 */
#include "cli/run_share.hpp"

#include <algorithm>
#include <string>

#include "cli/answer_fields.hpp"
#include "dsx/records/record.hpp"

namespace dsx::cli {

std::optional<int> RunShare::next(const json::Value& record) {
  const std::string status = textOf(record, "status");
  const bool underWay =
      status == kStatusQueued || status == kStatusDeploying || status == kStatusStarting;
  if (underWay && !underWay_) highest_.reset();  // a new run
  underWay_ = underWay;
  if (status == kStatusSucceeded) highest_ = 100;
  const auto told = std::clamp<int64_t>(numberOf(record, "overallPercent"), 0, 100);
  // Told 40, then 0, then 35 in one run, this yields 40 each time; a leading 0 leaves it empty.
  if (underWay && told > 0) highest_ = std::max(highest_.value_or(0), static_cast<int>(told));
  return highest_;
}

}  // namespace dsx::cli
