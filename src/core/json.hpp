// JSON field tables: one table per record drives its encoding and decoding.
//
// A record lists its fields in declared order:
//
//   struct DeploymentLog {
//     Time Timestamp;
//     std::string Message;
//     static constexpr auto jsonFields() {
//       return std::make_tuple(json::field("timestamp", &DeploymentLog::Timestamp),
//                              json::field("message", &DeploymentLog::Message));
//     }
//   };
//
// Encoding writes the keys in that order, leaves out fields marked omitEmpty when they hold
// their zero value, writes maps with their keys in ascending order and std::nullopt as null.
// Decoding is strict (a key the record does not declare is an error) for request bodies and
// lenient (unknown keys ignored) for host answers and compiled-in documents; in both modes a
// value of the wrong JSON type is an error and null leaves the field as it is. Keys match
// exactly, else ignoring ASCII letter case.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"

namespace dsx::json {

using Value = nlohmann::ordered_json;

enum class Mode { Strict, Lenient };

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  bool omitEmpty;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member, false};
}
template <class T, class M>
constexpr Field<T, M> omitEmpty(std::string_view key, M T::*member) {
  return {key, member, true};
}

template <class T>
concept Record = requires {
  T::jsonFields();
};

// ---- text ------------------------------------------------------------------------------------

// Compact text of v; "<", ">", "&", U+2028 and U+2029 escaped; invalid UTF-8 replaced.
std::string encode(const Value& v);
// The same with two-space indentation, each key on its own line.
std::string encodeIndented(const Value& v);
// Values are copied, encoded and compared by recursion, one stack frame per level, so both
// parsers refuse a document nested deeper than this (a 1 MiB body could otherwise hold half a
// million levels and exhaust the stack of the thread that handles it).
inline constexpr size_t kMaxDepth = 256;

// Parses text that must hold exactly one JSON value, in time linear in its length (objects of
// many keys included). A repeated key keeps its first place and its last value. A syntax error
// reads "json: parse error at line L, column C: " and what was found there, in plain words.
Result<Value> parse(std::string_view text);
// Parses the first JSON value of text and ignores what follows it.
Result<Value> parseFirst(std::string_view text);

// ---- encoding --------------------------------------------------------------------------------

template <class T>
Value toJSON(const T& v);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C>
struct IsStringMap<std::map<std::string, T, C>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else {
    return false;  // records and times are never left out
  }
}

}  // namespace detail

template <class T>
Value toJSON(const T& v) {
  if constexpr (Record<T>) {
    Value obj = Value::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if (!(f.omitEmpty && detail::isEmpty(m))) obj[std::string(f.key)] = toJSON(m);
              }(),
              ...);
        },
        T::jsonFields());
    return obj;
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.rfc3339();
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    // Whole numbers are written without a fraction, as 3 rather than 3.0.
    double d = v;
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e18) {
      return static_cast<int64_t>(d);
    }
    return d;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return nullptr;
    return toJSON(*v);
  } else if constexpr (detail::IsVector<T>::value) {
    Value arr = Value::array();
    for (const auto& e : v)
      arr.push_back(toJSON(e));
    return arr;
  } else if constexpr (detail::IsStringMap<T>::value) {
    // std::map iterates in ascending order of unique keys: each is appended without the ordered
    // object's linear search for it.
    Value obj = Value::object();
    auto& members = obj.get_ref<Value::object_t&>();
    members.reserve(v.size());
    for (const auto& [k, e] : v)
      members.emplace_back(k, toJSON(e));
    return obj;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    std::string text = v.dump();
    if (auto parsed = parse(text)) return *std::move(parsed);
    return Value::parse(text);  // nested deeper than parse allows
  } else {
    return Value(v);  // strings, booleans, integers, raw values
  }
}

// ---- decoding --------------------------------------------------------------------------------

// A refused value is named once by where it sits: `json: field "parameters.concurrency": cannot
// use string as integer`, `json: unknown field "files[2].colour"`, or `json: cannot use array as
// object` for the document itself.
template <class T>
Status fromJSON(const Value& v, T& out, Mode mode);

