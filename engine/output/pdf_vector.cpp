// pdf_out: pens and brushes, lines, polygons, curves, paths, clipping and
// tiling patterns.
#include <array>
#include <cmath>
#include <span>
#include <numbers>

#include "engine/output/pdf_format.h"
#include "engine/output/pdf_out.h"

namespace tessara::output {

namespace {

int cap_of(std::uint32_t style) {
  switch (style & pen_style::endcap_mask) {
    case pen_style::endcap_round: return 1;
    case pen_style::endcap_square: return 2;
    default: return 0;
  }
}

// Maps the join bits of a pen style to PDF's line-join operand: round gives 1, bevel gives 2, and
// any other value gives 0 (mitred joins).
int join_of(std::uint32_t style) {
  switch (style & pen_style::join_mask) {
    case pen_style::join_round: return 1;
    case pen_style::join_bevel: return 2;
    default: return 0;
  }
}

// The paint operator of a closed figure; a figure with neither fill nor
// stroke ends its path without painting.
const char* close_paint(bool fill, bool stroke) {
  // "b" and "s" close the path themselves, and "f" closes it implicitly, so callers need no
  // explicit "h" before these.
  if (fill && stroke) return "b ";
  if (fill) return "f ";
  if (stroke) return "s ";
  return "n ";
}

// Unlike close_paint, these operators leave the path open; callers that want closed figures emit
// "h" themselves first. The "*" forms fill by the even-odd rule.
const char* path_paint(bool fill, bool stroke, bool even_odd) {
  if (fill && stroke) return even_odd ? "B* " : "B ";
  if (stroke) return "S ";
  // Maps the end-cap bits of a pen style to PDF's line-cap operand: round gives 1, square gives 2,
  // and any other value gives 0 (butt ends).
  if (fill) return even_odd ? "f* " : "f ";
  return "n ";
}

// Angle in degrees in [0, 360) of point p seen from the centre, in device orientation. Examples
// with centre (0,0): point (-1,-1) gives atan(1) = 45, plus 180 for dx < 0, so 225. Point (1,-1)
// gives -45, wrapped to 315. A point straight above or below, or on the centre itself, skips atan,
// which avoids dividing by zero.
double arc_point_angle(double cx, double cy, double px, double py) {
  double dx = px - cx, dy = py - cy;
  if (dx == 0) return dy > 0 ? 90.0 : 270.0;
  double a = std::atan(dy / dx) * 180.0 / std::numbers::pi;
  if (dx < 0) a += 180.0;
  if (a < 0) a += 360.0;
  return a;
}

struct arc_plan {
  std::int32_t cx = 0, cy = 0, rx = 0, ry = 0;
  double start = 0;     // degrees, device orientation
  double sweep = 0;
  int segments = 1;
};

// Turns a bounding box and two ray points into centre, radii, start angle and signed sweep. The
// centre is rounded half away from zero, and each radius is measured from that rounded centre to
// the right or bottom edge. For example, left 0 and right 5 give cx 3 and rx 2.
arc_plan plan_arc(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                  std::int32_t xs, std::int32_t ys, std::int32_t xe, std::int32_t ye,
                  std::int32_t direction) {
  arc_plan p;
  p.cx = static_cast<std::int32_t>(round_half_away((left + static_cast<double>(right)) / 2));
  p.cy = static_cast<std::int32_t>(round_half_away((top + static_cast<double>(bottom)) / 2));
  p.rx = std::abs(right - p.cx);
  p.ry = std::abs(bottom - p.cy);
  double s = arc_point_angle(p.cx, p.cy, xs, ys);
  double e = arc_point_angle(p.cx, p.cy, xe, ye);
  // Direction 2 pushes the end angle to or past the start, so the sweep lies in [0, 360). Any
  // other direction pulls it below, so the sweep lies in (-360, 0]. Example: s 30 and e 300 give a
  // sweep of 270 with direction 2, and e becomes -60 (sweep -90) otherwise.
  if (direction == 2) {
    if (e < s) e += 360;
  } else {
    if (e > s) e -= 360;
  }
  p.start = s;
  p.sweep = e - s;
  return p;
}

void set_segments(arc_plan& p) {
  // One Bezier segment per whole 90 degrees of sweep, and at least one. A sweep of 270 gives 3
  // segments, 200 gives 2 (each of 100 degrees), and -45 or 0 gives 1.
  p.segments = std::max(1, std::abs(static_cast<int>(std::trunc(p.sweep / 90.0))));
}

// Four device points of one Bezier segment of sweep phi from angle theta.
std::array<device_point, 4> arc_to_bezier(double cx, double cy, double phi, double theta,
                                          double ry, double rx) {
  // The segment is built symmetric about its bisector at angle theta + h, then rotated there. The
  // end points lie at ±h, and the two control points are pushed out along the tangents. Example
  // with phi of 90 degrees: ch = sh ≈ 0.7071, k ≈ 0.2929 × 2.2929 / 2.1213 ≈ 0.3166, and (4 - ch)
  // / 3 ≈ 1.0976.
  double h = phi / 2;
  double ch = std::cos(h), sh = std::sin(h);
  // A zero sweep makes sh 0. Setting k to 0 then avoids a division by zero, and all four points
  // fall on the start point.
  double k = sh == 0 ? 0 : (1 - ch) * (3 - ch) / (3 * sh);
  const double u[4] = {ch, (4 - ch) / 3, (4 - ch) / 3, ch};
  const double v[4] = {-sh, -k, k, sh};
  double r = theta + h, cr = std::cos(r), sr = std::sin(r);
  std::array<device_point, 4> out;
  // Point 0 is at angle theta and point 3 is at theta + phi. Each point is scaled by the radii and
  // then rounded to whole device units. Callers pass ry before rx, matching the parameter order.
  for (int i = 0; i < 4; ++i) {
    out[i].x = static_cast<std::int32_t>(cx + round_half_away((cr * u[i] - sr * v[i]) * rx));
    out[i].y = static_cast<std::int32_t>(cy + round_half_away((sr * u[i] + cr * v[i]) * ry));
  }
  return out;
}

constexpr double deg = std::numbers::pi / 180.0;

// Dashed pen styles as dash arrays: the system's cosmetic lengths in device
// units, scaled by wide pens.
void append_dash(std::string& out, std::uint32_t style, std::int32_t width) {
  static constexpr int kDash[] = {18, 6};
  static constexpr int kDot[] = {3, 3};
  static constexpr int kDashDot[] = {9, 6, 3, 6};
  static constexpr int kDashDotDot[] = {9, 3, 3, 3, 3, 3};
  std::span<const int> pattern;
  switch (style & pen_style::style_mask) {
    case pen_style::dash: pattern = kDash; break;
    case pen_style::dot: pattern = kDot; break;
    case pen_style::dash_dot: pattern = kDashDot; break;
    case pen_style::dash_dot_dot: pattern = kDashDotDot; break;
    // Solid, null and other styles write no dash array, so PDF's default solid line stays.
    default: return;
  }
  // Lengths grow with the pen width, and widths under 1 count as 1. Example: a dash pen 3 wide
  // writes "[54 18] 0 d".
  int scale = std::max(1, width);
  out += '[';
  for (std::size_t i = 0; i < pattern.size(); ++i) cat(out, i ? " " : "", pattern[i] * scale);
  out += "] 0 d ";
}

}  // namespace

// ---- frame and pens --------------------------------------------------------

void pdf_out::begin_figure(std::string& text) const {
  // "ET" closes the running text object, since path operators may not stand inside one. "q" saves
  // the graphics state so that the clip, widths and colours of this figure are undone by the "Q"
  // in finish_figure.
  text += "ET q ";
  if (clip_active_) AppendClip(text);
}

void pdf_out::finish_figure(std::string& text) {
  // "BT" reopens the text object, which restarts its text matrix, so the remembered text origin is
  // reset to match.
  text += "Q BT\r\n";
  AppendContent(text);
  reset_text_origin();
}

// Builds the operator string for one figure: line width, dash array, stroke colour, and then the
// fill colour or pattern. The fill and stroke flags it returns tell callers which paint operator
// to use. Without a readable pen, the stroke colour is still written as colour 0 and stroke stays
// false.
pdf_out::pen_brush_ops pdf_out::SelectPenBrush(const pdf_brush* brush, const pdf_pen* pen) {
  pen_brush_ops r;
  rgb_color fill_color = 0;
  const pdf_brush* pattern_source = nullptr;
  if (brush && brush->style != brush_style::null) {
    r.fill = true;
    fill_color = brush->color;
    if (brush->style == brush_style::pattern && brush->pattern_bitmap) {
      pattern_source = brush;
      const auto* b = brush->pattern_bitmap;
      // A one-plane, one-bit bitmap brush becomes an uncoloured mask pattern painted in the
      // current text colour rather than in the brush colour.
      if (b->planes == 1 && b->bits_per_pixel == 1) fill_color = text_color_;
    } else if ((brush->style == brush_style::dib_pattern ||
                brush->style == brush_style::dib_pattern_pt) && brush->pattern_dib) {
      pattern_source = brush;
    }
  }
  rgb_color pen_color = 0;
  if (pen && pen->readable) {
    // A zero-width pen still draws, one unit wide.
    r.pen_width = pen->width == 0 ? 1 : pen->width;
    pen_color = pen->color;
    r.stroke = (pen->style & pen_style::style_mask) != pen_style::null;
    r.pen_style = pen->style;
    r.extended_pen = pen->extended;
  }
  cat(r.ops, r.pen_width, " w ");
  if (r.stroke) append_dash(r.ops, r.pen_style, r.pen_width);
  append_color(r.ops, pen_color);
  r.ops += " RG ";
  if (r.fill) {
    if (pattern_source) {
      std::int32_t i = BrushToPattern(*pattern_source, fill_color);
      // When the brush cannot become a pattern (index -1), no fill colour operator is written, and
      // the fill uses whatever fill colour is already in force.
      if (i >= 0) AppendPatternFill(r.ops, i, fill_color);
    } else {
      append_color(r.ops, fill_color);
      r.ops += " rg ";
    }
  }
  return r;
}

// ---- rectangles --------------------------------------------------------------

void pdf_out::Rectangle(std::int32_t left, std::int32_t top, std::int32_t right,
                        std::int32_t bottom, const pdf_pen* pen, const pdf_brush* brush) {
  // An inside-frame pen keeps its stroke within the box by shrinking the box by half the width on
  // each side. Example: width 4 moves left 10 to 12 and right 50 to 48.
  if (pen && pen->readable && !pen->extended &&
      (pen->style & pen_style::style_mask) == pen_style::inside_frame) {
    std::int32_t half = pen->width / 2;
    left += half;
    top += half;
    right -= half;
    bottom -= half;
  }
  device_point p1 = DeviceToPdf(left, top), p2 = DeviceToPdf(right, bottom);
  std::string t;
  begin_figure(t);
  auto pb = SelectPenBrush(brush, pen);
  std::string re = str(p1.x, ' ', p1.y, ' ', p2.x - p1.x, ' ', p2.y - p1.y, " re ");
  // Any filled rectangle is first painted white, then painted with the real fill. Parts of the
  // cell that a mask pattern leaves unpainted therefore show white rather than what lay beneath.
  if (pb.fill) cat(t, "1 1 1 rg ", re, "f ");
  cat(t, pb.ops, re, close_paint(pb.fill, pb.stroke));
  finish_figure(t);
}

void pdf_out::FillRect(const device_rect& rect, const pdf_brush* brush) {
  device_point p1 = DeviceToPdf(rect.left, rect.top), p2 = DeviceToPdf(rect.right, rect.bottom);
  std::string re = str(p1.x, ' ', p1.y, ' ', p2.x - p1.x, ' ', p2.y - p1.y, " re ");
  std::string t;
  begin_figure(t);
  // Only hatch-pattern brushes get the white underlay here, unlike in Rectangle.
  if (brush && brush->style == brush_style::pattern) cat(t, "1 1 1 rg ", re, "f ");
  auto pb = SelectPenBrush(brush, nullptr);
  cat(t, pb.ops, re, pb.fill ? "f" : "n", " ");
  finish_figure(t);
}

void pdf_out::PatBlt(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                     const pdf_brush* brush) {
  device_point p1 = DeviceToPdf(x, y), p2 = DeviceToPdf(x + width, y + height);
  std::string t;
  begin_figure(t);
  auto pb = SelectPenBrush(brush, nullptr);
  cat(t, pb.ops, p1.x, ' ', p1.y, ' ', p2.x - p1.x, ' ', p2.y - p1.y, " re ", pb.fill ? "f" : "n",
      " ");
  finish_figure(t);
}

void pdf_out::RoundRect(std::int32_t left, std::int32_t top, std::int32_t right,
                        std::int32_t bottom, std::int32_t corner_width,
                        std::int32_t corner_height, const pdf_pen* pen, const pdf_brush* brush) {
  // Corner radii are half the corner size: "a" is vertical and "b" is horizontal, matching
  // arc_to_bezier's (ry, rx) order.
  std::int32_t a = corner_height / 2, b = corner_width / 2;
  std::string t;
  begin_figure(t);
  auto pb = SelectPenBrush(brush, pen);
  t += pb.ops;
  struct corner {
    std::int32_t cx, cy;
    double from;
    device_point line_to;
  };
  // Each corner is a 90 degree arc starting at the given angle, in device orientation where y
  // grows downward. The arc is followed by a straight edge to the start of the next corner. The
  // last edge ends at the fourth arc's own end point, and the closing operator of close_paint
  // draws the left edge back to the first point.
  const corner corners[4] = {
      {left + b, top + a, 180, {right - b, top}},
      {right - b, top + a, 270, {right, bottom - a}},
      {right - b, bottom - a, 0, {left + b, bottom}},
      {left + b, bottom - a, 90, {left, bottom - a}},
  };
  bool first = true;
  for (const auto& c : corners) {
    auto pts = arc_to_bezier(c.cx, c.cy, 90 * deg, c.from * deg, a, b);
    if (first) {
      device_point p = DeviceToPdf(pts[0].x, pts[0].y);
      cat(t, p.x, ' ', p.y, " m ");
      first = false;
    }
    for (int i = 1; i < 4; ++i) {
      device_point p = DeviceToPdf(pts[i].x, pts[i].y);
      cat(t, p.x, ' ', p.y, ' ');
    }
    t += "c ";
    device_point l = DeviceToPdf(c.line_to.x, c.line_to.y);
    cat(t, l.x, ' ', l.y, " l ");
  }
  t += close_paint(pb.fill, pb.stroke);
  finish_figure(t);
}

// ---- lines -------------------------------------------------------------------

void pdf_out::LineTo(std::int32_t from_x, std::int32_t from_y, std::int32_t to_x,
                     std::int32_t to_y, std::int32_t width, rgb_color color) {
  device_point a = DeviceToPdf(from_x, from_y), b = DeviceToPdf(to_x, to_y);
  std::string t;
  begin_figure(t);
  // State operators go before the path: none may stand inside it.
  cat(t, width, " w ");
  append_color(t, color);
  cat(t, " RG ", a.x, ' ', a.y, " m ", b.x, ' ', b.y, " l S ");
  finish_figure(t);
}

void pdf_out::Polyline(std::span<const device_point> points, double miter_limit,
                       std::uint32_t join, std::uint32_t cap, std::int32_t width,
                       rgb_color color) {
  // With a single point, the path is only a move, and "S" strokes nothing visible.
  if (points.empty()) return;
  std::string t;
  begin_figure(t);
  // Caps and joins are mapped through cap_of and join_of, and the miter limit is written as given.
  cat(t, width, " w ", cap_of(cap), " J ", join_of(join), " j ", miter_limit, " M ");
  append_color(t, color);
  t += " RG ";
  device_point p = DeviceToPdf(points[0].x, points[0].y);
  cat(t, p.x, ' ', p.y, " m ");
  for (std::size_t i = 1; i < points.size(); ++i) {
    p = DeviceToPdf(points[i].x, points[i].y);
    cat(t, p.x, ' ', p.y, " l ");
  }
  t += "S ";
  finish_figure(t);
}

void pdf_out::PolylineTo(const device_point& current, std::span<const device_point> points,
                         double miter_limit, std::uint32_t join, std::uint32_t cap,
                         std::int32_t width, rgb_color color) {
  // The current position becomes the first vertex, so the line starts where the previous drawing
  // ended.
  std::vector<device_point> all;
  all.reserve(points.size() + 1);
  all.push_back(current);
  all.insert(all.end(), points.begin(), points.end());
  Polyline(all, miter_limit, join, cap, width, color);
}

// Walks the point list in runs of the given counts, each starting with a move. It stops at the
// first count that is zero, negative, or reaches past the points. Example: 5 points with counts
// {3, 2} give two subpaths, while counts {3, 4} draw only the first.
void pdf_out::append_subpaths(std::string& t, std::span<const device_point> points,
                              std::span<const std::int32_t> counts, bool close) const {
  std::size_t at = 0;
  for (std::int32_t n : counts) {
    if (n <= 0 || at + static_cast<std::size_t>(n) > points.size()) break;
    for (std::int32_t i = 0; i < n; ++i) {
      device_point p = DeviceToPdf(points[at + i].x, points[at + i].y);
      cat(t, p.x, ' ', p.y, i == 0 ? " m " : " l ");
    }
    if (close) t += "h \r\n";
    at += static_cast<std::size_t>(n);
  }
}

void pdf_out::PolyPolyline(std::span<const device_point> points,
                           std::span<const std::int32_t> counts, double miter_limit,
                           std::uint32_t join, std::uint32_t cap, std::int32_t width,
                           rgb_color color) {
  std::string t;
  begin_figure(t);
  cat(t, width, " w ", cap_of(cap), " J ", join_of(join), " j ", miter_limit, " M ");
  append_color(t, color);
  t += " RG ";
  append_subpaths(t, points, counts, false);
  t += "S ";
  finish_figure(t);
}

void pdf_out::PolyBezier(std::span<const device_point> points, std::int32_t width,
                         rgb_color color) {
  if (points.empty()) return;
  std::string t;
  begin_figure(t);
  // Only whole segments: a trailing partial one would leave operands
  // without their operator.
  std::size_t usable = 1 + (points.size() - 1) / 3 * 3;
  cat(t, width, " w ");
  append_color(t, color);
  t += " RG ";
  device_point p = DeviceToPdf(points[0].x, points[0].y);
  cat(t, p.x, ' ', p.y, " m ");
  for (std::size_t i = 1; i < usable; ++i) {
    p = DeviceToPdf(points[i].x, points[i].y);
    cat(t, p.x, ' ', p.y, ' ');
    // Every third point after the start completes one curve's operands, so "c" follows it.
    if (i % 3 == 0) t += "c ";
  }
  t += "S ";
  finish_figure(t);
}

// ---- polygons and paths ------------------------------------------------------

namespace {

// Pen and brush operators of a polygon; when stroking, caps and joins from
// an extended pen's style (a plain pen: flat caps, round joins).
void append_polygon_pen(std::string& t, const pdf_out::pen_brush_ops& pb, double miter_limit) {
  t += pb.ops;
  if (!pb.stroke) return;
  int cap = pb.extended_pen ? cap_of(pb.pen_style) : 0;
  int join = pb.extended_pen ? join_of(pb.pen_style) : 1;
  cat(t, cap, " J ", join, " j ", miter_limit, " M ");
}

}  // namespace

void pdf_out::Polygon(std::span<const device_point> points, double miter_limit,
                      std::int32_t fill_mode, const pdf_pen* pen, const pdf_brush* brush) {
  if (points.empty()) return;
  std::string t;
  begin_figure(t);
  auto pb = SelectPenBrush(brush, pen);
  // Graphics state first: no state operator may stand inside a path.
  append_polygon_pen(t, pb, miter_limit);
  for (std::size_t i = 0; i < points.size(); ++i) {
    device_point p = DeviceToPdf(points[i].x, points[i].y);
    cat(t, p.x, ' ', p.y, i == 0 ? " m " : " l ");
  }
  // "h" closes the outline so that path_paint's non-closing operators still stroke the last edge
  // back to the first point. Fill mode 1 selects the even-odd rule; any other value uses non-zero
  // winding.
  t += "h ";
  t += path_paint(pb.fill, pb.stroke, fill_mode == 1);
  finish_figure(t);
}

void pdf_out::PolyPolygon(std::span<const device_point> points,
                          std::span<const std::int32_t> counts, double miter_limit,
                          std::int32_t fill_mode, const pdf_pen* pen, const pdf_brush* brush) {
  std::string t;
  begin_figure(t);
  auto pb = SelectPenBrush(brush, pen);
  append_polygon_pen(t, pb, miter_limit);
  // Every subpath is closed by append_subpaths, then all of them are painted together by one
  // operator, so the fill rule applies across them.
  append_subpaths(t, points, counts, true);
  t += path_paint(pb.fill, pb.stroke, fill_mode == 1);
  finish_figure(t);
}

void pdf_out::PaintPath(std::span<const device_point> points, std::span<const std::uint8_t> types,
                        const pdf_pen* pen, const pdf_brush* brush, bool stroke, bool fill,
                        std::int32_t fill_mode, double miter_limit) {
  std::string t;
  begin_figure(t);
  auto pb = SelectPenBrush(brush, pen);
  t += pb.ops;
  // An extended pen's ends and joins; PDF's defaults (butt ends, mitred
  // joins) are not those of plain pens, which stay as they were.
  if (stroke && pen && pen->readable && pen->extended) {
    // Masking the style first gives the same result, since cap_of and join_of mask again.
    cat(t, cap_of(pen->style & pen_style::endcap_mask), " J ", join_of(pen->style & pen_style::join_mask), " j ");
    // PDF rejects miter limits below 1, so such values leave the existing limit in place.
    if ((pen->style & pen_style::join_mask) == pen_style::join_miter && miter_limit >= 1)
      cat(t, miter_limit, " M ");
  }
  // Each point has a type byte. The two middle bits select a move (6), a line (2) or a curve (4),
  // and bit 1 closes the figure after that point. Types beyond the shorter of the two lists are
  // ignored.
  std::size_t n = std::min(points.size(), types.size());
  bool open = false;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t kind = types[i] & 6;
    bool close = types[i] & 1;
    if (kind == 6) {
      device_point p = DeviceToPdf(points[i].x, points[i].y);
      cat(t, p.x, ' ', p.y, " m ");
      open = true;
    } else if (!open) {
      continue;  // a segment needs a current point
    } else if (kind == 2) {
      device_point p = DeviceToPdf(points[i].x, points[i].y);
      cat(t, p.x, ' ', p.y, " l ");
    } else if (kind == 4) {
      // A curve takes this point and the next two. If fewer remain, drawing stops and the path so
      // far is painted.
      if (i + 2 >= n) break;
      for (int k = 0; k < 3; ++k) {
        device_point p = DeviceToPdf(points[i + k].x, points[i + k].y);
        cat(t, p.x, ' ', p.y, ' ');
      }
      t += "c ";
      i += 2;
      // The close flag of a curve is read from its last point, not its first.
      close = types[i] & 1;
    }
    if (close && open) t += "h \r\n";
  }
  // The paint operator follows the stroke and fill arguments, not whether a pen or brush was
  // usable.
  t += path_paint(fill, stroke, fill_mode == 1);
  finish_figure(t);
}

