// Labels: the font of the label's definition, control characters, label
// origins and direction.
#include <strings.h>

#include <map>

#include "engine/languages/hpgl/hpgl.h"
#include "engine/languages/hpgl/hpgl_internal.h"
#include "engine/languages/hpgl/hpgl_paint.h"
#include "engine/input/charset.h"
#include "engine/languages/pcl/pcl_softfonts.h"
#include "engine/languages/pcl/pcl_symbols.h"
#include "engine/languages/pcl/pcl_text.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/dc_text.h"
#include "platform/gdi/font_registry.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/font_registry.h"
#include "engine/job/glyph_fallback.h"
#include "platform/gdi/objects.h"

namespace tessara::hpgl {

namespace {

// The face a typeface asks for first, and the one tried when the font
// obtained is not that face.
std::string typeface_face(int32_t typeface) {
  switch (typeface & 0xFFF) {
    case 0: return "Courier New";
    case 4: return "Helvetica";
    case 5: return "CG Times";
    case 6: return "Gothic";
    case 7: return "Script";
    case 8: return "Prestige";
    case 52: return "Univers";
    case 218: return "Arial";
    case 517: return "Times New Roman";
    default: return "";
  }
}

constexpr int32_t kSymbolSet19M = 19 * 32 + ('M' - 64);

std::string fallback_face(int32_t typeface, const std::string& asked) {
  switch (typeface & 0xFFF) {
    case 0: return "Courier New";
    case 4: case 52: case 218: return "Arial";
    case 5: case 517: return "Times New Roman";
    case 6: return "Gothic";
    case 7: return "Script";
    case 8: return "Prestige";
    default: return asked;
  }
}

// Whether face `a` obtained (or tried) serves the request `b`: the font
// registry's one rule.
bool same_face(const std::string& a, const std::string& b) { return gdi::face_serves(b, a); }

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The figures of one glyph's outline (cubic records), in device units from
// the glyph's origin on the base line, y upwards.
std::vector<std::vector<user_point>> outline_figures(const std::vector<uint8_t>& b) {
  std::vector<std::vector<user_point>> out;
  auto fixed_at = [&](size_t at) { return double(int32_t(u32_at(b, at))) / 65536.0; };
  size_t at = 0;
  while (at + 16 <= b.size()) {
    const size_t cb = u32_at(b, at);
    if (cb < 16 || at + cb > b.size()) break;
    std::vector<user_point> figure{{fixed_at(at + 8), fixed_at(at + 12)}};
    size_t c = at + 16;
    while (c + 4 <= at + cb) {
      const uint16_t type = uint16_t(b[c] | b[c + 1] << 8), count = uint16_t(b[c + 2] | b[c + 3] << 8);
      c += 4;
      if (c + size_t(count) * 8 > at + cb) break;
      if (type == gdi::tt_prim::cspline) {
        for (size_t k = 0; k + 2 < count; k += 3) {
          const user_point p0 = figure.back();
          user_point q[3];
          for (size_t j = 0; j < 3; ++j) q[j] = {fixed_at(c + (k + j) * 8), fixed_at(c + (k + j) * 8 + 4)};
          for (int i = 1; i <= 8; ++i) {
            const double t = i / 8.0, u = 1 - t;
            figure.push_back({u * u * u * p0.x + 3 * u * u * t * q[0].x + 3 * u * t * t * q[1].x + t * t * t * q[2].x,
                              u * u * u * p0.y + 3 * u * u * t * q[0].y + 3 * u * t * t * q[1].y + t * t * t * q[2].y});
          }
        }
      } else {
        for (size_t k = 0; k < count; ++k) figure.push_back({fixed_at(c + k * 8), fixed_at(c + k * 8 + 4)});
      }
      c += size_t(count) * 8;
    }
    out.push_back(std::move(figure));
    at += cb;
  }
  return out;
}

// The borders between a character's set and clear dots, joined into
// closed figures of dot corners (x right, y down), each with its dots on
// its right; false past `cap` borders.
bool dot_outline(const pcl::mono_bitmap& bm, size_t cap, std::vector<std::vector<gdi::Point>>& out) {
  if (bm.width <= 0 || bm.height <= 0 || bm.bits.size() < size_t(bm.stride) * size_t(bm.height)) return false;
  struct border {
    int64_t from, to;
  };
  auto key = [](int32_t x, int32_t y) { return int64_t(x) << 32 | uint32_t(y); };
  auto set = [&](int32_t x, int32_t y) { return x >= 0 && y >= 0 && x < bm.width && y < bm.height && bm.pixel(x, y); };
  std::vector<border> borders;
  for (int32_t y = 0; y < bm.height; ++y)
    for (int32_t x = 0; x < bm.width; ++x) {
      if ((x & 7) == 0 && bm.bits[size_t(y) * size_t(bm.stride) + size_t(x >> 3)] == 0) {
        x += 7;
        continue;
      }
      if (!bm.pixel(x, y)) continue;
      if (!set(x, y - 1)) borders.push_back({key(x, y), key(x + 1, y)});
      if (!set(x + 1, y)) borders.push_back({key(x + 1, y), key(x + 1, y + 1)});
      if (!set(x, y + 1)) borders.push_back({key(x + 1, y + 1), key(x, y + 1)});
      if (!set(x - 1, y)) borders.push_back({key(x, y + 1), key(x, y)});
      if (borders.size() > cap) return false;
    }
  std::sort(borders.begin(), borders.end(), [](const border& l, const border& r) { return l.from < r.from; });
  std::vector<bool> used(borders.size());
  auto point = [](int64_t k) { return gdi::Point{int32_t(k >> 32), int32_t(uint32_t(k))}; };
  for (size_t first = 0; first < borders.size(); ++first) {
    if (used[first]) continue;
    // Each corner is left as often as it is reached, so the walk ends
    // where it began; where two figures touch at a corner either way on
    // gives the same area.
    std::vector<gdi::Point> figure;
    for (size_t at = first;;) {
      used[at] = true;
      const gdi::Point p = point(borders[at].from);
      // Corners along a straight border are left out.
      if (figure.size() >= 2) {
        const gdi::Point& a = figure[figure.size() - 2];
        const gdi::Point& b = figure.back();
        if ((a.x == b.x && b.x == p.x) || (a.y == b.y && b.y == p.y)) figure.pop_back();
      }
      figure.push_back(p);
      const int64_t next = borders[at].to;
      auto it = std::lower_bound(borders.begin(), borders.end(), next,
                                 [](const border& b, int64_t k) { return b.from < k; });
      while (it != borders.end() && it->from == next && used[size_t(it - borders.begin())]) ++it;
      if (it == borders.end() || it->from != next) break;
      at = size_t(it - borders.begin());
    }
    out.push_back(std::move(figure));
  }
  return true;
}

// Bitmap characters turned by an angle that is not a quarter turn: each
// device dot of the turned cell takes the character's dot under its
// centre.  `turn` maps a character dot's corner (x, y) to the page from
// `origin`; the result covers `rect`.
struct dot_turn {
  double sx = 1, sy = 1;    // device units a character dot
  double u0 = 0, v0 = 0;    // the cell's corner from the origin: along the line, down the character
  double ca = 1, sa = 0;
  user_point page(double x, double y, user_point origin) const {
    const double u = u0 + x * sx, v = v0 + y * sy;
    return {origin.x + u * ca + v * sa, origin.y - u * sa + v * ca};
  }
};

std::shared_ptr<const pcl::pcl_source> turned_dots(const pcl::mono_bitmap& bm, const dot_turn& t, gdi::Rect& rect) {
  // The cell's box around the origin (0, 0).
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (const double x : {0.0, double(bm.width)})
    for (const double y : {0.0, double(bm.height)}) {
      const user_point p = t.page(x, y, {0, 0});
      x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
  const int32_t left = int32_t(std::floor(x0)), top = int32_t(std::floor(y0));
  const double wide = std::ceil(x1) - left, high = std::ceil(y1) - top;
  // Past 4 M dots (a cell 7 inches square at 300 dpi) the grid coarsens,
  // which bounds a huge character.
  constexpr double kMaxDots = 1 << 22;
  const double grid = std::max(1.0, std::ceil(std::sqrt(wide * high / kMaxDots)));
  const int32_t w = std::max(1, int32_t(std::ceil(wide / grid))), h = std::max(1, int32_t(std::ceil(high / grid)));
  auto out = std::make_shared<pcl::pcl_source>();
  out->width = w, out->height = h, out->bits = 1;
  const size_t stride = size_t(w + 7) / 8;
  out->rows.assign(stride * size_t(h), 0);
  for (int32_t j = 0; j < h; ++j)
    for (int32_t i = 0; i < w; ++i) {
      // Back from the page to the character: the transpose of the turn.
      const double px = left + (i + 0.5) * grid, py = top + (j + 0.5) * grid;
      const double u = px * t.ca - py * t.sa, v = px * t.sa + py * t.ca;
      const double dx = std::floor((u - t.u0) / t.sx), dy = std::floor((v - t.v0) / t.sy);
      if (dx < 0 || dy < 0 || dx >= bm.width || dy >= bm.height || !bm.pixel(int32_t(dx), int32_t(dy))) continue;
      out->rows[size_t(j) * stride + size_t(i >> 3)] |= uint8_t(0x80 >> (i & 7));
    }
  rect = {left, top, left + int32_t(w * grid), top + int32_t(h * grid)};
  return out;
}

}  // namespace

// The outlines of `chars` (glyph indices of the font with `by_index`)
// on the page, the text's top left at `top_left`, turned by `a`.
figure_list hpgl_interpreter::glyph_outline(std::u16string_view chars, gdi::LogFont lf, bool by_index,
                                            gdi::Point top_left, double a, int32_t ascent) {
  figure_list out;
  // Outlines are read on a context of our own: an output need not give
  // them (PDF draws text by name).
  lf.escapement = lf.orientation = 0;
  const gdi::Hdc measure = gdi::create_compatible_dc(gdi::Hdc{});
  if (!measure) return out;
  const gdi::Handle upright = gdi::create_font_indirect(lf);
  if (!upright) {
    gdi::delete_dc(measure);
    return out;
  }
  if (gdi::Dc* dc = gdi::dc_from(measure)) dc->select_object(upright);
  const double bx = top_left.x + std::sin(a) * ascent, by = top_left.y + std::cos(a) * ascent;
  const uint32_t format = gdi::ggo::bezier | (by_index ? gdi::ggo::glyph_index : 0);
  const bool fixed = (lf.pitch_and_family & 3) == gdi::pitch_family::fixed_pitch;
  const gdi::Dc* measured = gdi::dc_from(measure);
  const gdi::FontPtr own = measured ? gdi::selected_font(*measured) : gdi::FontPtr{};
  // Letters the face lacks are outlined in a face that has them, as the
  // text is drawn, on a context of their own.
  gdi::Hdc other_dc{};
  std::map<std::string, gdi::Handle> other_fonts;
  double pen = 0;
  for (char16_t c : chars) {
    gdi::GlyphMetrics gm;
    std::vector<uint8_t> buffer;
    gdi::Hdc source = measure;
    double narrow = 1, advance = -1;
    if (!by_index && own && !own->has_glyph(c)) {
      const std::optional<std::string> family = gdi::find_family_for_char(c, gdi::PitchOrder::proportional_first);
      if (!other_dc && family) other_dc = gdi::create_compatible_dc(gdi::Hdc{});
      if (family && other_dc) {
        gdi::Handle& font = other_fonts[*family];
        if (!font) {
          gdi::LogFont other = lf;
          other.face_name = *family;
          other.width = 0;
          other.char_set = gdi::charset::default_;
          font = gdi::create_font_indirect(other);
        }
        if (font) {
          if (gdi::Dc* dc = gdi::dc_from(other_dc)) dc->select_object(font);
          // A fixed-pitch label gives the letter the cell its own face
          // gives it, and the letter is narrowed to that cell.
          gdi::Size cell{};
          const char16_t one[1] = {c};
          if (fixed && gdi::get_text_extent_point32_w(measure, std::u16string_view(one, 1), cell)) advance = cell.cx;
          source = other_dc;
        }
      }
    }
    if (gdi::get_glyph_outline_w(source, c, format, gm, &buffer, gdi::Mat2{}) == gdi::ggo::gdi_error) continue;
    if (source != measure) {
      narrow = job::LetterScaleInCell(c, gm.cell_inc_x, std::max(0.0, advance));
      if (advance < 0) advance = gm.cell_inc_x;
    } else {
      advance = gm.cell_inc_x;
    }
    for (auto& figure : outline_figures(buffer)) {
      for (user_point& p : figure) {
        const double u = pen + p.x * narrow, v = p.y;
        p = {bx + u * std::cos(a) - v * std::sin(a), by - u * std::sin(a) - v * std::cos(a)};
      }
      out.push_back(std::move(figure));
    }
    pen += advance;
  }
  if (other_dc) gdi::delete_dc(other_dc);
  for (auto& [family, font] : other_fonts)
    if (font) gdi::delete_object(font);
  gdi::delete_dc(measure);
  gdi::delete_object(upright);
  return out;
}

// Character edges: the outline in the edge pen, as wide as a hundredth of
// the ascent.
void hpgl_interpreter::edge_figures(const figure_list& figures, int32_t ascent) {
  const HpglState& s = state_;
  draw_op op;
  op.pen.color = s.pens[size_t(s.edgePen < 0 ? s.currentPen : s.edgePen)].color;
  op.pen.width = std::max(1, rnd(ascent / 100.0));
  for (const auto& figure : figures) {
    for (size_t i = 0; i < figure.size(); ++i) {
      const gdi::Point p{rnd(figure[i].x), rnd(figure[i].y)};
      i == 0 ? op.move(p) : op.line(p);
    }
    op.close();
  }
  if (!op.points.empty()) emit(std::move(op));
}

// Character fill in a patterned fill type: the outline goes through the
// polygon fill (non-zero), which keeps the polygon buffer of the plot.
void hpgl_interpreter::fill_figures(const figure_list& figures) {
  HpglState& s = state_;
  if (figures.empty()) return;
  std::vector<user_point> polygon;
  std::vector<bool> down;
  std::vector<int32_t> counts;
  std::swap(polygon, s.polygon), std::swap(down, s.polygonDown), std::swap(counts, s.polygonCounts);
  for (const auto& figure : figures) {
    for (const user_point& p : figure) add_vertex(user(p.x, p.y), true);
    close_subpolygon();
  }
  fill_polygon(1);
  std::swap(polygon, s.polygon), std::swap(down, s.polygonDown), std::swap(counts, s.polygonCounts);
}

gdi::LogFont hpgl_interpreter::label_font(int which, double& angle) {
  const HpglState& s = state_;
  const font_def& f = s.fonts[size_t(which)];
  gdi::LogFont lf;
  // Stroke weight 0 is a regular face, 3 bold: in steps of 100 from 400.
  lf.weight = std::clamp(400 + f.weight * 100, 100, 900);
  lf.italic = f.style == 1;
  lf.pitch_and_family = f.spacing == 1 ? gdi::pitch_family::variable_pitch : gdi::pitch_family::fixed_pitch;
  if (f.spacing == 1) {
    lf.height = -rnd(s.resY * f.height / 72);
  } else {
    lf.height = -rnd(1 / f.pitch * 5 / 3 * s.resY);
    lf.width = rnd(s.resX / f.pitch);
  }
  int32_t tenths = 0;
  if (s.labelRun != 1 || s.labelRise != 0) {
    if (s.labelRun == 0)
      tenths = s.labelRise >= 0 ? 900 : 2700;
    else
      tenths = rnd(std::atan(s.labelRise / s.labelRun) / kRad * 10) + (s.labelRun < 0 ? 1800 : 0);
  }
  // A turned plot turns its labels with it.
  tenths = (tenths + s.rotation * 10) % 3600;
  lf.escapement = lf.orientation = tenths;
  angle = tenths / 10.0 * kRad;
  if (s.charWidth != 0) lf.width = rnd(s.charWidth / 2.54 * s.resX * 1.6);
  if (s.charHeight != 0) lf.height = -rnd(s.charHeight / 2.54 * s.resY * 83 / 65);
  if (f.id >= 0 && !(softFonts_ && softFonts_->Find(f.id))) log_error("Soft font not found");
  // The Symbol set (19M) is drawn in the Symbol face, whatever the
  // typeface, as in PCL text: its codes are that face's letters.
  const std::string first = f.symbolSet == kSymbolSet19M ? std::string("Symbol") : typeface_face(f.typeface);
  lf.face_name = first.empty() ? "Courier New" : first;
  return lf;
}

// The downloaded font of a definition, by its id or, without one, the
// first whose attributes it matches; only a font with a header draws.
pcl::pcl_soft_font* hpgl_interpreter::soft_font(int which) {
  const font_def& f = state_.fonts[size_t(which)];
  if (!softFonts_ || softFonts_->empty()) return nullptr;
  int32_t id = f.id;
  if (id < 0) {
    pcl::font_slot slot;
    slot.symbol_set_name = std::to_string(f.symbolSet / 32) + char(f.symbolSet % 32 + 64);
    slot.spacing = f.spacing;
    slot.pitch = f.pitch;
    slot.height = f.height;
    slot.style = f.style;
    slot.stroke_weight = f.weight;
    slot.typeface = f.typeface;
    if (!softFonts_->FindSoftFontForSelection(slot, id)) return nullptr;
  }
  pcl::pcl_soft_font* soft = softFonts_->Find(id);
  return soft && soft->has_header ? soft : nullptr;
}

// The glyph indices of `codes` in a downloaded TrueType font.
static std::u16string soft_glyphs(const pcl::pcl_soft_font& f, std::u16string_view codes) {
  std::u16string glyphs;
  for (char16_t c : codes) glyphs += char16_t(pcl::SoftGlyphForCode(f, c));
  return glyphs;
}

// The width of `codes` in a downloaded font, with the text's top left at
// `top_left`.  With `dots` the characters are drawn in that colour:
// TrueType as text by glyph index in the font's private face, bitmap
// characters as their dots.  With `outline` the outlines of bitmap
// characters' dots are added to it; a character whose outline is too
// long for that is drawn as dots.
int32_t hpgl_interpreter::soft_run(const pcl::pcl_soft_font& f, std::u16string_view codes, const gdi::LogFont& lf,
                                   gdi::Point top_left, double a, int32_t ascent, const gdi::ColorRef* dots,
                                   figure_list* outline) {
  const HpglState& s = state_;
  if (f.is_truetype()) {
    const double em = std::abs(lf.height);
    double width = 0;
    std::u16string glyphs = soft_glyphs(f, codes);
    for (char16_t g : glyphs)
      if (const double adv = pcl::TrueTypeAdvanceEm(f, g); adv > 0) width += adv * em;
    if (dots) {
      draw_op op;
      op.kind = draw_op::text;
      op.font = lf;
      op.brush.color = *dots;
      op.x = top_left.x, op.y = top_left.y;
      op.text16 = std::move(glyphs);
      op.wide = op.glyphs = true;
      emit(std::move(op));
    }
    return rnd(width);
  }
  const double sx = double(s.resX) / f.x_dpi(), sy = double(s.resY) / f.y_dpi();
  const pcl::soft_font_descriptor& d = f.descriptor;
  const double fixed_step = (d.pitch + d.pitch_extended / 256.0) / 4 * sx;
  const double bx = top_left.x + std::sin(a) * ascent, by = top_left.y + std::cos(a) * ascent;
  // Quarter turns draw the character's own turned copies; other angles
  // turn its dots for this run, once for each character.
  const double quarters = a / (std::numbers::pi / 2);
  const bool quarter = std::abs(quarters - std::round(quarters)) < 1e-6;
  const int k = quarter ? ((int(std::lround(quarters)) % 4) + 4) % 4 : 0;
  const double ca = quarter ? std::cos(k * std::numbers::pi / 2) : std::cos(a);
  const double sa = quarter ? std::sin(k * std::numbers::pi / 2) : std::sin(a);
  std::map<const pcl::soft_char*, std::pair<std::shared_ptr<const pcl::pcl_source>, gdi::Rect>> turned;
  // Far beyond any real character; a pattern of single dots stays bounded.
  constexpr size_t kMaxBorders = 1 << 16;
  double pen = 0;
  for (char16_t code : codes) {
    const auto it = f.chars.find(code);
    double step = d.spacing == 1 ? 0 : fixed_step;
    if (it != f.chars.end()) {
      const pcl::soft_char& c = it->second;
      if (d.spacing == 1) step = c.advance / 4.0 * sx;
      if ((dots || outline) && c.bitmap.width > 0 && c.bitmap.height > 0) {
        // The origin on the base line; the cell's corner from it runs u
        // along the line and v down the character.
        const user_point origin{bx + std::cos(a) * pen, by - std::sin(a) * pen};
        const dot_turn t{sx, sy, c.left * sx, -c.top * sy, ca, sa};
        bool traced = false;
        if (outline) {
          std::vector<std::vector<gdi::Point>> figures;
          traced = dot_outline(c.bitmap, kMaxBorders, figures);
          if (!traced) log_error("character outline too long: " + std::to_string(int(code)));
          for (const auto& figure : figures) {
            std::vector<user_point>& out = outline->emplace_back();
            for (const gdi::Point& p : figure) out.push_back(t.page(p.x, p.y, origin));
          }
        }
        if (dots || !traced) {
          draw_op op;
          op.kind = draw_op::bitmap;
          op.brush.color = dots ? *dots : s.pens[size_t(s.currentPen)].color;
          if (quarter) {
            // The character keeps one copy of its dots for each quarter
            // turn (counter-clockwise on the page), shared with the PCL text.
            std::shared_ptr<const pcl::pcl_source>& source = c.drawn[k & 3];
            if (!source) {
              const pcl::mono_bitmap copy = pcl::TurnBitmap(c.bitmap, -(k & 3));
              source = std::make_shared<const pcl::pcl_source>(pcl::pcl_source{copy.width, copy.height, 1, copy.bits});
            }
            op.dots = source;
            double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
            for (const double x : {0.0, double(c.bitmap.width)})
              for (const double y : {0.0, double(c.bitmap.height)}) {
                const user_point p = t.page(x, y, origin);
                x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
              }
            op.rect = {rnd(x0), rnd(y0), std::max(rnd(x0) + 1, rnd(x1)), std::max(rnd(y0) + 1, rnd(y1))};
          } else {
            auto& [source, around] = turned[&c];
            if (!source) source = turned_dots(c.bitmap, t, around);
            op.dots = source;
            const int32_t x = rnd(origin.x), y = rnd(origin.y);
            op.rect = {around.left + x, around.top + y, around.right + x, around.bottom + y};
          }
          emit(std::move(op));
        }
      }
    }
    pen += step;
  }
  return rnd(pen);
}

void hpgl_interpreter::label(std::string raw) {
  HpglState& s = state_;
  if (!page_ready()) return;
  const bool down = s.penDown;
  const bool wide = s.labelMode == 1 || s.labelMode == 3;
  std::u16string text16;
  if (wide)
    for (size_t i = 0; i + 1 < raw.size(); i += 2) text16 += char16_t(uint8_t(raw[i]) << 8 | uint8_t(raw[i + 1]));

  int which = s.currentFont;
  gdi::LogFont lf;
  double a = 0;
  gdi::Handle font{}, old{};
  gdi::TextMetric tm;
  // Makes the label's font and measures with it on the job's context.
  pcl::pcl_soft_font* soft = nullptr;
  auto choose_font = [&] {
    lf = label_font(which, a);
    soft = soft_font(which);
    if (soft && soft->is_truetype() && !(buildFace_ && buildFace_(*soft))) soft = nullptr;
    if (soft && !soft->is_truetype()) {
      // Bitmap characters: the cell comes from the characters themselves.
      const double sy = double(s.resY) / soft->y_dpi();
      int32_t top = 0;
      for (const auto& [code, c] : soft->chars) top = std::max(top, c.top);
      tm = {};
      tm.ascent = rnd(top * sy);
      tm.height = soft->descriptor.height > 0 ? rnd(soft->descriptor.height / 4.0 * sy) : rnd(tm.ascent * 1.25);
      return;
    }
    if (soft) {
      // The size of the definition, without SI, in the font's own face.
      const font_def& f = s.fonts[size_t(which)];
      lf.height = -rnd(f.spacing == 1 ? s.resY * f.height / 72 : 1 / f.pitch * 5 / 3 * s.resY);
      lf.width = 0;
      lf.face_name = soft->face;
      lf.char_set = gdi::charset::default_;
      if (const gdi::Handle made = job_.CreateFontIndirect(lf)) {
        const gdi::Handle previous = job_.SelectObject(job_.DC, made);
        if (!old) old = previous;
        if (font) gdi::delete_object(font);
        font = made;
      }
      job_.GetTextMetrics(job_.DC, tm);
      return;
    }
    const int32_t typeface = s.fonts[size_t(which)].typeface;
    const std::string asked = lf.face_name;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const gdi::Handle made = job_.CreateFontIndirect(lf);
      if (!made) break;
      const gdi::Handle previous = job_.SelectObject(job_.DC, made);
      if (!old) old = previous;
      if (font) gdi::delete_object(font);
      font = made;
      const std::string obtained = job_.GetTextFace(job_.DC);
      if (same_face(obtained, lf.face_name)) break;
      if (attempt == 1 || same_face(fallback_face(typeface, asked), lf.face_name)) {
        if (!same_face(obtained, asked)) job::JobDebugLog(job_, "Font used: " + obtained);
        break;
      }
      lf.face_name = fallback_face(typeface, asked);
    }
    job_.GetTextMetrics(job_.DC, tm);
  };
  choose_font();

