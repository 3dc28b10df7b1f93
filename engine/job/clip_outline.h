// A clip region together with the outlines it was made from.  Raster
// devices clip by the region's pixels; a vector device (PDF) can clip by the
// outlines themselves, which stay small and exact at any resolution, and a
// recorded printer page keeps them as clip paths.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/gdi/scan.h"

namespace tessara::job {

// Closed figures in device units.
using clip_layer = gdi::FigureSet;

// The clip is the part of the page inside every layer; no layers: the
// outline is not known and only the region counts.
using clip_outline = std::vector<clip_layer>;

// Past this many intersected layers or points in all, a clip goes by its
// region: every drawing under the clip repeats the outlines.
constexpr std::size_t kMaxClipLayers = 16;
constexpr std::size_t kMaxClipOutlinePoints = std::size_t(1) << 16;

// Whether `outline` stays within those limits.
inline bool clip_outline_fits(const clip_outline& outline) {
  std::size_t points = 0;
  for (const clip_layer& l : outline) points += l.points.size();
  return outline.size() <= kMaxClipLayers && points <= kMaxClipOutlinePoints;
}

}  // namespace tessara::job
