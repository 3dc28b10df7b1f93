/*
 * Plays self-contained drawing records onto a device context through the job, mapping each
 * coordinate with a placement. Pens, brushes and fonts made for a record are selected by a scoped
 * guard and put back and deleted when that record ends. Paths are traced point by point, and each
 * placed point is reported as page extent. Wide labels whose characters the font lacks go out
 * piece by piece in fallback faces, and the same walk, run without drawing, gives the label width.
 */
#include "engine/languages/hpgl/hpgl_paint.h"

#include <algorithm>
#include <cmath>

#include "engine/job/glyph_ranges.h"
#include "platform/gdi/objects.h"

namespace tessara::hpgl {

namespace {

// Line end 1 maps to flat, 4 to round and anything else to square; join 1 or 2 maps to miter, 5 to
// bevel and anything else to round. The geometric style is what lets caps and joins apply, and a
// width of zero or less still gives a one-unit pen.
gdi::Handle make_pen(const pen_spec& p) {
  uint32_t style = gdi::pen_style::geometric | gdi::pen_style::solid;
  style |= p.end == 1 ? gdi::pen_style::endcap_flat
           : p.end == 4 ? gdi::pen_style::endcap_round
                        : gdi::pen_style::endcap_square;
  style |= p.join == 1 || p.join == 2 ? gdi::pen_style::join_miter
           : p.join == 5              ? gdi::pen_style::join_bevel
                                      : gdi::pen_style::join_round;
  return gdi::ext_create_pen(style, uint32_t(std::max(1, p.width)), p.color, {});
}

// A pattern brush whose creation returns a null handle falls back to a solid brush of the same
// colour.
gdi::Handle make_brush(const brush_spec& b) {
  if (!b.dib.empty())
    if (gdi::Handle h = gdi::create_dib_pattern_brush(b.dib)) return h;
  return gdi::create_solid_brush(b.color);
}

// Selects an object for the length of one record.
class selected {
 public:
  // The previous object is remembered only when a non-null object was selected. Pass `owned` false
  // for stock objects, which must not be deleted.
  selected(job::zt_job& job, gdi::Hdc dc, gdi::Handle object, bool owned = true)
      : job_(job), dc_(dc), object_(object), owned_(owned) {
    if (object_) old_ = job_.SelectObject(dc_, object_);
  }
  // The previous object goes back before the delete, so the object is no longer selected when it
  // is destroyed.
  ~selected() {
    if (old_) job_.SelectObject(dc_, old_);
    if (owned_ && object_) gdi::delete_object(object_);
  }
  selected(const selected&) = delete;
  selected& operator=(const selected&) = delete;