// ---- arcs --------------------------------------------------------------------

namespace {

// Appends the Bezier segments of an arc; `lead` is "m" or "l" for the first
// point.  Returns the last device point.
device_point append_arc(const pdf_out& w, std::string& t, const arc_plan& p, const char* lead) {
  // The sweep is split into equal steps. Example: a sweep of 270 with 3 segments draws steps of 90
  // from start, start + 90 and start + 180. Only the first segment writes its start point, since
  // each later one starts where the previous one ended. The value returned is the final point in
  // device units, not PDF units.
  double step = p.sweep / p.segments;
  double start = p.start;
  device_point last{};
  for (int s = 0; s < p.segments; ++s) {
    auto pts = arc_to_bezier(p.cx, p.cy, step * deg, start * deg, p.ry, p.rx);
    if (s == 0) {
      device_point q = w.DeviceToPdf(pts[0].x, pts[0].y);
      cat(t, q.x, ' ', q.y, ' ', lead, ' ');
    }
    for (int i = 1; i < 4; ++i) {
      device_point q = w.DeviceToPdf(pts[i].x, pts[i].y);
      cat(t, q.x, ' ', q.y, ' ');
    }
    t += "c ";
    start += step;
    last = pts[3];
  }
  return last;
}

}  // namespace

void pdf_out::stroke_arc(device_point* current, std::int32_t cx, std::int32_t cy,
                         std::int32_t rx, std::int32_t ry, double start, double sweep,
                         rgb_color color, std::int32_t width) {
  arc_plan p;
  p.cx = cx;
  p.cy = cy;
  p.rx = rx;
  p.ry = ry;
  p.start = start;
  p.sweep = sweep;
  set_segments(p);
  std::string t;
  begin_figure(t);
  cat(t, width, " w ");
  append_color(t, color);
  t += " RG ";
  // With a current position, the stroke first runs straight from that position to the arc's start,
  // and the position then moves to the arc's end.
  if (current) {
    device_point c = DeviceToPdf(current->x, current->y);
    cat(t, c.x, ' ', c.y, " m ");
    *current = append_arc(*this, t, p, "l");
  } else {
    append_arc(*this, t, p, "m");
  }
  t += "S ";
  finish_figure(t);
}

