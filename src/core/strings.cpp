/*
 * Byte-level text helpers that use no locale: case folding and white space cover ASCII only. Most
 * are independent; the quoting code is the one part with layers. It walks its input from the
 * front, handles ASCII bytes itself, and passes anything from 0x80 up to a strict UTF-8 decoder
 * whose result decides between copying the sequence, escaping the code point and escaping a single
 * byte.
 */
#include "core/strings.hpp"

#include <cstdint>

namespace dsx {

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
char lowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
}  // namespace

// The result is a view into the caller's characters, so it is valid only as long as they are.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = lowerASCII(c);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    // Empty parts are kept: "a,,b" gives "a", "", "b", and an empty s gives one empty part. On the
    // last part npos as the count takes the rest.
    parts.emplace_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// Writes exactly four digits, so r must not exceed 0xFFFF; higher bits would be dropped.
void appendRuneEscape(std::string& out, uint32_t r) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += kHex[(r >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at the start of s and its code point; 0 when invalid.
size_t decodeRune(std::string_view s, uint32_t& rune) {
  // Reads s[0] unchecked, so s must not be empty.
  auto b0 = static_cast<unsigned char>(s[0]);
  size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || b0 > 0xF4 || s.size() < n) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for a length of 2, 3
  // or 4.
  rune = b0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin, indexed by length, rejects overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte
  // sequence must reach. Surrogates are refused too.
  if (rune < kMin[n] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string quoted(std::string_view s) {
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
      // Only one byte is consumed, so decoding resumes at the next: C3 followed by "(" gives \xc3
      // and then a plain "(".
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

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty from would match at every position and the loop would not end.
  if (from.empty()) return;
  // The search resumes after the inserted text, so replacing "a" with "aa" terminates.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep b >> 4 within 0..15; a negative char would index outside the table.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

bool hasLineBreakOrNUL(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // stop before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto part : parts) {
    // An empty part is found in every text, even an empty one.
    if (text.find(part) != std::string_view::npos) return true;
  }
  return false;
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace dsx
