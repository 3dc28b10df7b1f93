// Lines, shapes and fills of `Dc`, drawn into the target bitmap.  Geometry is
// built in logical units, mapped to device units, then scan converted; pixels
// go through the context's binary raster operation.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "platform/gdi/dc_internal.h"
#include "platform/gdi/rop.h"

namespace tessara::gdi {

void flatten_bezier(PointD p0, PointD p1, PointD p2, PointD p3, std::vector<PointD>& out) {
  struct Seg {
    PointD a, b, c, d;
    int depth;
  };
  std::vector<Seg> stack{{p0, p1, p2, p3, 0}};
  while (!stack.empty()) {
    Seg s = stack.back();
    stack.pop_back();
    // Flat enough when the control points lie within a quarter pixel of the chord.
    const double dx = s.d.x - s.a.x, dy = s.d.y - s.a.y;
    const double len = std::hypot(dx, dy);
    auto dist = [&](PointD p) {
      if (len < 1e-9) return std::hypot(p.x - s.a.x, p.y - s.a.y);
      return std::abs((p.x - s.a.x) * dy - (p.y - s.a.y) * dx) / len;
    };
    if (s.depth >= 16 || (dist(s.b) <= 0.25 && dist(s.c) <= 0.25)) {
      out.push_back(s.d);
      continue;
    }
    auto mid = [](PointD u, PointD v) { return PointD{(u.x + v.x) / 2, (u.y + v.y) / 2}; };
    const PointD ab = mid(s.a, s.b), bc = mid(s.b, s.c), cd = mid(s.c, s.d);
    const PointD abc = mid(ab, bc), bcd = mid(bc, cd), m = mid(abc, bcd);
    // Second half pushed first so that the first half comes out first.
    stack.push_back({m, bcd, cd, s.d, s.depth + 1});
    stack.push_back({s.a, ab, abc, m, s.depth + 1});
  }
}

std::vector<PointD> ellipse_arc_points(double l, double t, double r, double b, double a0, double a1,
                                       double step_scale) {
  const double cx = (l + r) / 2, cy = (t + b) / 2, rx = std::abs(r - l) / 2, ry = std::abs(b - t) / 2;
  const double span = std::abs(a1 - a0);
  const double rmax = std::max(rx, ry) * std::max(step_scale, 1e-6);
  // About one point per two device pixels of arc, within sane bounds.
  int n = int(std::ceil(span * rmax / 2.0));
  n = std::clamp(n, 4, 8192);
  std::vector<PointD> pts;
  pts.reserve(std::size_t(n) + 1);
  for (int i = 0; i <= n; ++i) {
    const double a = a0 + (a1 - a0) * i / n;
    pts.push_back({cx + rx * std::cos(a), cy - ry * std::sin(a)});
  }
  return pts;
}

namespace {

constexpr double pi = std::numbers::pi;

struct Figure {
  std::vector<PointD> pts;  // device units
  bool closed = false;
};

PointD to_dev(const XFormD& x, double lx, double ly) { return {lx * x.sx + x.dx, ly * x.sy + x.dy}; }

double signed_area(const std::vector<PointD>& p, std::size_t from, std::size_t n) {
  double a = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const PointD& u = p[from + i];
    const PointD& v = p[from + (i + 1) % n];
    a += u.x * v.y - v.x * u.y;
  }
  return a / 2;
}

// Polygons for a wide stroke; each is oriented the same way so that the
// non-zero rule takes their union.
class StrokeBuilder {
 public:
  StrokeBuilder(double width, std::uint32_t cap, std::uint32_t join, double miter)
      : hw_(width / 2), cap_(cap), join_(join), miter_(miter) {}

