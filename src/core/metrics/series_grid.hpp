// SeriesGrid: the series of a family with two labels for every pair of values from two fixed
// lists, resolved once at construction, so that recording finds its series without the family's
// lock (counter_family.hpp, histogram.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace dsx::metrics {

template <class Series, size_t Rows, size_t Columns>
class SeriesGrid {
 public:
  // rows: the values of the family's first label; columns: those of its second.
  template <class Family>
  SeriesGrid(Family& family, const std::array<std::string_view, Rows>& rows,
             const std::array<std::string_view, Columns>& columns)
      : rows_(rows), columns_(columns) {
    for (size_t r = 0; r < Rows; ++r) {
      for (size_t c = 0; c < Columns; ++c)
        series_[r][c] = &family.with({rows[r], columns[c]});
    }
  }

  // The series of (row, column); null when either value is not in its list.
  Series* find(std::string_view row, std::string_view column) const {
    const size_t r = indexOf(rows_, row);
    const size_t c = indexOf(columns_, column);
    return r < Rows && c < Columns ? series_[r][c] : nullptr;
  }

 private:
  template <size_t N>
  static size_t indexOf(const std::array<std::string_view, N>& values, std::string_view value) {
    size_t i = 0;
    while (i < N && values[i] != value)
      ++i;
    return i;
  }

  std::array<std::string_view, Rows> rows_;
  std::array<std::string_view, Columns> columns_;
  std::array<std::array<Series*, Columns>, Rows> series_{};
};

}  // namespace dsx::metrics
