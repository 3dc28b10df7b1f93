/*
 * Builds the solid rectangle drawing as a closure that the job runs at a place, filling the
 * rectangle with a temporary brush and then putting back the object that was selected before.
 */
#include "engine/input/pcl/pcl_draw.h"

#include <cmath>

#include "engine/job/zt_job.h"
#include "platform/gdi/objects.h"

namespace tessara::pcl {

namespace {

// Swaps the red and blue bytes, so 0x112233 becomes 0x332211.
gdi::ColorRef color_ref(std::uint32_t rgb) {
  return gdi::ColorRef(((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16));
}

}  // namespace

job::draw_action SolidRectangle(double width, double height, std::uint32_t rgb) {
  return [=](job::zt_job& job, const job::draw_place& at) {
    const auto x0 = std::lround(at.x), y0 = std::lround(at.y);
    const auto w = std::lround(at.dots_x(width)), h = std::lround(at.dots_y(height));
    // A rectangle that rounds to no dots draws nothing and still counts as success.
    if (w <= 0 || h <= 0) return true;
    const gdi::Handle brush = gdi::create_solid_brush(color_ref(rgb));
    const gdi::Handle old = job.SelectObject(job.DC, brush);
    const bool ok = job.PatBlt(job.DC, int32_t(x0), int32_t(y0), int32_t(w), int32_t(h), gdi::rop::patcopy);
    job.SelectObject(job.DC, old);
    gdi::delete_object(brush);
    return ok;
  };
}

}  // namespace tessara::pcl
