/*
 * Builds the exposition text by appending to one string. family writes the header lines of a
 * metric; sample and histogram then write its lines, each starting with the private series helper,
 * which leaves the text ready for the value. Callers must write a family's header before its
 * samples, as nothing here checks the order.
 */
#include "core/metrics/text_format.hpp"

#include <charconv>
#include <cmath>

namespace dsx::metrics {

std::string formatValue(double value) {
  // to_chars would spell these "nan" and "inf", not as the format does.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double that reads back exactly takes at most 24 characters, so the
  // buffer suffices.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // A single pass over the input, so the backslashes added are not escaped again.
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string escapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    // Help text is not quoted in the format, so double quotes stay as they are.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void TextWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).append(" ").append(escapeHelp(help)).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void TextWriter::series(std::string_view name, std::string_view suffix,
                        std::span<const Label> labels, const Label* extra) {
  // Ends with the space before the value, as in name_bucket{step="a",le="0.5"} and then a space;
  // extra comes last.
  out_.append(name).append(suffix);
  if (labels.empty() && !extra) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto add = [&](const Label& l) {
    if (!first) out_ += ',';
    first = false;
    out_.append(l.name).append("=\"").append(escapeLabelValue(l.value)).append("\"");
  };
  for (const auto& l : labels)
    add(l);
  if (extra) add(*extra);
  out_ += "} ";
}

void TextWriter::sample(std::string_view name, std::span<const Label> labels, double value) {
  series(name, "", labels, nullptr);
  out_.append(formatValue(value)).append("\n");
}

// Integers have their own overload so that large counts keep every digit, which a double loses
// above 2^53.
void TextWriter::sample(std::string_view name, std::span<const Label> labels, uint64_t value) {
  series(name, "", labels, nullptr);
  out_.append(std::to_string(value)).append("\n");
}

void TextWriter::histogram(std::string_view name, std::span<const Label> labels,
                           std::span<const double> bounds, std::span<const uint64_t> counts,
                           double sum) {
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= bounds.size(); ++i) {
    // Bounds 0.1, 0.5 with counts 2, 3, 1 give buckets 2, 5, 6 and a "_count" of 6. Counts missing
    // at the end are read as zero.
    cumulative += i < counts.size() ? counts[i] : 0;
    // Label holds only views, so the text needs a named string that outlives the series call.
    const std::string le = i < bounds.size() ? formatValue(bounds[i]) : "+Inf";
    const Label bucket{"le", le};
    series(name, "_bucket", labels, &bucket);
    out_.append(std::to_string(cumulative)).append("\n");
  }
  series(name, "_sum", labels, nullptr);
  out_.append(formatValue(sum)).append("\n");
  series(name, "_count", labels, nullptr);
  out_.append(std::to_string(cumulative)).append("\n");
}

}  // namespace dsx::metrics