void pdf_out::Arc(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                  std::int32_t x_start, std::int32_t y_start, std::int32_t x_end,
                  std::int32_t y_end, std::int32_t direction, rgb_color color,
                  std::int32_t width) {
  arc_plan p = plan_arc(left, top, right, bottom, x_start, y_start, x_end, y_end, direction);
  // The current position is neither used nor changed.
  stroke_arc(nullptr, p.cx, p.cy, p.rx, p.ry, p.start, p.sweep, color, width);
}

void pdf_out::ArcTo(device_point& current, std::int32_t left, std::int32_t top,
                    std::int32_t right, std::int32_t bottom, std::int32_t x_start,
                    std::int32_t y_start, std::int32_t x_end, std::int32_t y_end,
                    std::int32_t direction, rgb_color color, std::int32_t width) {
  arc_plan p = plan_arc(left, top, right, bottom, x_start, y_start, x_end, y_end, direction);
  stroke_arc(&current, p.cx, p.cy, p.rx, p.ry, p.start, p.sweep, color, width);
}

void pdf_out::AngleArc(device_point& current, std::int32_t x, std::int32_t y,
                       std::int32_t radius, double start_angle, double sweep_angle,
                       rgb_color color, std::int32_t width) {
  // The system's angles count counter-clockwise on the page.
  double start = 360 - start_angle;
  // Both angles are mirrored. Example: start 30 and sweep 60 give a start of 330 and a sweep of
  // (360 - 90) - 330 = -60. The radius serves for both axes.
  stroke_arc(&current, x, y, radius, radius, start, (360 - (start_angle + sweep_angle)) - start,
             color, width);
}

