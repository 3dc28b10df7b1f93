// Helpers shared by the plot interpreter's source files.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "platform/gdi/types.h"

namespace tessara::hpgl {

// Plotter units per inch.
inline constexpr double kPlu = 1016;
inline constexpr double kRad = std::numbers::pi / 180;

// Nearest integer, halves away from zero; what is not a finite number in
// range is kept in range.
inline int32_t rnd(double x) {
  if (!std::isfinite(x)) return 0;
  x = std::clamp(x, -1e9, 1e9);
  return int32_t(x >= 0 ? x + 0.5 : x - 0.5);
}

// A colour lightened towards white: `level` percent of it is left.
inline gdi::ColorRef shade(gdi::ColorRef c, int32_t level) {
  const double l = std::clamp(level, 0, 100);
  auto one = [&](int v) { return uint8_t(rnd(255 - (255 - v) / 100.0 * l)); };
  return gdi::rgb(one(gdi::red_of(c)), one(gdi::green_of(c)), one(gdi::blue_of(c)));
}

}  // namespace tessara::hpgl
