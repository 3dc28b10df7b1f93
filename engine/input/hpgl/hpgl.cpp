/*
 * Interprets a stream of HP-GL plotter commands and draws them through the job's GDI device
 * context. RunHpgl buffers input, cuts it into two-letter mnemonics with numeric parameters, and
 * passes each command to execute; incomplete commands wait in the buffer for more data. Pen-down
 * moves build a polyline that is stroked, plain or dashed, when the pen lifts or a pen setting
 * changes. In polygon mode the moves fill a vertex buffer divided into sub-polygons, which FP
 * fills, EP outlines and hatching cuts. User coordinates map to device pixels through scale and
 * origin fields that page_ready and initialize set from device geometry. hpgl_reader connects this
 * to the job's page-language registry.
 */
#include "engine/input/hpgl/hpgl.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "platform/gdi/objects.h"

namespace tessara::hpgl {

namespace {

// Plotter units per inch.
constexpr double kPlu = 1016;
// An incomplete command (a run of digits without end, a label without its
// terminator) is dropped once it grows past this.
constexpr size_t kMaxPending = size_t(1) << 20;

// Non-finite input gives 0, and the clamp keeps the result inside int32. Halves round away from
// zero: 2.5 becomes 3 and -2.5 becomes -3.
int32_t rnd(double x) {
  if (!std::isfinite(x)) return 0;
  x = std::clamp(x, -1e9, 1e9);
  return int32_t(x >= 0 ? x + 0.5 : x - 0.5);
}

// These characters can belong to a parameter list. RunHpgl scans over them to find where a
// command's parameters end.
bool number_char(char c) {
  return c == '\n' || c == '\r' || c == ' ' || c == '+' || c == ',' || c == '-' || c == '.' ||
         (c >= '0' && c <= '9');
}

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Parameters of a command from its numeric text: commas and white space
// separate them, and a sign after a number starts the next one.
std::vector<double> parse_numbers(std::string_view text) {
  std::vector<double> out;
  std::string token;
  auto finish = [&] {
    // Tokens with no digit, such as a lone "-" or ".", are dropped, so ",," or a stray sign yields
    // no parameter.
    if (token.find_first_of("0123456789") != std::string::npos) out.push_back(std::strtod(token.c_str(), nullptr));
    token.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\n' || c == '\r') {
      finish();
    } else if ((c == '+' || c == '-') && !token.empty()) {
      finish();
      token += c;
    } else {
      token += c;
    }
  }
  finish();
  for (double& v : out)
    if (!std::isfinite(v)) v = 0;
  return out;
}

double chord_of(const std::vector<double>& p, size_t index) {
  // The chord angle defaults to 5 degrees when absent. The absolute value is bounded to 0.5 to 180
  // degrees.
  return p.size() > index ? std::clamp(std::fabs(p[index]), 0.5, 180.0) : 5.0;
}

// Points along a sweep: the count is bounded by the chord (at least 0.5
// degree) and a sweep beyond a full turn only repeats the circle.
std::vector<double> sweep_angles(double start, double sweep, double chord) {
  std::vector<double> out;
  const double span = std::min(std::fabs(sweep), 360.0);
  if (span == 0) return out;
  // The point count is rounded up. A 100-degree sweep with a 30-degree chord gives 4 steps of 25
  // degrees, ending exactly at start plus sweep.
  int n = int(span / chord);
  if (n * chord < span) ++n;
  const double step = span / n * (sweep < 0 ? -1 : 1);
  for (int i = 1; i <= n; ++i) out.push_back(start + i * step);
  return out;
}

// Dash patterns of line types 1-8 in percent of the pattern length: drawn,
// gap, alternating; -1 ends a row.
constexpr double kLineTypes[8][8] = {
    {0, 100, -1}, {50, 50, -1}, {70, 30, -1}, {80, 10, 0, 10, -1}, {70, 10, 10, 10, -1},
    {50, 10, 10, 10, 10, 10, -1}, {70, 10, 0, 10, 0, 10, -1}, {50, 10, 0, 10, 10, 10, 0, 10},
};

// Converts degrees to radians. All HP-GL angles are in degrees.
constexpr double kRad = std::numbers::pi / 180;

}  // namespace

hpgl_interpreter::hpgl_interpreter(job::zt_job& job) : job_(job) {}

hpgl_interpreter::~hpgl_interpreter() {
  // Releases the GDI objects this interpreter still owns.
  if (pen_) gdi::delete_object(pen_);
  if (brush_) gdi::delete_object(brush_);
  if (font_) gdi::delete_object(font_);
}

void hpgl_interpreter::log_error(const std::string& text) { job::JobDebugLog(job_, "HPGL error: " + text); }

// Opens the page only when something is drawn. Once opening fails, good_ stays false and every
// later call fails too.
bool hpgl_interpreter::page_ready() {
  if (page_open_) return true;
  if (!good_ || !job_.EnsureOpen() || !job_.DC) {
    good_ = false;
    return false;
  }
  page_open_ = true;
  pen_ = brush_ = font_ = {};
  HpglState& s = state_;
  gdi::Point off;
  // Both offsets come from the same device escape and are 0 when the escape reports failure.
  const int32_t offX = job_.Escape(job_.DC, 13, {}, &off) > 0 ? off.x : 0;
  const int32_t offY = job_.Escape(job_.DC, 13, {}, &off) > 0 ? off.y : 0;
  const int32_t resX = std::max(1, job_.GetDeviceCaps(job_.DC, gdi::caps::logpixelsx));
  const int32_t resY = std::max(1, job_.GetDeviceCaps(job_.DC, gdi::caps::logpixelsy));
  const int32_t width = job_.GetDeviceCaps(job_.DC, gdi::caps::physicalwidth);
  const int32_t height = job_.GetDeviceCaps(job_.DC, gdi::caps::physicalheight);
  // State is rebuilt only when the device geometry changes or has never been set (frameWidth 0),
  // so scaling and pens carry across pages on the same device.
  const bool changed = offX != s.offX || offY != s.offY || resX != s.resX || resY != s.resY ||
                       width != s.pageWidth || height != s.pageHeight || s.frameWidth == 0;
  s.offX = offX, s.offY = offY, s.resX = resX, s.resY = resY, s.pageWidth = width, s.pageHeight = height;
  // The transparent background mode keeps text cells and dash gaps from painting over earlier
  // drawing.
  job_.SetBkMode(job_.DC, gdi::bk_mode::transparent);
  if (changed) initialize();
  return true;
}

