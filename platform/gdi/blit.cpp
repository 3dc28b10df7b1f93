// Block transfers of `Dc`: pattern blits, bit and stretch blits between
// contexts, packed DIBs onto a context, and colour-keyed transparent blits.
// The source is converted to the destination's pixels row by row, then the
// ternary raster operation combines pattern, source and destination bytes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/gdi/dc_internal.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/rop.h"

namespace tessara::gdi {
namespace {

struct DevRect {
  std::int32_t x, y, w, h;  // w, h may be negative (mirrored)
};

DevRect to_device(const Dc& dc, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  // The far corner in 64 bits: x + w may not fit in 32.
  auto far = [](std::int32_t a, std::int32_t b) {
    return std::int32_t(std::clamp<std::int64_t>(std::int64_t(a) + b, -(std::int64_t(1) << 30), std::int64_t(1) << 30));
  };
  Point p[2] = {{x, y}, {far(x, w), far(y, h)}};
  dc.lp_to_dp(p);
  return {p[0].x, p[0].y, p[1].x - p[0].x, p[1].y - p[0].y};
}

bool is_grey_palette(const Bitmap& bm) {
  if (bm.bpp != 8 || bm.palette.size() != 256) return false;
  for (std::size_t i = 0; i < 256; ++i)
    if ((bm.palette[i] & 0xFFFFFF) != rgb(std::uint8_t(i), std::uint8_t(i), std::uint8_t(i))) return false;
  return true;
}

// How source pixels become destination pixels.
class Converter {
 public:
  // `dc_rules`: the source is a device bitmap from a context, so monochrome
  // takes the destination's text/background colours and colour-to-mono keys
  // on the source's background colour.  Otherwise (DIBs) colours are matched.
  Converter(const Bitmap& src, const Bitmap& dst, bool dc_rules, ColorRef dst_text, ColorRef dst_back,
            ColorRef src_back)
      : src_(src), dst_(dst), dst_grey_(is_grey_palette(dst)) {
    if (src.bpp <= 8) {
      lut_.resize(std::size_t(1) << src.bpp);
      for (std::size_t i = 0; i < lut_.size(); ++i) {
        const ColorRef c = color_of_pixel(src, std::uint32_t(i));
        if (dc_rules && src.bpp == 1 && dst.bpp != 1) lut_[i] = pixel_of_color(dst, i ? dst_back : dst_text);
        else if (dc_rules && src.bpp == 1 && dst.bpp == 1) lut_[i] = std::uint32_t(i);
        else if (dc_rules && dst.bpp == 1) lut_[i] = c == (src_back & 0xFFFFFF) ? 1u : 0u;
        else lut_[i] = pixel_of_color(dst, c);
      }
    } else {
      mono_key_ = dc_rules && dst.bpp == 1;
      src_back_ = src_back & 0xFFFFFF;
    }
  }

  // True when source pixel values are destination pixel values unchanged.
  bool identity() const {
    if (src_.bpp != dst_.bpp) return false;
    if (lut_.empty()) return dst_.bpp == 24;
    for (std::size_t i = 0; i < lut_.size(); ++i)
      if (lut_[i] != i) return false;
    return true;
  }

  std::uint32_t operator()(const std::uint8_t* src_row, std::int32_t x) const {
    const std::uint32_t v = load_pixel(src_row, src_.bpp, x);
    if (!lut_.empty()) return lut_[v];
    if (dst_.bpp == 24) return v;
    const ColorRef c = rgb(std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v));
    if (mono_key_) return c == src_back_ ? 1u : 0u;
    if (dst_grey_)
      return std::uint32_t((red_of(c) * 299 + green_of(c) * 587 + blue_of(c) * 114 + 500) / 1000);
    return pixel_of_color(dst_, c);
  }

