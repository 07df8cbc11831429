/*
 * Recognizes three exact mode names and gives them all the same release image, so the choice of
 * mode does not affect the image.
 */
#include "dsx/config/deployment_mode.hpp"

#include "dsx/catalog/runtime_image.hpp"

namespace dsx::config {

bool DeploymentMode::Valid() const {
  return value_ == kModeSingleStream || value_ == kModeMultiConcurrency || value_ == kModeCustom;
}

std::string DeploymentMode::Image() const {
  return Valid() ? releaseImageReference() : std::string();
}

}  // namespace dsx::config