// Frame sizes are in 1/720 inch. For a page of 5100 by 6600 pixels at 600 dpi, frameWidth is 8.5 ×
// 720 = 6120 and frameHeight is (11 − 1) × 720 = 7200.
void hpgl_interpreter::initialize() {
  HpglState& s = state_;
  // The picture frame: the page's width, its height less an inch, half an
  // inch down from the top.
  s.frameWidth = rnd(double(s.pageWidth) / s.resX * 720);
  s.frameHeight = std::max(0, rnd((double(s.pageHeight) / s.resY - 1) * 720));
  s.anchorX = 0, s.anchorY = 0.5;
  s.originX = rnd(s.resX * s.anchorX - s.offX);
  // The origin sits at the bottom of the frame, half an inch below the page top plus the frame
  // height. The negative scaleY makes user y grow upward.
  s.originY = rnd((s.frameHeight / 720.0 + s.anchorY) * s.resY - s.offY);
  s.scaleX = s.resX / kPlu;
  s.scaleY = -s.resY / kPlu;
  // -1 means no user scaling has been set, so one user unit is one plotter unit.
  s.scalingType = -1;
  static constexpr gdi::ColorRef kColors[8] = {0xFFFFFF, 0x000000, 0x0000FF, 0x00FF00,
                                               0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00};
  for (size_t i = 0; i < s.pens.size(); ++i) {
    // -32000 marks the default width, which select_pen works out from the resolution.
    s.pens[i].width = -32000;
    if (i < 8) s.pens[i].color = kColors[i];
  }
  s.polygonMode = false;
  s.polygon.clear(), s.polygonDown.clear(), s.polygonCounts.clear(), s.polyline.clear();
  s.penPos = {};
  s.P1 = {};
  // P2 is the frame size in plotter units. An 8.5-inch frame gives 8.5 × 1016 = 8636.
  s.P2 = {s.frameWidth / 720.0 * kPlu, s.frameHeight / 720.0 * kPlu};
  s.penDown = false, s.relative = false;
  // -100 marks a solid line, which flush_polyline strokes directly.
  s.lineType = -100, s.residue = 0, s.segmentIndex = 1, s.dash = true, s.patternLength = 4, s.patternMode = 0;
  s.fillType = 1;
  s.labelTerminator = 3, s.terminatorMode = 1, s.labelOrigin = 1, s.labelRun = 1, s.labelRise = 0;
  s.crPoint = s.penPos;
}

// The pen's device position is taken before the scale changes and converted back afterwards, so
// the pen stays at the same spot on paper.
void hpgl_interpreter::compute_scaling() {
  HpglState& s = state_;
  const gdi::Point kept = device(s.penPos);
  const double frameX = rnd(s.resX * s.anchorX - s.offX);
  const double frameY = rnd(s.resY * s.anchorY + s.resY * s.frameHeight / 720.0 - s.offY);
  const double ux = s.resX / kPlu, uy = s.resY / kPlu;
  // Only scaling type 0 with non-empty ranges changes scale and origin. Any other case only
  // recomputes penPos.
  if (s.scalingType == 0 && s.Xmax != s.Xmin && s.Ymax != s.Ymin) {
    // This maps Xmin..Xmax onto P1.x..P2.x. With P1.x = 0, P2.x = 8636 and a range of 0..100, one
    // user unit spans 86.36 plotter units.
    s.scaleX = (s.P2.x - s.P1.x) / (s.Xmax - s.Xmin) / kPlu * s.resX;
    s.scaleY = -(s.P2.y - s.P1.y) / (s.Ymax - s.Ymin) / kPlu * s.resY;
    s.originX = rnd(frameX + s.P1.x * ux - s.Xmin * s.scaleX);
    s.originY = rnd(-uy * s.P1.y - s.scaleY * s.Ymin + frameY);
  }
  if (s.scaleX != 0 && s.scaleY != 0)
    s.penPos = {(kept.x - s.originX) / s.scaleX, (kept.y - s.originY) / s.scaleY};
  else
    s.penPos = {};
}

gdi::Point hpgl_interpreter::device(user_point p) const {
  return {rnd(p.x * state_.scaleX + state_.originX), rnd(p.y * state_.scaleY + state_.originY)};
}

void hpgl_interpreter::select_pen() {
  const pen_entry& pen = state_.pens[size_t(state_.currentPen)];
  // The default width is 14 plotter units. At 600 dpi that is 600/1016 × 14 ≈ 8.3, which rounds to
  // 8 pixels.
  const int32_t width = pen.width == -32000 ? rnd(std::min(state_.resX, state_.resY) / kPlu * 14) : pen.width;
  const gdi::Handle h = gdi::create_pen(gdi::pen_style::solid, std::max(1, width), pen.color);
  if (!h) return;
  // The new object is selected before the old one is deleted, so the device context never holds a
  // deleted handle.
  job_.SelectObject(job_.DC, h);
  if (pen_) gdi::delete_object(pen_);
  pen_ = h;
}

void hpgl_interpreter::select_brush() {
  const gdi::Handle h = gdi::create_solid_brush(state_.pens[size_t(state_.currentPen)].color);
  if (!h) return;
  job_.SelectObject(job_.DC, h);
  if (brush_) gdi::delete_object(brush_);
  brush_ = h;
}

