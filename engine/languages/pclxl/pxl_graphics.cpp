// PCL XL graphics state, clipping, line styles and curved shapes.  The path
// is drawn through the job's device operations as it is built and mirrored
// here, flattened, in device pixels: clipping to the path and dashing read
// the mirror, so that they work the same on every output.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/languages/pclxl/pxl_render.h"
#include "engine/job/zt_job.h"

namespace tessara::pclxl {

namespace {

constexpr double kPi = std::numbers::pi;
// Points the path mirror keeps; past this, clipping and dashing see only
// the first of them.
constexpr size_t kMaxMirrorPoints = size_t(1) << 22;
// Dashes one stroke may make; a finer pattern draws the line solid.
constexpr double kMaxDashes = double(1 << 20);
constexpr size_t kMaxDashEntries = 20;

gdi::Point rounded(gdi::PointD p) {
  const auto r = [](double v) { return std::isfinite(v) ? int32_t(std::nearbyint(std::clamp(v, -1e9, 1e9))) : 0; };
  return {r(p.x), r(p.y)};
}

std::vector<gdi::Point> rounded(const std::vector<gdi::PointD>& points) {
  std::vector<gdi::Point> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back(rounded(p));
  return out;
}

// An ellipse inscribed in a box, in user units.  A parameter t runs
// counter-clockwise on the page (y grows downwards).
struct ellipse_geom {
  double cx, cy, rx, ry;
  explicit ellipse_geom(pxl_point a, pxl_point b)
      : cx((a.x + b.x) / 2), cy((a.y + b.y) / 2), rx(std::fabs(b.x - a.x) / 2), ry(std::fabs(b.y - a.y) / 2) {}
  pxl_point at(double t) const { return {cx + rx * std::cos(t), cy - ry * std::sin(t)}; }
  pxl_point tangent(double t) const { return {-rx * std::sin(t), -ry * std::cos(t)}; }
  // The parameter where the ray from the centre through p meets the ellipse.
  double param_of(pxl_point p) const {
    const double phi = std::atan2(-(p.y - cy), p.x - cx);
    return std::atan2(rx * std::sin(phi), ry * std::cos(phi));
  }
  // Bézier control points (three per piece, quarter turns at most) from t0
  // turning by sweep radians.
  void arc(double t0, double sweep, std::vector<pxl_point>& out) const {
    const int pieces = std::clamp(int(std::ceil(std::fabs(sweep) / (kPi / 2) - 1e-9)), 1, 4);
    const double step = sweep / pieces;
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    for (int i = 0; i < pieces; ++i) {
      const double a = t0 + step * i, b = a + step;
      const pxl_point p0 = at(a), p3 = at(b), d0 = tangent(a), d3 = tangent(b);
      out.push_back({p0.x + k * d0.x, p0.y + k * d0.y});
      out.push_back({p3.x - k * d3.x, p3.y - k * d3.y});
      out.push_back(p3);
    }
  }
};

// The sweep from parameter t0 to t1 in the given direction; equal ends make
// a whole turn.
double sweep_between(double t0, double t1, bool counter_clockwise) {
  double sweep = std::remainder(t1 - t0, 2 * kPi);
  if (counter_clockwise) {
    if (sweep <= 1e-9) sweep += 2 * kPi;
  } else if (sweep >= -1e-9) {
    sweep -= 2 * kPi;
  }
  return sweep;
}

// Points of a cubic Bézier as lines (the start not included).
void flatten(gdi::PointD p0, gdi::PointD p1, gdi::PointD p2, gdi::PointD p3, std::vector<gdi::PointD>& out) {
  const double length = std::hypot(p1.x - p0.x, p1.y - p0.y) + std::hypot(p2.x - p1.x, p2.y - p1.y) +
                        std::hypot(p3.x - p2.x, p3.y - p2.y);
  const int n = std::isfinite(length) ? int(std::clamp(length / 2, 1.0, 256.0)) : 1;
  for (int i = 1; i <= n; ++i) {
    const double t = double(i) / n, u = 1 - t;
    const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    out.push_back({a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y});
  }
}

}  // namespace

// ---- graphics state ----

// Every field of the saved state, named once for both ways: into `s`
// (`save`) or back from it.
void pxl_zt_obj::exchange_state(saved_state& s, bool save) {
  auto field = [save](auto& live, auto& kept) {
    if (save) kept = live;
    else live = std::move(kept);
  };
  field(null_brush_, s.null_brush);
  field(null_pen_, s.null_pen);
  field(brush_pattern_, s.brush_pattern);
  field(brush_pattern_size_, s.brush_pattern_size);
  field(brush_color_, s.brush_color);
  field(pen_color_, s.pen_color);
  field(pen_width, s.pen_width);
  field(line_, s.line);
  field(angle_, s.angle);
  field(clip_mode_, s.clip_mode);
  field(clip_, s.clip);
  field(origin_, s.origin);
  field(scale_x_, s.scale_x);
  field(scale_y_, s.scale_y);
  field(units_per_measure, s.units_per_measure);
  field(measure, s.measure);
  field(color_space, s.color_space);
  field(palette, s.palette);
  field(font_name, s.font_name);
  field(char_size, s.char_size);
  field(char_angle, s.char_angle);
  field(char_scale, s.char_scale);
  field(fill_mode, s.fill_mode);
  field(page_origin, s.page_origin);
  field(paint_tx_mode, s.paint_tx_mode);
  field(source_tx_mode, s.source_tx_mode);
  field(rop3, s.rop3);
}

void pxl_zt_obj::push_state() {
  if (states_.size() >= kMaxGraphicsStates) {
    ++states_dropped_;
    job::JobDebugLog(job_, "PXL graphics state stack full: PushGS ignored");
    return;
  }
  exchange_state(states_.emplace_back(), true);
}

void pxl_zt_obj::pop_state() {
  if (states_dropped_ > 0) {
    --states_dropped_;
    return;
  }
  if (states_.empty()) {
    job::JobDebugLog(job_, "PXL PopGS without PushGS ignored");
    return;
  }
  exchange_state(states_.back(), false);
  states_.pop_back();
  font_selected_ = false;
  if (!page_open_) return;
  job_.SetTextColor(job_.DC, null_brush_ ? gdi::black : brush_color_);
  job_.SetPolyFillMode(job_.DC, int(2 - std::clamp<int64_t>(fill_mode, 0, 1)));
  select_brush();
  select_pen();
  apply_clip();
}

// ---- clipping ----

gdi::Rect pxl_zt_obj::page_rect() const {
  int32_t w = job_.GetDeviceCaps(job_.DC, gdi::caps::physicalwidth);
  int32_t h = job_.GetDeviceCaps(job_.DC, gdi::caps::physicalheight);
  if (w <= 0 || h <= 0) {
    w = job_.GetDeviceCaps(job_.DC, gdi::caps::horzres);
    h = job_.GetDeviceCaps(job_.DC, gdi::caps::vertres);
  }
  return {-offset_.x, -offset_.y, std::max(w, 1) - offset_.x, std::max(h, 1) - offset_.y};
}

void pxl_zt_obj::apply_clip() {
  if (!page_open_) return;
  if (!clip_) {
    job_.SelectClipRgn(job_.DC, {});
    return;
  }
  auto copy = std::make_shared<gdi::Region>();
  copy->bands = clip_->region.bands;
  const gdi::Handle h = gdi::register_object(copy);
  if (!h) return;
  job_.SelectClipOutline(job_.DC, h, clip_->outline);
  gdi::delete_object(h);
}

job::clip_layer pxl_zt_obj::path_outline(const std::vector<pxl_figure>& figures) const {
  job::clip_layer layer;
  layer.even_odd = clip_mode_ != 0;
  for (const auto& f : figures) {
    if (f.points.size() < 3) continue;
    layer.points.insert(layer.points.end(), f.points.begin(), f.points.end());
    layer.counts.push_back(f.points.size());
  }
  return layer;
}

void pxl_zt_obj::path_region(const job::clip_layer& layer, gdi::Region& out) const {
  out.bands.clear();
  const gdi::Rect limit = page_rect();
  if (!layer.counts.empty()) gdi::scan_polygons(layer.points, layer.counts, !layer.even_odd, out, &limit);
}

// The new clip: `shape` (inside, or the page outside it by ClipRegion),
// in place of the clip or intersected with it.
void pxl_zt_obj::clip_to_path(bool replace) {
  if (!page_ready()) return;
  auto made = std::make_shared<pxl_clip>();
  gdi::Region& shape = made->region;
  job::clip_layer layer = path_outline(path_figures_);
  path_region(layer, shape);
  const bool inside = GetInteger(attr::ClipRegion, 0) != 1;
  if (!inside) {
    gdi::Region page, outside;
    page.set_rect(page_rect());
    outside.combine(page, &shape, gdi::region::rgn_diff);
    shape.bands = std::move(outside.bands);
  }
  const bool intersect = !replace && clip_;
  if (intersect) {
    gdi::Region both;
    both.combine(clip_->region, &shape, gdi::region::rgn_and);
    shape.bands = std::move(both.bands);
  }
  // The outlines go with the clip while every step was the inside of paths,
  // and while they stay smaller than the region's rows would be (each
  // drawing under the clip repeats them).
  if (inside && (!intersect || !clip_->outline.empty())) {
    if (intersect) made->outline = clip_->outline;
    made->outline.push_back(std::move(layer));
    if (!job::clip_outline_fits(made->outline)) made->outline.clear();
  }
  clip_ = std::move(made);
  apply_clip();
}

void pxl_zt_obj::clip_to_rectangle() {
  pxl_point a, b;
  if (!page_ready() || !GetBox(attr::BoundingBox, a, b)) return;
  // The rectangle stands for the path while the clip is made from it.
  std::vector<pxl_figure> figures = std::move(path_figures_);
  path_figures_.clear();
  if (angle_ == 0) {
    const gdi::Rect r = DeviceBox({std::min(a.x, b.x), std::min(a.y, b.y)}, {std::max(a.x, b.x), std::max(a.y, b.y)});
    path_figures_.push_back({{{double(r.left), double(r.top)},
                              {double(r.right), double(r.top)},
                              {double(r.right), double(r.bottom)},
                              {double(r.left), double(r.bottom)}},
                             true});
  } else {
    path_figures_.push_back(
        {{DeviceExact(a), DeviceExact({b.x, a.y}), DeviceExact(b), DeviceExact({a.x, b.y})}, true});
  }
  clip_to_path(false);
  path_figures_ = std::move(figures);
}

// The path becomes the clip's outline: the figures the clip was made of
// while it is one layer of them filled by the path's own rule, else the
// clip's pixels as rectangles; the page without a clip.
void pxl_zt_obj::path_to_clip() {
  if (!page_ready()) return;
  new_path();
  std::vector<pxl_figure> figures;
  const auto rect_figure = [&](double l, double t, double r, double b) {
    figures.push_back({{{l, t}, {r, t}, {r, b}, {l, b}}, true});
  };
  if (!clip_) {
    const gdi::Rect r = page_rect();
    rect_figure(r.left, r.top, r.right, r.bottom);
  } else if (clip_->outline.size() == 1 && clip_->outline[0].even_odd == (fill_mode == 1)) {
    const job::clip_layer& layer = clip_->outline[0];
    size_t at = 0;
    for (const size_t n : layer.counts) {
      if (at + n > layer.points.size()) break;
      figures.push_back({{layer.points.begin() + std::ptrdiff_t(at), layer.points.begin() + std::ptrdiff_t(at + n)}, true});
      at += n;
    }
  } else {
    for (const auto& band : clip_->region.bands)
      for (const auto& span : band.spans) rect_figure(span.x0, band.y0, span.x1, band.y1);
  }
  for (const auto& f : figures) {
    if (f.points.empty()) continue;
    path_move(f.points[0]);
    path_lines(std::vector<gdi::PointD>(f.points.begin() + 1, f.points.end()));
    path_close();
  }
}

// ---- line styles ----

void pxl_zt_obj::triangle_caps(const std::vector<pxl_figure>& figures) {
  if (null_pen_ || line_.cap != 3 || !page_open_) return;
  const double units = pen_width == -32000 ? 1 : std::fabs(pen_width);
  const double half = std::clamp(std::nearbyint(units * scale_x_), 1.0, 65535.0) / 2;
  std::vector<gdi::Point> points;
  std::vector<int32_t> counts;
  // A triangle on the end `at`, pointing away from `from`.
  const auto cap = [&](gdi::PointD from, gdi::PointD at) {
    const double length = std::hypot(at.x - from.x, at.y - from.y);
    if (!(length > 1e-9)) return;
    const double dx = (at.x - from.x) / length * half, dy = (at.y - from.y) / length * half;
    for (const gdi::PointD p : {gdi::PointD{at.x - dy, at.y + dx}, gdi::PointD{at.x + dx, at.y + dy},
                                gdi::PointD{at.x + dy, at.y - dx}})
      points.push_back(rounded(p));
    counts.push_back(3);
  };
  // The ends' directions come from the nearest point apart from them.
  const auto apart = [](const std::vector<gdi::PointD>& p, size_t end, int step) {
    for (size_t i = end; i < p.size(); i = size_t(std::ptrdiff_t(i) + step))
      if (std::hypot(p[i].x - p[end].x, p[i].y - p[end].y) > 1e-6) return i;
    return end;
  };
  for (const auto& f : figures) {
    if (f.closed || f.points.size() < 2) continue;
    const size_t last = f.points.size() - 1;
    cap(f.points[apart(f.points, 0, 1)], f.points[0]);
    cap(f.points[apart(f.points, last, -1)], f.points[last]);
  }
  if (counts.empty()) return;
  const gdi::Handle ink = gdi::create_solid_brush(pen_color_);
  if (!ink) return;
  job_.SelectObject(job_.DC, ink);
  job_.SelectObject(job_.DC, gdi::get_stock_object(gdi::StockObject::null_pen));
  job_.SetPolyFillMode(job_.DC, 2);
  job_.PolyPolygon(job_.DC, points, counts);
  job_.SetPolyFillMode(job_.DC, int(2 - std::clamp<int64_t>(fill_mode, 0, 1)));
  if (brush_) job_.SelectObject(job_.DC, brush_);
  if (pen_) job_.SelectObject(job_.DC, pen_);
  gdi::delete_object(ink);
}

double pxl_zt_obj::user_to_device_length() const { return std::sqrt(std::fabs(scale_x_ * scale_y_)); }

void pxl_zt_obj::set_line_dash() {
  line_.dash.clear();
  line_.dash_offset = 0;
  if (Given(attr::SolidLine)) return;
  const auto lengths = GetIntegerArray(attr::LineDashStyle);
  if (lengths.size() > kMaxDashEntries) {
    job::JobDebugLog(job_, "PXL line dash of " + std::to_string(lengths.size()) + " entries drawn solid");
    return;
  }
  double sum = 0;
  for (int64_t v : lengths) {
    const double length = double(std::clamp<int64_t>(v, 0, 65535));
    line_.dash.push_back(length);
    sum += length;
  }
  // An odd count repeats, as the lengths then alternate on and off.
  if (line_.dash.size() % 2 == 1) line_.dash.insert(line_.dash.end(), line_.dash.begin(), line_.dash.end());
  if (sum <= 0) line_.dash.clear();
  line_.dash_offset = std::clamp(GetReal(attr::DashOffset, 0), -1e6, 1e6);
}

// Strokes the mirrored path as dashes with the pen (solid, with its caps
// and joins); a pattern too fine to cut strokes the path solid.
void pxl_zt_obj::dashed_stroke(std::vector<pxl_figure>* dashes) {
  const double factor = user_to_device_length();
  std::vector<double> pattern;
  double period = 0;
  for (double v : line_.dash) {
    pattern.push_back(v * factor);
    period += v * factor;
  }
  double total = 0;
  for (const auto& f : path_figures_)
    for (size_t i = 1; i < f.points.size() + (f.closed ? 1 : 0); ++i) {
      const gdi::PointD p = f.points[i - 1], q = f.points[i % f.points.size()];
      total += std::hypot(q.x - p.x, q.y - p.y);
    }
  if (!(period >= 0.5) || !std::isfinite(total) || total / period * double(pattern.size()) > kMaxDashes) {
    job::JobDebugLog(job_, "PXL line dash too fine: drawn solid");
    if (dashes) *dashes = path_figures_;
    job_.BeginPath(job_.DC);
    for (const auto& f : path_figures_) {
      if (f.points.empty()) continue;
      const gdi::Point start = rounded(f.points[0]);
      job_.MoveToEx(job_.DC, start.x, start.y, nullptr);
      if (f.points.size() > 1)
        job_.PolylineTo(job_.DC, rounded(std::vector<gdi::PointD>(f.points.begin() + 1, f.points.end())));
      if (f.closed) job_.CloseFigure(job_.DC);
    }
    job_.EndPath(job_.DC);
    job_.StrokePath(job_.DC);
    return;
  }
  job_.BeginPath(job_.DC);
  for (const auto& f : path_figures_) {
    // Every figure starts the pattern afresh at the offset.
    size_t entry = 0;
    double left = pattern[0];
    double skip = std::fmod(line_.dash_offset * factor, period);
    if (skip < 0) skip += period;
    while (skip > 0) {
      const double step = std::min(skip, left);
      skip -= step;
      left -= step;
      if (left <= 0) {
        entry = (entry + 1) % pattern.size();
        left = pattern[entry];
      }
    }
    std::vector<gdi::PointD> dash;
    const auto flush = [&] {
      if (dash.size() >= 2) {
        if (dashes) dashes->push_back({dash, false});
        const gdi::Point start = rounded(dash[0]);
        job_.MoveToEx(job_.DC, start.x, start.y, nullptr);
        std::vector<gdi::PointD> rest(dash.begin() + 1, dash.end());
        job_.PolylineTo(job_.DC, rounded(rest));
      }
      dash.clear();
    };
    const size_t n = f.points.size();
    for (size_t i = 1; i < n + (f.closed ? 1 : 0); ++i) {
      gdi::PointD p = f.points[i - 1];
      const gdi::PointD q = f.points[i % n];
      double length = std::hypot(q.x - p.x, q.y - p.y);
      while (length > 0) {
        const double step = std::min(length, left);
        const double t = step / length;
        const gdi::PointD next{p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t};
        if (entry % 2 == 0) {
          if (dash.empty()) dash.push_back(p);
          dash.push_back(next);
        }
        p = next;
        length -= step;
        left -= step;
        if (left <= 1e-9) {
          if (entry % 2 == 0) flush();
          entry = (entry + 1) % pattern.size();
          left = pattern[entry];
        }
      }
    }
    flush();
  }
  job_.EndPath(job_.DC);
  job_.StrokePath(job_.DC);
}

// ---- the path and its mirror ----

void pxl_zt_obj::path_move(gdi::PointD p) {
  const gdi::Point d = rounded(p);
  job_.MoveToEx(job_.DC, d.x, d.y, nullptr);
  if (!path_figures_.empty() && path_figures_.back().points.size() == 1 && !path_figures_.back().closed) {
    path_figures_.back().points[0] = p;
    return;
  }
  if (path_points_ >= kMaxMirrorPoints) return;
  path_figures_.push_back({{p}, false});
  ++path_points_;
}

void pxl_zt_obj::path_lines(const std::vector<gdi::PointD>& points) {
  if (points.empty()) return;
  job_.PolylineTo(job_.DC, rounded(points));
  if (path_figures_.empty() || path_figures_.back().closed) {
    // A segment after a closed figure starts a new one where the pen is.
    const gdi::PointD from = path_figures_.empty() ? points.front() : path_figures_.back().points.back();
    path_figures_.push_back({{from}, false});
  }
  if (path_points_ + points.size() > kMaxMirrorPoints) return;
  auto& f = path_figures_.back().points;
  f.insert(f.end(), points.begin(), points.end());
  path_points_ += points.size();
}

void pxl_zt_obj::path_beziers(const std::vector<gdi::PointD>& points) {
  if (points.size() < 3) return;
  job_.PolyBezierTo(job_.DC, rounded(points));
  if (path_figures_.empty() || path_figures_.back().closed) {
    const gdi::PointD from = path_figures_.empty() ? points.front() : path_figures_.back().points.back();
    path_figures_.push_back({{from}, false});
  }
  std::vector<gdi::PointD> flat;
  gdi::PointD from = path_figures_.back().points.back();
  for (size_t i = 0; i + 2 < points.size(); i += 3) {
    flatten(from, points[i], points[i + 1], points[i + 2], flat);
    from = points[i + 2];
  }
  if (path_points_ + flat.size() > kMaxMirrorPoints) return;
  auto& f = path_figures_.back().points;
  f.insert(f.end(), flat.begin(), flat.end());
  path_points_ += flat.size();
}

void pxl_zt_obj::path_close() {
  job_.CloseFigure(job_.DC);
  if (!path_figures_.empty()) path_figures_.back().closed = true;
}

void pxl_zt_obj::box_figure(pxl_point a, pxl_point b) {
  if (angle_ == 0) {
    const gdi::Rect r = DeviceBox(a, b);
    job_.Rectangle(job_.DC, r.left, r.top, r.right, r.bottom);
    if (path_points_ + 4 > kMaxMirrorPoints) return;
    if (!path_figures_.empty() && path_figures_.back().points.size() == 1) path_figures_.pop_back();
    path_figures_.push_back({{{double(r.left), double(r.top)},
                              {double(r.right), double(r.top)},
                              {double(r.right), double(r.bottom)},
                              {double(r.left), double(r.bottom)}},
                             true});
    path_points_ += 4;
    return;
  }
  path_move(DeviceExact(a));
  path_lines({DeviceExact({b.x, a.y}), DeviceExact(b), DeviceExact({a.x, b.y})});
  path_close();
}

// Ellipses, arcs, chords, pies and rounded rectangles, as Bézier figures.
// The painting forms make a new path of the figure and paint it.
void pxl_zt_obj::shape(uint8_t code) {
  pxl_point a, b;
  if (!page_ready() || !GetBox(attr::BoundingBox, a, b)) return;
  const bool paint = code == op::Chord || code == op::Ellipse || code == op::Pie || code == op::RoundRectangle;
  if (paint || !path_open_) new_path();
  const ellipse_geom e(a, b);
  std::vector<pxl_point> curve;
  const auto device = [&](const std::vector<pxl_point>& points) {
    std::vector<gdi::PointD> out;
    for (const auto& p : points) out.push_back(DeviceExact(p));
    return out;
  };
  switch (code) {
    case op::Ellipse:
    case op::EllipsePath:
      path_move(DeviceExact(e.at(0)));
      e.arc(0, 2 * kPi, curve);
      path_beziers(device(curve));
      path_close();
      cursor = a;
      break;
    case op::ArcPath:
    case op::Chord:
    case op::ChordPath:
    case op::Pie:
    case op::PiePath: {
      pxl_point start, end;
      if (!GetPoint(attr::StartPoint, start) || !GetPoint(attr::EndPoint, end)) break;
      const bool ccw = code != op::ArcPath || GetInteger(attr::ArcDirection, 1) != 0;
      const double t0 = e.param_of(start);
      e.arc(t0, sweep_between(t0, e.param_of(end), ccw), curve);
      if (code == op::Pie || code == op::PiePath) {
        path_move(DeviceExact({e.cx, e.cy}));
        path_lines({DeviceExact(e.at(t0))});
      } else {
        path_move(DeviceExact(e.at(t0)));
      }
      path_beziers(device(curve));
      if (code == op::ArcPath) {
        cursor = curve.back();
      } else {
        path_close();
        cursor = a;
      }
      break;
    }
    default: {  // rounded rectangles
      pxl_point corner{0, 0};
      GetPoint(attr::EllipseDimension, corner);
      const double l = std::min(a.x, b.x), r = std::max(a.x, b.x), t = std::min(a.y, b.y), btm = std::max(a.y, b.y);
      const double rx = std::min(std::fabs(corner.x) / 2, (r - l) / 2);
      const double ry = std::min(std::fabs(corner.y) / 2, (btm - t) / 2);
      if (rx <= 0 || ry <= 0) {
        box_figure({l, t}, {r, btm});
      } else {
        // Clockwise on the page from the top edge, one quarter per corner.
        struct corner_arc {
          double cx, cy, from;
        } const corners[] = {{r - rx, t + ry, kPi / 2}, {r - rx, btm - ry, 0}, {l + rx, btm - ry, -kPi / 2},
                             {l + rx, t + ry, kPi}};
        path_move(DeviceExact({l + rx, t}));
        for (const auto& c : corners) {
          const ellipse_geom q({c.cx - rx, c.cy - ry}, {c.cx + rx, c.cy + ry});
          path_lines({DeviceExact(q.at(c.from))});
          curve.clear();
          q.arc(c.from, -kPi / 2, curve);
          path_beziers(device(curve));
        }
        path_close();
      }
      cursor = a;
      break;
    }
  }
  if (paint) paint_path();
}

}  // namespace tessara::pclxl
