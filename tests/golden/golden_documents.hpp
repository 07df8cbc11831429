// The hand-written golden documents under tests/golden, read as text or as JSON.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json.hpp"
#include "support/test_support.hpp"

namespace dsx::testing {

// The text of tests/golden/<name>, for example "hostbridge/requests/health_request.json".
inline std::string goldenText(const std::string& name) {
  std::string text = readFile(std::string(DSX_GOLDEN_DIR) + "/" + name);
  EXPECT_FALSE(text.empty()) << "no golden document " << name;
  return text;
}

// A golden document as JSON whose objects compare without regard to key order.
inline nlohmann::json goldenJSON(const std::string& name) {
  return nlohmann::json::parse(goldenText(name));
}

// Any JSON value (our ordered kind included) in the same comparable form.
inline nlohmann::json comparable(const json::Value& v) {
  return nlohmann::json::parse(json::encode(v));
}
// Text that is not JSON gives a discarded value, which equals nothing.
inline nlohmann::json comparableText(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace dsx::testing
