/*
 * Converts colours to and from pixel values of 1, 4, 8 and 24-bit bitmaps, and reads and writes
 * packed pixels. Brushes are realized as RealizedPattern rows laid out like the target's rows and
 * already tiled across the full width, so a span can be combined byte for byte with the target
 * through rop_bytes or rop_bits. Vertically the pattern repeats through RealizedPattern::row,
 * which wraps y around origin_y. SpanPainter clips each span with for_clipped and hands each piece
 * to rop_span, which honours the pattern's optional mask.
 */
#include "platform/gdi/raster.h"

#include <algorithm>
#include <cstring>

#include "platform/gdi/rop.h"

namespace tessara::gdi {
namespace {

// Integer weights 299, 587 and 114 sum to 1000, with rounding: pure red gives (76245 + 500) / 1000
// = 76, and white gives 255.
int luminance(ColorRef c) {
  return (red_of(c) * 299 + green_of(c) * 587 + blue_of(c) * 114 + 500) / 1000;
}

// 8x8 hatch bits, bit 7 is the leftmost pixel; 1 marks the hatch line.
constexpr std::uint8_t hatch_bits[6][8] = {
    {0xFF, 0, 0, 0, 0, 0, 0, 0},                              // horizontal
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},         // vertical
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01},         // fdiagonal
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},         // bdiagonal
    {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},         // cross
    {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81},         // diagcross
};

// Result lies in [0, m) even for negative a: floor_mod(-3, 8) is -3 + 8 = 5, so tiling stays
// continuous left of and above the origin.
std::int32_t floor_mod(std::int32_t a, std::int32_t m) {
  const std::int32_t r = a % m;
  return r < 0 ? r + m : r;
}

}  // namespace

// The 24-bit value puts blue in the low byte, matching the byte order load_pixel and store_pixel
// use.
std::uint32_t pixel_of_color(const Bitmap& bm, ColorRef c) {
  c &= 0xFFFFFF;
  if (bm.bpp == 24) return std::uint32_t(blue_of(c)) | (std::uint32_t(green_of(c)) << 8) |
                           (std::uint32_t(red_of(c)) << 16);
  const auto& pal = bm.palette;
  if (pal.empty()) {
    // Without a palette, 1 bit thresholds luminance at 128, and deeper depths keep its top bpp
    // bits: luminance 200 on 4 bits gives 200 >> 4 = 12.
    if (bm.bpp == 1) return luminance(c) >= 128 ? 1u : 0u;
    return std::uint32_t(luminance(c)) >> (8 - bm.bpp);
  }
  std::uint32_t best = 0;
  // -1 marks that no entry has been measured yet; on equal distances the lowest index wins.
  long best_d = -1;
  for (std::size_t i = 0; i < pal.size(); ++i) {
    const ColorRef p = pal[i] & 0xFFFFFF;
    if (p == c) return std::uint32_t(i);
    const long dr = long(red_of(p)) - red_of(c), dg = long(green_of(p)) - green_of(c),
               db = long(blue_of(p)) - blue_of(c);
    // Weighted like luminance, so that the nearest grey is the luminance.
    const long d = dr * dr * 299 + dg * dg * 587 + db * db * 114;
    if (best_d < 0 || d < best_d) {
      best_d = d;
      best = std::uint32_t(i);
    }
  }
  return best;
}

// For a palette index out of range: 1 bit maps to black or white, 4 bits scale to 0..255 (12 gives
// 12 * 255 / 15 = 204), and 8 bits are taken as the grey level itself.
ColorRef color_of_pixel(const Bitmap& bm, std::uint32_t px) {
  if (bm.bpp == 24) return rgb(std::uint8_t(px >> 16), std::uint8_t(px >> 8), std::uint8_t(px));
  if (px < bm.palette.size()) return bm.palette[px] & 0xFFFFFF;
  if (bm.bpp == 1) return px ? white : black;
  const std::uint8_t g = std::uint8_t(bm.bpp == 8 ? px : px * 255 / ((1u << bm.bpp) - 1));
  return rgb(g, g, g);
}

// 1-bit rows hold pixel 0 in bit 7, and 4-bit rows hold even pixels in the high nibble; any other
// depth is read as three bytes, low byte first.
std::uint32_t load_pixel(const std::uint8_t* row, int bpp, std::int32_t x) {
  switch (bpp) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF;
    case 8: return row[x];
    default: {
      const std::uint8_t* p = row + std::size_t(x) * 3;
      return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
    }
  }
}