void hpgl_interpreter::stroke_outline(const std::vector<user_point>& pts, bool closed) {
  // This may open the page. Fewer than two points draw nothing.
  if (pts.size() < 2 || !page_ready()) return;
  select_pen();
  job_.BeginPath(job_.DC);
  const gdi::Point first = device(pts[0]);
  job_.MoveToEx(job_.DC, first.x, first.y, nullptr);
  for (size_t i = 1; i < pts.size(); ++i) {
    const gdi::Point p = device(pts[i]);
    job_.LineTo(job_.DC, p.x, p.y);
  }
  if (closed) job_.CloseFigure(job_.DC);
  job_.EndPath(job_.DC);
  job_.StrokePath(job_.DC);
}

// Line type -100 is stroked as one path. Types 0 to 8 go through styled_line. Other types, which
// LT lets through as -1 to -8, are only logged. The buffer is emptied in every case.
void hpgl_interpreter::flush_polyline() {
  std::vector<user_point>& line = state_.polyline;
  if (line.size() >= 2) {
    const int32_t type = state_.lineType;
    if (type == -100) {
      stroke_outline(line, false);
    } else if (type < 0 || type > 8) {
      log_error("Unknown linetype: " + std::to_string(type));
    } else if (page_ready()) {
      select_pen();
      job_.BeginPath(job_.DC);
      gdi::Point at = device(line[0]);
      job_.MoveToEx(job_.DC, at.x, at.y, nullptr);
      // styled_line moves `at` forward by reference, so each segment starts where the previous one
      // ended.
      for (size_t i = 1; i < line.size(); ++i) styled_line(at, device(line[i]));
      job_.EndPath(job_.DC);
      job_.StrokePath(job_.DC);
    }
  }
  line.clear();
}

void hpgl_interpreter::dot(gdi::Point at) {
  // At 600 dpi, rnd(600/1016) is 1, so h is 0 and the dot is a one-pixel stroke from x to x+1.
  const int32_t h = std::max(1, rnd(state_.resX / kPlu)) / 2;
  job_.MoveToEx(job_.DC, at.x - h, at.y, nullptr);
  job_.LineTo(job_.DC, at.x + h + 1, at.y);
}

// The dash pattern continues across segments: residue, segmentIndex and dash keep the phase of the
// current pattern element between calls.
void hpgl_interpreter::styled_line(gdi::Point& from, gdi::Point to) {
  HpglState& s = state_;
  const double vx = to.x - from.x, vy = to.y - from.y;
  const double d = std::hypot(vx, vy);
  if (d == 0) return;
  // e is the pattern length in pixels. Mode 1 reads patternLength as millimetres (25.4 per inch).
  // Mode 0 reads it as a percentage of the P1–P2 diagonal.
  const double e = s.patternMode == 1 ? rnd(s.resX * s.patternLength / 25.4)
                                      : rnd(std::hypot(s.P2.x - s.P1.x, s.P2.y - s.P1.y) * s.patternLength / 100 *
                                            s.resX / kPlu);
  const gdi::Point start = from;
  // from is updated before the early returns, so the caller's position advances even when nothing
  // is drawn.
  from = to;
  job_.NoteExtent(to.x, to.y);
  // Line type 0 puts a dot only at each vertex. A zero pattern length just moves.
  if (s.lineType == 0 || e <= 0) {
    if (s.lineType == 0) dot(to);
    job_.MoveToEx(job_.DC, to.x, to.y, nullptr);
    return;
  }
  // f is the segment length as a percentage of the pattern. A 250-pixel segment with e = 100 gives
  // f = 250, so the pattern repeats two and a half times.
  const double f = d / e * 100;
  const double* row = kLineTypes[s.lineType - 1];
  double remaining = s.residue;
  s.residue = 0;
  while (remaining > 100) remaining -= 100;
  double position = 0;
  // A pattern element of zero length in every slot would never advance.
  for (int guard = 0; guard < 1 << 20; ++guard) {
    // When the current element is used up, the next element's length is loaded. Odd slots (1, 3,
    // ...) draw and even slots skip. The index wraps at a -1 entry or after slot 8.
    if (remaining < 0.01) {
      remaining += row[s.segmentIndex - 1];
      s.dash = s.segmentIndex % 2 == 1;
      ++s.segmentIndex;
      if (s.segmentIndex > 8 || row[s.segmentIndex - 1] < 0) s.segmentIndex = 1;
    }
    // An element that runs past the segment's end is cut there, and the part left over is saved in
    // residue for the next segment.
    if (position + remaining > f) {
      s.residue = position + remaining - f;
      remaining = f - position;
    }
    // A zero-length drawn element, the 0 entries in the table, becomes a dot.
    const bool zero = remaining < 0.01;
    position += remaining;
    const gdi::Point p{rnd(position / 100 * vx / d * e + start.x), rnd(position / 100 * vy / d * e + start.y)};
    if (!s.dash)
      job_.MoveToEx(job_.DC, p.x, p.y, nullptr);
    else if (!zero)
      job_.LineTo(job_.DC, p.x, p.y);
    else
      dot(p), job_.MoveToEx(job_.DC, p.x, p.y, nullptr);
    // The loop ends once the segment's end is reached. remaining is then zeroed so the next pass
    // loads a new element.
    if (position >= f) break;
    remaining = 0;
  }
}

// In polygon mode every move becomes a vertex that records the pen state. Otherwise a pen-down
// move starts the polyline at the old position if the polyline is empty.
void hpgl_interpreter::move_pen(user_point to) {
  HpglState& s = state_;
  if (s.polygonMode) {
    add_vertex(to, s.penDown);
  } else if (s.penDown) {
    if (s.polyline.empty()) s.polyline.push_back(s.penPos);
    s.polyline.push_back(to);
  }
  s.penPos = to;
}

void hpgl_interpreter::add_vertex(user_point p, bool down) {
  state_.polygon.push_back(p);
  state_.polygonDown.push_back(down);
}

