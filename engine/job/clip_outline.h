// A clip region together with the outlines it was made from.  Raster
// devices clip by the region's pixels; a vector device (PDF) can clip by the
// outlines themselves, which stay small and exact at any resolution.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/gdi/scan.h"

namespace tessara::job {

// Closed figures in device units (`counts` points each, taken in order from
// `points`), filled by the even-odd or the non-zero rule.
struct clip_layer {
  std::vector<gdi::PointD> points;
  std::vector<std::size_t> counts;
  bool even_odd = false;
};

// The clip is the part of the page inside every layer; no layers: the
// outline is not known and only the region counts.
using clip_outline = std::vector<clip_layer>;

}  // namespace tessara::job