// Only the pixel's own bits change, so neighbours sharing the byte are kept; excess bits of px are
// dropped.
void store_pixel(std::uint8_t* row, int bpp, std::int32_t x, std::uint32_t px) {
  switch (bpp) {
    case 1: {
      const std::uint8_t m = std::uint8_t(0x80u >> (x & 7));
      if (px & 1) row[x >> 3] |= m; else row[x >> 3] &= std::uint8_t(~m);
      break;
    }
    case 4: {
      std::uint8_t& b = row[x >> 1];
      b = (x & 1) ? std::uint8_t((b & 0xF0) | (px & 0xF)) : std::uint8_t((b & 0x0F) | ((px & 0xF) << 4));
      break;
    }
    case 8: row[x] = std::uint8_t(px); break;
    default: {
      std::uint8_t* p = row + std::size_t(x) * 3;
      p[0] = std::uint8_t(px);
      p[1] = std::uint8_t(px >> 8);
      p[2] = std::uint8_t(px >> 16);
    }
  }
}

std::uint32_t get_pixel_value(const Bitmap& bm, std::int32_t x, std::int32_t y) {
  return load_pixel(bm.row(y), bm.bpp, x);
}
void put_pixel_value(Bitmap& bm, std::int32_t x, std::int32_t y, std::uint32_t px) {
  store_pixel(bm.row(y), bm.bpp, x, px);
}

// Maps device row y to pattern row (y - origin_y) mod height: with height 8 and origin_y 3, y = 1
// gives row 6.
const std::uint8_t* RealizedPattern::row(std::int32_t y) const {
  return rows.data() + std::size_t(floor_mod(y - origin_y, height)) * std::size_t(stride);
}

// The mask stride is recovered from the buffer size, which realize_brush sizes as height rows of
// (width + 7) / 8 bytes; null means every pixel of the span is written.
const std::uint8_t* RealizedPattern::mask_row(std::int32_t y) const {
  if (mask.empty()) return nullptr;
  const std::size_t mstride = mask.size() / std::size_t(height);
  return mask.data() + std::size_t(floor_mod(y - origin_y, height)) * mstride;
}

namespace {

// Fills one pattern row with pixel values px(x) for x in [0, width).
template <class Fn>
void fill_row(std::uint8_t* row, const Bitmap& t, Fn&& px) {
  // store_pixel sets or clears every in-range bit, so this clear only makes the padding bits past
  // the width zero.
  if (t.bpp == 1) std::memset(row, 0, std::size_t(t.stride));
  for (std::int32_t x = 0; x < t.width; ++x) store_pixel(row, t.bpp, x, px(x));
}

void fill_solid_row(std::uint8_t* row, const Bitmap& t, std::uint32_t px) {
  switch (t.bpp) {
    // At 1 and 8 bits, one byte value repeats the pixel, so the whole row, padding included, is
    // filled at once.
    case 1: std::memset(row, (px & 1) ? 0xFF : 0x00, std::size_t(t.stride)); break;
    case 8: std::memset(row, int(px & 0xFF), std::size_t(t.stride)); break;
    default: fill_row(row, t, [px](std::int32_t) { return px; });
  }
}

}  // namespace

// One row is enough, because row() wraps every y modulo a height of 1.
RealizedPattern realize_solid(const Bitmap& target, ColorRef c) {
  RealizedPattern p;
  p.height = 1;
  p.stride = target.stride;
  p.rows.resize(std::size_t(target.stride));
  fill_solid_row(p.rows.data(), target, pixel_of_color(target, c));
  return p;
}

