#include "core/json.hpp"

#include <sstream>

namespace dsx::json {

namespace {

// Escapes the characters that must not appear raw in JSON embedded into HTML. Outside strings
// encoded JSON never holds them, so a plain scan is exact.
std::string escapeHTML(std::string s) {
  if (s.find_first_of("<>&\xE2") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string encode(const Value& v) {
  return escapeHTML(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string encodeIndented(const Value& v) {
  return escapeHTML(v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<Value> parse(std::string_view text) {
  Value v = Value::parse(text, nullptr, false);
  if (v.is_discarded()) {
    // Parse again with exceptions on, only to get the parser's description of the fault.
    try {
      Value again = Value::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return fail(e.what());
    }
    return fail("json: invalid document");
  }
  return v;
}

Result<Value> parseFirst(std::string_view text) {
  std::istringstream in{std::string(text)};
  Value v;
  try {
    in >> v;  // stream extraction stops after the first complete value
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return v;
}

namespace detail {

std::string typeName(const Value& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

Error typeError(const Value& v, std::string_view want) {
  return Error("json: cannot use " + typeName(v) + " as " + std::string(want));
}

size_t matchKey(std::string_view name, const std::vector<std::string_view>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return i;
  }
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() != name.size()) continue;
    bool same = true;
    for (size_t j = 0; j < name.size() && same; ++j)
      same = lower(keys[i][j]) == lower(name[j]);
    if (same) return i;
  }
  return std::string_view::npos;
}

}  // namespace detail

}  // namespace dsx::json
