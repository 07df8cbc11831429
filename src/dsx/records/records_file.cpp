/*
 * Turns deployment records into the records file's text and that text back into records. Encoding
 * runs one Writer over one pre-sized string: a table of fields drives it, and each field's type
 * picks the branch that appends the value, with lists and nested records going one level deeper.
 * Decoding shares none of this and goes through the general JSON parser.
 */
#include "dsx/records/records_file.hpp"

#include <array>
#include <charconv>
#include <type_traits>

namespace dsx {

namespace {

// The texts that leave the store through cloneDeploymentRecord cleaned.
template <class F>
constexpr bool isCleanedText(const F& f) {
  // A record's string members share one Field type, so the member pointer singles out Message and
  // Error. PersistedDeploymentRecord's table points at DeploymentRecord members too, so its fields
  // also match.
  if constexpr (std::is_same_v<F, json::Field<DeploymentRecord, std::string>>) {
    return f.member == &DeploymentRecord::Message || f.member == &DeploymentRecord::Error;
  } else if constexpr (std::is_same_v<F, json::Field<DeploymentLog, std::string>>) {
    return f.member == &DeploymentLog::Message;
  } else {
    return false;
  }
}

// How the string encoder treats each byte: copied, escaped, or the start of a multi-byte
// sequence (continuation bytes out of place count as such a start and fail its check).
enum ByteClass : unsigned char { kPlain, kEscape, kLead };
constexpr auto kByteClass = [] {
  std::array<ByteClass, 256> table{};
  for (size_t c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      table[c] = kEscape;
    } else if (c >= 0x80) {
      table[c] = kLead;
    } else {
      table[c] = kPlain;
    }
  }
  return table;
}();

// Length of the well-formed UTF-8 sequence that starts at s[i] (a byte >= 0x80), or 0.
size_t utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    // The bounds check makes a sequence cut off by the end of the text count as ill-formed instead
    // of being read past.
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  unsigned c = at(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  // The narrowed second byte keeps out longer-than-needed encodings after 0xE0 and 0xF0,
  // surrogates after 0xED, and code points above U+10FFFF after 0xF4.
  if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

// Writes indented JSON straight into one string, byte for byte as json::encodeIndented would
// write the same values.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void text(std::string_view s) {
    size_t start = out_.size();
    out_ += '"';
    size_t run = 0;  // start of the bytes not yet copied
    auto flush = [&](size_t end) { out_.append(s.data() + run, end - run); };
    for (size_t i = 0; i < s.size();) {
      auto c = static_cast<unsigned char>(s[i]);
      switch (kByteClass[c]) {
        case kPlain:
          ++i;
          continue;
        case kLead: {
          size_t n = utf8Length(s, i);
          if (n == 0) {
            // Ill-formed UTF-8 is rare; let the general encoder apply its replacement rules.
            out_.resize(start);
            // The resize dropped the opening quote and all text written since, because this
            // encoder starts the whole string again and brings its own quotes.
            out_ += json::encode(json::Value(std::string(s)));
            return;
          }
          // U+2028 and U+2029 are well-formed but written as escapes. Both look-aheads are in
          // bounds, since a nonzero length for 0xE2 means three checked bytes; run then lands
          // where i += n does.
          if (c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            flush(i);
            out_ += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            run = i + 3;
          }
          i += n;
          continue;
        }
        default:
          // For a"b the quote at index 1 first copies a, then appends its escape and moves run to
          // 2, so the last flush copies b.
          flush(i);
          escape(c);
          run = ++i;
      }
    }
    flush(s.size());
    out_ += '"';
  }

  void cleanedText(std::string_view s) {
    if (hasInternalServiceText(s)) {
      text(publicServiceText(s));
    } else {
      text(s);
    }
  }

