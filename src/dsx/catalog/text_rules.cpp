/*
 * Plain byte tests and number parsing that answer unfit text with false or nullopt.
 */
#include "dsx/catalog/text_rules.hpp"

#include <charconv>

namespace dsx {

bool isHexText(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool isSinglePathElement(std::string_view s) {
  return s == "/" || (!s.empty() && s.find('/') == std::string_view::npos);
}

bool isPlainFileName(std::string_view s) {
  // The explicit length 5 keeps the NUL in the set; without it the view would end before that
  // character.
  return isSinglePathElement(s) &&
         s.find_first_of(std::string_view("/\\\r\n\0", 5)) == std::string_view::npos;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  // from_chars takes a leading "-" but not a "+".
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Parsing stops at the first non-digit, so "12ab" yields 12 with end short of the text and is
  // refused. Overflow sets ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace dsx