void pdf_out::ChordPie(std::int32_t kind, std::int32_t left, std::int32_t top,
                       std::int32_t right, std::int32_t bottom, std::int32_t x_start,
                       std::int32_t y_start, std::int32_t x_end, std::int32_t y_end,
                       std::int32_t direction, const pdf_brush* brush, const pdf_pen* pen) {
  arc_plan p = plan_arc(left, top, right, bottom, x_start, y_start, x_end, y_end, direction);
  // Equal start and end angles draw the whole ellipse, in the sign the direction gives, instead of
  // nothing.
  if (p.sweep == 0) p.sweep = direction == 2 ? 360 : -360;
  set_segments(p);
  std::string t;
  begin_figure(t);
  auto pb = SelectPenBrush(brush, pen);
  t += pb.ops;
  // The arc's first point is recomputed so that the figure can be led back to it. It is the same
  // point that append_arc writes first.
  auto first = arc_to_bezier(p.cx, p.cy, p.sweep / p.segments * deg, p.start * deg, p.ry, p.rx)[0];
  device_point f = DeviceToPdf(first.x, first.y);
  append_arc(*this, t, p, "m");
  // Kind 0 runs from the arc's end to the centre and back to the first point, making a pie. Kind 1
  // joins the end straight back to the first point, making a chord. Any other kind leaves the arc
  // to be closed by the paint operator.
  if (kind == 0) {
    device_point c = DeviceToPdf(p.cx, p.cy);
    cat(t, ' ', c.x, ' ', c.y, " l ", f.x, ' ', f.y, " l ");
  } else if (kind == 1) {
    cat(t, ' ', f.x, ' ', f.y, " l ");
  }
  t += close_paint(pb.fill, pb.stroke);
  finish_figure(t);
}

