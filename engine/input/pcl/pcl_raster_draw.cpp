#include "engine/input/pcl/pcl_raster_draw.h"

#include <cmath>

#include "engine/job/zt_job.h"
#include "platform/gdi/dib.h"

namespace tessara::pcl {

std::uint32_t RasterRop(const pcl_type& s) {
  const int i = 4 * (s.source_transparency != 0) + 2 * (s.pattern_transparency != 0) + (s.pattern_kind & 1);
  switch (i) {
    case 0: return gdi::rop::from_index(0xA8);  // black pixels in the brush, white ones clear
    case 1: return 0;
    case 2: return gdi::rop::srcand;
    case 3: return gdi::rop::from_index(0xBB);
    case 4: return gdi::rop::from_index(0xEC);  // white pixels paint white
    case 5: return gdi::rop::srcpaint;
    default: return gdi::rop::from_index(static_cast<std::uint8_t>(s.logical_operation & 0xFF));
  }
}

job::draw_action RasterDrawing(raster_drawing image) {
  // The bitmap travels as a packed DIB: the job's blit reads and checks it
  // on every output.
  auto packed = std::make_shared<const std::vector<std::uint8_t>>(gdi::packed_dib_from_bitmap(*image.bitmap));
  const std::int32_t bw = image.bitmap->width, bh = image.bitmap->height;
  return [=, bitmap = std::move(packed)](job::zt_job& job, const job::draw_place& at) {
    const auto x = static_cast<std::int32_t>(std::lround(at.x + at.dots_x(image.dx)));
    const auto y = static_cast<std::int32_t>(std::lround(at.y));
    const auto w = static_cast<std::int32_t>(std::max(1L, std::lround(at.dots_x(image.width))));
    const auto h = static_cast<std::int32_t>(std::max(1L, std::lround(at.dots_y(image.height))));
    const gdi::Handle brush = gdi::create_solid_brush(image.brush);
    const gdi::Handle old = job.SelectObject(job.DC, brush);
    job.SetTextColor(job.DC, gdi::black);
    job.SetBkColor(job.DC, gdi::rgb(255, 255, 255));
    const bool ok = job.StretchDIBits(job.DC, x, y, w, h, 0, 0, bw, bh, *bitmap, image.rop) != 0;
    job.SelectObject(job.DC, old);
    gdi::delete_object(brush);
    job.NoteExtent(x + w, y + h);
    return ok;
  };
}

}  // namespace tessara::pcl
