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

int32_t rnd(double x) {
  if (!std::isfinite(x)) return 0;
  x = std::clamp(x, -1e9, 1e9);
  return int32_t(x >= 0 ? x + 0.5 : x - 0.5);
}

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

constexpr double kRad = std::numbers::pi / 180;

}  // namespace

hpgl_interpreter::hpgl_interpreter(job::zt_job& job) : job_(job) {}

hpgl_interpreter::~hpgl_interpreter() {
  if (pen_) gdi::delete_object(pen_);
  if (brush_) gdi::delete_object(brush_);
}

void hpgl_interpreter::log_error(const std::string& text) { job::JobDebugLog(job_, "HPGL error: " + text); }

bool hpgl_interpreter::page_ready() {
  if (page_open_) return true;
  if (!good_ || !job_.EnsureOpen() || !job_.DC) {
    good_ = false;
    return false;
  }
  page_open_ = true;
  pen_ = brush_ = {};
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
  if (changed) initialize();
  return true;
}

void hpgl_interpreter::initialize() {
  HpglState& s = state_;
  // The picture frame: the page's width, its height less an inch, half an
  // inch down from the top.
  s.frameWidth = rnd(double(s.pageWidth) / s.resX * 720);
  s.frameHeight = std::max(0, rnd((double(s.pageHeight) / s.resY - 1) * 720));
  s.anchorX = 0, s.anchorY = 0.5;
  s.originX = rnd(s.resX * s.anchorX - s.offX);
  s.originY = rnd((s.frameHeight / 720.0 + s.anchorY) * s.resY - s.offY);
  s.scaleX = s.resX / kPlu;
  s.scaleY = -s.resY / kPlu;
  s.scalingType = -1;
  static constexpr gdi::ColorRef kColors[8] = {0xFFFFFF, 0x000000, 0x0000FF, 0x00FF00,
                                               0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00};
  for (size_t i = 0; i < s.pens.size(); ++i) {
    s.pens[i].width = -32000;
    if (i < 8) s.pens[i].color = kColors[i];
  }
  s.polygonMode = false;
  s.polygon.clear(), s.polygonDown.clear(), s.polygonCounts.clear(), s.polyline.clear();
  s.penPos = {};
  s.P1 = {};
  s.P2 = {s.frameWidth / 720.0 * kPlu, s.frameHeight / 720.0 * kPlu};
  s.penDown = false, s.relative = false;
}

