// Small numeric conversions shared by every layer.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>

namespace dsx {

// v held within 0..100, a whole percentage.
template <std::integral T>
constexpr T clampPercent(T v) {
  return std::clamp<T>(v, 0, 100);
}

// A duration in seconds, with fraction.
template <class Rep, class Period>
constexpr double secondsOf(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace dsx
