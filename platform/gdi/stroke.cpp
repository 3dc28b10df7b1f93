// Stroking and filling in device units: cosmetic one-pixel lines with their
// dash styles, wide strokes built from polygons, brush fills of scan
// converted shapes, and the curve flatteners.
#include <algorithm>
#include <cmath>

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
    if (!near_page(a, b)) return;
    const std::int64_t dx = std::abs(std::int64_t(b.x) - a.x), dy = std::abs(std::int64_t(b.y) - a.y);
    const int sx = a.x < b.x ? 1 : -1, sy = a.y < b.y ? 1 : -1;
    if (dashes_.empty() && dy == 0) {  // horizontal run: one span
      if (dx == 0) return;
      const std::int32_t x0 = sx > 0 ? a.x : b.x + 1, x1 = sx > 0 ? b.x : a.x + 1;
      on_.span(a.y, x0, x1);
      return;
    }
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

  // Lines far longer than the page (coordinates from a damaged file) are cut
  // to the page first, so that stepping costs page-sized work.  Returns
  // false when nothing of the line can show.
  bool near_page(Point& a, Point& b) const {
    const double w = bm_.width, h = bm_.height;
    const double len = std::abs(double(b.x) - a.x) + std::abs(double(b.y) - a.y);
    if (len <= 4 * (w + h)) return true;
    // Liang-Barsky against the page with a one-pixel border.
    double t0 = 0, t1 = 1;
    const double px = a.x, py = a.y, ddx = double(b.x) - a.x, ddy = double(b.y) - a.y;
    const double p[4] = {-ddx, ddx, -ddy, ddy};
    const double q[4] = {px + 1, w - px, py + 1, h - py};
    for (int i = 0; i < 4; ++i) {
      if (p[i] == 0) {
        if (q[i] < 0) return false;
        continue;
      }
      const double r = q[i] / p[i];
      if (p[i] < 0) t0 = std::max(t0, r);
      else t1 = std::min(t1, r);
    }
    if (t0 > t1) return false;
    const Point na = round_pt({px + ddx * t0, py + ddy * t0});
    const Point nb = round_pt({px + ddx * t1, py + ddy * t1});
    // Keep the original end point excluded only when it is the real end.
    if (t1 < 1) b = {nb.x + (ddx > 0) - (ddx < 0), nb.y + (ddy > 0) - (ddy < 0)};
    else b = nb;
    a = na;
    return true;
  }

  Bitmap& bm_;
  RealizedPattern fg_, bg_;
  SpanPainter on_, off_;
  bool opaque_gaps_;
  std::vector<std::uint32_t> dashes_;
  std::size_t dash_index_ = 0;
  std::uint32_t dash_pos_ = 0;
};

}  // namespace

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

}  // namespace tessara::gdi