// Vertices not yet counted form a new sub-polygon. A second call with no new vertices adds
// nothing.
void hpgl_interpreter::close_subpolygon() {
  HpglState& s = state_;
  int32_t counted = 0;
  for (int32_t c : s.polygonCounts) counted += c;
  const int32_t open = int32_t(s.polygon.size()) - counted;
  if (open > 0) s.polygonCounts.push_back(open);
}

void hpgl_interpreter::fill_polygon(int rule) {
  close_subpolygon();
  HpglState& s = state_;
  // Rule 1 fills by winding; any other value fills even-odd. Fill types 3 and 4 hatch, and type 4
  // adds a second pass at 90 degrees. Other types fill solid.
  if (s.polygon.size() < 2 || !page_ready()) return;
  if (s.fillType == 3 || s.fillType == 4) {
    hatch_polygon(rule, s.hatchAngle);
    if (s.fillType == 4) hatch_polygon(rule, s.hatchAngle + 90);
    return;
  }
  // The null pen stops the path fill from drawing an outline. select_pen at the end puts the
  // drawing pen back.
  job_.SelectObject(job_.DC, gdi::get_stock_object(gdi::StockObject::null_pen));
  select_brush();
  job_.SetPolyFillMode(job_.DC, rule == 1 ? gdi::poly_fill::winding : gdi::poly_fill::alternate);
  job_.BeginPath(job_.DC);
  size_t at = 0;
  for (int32_t count : s.polygonCounts) {
    // A one-vertex sub-polygon is skipped, but at still moves past it.
    if (count > 1) {
      const gdi::Point first = device(s.polygon[at]);
      job_.MoveToEx(job_.DC, first.x, first.y, nullptr);
      for (size_t i = at + 1; i < at + size_t(count); ++i) {
        const gdi::Point p = device(s.polygon[i]);
        job_.LineTo(job_.DC, p.x, p.y);
      }
      job_.CloseFigure(job_.DC);
    }
    at += size_t(count);
  }
  job_.EndPath(job_.DC);
  job_.FillPath(job_.DC);
  select_pen();
}

// Hatching is drawn as strokes of the pen, cut to the inside of the
// polygon buffer by the fill rule, so that every output shows the same
// lines whatever it makes of patterned brushes.
void hpgl_interpreter::hatch_polygon(int rule, double angle) {
  HpglState& s = state_;
  // The default spacing is 1% of the P1–P2 diagonal, in user units. fill_polygon has already
  // ensured there are at least two vertices, so turned[0] exists.
  double spacing = s.hatchSpacing > 0 ? s.hatchSpacing : std::hypot(s.P2.x - s.P1.x, s.P2.y - s.P1.y) / 100;
  const double c = std::cos(angle * kRad), sn = std::sin(angle * kRad);
  // Points turned so that the hatch lines run along x.
  std::vector<user_point> turned;
  for (const user_point& p : s.polygon) turned.push_back({p.x * c + p.y * sn, -p.x * sn + p.y * c});
  double lo = turned[0].y, hi = turned[0].y;
  for (const user_point& p : turned) lo = std::min(lo, p.y), hi = std::max(hi, p.y);
  // The number of scan lines is capped at 100,000, which also covers a spacing that is zero or
  // NaN.
  if (!(spacing > 0) || (hi - lo) / spacing > 100000) spacing = std::max((hi - lo) / 100000, 1e-9);
  std::vector<std::vector<user_point>> lines;
  struct crossing {
    double x;
    int dir;
  };
  // Scan lines fall on multiples of spacing, so hatches of neighbouring polygons line up.
  for (double y = std::ceil(lo / spacing) * spacing; y <= hi; y += spacing) {
    std::vector<crossing> xs;
    size_t at = 0;
    for (int32_t count : s.polygonCounts) {
      for (size_t i = 0; i < size_t(count); ++i) {
        const user_point& a = turned[at + i];
        const user_point& b = turned[at + (i + 1) % size_t(count)];
        // The half-open test counts a vertex lying exactly on the scan line only once.
        if ((a.y <= y) == (b.y <= y)) continue;
        xs.push_back({a.x + (y - a.y) / (b.y - a.y) * (b.x - a.x), b.y > a.y ? 1 : -1});
      }
      at += size_t(count);
    }
    std::sort(xs.begin(), xs.end(), [](const crossing& l, const crossing& r) { return l.x < r.x; });
    int winding = 0;
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
      winding += xs[i].dir;
      // Winding counts a span as inside while the running sum is non-zero. Even-odd uses the spans
      // between crossings 0–1, 2–3, and so on.
      const bool inside = rule == 1 ? winding != 0 : (i % 2) == 0;
      if (!inside) continue;
      const double x0 = xs[i].x, x1 = xs[i + 1].x;
      // The span ends are rotated back by the hatch angle into user coordinates.
      lines.push_back({{x0 * c - y * sn, x0 * sn + y * c}, {x1 * c - y * sn, x1 * sn + y * c}});
    }
  }
  for (const auto& line : lines) stroke_outline(line, false);
}

// Pen-up vertices are left out of the outline, except the first vertex of each sub-polygon, where
// the outline starts.
void hpgl_interpreter::edge_polygon() {
  close_subpolygon();
  HpglState& s = state_;
  if (s.polygon.size() < 2) return;
  size_t at = 0;
  for (int32_t count : s.polygonCounts) {
    std::vector<user_point> outline;
    for (size_t i = at; i < at + size_t(count); ++i)
      if (s.polygonDown[i] || i == at) outline.push_back(s.polygon[i]);
    stroke_outline(outline, true);
    at += size_t(count);
  }
}