// A cell gets pixel value 1 when lum * 64 > (2b + 1) * 128, that is lum > 4b + 2: luminance 128
// sets the 32 cells with b from 0 to 31.
RealizedPattern realize_dithered(const Bitmap& target, ColorRef c, Point origin) {
  const int lum = luminance(c);
  if (lum == 0 || lum == 255) return realize_solid(target, c);
  // 8x8 ordered dither: the share of white pixels follows the luminance.
  static constexpr std::uint8_t bayer[8][8] = {
      {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
      {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
      {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};
  RealizedPattern p;
  p.height = 8;
  p.stride = target.stride;
  p.origin_y = origin.y;
  p.rows.resize(std::size_t(8) * std::size_t(target.stride));
  for (std::int32_t r = 0; r < 8; ++r) {
    std::uint8_t* row = p.rows.data() + std::size_t(r) * std::size_t(target.stride);
    fill_row(row, target, [&](std::int32_t x) {
      return std::uint32_t(lum * 64 > (bayer[r][floor_mod(x - origin.x, 8)] * 2 + 1) * 128);
    });
  }
  return p;
}

// A null brush yields empty rows flagged null_brush, which SpanPainter::span skips. A hatch index
// outside 0..5, or a missing or empty pattern bitmap, falls back to a solid brush of brush.color.
// On a 1-bit target a solid brush is dithered.
RealizedPattern realize_brush(const Bitmap& target, const Brush& brush, ColorRef text,
                              ColorRef back, bool opaque, Point origin) {
  switch (brush.style) {
    case brush_style::solid:
      if (target.bpp == 1) return realize_dithered(target, brush.color, origin);
      return realize_solid(target, brush.color);
    case brush_style::null: {
      RealizedPattern p;
      p.null_brush = true;
      return p;
    }
    default: break;
  }
  const Bitmap* pat = brush.pattern.get();
  std::int32_t tw = 8, th = 8;
  std::uint32_t px0 = 0, px1 = 0;  // pixel values for pattern bits 0 and 1
  bool mono = false;
  const std::uint8_t* hatch = nullptr;
  if (brush.style == brush_style::hatched) {
    if (brush.hatch < 0 || brush.hatch > 5) return realize_solid(target, brush.color);
    hatch = hatch_bits[brush.hatch];
    px0 = pixel_of_color(target, back);
    px1 = pixel_of_color(target, brush.color);
  } else {
    if (!pat || pat->width <= 0 || pat->height <= 0) return realize_solid(target, brush.color);
    tw = pat->width;
    th = pat->height;
    // Only a 1-bit bitmap of the pattern style takes the context colours; other bitmap brushes
    // keep their own palette through the lookup table.
    mono = pat->bpp == 1 && brush.style == brush_style::pattern;
    if (mono) {
      px0 = pixel_of_color(target, text);
      px1 = pixel_of_color(target, back);
    }
  }
  RealizedPattern p;
  p.height = th;
  p.stride = target.stride;
  p.origin_y = origin.y;
  p.rows.resize(std::size_t(th) * std::size_t(target.stride));
  std::vector<std::uint32_t> lut;
  // Precomputes the target pixel for each pattern index, so an indexed pattern needs no palette
  // search per pixel; a 24-bit pattern is converted pixel by pixel instead.
  if (pat && !mono && pat->bpp <= 8) {
    lut.resize(std::size_t(1) << pat->bpp);
    for (std::size_t i = 0; i < lut.size(); ++i)
      lut[i] = pixel_of_color(target, color_of_pixel(*pat, std::uint32_t(i)));
  }
  // The mask holds one bit per target pixel, set on hatch lines; gap pixels in rows still hold
  // px0, but rop_span never writes them.
  const bool masked = hatch && !opaque;
  const std::int32_t mstride = (target.width + 7) / 8;
  if (masked) p.mask.assign(std::size_t(th) * std::size_t(mstride), 0);
  for (std::int32_t r = 0; r < th; ++r) {
    std::uint8_t* row = p.rows.data() + std::size_t(r) * std::size_t(target.stride);
    // The column comes from x relative to origin.x, and pattern row r is used directly, since
    // row() already shifts device y by origin_y.
    auto bit_at = [&](std::int32_t x) -> std::uint32_t {
      const std::int32_t tx = floor_mod(x - origin.x, tw);
      if (hatch) return (hatch[r] >> (7 - tx)) & 1;
      return load_pixel(pat->row(r), pat->bpp, tx);
    };
    if (hatch || mono) {
      fill_row(row, target, [&](std::int32_t x) { return bit_at(x) ? px1 : px0; });
    } else if (!lut.empty()) {
      fill_row(row, target, [&](std::int32_t x) { return lut[bit_at(x)]; });
    } else {
      fill_row(row, target, [&](std::int32_t x) {
        return pixel_of_color(target, color_of_pixel(*pat, bit_at(x)));
      });
    }
    if (masked) {
      std::uint8_t* m = p.mask.data() + std::size_t(r) * std::size_t(mstride);
      for (std::int32_t x = 0; x < target.width; ++x)
        if (bit_at(x)) m[x >> 3] |= std::uint8_t(0x80u >> (x & 7));
    }
  }
  return p;
}

// Unmasked 1-bit spans go through rop_bits to keep neighbouring bits; deeper depths become a byte
// range starting at x0 * bpp / 8. A null src or pat is passed on unchanged.
void rop_span(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* pat,
              const std::uint8_t* mask, int bpp, std::int32_t x0, std::int32_t x1,
              std::uint8_t rop, std::vector<std::uint8_t>& scratch) {
  if (x1 <= x0) return;
  if (!mask) {
    if (bpp == 1) {
      rop_bits(rop, dst, src, pat, x0, x1);
    } else {
      const std::size_t bpx = std::size_t(bpp / 8);
      const std::size_t off = std::size_t(x0) * bpx;
      rop_bytes(rop, dst + off, src ? src + off : nullptr, pat ? pat + off : nullptr,
                std::size_t(x1 - x0) * bpx);
    }
    return;
  }
  // Masked: compute into a copy, then take the masked pixels.
  if (bpp == 1) {
    // Scratch copies the row from byte 0, so its byte indices line up with dst, src, pat and mask;
    // x0 = 10, x1 = 20 gives b0 = 1 and b1 = 3.
    const std::size_t b0 = std::size_t(x0 >> 3), b1 = std::size_t((x1 - 1) >> 3) + 1;
    scratch.assign(dst, dst + b1);
    rop_bits(rop, scratch.data(), src, pat, x0, x1);
    for (std::size_t b = b0; b < b1; ++b) dst[b] = std::uint8_t((dst[b] & ~mask[b]) | (scratch[b] & mask[b]));
    // Bits outside [x0, x1) are unchanged in scratch, so the merge keeps them.
    return;
  }
  const std::size_t bpx = std::size_t(bpp / 8);
  const std::size_t off = std::size_t(x0) * bpx, n = std::size_t(x1 - x0) * bpx;
  // Here scratch holds only the span, so pixel x lives at scratch offset (x - x0) * bpx.
  scratch.assign(dst + off, dst + off + n);
  rop_bytes(rop, scratch.data(), src ? src + off : nullptr, pat ? pat + off : nullptr, n);
  for (std::int32_t x = x0; x < x1; ++x)
    if ((mask[x >> 3] >> (7 - (x & 7))) & 1)
      std::memcpy(dst + std::size_t(x) * bpx, scratch.data() + std::size_t(x - x0) * bpx, bpx);
}

// Holds references to the target and pattern, so both must outlive the painter; scratch_ is reused
// by every span.
SpanPainter::SpanPainter(Bitmap& target, const Region* clip, std::uint8_t rop,
                         const RealizedPattern& pat)
    : t_(target), clip_(clip), rop_(rop), pat_(pat) {}

void SpanPainter::raw_span(std::int32_t y, std::int32_t x0, std::int32_t x1) {
  // A pattern with no rows passes a null pattern row; mask_row gives null when the brush has no
  // mask.
  rop_span(t_.row(y), nullptr, pat_.rows.empty() ? nullptr : pat_.row(y), pat_.mask_row(y),
           t_.bpp, x0, x1, rop_, scratch_);
}

// A null brush paints nothing; otherwise each clipped piece of the span is painted separately.
void SpanPainter::span(std::int32_t y, std::int32_t x0, std::int32_t x1) {
  if (pat_.null_brush) return;
  for_clipped(t_, clip_, y, x0, x1, [&](std::int32_t a, std::int32_t b) { raw_span(y, a, b); });
}

// Rows are clamped to the target here, columns by for_clipped; right and bottom are exclusive.
void SpanPainter::rect(const Rect& r) {
  const std::int32_t y0 = std::max(r.top, 0), y1 = std::min(r.bottom, t_.height);
  for (std::int32_t y = y0; y < y1; ++y) span(y, r.left, r.right);
}

// Each band's spans are painted on every row of the band that falls inside the target.
void SpanPainter::region(const Region& rgn) {
  for (const auto& b : rgn.bands) {
    const std::int32_t y0 = std::max(b.y0, 0), y1 = std::min(b.y1, t_.height);
    for (std::int32_t y = y0; y < y1; ++y)
      for (const auto& s : b.spans) span(y, s.x0, s.x1);
  }
}

}  // namespace tessara::gdi
