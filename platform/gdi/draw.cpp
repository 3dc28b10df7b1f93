// Lines, shapes and fills of `Dc`, drawn into the target bitmap.  Geometry is
// built in logical units, mapped to device units, then scan converted; pixels
// go through the context's binary raster operation.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "platform/gdi/dc_internal.h"
#include "platform/gdi/rop.h"

namespace tessara::gdi {

// ---- lines ------------------------------------------------------------------------------

namespace {

// A call's failure for input it cannot use, noted in the debug log.
bool refuse(const char* call, const char* why) {
  debug_log(std::string(call) + ": " + why);
  return false;
}

// Draws or records an open or closed figure given in logical units.
bool draw_lines(Dc& dc, std::vector<PointD> logical, bool closed, bool fill) {
  // The points are converted to device units in place before either branch, so the path and the
  // pixels both receive device coordinates.
  DcState& st = DcAccess::state(dc);
  const XFormD x = st.xform();
  for (auto& p : logical) p = to_dev(x, p.x, p.y);
  // While recording, a closed or filled shape closes its figure. An open polyline leaves the
  // figure open so that a later lineto continues it.
  if (DcAccess::recording(dc)) {
    auto& ps = *DcAccess::path(dc);
    if (logical.empty()) return true;
    if (closed || fill) {
      path_add(ps, logical[0], path_point::moveto);
      ps.figure_open = true;
      for (std::size_t i = 1; i < logical.size(); ++i) path_add(ps, logical[i], path_point::lineto);
      path_close(ps);
    } else {
      path_add(ps, logical[0], path_point::moveto);
      for (std::size_t i = 1; i < logical.size(); ++i) path_add(ps, logical[i], path_point::lineto);
      ps.figure_open = true;
    }
    return true;
  }
  Bitmap* bm = dc.target();
  if (!bm) return false;
  if (fill) {
    // The whole list is one figure. It is filled before it is stroked, so the outline lies over
    // the fill.
    const std::vector<std::size_t> counts{logical.size()};
    fill_figures(dc, *bm, logical, counts, st.poly_fill_mode == poly_fill::winding);
  }
  stroke_figures(dc, *bm, {Figure{std::move(logical), closed}});
  return true;
}

std::vector<PointD> to_d(std::span<const Point> pts) {
  std::vector<PointD> v(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) v[i] = {double(pts[i].x), double(pts[i].y)};
  return v;
}

// Whether a drawing call has pixels or a path to work on: nullopt to go on,
// else the call's answer (a null context succeeds, an information context fails).
std::optional<bool> gate(Dc& dc, bool swallow) {
  if (dc.target() || DcAccess::recording(dc)) return std::nullopt;
  return swallow;
}

}  // namespace

bool Dc::move_to(std::int32_t x, std::int32_t y, Point* old) {
  // move_to never draws. It records a moveto only while a path is open.
  if (old) *old = state_.current_pos;
  state_.current_pos = {x, y};
  if (path_ && path_->open) {
    const XFormD xf = state_.xform();
    path_add(*path_, to_dev(xf, x, y), path_point::moveto);
    path_->figure_open = true;
  }
  return true;
}

bool Dc::line_to(std::int32_t x, std::int32_t y) {
  const Point from = state_.current_pos;
  // In a path, path_ensure_start supplies the current position as the figure's start if one is
  // needed.
  if (path_ && path_->open) {
    const XFormD xf = state_.xform();
    path_ensure_start(*path_, to_dev(xf, from.x, from.y));
    path_add(*path_, to_dev(xf, x, y), path_point::lineto);
    state_.current_pos = {x, y};
    return true;
  }
  // Without a target the current position is left unchanged.
  if (!target()) return swallows_drawing();
  state_.current_pos = {x, y};
  return draw_lines(*this, {{double(from.x), double(from.y)}, {double(x), double(y)}}, false, false);
}

bool Dc::polyline(std::span<const Point> pts) {
  // Two points are the fewest that make a line.
  if (pts.size() < 2 || pts.size() > max_polygon_points) return refuse("polyline", "bad point count");
  if (auto done = gate(*this, swallows_drawing())) return *done;
  return draw_lines(*this, to_d(pts), false, false);
}

bool Dc::polyline_to(std::span<const Point> pts) {
  if (pts.empty() || pts.size() > max_polygon_points) return refuse("polyline_to", "bad point count");
  // The gate is used here only to fail for an information context. A context with neither pixels
  // nor a path still moves the current position.
  if (auto done = gate(*this, swallows_drawing()); done && !*done) return false;
  std::vector<PointD> v{{double(state_.current_pos.x), double(state_.current_pos.y)}};
  for (const auto& p : pts) v.push_back({double(p.x), double(p.y)});
  state_.current_pos = pts.back();
  if (path_ && path_->open) {
    const XFormD xf = state_.xform();
    path_ensure_start(*path_, to_dev(xf, v[0].x, v[0].y));
    for (std::size_t i = 1; i < v.size(); ++i) path_add(*path_, to_dev(xf, v[i].x, v[i].y), path_point::lineto);
    return true;
  }
  if (!target()) return true;
  return draw_lines(*this, std::move(v), false, false);
}

bool Dc::poly_polyline(std::span<const Point> pts, std::span<const std::uint32_t> counts) {
  std::size_t total = 0;
  // Each figure needs at least two points, and the running total may not pass the points given.
  // The result of each figure's draw is not checked.
  for (auto c : counts) {
    if (c < 2) return refuse("poly_polyline", "bad figure counts");
    total += c;
    if (total > pts.size()) return refuse("poly_polyline", "bad point count");
  }
  if (counts.empty()) return refuse("poly_polyline", "bad figure counts");
  if (auto done = gate(*this, swallows_drawing())) return *done;
  std::size_t at = 0;
  for (auto c : counts) {
    draw_lines(*this, to_d(pts.subspan(at, c)), false, false);
    at += c;
  }
  return true;
}

namespace {
// Flattened points of a Bezier chain (start point + 3n points), logical units.
bool bezier_chain(const Dc& dc, PointD start, std::span<const Point> pts, std::vector<PointD>& dev,
                  Dc::PathState* ps) {
  // Recording keeps the control points as bezierto entries; drawing flattens each segment into dev
  // instead.
  if (pts.size() % 3 != 0 || pts.size() > max_polygon_points) return false;
  const XFormD x = dc.state().xform();
  PointD cur = to_dev(x, start.x, start.y);
  if (ps) path_ensure_start(*ps, cur);
  dev.push_back(cur);
  for (std::size_t i = 0; i < pts.size(); i += 3) {
    const PointD c1 = to_dev(x, pts[i].x, pts[i].y), c2 = to_dev(x, pts[i + 1].x, pts[i + 1].y),
                 e = to_dev(x, pts[i + 2].x, pts[i + 2].y);
    if (ps) {
      path_add(*ps, c1, path_point::bezierto);
      path_add(*ps, c2, path_point::bezierto);
      path_add(*ps, e, path_point::bezierto);
    } else {
      flatten_bezier(cur, c1, c2, e, dev);
    }
    cur = e;
  }
  return true;
}
}  // namespace

bool Dc::poly_bezier(std::span<const Point> pts) {
  // One start point plus three per segment, so 4, 7, 10 and so on.
  if (pts.empty() || (pts.size() - 1) % 3 != 0) return refuse("poly_bezier", "bad point count");
  if (auto done = gate(*this, swallows_drawing())) return *done;
  const bool rec = path_ && path_->open;
  if (rec) path_->figure_open = false;  // a Bezier chain starts its own figure
  std::vector<PointD> dev;
  if (!bezier_chain(*this, {double(pts[0].x), double(pts[0].y)}, pts.subspan(1), dev, rec ? path_.get() : nullptr))
    return false;
  if (rec) return true;
  stroke_figures(*this, *target(), {Figure{std::move(dev), false}});
  return true;
}

bool Dc::poly_bezier_to(std::span<const Point> pts) {
  // The current position is the start, so only whole segments of three points are accepted.
  if (pts.empty() || pts.size() % 3 != 0) return refuse("poly_bezier_to", "bad point count");
  if (auto done = gate(*this, swallows_drawing()); done && !*done) return false;
  const bool rec = path_ && path_->open;
  const Point start = state_.current_pos;
  // The position moves to the last point even when nothing is drawn.
  state_.current_pos = pts.back();
  if (!target() && !rec) return true;
  std::vector<PointD> dev;
  if (!bezier_chain(*this, {double(start.x), double(start.y)}, pts, dev, rec ? path_.get() : nullptr)) return false;
  if (rec) return true;
  stroke_figures(*this, *target(), {Figure{std::move(dev), false}});
  return true;
}

// ---- filled shapes ----------------------------------------------------------------------

bool Dc::polygon(std::span<const Point> pts) {
  // A polygon is closed and filled, and its edges are stroked after the fill.
  if (pts.size() < 2 || pts.size() > max_polygon_points) return refuse("polygon", "bad point count");
  if (auto done = gate(*this, swallows_drawing())) return *done;
  return draw_lines(*this, to_d(pts), true, true);
}

bool Dc::poly_polygon(std::span<const Point> pts, std::span<const std::int32_t> counts) {
  if (counts.empty()) return refuse("poly_polygon", "bad figure counts");
  std::size_t total = 0;
  for (auto c : counts) {
    // Counts are signed, so this also refuses negative counts.
    if (c < 2) return refuse("poly_polygon", "bad figure counts");
    total += std::size_t(c);
    if (total > pts.size()) return refuse("poly_polygon", "bad point count");
  }
  if (auto done = gate(*this, swallows_drawing()); done && !*done) return false;
  const XFormD x = state_.xform();
  std::vector<PointD> dev;
  std::vector<std::size_t> cnt;
  std::vector<Figure> figs;
  std::size_t at = 0;
  for (auto c : counts) {
    Figure f;
    f.closed = true;
    // Each figure is converted once. The flat list with its counts feeds the fill, and the figure
    // list feeds the stroke.
    for (std::int32_t i = 0; i < c; ++i) f.pts.push_back(to_dev(x, pts[at + std::size_t(i)].x, pts[at + std::size_t(i)].y));
    dev.insert(dev.end(), f.pts.begin(), f.pts.end());
    cnt.push_back(std::size_t(c));
    figs.push_back(std::move(f));
    at += std::size_t(c);
  }
  if (path_ && path_->open) {
    for (const auto& f : figs) {
      path_add(*path_, f.pts[0], path_point::moveto);
      path_->figure_open = true;
      for (std::size_t i = 1; i < f.pts.size(); ++i) path_add(*path_, f.pts[i], path_point::lineto);
      path_close(*path_);
    }
    return true;
  }
  if (!target()) return true;
  // All figures are filled in one call, so overlaps between them follow the fill mode.
  fill_figures(*this, *target(), dev, cnt, state_.poly_fill_mode == poly_fill::winding);
  stroke_figures(*this, *target(), figs);
  return true;
}

namespace {
// Rectangles and ellipses exclude their right and bottom edge: the shape
// drawn for (l, t, r, b) is bounded by r - 1 and b - 1.
void normalize(std::int32_t& l, std::int32_t& t, std::int32_t& r, std::int32_t& b) {
  // Reversed corners are swapped, so (10, 5, 0, 0) becomes (0, 0, 10, 5).
  if (l > r) std::swap(l, r);
  if (t > b) std::swap(t, b);
}
}  // namespace

bool Dc::rectangle(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
  if (auto done = gate(*this, swallows_drawing())) return *done;
  // Work in device units so that the one-pixel rules hold in any mapping.
  Point p[2] = {{l, t}, {r, b}};
  lp_to_dp(p);
  std::int32_t L = p[0].x, T = p[0].y, R = p[1].x, B = p[1].y;
  normalize(L, T, R, B);
  auto dev_fig = [&](double l2, double t2, double r2, double b2) {
    return std::vector<PointD>{{l2, t2}, {r2, t2}, {r2, b2}, {l2, b2}};
  };
  if (path_ && path_->open) {
    auto q = dev_fig(L, T, R, B);
    path_add(*path_, q[0], path_point::moveto);
    path_->figure_open = true;
    for (int i = 1; i < 4; ++i) path_add(*path_, q[std::size_t(i)], path_point::lineto);
    path_close(*path_);
    return true;
  }
  // A box under one device unit wide or high draws nothing but still succeeds.
  if (R - L < 1 || B - T < 1) return true;
  // The fill covers L..R-1 and T..B-1. For (0, 0, 10, 5) that is columns 0–9 and rows 0–4.
  fill_figures(*this, *target(), dev_fig(L, T, R - 1, B - 1), {4}, false);
  // An inside-frame pen keeps its whole width within the rectangle.
  double inset = 0;
  if (state_.pen && state_.pen->dash() == pen_style::insideframe) {
    const double w = state_.pen->width * std::abs(state_.xform().sx);
    if (w > 1) inset = std::min({(w - 1) / 2, (R - L - 1) / 2.0, (B - T - 1) / 2.0});
  }
  stroke_figures(*this, *target(), {Figure{dev_fig(L + inset, T + inset, R - 1 - inset, B - 1 - inset), true}});
  return true;
}

bool Dc::fill_rect(const Rect& r, Handle brush) {
  // The brush comes from the handle, not from the selection. This call neither records into a path
  // nor strokes.
  auto br = object_as<Brush>(brush);
  if (!br) return refuse("fill_rect", "not a brush");
  if (!target()) return swallows_drawing();
  Point p[2] = {{r.left, r.top}, {r.right, r.bottom}};
  lp_to_dp(p);
  // Corners are sorted after mapping so that any mapping gives an ordered rect.
  Rect d{std::min(p[0].x, p[1].x), std::min(p[0].y, p[1].y), std::max(p[0].x, p[1].x), std::max(p[0].y, p[1].y)};
  Bitmap& bm = *target();
  const RealizedPattern pat =
      realize_brush(bm, *br, state_.text_color, state_.bk_color, state_.bk_mode == bk_mode::opaque, state_.brush_org);
  SpanPainter sp(bm, state_.clip.get(), 0xF0, pat);
  sp.rect(d);
  return true;
}

namespace {

enum class ArcKind { arc, chord, pie, ellipse };

bool draw_arc(Dc& dc, ArcKind kind, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b,
              std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) {
  normalize(l, t, r, b);
  const DcState& st = DcAccess::state(dc);
  const XFormD x = st.xform();
  // Outline through pixel centres of the box's last row and column.
  const double L = l, T = t, R = r - 1, B = b - 1;
  // The radii are kept above zero so that the angle divisions below never divide by zero on a flat
  // box.
  const double cx = (L + R) / 2, cy = (T + B) / 2, rx = std::max((R - L) / 2, 1e-9), ry = std::max((B - T) / 2, 1e-9);
  double a0 = 0, a1 = 2 * pi;
  if (kind != ArcKind::ellipse) {
    // The y axis is negated because device y grows downward, and dividing by the radii makes
    // points off the ellipse map to its parametric angles.
    a0 = std::atan2(-(y1 - cy) / ry, (x1 - cx) / rx);
    a1 = std::atan2(-(y2 - cy) / ry, (x2 - cx) / rx);
    // The end angle is pushed past the start in the arc's direction. Equal radial points give a
    // full turn, for example a1 = a0 + 2π.
    if (st.arc_direction == arc_dir::counterclockwise) {
      while (a1 <= a0) a1 += 2 * pi;
    } else {
      while (a1 >= a0) a1 -= 2 * pi;
    }
  }
  // The larger scale factor sets how finely the arc is flattened.
  std::vector<PointD> pts = ellipse_arc_points(L, T, R, B, a0, a1, std::max(std::abs(x.sx), std::abs(x.sy)));
  // A pie returns through the centre, while a chord closes straight across.
  if (kind == ArcKind::pie) pts.push_back({cx, cy});
  if (kind == ArcKind::ellipse) pts.pop_back();
  const bool closed = kind != ArcKind::arc;
  // A drawn ellipse fills the full box l..r while stroking the r-1 outline, so the fill reaches
  // the outline. A recorded ellipse goes through draw_lines.
  if (kind == ArcKind::ellipse && !DcAccess::recording(dc) && dc.target()) {
    // Fill the whole box's ellipse so that the fill and the outline meet.
    std::vector<PointD> fill = ellipse_arc_points(l, t, r, b, 0, 2 * pi, std::max(std::abs(x.sx), std::abs(x.sy)));
    for (auto& p : fill) p = to_dev(x, p.x, p.y);
    fill_figures(dc, *dc.target(), fill, {fill.size()}, false);
    for (auto& p : pts) p = to_dev(x, p.x, p.y);
    stroke_figures(dc, *dc.target(), {Figure{std::move(pts), true}});
    return true;
  }
  // An arc is open and unfilled; a chord and a pie are closed and filled.
  return draw_lines(dc, std::move(pts), closed, closed);
}

}  // namespace

bool Dc::ellipse(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
  if (auto done = gate(*this, swallows_drawing())) return *done;
  return draw_arc(*this, ArcKind::ellipse, l, t, r, b, 0, 0, 0, 0);
}

bool Dc::arc(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, std::int32_t x1, std::int32_t y1,
             std::int32_t x2, std::int32_t y2) {
  if (auto done = gate(*this, swallows_drawing())) return *done;
  return draw_arc(*this, ArcKind::arc, l, t, r, b, x1, y1, x2, y2);
}

bool Dc::chord(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, std::int32_t x1, std::int32_t y1,
               std::int32_t x2, std::int32_t y2) {
  if (auto done = gate(*this, swallows_drawing())) return *done;
  return draw_arc(*this, ArcKind::chord, l, t, r, b, x1, y1, x2, y2);
}

bool Dc::pie(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, std::int32_t x1, std::int32_t y1,
             std::int32_t x2, std::int32_t y2) {
  if (auto done = gate(*this, swallows_drawing())) return *done;
  return draw_arc(*this, ArcKind::pie, l, t, r, b, x1, y1, x2, y2);
}

bool Dc::round_rect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, std::int32_t ew,
                    std::int32_t eh) {
  if (auto done = gate(*this, swallows_drawing())) return *done;
  normalize(l, t, r, b);
  const double L = l, T = t, R = r - 1, B = b - 1;
  // Corner ellipses take the absolute sizes, capped at the box's width and height.
  const double ex = std::min(std::abs(double(ew)), R - L), ey = std::min(std::abs(double(eh)), B - T);
  const XFormD x = state_.xform();
  const double sc = std::max(std::abs(x.sx), std::abs(x.sy));
  std::vector<PointD> pts;
  // Each corner is a quarter of an ex by ey ellipse whose box sits in that corner.
  auto corner = [&](double cx0, double cy0, double a0) {
    auto q = ellipse_arc_points(cx0, cy0, cx0 + ex, cy0 + ey, a0, a0 + pi / 2, sc);
    pts.insert(pts.end(), q.begin(), q.end());
  };
  // Quarters run top-right, top-left, bottom-left, bottom-right, and the straight sides join them
  // when the figure closes.
  corner(R - ex, T, 0);
  corner(L, T, pi / 2);
  corner(L, B - ey, pi);
  corner(R - ex, B - ey, 3 * pi / 2);
  return draw_lines(*this, std::move(pts), true, true);
}

bool Dc::set_pixel(std::int32_t x, std::int32_t y, ColorRef c) {
  if (!target()) return swallows_drawing();
  Point p{x, y};
  lp_to_dp({&p, 1});
  Bitmap& bm = *target();
  // Points outside the bitmap or the clip fail without drawing.
  if (p.x < 0 || p.y < 0 || p.x >= bm.width || p.y >= bm.height) return false;
  if (state_.clip && !state_.clip->contains(p.x, p.y)) return false;
  put_pixel_value(bm, p.x, p.y, pixel_of_color(bm, c));
  return true;
}

ColorRef Dc::get_pixel(std::int32_t x, std::int32_t y) const {
  const Bitmap* bm = target();
  if (!bm) return clr_invalid;
  Point p{x, y};
  lp_to_dp({&p, 1});
  // Reads are not clipped; only the bitmap's bounds apply.
  if (p.x < 0 || p.y < 0 || p.x >= bm->width || p.y >= bm->height) return clr_invalid;
  return color_of_pixel(*bm, get_pixel_value(*bm, p.x, p.y));
}

}  // namespace tessara::gdi