// The radius and start angle come from the pen's position relative to the centre. The points go
// through move_pen, so they join the polyline or the polygon buffer.
void hpgl_interpreter::arc(user_point centre, double sweep, double chord) {
  HpglState& s = state_;
  const double dx = s.penPos.x - centre.x, dy = s.penPos.y - centre.y;
  const double r = std::hypot(dx, dy);
  const double a0 = std::atan2(dy, dx) / kRad;
  for (double a : sweep_angles(a0, sweep, chord)) move_pen({centre.x + r * std::cos(a * kRad), centre.y + r * std::sin(a * kRad)});
  // The pen ends exactly at start plus sweep, modulo 360. A full 360-degree sweep brings it back
  // to where it started.
  const double end = a0 + std::fmod(sweep, 360.0);
  s.penPos = {centre.x + r * std::cos(end * kRad), centre.y + r * std::sin(end * kRad)};
}

// The circle is drawn around the pen, which does not move. In polygon mode the circle becomes its
// own sub-polygon, closed on both sides.
void hpgl_interpreter::circle(double radius, double chord) {
  HpglState& s = state_;
  const user_point centre = s.penPos;
  std::vector<user_point> pts{{centre.x + radius, centre.y}};
  for (double a : sweep_angles(0, 360, chord)) pts.push_back({centre.x + radius * std::cos(a * kRad), centre.y + radius * std::sin(a * kRad)});
  if (s.polygonMode) {
    close_subpolygon();
    for (const user_point& p : pts) add_vertex(p, true);
    close_subpolygon();
  } else {
    flush_polyline();
    stroke_outline(pts, true);
  }
}

void hpgl_interpreter::rectangle(user_point a, user_point b, bool fill) {
  HpglState& s = state_;
  flush_polyline();
  // The pen position is unchanged. Corners run from a through (a.x, b.y), b and (b.x, a.y).
  const std::vector<user_point> pts{a, {a.x, b.y}, b, {b.x, a.y}};
  if (!fill) {
    stroke_outline(pts, true);
    return;
  }
  // The filled rectangle goes through the polygon buffer, where a following
  // EP finds it.
  s.polygon.clear(), s.polygonDown.clear(), s.polygonCounts.clear();
  for (const user_point& p : pts) add_vertex(p, true);
  add_vertex(a, true);
  fill_polygon(0);
}

