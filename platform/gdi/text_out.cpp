// Text output of `Dc`: glyphs of the selected font placed by their integer
// advances (or the caller's), aligned by the context's text alignment, turned
// by the font's escapement, with opaque cells, clipping, underline and
// strike-out.  Glyph bitmaps come from the font code, one bit per pixel.
#include <algorithm>
#include <cmath>

#include "platform/gdi/charset.h"
#include "platform/gdi/dc_internal.h"
#include "platform/gdi/font.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/placement.h"
#include "platform/gdi/rop.h"

namespace tessara::gdi {
namespace {

struct Placed {
  std::uint32_t glyph = 0;
  double x = 0, y = 0;  // pen position, device units
};

// Text with characters of right-to-left or joining scripts, which need
// reordering and shaping before drawing.
bool needs_layout(std::u16string_view text) {
  for (char16_t c : text)
    if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF)) return true;
  return false;
}

FontPtr realized_font(const Dc& dc) {
  auto fo = std::dynamic_pointer_cast<const FontObject>(dc.state().font);
  if (!fo) return nullptr;
  const XFormD x = dc.state().xform();
  return fo->realize(dc.device().dpi_x, dc.device().dpi_y, std::abs(x.sx), std::abs(x.sy));
}

// Paints the set bits of a glyph image at an integer pen position.
void paint_glyph(Bitmap& bm, const Region* clip, const GlyphImage& g, std::int32_t px, std::int32_t py,
                 std::uint32_t pixel, SpanPainter& painter) {
  const std::int32_t x0 = px + g.left, y0 = py + g.top;
  const bool inside = x0 >= 0 && y0 >= 0 && x0 + g.width <= bm.width && y0 + g.height <= bm.height;
  if (bm.bpp == 1 && !clip && inside) {
    // Fast path: OR or AND-NOT the glyph's bytes into the page, shifted.
    const int shift = x0 & 7;
    const std::int32_t gbytes = (g.width + 7) / 8;
    for (std::int32_t r = 0; r < g.height; ++r) {
      const std::uint8_t* src = g.bits.data() + std::size_t(r) * std::size_t(g.pitch);
      std::uint8_t* dst = bm.row(y0 + r) + (x0 >> 3);
      const std::int32_t last = (x0 + g.width - 1) >> 3;
      const std::int32_t span_bytes = last - (x0 >> 3) + 1;
      std::uint32_t carry = 0;
      for (std::int32_t i = 0; i < span_bytes; ++i) {
        const std::uint32_t b = i < gbytes ? src[i] : 0;
        const std::uint8_t m = std::uint8_t(((carry << 8) | b) >> shift);
        carry = b;
        if (pixel) dst[i] |= m;
        else dst[i] &= std::uint8_t(~m);
      }
    }
    return;
  }
  if (!clip && inside) {
    // Grey and colour pages: store the pixel value under each set bit.
    for (std::int32_t r = 0; r < g.height; ++r) {
      std::uint8_t* row = bm.row(y0 + r);
      const std::uint8_t* src = g.bits.data() + std::size_t(r) * std::size_t(g.pitch);
      for (std::int32_t x = 0; x < g.width; ++x)
        if ((src[x >> 3] >> (7 - (x & 7))) & 1) store_pixel(row, bm.bpp, x0 + x, pixel);
    }
    return;
  }
  for (std::int32_t r = 0; r < g.height; ++r) {
    const std::int32_t y = y0 + r;
    if (y < 0 || y >= bm.height) continue;
    std::int32_t x = 0;
    while (x < g.width) {
      while (x < g.width && !g.pixel(x, r)) ++x;
      const std::int32_t start = x;
      while (x < g.width && g.pixel(x, r)) ++x;
      if (x > start) painter.span(y, x0 + start, x0 + x);
    }
  }
}

// Fills a parallelogram origin + a*u + b*v for a in [0, len), b in [b0, b1).
void fill_band(Bitmap& bm, const Region* clip, const RealizedPattern& pat, PointD o, PointD u, PointD v,
               double len, double b0, double b1) {
  const std::vector<PointD> q{{o.x + u.x * 0 + v.x * b0, o.y + u.y * 0 + v.y * b0},
                              {o.x + u.x * len + v.x * b0, o.y + u.y * len + v.y * b0},
                              {o.x + u.x * len + v.x * b1, o.y + u.y * len + v.y * b1},
                              {o.x + v.x * b1, o.y + v.y * b1}};
  Region shape;
  const Rect lim{0, 0, bm.width, bm.height};
  const std::size_t counts[1] = {4};
  scan_polygons(q, counts, false, shape, &lim);
  SpanPainter sp(bm, clip, 0xF0, pat);
  sp.region(shape);
}

