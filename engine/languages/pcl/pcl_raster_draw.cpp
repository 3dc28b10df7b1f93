#include "engine/languages/pcl/pcl_raster_draw.h"

#include <algorithm>
#include <cmath>

#include "engine/job/zt_job.h"
#include "platform/gdi/dib.h"

namespace tessara::pcl {
namespace {

gdi::Rect device_rect(const raster_drawing& place, const job::draw_place& at) {
  const auto x = static_cast<std::int32_t>(std::lround(at.x + at.dots_x(place.dx)));
  const auto y = static_cast<std::int32_t>(std::lround(at.y + at.dots_y(place.dy)));
  const auto w = static_cast<std::int32_t>(std::max(1L, std::lround(at.dots_x(place.width))));
  const auto h = static_cast<std::int32_t>(std::max(1L, std::lround(at.dots_y(place.height))));
  return {x, y, x + w, y + h};
}

}  // namespace

job::draw_action RasterStencil(const raster_drawing& place, gdi::Bitmap& bitmap, std::uint32_t color,
                               bool transparent) {
  // The bitmap travels as a packed DIB in the ink colour and white: ANDed
  // with the page it leaves white pixels clear, copied it paints them.
  bitmap.palette = {gdi::rgb((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF), gdi::rgb(255, 255, 255)};
  auto dib = std::make_shared<const std::vector<std::uint8_t>>(gdi::packed_dib_from_bitmap(bitmap));
  const std::int32_t bw = bitmap.width, bh = bitmap.height;
  const std::uint32_t rop = transparent ? gdi::rop::srcand : gdi::rop::srccopy;
  return [place, dib, bw, bh, rop](job::zt_job& job, const job::draw_place& at) {
    const gdi::Rect to = device_rect(place, at);
    const bool ok =
        job.StretchDIBits(job.DC, to.left, to.top, to.width(), to.height(), 0, 0, bw, bh, *dib, rop) != 0;
    job.NoteExtent(to.right, to.bottom);
    return ok;
  };
}

job::draw_action RasterThroughPattern(const raster_drawing& place, pcl_paint paint, pcl_source source) {
  return [place, paint = std::move(paint), source = std::move(source)](job::zt_job& job, const job::draw_place& at) {
    const gdi::Rect to = device_rect(place, at);
    return BltWithPattern(job, at, paint, source, to.left, to.top, to.width(), to.height());
  };
}

}  // namespace tessara::pcl