  template <class T>
  void value(const T& v, int level) {
    if constexpr (json::Record<T>) {
      object(v, level);
    } else if constexpr (std::is_same_v<T, std::string>) {
      text(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      // bool is an integral type too, so this test must come before the next one.
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      // 24 characters hold any 64-bit value, which needs at most 20: a sign and 19 digits, or 20
      // unsigned digits. That is why ec goes unchecked.
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
      out_.append(buf, end);
    } else if constexpr (std::is_same_v<T, double>) {
      out_ += json::encode(json::toJSON(v));
    } else if constexpr (std::is_same_v<T, Time>) {
      out_ += '"';
      v.appendRFC3339(out_);
      out_ += '"';
    } else if constexpr (json::detail::IsVector<T>::value) {
      array(v, level);
    } else {
      static_assert(sizeof(T) == 0, "no records-file encoding for this type");
    }
  }

  template <class T>
  void array(const std::vector<T>& items, int level) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += "[\n";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ",\n";
      indent(level + 1);
      value(items[i], level + 1);
    }
    out_ += '\n';
    indent(level);
    out_ += ']';
  }

  template <class T>
  void object(const T& v, int level) {
    object(v, level, T::jsonFields());
  }

  // v's fields as the table lists them; the table may belong to a type derived from T.
  template <class T, class Table>
  void object(const T& v, int level, const Table& fields) {
    // Chooses between opening the brace and adding a comma; still true after the loop only if
    // every field was left out, which gives {}.
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if (f.omitEmpty && json::detail::isEmpty(m)) return;
                out_ += first ? "{\n" : ",\n";
                first = false;
                indent(level + 1);
                out_ += '"';
                out_ += f.key;  // keys are plain ASCII names
                out_ += "\": ";
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, std::string>) {
                  if (isCleanedText(f)) {
                    cleanedText(m);
                    return;
                  }
                }
                value(m, level + 1);
              }(),
              ...);
        },
        fields);
    if (first) {
      out_ += "{}";
      return;
    }
    out_ += '\n';
    indent(level);
    out_ += '}';
  }

 private:
  void escape(unsigned char c) {
    switch (c) {
      case '"':
        out_ += "\\\"";
        return;
      case '\\':
        out_ += "\\\\";
        return;
      case '<':
        out_ += "\\u003c";
        return;
      case '>':
        out_ += "\\u003e";
        return;
      case '&':
        out_ += "\\u0026";
        return;
      case '\b':
        out_ += "\\b";
        return;
      case '\t':
        out_ += "\\t";
        return;
      case '\n':
        out_ += "\\n";
        return;
      case '\f':
        out_ += "\\f";
        return;
      case '\r':
        out_ += "\\r";
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += "\\u00";
    out_ += kHex[c >> 4];
    out_ += kHex[c & 0xF];
  }

  void indent(int level) { out_.append(static_cast<size_t>(level) * 2, ' '); }

  std::string& out_;
};

}  // namespace

std::string encodeRecordsFile(const std::vector<const DeploymentRecord*>& records) {
  std::string out;
  // A guess to limit regrowth, not a cap: one record with 10 logs and 2 files reserves 2 + 1500 +
  // 1100 + 400 = 3002 bytes.
  size_t estimate = 2;
  for (const auto* r : records)
    estimate += 1500 + r->Logs.size() * 110 + r->Files.size() * 200;
  out.reserve(estimate);
  Writer w(out);
  if (records.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < records.size(); ++i) {
      if (i > 0) out += ",\n";
      out += "  ";
      // The persisted table is passed in because DeploymentRecord's own would write serviceState
      // and leave out the owner, resumes and host work. Level 1 puts keys at four spaces and the
      // closing brace at two.
      w.object(*records[i], 1, PersistedDeploymentRecord::jsonFields());
    }
    out += "\n]";
  }
  out += '\n';
  return out;
}

Result<std::vector<PersistedDeploymentRecord>> decodeRecordsFile(std::string_view text) {
  auto v = json::parse(text);
  // Bad JSON and JSON of the wrong shape both return an error, never a partly filled list.
  if (!v) return fail(v.error());
  std::vector<PersistedDeploymentRecord> records;
  if (auto st = json::fromJSON(*v, records, json::Mode::Lenient); !st) return fail(st.error());
  return records;
}

}  // namespace dsx