 private:
  const Bitmap& src_;
  const Bitmap& dst_;
  bool dst_grey_;
  std::vector<std::uint32_t> lut_;
  bool mono_key_ = false;
  ColorRef src_back_ = 0;
};

// Eight bits of a 1-bit row starting at bit p (p may lie outside the row:
// missing bits read as 0).
inline std::uint8_t bits8(const std::uint8_t* s, std::size_t len, std::int64_t p) {
  const std::int64_t i = p >> 3;
  const int sh = int(p & 7);
  auto byte = [&](std::int64_t k) -> unsigned { return k >= 0 && std::size_t(k) < len ? s[k] : 0u; };
  return std::uint8_t(((byte(i) << 8) | byte(i + 1)) >> (8 - sh));
}

struct SourceSpec {
  const Bitmap* bm = nullptr;
  bool dc_rules = true;
  ColorRef back = white;
  std::int32_t x = 0, y = 0, w = 0, h = 0;  // device units of the source; w, h may be negative
  bool has_key = false;
  ColorRef key = 0;  // transparent colour
};

// The general transfer: destination rectangle in device units.
bool transfer(Dc& dc, DevRect d, const SourceSpec* s, std::uint8_t rop) {
  Bitmap* bm = dc.target();
  if (!bm) return false;
  const DcState& st = dc.state();
  if (d.w == 0 || d.h == 0) return true;
  const bool mirror_x = (d.w < 0) != (s && s->w < 0);
  const bool mirror_y = (d.h < 0) != (s && s->h < 0);
  const std::int32_t dx0 = std::min(d.x, d.x + d.w), dy0 = std::min(d.y, d.y + d.h);
  const std::int32_t dw = std::abs(d.w), dh = std::abs(d.h);
  std::int32_t sx0 = 0, sy0 = 0, sw = 0, sh = 0;
  if (s) {
    sx0 = std::min(s->x, s->x + s->w);
    sy0 = std::min(s->y, s->y + s->h);
    sw = std::abs(s->w);
    sh = std::abs(s->h);
    if (sw == 0 || sh == 0) return true;
  }
  const bool use_pat = rop_uses_pattern(rop);
  RealizedPattern pat;
  if (use_pat) {
    if (!st.brush) return false;
    pat = realize_brush(*bm, *st.brush, st.text_color, st.bk_color, st.bk_mode == bk_mode::opaque, st.brush_org);
    if (pat.null_brush) {
      // A hollow brush contributes zeros.
      pat = {};
      pat.stride = bm->stride;
      pat.rows.assign(std::size_t(bm->stride), 0);
    }
  }
  std::optional<Converter> conv;
  if (s) conv.emplace(*s->bm, *bm, s->dc_rules, st.text_color, st.bk_color, s->back);
  std::vector<std::uint8_t> src_row(s ? std::size_t(bm->stride) : 0), mask_row, scratch;
  if (s && s->has_key) mask_row.resize(std::size_t((bm->width + 7) / 8));
  // Same depth, same scale, no colour change: rows are copied, not converted.
  const bool direct = s && !s->has_key && sw == dw && sh == dh && !mirror_x && conv->identity();
  const bool and_mode = st.stretch_mode == stretch_mode::blackonwhite;
  const bool combine = s && !direct && !s->has_key && !mirror_x && !mirror_y && (sw > dw || sh > dh) &&
                       (and_mode || st.stretch_mode == stretch_mode::whiteonblack);
  // Source index of each destination column (nearest sample at the centre).
  std::vector<std::int32_t> col;
  const std::int32_t y_begin = std::max(dy0, 0), y_end = std::min<std::int64_t>(std::int64_t(dy0) + dh, bm->height);
  const std::int32_t x_begin = std::max(dx0, 0), x_end = std::int32_t(std::min<std::int64_t>(std::int64_t(dx0) + dw, bm->width));
  if (x_end <= x_begin || y_end <= y_begin) return true;
  if (s) {
    col.resize(std::size_t(x_end - x_begin));
    for (std::int32_t x = x_begin; x < x_end; ++x) {
      std::int64_t i = (2 * std::int64_t(x - dx0) + 1) * sw / (2 * std::int64_t(dw));
      if (mirror_x) i = sw - 1 - i;
      col[std::size_t(x - x_begin)] = std::int32_t(sx0 + i);
    }
  }
  for (std::int32_t y = y_begin; y < y_end; ++y) {
    const std::uint8_t* srow = nullptr;
    std::int32_t lo = x_begin, hi = x_end;
    if (s) {
      std::int64_t j = (2 * std::int64_t(y - dy0) + 1) * sh / (2 * std::int64_t(dh));
      if (mirror_y) j = sh - 1 - j;
      const std::int64_t sy = sy0 + j;
      if (sy < 0 || sy >= s->bm->height) continue;
      srow = s->bm->row(std::int32_t(sy));
      // Columns whose source lies outside the source bitmap are not drawn.
      while (lo < hi && (col[std::size_t(lo - x_begin)] < 0 || col[std::size_t(lo - x_begin)] >= s->bm->width)) ++lo;
      while (hi > lo && (col[std::size_t(hi - 1 - x_begin)] < 0 || col[std::size_t(hi - 1 - x_begin)] >= s->bm->width)) --hi;
      if (hi <= lo) continue;
      if (direct) {
        const std::int32_t sx_lo = col[std::size_t(lo - x_begin)];
        if (bm->bpp == 1) {
          for (std::int32_t b = lo >> 3; b <= (hi - 1) >> 3; ++b)
            src_row[std::size_t(b)] = bits8(srow, std::size_t(s->bm->stride), std::int64_t(sx_lo) + b * 8 - lo);
        } else {
          const std::size_t bpx = std::size_t(bm->bpp / 8);
          std::memcpy(src_row.data() + std::size_t(lo) * bpx, srow + std::size_t(sx_lo) * bpx,
                      std::size_t(hi - lo) * bpx);
        }
      } else if (combine) {
        // Shrinking: the pixels that fall together are ANDed (black on
        // white survives) or ORed (white on black survives).
        const std::int64_t r0 = sy0 + std::int64_t(y - dy0) * sh / dh;
        const std::int64_t r1 = std::max(r0 + 1, sy0 + (std::int64_t(y - dy0) + 1) * sh / dh);
        const std::uint32_t full = bm->bpp == 24 ? 0xFFFFFFu : (1u << bm->bpp) - 1;
        for (std::int32_t x = lo; x < hi; ++x) {
          const std::int64_t c0 = sx0 + std::int64_t(x - dx0) * sw / dw;
          const std::int64_t c1 = std::max(c0 + 1, sx0 + (std::int64_t(x - dx0) + 1) * sw / dw);
          std::uint32_t v = and_mode ? full : 0;
          for (std::int64_t r = std::max<std::int64_t>(r0, 0); r < std::min<std::int64_t>(r1, s->bm->height); ++r)
            for (std::int64_t c = std::max<std::int64_t>(c0, 0); c < std::min<std::int64_t>(c1, s->bm->width); ++c) {
              const std::uint32_t p = (*conv)(s->bm->row(std::int32_t(r)), std::int32_t(c));
              v = and_mode ? (v & p) : (v | p);
            }
          store_pixel(src_row.data(), bm->bpp, x, v);
        }
      } else {
        if (s->has_key) std::fill(mask_row.begin(), mask_row.end(), 0);
        for (std::int32_t x = lo; x < hi; ++x) {
          const std::int32_t sxp = col[std::size_t(x - x_begin)];
          store_pixel(src_row.data(), bm->bpp, x, (*conv)(srow, sxp));
          if (s->has_key && color_of_pixel(*s->bm, load_pixel(srow, s->bm->bpp, sxp)) != (s->key & 0xFFFFFF))
            mask_row[std::size_t(x >> 3)] |= std::uint8_t(0x80u >> (x & 7));
        }
      }
    }
    std::uint8_t* drow = bm->row(y);
    const std::uint8_t* prow = use_pat ? pat.row(y) : nullptr;
    for_clipped(*bm, st.clip.get(), y, lo, hi, [&](std::int32_t a, std::int32_t b) {
      const std::uint8_t* mask = !mask_row.empty() ? mask_row.data() : (use_pat ? pat.mask_row(y) : nullptr);
      rop_span(drow, s ? src_row.data() : nullptr, prow, mask, bm->bpp, a, b, rop, scratch);
    });
  }
  return true;
}

// A context as the source of a transfer onto `dst`.  When both are the same
// context the source is a copy of its pixels, kept alive by `keep`.
SourceSpec dc_source(Dc& dst, Dc& src, std::int32_t sx, std::int32_t sy, std::int32_t sw, std::int32_t sh,
                     std::shared_ptr<Bitmap>& keep) {
  const DevRect sd = to_device(src, sx, sy, sw, sh);
  SourceSpec spec;
  spec.bm = src.target();
  spec.back = src.get_bk_color();
  spec.x = sd.x;
  spec.y = sd.y;
  spec.w = sd.w;
  spec.h = sd.h;
  if (&src == &dst) {
    keep = std::make_shared<Bitmap>();
    keep->width = spec.bm->width;
    keep->height = spec.bm->height;
    keep->bpp = spec.bm->bpp;
    keep->stride = spec.bm->stride;
    keep->bits = spec.bm->bits;
    keep->palette = spec.bm->palette;
    spec.bm = keep.get();
  }
  return spec;
}

}  // namespace