// ---- clipping ----------------------------------------------------------------

void pdf_out::SetClipRect(const std::vector<device_rect>* region) {
  // A null region removes clipping altogether. Figures drawn after this get no clip.
  if (!region) {
    clip_active_ = false;
    clip_ops_.clear();
    return;
  }
  clip_ops_ = " ";
  if (region->empty()) {
    // An empty region lets nothing through; it still needs a path.
    clip_ops_ += "0 0 0 0 re ";
    clip_bounds_ = {};
  }
  // Each rectangle adds one subpath, and their union is the clip. clip_bounds_ ends holding the
  // PDF corners of the region's last rectangle.
  for (const auto& r : *region) {
    device_point p1 = DeviceToPdf(r.left, r.top), p2 = DeviceToPdf(r.right, r.bottom);
    cat(clip_ops_, p1.x, ' ', p1.y, ' ', p2.x - p1.x + 1, ' ', p2.y - p1.y - 1, " re ");
    clip_bounds_ = {p1.x, p1.y, p2.x, p2.y};
  }
  // "W n" makes the path the clip without painting it. This takes effect in each figure after
  // begin_figure's "q".
  clip_ops_ += " W n";
  clip_active_ = true;
}

namespace {

// The corners of a figure that keep it within `tolerance` device units of
// its points (Douglas-Peucker): a curve flattened finely for the pixel grid
// needs far fewer points as a path.
std::vector<bool> corners_to_keep(std::span<const gdi::PointD> points, double tolerance) {
  // Works on a stack of spans. For each span it finds the inner point farthest from the line
  // through its two ends. If that point is more than the tolerance away, it is kept, and the two
  // halves are examined in turn. The ends of the figure are always kept. Example with tolerance
  // 0.5: (0,0), (1,0.2), (2,0) drops the middle point, since it is 0.2 from the line.
  std::vector<bool> keep(points.size(), false);
  if (points.empty()) return keep;
  keep.front() = keep.back() = true;
  std::vector<std::pair<std::size_t, std::size_t>> spans{{0, points.size() - 1}};
  while (!spans.empty()) {
    const auto [a, b] = spans.back();
    spans.pop_back();
    if (b <= a + 1) continue;
    const double dx = points[b].x - points[a].x, dy = points[b].y - points[a].y;
    const double length = std::hypot(dx, dy);
    double farthest = -1;
    std::size_t at = a;
    for (std::size_t i = a + 1; i < b; ++i) {
      const double ex = points[i].x - points[a].x, ey = points[i].y - points[a].y;
      // When both ends of a span coincide, as in a closed figure, the distance from that end point
      // is used instead of a line distance.
      const double d = length > 0 ? std::abs(ex * dy - ey * dx) / length : std::hypot(ex, ey);
      if (d > farthest) {
        farthest = d;
        at = i;
      }
    }
    if (farthest <= tolerance) continue;
    keep[at] = true;
    spans.push_back({a, at});
    spans.push_back({at, b});
  }
  return keep;
}

}  // namespace

