// Pieces shared by the files that implement `Dc`: the path being recorded
// and helpers for drawing in device space.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/gdi/dc.h"
#include "platform/gdi/raster.h"
#include "platform/gdi/scan.h"

namespace tessara::gdi {

struct Dc::PathState {
  bool open = false;    // between begin and end
  bool closed = false;  // ended, ready to fill, stroke or read
  std::vector<PointD> pts;  // device units
  std::vector<std::uint8_t> types;
  bool figure_open = false;
};

// Access to a context's internals for the drawing files.
struct DcAccess {
  static Dc::PathState* path(Dc& dc) { return dc.path_.get(); }
  static bool recording(const Dc& dc) { return dc.path_ && dc.path_->open; }
  static DcState& state(Dc& dc) { return dc.state_; }
};

constexpr double pi = 3.14159265358979323846;

// One figure of a shape or path in device units.
struct Figure {
  std::vector<PointD> pts;
  bool closed = false;
};

inline PointD to_dev(const XFormD& x, double lx, double ly) { return {lx * x.sx + x.dx, ly * x.sy + x.dy}; }

inline Point round_pt(PointD p) {
  auto r = [](double v) { return std::int32_t(std::floor(std::clamp(v, -1e9, 1e9) + 0.5)); };
  return {r(p.x), r(p.y)};
}

// Fills polygons (device units) with the selected brush, by the fill mode.
void fill_figures(Dc& dc, Bitmap& bm, const std::vector<PointD>& pts, const std::vector<std::size_t>& counts,
                  bool winding);
// Strokes figures (device units) with the selected pen.
void stroke_figures(Dc& dc, Bitmap& bm, const std::vector<Figure>& figs);

// Recording into a path: add a point, start a figure unless one is open,
// close the open figure; and the figures of a path with Beziers flattened.
void path_add(Dc::PathState& ps, PointD p, std::uint8_t type);
void path_ensure_start(Dc::PathState& ps, PointD p);
void path_close(Dc::PathState& ps);
std::vector<Figure> path_figures(const Dc::PathState& ps);

// Subdivides a cubic Bezier (device units) into line points appended to
// `out` (the start point is not appended).
void flatten_bezier(PointD p0, PointD p1, PointD p2, PointD p3, std::vector<PointD>& out);

// Points of an ellipse inscribed in a box, from angle a0 through a1 (radians,
// counter-clockwise on a y-down page: point = (cx + rx cos a, cy - ry sin a)),
// both ends included.  `step_scale` is device pixels per unit, to choose the
// number of points.
std::vector<PointD> ellipse_arc_points(double l, double t, double r, double b, double a0, double a1,
                                       double step_scale);

}  // namespace tessara::gdi
