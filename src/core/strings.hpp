// Small text helpers shared by every layer.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace dsx {

// Surrounding white space (space, tab, CR, LF, VT, FF) removed.
std::string_view trim(std::string_view s);
inline std::string trimmed(std::string_view s) {
  return std::string(trim(s));
}
// Empty after trimming.
inline bool isBlank(std::string_view s) {
  return trim(s).empty();
}
// ASCII letters lower-cased; other bytes unchanged.
std::string toLower(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
std::vector<std::string> split(std::string_view s, char sep);
// parts with sep between each two.
std::string joined(const std::vector<std::string>& parts, std::string_view sep);
// Whether text contains any of parts.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts);
// Whether word equals any of words.
bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words);
// Every occurrence of from in s replaced by to, left to right.
void replaceAll(std::string& s, std::string_view from, std::string_view to);
// The bytes as lower-case hexadecimal, two digits each.
std::string hexLower(std::string_view bytes);
// Whether s holds a carriage return, a line feed or a NUL character.
bool hasLineBreakOrNUL(std::string_view s);

// s in double quotes with backslash escapes for quotes, backslashes, control characters and
// bytes that are not UTF-8: how messages quote user-supplied text, and also a valid YAML
// double-quoted scalar. Call it as dsx::quoted: with a string argument, argument-dependent
// lookup also finds std::quoted.
std::string quoted(std::string_view s);

}  // namespace dsx