void hpgl_interpreter::compute_scaling() {
  HpglState& s = state_;
  const gdi::Point kept = device(s.penPos);
  const double frameX = rnd(s.resX * s.anchorX - s.offX);
  const double frameY = rnd(s.resY * s.anchorY + s.resY * s.frameHeight / 720.0 - s.offY);
  const double ux = s.resX / kPlu, uy = s.resY / kPlu;
  if (s.scalingType == 0 && s.Xmax != s.Xmin && s.Ymax != s.Ymin) {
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
  const int32_t width = pen.width == -32000 ? rnd(std::min(state_.resX, state_.resY) / kPlu * 14) : pen.width;
  const gdi::Handle h = gdi::create_pen(gdi::pen_style::solid, std::max(1, width), pen.color);
  if (!h) return;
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

void hpgl_interpreter::flush_polyline() {
  std::vector<user_point>& line = state_.polyline;
  if (line.size() >= 2) stroke_outline(line, false);
  line.clear();
}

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
  if (s.polygon.size() < 2 || !page_ready()) return;
  job_.SelectObject(job_.DC, gdi::get_stock_object(gdi::StockObject::null_pen));
  select_brush();
  job_.SetPolyFillMode(job_.DC, rule == 1 ? gdi::poly_fill::winding : gdi::poly_fill::alternate);
  job_.BeginPath(job_.DC);
  size_t at = 0;
  for (int32_t count : s.polygonCounts) {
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

void hpgl_interpreter::arc(user_point centre, double sweep, double chord) {
  HpglState& s = state_;
  const double dx = s.penPos.x - centre.x, dy = s.penPos.y - centre.y;
  const double r = std::hypot(dx, dy);
  const double a0 = std::atan2(dy, dx) / kRad;
  for (double a : sweep_angles(a0, sweep, chord)) move_pen({centre.x + r * std::cos(a * kRad), centre.y + r * std::sin(a * kRad)});
  const double end = a0 + std::fmod(sweep, 360.0);
  s.penPos = {centre.x + r * std::cos(end * kRad), centre.y + r * std::sin(end * kRad)};
}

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

bool hpgl_interpreter::execute(const std::string& m, const std::vector<double>& p, std::string_view raw) {
  HpglState& s = state_;
  const size_t n = p.size();
  auto pairs = [&](bool relative) {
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
    s.relative = m == "PR";
    pairs(s.relative);
  } else if (m == "PD") {
    s.penDown = true;
    pairs(s.relative);
  } else if (m == "PU") {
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
    const int32_t width = rnd((n > 0 ? p[0] : 0) * 40 * std::min(s.resX, s.resY) / kPlu);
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
      const bool rel = m[1] == 'R';
      const user_point b = rel ? user_point{s.penPos.x + p[0], s.penPos.y + p[1]} : user_point{p[0], p[1]};
      rectangle(s.penPos, b, m[0] == 'R');
    }
  } else if (m == "EW" || m == "WG") {
    if (n >= 3) {
      flush_polyline();
      const user_point c = s.penPos;
      const double r = p[0], start = p[1], sweep = p[2];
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
    }
  } else if (m == "FP") {
    flush_polyline();
    fill_polygon(n > 0 ? std::clamp(rnd(p[0]), 0, 1) : 0);
  } else if (m == "EP") {
    flush_polyline();
    edge_polygon();
  } else if (m == "PG") {
    flush_polyline();
    if (page_open_) {
      page_open_ = false;
      if (!job_.FinishPage(false)) return false;
    }
  } else if (m == "CO" || m == "MC" || m == "WU" || m == "TD" || m == "RP" || m == "BP" || m == "PS") {
    // Accepted without effect on drawing.
  } else {
    log_error(m + std::string(raw));
  }
  return good_;
}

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
      const size_t end = rest.find(char(label_terminator_), e);
      if (end == std::string::npos) break;
      log_error("LB");
      at = end + 1;
      continue;
    }
    if (m == "DT") {
      if (e >= rest.size()) break;
      const char c = rest[e];
      if (c != 0 && c != 5 && c != '\033' && c != ';') {
        label_terminator_ = uint8_t(c);
        ++e;
      } else {
        label_terminator_ = 3;
      }
    }
    if (m == "CO") {
      while (e < rest.size() && number_char(rest[e])) ++e;
      if (e < rest.size() && rest[e] == '"') {
        const size_t q = rest.find('"', e + 1);
        if (q == std::string::npos) break;
        e = q + 1;
      }
    }
    const size_t numbers = e;
    while (e < rest.size() && number_char(rest[e])) ++e;
    if (e >= rest.size()) break;
    const std::vector<double> params = m == "DT" || m == "CO" ? std::vector<double>{}
                                                                : parse_numbers(std::string_view(rest).substr(numbers, e - numbers));
    std::string_view raw = std::string_view(rest).substr(start + 2, e - start - 2);
    ok = execute(m, params, raw);
    at = e < rest.size() && rest[e] == ';' ? e + 1 : e;
  }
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
  if (!page_open_) return good_;
  page_open_ = false;
  return job_.FinishPage(false) && good_;
}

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
  static job::page_language_maker maker = nullptr;
  return maker;
}

}  // namespace

std::unique_ptr<job::page_language_reader> MakeHpglReader(job::zt_job& job) {
  return std::make_unique<hpgl_reader>(job);
}

void RegisterHpgl() {
  earlier_maker() = job::FindPageLanguageMaker();
  job::RegisterPageLanguageMaker([](job::zt_job& job, std::string_view head) -> std::unique_ptr<job::page_language_reader> {
    if (LooksLikeHpgl(head)) return MakeHpglReader(job);
    const job::page_language_maker earlier = earlier_maker();
    return earlier ? earlier(job, head) : nullptr;
  });
}

}  // namespace tessara::hpgl