  // Character fill: mode 1 draws only the edges, in the edge pen; modes 2
  // and 3 fill with the fill type, and 3 draws the edges too.  A solid or
  // shaded fill keeps the characters text (or dots) in its colour; other
  // fill types fill the characters' outlines.
  const int32_t fill_mode = s.charFillMode;
  const bool edges = fill_mode == 1 || fill_mode == 3, filled = fill_mode == 2 || fill_mode == 3;
  const bool patterned = filled && (s.fillType == 3 || s.fillType == 4 || s.fillType == 11 || s.fillType == 21 ||
                                    s.fillType == 22);
  const gdi::ColorRef pen_colour = s.pens[size_t(s.currentPen)].color;
  const gdi::ColorRef colour = filled && s.fillType == 10 ? shade(pen_colour, s.fillOption) : pen_colour;
  const bool plain = fill_mode != 1 && !patterned;

  // One run of the label, in the font of the definition in effect.
  auto draw_run = [&](const auto& run) {
    const gdi::Point start = device(s.penPos);
    std::u16string codes;
    for (auto ch : run) codes += char16_t(uint32_t(ch) & (sizeof(ch) == 1 ? 0xFF : 0xFFFF));
    if (!run.empty()) {
      gdi::Size extent;
      if (soft)
        extent.cx = soft_run(*soft, codes, lf, start, a, tm.ascent, nullptr, nullptr);
      else if constexpr (sizeof(run[0]) == 1)
        job_.GetTextExtentPoint32A(job_.DC, run, extent);
      else if (!LabelWidthWithFallback(job_, job_.DC, lf, run, extent.cx))
        job_.GetTextExtentPoint32W(job_.DC, run, extent);
      const int32_t q = rnd(std::abs(lf.height) / 4.0);
      double h = 0, v = tm.ascent;
      switch (s.labelOrigin) {
        case 0: case 1: case 2: case 3: case 21: break;
        case 4: case 5: case 6: case 14: case 15: case 16: h = extent.cx / 2.0; break;
        case 7: case 8: case 9: h = extent.cx; break;
        case 11: case 12: case 13: h = -q; break;
        case 17: case 18: case 19: h = extent.cx + q; break;
        default: log_error("LO=" + std::to_string(s.labelOrigin));
      }
      switch (s.labelOrigin) {
        case 2: case 5: case 8: case 12: case 15: case 18: v = tm.ascent / 2.0; break;
        case 11: case 14: case 17: v = tm.ascent + q; break;
        case 13: case 16: case 19: v = -q; break;
        case 3: case 6: case 9: v = 0; break;
        default: break;
      }
      draw_op op;
      op.kind = draw_op::text;
      op.font = lf;
      op.brush.color = colour;
      op.x = start.x - rnd(std::cos(a) * h) - rnd(std::sin(a) * v);
      op.y = start.y + rnd(std::sin(a) * h) - rnd(std::cos(a) * v);
      if constexpr (sizeof(run[0]) == 1) {
        op.text8 = run;
      } else {
        op.text16 = run;
        op.wide = true;
      }
      const gdi::Point top_left{op.x, op.y};
      figure_list outline;
      if (soft) {
        soft_run(*soft, codes, lf, top_left, a, tm.ascent, plain ? &colour : nullptr,
                 (edges || patterned) && !soft->is_truetype() ? &outline : nullptr);
      } else if (plain) {
        emit(std::move(op));
      }
      if ((edges || patterned) && !(soft && !soft->is_truetype()))
        outline = glyph_outline(soft ? soft_glyphs(*soft, codes) : codes, lf, soft != nullptr, top_left, a, tm.ascent);
      if (patterned) fill_figures(outline);
      if (edges) edge_figures(outline, tm.ascent);
      s.penPos = user(rnd(start.x + std::cos(a) * extent.cx), rnd(start.y - std::sin(a) * extent.cx));
    }
  };
  // One-byte labels in a Windows face print the characters of the symbol
  // set of the definition in effect, which SO and SI switch with the face
  // (Roman-8, the default, keeps the face's own code page).
  auto mapped_by_set = [&](const std::string& run, std::u16string& out) {
    const int32_t set = s.fonts[size_t(which)].symbolSet;
    const int32_t set_index = pcl::SymbolSetIndex(set / 32, char(set % 32 + 64));
    if (soft || set_index == 0 || set == 277 || set == kSymbolSet19M) return false;
    out.clear();
    for (const char c : run) {
      if (uint8_t(c) < 32)
        out += char16_t(uint8_t(c));
      else
        out += input::Utf8ToWide(pcl::MapPclText(std::string_view(&c, 1), set_index, false));
    }
    return true;
  };
  auto draw = [&](auto& text) {
    using string = std::remove_cvref_t<decltype(text)>;
    size_t at = 0;
    while (at <= text.size()) {
      // Control characters that neither print nor move are dropped.
      string run;
      size_t i = at;
      for (; i < text.size(); ++i) {
        const uint32_t c = uint32_t(text[i]) & (sizeof(text[i]) == 1 ? 0xFF : 0xFFFF);
        if (c == 8 || c == 9 || c == 10 || c == 13 || c == 14 || c == 15) break;
        if (c < 32 && c != 27) continue;
        run += text[i];
      }
      if constexpr (sizeof(text[0]) == 1) {
        std::u16string wide_run;
        if (mapped_by_set(run, wide_run))
          draw_run(wide_run);
        else
          draw_run(run);
      } else {
        draw_run(run);
      }
      if (i >= text.size()) break;
      const uint32_t c = uint32_t(text[i]);
      if (c == 10) {
        const gdi::Point p = device(s.penPos);
        s.penPos = user(p.x + rnd(std::sin(a) * tm.height), p.y + rnd(std::cos(a) * tm.height));
        s.crPoint = s.penPos;
      } else if (c == 13) {
        s.penPos = s.crPoint;
      } else if (c == 14 || c == 15) {
        which = c == 14 ? 1 : 0;
        choose_font();
      }
      at = i + 1;
    }
  };
  if (wide)
    draw(text16);
  else
    draw(raw);
  if (old) job_.SelectObject(job_.DC, old);
  if (font) gdi::delete_object(font);
  s.penDown = down;
  s.polyline.clear();
}

}  // namespace tessara::hpgl