 private:
  job::zt_job& job_;
  gdi::Hdc dc_;
  gdi::Handle object_, old_{};
  bool owned_;
};

// Rounds to the nearest device unit: x = 100, scale_x = 2, dx = 5 gives 205.
int32_t place_x(const placement& at, double x) { return int32_t(std::lround(x * at.scale_x + at.dx)); }
int32_t place_y(const placement& at, double y) { return int32_t(std::lround(y * at.scale_y + at.dy)); }

// `verbs` must have an entry for every point: 0 starts a figure, any other value draws a line to
// the point, and 2 also closes the figure.
void trace_path(job::zt_job& job, gdi::Hdc dc, const draw_op& op, const placement& at) {
  job.BeginPath(dc);
  for (size_t i = 0; i < op.points.size(); ++i) {
    const gdi::Point p{place_x(at, op.points[i].x), place_y(at, op.points[i].y)};
    if (op.verbs[i] == 0) {
      job.MoveToEx(dc, p.x, p.y, nullptr);
    } else {
      job.LineTo(dc, p.x, p.y);
      if (op.verbs[i] == 2) job.CloseFigure(dc);
    }
    job.NoteExtent(p.x, p.y);
  }
  job.EndPath(dc);
}

// A label whose characters the selected font lacks in part: each run the
// font holds goes out in it, each other character in the fallback face that
// holds it, one after the other along the label's direction, so every
// output shows the characters PDF's own fallback shows.  A fallback letter
// keeps its face's own proportions; in a fixed-pitch label it takes the
// cell the label's font gives it and is narrowed to that cell when wider.
// With `draw` false only the width is worked out.  False when the font
// holds the whole text or has no coverage to go by.
bool walk_with_fallback(job::zt_job& job, gdi::Hdc dc, const gdi::LogFont& lf, int32_t x, int32_t y,
                        std::u16string_view text, bool draw, int32_t& width) {
  job::char_ranges ranges;
  // No coverage data, or a text whose every unit the font holds, leaves the drawing or measuring
  // to the caller.
  if (!job.GetFontRanges(dc, ranges) || job::TextInRanges(text, ranges) == text.size()) return false;
  gdi::TextMetric tm;
  if (!job.GetTextMetrics(dc, tm)) return false;
  // The fallback faces are made at this label's size and direction.
  job::fontbank_type faces = job::ParseFallbackFaces(job.Settings.fallback_fonts);
  if (faces.empty()) return false;
  // The low two bits of pitch_and_family carry the pitch.
  const bool fixed = (lf.pitch_and_family & 3) == gdi::pitch_family::fixed_pitch;
  // Escapement is in tenths of a degree, so 900 gives a = π/2. The start then moves from the
  // label's top-left corner down to its baseline by the ascent. With a = 0 that is simply by = y +
  // ascent.
  const double a = lf.escapement * std::acos(-1.0) / 1800.0;
  double bx = x + std::sin(a) * tm.ascent, by = y + std::cos(a) * tm.ascent;
  // The caller aligns text top-left; this walk draws on the baseline, and the old alignment is
  // restored at the end.
  const uint32_t align = draw ? job.SetTextAlign(dc, gdi::text_align::baseline | gdi::text_align::left) : 0;
  const gdi::Handle label_font = job.GetCurrentObject(dc, gdi::ObjType::font);
  double along = 0;
  // `n` is at least one unit, so the loop advances even when no code point is decoded.
  for (size_t i = 0; i < text.size();) {
    size_t units = 0;
    const bool held = job::CharInRanges(job::FirstCodePoint(text.substr(i), &units), ranges);
    size_t n = std::max<size_t>(units, 1);
    // A run the label font holds goes out whole; the others one at a time.
    while (held && i + n < text.size()) {
      size_t more = 0;
      if (!job::CharInRanges(job::FirstCodePoint(text.substr(i + n), &more), ranges)) break;
      n += std::max<size_t>(more, 1);
    }
    const std::u16string_view piece = text.substr(i, n);
    gdi::Size size{};
    // The cell of a fixed-pitch label: what its own font advances.
    int32_t cell = 0;
    // The cell is measured in the label's own font, before any fallback face is selected.
    if (!held && fixed && job.GetTextExtentPoint32W(dc, piece, size)) cell = size.cx;
    job::char_ranges found;
    const bool other = !held && job.SelectFallbackForRun(dc, piece, false, 0, job::kOrderProportionalFirst, found, faces);
    const gdi::Handle face = job.GetCurrentObject(dc, gdi::ObjType::font);
    // A font returned here was made to narrow the letter into its cell. It is deleted once the
    // fallback face is selected back.
    const gdi::HFont own = other ? job.SelectLetterFont(dc, piece, cell) : gdi::HFont{};
    if (draw) job.TextOutW(dc, int32_t(std::lround(bx)), int32_t(std::lround(by)), piece);
    // When there is no cell, the advance is measured in whatever font drew the piece, fallback
    // face or narrowed font.
    if (!other || cell == 0) job.GetTextExtentPoint32W(dc, piece, size);
    const int32_t advance = other && cell > 0 ? cell : size.cx;
    if (own) {
      job.SelectObject(dc, face);
      gdi::delete_object(own);
    }
    if (other) job.SelectObject(dc, label_font);
    // Device y grows downward, so a positive angle lowers y as the pen moves along the label.
    bx += std::cos(a) * advance;
    by -= std::sin(a) * advance;
    along += advance;
    i += n;
  }
  if (draw) job.SetTextAlign(dc, align);
  job::FreeFallbackFonts(faces);
  width = int32_t(std::lround(along));
  return true;
}

}  // namespace

bool LabelWidthWithFallback(job::zt_job& job, gdi::Hdc dc, const gdi::LogFont& lf, std::u16string_view text,
                            int32_t& width) {
  // Measures from the origin without drawing anything.
  return walk_with_fallback(job, dc, lf, 0, 0, text, false, width);
}

void PlayDrawOp(job::zt_job& job, gdi::Hdc dc, const draw_op& op, const placement& at) {
  switch (op.kind) {
    case draw_op::stroke: {
      // A path of fewer than two points draws nothing.
      if (op.points.size() < 2) return;
      pen_spec spec = op.pen;
      // The pen width follows the x scale only: a width of 3 at scale 2 becomes 6.
      spec.width = int32_t(std::lround(spec.width * at.scale_x));
      selected pen(job, dc, make_pen(spec));
      float old = 0;
      const bool miter = op.pen.join == 1 || op.pen.join == 2;
      // Join 1 gets a practically unlimited miter limit, and join 2 gets its own miter value of at
      // least 1. The previous limit is restored after stroking.
      if (miter) job.SetMiterLimit(dc, op.pen.join == 1 ? 10000.0f : float(std::max(1, op.pen.miter)), &old);
      trace_path(job, dc, op, at);
      job.StrokePath(dc);
      if (miter) job.SetMiterLimit(dc, old, nullptr);
      break;
    }
    case draw_op::fill: {
      if (op.points.size() < 2) return;
      // The null stock pen keeps the outline from being drawn; it is not owned, so it is never
      // deleted.
      selected pen(job, dc, gdi::get_stock_object(gdi::StockObject::null_pen), false);
      selected brush(job, dc, make_brush(op.brush));
      const int old = job.SetPolyFillMode(dc, op.rule == 1 ? gdi::poly_fill::winding : gdi::poly_fill::alternate);
      trace_path(job, dc, op, at);
      job.FillPath(dc);
      // A zero return means the mode was not set, so there is nothing to restore.
      if (old) job.SetPolyFillMode(dc, old);
      break;
    }
    case draw_op::patblt: {
      selected brush(job, dc, make_brush(op.brush));
      const gdi::Rect& r = op.rect;
      const int32_t left = place_x(at, r.left), top = place_y(at, r.top);
      const int32_t right = place_x(at, r.right), bottom = place_y(at, r.bottom);
      job.PatBlt(dc, left, top, right - left, bottom - top, op.rop);
      job.NoteExtent(right, bottom);
      break;
    }
    case draw_op::text: {
      gdi::LogFont lf = op.font;
      // Height follows the y scale and width the x scale, so a stretched placement stretches the
      // glyphs.
      lf.height = int32_t(std::lround(lf.height * at.scale_y));
      lf.width = int32_t(std::lround(lf.width * at.scale_x));
      selected font(job, dc, job.CreateFontIndirect(lf));
      const gdi::ColorRef old = job.SetTextColor(dc, op.brush.color);
      const int mode = job.SetBkMode(dc, gdi::bk_mode::transparent);
      job.SetTextAlign(dc, gdi::text_align::top | gdi::text_align::left);
      // Glyph indices and 8-bit text go straight out. Wide text tries the fallback walk first and
      // falls back to a plain TextOutW only when that walk declines.
      if (op.glyphs)
        job.ExtTextOutW(dc, place_x(at, op.x), place_y(at, op.y), gdi::eto::glyph_index, nullptr, op.text16, {});
      else if (!op.wide)
        job.TextOutA(dc, place_x(at, op.x), place_y(at, op.y), op.text8);
      else if (int32_t width = 0;
               !walk_with_fallback(job, dc, lf, place_x(at, op.x), place_y(at, op.y), op.text16, true, width))
        job.TextOutW(dc, place_x(at, op.x), place_y(at, op.y), op.text16);
      job.SetTextColor(dc, old);
      if (mode) job.SetBkMode(dc, mode);
      break;
    }
    case draw_op::bitmap: {
      if (!op.dots) break;
      pcl::pcl_paint paint;
      // The colour is repacked as 0xRRGGBB for the PCL painter.
      paint.color = uint32_t(gdi::red_of(op.brush.color)) << 16 | uint32_t(gdi::green_of(op.brush.color)) << 8 |
                    gdi::blue_of(op.brush.color);
      job::draw_place place;
      place.x = at.dx, place.y = at.dy;
      place.dpi_x = std::max(1, job.GetDeviceCaps(dc, gdi::caps::logpixelsx));
      place.dpi_y = std::max(1, job.GetDeviceCaps(dc, gdi::caps::logpixelsy));
      const gdi::Rect& r = op.rect;
      const int32_t left = place_x(at, r.left), top = place_y(at, r.top);
      const int32_t right = place_x(at, r.right), bottom = place_y(at, r.bottom);
      // Width and height are kept to at least one device unit, so a collapsed rectangle still
      // paints one dot.
      pcl::BltWithPattern(job, place, paint, *op.dots, left, top, std::max(1, right - left), std::max(1, bottom - top));
      job.NoteExtent(right, bottom);
      break;
    }
    case draw_op::clip: {
      if (!op.has_rect) {
        // A clip record without a rectangle removes the clip.
        job.SelectClipRgn(dc, {});
        break;
      }
      const gdi::Rect& r = op.rect;
      const gdi::Handle region =
          gdi::create_rect_rgn(place_x(at, r.left), place_y(at, r.top), place_x(at, r.right), place_y(at, r.bottom));
      if (!region) break;
      job.SelectClipRgn(dc, region);
      // SelectClipRgn uses a copy of the region, so the region can be deleted right away.
      gdi::delete_object(region);
      break;
    }
  }
}

}  // namespace tessara::hpgl
