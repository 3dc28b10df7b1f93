// Pixels of a target bitmap: colour conversion, brushes realized as rows of
// pixel bytes, and span operations under a ternary raster operation.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gdi/objects.h"
#include "platform/gdi/types.h"

namespace tessara::gdi {

// Pixel value of a colour on a target of the bitmap's depth and palette:
// nearest palette entry for 1 and 8 bits (exact match first), BGR for 24.
std::uint32_t pixel_of_color(const Bitmap& bm, ColorRef c);
ColorRef color_of_pixel(const Bitmap& bm, std::uint32_t px);
std::uint32_t get_pixel_value(const Bitmap& bm, std::int32_t x, std::int32_t y);
void put_pixel_value(Bitmap& bm, std::int32_t x, std::int32_t y, std::uint32_t px);
// Writes pixel value `px` at x into a row laid out like the bitmap's rows.
void store_pixel(std::uint8_t* row, int bpp, std::int32_t x, std::uint32_t px);
std::uint32_t load_pixel(const std::uint8_t* row, int bpp, std::int32_t x);

// Pattern rows laid out like the target's rows (whole rows, tiled from the
// device origin shifted by the brush origin).  `mask` rows, when present, mark
// the pixels the brush paints (hatch lines under a transparent background).
struct RealizedPattern {
  std::int32_t height = 1;
  std::int32_t stride = 0;
  std::int32_t origin_y = 0;
  std::vector<std::uint8_t> rows;
  std::vector<std::uint8_t> mask;  // 1-bit rows of the target's width, or empty
  bool null_brush = false;
  const std::uint8_t* row(std::int32_t y) const;
  const std::uint8_t* mask_row(std::int32_t y) const;
};

RealizedPattern realize_solid(const Bitmap& target, ColorRef c);
// A solid colour on a 1-bit target: black and white stay solid, other
// colours become an 8x8 ordered dither of their luminance (as brushes are
// halftoned on monochrome devices; pens and text take the nearest colour).
RealizedPattern realize_dithered(const Bitmap& target, ColorRef c, Point origin);
// A brush for drawing on `target` with the context's colours: monochrome
// pattern bits 0 take `text`, 1 take `back`; hatch gaps take `back` when
// `opaque`, else are left alone.
RealizedPattern realize_brush(const Bitmap& target, const Brush& brush, ColorRef text,
                              ColorRef back, bool opaque, Point origin);

// Paints spans of one target under a raster operation with a pattern and no
// source, clipped to the target and an optional clip region (device units).
class SpanPainter {
 public:
  SpanPainter(Bitmap& target, const Region* clip, std::uint8_t rop, const RealizedPattern& pat);
  void span(std::int32_t y, std::int32_t x0, std::int32_t x1);
  void rect(const Rect& r);
  void region(const Region& rgn);

 private:
  void raw_span(std::int32_t y, std::int32_t x0, std::int32_t x1);
  Bitmap& t_;
  const Region* clip_;
  std::uint8_t rop_;
  const RealizedPattern& pat_;
  std::vector<std::uint8_t> scratch_;
};

// dst row pixels [x0, x1) := rop(pat, src, dst), rows laid out alike.  `mask`
// (1-bit, optional) limits the pixels written.
void rop_span(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* pat,
              const std::uint8_t* mask, int bpp, std::int32_t x0, std::int32_t x1,
              std::uint8_t rop, std::vector<std::uint8_t>& scratch);

// Calls fn(x0, x1) for the parts of [x0, x1) on row y inside the target and
// the clip region.
template <class Fn>
void for_clipped(const Bitmap& t, const Region* clip, std::int32_t y, std::int32_t x0,
                 std::int32_t x1, Fn&& fn) {
  if (y < 0 || y >= t.height) return;
  if (x0 < 0) x0 = 0;
  if (x1 > t.width) x1 = t.width;
  if (x1 <= x0) return;
  if (!clip) {
    fn(x0, x1);
    return;
  }
  const Region::Band* b = clip->band_at(y);
  if (!b) return;
  for (const auto& s : b->spans) {
    if (s.x1 <= x0) continue;
    if (s.x0 >= x1) break;
    fn(s.x0 > x0 ? s.x0 : x0, s.x1 < x1 ? s.x1 : x1);
  }
}

}  // namespace tessara::gdi