bool draw_text(Dc& dc, std::int32_t x, std::int32_t y, std::uint32_t options, const Rect* rect,
               std::u16string_view text, std::span<const std::int32_t> dx) {
  const DcState& st = dc.state();
  const bool recording = DcAccess::recording(dc);
  Bitmap* bm = dc.target();
  if (!bm && !recording) return false;
  FontPtr font = realized_font(dc);
  if (!font) {
    debug_log("text output: no font selected");
    return false;
  }
  const bool pdy = (options & eto::pdy) != 0;
  if (!dx.empty() && dx.size() < text.size() * (pdy ? 2 : 1)) {
    debug_log("text output: advance array shorter than the text");
    return false;
  }
  const XFormD xf = st.xform();
  const bool glyph_mode = (options & eto::glyph_index) != 0;

  // Glyphs and their advances (device units, along the baseline).
  std::vector<std::uint32_t> glyphs;
  std::vector<double> adv, adv_y;
  glyphs.reserve(text.size());
  // Right-to-left and shaped scripts are laid out by the placement code:
  // glyphs in display order with their advances and mark offsets.
  std::vector<PointD> offsets;
  const bool rtl = (options & eto::rtlreading) || (st.text_align & text_align::rtlreading);
  if (!glyph_mode && dx.empty() && !(options & eto::ignorelanguage) && (rtl || needs_layout(text))) {
    if (auto cp = character_placement(*font, text, -1, gcp::reorder | gcp::glyphshape | gcp::ligate, rtl)) {
      for (std::size_t i = 0; i < cp->glyphs.size(); ++i) {
        glyphs.push_back(cp->glyphs[i]);
        adv.push_back(cp->dx[i] + st.char_extra * std::abs(xf.sx));
        adv_y.push_back(0);
        offsets.push_back(i < cp->offsets.size() ? PointD{double(cp->offsets[i].x), double(cp->offsets[i].y)}
                                                 : PointD{});
      }
      text = {};  // laid out
    }
  }
  std::vector<std::int32_t> natural;
  if (dx.empty() && !glyph_mode) {
    Justification j;
    j.break_extra = std::int32_t(std::lround(st.break_extra * std::abs(xf.sx)));
    j.break_count = st.break_count;
    natural = font->advances(text, j);
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t g;
    if (glyph_mode) {
      g = text[i];
    } else {
      char32_t c = text[i];
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      else if (c >= 0xDC00 && c < 0xE000 && i > 0 && text[i - 1] >= 0xD800 && text[i - 1] < 0xDC00)
        c = 0;  // second half of a pair: drawn with the first
      g = c ? font->glyph_index(c) : 0xFFFFFFFFu;
    }
    double a, ay = 0;
    if (!dx.empty()) {
      a = dx[pdy ? 2 * i : i] * std::abs(xf.sx);
      if (pdy) ay = dx[2 * i + 1] * std::abs(xf.sy);
    } else if (glyph_mode) {
      a = std::max(font->glyph_advance(g), 0) + st.char_extra * std::abs(xf.sx);
    } else {
      a = (i < natural.size() ? natural[i] : 0) + st.char_extra * std::abs(xf.sx);
    }
    glyphs.push_back(g);
    adv.push_back(a);
    adv_y.push_back(ay);
  }
  double total = 0;
  for (double a : adv) total += a;

  // Reference point and direction.
  Point ref = (st.text_align & text_align::updatecp) ? st.current_pos : Point{x, y};
  const PointD r{ref.x * xf.sx + xf.dx, ref.y * xf.sy + xf.dy};
  const double ang = font->escapement_radians();
  const PointD u{std::cos(ang), -std::sin(ang)};  // along the baseline
  const PointD v{std::sin(ang), std::cos(ang)};   // down, across it
  const TextMetric& tm = font->text_metric();
  double shift_u = 0, shift_v = 0;
  switch (st.text_align & text_align::horizontal_mask) {
    case text_align::right: shift_u = -total; break;
    case text_align::center: shift_u = -total / 2; break;
    default: break;
  }
  switch (st.text_align & text_align::vertical_mask) {
    case text_align::baseline: break;
    case text_align::bottom: shift_v = -tm.descent; break;
    default: shift_v = tm.ascent; break;
  }
  const PointD origin{r.x + u.x * shift_u + v.x * shift_v, r.y + u.y * shift_u + v.y * shift_v};

  if (st.text_align & text_align::updatecp) {
    // The current position moves past the text for left alignment, stays
    // for centre, and moves before it for right.
    double move = 0;
    switch (st.text_align & text_align::horizontal_mask) {
      case text_align::right: move = -total; break;
      case text_align::center: break;
      default: move = total; break;
    }
    DcAccess::state(dc).current_pos = {
        std::int32_t(std::lround(((r.x + u.x * move) - xf.dx) / xf.sx)),
        std::int32_t(std::lround(((r.y + u.y * move) - xf.dy) / xf.sy))};
  }

  std::vector<Placed> placed;
  placed.reserve(glyphs.size());
  {
    double pu = 0, pv = 0;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      const PointD o = i < offsets.size() ? offsets[i] : PointD{};
      const double au = pu + o.x, av = pv + o.y;
      placed.push_back({glyphs[i], origin.x + u.x * au + v.x * av, origin.y + u.y * au + v.y * av});
      pu += adv[i];
      pv += adv_y[i];
    }
  }

  if (recording) {
    auto& ps = *DcAccess::path(dc);
    for (const auto& p : placed) {
      if (p.glyph == 0xFFFFFFFFu) continue;
      auto path = font->glyph_path(p.glyph);
      if (!path) continue;
      for (const auto& n : path->nodes) {
        if (n.kind == path_point::moveto && ps.figure_open) ps.types.back() |= path_point::closefigure;
        ps.pts.push_back({p.x + n.x, p.y + n.y});
        ps.types.push_back(n.kind);
        ps.figure_open = true;
      }
      if (ps.figure_open) {
        ps.types.back() |= path_point::closefigure;
        ps.figure_open = false;
      }
    }
    return true;
  }

  // Clip and opaque rectangles (device units).
  std::shared_ptr<const Region> clip = st.clip;
  Rect drect{};
  if (rect) {
    Point q[2] = {{rect->left, rect->top}, {rect->right, rect->bottom}};
    dc.lp_to_dp(q);
    drect = {std::min(q[0].x, q[1].x), std::min(q[0].y, q[1].y), std::max(q[0].x, q[1].x), std::max(q[0].y, q[1].y)};
  }
  if (rect && (options & eto::clipped)) {
    Region rr;
    rr.set_rect(drect);
    auto c = std::make_shared<Region>();
    if (clip) c->combine(*clip, &rr, region::rgn_and);
    else c->bands = rr.bands;
    clip = c;
  }
  const RealizedPattern back = realize_solid(*bm, st.bk_color);
  if (rect && (options & eto::opaque)) {
    SpanPainter sp(*bm, st.clip.get(), 0xF0, back);
    sp.rect(drect);
  } else if (st.bk_mode == bk_mode::opaque && total > 0) {
    // The character cells: from the ascent line to the descent line.
    fill_band(*bm, clip.get(), back, {origin.x, origin.y}, u, v, total, -tm.ascent, tm.descent);
  }

  const std::uint32_t pixel = pixel_of_color(*bm, st.text_color);
  const RealizedPattern fore = realize_solid(*bm, st.text_color);
  SpanPainter painter(*bm, clip.get(), 0xF0, fore);
  for (const auto& p : placed) {
    if (p.glyph == 0xFFFFFFFFu) continue;
    auto img = font->render_glyph(p.glyph);
    if (!img || img->width <= 0 || img->height <= 0) continue;
    paint_glyph(*bm, clip.get(), *img, std::int32_t(std::floor(p.x + 0.5)), std::int32_t(std::floor(p.y + 0.5)),
                pixel, painter);
  }

  const LogFont& lf = font->request();
  if ((lf.underline || lf.strike_out) && total > 0) {
    const DecorationMetrics dm = font->decoration_metrics();
    if (lf.underline)
      fill_band(*bm, clip.get(), fore, origin, u, v, total, dm.underline_position,
                dm.underline_position + std::max(dm.underline_thickness, 1));
    if (lf.strike_out)
      fill_band(*bm, clip.get(), fore, origin, u, v, total, dm.strikeout_position,
                dm.strikeout_position + std::max(dm.strikeout_thickness, 1));
  }
  return true;
}

}  // namespace