namespace detail {

// Where a value sits in the document being decoded: a chain of its parents up to the document,
// turned into text only when the value is refused.
struct Path {
  const Path* parent = nullptr;  // none: the document itself
  std::string_view key;          // a field's or a map entry's key; empty for an array element
  size_t index = 0;              // an array element's place
  // "parameters.concurrency", "files[2].path"; "" for the document.
  std::string text() const;
};

std::string typeName(const Value& v);
// problem with the value at `at`, under the one prefix.
Error decodeError(const Path& at, std::string_view problem);
// cause (its text the problem) with the value at `at`, the cause kept.
Error decodeError(const Path& at, Error cause);
Error typeError(const Value& v, std::string_view want, const Path& at);
// The field key that matches name: exactly, else ignoring ASCII case; npos when none does.
size_t matchKey(std::string_view name, const std::vector<std::string_view>& keys);

template <class T>
Status decodeInteger(const Value& v, T& out, const Path& at) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return fail(typeError(v, "integer in range", at));
    out = static_cast<T>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return fail(typeError(v, "unsigned integer", at));
      out = static_cast<T>(i);
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return fail(typeError(v, "integer in range", at));
      }
      out = static_cast<T>(i);
    }
    return {};
  }
  return fail(typeError(v, "integer", at));
}

template <class T>
Status decodeAt(const Value& v, T& out, Mode mode, const Path& at) {
  if (v.is_null()) {
    if constexpr (IsOptional<T>::value) out.reset();
    return {};
  }
  if constexpr (Record<T>) {
    if (!v.is_object()) return fail(typeError(v, "object", at));
    constexpr auto fields = T::jsonFields();
    std::vector<std::string_view> keys;
    std::apply([&](const auto&... f) { (keys.push_back(f.key), ...); }, fields);
    for (const auto& [name, element] : v.items()) {
      size_t index = matchKey(name, keys);
      if (index == std::string_view::npos) {
        if (mode == Mode::Strict) {
          return fail(Error("json: unknown field \"" + Path{&at, name}.text() + "\""));
        }
        continue;
      }
      const Path here{&at, keys[index]};
      Status st;
      size_t i = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (i++ == index) st = decodeAt(element, out.*(f.member), mode, here);
                }(),
                ...);
          },
          fields);
      if (!st) return st;
    }
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fail(typeError(v, "string", at));
    out = v.get<std::string>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return fail(typeError(v, "boolean", at));
    out = v.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return decodeInteger(v, out, at);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return fail(typeError(v, "number", at));
    out = v.get<T>();
    return {};
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!v.is_string()) return fail(typeError(v, "time text", at));
    auto t = Time::parseRFC3339(v.get<std::string>());
    if (!t) return fail(decodeError(at, std::move(t.error())));
    out = *t;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto st = decodeAt(v, inner, mode, at); !st) return st;
    out = std::move(inner);
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return fail(typeError(v, "array", at));
    T result;
    result.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type item{};
      if (auto st = decodeAt(e, item, mode, Path{&at, {}, result.size()}); !st) return st;
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) return fail(typeError(v, "object", at));
    T result;
    for (const auto& [k, e] : v.items()) {
      typename T::mapped_type item{};
      if (auto st = decodeAt(e, item, mode, Path{&at, k}); !st) return st;
      result[k] = std::move(item);
    }
    out = std::move(result);
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = nlohmann::json::parse(v.dump());
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type");
  }
}

}  // namespace detail

template <class T>
Status fromJSON(const Value& v, T& out, Mode mode) {
  return detail::decodeAt(v, out, mode, detail::Path{});
}

// Parses text (its first value only) and decodes it into out.
template <class T>
Status decodeFirst(std::string_view text, T& out, Mode mode) {
  auto v = parseFirst(text);
  if (!v) return fail(v.error());
  return fromJSON(*v, out, mode);
}

}  // namespace dsx::json
