/*
 * Looks up one key in a JSON value and checks its type before converting, so callers can read
 * optional fields without testing for them first.
 */
#include "cli/answer_fields.hpp"

namespace dsx::cli {

std::string textOf(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t numberOf(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<int64_t>() : 0;
}

bool flagOf(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace dsx::cli
