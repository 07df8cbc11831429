#include "core/json.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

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

// Builds the document from the library's parser events. The library's own builder inserts each
// key of an ordered object by a linear search for it, so an object of n keys took n²/2 string
// comparisons (80,000 keys in a 1 MiB body: seconds of CPU). Here a key is looked up by a scan
// while its object is small and through a hash index once it is not, so building is linear. A
// repeated key keeps its first place and takes its last value, as the library's builder does.
// The nesting depth is bounded, and a syntax error is kept as a plain description with its line
// and column instead of being thrown.
class DocumentBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  DocumentBuilder(Value& root, std::string_view text) : root_(root), text_(text) {}

  bool null() { return putValue(nullptr); }
  bool boolean(bool v) { return putValue(v); }
  bool number_integer(number_integer_t v) { return putValue(v); }
  bool number_unsigned(number_unsigned_t v) { return putValue(v); }
  bool number_float(number_float_t v, const string_t&) { return putValue(v); }
  bool string(string_t& v) { return putValue(std::move(v)); }
  bool binary(binary_t& v) { return putValue(Value::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    open_.push_back({put(Value::object_t()), {}});
    return true;
  }
  bool key(string_t& name) {
    Open& top = open_.back();
    // The ordered map is a vector of members underneath; its own lookups are linear.
    auto& members =
        static_cast<Value::object_t::Container&>(top.value->get_ref<Value::object_t&>());
    if (top.index.empty() && members.size() < kScanLimit) {
      for (auto& [k, v] : members) {
        if (k == name) {
          slot_ = &v;
          return true;
        }
      }
    } else {
      if (top.index.empty()) {
        top.index.reserve(members.size() * 2);
        for (size_t i = 0; i < members.size(); ++i)
          top.index.emplace(members[i].first, i);
      }
      auto [at, added] = top.index.try_emplace(name, members.size());
      if (!added) {
        slot_ = &members[at->second].second;
        return true;
      }
    }
    members.emplace_back(std::move(name), nullptr);
    slot_ = &members.back().second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    open_.push_back({put(Value::array_t()), {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    --depth_;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception&) {
    error_ = syntaxError(position);
    return false;
  }

  bool is_errored() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // Objects up to this many keys are searched by a scan; larger ones get a hash index.
  static constexpr size_t kScanLimit = 16;

  struct Open {
    Value* value;
    std::unordered_map<std::string, size_t> index;  // key to position, for large objects only
  };

  // Places v where the document expects the next value; returns where it now lives. Pointers
  // stay valid: a container only grows while it is the innermost open one.
  template <class V>
  Value* put(V&& v) {
    if (!started_) {
      started_ = true;
      root_ = Value(std::forward<V>(v));
      return &root_;
    }
    Value* top = open_.back().value;
    if (top->is_array()) {
      auto& elements = top->get_ref<Value::array_t&>();
      elements.emplace_back(std::forward<V>(v));
      return &elements.back();
    }
    *slot_ = Value(std::forward<V>(v));
    return slot_;
  }
  template <class V>
  bool putValue(V&& v) {
    put(std::forward<V>(v));
    return true;
  }

  bool enter() {
    if (++depth_ <= kMaxDepth) return true;
    error_ = "json: document nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }

  // "json: parse error at line L, column C: " and the text near there. position counts the
  // bytes the parser read, up to the one where it saw the error (or the end of the text).
  std::string syntaxError(std::size_t position) const {
    size_t at = std::min(position, text_.size() + 1);
    at = at == 0 ? 0 : at - 1;  // index of the offending byte; text_.size() is the end
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    }
    std::string where = "json: parse error at line " + std::to_string(line) + ", column " +
                        std::to_string(at - lineStart + 1) + ": ";
    if (at >= text_.size()) {
      bool blank = text_.find_first_not_of(" \t\r\n") == std::string_view::npos;
      return where + (blank ? "no JSON value, the text is empty" : "the text ends too soon");
    }
    // What precedes the offending byte on its line, up to a dozen bytes, shows the place.
    size_t from = std::max(lineStart, at >= 11 ? at - 11 : 0);
    std::string near;
    for (char c : text_.substr(from, at - from + 1))
      near += (c >= 0x20 && c < 0x7f) ? c : '?';
    return where + "unexpected text near '" + near + "'";
  }

  Value& root_;
  std::string_view text_;
  bool started_ = false;
  std::vector<Open> open_;
  Value* slot_ = nullptr;  // the member whose value comes next
  size_t depth_ = 0;
  std::string error_;
};

// Parses the first value of text; whole: nothing but white space may follow it.
Result<Value> parseDocument(std::string_view text, bool whole) {
  Value v;
  DocumentBuilder builder(v, text);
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

std::string Path::text() const {
  if (!parent) return "";
  std::string text = parent->text();
  if (key.empty()) return text.append("[").append(std::to_string(index)).append("]");
  if (!text.empty()) text += '.';
  return text.append(key);
}

Error decodeError(const Path& at, std::string_view problem) {
  const std::string where = at.text();
  if (where.empty()) return Error("json: " + std::string(problem));
  return Error("json: field \"" + where + "\": " + std::string(problem));
}

Error decodeError(const Path& at, Error cause) {
  const std::string where = at.text();
  return Error::wrap(where.empty() ? "json: " : "json: field \"" + where + "\": ",
                     std::move(cause));
}

Error typeError(const Value& v, std::string_view want, const Path& at) {
  return decodeError(at, "cannot use " + typeName(v) + " as " + std::string(want));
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
