#include "engine/languages/hpgl/hpgl.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "engine/languages/hpgl/hpgl_internal.h"
#include "engine/languages/pcl/pcl_converter.h"
#include "engine/languages/pcl/pcl_parser.h"
#include "engine/languages/pcl/pcl_softfonts.h"
#include "engine/shell/variables.h"

namespace tessara::hpgl {

std::vector<double> ParseNumbers(std::string_view text) {
  std::vector<double> out;
  std::string token;
  auto finish = [&] {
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

namespace {

// An incomplete command (a run of digits without end, a label without its
// terminator) is dropped once it grows past this.
constexpr size_t kMaxPending = size_t(1) << 20;

double chord_of(const std::vector<double>& p, size_t index) {
  return p.size() > index ? std::clamp(std::fabs(p[index]), 0.5, 180.0) : 5.0;
}

// Points along a sweep: the count is bounded by the chord (at least 0.5
// degree) and a sweep beyond a full turn only repeats the circle.
std::vector<double> sweep_angles(double start, double sweep, double chord) {
  std::vector<double> out;
  const double span = std::min(std::fabs(sweep), 360.0);
  if (span == 0) return out;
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

// The angle from a to b in degrees, 0..360.
double direction(user_point a, user_point b) {
  double d = std::atan2(b.y - a.y, b.x - a.x) / kRad;
  return d < 0 ? d + 360 : d;
}

// One number of an encoded polyline.
double decode_number(std::string_view text, size_t& pos, bool seven_bit) {
  int64_t value = 0, multiplier = 1;
  for (;;) {
    if (pos >= text.size()) return 0;
    const int c = uint8_t(text[pos++]);
    if (seven_bit ? c >= 95 : c >= 191) {
      value += (c - (seven_bit ? 95 : 191)) * multiplier;
      break;
    }
    if (c < 63) continue;  // white space and other fill between the digits
    value += (c - 63) * multiplier;
    multiplier *= seven_bit ? 32 : 64;
    // More digits than any coordinate needs: the rest of the number is
    // read but no longer counted.
    if (multiplier > (int64_t(1) << 40)) multiplier = int64_t(1) << 40;
  }
  const int64_t half = value / 2;
  return double(value % 2 ? -half : half);
}

}  // namespace

double DecodePolylineNumber(std::string_view text, size_t& pos, bool sevenBit) {
  return decode_number(text, pos, sevenBit);
}

hpgl_interpreter::hpgl_interpreter(job::zt_job& job) : job_(job) {
  set_defaults();
  default_pens();
}

hpgl_interpreter::~hpgl_interpreter() = default;

void hpgl_interpreter::log_error(const std::string& text) { job::JobDebugLog(job_, "HPGL error: " + text); }

void hpgl_interpreter::SetSink(std::function<void(draw_op&&)> sink, std::function<bool()> ready) {
  sink_ = std::move(sink);
  ready_ = std::move(ready);
}

static bool same_pen(const pen_spec& a, const pen_spec& b) {
  return a.color == b.color && a.width == b.width && a.end == b.end && a.join == b.join && a.miter == b.miter;
}

// Strokes in the same pen, one after another, go out as one path of many
// figures: a plot of separate vectors is then one drawing per pen, not one
// per vector.
void hpgl_interpreter::emit(draw_op&& op) {
  constexpr size_t kMaxBatch = 8192;
  if (op.kind == draw_op::stroke && batch_ && same_pen(batch_->pen, op.pen) &&
      batch_->points.size() + op.points.size() <= kMaxBatch) {
    batch_->points.insert(batch_->points.end(), op.points.begin(), op.points.end());
    batch_->verbs.insert(batch_->verbs.end(), op.verbs.begin(), op.verbs.end());
    return;
  }
  flush_batch();
  if (op.kind == draw_op::stroke) {
    batch_ = std::move(op);
    return;
  }
  deliver(op);
}

void hpgl_interpreter::flush_batch() {
  if (!batch_) return;
  draw_op op = std::move(*batch_);
  batch_.reset();
  deliver(op);
}

namespace {

// Whether a drawing leaves ink: clips do not, nor anything in white, nor a
// line that stays on one device point with flat ends.
bool inks(const draw_op& op) {
  switch (op.kind) {
    case draw_op::clip: return false;
    case draw_op::stroke: {
      const bool moves = std::any_of(op.points.begin(), op.points.end(),
                                     [&](const gdi::Point& p) { return p.x != op.points[0].x || p.y != op.points[0].y; });
      return (moves || (!op.points.empty() && op.pen.end != 1)) && op.pen.color != gdi::white;
    }
    case draw_op::text: return !op.text8.empty() || !op.text16.empty();
    default: return !op.brush.dib.empty() || op.brush.color != gdi::white;
  }
}

}  // namespace

void hpgl_interpreter::deliver(draw_op& op) {
  marked_ = marked_ || inks(op);
  if (sink_)
    sink_(std::move(op));
  else
    PlayDrawOp(job_, job_.DC, op);
}

bool hpgl_interpreter::page_ready() {
  if (sink_) {
    if (ready_ && !ready_()) good_ = false;
    return good_;
  }
  if (page_open_) return true;
  if (!good_ || !job_.EnsureOpen() || !job_.DC) {
    good_ = false;
    return false;
  }
  page_open_ = true;
  HpglState& s = state_;
  gdi::Point off;
  const int32_t offX = job_.Escape(job_.DC, 13, {}, &off) > 0 ? off.x : 0;
  const int32_t offY = job_.Escape(job_.DC, 13, {}, &off) > 0 ? off.y : 0;
  const int32_t resX = std::max(1, job_.GetDeviceCaps(job_.DC, gdi::caps::logpixelsx));
  const int32_t resY = std::max(1, job_.GetDeviceCaps(job_.DC, gdi::caps::logpixelsy));
  const int32_t width = job_.GetDeviceCaps(job_.DC, gdi::caps::physicalwidth);
  const int32_t height = job_.GetDeviceCaps(job_.DC, gdi::caps::physicalheight);
  const bool changed = offX != s.offX || offY != s.offY || resX != s.resX || resY != s.resY ||
                       width != s.pageWidth || height != s.pageHeight || s.frameWidth == 0;
  s.offX = offX, s.offY = offY, s.resX = resX, s.resY = resY, s.pageWidth = width, s.pageHeight = height;
  job_.SetBkMode(job_.DC, gdi::bk_mode::transparent);
  if (changed) {
    // A plot file is drawn as a plotter draws it: the picture frame is the
    // printable area, the origin at its lower-left corner, so a page-sized
    // plot fits its page.
    const int32_t printable_w = job_.GetDeviceCaps(job_.DC, gdi::caps::horzres);
    const int32_t printable_h = job_.GetDeviceCaps(job_.DC, gdi::caps::vertres);
    s.frameWidth = rnd(double(printable_w > 0 ? printable_w : s.pageWidth - 2 * offX) / s.resX * 720);
    s.frameHeight = std::max(0, rnd(double(printable_h > 0 ? printable_h : s.pageHeight - 2 * offY) / s.resY * 720));
    s.anchorX = double(offX) / s.resX, s.anchorY = double(offY) / s.resY;
    // What the plot set before its first drawing (pens, moves, fonts) stays.
    set_geometry();
  }
  frame_clip();
  return true;
}

void hpgl_interpreter::EnterHpglMode(const pcl_entry& e) {
  HpglState& s = state_;
  s.resX = std::max(1, e.resX), s.resY = std::max(1, e.resY);
  s.offX = e.offX, s.offY = e.offY;
  s.pageWidth = e.pageWidth, s.pageHeight = e.pageHeight;
  s.pageLeft = e.pageLeft, s.pageTop = e.pageTop;
  s.frameWidth = e.frameWidth > 0 ? e.frameWidth : rnd((double(s.pageWidth) / s.resX - 2 * s.pageLeft) * 720);
  s.frameHeight = e.frameHeight > 0 ? e.frameHeight : std::max(0, rnd((double(s.pageHeight) / s.resY - 1) * 720));
  s.anchorX = e.anchorX, s.anchorY = e.anchorY;
  s.plotSizeX = e.plotSizeX, s.plotSizeY = e.plotSizeY;
  // A plot that never sends IN still starts from a frame of this page.
  if (!entered_) set_geometry();
  entered_ = true;
  if (e.penAtCursor && s.scaleX != 0 && s.scaleY != 0) {
    flush_polyline();
    s.penPos = user(s.resX * (e.cursorX + s.pageLeft) - s.offX, s.resY * (e.cursorY + s.pageTop) - s.offY);
  }
  // The plot draws inside its picture frame only.
  try {
    frame_clip();
  } catch (const std::exception&) {
    log_error("HPGL exception");
  }
}

void hpgl_interpreter::frame_clip() {
  const HpglState& s = state_;
  draw_op op;
  op.kind = draw_op::clip;
  op.has_rect = true;
  const int32_t left = rnd(s.resX * (s.anchorX + s.pageLeft)) - s.offX;
  const int32_t top = rnd(s.resY * (s.anchorY + s.pageTop)) - s.offY;
  op.rect = {left, top, left + rnd(s.frameWidth / 720.0 * s.resX), top + rnd(s.frameHeight / 720.0 * s.resY)};
  emit(std::move(op));
}

void hpgl_interpreter::set_defaults() {
  HpglState& s = state_;
  s.lineType = -100, s.patternLength = 4, s.patternMode = 0, s.residue = 0, s.dash = true, s.segmentIndex = 1;
  s.lineEnd = 1, s.lineJoin = 1, s.miterLimit = 5;
  s.fillType = 1, s.fillOption = 0, s.hatchAngle = 0, s.hatchSpacing = 0;
  s.fonts[0] = s.fonts[1] = font_def{};
  s.labelTerminator = 3, s.terminatorMode = 1, s.labelMode = 0;
  s.labelRun = 1, s.labelRise = 0;
  s.charFillMode = 0, s.edgePen = -1;
  s.labelOrigin = 1;
  s.relative = false;
  s.polygon.clear(), s.polygonDown.clear(), s.polygonCounts.clear(), s.polyline.clear();
  for (raster_fill& f : s.rasterFills) f = {};
  s.screenType = 0;
  s.charWidth = s.charHeight = 0;
  s.currentFont = 0;
  s.transparency = 1;
  s.crPoint = s.penPos;
}

// The frame's place and the default scaling; P1 and P2 at the frame's
// corners.
void hpgl_interpreter::set_geometry() {
  HpglState& s = state_;
  s.originX = rnd(s.resX * (s.anchorX + s.pageLeft) - s.offX);
  s.originY = rnd((turned_frame_height() / 720.0 + s.anchorY + s.pageTop) * s.resY - s.offY);
  s.scaleX = s.plotSizeX > 0 ? turned_frame_width() / 720.0 / s.plotSizeX * s.resX / kPlu : s.resX / kPlu;
  s.scaleY = -(s.plotSizeY > 0 ? turned_frame_height() / 720.0 / s.plotSizeY * s.resY / kPlu : s.resY / kPlu);
  s.P1 = {};
  s.P2 = {turned_frame_width() / 720.0 * kPlu, turned_frame_height() / 720.0 * kPlu};
  s.scalingType = -1;
}

void hpgl_interpreter::default_pens() {
  static constexpr gdi::ColorRef kColors[8] = {0xFFFFFF, 0x000000, 0x0000FF, 0x00FF00,
                                               0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00};
  for (size_t i = 0; i < state_.pens.size(); ++i) {
    state_.pens[i].width = -32000;
    if (i < 8) state_.pens[i].color = kColors[i];
  }
}

void hpgl_interpreter::initialize() {
  HpglState& s = state_;
  s.rotation = 0;
  s.symbol = 0;
  set_geometry();
  s.penPos = {};
  set_defaults();
  frame_clip();
  default_pens();
  s.polygonMode = false;
  s.penDown = false;
  s.crPoint = s.penPos;
}

void hpgl_interpreter::compute_scaling() {
  HpglState& s = state_;
  if (s.penDown) flush_polyline();
  const gdi::Point kept = device(s.penPos);
  const double frameX = rnd(s.resX * (s.anchorX + s.pageLeft) - s.offX);
  const double frameY = rnd(s.resY * (s.anchorY + s.pageTop) + s.resY * turned_frame_height() / 720.0 - s.offY);
  const double ux = s.resX / kPlu, uy = s.resY / kPlu;
  if (s.scalingType == 0 || s.scalingType == 1) {
    if (s.Xmax == s.Xmin || s.Ymax == s.Ymin) return;
    s.scaleX = (s.P2.x - s.P1.x) / (s.Xmax - s.Xmin) / kPlu * s.resX;
    s.scaleY = -(s.P2.y - s.P1.y) / (s.Ymax - s.Ymin) / kPlu * s.resY;
    double extraX = 0, extraY = 0;
    if (s.scalingType == 1) {
      const double ax = std::fabs(s.scaleX), ay = std::fabs(s.scaleY);
      if (ax > ay) {
        extraX = (s.Xmax - s.Xmin) * (ax - ay) * s.isoLeft / 100;
        s.scaleX = std::copysign(ay, s.scaleX);
      } else {
        extraY = (s.Ymax - s.Ymin) * (ay - ax) * s.isoBottom / 100;
        s.scaleY = std::copysign(ax, s.scaleY);
      }
    }
    s.originX = rnd(frameX + s.P1.x * ux - s.Xmin * s.scaleX) + rnd(extraX);
    s.originY = rnd(-uy * s.P1.y - s.scaleY * s.Ymin + frameY) - rnd(extraY);
  } else if (s.scalingType == 2) {
    s.originX = rnd(s.P1.x * ux - s.Xmin * s.scaleX + frameX);
    s.originY = rnd(-uy * s.P1.y - s.Ymin * s.scaleY + frameY);
  }
  s.penPos = s.scaleX != 0 && s.scaleY != 0 ? user(kept.x, kept.y) : user_point{};
}

gdi::Point hpgl_interpreter::device(user_point p) const {
  if (state_.rotation == 0)
    return {rnd(p.x * state_.scaleX + state_.originX), rnd(p.y * state_.scaleY + state_.originY)};
  const gdi::PointD d = turn_to_page(p.x * state_.scaleX + state_.originX, p.y * state_.scaleY + state_.originY);
  return {rnd(d.x), rnd(d.y)};
}

user_point hpgl_interpreter::user(double x, double y) const {
  if (state_.scaleX == 0 || state_.scaleY == 0) return {};
  if (state_.rotation != 0) {
    const gdi::PointD d = turn_from_page(x, y);
    x = d.x, y = d.y;
  }
  return {(x - state_.originX) / state_.scaleX, (y - state_.originY) / state_.scaleY};
}

double hpgl_interpreter::turned_frame_width() const {
  return state_.rotation % 180 ? state_.frameHeight : state_.frameWidth;
}
double hpgl_interpreter::turned_frame_height() const {
  return state_.rotation % 180 ? state_.frameWidth : state_.frameHeight;
}

// The unturned plot's device units count from the frame's upper-left corner
// across a frame of the turned size; the turn lays that frame on the real
// one, its origin at the lower-right corner for 90, the upper-right for 180
// and the upper-left for 270.
namespace {

// The picture frame in device units: its upper-left corner and its size.
struct device_frame {
  double left, top, w, h;
};

device_frame frame_in_device_units(const HpglState& s) {
  return {s.resX * (s.anchorX + s.pageLeft) - s.offX, s.resY * (s.anchorY + s.pageTop) - s.offY,
          s.frameWidth / 720.0 * s.resX, s.frameHeight / 720.0 * s.resY};
}

}  // namespace

gdi::PointD hpgl_interpreter::turn_to_page(double x, double y) const {
  const auto [left, top, w, h] = frame_in_device_units(state_);
  const double lx = x - left, ly = y - top;
  switch (state_.rotation) {
    case 90: return {left + ly, top + h - lx};
    case 180: return {left + w - lx, top + h - ly};
    case 270: return {left + w - ly, top + lx};
    default: return {x, y};
  }
}

gdi::PointD hpgl_interpreter::turn_from_page(double x, double y) const {
  const auto [left, top, w, h] = frame_in_device_units(state_);
  const double px = x - left, py = y - top;
  switch (state_.rotation) {
    case 90: return {left + h - py, top + px};
    case 180: return {left + w - px, top + h - py};
    case 270: return {left + py, top + w - px};
    default: return {x, y};
  }
}

// SM: the symbol centred on the point the pen reached; the pen, and the
// line it draws, go on from that point.
void hpgl_interpreter::draw_symbol() {
  HpglState& s = state_;
  flush_polyline();
  const user_point at = s.penPos, cr = s.crPoint;
  const int32_t origin = s.labelOrigin;
  s.labelOrigin = 5;
  label(std::string(1, char(s.symbol)));
  s.labelOrigin = origin;
  s.penPos = at;
  s.crPoint = cr;
  s.polyline.clear();
}

void hpgl_interpreter::rotate(int32_t degrees) {
  HpglState& s = state_;
  degrees = ((degrees % 360) + 360) % 360;
  if (degrees % 90 != 0) {
    log_error("RO=" + std::to_string(degrees));
    return;
  }
  if (degrees == s.rotation) return;
  flush_polyline();
  // The pen keeps its place on the paper; P1 and P2 that sat at the frame's
  // corners go to the turned frame's corners, others keep their numbers.
  const gdi::Point kept = device(s.penPos);
  const bool default_p =
      s.P1.x == 0 && s.P1.y == 0 && std::fabs(s.P2.x - turned_frame_width() / 720.0 * kPlu) < 0.5 &&
      std::fabs(s.P2.y - turned_frame_height() / 720.0 * kPlu) < 0.5;
  s.rotation = degrees;
  if (default_p) s.P2 = {turned_frame_width() / 720.0 * kPlu, turned_frame_height() / 720.0 * kPlu};
  if (s.scalingType == -1) {
    s.originX = rnd(s.resX * (s.anchorX + s.pageLeft) - s.offX);
    s.originY = rnd((turned_frame_height() / 720.0 + s.anchorY + s.pageTop) * s.resY - s.offY);
  }
  compute_scaling();
  s.penPos = user(kept.x, kept.y);
  if (s.penDown && !s.polygonMode) s.polyline.clear();
  s.crPoint = s.penPos;
}

pen_spec hpgl_interpreter::current_pen() {
  HpglState& s = state_;
  pen_entry& pen = s.pens[size_t(s.currentPen)];
  pen_spec out;
  out.color = pen.color;
  if (s.screenType == 1) {
    out.color = shade(pen.color, s.screenLevel);
  } else if (s.screenType != 0) {
    log_error("SV not supported: " + std::to_string(s.screenType));
  }
  if (pen.width == -32000) pen.width = rnd(std::min(s.resX, s.resY) / kPlu * 14);
  out.width = std::max(1, pen.width);
  out.end = s.lineEnd;
  out.join = s.lineJoin;
  out.miter = s.miterLimit;
  if (out.end != 1 && out.end != 4 && out.end != 2 && out.end != 3) log_error("line end = " + std::to_string(out.end));
  if (out.join < 1 || out.join > 6 || out.join == 3) log_error("line join = " + std::to_string(out.join));
  return out;
}

// A zeroed packed DIB of `size` bytes with its 40-byte header: top-down,
// `bpp` bits a pixel, 2834 pixels a metre.
static std::vector<uint8_t> dib_header(int32_t width, int32_t height, int bpp, size_t size) {
  std::vector<uint8_t> out(size, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, uint32_t(width));
  put32(8, uint32_t(-height));
  out[12] = 1;
  out[14] = uint8_t(bpp);
  put32(24, 2834), put32(28, 2834);
  return out;
}

brush_spec hpgl_interpreter::current_brush() {
  const HpglState& s = state_;
  brush_spec b;
  const gdi::ColorRef c = s.pens[size_t(s.currentPen)].color;
  b.color = c;
  if (s.fillType == 10) {
    // A shade of the pen's colour, as a tint: what a shaded area looks like
    // at any resolution.
    b.color = shade(c, s.fillOption);
  } else if (s.fillType == 11) {
    const int index = std::clamp(s.fillOption, 1, 8) - 1;
    const raster_fill& f = s.rasterFills[size_t(index)];
    if (f.width > 0 && f.height > 0) b.dib = raster_fill_dib(f);
  } else if (s.fillType == 22 && userPatterns_) {
    if (const pcl::pcl_user_pattern* u = userPatterns_(s.fillOption)) b.dib = user_pattern_dib(*u, c);
  }
  return b;
}

// A packed 1-bit DIB of a PCL user pattern in colour `color` on white,
// scaled from the pattern's resolution to the plot's device units.
std::vector<uint8_t> hpgl_interpreter::user_pattern_dib(const pcl::pcl_user_pattern& u, gdi::ColorRef color) const {
  const HpglState& s = state_;
  const double fx = double(s.resX) / std::max(1, u.dpi_x), fy = double(s.resY) / std::max(1, u.dpi_y);
  // No larger than the biggest pattern PCL takes: each fill holds its own copy.
  const int32_t w = std::clamp(rnd(u.width * fx), 1, pcl::kMaxUserPatternSide);
  const int32_t h = std::clamp(rnd(u.height * fy), 1, pcl::kMaxUserPatternSide);
  const size_t src_row = size_t((u.width + 7) / 8);
  const size_t row = size_t((w + 31) / 32 * 4);
  const size_t table = 40, bits_at = table + 8;
  std::vector<uint8_t> out = dib_header(w, h, 1, bits_at + row * size_t(h));
  out[32] = out[36] = 2;  // colours used and important
  out[table] = out[table + 1] = out[table + 2] = 255;  // 0 bits: white
  out[table + 4] = gdi::blue_of(color);
  out[table + 5] = gdi::green_of(color);
  out[table + 6] = gdi::red_of(color);
  for (int32_t y = 0; y < h; ++y) {
    const size_t sy = size_t(std::min<int64_t>(u.height - 1, int64_t(y) * u.height / h));
    for (int32_t x = 0; x < w; ++x) {
      const size_t sx = size_t(std::min<int64_t>(u.width - 1, int64_t(x) * u.width / w));
      const size_t at = sy * src_row + sx / 8;
      if (at < u.rows.size() && (u.rows[at] & (0x80 >> (sx % 8))))
        out[bits_at + size_t(y) * row + size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
    }
  }
  return out;
}

// A packed DIB of a raster fill: 1 bit a pixel with two pens, else 8; the
// colour table holds the pen colours, pen 0 first.
std::vector<uint8_t> hpgl_interpreter::raster_fill_dib(const raster_fill& f) const {
  const HpglState& s = state_;
  const int bpp = s.numberOfPens == 2 ? 1 : 8;
  const size_t entries = size_t(1) << bpp;
  const size_t row = size_t((f.width * bpp + 31) / 32 * 4);
  const size_t table = 40, bits_at = table + entries * 4;
  std::vector<uint8_t> out = dib_header(f.width, f.height, bpp, bits_at + row * size_t(f.height));
  const size_t colours = std::min(entries, size_t(std::min(255, s.numberOfPens - 1) + 1));
  for (size_t i = 0; i < colours; ++i) {
    // Pens past the table print black.
    const gdi::ColorRef c = i < s.pens.size() ? s.pens[i].color : gdi::black;
    out[table + i * 4] = gdi::blue_of(c);
    out[table + i * 4 + 1] = gdi::green_of(c);
    out[table + i * 4 + 2] = gdi::red_of(c);
  }
  uint8_t* bits = out.data() + bits_at;
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) {
      const uint8_t pen = f.pens[size_t(y) * size_t(f.width) + size_t(x)];
      if (bpp == 8)
        bits[size_t(y) * row + size_t(x)] = pen;
      else if (pen)
        bits[size_t(y) * row + size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
    }
  return out;
}

void hpgl_interpreter::stroke_outline(const std::vector<user_point>& pts, bool closed) {
  if (pts.size() < 2 || !page_ready()) return;
  draw_op op;
  op.pen = current_pen();
  op.move(device(pts[0]));
  for (size_t i = 1; i < pts.size(); ++i) op.line(device(pts[i]));
  if (closed) op.close();
  emit(std::move(op));
}

void hpgl_interpreter::flush_polyline() {
  HpglState& s = state_;
  std::vector<user_point>& line = s.polyline;
  if (line.size() >= 2) stroke_line(line, false);
  line.clear();
}

// Strokes `pts` in the current line type: solid as one path, a dash
// pattern carried on from vertex to vertex.
void hpgl_interpreter::stroke_line(const std::vector<user_point>& pts, bool closed) {
  const int32_t type = state_.lineType;
  if (type == -100) {
    stroke_outline(pts, closed);
  } else if (type < -8 || type > 8) {
    log_error("Unknown linetype: " + std::to_string(type));
  } else if (page_ready()) {
    draw_op op;
    op.pen = current_pen();
    gdi::Point at = device(pts[0]);
    op.move(at);
    for (size_t i = 1; i < pts.size(); ++i) styled_line(op, at, device(pts[i]));
    emit(std::move(op));
  }
}

void hpgl_interpreter::dot(draw_op& op, gdi::Point at) {
  const int32_t h = std::max(1, rnd(state_.resX / kPlu)) / 2;
  op.move({at.x - h, at.y});
  op.line({at.x + h + 1, at.y});
}

void hpgl_interpreter::styled_line(draw_op& op, gdi::Point& from, gdi::Point to) {
  HpglState& s = state_;
  const double vx = to.x - from.x, vy = to.y - from.y;
  const double d = std::hypot(vx, vy);
  if (d == 0) return;
  double e = s.patternMode == 1 ? rnd(s.resX * s.patternLength / 25.4)
                                : rnd(std::hypot(s.P2.x - s.P1.x, s.P2.y - s.P1.y) * s.patternLength / 100 *
                                      s.resX / kPlu);
  const gdi::Point start = from;
  from = to;
  if (s.lineType == -100) {
    op.line(to);
    return;
  }
  if (s.lineType == 0) dot(op, to);
  // An adaptive type (-1 to -8) draws its pattern fitted to the segment: a
  // whole number of patterns, each starting afresh.
  const bool adaptive = s.lineType < 0 && s.lineType >= -8;
  const int32_t type = adaptive ? -s.lineType : s.lineType;
  if (type <= 0 || type > 8 || e <= 0) {
    op.move(to);
    return;
  }
  if (adaptive) {
    e = d / std::max(1.0, std::round(d / e));
    s.residue = 0;
    s.segmentIndex = 1;
  }
  const double f = d / e * 100;
  const double* row = kLineTypes[type - 1];
  double remaining = s.residue;
  s.residue = 0;
  while (remaining > 100) remaining -= 100;
  double position = 0;
  auto at = [&](double pos) {
    return gdi::Point{rnd(pos / 100 * vx / d * e + start.x), rnd(pos / 100 * vy / d * e + start.y)};
  };
  // Only the part of the line near the page is walked dash by dash: every
  // pattern is 100 percent long, so whole patterns before and after it are
  // stepped over without changing where the pattern stands.
  double lo = 0, hi = f;
  if (s.pageWidth > 0 && s.pageHeight > 0) {
    double t0 = 0, t1 = 1;
    const double p[4] = {-vx, vx, -vy, vy};
    const double q[4] = {start.x + e, s.pageWidth + e - start.x, start.y + e, s.pageHeight + e - start.y};
    for (int i = 0; i < 4; ++i) {
      if (p[i] == 0) {
        if (q[i] < 0) t0 = 1, t1 = 0;
        continue;
      }
      const double t = q[i] / p[i];
      if (p[i] < 0)
        t0 = std::max(t0, t);
      else
        t1 = std::min(t1, t);
    }
    if (t0 > t1) t0 = t1 = 1;
    lo = t0 * f, hi = t1 * f;
  }
  // A pattern element of zero length in every slot would never advance.
  for (int guard = 0; guard < 1 << 20; ++guard) {
    if (remaining < 0.01) {
      double jump = 0;
      if (position + 100 < lo)
        jump = std::floor((lo - position) / 100) * 100;
      else if (position > hi && f - position > 100)
        jump = std::floor((f - position) / 100) * 100;
      if (jump > 0) {
        position += jump;
        op.move(at(position));
      }
      remaining += row[s.segmentIndex - 1];
      s.dash = s.segmentIndex % 2 == 1;
      ++s.segmentIndex;
      if (s.segmentIndex > 8 || row[s.segmentIndex - 1] < 0) s.segmentIndex = 1;
    }
    if (position + remaining > f) {
      s.residue = position + remaining - f;
      remaining = f - position;
    }
    const bool zero = remaining < 0.01;
    position += remaining;
    const gdi::Point p = at(position);
    if (!s.dash)
      op.move(p);
    else if (!zero)
      op.line(p);
    else
      dot(op, p), op.move(p);
    if (position >= f) break;
    remaining = 0;
  }
  if (adaptive) {
    s.residue = 0;
    s.segmentIndex = 1;
  }
}

void hpgl_interpreter::move_pen(user_point to) {
  HpglState& s = state_;
  if (s.polygonMode) {
    add_vertex(to, s.penDown);
  } else if (s.penDown) {
    if (s.polyline.empty()) s.polyline.push_back(s.penPos);
    s.polyline.push_back(to);
    // A very long polyline goes out in pieces that meet end to end, so its
    // points are not all held at once.
    constexpr size_t kPolylinePiece = 8192;
    if (s.polyline.size() >= kPolylinePiece) {
      flush_polyline();
      s.polyline.push_back(to);
    }
  }
  s.penPos = to;
}

void hpgl_interpreter::add_vertex(user_point p, bool down) {
  state_.polygon.push_back(p);
  state_.polygonDown.push_back(down);
}

void hpgl_interpreter::close_subpolygon() {
  HpglState& s = state_;
  int64_t counted = 0;
  for (int32_t c : s.polygonCounts) counted += c;
  const int64_t open = int64_t(s.polygon.size()) - counted;
  if (open > 0) s.polygonCounts.push_back(int32_t(open));
}

void hpgl_interpreter::fill_polygon(int rule) {
  close_subpolygon();
  HpglState& s = state_;
  if (s.polygon.size() < 2 || !page_ready()) return;
  if (s.fillType == 3 || s.fillType == 4) {
    const double spacing =
        s.hatchSpacing > 0 ? s.hatchSpacing : std::hypot(s.P2.x - s.P1.x, s.P2.y - s.P1.y) / 100;
    if (!hatch_polygon(rule, s.hatchAngle, spacing) && s.fillType == 4) hatch_polygon(rule, s.hatchAngle + 90, spacing);
    return;
  }
  if (s.fillType == 21) {
    // The six PCL cross-hatches, lines 16 dots apart at 300 dpi.
    const double spacing = 16.0 / 300 * s.resX / std::max(1e-9, std::fabs(s.scaleX));
    switch (std::clamp(s.fillOption, 1, 6)) {
      case 1: hatch_polygon(rule, 0, spacing); break;
      case 2: hatch_polygon(rule, 90, spacing); break;
      case 3: hatch_polygon(rule, 135, spacing); break;
      case 4: hatch_polygon(rule, 45, spacing); break;
      case 5:
        if (!hatch_polygon(rule, 0, spacing)) hatch_polygon(rule, 90, spacing);
        break;
      default:
        if (!hatch_polygon(rule, 45, spacing)) hatch_polygon(rule, 135, spacing);
        break;
    }
    return;
  }
  solid_fill(rule, current_brush());
}

void hpgl_interpreter::solid_fill(int rule, brush_spec brush) {
  const HpglState& s = state_;
  draw_op op;
  op.kind = draw_op::fill;
  op.brush = std::move(brush);
  op.rule = rule;
  size_t at = 0;
  for (int32_t count : s.polygonCounts) {
    if (count > 1) {
      op.move(device(s.polygon[at]));
      for (size_t i = at + 1; i < at + size_t(count); ++i) op.line(device(s.polygon[i]));
      op.close();
    }
    at += size_t(count);
  }
  emit(std::move(op));
}

// The band of hatch lines (user coordinates turned by -`angle`, so the
// lines run along x) that can reach the page or the picture frame, widened
// by a line width, and the finest line spacing the output can show.  Lines
// outside the band cannot show; the ones inside keep their whole length, so
// that they are drawn as they always were.
hpgl_interpreter::hatch_bounds hpgl_interpreter::visible_hatch_bounds(double angle, int32_t line_width) const {
  const HpglState& s = state_;
  hatch_bounds b;
  if (!(std::fabs(s.scaleX) > 0) || !(std::fabs(s.scaleY) > 0)) return b;
  const device_frame f = frame_in_device_units(s);
  const double margin = std::max(line_width, 1) + 2.0;
  const double left = std::min(0.0, f.left) - margin, top = std::min(0.0, f.top) - margin;
  const double right = std::max(double(s.pageWidth), f.left + f.w) + margin;
  const double bottom = std::max(double(s.pageHeight), f.top + f.h) + margin;
  const double c = std::cos(angle * kRad), sn = std::sin(angle * kRad);
  b.lo = HUGE_VAL, b.hi = -HUGE_VAL;
  for (const gdi::PointD d : {gdi::PointD{left, top}, {right, top}, {left, bottom}, {right, bottom}}) {
    const user_point u = user(d.x, d.y);
    const double ty = -u.x * sn + u.y * c;
    b.lo = std::min(b.lo, ty), b.hi = std::max(b.hi, ty);
  }
  // Lines `spacing` apart in user units lie spacing * |sx * sy| / |S d| apart
  // on the device, d being their direction; turning the plot (RO) keeps
  // distances.  Lines of width w whose centres are w - 2 dots apart already
  // cover the shape whole, however their ends were rounded to dots (at most
  // 0.71 of a dot across the line each), so below that the polygon is
  // filled instead.  A dot is the least.
  const double sx = std::fabs(s.scaleX), sy = std::fabs(s.scaleY);
  const double dots = std::max(1, line_width - 2);
  b.finest = dots * std::hypot(sx * c, sy * sn) / (sx * sy);
  b.any = std::isfinite(b.lo) && std::isfinite(b.hi) && std::isfinite(b.finest);
  return b;
}

// Hatching is drawn as strokes of the pen, cut to the inside of the
// polygon buffer by the fill rule, so that every output shows the same
// lines whatever it makes of patterned brushes.  Lines too close to be
// told apart fill the polygon solid in the pen's colour instead (true).
bool hpgl_interpreter::hatch_polygon(int rule, double angle, double spacing) {
  HpglState& s = state_;
  const double c = std::cos(angle * kRad), sn = std::sin(angle * kRad);
  // Points turned so that the hatch lines run along x.
  std::vector<user_point> turned;
  for (const user_point& p : s.polygon) turned.push_back({p.x * c + p.y * sn, -p.x * sn + p.y * c});
  double lo = turned[0].y, hi = turned[0].y;
  for (const user_point& p : turned) lo = std::min(lo, p.y), hi = std::max(hi, p.y);
  draw_op op;
  op.pen = current_pen();
  // Only the lines that can reach the page are drawn, and never closer
  // together than the output can show.
  const hatch_bounds bounds = visible_hatch_bounds(angle, op.pen.width);
  if (!bounds.any) return false;
  // A shape wholly in view keeps its own extent, so that its lines fall
  // exactly where they always have.
  lo = std::max(lo, bounds.lo), hi = std::min(hi, bounds.hi);
  if (lo > hi) return false;
  if (spacing < bounds.finest) {
    brush_spec solid;
    solid.color = op.pen.color;
    solid_fill(rule, std::move(solid));
    return true;
  }
  if (!(spacing > 0) || (hi - lo) / spacing > 100000) spacing = std::max((hi - lo) / 100000, 1e-9);
  struct crossing {
    double x;
    int dir;
  };
  for (double y = std::ceil(lo / spacing) * spacing; y <= hi; y += spacing) {
    std::vector<crossing> xs;
    size_t at = 0;
    for (int32_t count : s.polygonCounts) {
      for (size_t i = 0; i < size_t(count); ++i) {
        const user_point& a = turned[at + i];
        const user_point& b = turned[at + (i + 1) % size_t(count)];
        if ((a.y <= y) == (b.y <= y)) continue;
        xs.push_back({a.x + (y - a.y) / (b.y - a.y) * (b.x - a.x), b.y > a.y ? 1 : -1});
      }
      at += size_t(count);
    }
    std::sort(xs.begin(), xs.end(), [](const crossing& l, const crossing& r) { return l.x < r.x; });
    int winding = 0;
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
      winding += xs[i].dir;
      const bool inside = rule == 1 ? winding != 0 : (i % 2) == 0;
      if (!inside) continue;
      const double x0 = xs[i].x, x1 = xs[i + 1].x;
      op.move(device({x0 * c - y * sn, x0 * sn + y * c}));
      op.line(device({x1 * c - y * sn, x1 * sn + y * c}));
    }
  }
  if (!op.points.empty()) emit(std::move(op));
  return false;
}

void hpgl_interpreter::edge_polygon() {
  close_subpolygon();
  HpglState& s = state_;
  if (s.polygon.size() < 2 || !page_ready()) return;
  draw_op op;
  op.pen = current_pen();
  size_t at = 0;
  for (int32_t count : s.polygonCounts) {
    std::vector<user_point> outline;
    for (size_t i = at; i < at + size_t(count); ++i)
      if (s.polygonDown[i] || i == at) outline.push_back(s.polygon[i]);
    if (outline.size() >= 2) {
      op.move(device(outline[0]));
      for (size_t i = 1; i < outline.size(); ++i) op.line(device(outline[i]));
      op.close();
    }
    at += size_t(count);
  }
  emit(std::move(op));
}

void hpgl_interpreter::arc(user_point centre, double sweep, double chord) {
  HpglState& s = state_;
  const double dx = s.penPos.x - centre.x, dy = s.penPos.y - centre.y;
  const double r = std::hypot(dx, dy);
  const double a0 = std::atan2(dy, dx) / kRad;
  for (double a : sweep_angles(a0, sweep, chord)) move_pen({centre.x + r * std::cos(a * kRad), centre.y + r * std::sin(a * kRad)});
  const double end = a0 + std::fmod(sweep, 360.0);
  s.penPos = {centre.x + r * std::cos(end * kRad), centre.y + r * std::sin(end * kRad)};
  s.crPoint = s.penPos;
}

// The arc from the pen through `mid` to `end`; three points on one line
// draw the straight line to `end`.
void hpgl_interpreter::three_point_arc(user_point mid, user_point end, double chord) {
  HpglState& s = state_;
  const user_point a = s.penPos;
  const double cross = (mid.x - a.x) * (end.y - a.y) - (mid.y - a.y) * (end.x - a.x);
  if (std::fabs(cross) < 1e-9 * std::max(1.0, std::hypot(end.x - a.x, end.y - a.y))) {
    move_pen(end);
    s.crPoint = s.penPos;
    return;
  }
  // The centre: where the perpendicular bisectors of a-mid and mid-end meet.
  const double d = 2 * cross;
  const double a2 = a.x * a.x + a.y * a.y, m2 = mid.x * mid.x + mid.y * mid.y, e2 = end.x * end.x + end.y * end.y;
  const user_point c{(a2 * (mid.y - end.y) + m2 * (end.y - a.y) + e2 * (a.y - mid.y)) / d,
                     (a2 * (end.x - mid.x) + m2 * (a.x - end.x) + e2 * (mid.x - a.x)) / d};
  const double start = direction(c, a), stop = direction(c, end);
  // Counter-clockwise when the middle point lies left of the way from the
  // pen to the end.
  double sweep = cross > 0 ? stop - start : -(start - stop);
  if (cross > 0 && sweep <= 0) sweep += 360;
  if (cross < 0 && sweep >= 0) sweep -= 360;
  const double r = std::hypot(a.x - c.x, a.y - c.y);
  for (double angle : sweep_angles(start, sweep, chord)) move_pen({c.x + r * std::cos(angle * kRad), c.y + r * std::sin(angle * kRad)});
  s.penPos = end;
  s.crPoint = end;
}

void hpgl_interpreter::circle(double radius, double chord) {
  HpglState& s = state_;
  const user_point centre = s.penPos;
  s.residue = 0, s.segmentIndex = 1;
  std::vector<user_point> pts{{centre.x + radius, centre.y}};
  for (double a : sweep_angles(0, 360, chord)) pts.push_back({centre.x + radius * std::cos(a * kRad), centre.y + radius * std::sin(a * kRad)});
  if (s.polygonMode) {
    close_subpolygon();
    for (const user_point& p : pts) add_vertex(p, true);
    close_subpolygon();
    return;
  }
  flush_polyline();
  stroke_line(pts, true);
}

void hpgl_interpreter::rectangle(user_point a, user_point b, bool fill) {
  HpglState& s = state_;
  flush_polyline();
  if (!page_ready()) return;
  const std::vector<user_point> pts{a, {a.x, b.y}, b, {b.x, a.y}};
  s.polygon.clear(), s.polygonDown.clear(), s.polygonCounts.clear();
  if (!fill) {
    stroke_outline(pts, true);
    return;
  }
  // The filled rectangle stays in the polygon buffer, where a following EP
  // finds it.
  for (const user_point& p : pts) add_vertex(p, true);
  add_vertex(a, true);
  if (s.fillType == 3 || s.fillType == 4 || s.fillType == 21) {
    fill_polygon(0);
    return;
  }
  close_subpolygon();
  const gdi::Point da = device(a), db = device(b);
  draw_op op;
  op.kind = draw_op::patblt;
  op.brush = current_brush();
  op.rect = {std::min(da.x, db.x), std::min(da.y, db.y), std::max(da.x, db.x) + 1, std::max(da.y, db.y) + 1};
  if (s.transparency == 1) {
    // Transparent: the brush is ANDed onto the page, so white parts of a
    // pattern leave what is under them.
    op.rop = 0x00A000C9;
    emit(std::move(op));
  } else {
    draw_op shape;
    shape.kind = draw_op::fill;
    shape.brush = op.brush;
    const gdi::Rect& r = op.rect;
    shape.move({r.left, r.top}), shape.line({r.right, r.top}), shape.line({r.right, r.bottom});
    shape.line({r.left, r.bottom}), shape.close();
    emit(std::move(shape));
  }
}

// PE: pairs of encoded numbers, relative unless "=" comes first, with "<"
// lifting the pen for the next pair, ":" choosing a pen, ">" fractional
// bits and "7" seven-bit data.
void hpgl_interpreter::polyline_encoded(std::string_view data) {
  HpglState& s = state_;
  bool seven = false, up_next = false, absolute_next = false, started = false;
  double divisor = 1;
  size_t pos = 0;
  while (pos < data.size()) {
    const int c = uint8_t(data[pos]) & 0x7F;
    if (c == '7') {
      seven = true, ++pos;
    } else if (c == ':') {
      ++pos;
      const int32_t pen = rnd(decode_number(data, pos, seven));
      flush_polyline();
      if (pen >= 0 && pen < int32_t(s.pens.size()))
        s.currentPen = pen;
      else
        log_error("pen out of range: " + std::to_string(pen));
    } else if (c == '<') {
      ++pos;
      up_next = true;
      if (!s.polygonMode) flush_polyline();
    } else if (c == '=') {
      ++pos;
      absolute_next = true;
    } else if (c == '>') {
      ++pos;
      const int bits = std::clamp(rnd(decode_number(data, pos, seven)), 0, 26);
      divisor = double(int64_t(1) << bits);
    } else if (c < 63) {
      ++pos;  // white space between numbers
    } else {
      const double x = decode_number(data, pos, seven) / divisor;
      if (pos >= data.size()) break;  // x without its y ends the command
      const double y = decode_number(data, pos, seven) / divisor;
      if (!started) {
        started = true;
        if (!s.penDown && !s.polygonMode) s.polyline.clear();
        s.penDown = true;
      }
      const user_point to = absolute_next ? user_point{x, y} : user_point{s.penPos.x + x, s.penPos.y + y};
      absolute_next = false;
      s.penDown = !up_next;
      move_pen(to);
      if (up_next) {
        up_next = false;
        s.penDown = true;
        if (!s.polygonMode) s.polyline.clear();
      }
    }
  }
  s.crPoint = s.penPos;
}

bool hpgl_interpreter::execute(const std::string& m, const std::vector<double>& p, std::string_view raw) {
  HpglState& s = state_;
  const size_t n = p.size();
  auto pairs = [&](bool relative, bool cr) {
    for (size_t i = 0; i + 1 < n; i += 2) {
      user_point to{p[i], p[i + 1]};
      if (relative) to = {s.penPos.x + to.x, s.penPos.y + to.y};
      move_pen(to);
      if (cr) s.crPoint = s.penPos;
      if (s.symbol != 0 && !s.polygonMode) draw_symbol();
    }
  };
  auto pen_number = [&](double v, int32_t& out) {
    const int32_t pen = rnd(v);
    if (pen < 0 || pen >= int32_t(s.pens.size())) {
      log_error("pen out of range: " + std::to_string(pen));
      return false;
    }
    out = pen;
    return true;
  };
  if (m == "IN") {
    flush_polyline();
    if (!page_ready()) return false;
    initialize();
  } else if (m == "PA" || m == "PR") {
    s.relative = m == "PR";
    pairs(s.relative, true);
  } else if (m == "PD") {
    if (s.polygonMode && !s.penDown) add_vertex(s.penPos, true);
    s.penDown = true;
    pairs(s.relative, false);
  } else if (m == "PU") {
    flush_polyline();
    s.penDown = false;
    pairs(s.relative, false);
  } else if (m == "PE") {
    polyline_encoded(raw);
  } else if (m == "SP") {
    flush_polyline();
    int32_t pen = 0;
    if (pen_number(n > 0 ? p[0] : 0, pen)) s.currentPen = pen;
  } else if (m == "PW") {
    flush_polyline();
    const int32_t width = rnd((n > 0 ? p[0] : 0) * 40 * std::min(s.resX, s.resY) / kPlu);
    int32_t pen = 0;
    if (n == 1) {
      for (pen_entry& e : s.pens) e.width = width;
    } else if (pen_number(n > 1 ? p[1] : 0, pen)) {
      s.pens[size_t(pen)].width = width;
    }
  } else if (m == "PC") {
    flush_polyline();
    int32_t pen = 0;
    if (n < 4)
      log_error("PC default");
    else if (pen_number(p[0], pen))
      s.pens[size_t(pen)].color = gdi::rgb(uint8_t(rnd(p[1]) & 0xFF), uint8_t(rnd(p[2]) & 0xFF), uint8_t(rnd(p[3]) & 0xFF));
  } else if (m == "NP") {
    s.numberOfPens = std::clamp(n > 0 ? rnd(p[0]) : 8, 2, 256);
  } else if (m == "IP" || m == "IR") {
    const double fx = turned_frame_width() / 720.0 * kPlu, fy = turned_frame_height() / 720.0 * kPlu;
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
    const int32_t type = n >= 5 ? rnd(p[4]) : 0;
    if (n == 0) {
      s.scaleX = s.resX / kPlu;
      s.scaleY = -s.resY / kPlu;
    } else if (n < 4 || type < 0 || type > 2) {
      log_error("SC type " + std::to_string(n < 4 ? -1 : type));
    } else {
      s.scalingType = type;
      s.Xmin = p[0], s.Xmax = p[1], s.Ymin = p[2], s.Ymax = p[3];
      if (type == 1) {
        s.isoLeft = n > 5 ? std::clamp(rnd(p[5]), 0, 100) : 50;
        s.isoBottom = n > 6 ? std::clamp(rnd(p[6]), 0, 100) : 50;
      } else if (type == 2) {
        s.scaleX = s.resX * p[1] / kPlu;
        s.scaleY = -s.resY * p[3] / kPlu;
      }
      compute_scaling();
    }
  } else if (m == "IW") {
    flush_polyline();
    if (!page_ready()) return good_;
    draw_op op;
    op.kind = draw_op::clip;
    if (n >= 4) {
      const gdi::Point a = device({p[0], p[1]}), b = device({p[2], p[3]});
      op.has_rect = true;
      op.rect = {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x) + 1, std::max(a.y, b.y) + 1};
    }
    emit(std::move(op));
  } else if (m == "CI") {
    if (n > 0) circle(p[0], chord_of(p, 1));
  } else if (m == "AA" || m == "AR") {
    if (n >= 3) {
      const user_point c = m == "AA" ? user_point{p[0], p[1]} : user_point{s.penPos.x + p[0], s.penPos.y + p[1]};
      arc(c, p[2], chord_of(p, 3));
    }
  } else if (m == "AT" || m == "RT") {
    if (n >= 4) {
      const user_point base = m == "RT" ? s.penPos : user_point{};
      three_point_arc({base.x + p[0], base.y + p[1]}, {base.x + p[2], base.y + p[3]}, chord_of(p, 4));
    }
  } else if (m == "BZ" || m == "BR") {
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
    s.crPoint = s.penPos;
  } else if (m == "EA" || m == "ER" || m == "RA" || m == "RR" || m == "RQ") {
    if (n >= 2) {
      const bool rel = m[1] == 'R' || m[1] == 'Q';
      const user_point b = rel ? user_point{s.penPos.x + p[0], s.penPos.y + p[1]} : user_point{p[0], p[1]};
      rectangle(s.penPos, b, m[0] == 'R');
    }
  } else if (m == "EW" || m == "WG") {
    if (n >= 3) {
      flush_polyline();
      const user_point c = s.penPos;
      s.residue = 0, s.segmentIndex = 1;
      const double r = p[0], start = p[1], sweep = p[2];
      std::vector<user_point> pts{c, {c.x + r * std::cos(start * kRad), c.y + r * std::sin(start * kRad)}};
      for (double a : sweep_angles(start, sweep, chord_of(p, 3)))
        pts.push_back({c.x + r * std::cos(a * kRad), c.y + r * std::sin(a * kRad)});
      s.polygon.clear(), s.polygonDown.clear(), s.polygonCounts.clear();
      for (const user_point& q : pts) add_vertex(q, true);
      if (m == "EW")
        edge_polygon();
      else
        fill_polygon(0);
      s.polygonMode = false;
    }
  } else if (m == "LT") {
    flush_polyline();
    s.residue = 0, s.segmentIndex = 1;
    const int32_t previous = s.lineType;
    if (n == 0) {
      s.lineType = -100;
    } else {
      s.lineType = rnd(p[0]) == 99 ? s.previousLineType : std::clamp(rnd(p[0]), -8, 8);
      if (n >= 2) s.patternLength = std::clamp(p[1], 0.0, 1e6);
      if (n >= 3) s.patternMode = std::clamp(rnd(p[2]), 0, 1);
    }
    s.previousLineType = previous;
  } else if (m == "LA") {
    flush_polyline();
    if (n < 2) {
      s.lineEnd = 1, s.lineJoin = 1, s.miterLimit = 5;
    } else {
      for (size_t i = 0; i + 1 < n; i += 2) {
        const int32_t kind = rnd(p[i]), value = rnd(p[i + 1]);
        if (kind == 1)
          s.lineEnd = value;
        else if (kind == 2)
          s.lineJoin = value;
        else if (kind == 3)
          s.miterLimit = std::clamp(value, 1, 32767);
        else
          log_error("Line attributes");
      }
    }
  } else if (m == "FT") {
    s.fillType = n > 0 ? rnd(p[0]) : 1;
    s.fillOption = n > 1 ? rnd(p[1]) : s.fillOption;
    s.hatchSpacing = n > 1 ? std::fabs(p[1]) : 0;
    s.hatchAngle = n > 2 ? p[2] : 0;
    const int32_t t = s.fillType;
    if (t != 1 && t != 2 && t != 3 && t != 4 && t != 10 && t != 11 && t != 21 && t != 22) {
      log_error("Unsupported fill type: " + std::to_string(t));
      s.fillType = 1;
    } else if (t == 22 && (!userPatterns_ || !userPatterns_(s.fillOption))) {
      log_error("user pattern fill drawn solid: " + std::to_string(s.fillOption));
    }
  } else if (m == "RF") {
    if (n == 0) {
      for (raster_fill& f : s.rasterFills) f = {};
    } else if (n == 1) {
      s.rasterFills[size_t(std::clamp(rnd(p[0]), 1, 8) - 1)] = {};
    } else if (n >= 4) {
      raster_fill& f = s.rasterFills[size_t(std::clamp(rnd(p[0]), 1, 8) - 1)];
      f.width = std::clamp(rnd(p[1]), 1, 255);
      f.height = std::clamp(rnd(p[2]), 1, 255);
      f.pens.assign(size_t(f.width) * size_t(f.height), 0);
      for (size_t i = 3; i < n && i - 3 < f.pens.size(); ++i)
        f.pens[i - 3] = uint8_t(std::clamp(rnd(p[i]), 0, std::min(255, s.numberOfPens - 1)));
    }
  } else if (m == "SV") {
    s.screenType = n > 0 ? rnd(p[0]) : 0;
    if (n > 1) s.screenLevel = rnd(p[1]);
  } else if (m == "TR") {
    s.transparency = n > 0 ? std::clamp(rnd(p[0]), 0, 1) : 1;
  } else if (m == "PM") {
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
      if (!s.polygon.empty()) s.penPos = s.polygon.front();
    }
  } else if (m == "FP") {
    flush_polyline();
    fill_polygon(n > 0 ? std::clamp(rnd(p[0]), 0, 1) : 0);
  } else if (m == "EP") {
    flush_polyline();
    edge_polygon();
  } else if (m == "PG") {
    flush_polyline();
    // Inside a PCL job the page belongs to PCL.
    flush_batch();
    if (!sink_ && page_open_) {
      page_open_ = false;
      if (!job_.FinishPage(false)) return false;
    }
  } else if (m == "DI" || m == "DR") {
    double run = n >= 2 ? std::clamp(p[0], -32768.0, 32767.0) : 1;
    double rise = n >= 2 ? std::clamp(p[1], -32768.0, 32767.0) : 0;
    if (m == "DR") {
      run = run / 100 * (s.P2.x - s.P1.x);
      rise = n >= 2 ? rise / 100 * (s.P2.y - s.P1.y) : 0;
    }
    if (run == 0 && rise == 0) run = 1;
    s.labelRun = run, s.labelRise = rise;
    s.crPoint = s.penPos;
  } else if (m == "LO") {
    s.labelOrigin = n > 0 ? rnd(p[0]) : 0;
    s.crPoint = s.penPos;
  } else if (m == "SI") {
    s.charWidth = n > 0 ? std::clamp(p[0], -1000.0, 1000.0) : 0;
    s.charHeight = n > 1 ? std::clamp(p[1], -1000.0, 1000.0) : 0;
  } else if (m == "SD" || m == "AD") {
    font_def& f = s.fonts[m == "SD" ? 0 : 1];
    if (n == 0) {
      f = font_def{};
    } else {
      f.id = -1;
      for (size_t i = 0; i + 1 < n; i += 2) {
        const int32_t kind = rnd(p[i]);
        const double v = p[i + 1];
        if (kind == 0) break;
        switch (kind) {
          case 1: f.symbolSet = rnd(v); break;
          case 2: f.spacing = std::clamp(rnd(v), 0, 1); break;
          case 3: f.pitch = std::clamp(v, 0.1, 32767.0); break;
          case 4: f.height = std::clamp(v, 0.1, 32767.0); break;
          case 5: f.style = rnd(v); break;
          case 6: f.weight = std::clamp(rnd(v), -7, 7); break;
          case 7: f.typeface = rnd(v); break;
          default: break;
        }
      }
    }
  } else if (m == "SS" || m == "SA") {
    s.currentFont = m == "SS" ? 0 : 1;
  } else if (m == "FI" || m == "FN") {
    font_def& f = s.fonts[m == "FI" ? 0 : 1];
    f.id = std::clamp(n > 0 ? rnd(p[0]) : 0, 0, 32767);
    // A downloaded font gives the definition its attributes.
    const pcl::pcl_soft_font* soft = softFonts_ ? softFonts_->Find(f.id) : nullptr;
    if (m == "FI" && soft && soft->has_header) {
      const pcl::soft_font_descriptor& d = soft->descriptor;
      f.symbolSet = d.symbol_set;
      f.spacing = d.spacing;
      f.style = d.style & 3;
      f.weight = d.stroke_weight;
      f.typeface = d.typeface;
      const double res = d.format == 0 || d.format == 16 ? 300 : soft->x_dpi();
      if (f.spacing == 0 && d.pitch > 0) f.pitch = 4 * res / (d.pitch + d.pitch_extended / 256.0);
    }
  } else if (m == "CF") {
    s.charFillMode = n > 0 ? std::clamp(rnd(p[0]), 0, 3) : 0;
    s.edgePen = n > 1 ? rnd(p[1]) : -1;
    if (s.edgePen >= int32_t(s.pens.size()) || s.edgePen < -1) {
      log_error("pen out of range: " + std::to_string(s.edgePen));
      s.edgePen = -1;
    }
  } else if (m == "LM") {
    s.labelMode = n == 1 ? std::clamp(rnd(p[0]), 0, 3) : 0;
  } else if (m == "CP") {
    // Moves by character cells: spaces along the label direction, lines
    // across it.
    flush_polyline();
    const font_def& f = s.fonts[size_t(s.currentFont)];
    const double cell = kPlu / std::max(0.1, f.pitch), line = cell * 5 / 3 * 1.2;
    const double a = std::atan2(s.labelRise, s.labelRun);
    if (n >= 2) {
      const double along = p[0] * cell, across = p[1] * line;
      s.penPos = {s.penPos.x + std::cos(a) * along - std::sin(a) * across,
                  s.penPos.y + std::sin(a) * along + std::cos(a) * across};
    } else {
      s.penPos = s.crPoint;
      s.penPos = {s.penPos.x + std::sin(a) * line, s.penPos.y - std::cos(a) * line};
      s.crPoint = s.penPos;
    }
    if (s.penDown && !s.polygonMode) s.polyline.push_back(s.penPos);
  } else if (m == "DT") {
    // Read with the command itself.
  } else if (m == "AC") {
    if (n > 0) log_error("AC");
  } else if (m == "RO") {
    rotate(n > 0 ? rnd(p[0]) : 0);
  } else if (m == "SM") {
    // The symbol is the first character after SM; none turns the mode off.
    s.symbol = 0;
    for (char c : raw)
      if (uint8_t(c) > ' ' && c != ';') {
        s.symbol = uint8_t(c);
        break;
      }
  } else if (m == "SL") {
    if (n > 0 && p[0] != 0) log_error("SL not = 0");
  } else if (m == "PP") {
    if (n > 0 && rnd(p[0]) != 1) log_error("PP");
  } else if (m == "CO" || m == "MC" || m == "WU" || m == "TD" || m == "RP" || m == "BP" || m == "PS") {
    // Accepted without effect on drawing.
  } else {
    log_error(m + std::string(raw));
  }
  return good_;
}

bool hpgl_interpreter::RunHpgl(std::string_view input, std::string& rest) {
  return run(input, rest, nullptr, nullptr, nullptr);
}

bool hpgl_interpreter::RunHpgl(std::string_view input, std::string& rest, uint8_t& modeFlag, double cursor[2],
                               bool& cursorSet) {
  cursorSet = false;
  return run(input, rest, &modeFlag, cursor, &cursorSet);
}

bool hpgl_interpreter::run(std::string_view input, std::string& rest, uint8_t* modeFlag, double* cursor,
                           bool* cursorSet) {
  // The rest of an escape's data that an earlier block began.
  const auto skipped = static_cast<size_t>(std::min<uint64_t>(data_left_, input.size()));
  input.remove_prefix(skipped);
  data_left_ -= skipped;
  rest.append(input);
  size_t at = 0;
  bool ok = true;
  while (ok) {
    using kind = instruction::kind;
    const instruction in = ReadInstruction(rest, at, state_.labelTerminator, state_.labelMode);
    if (in.what == kind::none) {
      at = rest.size();
      break;
    }
    at = in.start;
    if (in.what == kind::incomplete) break;  // the next block completes it
    const size_t start = in.start;
    if (in.what == kind::device_control || in.what == kind::stray_escape) {
      // A plotter's device-control instruction is read and stepped over;
      // an ESC that starts no sequence is dropped.
      at = in.end;
      continue;
    }
    if (in.what == kind::escape) {
      const std::string& body = in.name;
      at = in.end;
      if (at > rest.size()) {
        data_left_ = at - rest.size();
        at = rest.size();
      }
      if (!modeFlag) continue;  // a plot file's PCL reset or job separator
      // The universal exit ends the plot with its job; the escape stays for
      // PCL, which reads the next job's PJL after it.
      const bool job_end = body == "%-12345X";
      if (job_end) at = start;
      if (body == "%1A" || body == "%0A" || body == "%A" || body == "E" || job_end) {
        *modeFlag = 0;
        // A reset ends the plot too: what it drew so far is not lost.
        try {
          flush_polyline();
          const HpglState& s = state_;
          if (body == "%1A" && cursor) {
            const gdi::Point d = device(s.penPos);
            cursor[0] = (d.x + s.offX - s.resX * s.pageLeft) / s.resX;
            cursor[1] = (d.y + s.offY - s.resY * s.pageTop) / s.resY;
            *cursorSet = true;
          }
          draw_op op;
          op.kind = draw_op::clip;
          emit(std::move(op));
        } catch (const std::exception&) {
          log_error("HPGL exception");
        }
        break;
      }
      continue;
    }
    const std::string& m = in.name;
    try {
      if (m == "LB") {
        flush_polyline();
        std::string text = rest.substr(in.data, in.data_end - in.data);
        if (state_.terminatorMode != 0) text.erase(text.size() - (state_.labelMode % 2 ? 2 : 1));
        at = in.end;
        label(std::move(text));
        ok = good_;
        continue;
      }
      if (m == "PE") {
        at = in.end;
        ok = execute(m, {}, std::string_view(rest).substr(in.data, in.data_end - in.data));
        continue;
      }
      if (m == "DT") state_.labelTerminator = in.terminator_given ? in.terminator : 3;
      const std::vector<double> params =
          m == "CO" ? std::vector<double>{} : ParseNumbers(std::string_view(rest).substr(in.numbers, in.numbers_end - in.numbers));
      if (m == "DT") state_.terminatorMode = in.terminator_given && !params.empty() ? rnd(params[0]) : 1;
      const std::string_view raw = std::string_view(rest).substr(start + 2, in.stop - start - 2);
      at = in.end;
      ok = execute(m, params, raw);
    } catch (const std::exception&) {
      // The rest of the command is dropped up to the next escape, which may
      // be the one that leaves the plot: the PCL after it is still PCL.
      log_error("HPGL exception");
      const size_t esc = rest.find('\033', std::max(at, start + 1));
      at = esc == std::string::npos ? rest.size() : esc;
    }
  }
  // Inside PCL each block's drawing is queued when the block ends.
  if (sink_) try {
      flush_batch();
    } catch (const std::exception&) {
      log_error("HPGL exception");
    }
  rest.erase(0, std::min(at, rest.size()));
  // A command that never ends (digits without end, a label without its
  // terminator) is not kept without limit.
  if (rest.size() > kMaxPending && (!modeFlag || *modeFlag)) {
    log_error("incomplete command dropped");
    rest.clear();
  }
  return ok;
}

void hpgl_interpreter::DrawPending() {
  flush_polyline();
  flush_batch();
}

bool hpgl_interpreter::Finish() {
  DrawPending();
  if (sink_ || !page_open_) return good_;
  page_open_ = false;
  return job_.FinishPage(false) && good_;
}

size_t DeviceControlEnd(std::string_view text) {
  if (text.size() < 3) return 0;
  if (text[0] != '\033' || text[1] != '.') return 1;
  // Instructions with parameters end at a colon; the others are one letter.
  static constexpr std::string_view kWithParameters = "@HIMNQSTU";
  const char c = char(std::toupper(uint8_t(text[2])));
  if (kWithParameters.find(c) == std::string_view::npos) return 3;
  constexpr size_t kMaxParameters = 64;
  for (size_t i = 3; i < text.size() && i < 3 + kMaxParameters; ++i) {
    const char d = text[i];
    if (d == ':') return i + 1;
    if (!(std::isdigit(uint8_t(d)) || d == ';' || d == ' ' || d == ',' || d == '-' || d == '+' || d == '.'))
      return i;  // no colon: the instruction ends where its numbers do
  }
  return text.size() >= 3 + kMaxParameters ? 3 + kMaxParameters : 0;
}

namespace {

// Reads a stand-alone plot.  Until the plot leaves a mark its input is
// kept: a plot that ends without one, holding text, is printed as text.
class hpgl_reader final : public job::page_language_reader {
 public:
  explicit hpgl_reader(job::zt_job& job) : job_(job), interpreter_(job) {}
  bool Feed(std::string_view data) override {
    if (first_) {
      // A printer reset or PJL before the plot is no part of it.
      first_ = false;
      data.remove_prefix(PrinterPreambleLength(data));
    }
    if (holding_) held_.append(data);
    const bool ok = interpreter_.RunHpgl(data, rest_);
    // Tens of megabytes of instructions are a plot's, marked or not.
    if (holding_ && (interpreter_.Marked() || held_.size() > kHeldInput)) {
      holding_ = false;
      std::string().swap(held_);
    }
    return ok;
  }
  bool Finish() override {
    // What is left ends the stream: a final command without ";" runs.
    const bool ok = rest_.empty() || interpreter_.RunHpgl(";", rest_);
    interpreter_.DrawPending();
    if (PrintsAsText(interpreter_.Marked(), held_, IsPlotFileName(job_.InputName))) {
      // The page the plot opened is the text's, without the plot's clip.
      if (job_.DC) job_.SelectClipRgn(job_.DC, {});
      text_ = std::move(held_);
      as_text_ = true;
      return true;
    }
    return interpreter_.Finish() && ok;
  }
  bool TakeText(std::string& text) override {
    if (!as_text_) return false;
    text = std::move(text_);
    as_text_ = false;
    return true;
  }

 private:
  job::zt_job& job_;
  hpgl_interpreter interpreter_;
  static constexpr size_t kHeldInput = size_t(64) << 20;
  std::string rest_, held_, text_;
  bool holding_ = true, as_text_ = false, first_ = true;
};

}  // namespace

std::unique_ptr<job::page_language_reader> MakeHpglReader(job::zt_job& job) {
  return std::make_unique<hpgl_reader>(job);
}

}  // namespace tessara::hpgl
