#include "platform/gdi/scan.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessara::gdi {
namespace {

struct Edge {
  double x0, y0, x1, y1;
  int dir;
  std::int32_t row0, row1;  // rows whose centres the edge crosses: [row0, row1)
};

std::int32_t clamp_i(double v) {
  constexpr double lo = -double(1 << 30), hi = double(1 << 30);
  return std::int32_t(std::clamp(v, lo, hi));
}

}  // namespace

void scan_polygons(std::span<const PointD> pts, std::span<const std::size_t> counts, bool winding,
                   Region& out, const Rect* limit) {
  out.bands.clear();
  std::vector<Edge> edges;
  std::size_t at = 0;
  for (std::size_t n : counts) {
    if (n > pts.size() - at) break;
    for (std::size_t i = 0; i < n; ++i) {
      PointD a = pts[at + i], b = pts[at + (i + 1) % n];
      if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) continue;
      if (a.y == b.y) continue;
      int dir = 1;
      if (a.y > b.y) {
        std::swap(a, b);
        dir = -1;
      }
      const std::int32_t r0 = clamp_i(std::ceil(a.y - 0.5));
      const std::int32_t r1 = clamp_i(std::ceil(b.y - 0.5));
      if (r1 <= r0) continue;
      edges.push_back({a.x, a.y, b.x, b.y, dir, r0, r1});
    }
    at += n;
  }
  if (edges.empty()) return;
  std::int32_t ymin = std::numeric_limits<std::int32_t>::max(), ymax = std::numeric_limits<std::int32_t>::min();
  for (const auto& e : edges) ymin = std::min(ymin, e.row0), ymax = std::max(ymax, e.row1);
  // Without a limit, stay within a few device sizes of the origin: a shape
  // from a file with absurd coordinates must not cost billions of rows.
  static constexpr Rect reach{-2 * max_bitmap_side, -2 * max_bitmap_side, 3 * max_bitmap_side, 3 * max_bitmap_side};
  if (!limit) limit = &reach;
  ymin = std::max(ymin, limit->top), ymax = std::min(ymax, limit->bottom);
  std::sort(edges.begin(), edges.end(), [](const Edge& l, const Edge& r) { return l.row0 < r.row0; });

  std::vector<const Edge*> active;
  std::size_t next = 0;
  struct Cross {
    double x;
    int dir;
  };
  std::vector<Cross> xs;
  std::vector<Region::Span> spans;
  for (std::int32_t y = ymin; y < ymax; ++y) {
    while (next < edges.size() && edges[next].row0 <= y) active.push_back(&edges[next++]);
    std::erase_if(active, [y](const Edge* e) { return e->row1 <= y; });
    xs.clear();
    const double yc = y + 0.5;
    for (const Edge* e : active) {
      if (e->row0 > y) continue;
      const double t = (yc - e->y0) / (e->y1 - e->y0);
      xs.push_back({e->x0 + t * (e->x1 - e->x0), e->dir});
    }
    std::sort(xs.begin(), xs.end(), [](const Cross& l, const Cross& r) { return l.x < r.x; });
    spans.clear();
    auto add = [&](double xa, double xb) {
      const std::int32_t p0 = clamp_i(std::ceil(xa - 0.5)), p1 = clamp_i(std::ceil(xb - 0.5));
      std::int32_t lo = p0, hi = p1;
      if (limit) lo = std::max(lo, limit->left), hi = std::min(hi, limit->right);
      if (hi <= lo) return;
      if (!spans.empty() && spans.back().x1 >= lo) spans.back().x1 = std::max(spans.back().x1, hi);
      else spans.push_back({lo, hi});
    };
    if (winding) {
      int w = 0;
      double start = 0;
      for (const auto& c : xs) {
        const int before = w;
        w += c.dir;
        if (before == 0 && w != 0) start = c.x;
        else if (before != 0 && w == 0) add(start, c.x);
      }
    } else {
      for (std::size_t i = 0; i + 1 < xs.size(); i += 2) add(xs[i].x, xs[i + 1].x);
    }
    if (spans.empty()) continue;
    if (!out.bands.empty() && out.bands.back().y1 == y && out.bands.back().spans == spans)
      out.bands.back().y1 = y + 1;
    else
      out.bands.push_back({y, y + 1, spans});
  }
}

}  // namespace tessara::gdi
