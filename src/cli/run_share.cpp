#include "cli/run_share.hpp"

#include <algorithm>
#include <string>

#include "dsx/records/record.hpp"

namespace dsx::cli {

std::optional<int> RunShare::next(const json::Value& record) {
  const auto statusAt = record.find("status");
  const std::string status =
      statusAt != record.end() && statusAt->is_string() ? statusAt->get<std::string>() : "";
  const bool underWay =
      status == kStatusQueued || status == kStatusDeploying || status == kStatusStarting;
  if (underWay && !underWay_) highest_.reset();  // a new run
  underWay_ = underWay;
  if (status == kStatusSucceeded) highest_ = 100;
  const auto told = record.find("overallPercent");
  if (underWay && told != record.end() && told->is_number_integer()) {
    const int percent = std::clamp(told->get<int>(), 0, 100);
    if (percent > 0) highest_ = std::max(highest_.value_or(0), percent);
  }
  return highest_;
}

}  // namespace dsx::cli