void pdf_out::SetClipOutline(const job::clip_outline& outline) {
  // An empty outline clears clipping, just as a null region does.
  if (outline.empty()) {
    SetClipRect(nullptr);
    return;
  }
  clip_ops_.clear();
  const double height = page_height_units();
  // Each layer writes its own path and clip operator. PDF intersects successive clips, so a point
  // must pass every layer.
  for (const job::clip_layer& layer : outline) {
    std::size_t at = 0, figures = 0;
    for (const std::size_t n : layer.counts) {
      // Figures are taken in count order, and the first count reaching past the layer's points
      // ends the layer. Zero-length figures are skipped and do not count as figures.
      if (n > layer.points.size() - at) break;
      const std::span<const gdi::PointD> figure(layer.points.data() + at, n);
      at += n;
      if (n == 0) continue;
      const std::vector<bool> keep = corners_to_keep(figure, 0.5);
      bool first = true;
      for (std::size_t i = 0; i < n; ++i) {
        if (!keep[i]) continue;
        // Outline points are in page units with y growing downward. They are flipped against the
        // page height, shifted by the page offsets, and rounded.
        const device_point p{static_cast<std::int32_t>(std::lround(figure[i].x + x_offset_)),
                             static_cast<std::int32_t>(std::lround(height - figure[i].y - y_offset_))};
        cat(clip_ops_, ' ', p.x, ' ', p.y, first ? " m" : " l");
        first = false;
      }
      clip_ops_ += " h";
      ++figures;
    }
    // A layer without figures lets nothing through; it still needs a path.
    if (figures == 0) clip_ops_ += " 0 0 0 0 re";
    clip_ops_ += layer.even_odd ? " W* n" : " W n";
  }
  clip_active_ = true;
}