// m is the upper-case mnemonic and raw is the text after it, which is used only in log messages.
// The result is good_, so a page that cannot be opened stops the input.
bool hpgl_interpreter::execute(const std::string& m, const std::vector<double>& p, std::string_view raw) {
  HpglState& s = state_;
  const size_t n = p.size();
  auto pairs = [&](bool relative) {
    // A trailing parameter without a partner is ignored.
    for (size_t i = 0; i + 1 < n; i += 2) {
      user_point to{p[i], p[i + 1]};
      if (relative) to = {s.penPos.x + to.x, s.penPos.y + to.y};
      move_pen(to);
    }
  };
  if (m == "IN") {
    flush_polyline();
    if (!page_ready()) return false;
    initialize();
  } else if (m == "PA" || m == "PR") {
    // PA and PR set the mode that later PD and PU follow. crPoint is set here for CP.
    s.relative = m == "PR";
    pairs(s.relative);
    s.crPoint = s.penPos;
  } else if (m == "PD") {
    s.penDown = true;
    pairs(s.relative);
  } else if (m == "PU") {
    // The polyline is flushed before the pen lifts, so the line drawn so far is stroked.
    flush_polyline();
    s.penDown = false;
    pairs(s.relative);
  } else if (m == "SP") {
    flush_polyline();
    const int32_t pen = n > 0 ? rnd(p[0]) : 0;
    if (pen < 0 || pen >= int32_t(s.pens.size()))
      log_error("pen out of range: " + std::to_string(pen));
    else
      s.currentPen = pen;
  } else if (m == "PW") {
    flush_polyline();
    // PW is in millimetres, at 40 plotter units per millimetre. 0.35 mm at 600 dpi gives 0.35 × 40
    // × 600/1016 ≈ 8 pixels.
    const int32_t width = rnd((n > 0 ? p[0] : 0) * 40 * std::min(s.resX, s.resY) / kPlu);
    // With exactly one parameter every pen gets the width. With two, only the pen named in p[1]
    // does.
    if (n == 1) {
      for (pen_entry& e : s.pens) e.width = width;
    } else {
      const int32_t pen = n > 1 ? rnd(p[1]) : 0;
      if (pen >= 0 && pen < int32_t(s.pens.size())) s.pens[size_t(pen)].width = width;
    }
  } else if (m == "PC") {
    flush_polyline();
    const int32_t pen = n > 0 ? rnd(p[0]) : -1;
    if (n < 4)
      log_error("PC default");
    else if (pen >= 0 && pen < int32_t(s.pens.size()))
      s.pens[size_t(pen)].color = gdi::rgb(uint8_t(rnd(p[1])), uint8_t(rnd(p[2])), uint8_t(rnd(p[3])));
  } else if (m == "IP" || m == "IR") {
    // IR parameters are percentages of the frame. IR 10,10 on an 8636-wide frame puts P1.x at
    // 863.6.
    const double fx = s.frameWidth / 720.0 * kPlu, fy = s.frameHeight / 720.0 * kPlu;
    const double kx = m == "IR" ? fx / 100 : 1, ky = m == "IR" ? fy / 100 : 1;
    if (n < 2) {
      s.P1 = {};
      s.P2 = {fx, fy};
      if (m == "IR") compute_scaling();
      return true;
    }
    const user_point old = s.P1;
    s.P1 = {p[0] * kx, p[1] * ky};
    if (n >= 4)
      s.P2 = {p[2] * kx, p[3] * ky};
    else
      s.P2 = {s.P2.x + s.P1.x - old.x, s.P2.y + s.P1.y - old.y};
    compute_scaling();
  } else if (m == "SC") {
    if (n == 0) {
      // This restores plotter-unit scale but leaves the origin and scaling type as they are.
      s.scaleX = s.resX / kPlu;
      s.scaleY = -s.resY / kPlu;
    } else if (n >= 4 && (n < 5 || rnd(p[4]) == 0)) {
      s.scalingType = 0;
      s.Xmin = p[0], s.Xmax = p[1], s.Ymin = p[2], s.Ymax = p[3];
      compute_scaling();
    } else {
      log_error("SC type " + std::to_string(n >= 5 ? rnd(p[4]) : -1));
    }
  } else if (m == "CI") {
    if (n > 0) circle(p[0], chord_of(p, 1));
  } else if (m == "AA" || m == "AR") {
    if (n >= 3) {
      const user_point c = m == "AA" ? user_point{p[0], p[1]} : user_point{s.penPos.x + p[0], s.penPos.y + p[1]};
      arc(c, p[2], chord_of(p, 3));
    }
  } else if (m == "BZ" || m == "BR") {
    // Each group of six parameters is one cubic Bézier from the pen, drawn as 16 points. For BR
    // the control points are relative to that curve's start.
    for (size_t i = 0; i + 5 < n; i += 6) {
      const user_point a = s.penPos;
      user_point c[3] = {{p[i], p[i + 1]}, {p[i + 2], p[i + 3]}, {p[i + 4], p[i + 5]}};
      if (m == "BR")
        for (user_point& q : c) q = {a.x + q.x, a.y + q.y};
      for (int k = 1; k <= 16; ++k) {
        const double t = k / 16.0, u = 1 - t;
        move_pen({u * u * u * a.x + 3 * u * u * t * c[0].x + 3 * u * t * t * c[1].x + t * t * t * c[2].x,
                  u * u * u * a.y + 3 * u * u * t * c[0].y + 3 * u * t * t * c[1].y + t * t * t * c[2].y});
      }
    }
  } else if (m == "EA" || m == "ER" || m == "RA" || m == "RR") {
    if (n >= 2) {
      // A second letter R means relative coordinates (ER, RR). A first letter R means a filled
      // rectangle (RA, RR).
      const bool rel = m[1] == 'R';
      const user_point b = rel ? user_point{s.penPos.x + p[0], s.penPos.y + p[1]} : user_point{p[0], p[1]};
      rectangle(s.penPos, b, m[0] == 'R');
    }
  } else if (m == "EW" || m == "WG") {
    if (n >= 3) {
      flush_polyline();
      const user_point c = s.penPos;
      const double r = p[0], start = p[1], sweep = p[2];
      // The wedge runs from the centre out to the start angle, along the arc, and closes back to
      // the centre. WG goes through the polygon buffer so a later EP can outline it.
      std::vector<user_point> pts{c, {c.x + r * std::cos(start * kRad), c.y + r * std::sin(start * kRad)}};
      for (double a : sweep_angles(start, sweep, chord_of(p, 3)))
        pts.push_back({c.x + r * std::cos(a * kRad), c.y + r * std::sin(a * kRad)});
      if (m == "EW") {
        stroke_outline(pts, true);
      } else {
        s.polygon.clear(), s.polygonDown.clear(), s.polygonCounts.clear();
        for (const user_point& q : pts) add_vertex(q, true);
        fill_polygon(0);
      }
      s.polygonMode = false;
    }
  } else if (m == "LT") {
    flush_polyline();
    // A new line type restarts the dash pattern at its first element.
    s.residue = 0, s.segmentIndex = 1;
    const int32_t previous = s.lineType;
    if (n == 0) {
      s.lineType = -100;
    } else {
      // 99 brings back the line type that was active before the last LT, so two LT99 commands in a
      // row switch back and forth.
      s.lineType = rnd(p[0]) == 99 ? s.previousLineType : std::clamp(rnd(p[0]), -8, 8);
      if (n >= 2) s.patternLength = std::clamp(p[1], 0.0, 1e6);
      if (n >= 3) s.patternMode = std::clamp(rnd(p[2]), 0, 1);
    }
    s.previousLineType = previous;
  } else if (m == "FT") {
    s.fillType = n > 0 ? rnd(p[0]) : 1;
    s.hatchSpacing = n > 1 ? std::fabs(p[1]) : 0;
    s.hatchAngle = n > 2 ? p[2] : 0;
    if (s.fillType != 1 && s.fillType != 2 && s.fillType != 3 && s.fillType != 4) {
      log_error("Unsupported fill type: " + std::to_string(s.fillType));
      s.fillType = 1;
    }
  } else if (m == "PM") {
    // Mode 0 starts a buffer whose first vertex is the current pen position. Mode 1 closes a
    // sub-polygon. Mode 2 closes it and leaves polygon mode.
    const int32_t mode = n > 0 ? rnd(p[0]) : 0;
    if (mode == 0) {
      flush_polyline();
      s.polygon.clear(), s.polygonDown.clear(), s.polygonCounts.clear();
      s.polygonMode = true;
      add_vertex(s.penPos, s.penDown);
    } else if (mode == 1) {
      close_subpolygon();
    } else if (mode == 2) {
      close_subpolygon();
      s.polygonMode = false;
    }
  } else if (m == "FP") {
    flush_polyline();
    fill_polygon(n > 0 ? std::clamp(rnd(p[0]), 0, 1) : 0);
  } else if (m == "EP") {
    flush_polyline();
    edge_polygon();
  } else if (m == "PG") {
    flush_polyline();
    // The page ends only if one is open. The next drawing command reopens it through page_ready.
    if (page_open_) {
      page_open_ = false;
      if (!job_.FinishPage(false)) return false;
    }
  } else if (m == "DI") {
    // Fewer than two parameters give the default direction, run 1 and rise 0, which is horizontal.
    s.labelRun = n >= 2 ? std::clamp(p[0], -32768.0, 32767.0) : 1;
    s.labelRise = n >= 2 ? std::clamp(p[1], -32768.0, 32767.0) : 0;
    s.crPoint = s.penPos;
  } else if (m == "LO") {
    s.labelOrigin = n > 0 ? rnd(p[0]) : 0;
    s.crPoint = s.penPos;
  } else if (m == "CP") {
    // Moves by character cells: spaces along the label direction, lines
    // across it.
    flush_polyline();
    // A cell is 1/pitch inch in plotter units. A line is 5/3 of a cell with 20% extra spacing.
    const double cell = kPlu / s.pitch, line = cell * 5 / 3 * 1.2;
    const double a = std::atan2(s.labelRise, s.labelRun);
    if (n >= 2) {
      const double along = p[0] * cell, across = p[1] * line;
      s.penPos = {s.penPos.x + std::cos(a) * along - std::sin(a) * across,
                  s.penPos.y + std::sin(a) * along + std::cos(a) * across};
    } else {
      // With no parameters the pen goes back to crPoint and moves one line across the label
      // direction, like a carriage return followed by a line feed.
      s.penPos = s.crPoint;
      s.penPos = {s.penPos.x + std::sin(a) * line, s.penPos.y - std::cos(a) * line};
      s.crPoint = s.penPos;
    }
    if (s.penDown && !s.polygonMode) s.polyline.push_back(s.penPos);
  } else if (m == "DT") {
    // Read with the command itself.
  } else if (m == "CO" || m == "MC" || m == "WU" || m == "TD" || m == "RP" || m == "BP" || m == "PS") {
    // Accepted without effect on drawing.
  } else {
    log_error(m + std::string(raw));
  }
  return good_;
}