bool Dc::pat_blt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t rop) {
  const std::uint8_t r = rop::index_of(rop);
  if (rop_uses_source(r)) return false;
  if (!target()) return swallows_drawing();
  return transfer(*this, to_device(*this, x, y, w, h), nullptr, r);
}

bool Dc::bit_blt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Dc* src, std::int32_t sx,
                 std::int32_t sy, std::uint32_t rop) {
  return stretch_blt(x, y, w, h, src, sx, sy, w, h, rop);
}

bool Dc::stretch_blt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Dc* src, std::int32_t sx,
                     std::int32_t sy, std::int32_t sw, std::int32_t sh, std::uint32_t rop) {
  const std::uint8_t r = rop::index_of(rop);
  if (!rop_uses_source(r)) return pat_blt(x, y, w, h, rop);
  if (!src || !src->target()) return false;
  if (!target()) return swallows_drawing();
  std::shared_ptr<Bitmap> copy;
  const SourceSpec spec = dc_source(*this, *src, sx, sy, sw, sh, copy);
  return transfer(*this, to_device(*this, x, y, w, h), &spec, r);
}

int Dc::stretch_dib_bits(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t sx,
                         std::int32_t sy, std::int32_t sw, std::int32_t sh, std::span<const std::uint8_t> packed_dib,
                         std::uint32_t rop) {
  DibInfo info;
  if (!parse_dib_header(packed_dib, info)) return 0;
  if (!target()) return swallows_drawing() ? std::abs(sh) : 0;
  auto bm = decode_dib(info, packed_dib.subspan(info.header_size + info.table_bytes));
  if (!bm) return 0;
  const std::uint8_t r = rop::index_of(rop);
  SourceSpec spec;
  spec.bm = bm.get();
  spec.dc_rules = false;
  spec.x = sx;
  spec.w = sw;
  spec.h = sh;
  // Source rows count from the bottom of a bottom-up DIB.
  spec.y = info.top_down ? sy : info.height - sy - sh;
  if (!transfer(*this, to_device(*this, x, y, w, h), rop_uses_source(r) ? &spec : nullptr, r)) return 0;
  return std::abs(sh);
}

bool Dc::transparent_blt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Dc* src,
                         std::int32_t sx, std::int32_t sy, std::int32_t sw, std::int32_t sh, ColorRef transparent) {
  if (!src || !src->target() || w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return false;
  if (!target()) return swallows_drawing();
  std::shared_ptr<Bitmap> copy;
  SourceSpec spec = dc_source(*this, *src, sx, sy, sw, sh, copy);
  spec.has_key = true;
  spec.key = transparent;
  return transfer(*this, to_device(*this, x, y, w, h), &spec, rop::index_of(rop::srccopy));
}

}  // namespace tessara::gdi
