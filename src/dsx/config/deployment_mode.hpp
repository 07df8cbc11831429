// DeploymentMode: the mode named by a deployment request.
//
// The older request form named one of two modes; the current form always records "custom".
#pragma once

#include <string>
#include <string_view>

namespace dsx::config {

inline constexpr std::string_view kModeSingleStream = "single-stream";
inline constexpr std::string_view kModeMultiConcurrency = "multi-concurrency";
inline constexpr std::string_view kModeCustom = "custom";

class DeploymentMode {
 public:
  DeploymentMode() = default;
  explicit DeploymentMode(std::string value) : value_(std::move(value)) {}

  const std::string& str() const { return value_; }

  // True for exactly "single-stream", "multi-concurrency" and "custom" (no trimming, case
  // matters).
  bool Valid() const;

  // The runtime image every valid mode runs: the release image. Empty for other values.
  std::string Image() const;

  friend bool operator==(const DeploymentMode&, const DeploymentMode&) = default;

 private:
  std::string value_;
};

}  // namespace dsx::config
