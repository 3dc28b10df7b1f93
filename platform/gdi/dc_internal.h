// Pieces shared by the files that implement `Dc`: the path being recorded
// and helpers for drawing in device space.
#pragma once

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
