// Scan conversion of polygons into pixel spans: a pixel belongs to the shape
// when its centre is inside, so that integer rectangles cover [left, right) x
// [top, bottom) as fills do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/gdi/objects.h"

namespace tessara::gdi {

struct PointD {
  double x = 0;
  double y = 0;
};

// Closed figures, `counts` points each taken in order from `points`, filled
// by the even-odd or the non-zero rule.
struct FigureSet {
  std::vector<PointD> points;
  std::vector<std::size_t> counts;
  bool even_odd = false;
};

constexpr std::size_t max_polygon_points = std::size_t(1) << 24;

// Fills `out` with the pixels inside the closed polygons (`counts` points
// each, taken in order from `pts`), by the even-odd or the non-zero rule.
// Pixels outside `limit` are left out (without one: outside a few device
// sizes around the origin).
void scan_polygons(std::span<const PointD> pts, std::span<const std::size_t> counts, bool winding,
                   Region& out, const Rect* limit = nullptr);

}  // namespace tessara::gdi
