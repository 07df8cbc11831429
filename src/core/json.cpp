#include "core/json.hpp"

#include <string>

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

// The library's own document builder with a bound on the nesting depth; it keeps the parser's
// description of a syntax error instead of throwing it.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Value> {
  using Base = nlohmann::detail::json_sax_dom_parser<Value>;

 public:
  explicit DepthLimitedBuilder(Value& out) : Base(out, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxDepth) return true;
    error_ = "json: document nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }

  size_t depth_ = 0;
  std::string error_;
};

// Parses the first value of text; whole: nothing but white space may follow it.
Result<Value> parseDocument(std::string_view text, bool whole) {
  Value v;
  DepthLimitedBuilder builder(v);
  if (!Value::sax_parse(text, &builder, Value::input_format_t::json, whole)) {
    return fail(builder.error().empty() ? "json: invalid document" : builder.error());
  }
  return v;
}

}  // namespace

std::string encode(const Value& v) {
  return escapeHTML(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string encodeIndented(const Value& v) {
  return escapeHTML(v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<Value> parse(std::string_view text) {
  return parseDocument(text, true);
}

Result<Value> parseFirst(std::string_view text) {
  return parseDocument(text, false);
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
