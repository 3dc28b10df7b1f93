// Internal to the EMF player: the metafile's mapping and drawing state, the
// object table, and the point and size mapping onto the target.
#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/gdi/emf_format.h"
#include "platform/gdi/metafile_sink.h"

namespace tessara::gdi::emf_play {

// x' = m11 x + m21 y + dx; y' = m12 x + m22 y + dy.
struct Affine {
  double m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
  // this applied after `b`.
  Affine after(const Affine& b) const {
    return {b.m11 * m11 + b.m12 * m21, b.m11 * m12 + b.m12 * m22, b.m21 * m11 + b.m22 * m21,
            b.m21 * m12 + b.m22 * m22, b.dx * m11 + b.dy * m21 + dx, b.dx * m12 + b.dy * m22 + dy};
  }
  double x(double px, double py) const { return m11 * px + m21 * py + dx; }
  double y(double px, double py) const { return m12 * px + m22 * py + dy; }
  bool axis_aligned() const { return std::fabs(m12) < 1e-9 && std::fabs(m21) < 1e-9; }
  double scale_x() const { return std::hypot(m11, m12); }
  double scale_y() const { return std::hypot(m21, m22); }
};

struct PenObj {
  PenSpec pen;  // width in logical units
};
struct BrushObj {
  BrushSpec brush;
};
struct FontObj {
  LogFont font;  // sizes in logical units
};
struct OtherObj {};  // palettes and other objects that only hold a slot
using Object = std::variant<PenObj, BrushObj, FontObj, OtherObj>;

struct State {
  int map_mode = 1;
  Point window_org, viewport_org;
  Size window_ext{1, 1}, viewport_ext{1, 1};
  Affine world;
  std::shared_ptr<const Object> pen, brush, font;
  std::uint32_t text_align = 0;
  Point current;  // logical
};

// Target coordinates stay within this, so that sizes and sums of two of
// them still fit 32 bits.
constexpr double coord_limit = 1 << 29;

inline std::int32_t to_int(double v) {
  if (!(v == v)) return 0;
  return std::int32_t(std::llround(std::clamp(v, -coord_limit, coord_limit)));
}

}  // namespace tessara::gdi::emf_play