void pdf_out::AppendClip(std::string& text) const {
  text += clip_ops_;
  text += "\r\n";
}

// ---- patterns ----------------------------------------------------------------

std::int32_t pdf_out::BrushToPattern(const pdf_brush& brush, rgb_color& /*color*/) {
  pattern_type pat;
  pdf_bitmap& pb = pat.bitmap;
  if (brush.pattern_bitmap) {
    const pdf_bitmap& b = *brush.pattern_bitmap;
    // Only one-bit bitmaps make an image-mask pattern; others fill plainly.
    if (b.bits_per_pixel != 1 || b.planes != 1 || b.width <= 0 || b.height == 0) return -1;
    // The rows must cover |height|, since the sign of the height only orders the rows. Each row
    // must hold at least ceil(width / 8) bytes; for example, width 10 needs 2.
    std::int64_t need = static_cast<std::int64_t>(b.bytes_per_row) * std::abs(b.height);
    if (b.bytes_per_row < (b.width + 7) / 8 || static_cast<std::int64_t>(b.bits.size()) < need)
      return -1;
    pb = b;
  } else if (brush.pattern_dib) {
    // A pattern in the DIB's own colours; the colour argument has no part in it.
    const pdf_dib& d = *brush.pattern_dib;
    const int bpp = d.bits_per_pixel;
    // The stride must hold a full row at this depth. Example: width 5 at 4 bits needs (20 + 7) / 8
    // = 3 bytes.
    if ((bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) || d.width <= 0 || d.height <= 0 ||
        d.stride < (static_cast<std::int64_t>(d.width) * bpp + 7) / 8 ||
        static_cast<std::int64_t>(d.bits.size()) < static_cast<std::int64_t>(d.stride) * d.height)
      return -1;
    pat.coloured = true;
    pb.width = d.width;
    pb.height = d.height;
    pb.bytes_per_row = d.stride;
    pb.bits_per_pixel = static_cast<std::uint16_t>(bpp);
    // Only the bytes of the visible rows are copied. A palette is kept only for indexed depths;
    // 24-bit pixels carry their colours directly.
    pb.bits.assign(d.bits.begin(), d.bits.begin() + static_cast<std::ptrdiff_t>(d.stride) * d.height);
    if (bpp <= 8) pat.palette.assign(d.palette.begin(), d.palette.end());
  } else {
    return -1;
  }
  // An equal pattern already registered is reused, so repeated brushes share one PDF object. A new
  // pattern gets a fresh object number, and its index in patterns_ is returned.
  for (std::size_t i = 0; i < patterns_.size(); ++i)
    if (patterns_[i].same_as(pat)) return static_cast<std::int32_t>(i);
  pat.object_number = AllocObject();
  patterns_.push_back(std::move(pat));
  return static_cast<std::int32_t>(patterns_.size() - 1);
}

