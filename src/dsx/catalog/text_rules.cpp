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
  return isSinglePathElement(s) &&
         s.find_first_of(std::string_view("/\\\r\n\0", 5)) == std::string_view::npos;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  // from_chars takes a leading "-" but not a "+".
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void appendRuneEscape(std::string& out, uint32_t r) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += kHex[(r >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at the start of s and its code point; 0 when invalid.
size_t decodeRune(std::string_view s, uint32_t& rune) {
  auto b0 = static_cast<unsigned char>(s[0]);
  size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || b0 > 0xF4 || s.size() < n) return 0;
  rune = b0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMin[n] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendByteEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    uint32_t rune = 0;
    size_t n = decodeRune(s, rune);
    if (n == 0) {
      appendByteEscape(out, c);
      s.remove_prefix(1);
      continue;
    }
    // C1 controls and the invisible separators are escaped; other characters stay readable.
    if (rune < 0xA0 || rune == 0xAD || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF) {
      appendRuneEscape(out, rune);
    } else {
      out += s.substr(0, n);
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace dsx
