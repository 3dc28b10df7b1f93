#include "engine/languages/pcl/pcl_raster_draw.h"

#include <algorithm>
#include <cmath>

#include "engine/job/held_bytes.h"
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

// The held bytes of a drawing; false (and said) when they cannot be read
// back, which fails the output.
bool read_back(const job::held_bytes& held, std::vector<std::uint8_t>& bytes) {
  std::string why;
  if (held.read(bytes, &why)) return true;
  job::JobLog("Raster image lost: " + why);
  return false;
}

}  // namespace

job::draw_action RasterStencil(const raster_drawing& place, gdi::Bitmap& bitmap, std::uint32_t color,
                               bool transparent) {
  // The bitmap travels as a packed DIB in the ink colour and white: ANDed
  // with the page it leaves white pixels clear, copied it paints them.
  bitmap.palette = {gdi::rgb((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF), gdi::rgb(255, 255, 255)};
  // Held until the drawing plays: the page's markup may wait long for it.
  const auto dib = job::held_bytes::hold(gdi::packed_dib_from_bitmap(bitmap));
  const std::int32_t bw = bitmap.width, bh = bitmap.height;
  const std::uint32_t rop = transparent ? gdi::rop::srcand : gdi::rop::srccopy;
  return [place, dib, bw, bh, rop](job::zt_job& job, const job::draw_place& at) {
    std::vector<std::uint8_t> bytes;
    if (!read_back(*dib, bytes)) return false;
    const gdi::Rect to = device_rect(place, at);
    const bool ok =
        job.StretchDIBits(job.DC, to.left, to.top, to.width(), to.height(), 0, 0, bw, bh, bytes, rop) != 0;
    job.NoteExtent(to.right, to.bottom);
    return ok;
  };
}

job::draw_action RasterThroughPattern(const raster_drawing& place, pcl_paint paint, pcl_source source) {
  // The rows are held apart from the rest of the source until it plays.
  const auto rows = job::held_bytes::hold(source.rows);
  source.rows = {};
  return [place, paint = std::move(paint), source = std::move(source), rows](job::zt_job& job,
                                                                              const job::draw_place& at) mutable {
    if (!read_back(*rows, source.rows)) return false;
    const gdi::Rect to = device_rect(place, at);
    const bool ok = BltWithPattern(job, at, paint, source, to.left, to.top, to.width(), to.height());
    source.rows = {};
    return ok;
  };
}

}  // namespace tessara::pcl
