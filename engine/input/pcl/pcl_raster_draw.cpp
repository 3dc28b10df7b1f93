/*
 * Turns a finished raster image into a drawing closure and chooses the raster operation for
 * images. The bitmap is converted once into packed one-bit DIB stencils, each paired with a brush
 * colour. The closure clears opaque indexed images to white first, then blits each stencil with
 * the chosen operation, and finally reports the drawn extent to the job.
 */
#include "engine/input/pcl/pcl_raster_draw.h"

#include <algorithm>
#include <cmath>

#include "engine/job/zt_job.h"
#include "platform/gdi/dib.h"

namespace tessara::pcl {

std::uint32_t RasterRop(const pcl_type& s) {
  // The index is built from three flags: source transparency adds 4, pattern transparency adds 2,
  // and an odd pattern kind adds 1. For example, a transparent source with an opaque even pattern
  // gives 4. Indexes 6 and 7 take the operation from the low byte of logical_operation.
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

namespace {

struct layer {
  gdi::ColorRef color = gdi::black;
  std::shared_ptr<const std::vector<std::uint8_t>> dib;  // packed, one bit: 0 paints
};

// One stencil per colour of an indexed bitmap, white left out; one pass
// over the pixels.
std::vector<layer> layers_of(const gdi::Bitmap& bm) {
  // This is the number of pixels per byte, which is 2 at 4 bits. Pixel x sits at shift 8 -
  // bpp*(x%per_byte+1), so at 4 bits an even x is the high nibble.
  const int per_byte = 8 / bm.bpp;
  std::vector<std::shared_ptr<gdi::Bitmap>> masks(bm.palette.size());
  for (std::int32_t y = 0; y < bm.height; ++y) {
    const std::uint8_t* from = bm.row(y);
    for (std::int32_t x = 0; x < bm.width; ++x) {
      const int shift = 8 - bm.bpp * (x % per_byte + 1);
      const auto index = static_cast<std::size_t>((from[x / per_byte] >> shift) & ((1 << bm.bpp) - 1));
      // Indexes past the palette and white entries never get a mask, so white pixels paint
      // nothing.
      if (index >= masks.size() || (bm.palette[index] & 0xFFFFFF) == gdi::rgb(255, 255, 255)) continue;
      auto& mask = masks[index];
      if (!mask) {
        // A mask starts as all ones, meaning leave the page alone. Each pixel of its colour then
        // clears its bit, because a zero bit paints.
        mask = gdi::make_bitmap(bm.width, bm.height, 1);
        if (!mask) continue;
        std::fill(mask->bits.begin(), mask->bits.end(), 0xFF);
      }
      std::uint8_t* to = mask->row(y);
      to[x / 8] = static_cast<std::uint8_t>(to[x / 8] & ~(0x80 >> (x % 8)));
    }
  }
  std::vector<layer> out;
  for (std::size_t index = 0; index < masks.size(); ++index)
    if (masks[index])
      out.push_back({bm.palette[index], std::make_shared<const std::vector<std::uint8_t>>(
                                            gdi::packed_dib_from_bitmap(*masks[index]))});
  return out;
}

bool blit(job::zt_job& job, const gdi::Rect& to, std::int32_t bw, std::int32_t bh,
          const std::vector<std::uint8_t>& dib, gdi::ColorRef color, std::uint32_t rop) {
  const gdi::Handle brush = gdi::create_solid_brush(color);
  const gdi::Handle old = job.SelectObject(job.DC, brush);
  const bool ok = job.StretchDIBits(job.DC, to.left, to.top, to.width(), to.height(), 0, 0, bw, bh, dib, rop) != 0;
  job.SelectObject(job.DC, old);
  gdi::delete_object(brush);
  return ok;
}

}  // namespace

job::draw_action RasterDrawing(raster_drawing image) {
  // The bitmap travels as packed DIBs: the job's blit reads and checks them
  // on every output.
  std::vector<layer> layers;
  if (image.bitmap->bpp == 1) {
    layers.push_back({image.brush, std::make_shared<const std::vector<std::uint8_t>>(
                                       gdi::packed_dib_from_bitmap(*image.bitmap))});
  } else if (image.bitmap->bpp == 4) {
    layers = layers_of(*image.bitmap);
    // The colour stencils are drawn with the fixed operation 0xA8, whatever operation was
    // requested.
    image.rop = gdi::rop::from_index(0xA8);
  } else {
    layers.push_back({image.brush, std::make_shared<const std::vector<std::uint8_t>>(
                                       gdi::packed_dib_from_bitmap(*image.bitmap))});
    image.rop = gdi::rop::srccopy;
  }
  // Only opaque indexed images are cleared to white first, because their stencils leave white
  // pixels unpainted.
  const bool white_first = image.opaque && image.bitmap->bpp == 4;
  const std::int32_t bw = image.bitmap->width, bh = image.bitmap->height;
  // The bitmap is released here, so the closure keeps only the packed DIBs and the bitmap's size.
  image.bitmap.reset();
  return [=, layers = std::move(layers)](job::zt_job& job, const job::draw_place& at) {
    const auto x = static_cast<std::int32_t>(std::lround(at.x + at.dots_x(image.dx)));
    const auto y = static_cast<std::int32_t>(std::lround(at.y));
    // The width and height are rounded to at least one dot.
    const auto w = static_cast<std::int32_t>(std::max(1L, std::lround(at.dots_x(image.width))));
    const auto h = static_cast<std::int32_t>(std::max(1L, std::lround(at.dots_y(image.height))));
    const gdi::Rect to{x, y, x + w, y + h};
    job.SetTextColor(job.DC, gdi::black);
    job.SetBkColor(job.DC, gdi::rgb(255, 255, 255));
    bool ok = true;
    if (white_first) {
      const gdi::Handle white = gdi::create_solid_brush(gdi::rgb(255, 255, 255));
      const gdi::Handle old = job.SelectObject(job.DC, white);
      ok = job.PatBlt(job.DC, x, y, w, h, gdi::rop::patcopy);
      job.SelectObject(job.DC, old);
      gdi::delete_object(white);
    }
    // Every layer is blitted even after one fails, and ok ends false if any of them failed.
    for (const layer& l : layers) ok = blit(job, to, bw, bh, *l.dib, l.color, image.rop) && ok;
    job.NoteExtent(to.right, to.bottom);
    return ok;
  };
}

}  // namespace tessara::pcl
