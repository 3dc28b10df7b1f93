// ARCTEXT: text set character by character along a circle, each character
// turned to follow the arc.
#include <algorithm>
#include <cmath>

#include "engine/markup/ztml.h"

namespace tessara::markup {

using job::JobDebugLog;
using job::NearestInt;

double PointAngle(double cx, double cy, double px, double py) {
  if (px == cx) {
    if (py > cy) return 90;
    if (py < cy) return 270;
    return 0;  // the centre itself has no direction
  }
  double a = std::atan((py - cy) / (px - cx)) * 180 / M_PI;
  if (px < cx) a += 180;
  if (a < 0) a += 360;
  return a;
}

bool ztml::draw_arc_text() {
  if (ArcTextSettings.text.empty()) return true;
  if (!job.ReadyToDraw()) return false;
  const double ry = job.PageMetrics.dpi_y ? job.PageMetrics.dpi_y : 300;
  PushSettings(k_div);
  const double sx0 = LineSettings.x >= -31999 ? LineSettings.x : job.CurrentX;
  const double sy0 = LineSettings.y >= -31999 ? LineSettings.y : NearestInt(job.CurrentY);
  double cx = LineSettings.x2 >= -31999 ? LineSettings.x2 : sx0;
  // Without a centre the text runs around a point one inch below its start.
  double cy = LineSettings.y2 >= -31999 ? LineSettings.y2 : sy0 + NearestInt(ry);
  if (cx == sx0 && cy == sy0) {
    // A centre on the start gives no circle: the text curves around a
    // centre one inch below instead.
    JobDebugLog(job, "Arc text centre lies on its start; one inch below is used");
    cy = sy0 + ry;
  }
  const std::u16string text = to_wide(ArcTextSettings.text, job.InputEncoding == 3);
  gdi::TextMetric tm;
  auto make_font = [&](int32_t escapement) {
    job.Escapement = escapement;
    job.CreateTextFont();
    job.GetTextMetrics(job.DC, tm);
  };
  auto width = [&](std::u16string_view t) {
    gdi::Size size{};
    job.GetTextExtentPoint32W(job.DC, t, size);
    return double(size.cx);
  };
  make_font(0);
  const double A = tm.ascent, I = tm.internal_leading, W = width(text);
  const bool ccw = ArcTextSettings.counter_clockwise;
  const double R = std::hypot(sx0 - cx, sy0 - cy);
  const double theta = 360 - PointAngle(cx, cy, sx0, sy0);
  // The radius of the baselines; the text is kept clear of the centre so
  // that no angle below comes out infinite.
  const double rho = std::max(1.0, ccw ? R + I : R - A);
  const double k = ccw ? (R + A) / rho : 1;
  const double span = (ccw ? -W : W) / (2 * M_PI * rho) * 360;
  double sx = sx0, sy = sy0;
  if (ArcTextSettings.align != 0) {
    const double phi = (theta + (ArcTextSettings.align == 2 ? span / 2 : span)) * M_PI / 180;
    sx = NearestInt(R * std::cos(phi) + cx);
    sy = NearestInt(cy - R * std::sin(phi));
  }
  auto direction = [&](double qx, double qy, double h, double r) {
    const double psi = 360 - PointAngle(cx, cy, qx, qy);
    const double turn = std::asin(std::clamp(h / std::max(r, 1.0), -1.0, 1.0)) * 180 / M_PI;
    return NearestInt(ccw ? psi + 90 + turn : psi - 90 - turn);
  };
  bool ok = true, first = true;
  double px = sx, py = sy, qx = sx, qy = sy;  // baseline point P and ink-top point P'
  for (size_t i = 0; i < text.size() && ok; ++i) {
    size_t n = 1;
    if (text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < text.size()) n = 2;
    const std::u16string_view ch = std::u16string_view(text).substr(i, n);
    i += n - 1;
    const double h = width(ch) / 2;
    const double ref_x = first ? sx : NearestInt(ccw ? qx : px), ref_y = first ? sy : NearestInt(ccw ? qy : py);
    const int32_t e = direction(ref_x, ref_y, h, first ? R : rho);
    make_font(e);
    const double a = tm.ascent, rad = e * M_PI / 180;
    const double bx = std::cos(rad), by = -std::sin(rad), dx = std::sin(rad), dy = std::cos(rad);
    const double step = first || !ccw ? h : h * k;
    if (first) {
      px = sx + h * bx + a * dx;
      py = sy + h * by + a * dy;
      qx = sx + h * bx + tm.internal_leading * dx;
      qy = sy + h * by + tm.internal_leading * dy;
    } else {
      px = std::round(px + step * bx);
      py += step * by;
      qx = std::round(qx + h * bx);
      qy += h * by;
    }
    ok = job.TextOutW(job.DC, NearestInt(px - step * bx - a * dx), NearestInt(py - step * by - a * dy), ch);
    // Past the character drawn, along its own baseline.
    const double after = ccw ? h * k : h;
    px += after * bx;
    py += after * by;
    qx += h * bx;
    qy += h * by;
    first = false;
  }
  PopSettings(k_div);
  job.Escapement = DefaultEscapement;
  job.CreateTextFont();
  return ok;
}

}  // namespace tessara::markup