bool Dc::ext_text_out_w(std::int32_t x, std::int32_t y, std::uint32_t options, const Rect* rect,
                        std::u16string_view text, std::span<const std::int32_t> dx) {
  if (!target() && !(path_ && path_->open)) {
    if (!swallows_drawing()) return false;
    return true;
  }
  return draw_text(*this, x, y, options, rect, text, dx);
}

bool Dc::text_out_w(std::int32_t x, std::int32_t y, std::u16string_view text) {
  return ext_text_out_w(x, y, 0, nullptr, text, {});
}

bool Dc::ext_text_out_a(std::int32_t x, std::int32_t y, std::uint32_t options, const Rect* rect,
                        std::string_view text, std::span<const std::int32_t> dx) {
  if (options & eto::glyph_index) {
    std::u16string g(text.begin(), text.end());
    return ext_text_out_w(x, y, options, rect, g, dx);
  }
  FontPtr font = realized_font(*this);
  const int cp = code_page_of_charset(font ? font->request().char_set : 0);
  const std::u16string wide = decode_bytes(text, cp);
  if (!dx.empty() && wide.size() != text.size()) {
    // A double-byte page: the advance of a character is that of its bytes together.
    std::vector<std::int32_t> merged;
    std::size_t at = 0;
    for (std::size_t i = 0; i < wide.size() && at < text.size(); ++i) {
      const std::size_t n = encode_bytes(std::u16string_view(&wide[i], 1), cp).size();
      std::int32_t sum = 0;
      for (std::size_t k = 0; k < std::max<std::size_t>(n, 1) && at < dx.size(); ++k) sum += dx[at++];
      merged.push_back(sum);
    }
    return ext_text_out_w(x, y, options & ~eto::pdy, rect, wide, merged);
  }
  return ext_text_out_w(x, y, options, rect, wide, dx);
}

bool Dc::text_out_a(std::int32_t x, std::int32_t y, std::string_view text) {
  return ext_text_out_a(x, y, 0, nullptr, text, {});
}

}  // namespace tessara::gdi
