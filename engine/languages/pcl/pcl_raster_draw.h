// How a finished raster image is drawn: a drawing queued on the job that
// blits the image at the marker, at its size on the page.  A one-bit image
// in a solid colour under the default logical operation is one stencil at
// the image's own resolution; every other image goes through the pattern,
// transparency and logical operation (BltWithPattern).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/languages/pcl/pcl_draw.h"
#include "engine/languages/pcl/pcl_raster.h"
#include "engine/job/drawing.h"
#include "platform/gdi/objects.h"

namespace tessara::pcl {

struct raster_drawing {
  double width = 0, height = 0;  // on the page, inches
  double dx = 0;                 // left edge from the marker, inches
  double dy = 0;                 // top edge from the marker, inches
};

// One-bit rows (0 = ink, as RasterToBitmap makes them) in `color`; white
// pixels clear when `transparent`, else white.
job::draw_action RasterStencil(const raster_drawing& place, gdi::Bitmap& bitmap, std::uint32_t color,
                               bool transparent);
// The image through the paint.
job::draw_action RasterThroughPattern(const raster_drawing& place, pcl_paint paint, pcl_source source);

}  // namespace tessara::pcl
