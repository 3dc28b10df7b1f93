// How a finished raster image is drawn: a drawing queued on the job that
// blits the image's bitmap at the marker, at its size on the page.  A
// one-bit image is one stencil in the brush; an indexed image is one stencil
// per colour it uses, so that white stays clear and every output keeps the
// image whole (a PDF gets one image mask per colour).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/input/pcl/pcl_raster.h"
#include "engine/input/pcl/pcl_types.h"
#include "engine/job/drawing.h"
#include "platform/gdi/objects.h"

namespace tessara::pcl {

struct raster_drawing {
  std::shared_ptr<const gdi::Bitmap> bitmap;
  double width = 0, height = 0;  // on the page, inches
  double dx = 0;                 // left edge from the marker, inches
  std::uint32_t rop = 0;         // ternary raster operation
  gdi::ColorRef brush = gdi::black;  // the colour black source pixels take
  // Indexed images: white pixels paint white (else they leave the page).
  bool opaque = false;
};

job::draw_action RasterDrawing(raster_drawing image);

// The raster operation that combines an image with the page under the
// source and pattern transparency (as for a solid pattern); 0 when the image
// leaves the page as it is.
std::uint32_t RasterRop(const pcl_type& s);

}  // namespace tessara::pcl