void hpgl_interpreter::label(std::string text) {
  HpglState& s = state_;
  if (!page_ready()) return;
  const bool down = s.penDown;
  gdi::LogFont lf;
  // The font height is 5/3 of the cell width. The negative value asks for character height rather
  // than cell height.
  lf.height = -rnd(1 / s.pitch * 5 / 3 * s.resY);
  lf.width = rnd(s.resX / s.pitch);
  int32_t angle = 0;
  if (s.labelRun != 1 || s.labelRise != 0) {
    if (s.labelRun == 0)
      angle = s.labelRise >= 0 ? 900 : 2700;
    else
      angle = rnd(std::atan(s.labelRise / s.labelRun) / kRad * 10) + (s.labelRun < 0 ? 1800 : 0);
  }
  lf.escapement = lf.orientation = angle;
  lf.pitch_and_family = 1;  // fixed pitch
  lf.face_name = "Courier New";
  const gdi::Handle font = job_.CreateFontIndirect(lf);
  if (!font) return;
  job_.SelectObject(job_.DC, font);
  if (font_) gdi::delete_object(font_);
  font_ = font;
  job_.SetTextAlign(job_.DC, gdi::text_align::top | gdi::text_align::left);
  job_.SetTextColor(job_.DC, s.pens[size_t(s.currentPen)].color);
  gdi::TextMetric tm;
  job_.GetTextMetrics(job_.DC, tm);
  const double a = angle / 10.0 * kRad;
  auto to_user = [&](double x, double y) {
    return user_point{(x - s.originX) / s.scaleX, (y - s.originY) / s.scaleY};
  };
  size_t at = 0;
  // Text is split at the control characters that move the pen. Other characters below 32, except
  // ESC, are dropped. The <= comparison lets empty text still pass once.
  while (at <= text.size()) {
    // Control characters that neither print nor move are dropped.
    std::string run;
    size_t i = at;
    for (; i < text.size(); ++i) {
      const uint8_t c = uint8_t(text[i]);
      if (c == 8 || c == 9 || c == 10 || c == 13 || c == 14 || c == 15) break;
      if (c < 32 && c != 27) continue;
      run += char(c);
    }
    const gdi::Point start = device(s.penPos);
    if (!run.empty()) {
      gdi::Size extent;
      job_.GetTextExtentPoint32A(job_.DC, run, extent);
      // q, a quarter of the font height, offsets origins 11 to 19 away from the text.
      const int32_t q = rnd(std::abs(lf.height) / 4.0);
      double h = 0, v = tm.ascent;
      // h is measured from the left edge: origins 1–3 place the text at its left edge, 4–6 at its
      // centre and 7–9 at its right edge.
      switch (s.labelOrigin) {
        case 0: case 1: case 2: case 3: case 21: break;
        case 4: case 5: case 6: case 14: case 15: case 16: h = extent.cx / 2.0; break;
        case 7: case 8: case 9: h = extent.cx; break;
        case 11: case 12: case 13: h = -q; break;
        case 17: case 18: case 19: h = extent.cx + q; break;
        default: log_error("LO=" + std::to_string(s.labelOrigin));
      }
      // The default v of ascent puts the reference on the baseline, because text is aligned by its
      // top. 2, 5 and 8 use the middle, and 3, 6 and 9 the top.
      switch (s.labelOrigin) {
        case 2: case 5: case 8: case 12: case 15: case 18: v = tm.ascent / 2.0; break;
        case 11: case 14: case 17: v = tm.ascent + q; break;
        case 13: case 16: case 19: v = -q; break;
        case 3: case 6: case 9: v = 0; break;
        default: break;
      }
      // The offsets are rotated by the label angle. Device y grows downward, hence the signs.
      const int32_t x = start.x - rnd(std::cos(a) * h) - rnd(std::sin(a) * v);
      const int32_t y = start.y + rnd(std::sin(a) * h) - rnd(std::cos(a) * v);
      job_.TextOutA(job_.DC, x, y, run);
      job_.NoteExtent(x + extent.cx, y + extent.cy);
      // The pen advances by the run's width along the label direction.
      s.penPos = to_user(rnd(start.x + std::cos(a) * extent.cx), rnd(start.y - std::sin(a) * extent.cx));
    }
    if (i >= text.size()) break;
    const uint8_t c = uint8_t(text[i]);
    // Code 10 moves one text line across the label direction and sets crPoint. Code 13 goes back
    // to crPoint.
    if (c == 10) {
      const gdi::Point p = device(s.penPos);
      s.penPos = to_user(p.x + rnd(std::sin(a) * tm.height), p.y + rnd(std::cos(a) * tm.height));
      s.crPoint = s.penPos;
    } else if (c == 13) {
      s.penPos = s.crPoint;
    }
    at = i + 1;
  }
  // The polyline is cleared so the next pen-down line does not join the text.
  s.penDown = down;
  s.polyline.clear();
}

