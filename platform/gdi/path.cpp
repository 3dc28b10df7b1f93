// The path recorder of `Dc`: figures recorded in device units while a path
// is open, then filled, stroked, flattened, read back or made the clip.
#include "platform/gdi/dc_internal.h"

namespace tessara::gdi {

// pts and types always grow together, so path_figures can index both with one counter.
void path_add(Dc::PathState& ps, PointD p, std::uint8_t type) {
  ps.pts.push_back(p);
  ps.types.push_back(type);
}

// Starts a figure at p unless the path's last point already is p and open.
void path_ensure_start(Dc::PathState& ps, PointD p) {
  // Only figure_open is checked; when a figure is already open, p is not added and drawing
  // continues from the figure's last point.
  if (!ps.figure_open) {
    path_add(ps, p, path_point::moveto);
    ps.figure_open = true;
  }
}

void path_close(Dc::PathState& ps) {
  // Closing flags the last recorded point instead of adding one, and with no open figure nothing
  // changes, so a second close does nothing.
  if (ps.figure_open && !ps.types.empty()) {
    ps.types.back() |= path_point::closefigure;
    ps.figure_open = false;
  }
}

// Closed figures of a path, Beziers flattened.
std::vector<Figure> path_figures(const Dc::PathState& ps) {
  std::vector<Figure> figs;
  for (std::size_t i = 0; i < ps.pts.size();) {
    // A lineto or bezierto before any moveto still starts a figure at its point.
    const std::uint8_t t = ps.types[i] & ~path_point::closefigure;
    if (t == path_point::moveto || figs.empty()) figs.push_back({{ps.pts[i]}, false});
    else if (t == path_point::lineto) figs.back().pts.push_back(ps.pts[i]);
    else if (t == path_point::bezierto && i + 2 < ps.pts.size()) {
      // The figure's current end point is the Bezier start; the next three recorded points are the
      // two control points and the end.
      const PointD p0 = figs.back().pts.back();
      flatten_bezier(p0, ps.pts[i], ps.pts[i + 1], ps.pts[i + 2], figs.back().pts);
      // The close flag of a Bezier sits on its third point, since that is the last point recorded
      // for it.
      if (ps.types[i + 2] & path_point::closefigure) figs.back().closed = true;
      i += 3;
      continue;
    }
    // A bezierto with fewer than three points left is not added, but its close flag still applies.
    if (ps.types[i] & path_point::closefigure) figs.back().closed = true;
    ++i;
  }
  return figs;
}

// ---- paths --------------------------------------------------------------------------------

bool Dc::begin_path() {
  // Starting a path throws away any earlier one, open or closed.
  if (kind_ == DcKind::info) return false;
  path_ = std::make_unique<PathState>();
  path_->open = true;
  return true;
}

bool Dc::end_path() {
  if (!path_ || !path_->open) return false;
  path_->open = false;
  // Only a closed path can be flattened, drawn, read back or made the clip.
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
  // The flat path is rebuilt from the figures: each figure's first point becomes a moveto, the
  // rest linetos.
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
  // The path is used up before drawing, so it is gone even when there is no target bitmap and the
  // call still returns true.
  path.reset();
  Bitmap* bm = dc.target();
  if (!bm) return true;
  if (fill) {
    std::vector<PointD> pts;
    std::vector<std::size_t> counts;
    for (auto& f : figs) {
      pts.insert(pts.end(), f.pts.begin(), f.pts.end());
      counts.push_back(f.pts.size());
      // Marking the figures closed also makes the stroke of stroke_and_fill_path draw each closing
      // edge.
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
  // The figures are scanned into a region in device units, with the fill mode deciding winding or
  // alternate.
  scan_polygons(pts, counts, state_.poly_fill_mode == poly_fill::winding, shape);
  auto out = std::make_shared<Region>();
  if (mode == region::rgn_copy) {
    out->bands = std::move(shape.bands);
  } else {
    // Without a clip region the whole device is the current clip.
    Region base;
    // The clip's bands are copied, and a new region replaces state_.clip, so the old clip region
    // is never changed in place.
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
  // A zero scale cannot be inverted, so no points are returned.
  if (x.sx == 0 || x.sy == 0) return -1;
  for (std::size_t i = 0; i < path_->pts.size(); ++i) {
    const PointD& p = path_->pts[i];
    // Device points go back to logical units by undoing offset and scale: with sx 2 and dx 10,
    // device x 30 becomes (30 - 10) / 2 = 10.
    out.points.push_back(round_pt({(p.x - x.dx) / x.sx, (p.y - x.dy) / x.sy}));
    out.types.push_back(path_->types[i]);
  }
  return int(out.points.size());
}

}  // namespace tessara::gdi