  void figure(const Figure& f) {
    std::vector<PointD> p;
    for (const auto& q : f.pts)
      if (p.empty() || std::hypot(q.x - p.back().x, q.y - p.back().y) > 1e-9) p.push_back(q);
    if (f.closed && p.size() > 1 && std::hypot(p.front().x - p.back().x, p.front().y - p.back().y) <= 1e-9)
      p.pop_back();
    if (p.empty()) return;
    if (p.size() == 1) {
      if (cap_ == pen_style::endcap_round) circle(p[0]);
      else if (cap_ == pen_style::endcap_square) square(p[0]);
      return;
    }
    const std::size_t segs = f.closed ? p.size() : p.size() - 1;
    for (std::size_t i = 0; i < segs; ++i) {
      PointD a = p[i], b = p[(i + 1) % p.size()];
      const double len = std::hypot(b.x - a.x, b.y - a.y);
      const double ux = (b.x - a.x) / len, uy = (b.y - a.y) / len;
      if (!f.closed && cap_ == pen_style::endcap_square) {
        if (i == 0) a = {a.x - ux * hw_, a.y - uy * hw_};
        if (i + 1 == segs) b = {b.x + ux * hw_, b.y + uy * hw_};
      }
      const double nx = -uy * hw_, ny = ux * hw_;
      poly({{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}});
    }
    const std::size_t n = p.size();
    for (std::size_t i = 0; i < n; ++i) {
      const bool end = !f.closed && (i == 0 || i + 1 == n);
      if (end) {
        if (cap_ == pen_style::endcap_round) circle(p[i]);
        continue;
      }
      join(p[(i + n - 1) % n], p[i], p[(i + 1) % n]);
    }
  }

  const std::vector<PointD>& points() const { return pts_; }
  const std::vector<std::size_t>& counts() const { return counts_; }

 private:
  void poly(std::vector<PointD> q) {
    if (signed_area(q, 0, q.size()) < 0) std::reverse(q.begin(), q.end());
    pts_.insert(pts_.end(), q.begin(), q.end());
    counts_.push_back(q.size());
  }
  void circle(PointD c) {
    auto q = ellipse_arc_points(c.x - hw_, c.y - hw_, c.x + hw_, c.y + hw_, 0, 2 * pi, 1);
    q.pop_back();
    poly(std::move(q));
  }
  void square(PointD c) {
    poly({{c.x - hw_, c.y - hw_}, {c.x + hw_, c.y - hw_}, {c.x + hw_, c.y + hw_}, {c.x - hw_, c.y + hw_}});
  }
  void join(PointD a, PointD v, PointD b) {
    if (join_ == pen_style::join_round) {
      circle(v);
      return;
    }
    const double l1 = std::hypot(v.x - a.x, v.y - a.y), l2 = std::hypot(b.x - v.x, b.y - v.y);
    const double u1x = (v.x - a.x) / l1, u1y = (v.y - a.y) / l1, u2x = (b.x - v.x) / l2, u2y = (b.y - v.y) / l2;
    const double cross = u1x * u2y - u1y * u2x;
    if (std::abs(cross) < 1e-12 && u1x * u2x + u1y * u2y > 0) return;  // straight on
    // The outer side is to the left of the turn for a right turn and back.
    const double s = cross > 0 ? -1 : 1;
    const PointD o1{v.x - u1y * hw_ * s, v.y + u1x * hw_ * s};
    const PointD o2{v.x - u2y * hw_ * s, v.y + u2x * hw_ * s};
    if (join_ == pen_style::join_miter) {
      const double cos_half = std::sqrt(std::max(0.0, (1 + (u1x * u2x + u1y * u2y)) / 2));
      if (cos_half > 1e-9 && 1.0 / cos_half <= miter_) {
        double mx = (o1.x + o2.x) / 2 - v.x, my = (o1.y + o2.y) / 2 - v.y;
        const double ml = std::hypot(mx, my);
        if (ml > 1e-12) {
          const double d = hw_ / cos_half;
          poly({v, o1, {v.x + mx / ml * d, v.y + my / ml * d}, o2});
          return;
        }
      }
    }
    poly({v, o1, o2});
  }