// New input is added to rest. Whatever cannot be completed yet stays in rest for the next call.
bool hpgl_interpreter::RunHpgl(std::string_view input, std::string& rest) {
  rest.append(input);
  size_t at = 0;
  bool ok = true;
  while (ok) {
    while (at < rest.size() && !letter(rest[at]) && rest[at] != '\033') ++at;
    if (at >= rest.size()) break;
    const size_t start = at;
    if (rest[at] == '\033') {
      // Escapes (a PCL reset, a universal exit) carry nothing for the plot.
      size_t e = at + 1;
      while (e < rest.size() && !(rest[e] >= 'A' && rest[e] <= 'Z')) ++e;
      if (e >= rest.size()) break;
      at = e + 1;
      continue;
    }
    if (at + 1 >= rest.size()) break;
    std::string m{char(std::toupper(uint8_t(rest[at]))), char(std::toupper(uint8_t(rest[at + 1])))};
    size_t e = at + 2;
    if (m == "LB") {
      // A label without its terminator waits for more input and is not drawn in part.
      const size_t end = rest.find(char(state_.labelTerminator), e);
      if (end == std::string::npos) break;
      flush_polyline();
      std::string text = rest.substr(e, end - e);
      // With terminator mode 0 the terminator is printed as part of the label.
      if (state_.terminatorMode == 0) text += char(state_.labelTerminator);
      label(std::move(text));
      at = end + 1;
      ok = good_;
      continue;
    }
    bool terminator_given = false;
    if (m == "DT") {
      if (e >= rest.size()) break;
      const char c = rest[e];
      // The character right after DT becomes the terminator, unless it is one that ends the
      // command. In that case the default is restored.
      if (c != 0 && c != 5 && c != '\033' && c != ';') {
        state_.labelTerminator = uint8_t(c);
        terminator_given = true;
        ++e;
      } else {
        state_.labelTerminator = 3;
      }
    }
    if (m == "CO") {
      while (e < rest.size() && number_char(rest[e])) ++e;
      // A quoted comment is skipped whole. An unclosed quote waits for more input.
      if (e < rest.size() && rest[e] == '"') {
        const size_t q = rest.find('"', e + 1);
        if (q == std::string::npos) break;
        e = q + 1;
      }
    }
    const size_t numbers = e;
    while (e < rest.size() && number_char(rest[e])) ++e;
    // Parameters that reach the end of the buffer may still be growing, so the command waits.
    // Finish supplies the closing ";".
    if (e >= rest.size()) break;
    const std::vector<double> params =
        m == "CO" ? std::vector<double>{} : parse_numbers(std::string_view(rest).substr(numbers, e - numbers));
    // The mode parameter counts only when an explicit terminator was given. Otherwise it is 1.
    if (m == "DT") state_.terminatorMode = terminator_given && !params.empty() ? rnd(params[0]) : 1;
    std::string_view raw = std::string_view(rest).substr(start + 2, e - start - 2);
    ok = execute(m, params, raw);
    at = e < rest.size() && rest[e] == ';' ? e + 1 : e;
  }
  // Only consumed text is removed. A partial command stays at the front of rest.
  rest.erase(0, at);
  // A command that never ends (digits without end, a label without its
  // terminator) is not kept without limit.
  if (rest.size() > kMaxPending) {
    log_error("incomplete command dropped");
    rest.clear();
  }
  return ok;
}

bool hpgl_interpreter::Finish() {
  flush_polyline();
  // A flush that never opened a page still reports good_.
  if (!page_open_) return good_;
  page_open_ = false;
  return job_.FinishPage(false) && good_;
}

// Leading blanks and semicolons are skipped, and IN or BP must be followed by ";" or a line break.
// " IN;" matches and "INIT" does not.
bool LooksLikeHpgl(std::string_view head) {
  size_t i = 0;
  while (i < head.size() && (std::isspace(uint8_t(head[i])) || head[i] == ';')) ++i;
  head.remove_prefix(i);
  if (head.size() < 3) return false;
  const std::string m{char(std::toupper(uint8_t(head[0]))), char(std::toupper(uint8_t(head[1])))};
  return (m == "IN" || m == "BP") && (head[2] == ';' || head[2] == '\n' || head[2] == '\r');
}

namespace {

class hpgl_reader final : public job::page_language_reader {
 public:
  explicit hpgl_reader(job::zt_job& job) : interpreter_(job) {}
  bool Feed(std::string_view data) override { return interpreter_.RunHpgl(data, rest_); }
  bool Finish() override {
    // What is left ends the stream: a final command without ";" runs.
    const bool ok = rest_.empty() || interpreter_.RunHpgl(";", rest_);
    return interpreter_.Finish() && ok;
  }

 private:
  hpgl_interpreter interpreter_;
  std::string rest_;
};

job::page_language_maker& earlier_maker() {
  // This holds the maker that was registered before HP-GL, for chaining.
  static job::page_language_maker maker = nullptr;
  return maker;
}

}  // namespace

std::unique_ptr<job::page_language_reader> MakeHpglReader(job::zt_job& job) {
  return std::make_unique<hpgl_reader>(job);
}

void RegisterHpgl() {
  earlier_maker() = job::FindPageLanguageMaker();
  // The new maker claims heads that look like HP-GL and passes every other head to the maker
  // registered before it.
  job::RegisterPageLanguageMaker([](job::zt_job& job, std::string_view head) -> std::unique_ptr<job::page_language_reader> {
    if (LooksLikeHpgl(head)) return MakeHpglReader(job);
    const job::page_language_maker earlier = earlier_maker();
    return earlier ? earlier(job, head) : nullptr;
  });
}

}  // namespace tessara::hpgl
