// TextWriter: the Prometheus text exposition format (version 0.0.4).
//
// A scrape is a list of families, each a "# HELP" and a "# TYPE" line followed by its samples,
// one per line: name, the labels in braces (left out when there are none), a space and the value.
// Label values are escaped (backslash, double quote, line feed), help texts too (backslash, line
// feed). Values are integers as they are, other numbers in their shortest form that reads back
// exactly, and "+Inf", "-Inf", "NaN". A histogram series is its cumulative buckets (one per upper
// bound, then "+Inf", each with the label "le"), its "_sum" and its "_count".
//
// The writer does not check names: the callers name their families and labels with constants.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dsx::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};

class TextWriter {
 public:
  // The HELP and TYPE lines of a family; type is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::span<const Label> labels, double value);
  void sample(std::string_view name, std::span<const Label> labels, uint64_t value);
  // One histogram series: counts holds one count per bucket (bounds.size() + 1, the last for
  // the values above every bound), not cumulated.
  void histogram(std::string_view name, std::span<const Label> labels,
                 std::span<const double> bounds, std::span<const uint64_t> counts, double sum);

  const std::string& text() const { return out_; }

 private:
  void series(std::string_view name, std::string_view suffix, std::span<const Label> labels,
              const Label* extra);
  std::string out_;
};

// A number as the format writes it.
std::string formatValue(double value);
std::string escapeLabelValue(std::string_view value);
std::string escapeHelp(std::string_view help);

}  // namespace dsx::metrics