void pdf_out::AppendPatternFill(std::string& text, std::int32_t index, rgb_color color) const {
  const pattern_type& p = patterns_[static_cast<std::size_t>(index)];
  // A coloured pattern carries its own colours. An uncoloured mask pattern needs the colour passed
  // alongside it, in the /csPattern colour space.
  if (p.coloured) {
    cat(text, "/Pattern cs /P", p.object_number, " scn ");
    return;
  }
  text += "/csPattern cs ";
  append_color(text, color);
  cat(text, " /P", p.object_number, " scn ");
}

void pdf_out::write_pattern(std::size_t index) {
  const pattern_type& pat = patterns_[index];
  const pdf_bitmap& p = pat.bitmap;
  const std::int32_t object_number = pat.object_number;
  std::int32_t h = std::abs(p.height);
  std::string content;
  // The pattern cell spans width × height units, and this matrix stretches the unit-square image
  // over it.
  cat(content, static_cast<double>(p.width), " 0 0 ", static_cast<double>(h), " 0 0 cm\r\n");
  if (pat.coloured) {
    pdf_dib d;
    d.width = p.width;
    d.height = h;
    d.bits_per_pixel = p.bits_per_pixel;
    d.stride = p.bytes_per_row;
    d.bits = p.bits;
    d.palette = pat.palette;
    append_colour_image(content, d, 0, 0, p.width, h);
    content += "\r\n";
  } else {
    cat(content, "BI\r\n/W ", p.width, " /H ", h, " /BPC ", p.bits_per_pixel,
        " /IM true /D [0 1] /F /ASCIIHexDecode ID ");
    // Only the bytes holding pixels are written per row, with any stride padding skipped. Example:
    // width 10 gives 2 bytes per row. Bytes missing from the bits stay zero.
    std::size_t row_bytes = static_cast<std::size_t>((p.width - 1) / 8 + 1);
    for (std::int32_t r = 0; r < h; ++r) {
      std::size_t at = static_cast<std::size_t>(r) * p.bytes_per_row;
      std::string row(row_bytes, '\0');
      for (std::size_t i = 0; i < row_bytes && at + i < p.bits.size(); ++i)
        row[i] = static_cast<char>(p.bits[at + i]);
      content += HexEncode(row);
    }
    // ">" ends the ASCIIHex data before the inline image closes.
    content += ">\r\nEI\r\n";
  }
  BeginObject(object_number);
  std::string s;
  // PaintType 1 is a coloured pattern and 2 an uncoloured one. The step equals the cell, so cells
  // tile without gaps. The matrix scales device pixels to points: at a resolution of 300, each
  // pixel becomes 0.24 units. The length is the stream's size after encryption.
  cat(s, "   << /Type /Pattern\r\n      /PatternType 1\r\n      /PaintType ", pat.coloured ? 1 : 2,
      "\r\n      /TilingType 2\r\n      /BBox [0 0 ", p.width, ' ', h, "]\r\n      /XStep ", p.width,
      "\r\n      /YStep ", h, "\r\n/Resources << >>\r\n      /Matrix [", 72.0 / resolution_,
      " 0.0 0.0 ", 72.0 / resolution_, " 0.0 0.0]\r\n      /Length ", EncryptedSize(content.size()),
      "\r\n>>\r\nstream\r\n");
  Write(s);
  WriteStreamBytes(content);
  Write("endstream", true);
  Write("endobj", true);
}

}  // namespace tessara::output