  double hw_;
  std::uint32_t cap_, join_;
  double miter_;
  std::vector<PointD> pts_;
  std::vector<std::size_t> counts_;
};

// The "on" pieces of a figure under a dash pattern (lengths in device units).
std::vector<Figure> dash_figure(const Figure& f, const std::vector<double>& dashes) {
  std::vector<Figure> out;
  std::vector<PointD> pts = f.pts;
  if (f.closed && !pts.empty()) pts.push_back(pts.front());
  std::size_t di = 0;
  double left = dashes[0];
  bool on = true;
  Figure cur;
  if (!pts.empty()) cur.pts.push_back(pts[0]);
  for (std::size_t i = 1; i < pts.size(); ++i) {
    PointD a = pts[i - 1];
    const PointD b = pts[i];
    double len = std::hypot(b.x - a.x, b.y - a.y);
    while (len > 1e-9) {
      const double step = std::min(left, len);
      const double t = step / len;
      const PointD m{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
      if (on) cur.pts.push_back(m);
      a = m;
      len -= step;
      left -= step;
      if (left <= 1e-9) {
        if (on && cur.pts.size() > 1) out.push_back(std::move(cur));
        cur = {};
        on = !on;
        di = (di + 1) % dashes.size();
        left = dashes[di];
        if (on) cur.pts.push_back(a);
      }
    }
  }
  if (on && cur.pts.size() > 1) out.push_back(std::move(cur));
  return out;
}

// Cosmetic (one pixel) lines with the pen's dash style, continuing the
// dashes from segment to segment of one call.
class CosmeticLiner {
 public:
  CosmeticLiner(Bitmap& bm, const DcState& st, const Pen& pen)
      : bm_(bm),
        fg_(realize_solid(bm, pen.color)),
        bg_(realize_solid(bm, st.bk_color)),
        on_(bm, st.clip.get(), rop3_of_rop2(st.rop2), fg_),
        off_(bm, st.clip.get(), rop3_of_rop2(st.rop2), bg_),
        opaque_gaps_(st.bk_mode == bk_mode::opaque) {
    switch (pen.dash()) {
      case pen_style::dash: dashes_ = {18, 6}; break;
      case pen_style::dot: dashes_ = {3, 3}; break;
      case pen_style::dashdot: dashes_ = {9, 6, 3, 6}; break;
      case pen_style::dashdotdot: dashes_ = {9, 3, 3, 3, 3, 3}; break;
      case pen_style::alternate: dashes_ = {1, 1}; break;
      case pen_style::userstyle:
        for (auto v : pen.user_style) dashes_.push_back(std::max<std::uint32_t>(v, 1));
        break;
      default: break;
    }
  }

  // Pixels from a to b, b itself not drawn.
  void line(Point a, Point b) {
    const std::int64_t dx = std::abs(std::int64_t(b.x) - a.x), dy = std::abs(std::int64_t(b.y) - a.y);
    const int sx = a.x < b.x ? 1 : -1, sy = a.y < b.y ? 1 : -1;
    if (dashes_.empty() && dy == 0) {  // horizontal run: one span
      if (dx == 0) return;
      const std::int32_t x0 = sx > 0 ? a.x : b.x + 1, x1 = sx > 0 ? b.x : a.x + 1;
      on_.span(a.y, x0, x1);
      return;
    }
    // Skip the part of a long line that lies far outside the page.
    std::int64_t err = dx - dy;
    std::int64_t x = a.x, y = a.y;
    const std::int64_t steps = std::max(dx, dy);
    for (std::int64_t i = 0; i < steps; ++i) {
      plot(x, y);
      const std::int64_t e2 = 2 * err;
      if (e2 > -dy) {
        err -= dy;
        x += sx;
      }
      if (e2 < dx) {
        err += dx;
        y += sy;
      }
    }
  }

 private:
  void plot(std::int64_t x, std::int64_t y) {
    bool on = true;
    if (!dashes_.empty()) {
      on = (dash_index_ % 2) == 0;
      if (++dash_pos_ >= dashes_[dash_index_]) {
        dash_pos_ = 0;
        dash_index_ = (dash_index_ + 1) % dashes_.size();
      }
    }
    if (x < 0 || y < 0 || x >= bm_.width || y >= bm_.height) return;
    if (on) on_.span(std::int32_t(y), std::int32_t(x), std::int32_t(x) + 1);
    else if (opaque_gaps_) off_.span(std::int32_t(y), std::int32_t(x), std::int32_t(x) + 1);
  }

  Bitmap& bm_;
  RealizedPattern fg_, bg_;
  SpanPainter on_, off_;
  bool opaque_gaps_;
  std::vector<std::uint32_t> dashes_;
  std::size_t dash_index_ = 0;
  std::uint32_t dash_pos_ = 0;
};

Point round_pt(PointD p) {
  auto r = [](double v) { return std::int32_t(std::floor(std::clamp(v, -1e9, 1e9) + 0.5)); };
  return {r(p.x), r(p.y)};
}

// Fills polygons (device units) with the selected brush.
void fill_figures(Dc& dc, Bitmap& bm, const std::vector<PointD>& pts, const std::vector<std::size_t>& counts,
                  bool winding) {
  const DcState& st = DcAccess::state(dc);
  if (!st.brush || st.brush->style == brush_style::null) return;
  Region shape;
  const Rect lim{0, 0, bm.width, bm.height};
  scan_polygons(pts, counts, winding, shape, &lim);
  if (shape.empty()) return;
  const Point org = st.brush_org;
  const RealizedPattern pat =
      realize_brush(bm, *st.brush, st.text_color, st.bk_color, st.bk_mode == bk_mode::opaque, org);
  SpanPainter sp(bm, st.clip.get(), rop3_of_rop2(st.rop2), pat);
  sp.region(shape);
}

// Strokes figures (device units) with the selected pen.
void stroke_figures(Dc& dc, Bitmap& bm, const std::vector<Figure>& figs) {
  const DcState& st = DcAccess::state(dc);
  if (!st.pen || st.pen->dash() == pen_style::null) return;
  const Pen& pen = *st.pen;
  const XFormD x = st.xform();
  const double width = pen.width * std::abs(x.sx);
  if (pen.width <= 1 || width < 1.5) {
    CosmeticLiner liner(bm, st, pen);
    for (const auto& f : figs) {
      if (f.pts.empty()) continue;
      Point prev = round_pt(f.pts[0]);
      for (std::size_t i = 1; i < f.pts.size(); ++i) {
        const Point p = round_pt(f.pts[i]);
        liner.line(prev, p);
        prev = p;
      }
      if (f.closed && f.pts.size() > 1) liner.line(prev, round_pt(f.pts[0]));
    }
    return;
  }
  std::uint32_t cap = pen_style::endcap_round, join = pen_style::join_round;
  if (pen.extended && pen.is_geometric()) {
    cap = pen.style & pen_style::endcap_mask;
    join = pen.style & pen_style::join_mask;
  }
  StrokeBuilder sb(width, cap, join, st.miter_limit);
  // Extended geometric pens keep their dashes, in multiples of the width
  // (user styles in logical units).
  std::vector<double> dashes;
  if (pen.extended && pen.is_geometric()) {
    switch (pen.dash()) {
      case pen_style::dash: dashes = {3, 1}; break;
      case pen_style::dot: dashes = {1, 1}; break;
      case pen_style::dashdot: dashes = {3, 1, 1, 1}; break;
      case pen_style::dashdotdot: dashes = {3, 1, 1, 1, 1, 1}; break;
      case pen_style::userstyle:
        for (auto v : pen.user_style) dashes.push_back(v * std::abs(x.sx) / width);
        break;
      default: break;
    }
    for (auto& d : dashes) d = std::max(d * width, 1.0);
  }
  // A coordinate names a pixel; its centre is half a unit further on.
  for (const auto& f : figs) {
    Figure c = f;
    for (auto& p : c.pts) p = {p.x + 0.5, p.y + 0.5};
    if (dashes.empty()) {
      sb.figure(c);
      continue;
    }
    for (const auto& piece : dash_figure(c, dashes)) sb.figure(piece);
  }
  if (sb.counts().empty()) return;
  Region shape;
  const Rect lim{0, 0, bm.width, bm.height};
  scan_polygons(sb.points(), sb.counts(), true, shape, &lim);
  const RealizedPattern pat = realize_solid(bm, pen.color);
  SpanPainter sp(bm, st.clip.get(), rop3_of_rop2(st.rop2), pat);
  sp.region(shape);
}

}  // namespace

// ---- the path recorder ---------------------------------------------------------------

namespace {

void path_add(Dc::PathState& ps, PointD p, std::uint8_t type) {
  ps.pts.push_back(p);
  ps.types.push_back(type);
}

// Starts a figure at p unless the path's last point already is p and open.
void path_ensure_start(Dc::PathState& ps, PointD p) {
  if (!ps.figure_open) {
    path_add(ps, p, path_point::moveto);
    ps.figure_open = true;
  }
}

void path_close(Dc::PathState& ps) {
  if (ps.figure_open && !ps.types.empty()) {
    ps.types.back() |= path_point::closefigure;
    ps.figure_open = false;
  }
}

// Closed figures of a path, Beziers flattened.
std::vector<Figure> path_figures(const Dc::PathState& ps) {
  std::vector<Figure> figs;
  for (std::size_t i = 0; i < ps.pts.size();) {
    const std::uint8_t t = ps.types[i] & ~path_point::closefigure;
    if (t == path_point::moveto || figs.empty()) figs.push_back({{ps.pts[i]}, false});
    else if (t == path_point::lineto) figs.back().pts.push_back(ps.pts[i]);
    else if (t == path_point::bezierto && i + 2 < ps.pts.size()) {
      const PointD p0 = figs.back().pts.back();
      flatten_bezier(p0, ps.pts[i], ps.pts[i + 1], ps.pts[i + 2], figs.back().pts);
      if (ps.types[i + 2] & path_point::closefigure) figs.back().closed = true;
      i += 3;
      continue;
    }
    if (ps.types[i] & path_point::closefigure) figs.back().closed = true;
    ++i;
  }
  return figs;
}

}  // namespace

// ---- lines ------------------------------------------------------------------------------

namespace {

// Draws or records an open or closed figure given in logical units.
bool draw_lines(Dc& dc, std::vector<PointD> logical, bool closed, bool fill) {
  DcState& st = DcAccess::state(dc);
  const XFormD x = st.xform();
  for (auto& p : logical) p = to_dev(x, p.x, p.y);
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
  if (path_ && path_->open) {
    const XFormD xf = state_.xform();
    path_ensure_start(*path_, to_dev(xf, from.x, from.y));
    path_add(*path_, to_dev(xf, x, y), path_point::lineto);
    state_.current_pos = {x, y};
    return true;
  }
  if (!target()) return swallows_drawing();
  state_.current_pos = {x, y};
  return draw_lines(*this, {{double(from.x), double(from.y)}, {double(x), double(y)}}, false, false);
}

bool Dc::polyline(std::span<const Point> pts) {
  if (pts.size() < 2 || pts.size() > max_polygon_points) return false;
  if (auto done = gate(*this, swallows_drawing())) return *done;
  return draw_lines(*this, to_d(pts), false, false);
}

bool Dc::polyline_to(std::span<const Point> pts) {
  if (pts.empty() || pts.size() > max_polygon_points) return false;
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
  for (auto c : counts) {
    if (c < 2) return false;
    total += c;
    if (total > pts.size()) return false;
  }
  if (counts.empty()) return false;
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
  if (pts.empty() || (pts.size() - 1) % 3 != 0) return false;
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
  if (pts.empty() || pts.size() % 3 != 0) return false;
  if (auto done = gate(*this, swallows_drawing()); done && !*done) return false;
  const bool rec = path_ && path_->open;
  const Point start = state_.current_pos;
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
  if (pts.size() < 2 || pts.size() > max_polygon_points) return false;
  if (auto done = gate(*this, swallows_drawing())) return *done;
  return draw_lines(*this, to_d(pts), true, true);
}

bool Dc::poly_polygon(std::span<const Point> pts, std::span<const std::int32_t> counts) {
  if (counts.empty()) return false;
  std::size_t total = 0;
  for (auto c : counts) {
    if (c < 2) return false;
    total += std::size_t(c);
    if (total > pts.size()) return false;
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
  fill_figures(*this, *target(), dev, cnt, state_.poly_fill_mode == poly_fill::winding);
  stroke_figures(*this, *target(), figs);
  return true;
}

namespace {
// Rectangles and ellipses exclude their right and bottom edge: the shape
// drawn for (l, t, r, b) is bounded by r - 1 and b - 1.
void normalize(std::int32_t& l, std::int32_t& t, std::int32_t& r, std::int32_t& b) {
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
  if (R - L < 1 || B - T < 1) return true;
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
  auto br = object_as<Brush>(brush);
  if (!br) return false;
  if (!target()) return swallows_drawing();
  Point p[2] = {{r.left, r.top}, {r.right, r.bottom}};
  lp_to_dp(p);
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
  const double cx = (L + R) / 2, cy = (T + B) / 2, rx = std::max((R - L) / 2, 1e-9), ry = std::max((B - T) / 2, 1e-9);
  double a0 = 0, a1 = 2 * pi;
  if (kind != ArcKind::ellipse) {
    a0 = std::atan2(-(y1 - cy) / ry, (x1 - cx) / rx);
    a1 = std::atan2(-(y2 - cy) / ry, (x2 - cx) / rx);
    if (st.arc_direction == arc_dir::counterclockwise) {
      while (a1 <= a0) a1 += 2 * pi;
    } else {
      while (a1 >= a0) a1 -= 2 * pi;
    }
  }
  std::vector<PointD> pts = ellipse_arc_points(L, T, R, B, a0, a1, std::max(std::abs(x.sx), std::abs(x.sy)));
  if (kind == ArcKind::pie) pts.push_back({cx, cy});
  if (kind == ArcKind::ellipse) pts.pop_back();
  const bool closed = kind != ArcKind::arc;
  if (kind == ArcKind::ellipse && !DcAccess::recording(dc) && dc.target()) {
    // Fill the whole box's ellipse so that the fill and the outline meet.
    std::vector<PointD> fill = ellipse_arc_points(l, t, r, b, 0, 2 * pi, std::max(std::abs(x.sx), std::abs(x.sy)));
    for (auto& p : fill) p = to_dev(x, p.x, p.y);
    fill_figures(dc, *dc.target(), fill, {fill.size()}, false);
    for (auto& p : pts) p = to_dev(x, p.x, p.y);
    stroke_figures(dc, *dc.target(), {Figure{std::move(pts), true}});
    return true;
  }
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
  const double ex = std::min(std::abs(double(ew)), R - L), ey = std::min(std::abs(double(eh)), B - T);
  const XFormD x = state_.xform();
  const double sc = std::max(std::abs(x.sx), std::abs(x.sy));
  std::vector<PointD> pts;
  auto corner = [&](double cx0, double cy0, double a0) {
    auto q = ellipse_arc_points(cx0, cy0, cx0 + ex, cy0 + ey, a0, a0 + pi / 2, sc);
    pts.insert(pts.end(), q.begin(), q.end());
  };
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
  if (p.x < 0 || p.y < 0 || p.x >= bm->width || p.y >= bm->height) return clr_invalid;
  return color_of_pixel(*bm, get_pixel_value(*bm, p.x, p.y));
}

// ---- paths --------------------------------------------------------------------------------

bool Dc::begin_path() {
  if (kind_ == DcKind::info) return false;
  path_ = std::make_unique<PathState>();
  path_->open = true;
  return true;
}

bool Dc::end_path() {
  if (!path_ || !path_->open) return false;
  path_->open = false;
  path_->closed = true;
  return true;
}

bool Dc::abort_path() {
  path_.reset();
  return true;
}

bool Dc::close_figure() {
  if (!path_ || !path_->open || !path_->figure_open) return false;
  path_close(*path_);
  return true;
}

bool Dc::flatten_path() {
  if (!path_ || !path_->closed) return false;
  PathState flat;
  flat.closed = true;
  for (const auto& f : path_figures(*path_)) {
    for (std::size_t i = 0; i < f.pts.size(); ++i) path_add(flat, f.pts[i], i == 0 ? path_point::moveto : path_point::lineto);
    if (f.closed) flat.types.back() |= path_point::closefigure;
  }
  *path_ = std::move(flat);
  return true;
}

namespace {
bool finish_path(Dc& dc, std::unique_ptr<Dc::PathState>& path, bool fill, bool stroke) {
  if (!path || !path->closed) return false;
  auto figs = path_figures(*path);
  path.reset();
  Bitmap* bm = dc.target();
  if (!bm) return true;
  if (fill) {
    std::vector<PointD> pts;
    std::vector<std::size_t> counts;
    for (auto& f : figs) {
      pts.insert(pts.end(), f.pts.begin(), f.pts.end());
      counts.push_back(f.pts.size());
      f.closed = true;  // filling closes every figure
    }
    fill_figures(dc, *bm, pts, counts, dc.state().poly_fill_mode == poly_fill::winding);
  }
  if (stroke) stroke_figures(dc, *bm, figs);
  return true;
}
}  // namespace

bool Dc::fill_path() { return finish_path(*this, path_, true, false); }
bool Dc::stroke_path() { return finish_path(*this, path_, false, true); }
bool Dc::stroke_and_fill_path() { return finish_path(*this, path_, true, true); }

bool Dc::select_clip_path(int mode) {
  if (!path_ || !path_->closed || mode < region::rgn_and || mode > region::rgn_copy) return false;
  auto figs = path_figures(*path_);
  path_.reset();
  std::vector<PointD> pts;
  std::vector<std::size_t> counts;
  for (const auto& f : figs) {
    pts.insert(pts.end(), f.pts.begin(), f.pts.end());
    counts.push_back(f.pts.size());
  }
  Region shape;
  scan_polygons(pts, counts, state_.poly_fill_mode == poly_fill::winding, shape);
  auto out = std::make_shared<Region>();
  if (mode == region::rgn_copy) {
    out->bands = std::move(shape.bands);
  } else {
    // Without a clip region the whole device is the current clip.
    Region base;
    if (state_.clip) base.bands = state_.clip->bands;
    else base.set_rect({0, 0, target() ? target()->width : device().width, target() ? target()->height : device().height});
    out->combine(base, &shape, mode);
  }
  state_.clip = out;
  return true;
}

int Dc::get_path(PathData& out) const {
  out = {};
  if (!path_ || !path_->closed) return -1;
  const XFormD x = state_.xform();
  if (x.sx == 0 || x.sy == 0) return -1;
  for (std::size_t i = 0; i < path_->pts.size(); ++i) {
    const PointD& p = path_->pts[i];
    out.points.push_back(round_pt({(p.x - x.dx) / x.sx, (p.y - x.dy) / x.sy}));
    out.types.push_back(path_->types[i]);
  }
  return int(out.points.size());
}

}  // namespace tessara::gdi
