// HP-GL/2 plot streams: a parser that keeps incomplete commands across
// input blocks, and vector drawing through the job's device operations (so
// PDF output gets paths, not pixels).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job/zt_job.h"
#include "platform/gdi/types.h"

namespace tessara::hpgl {

struct user_point {
  double x = 0, y = 0;
};

struct pen_entry {
  int32_t width = -32000;  // device units; -32000 = not set
  gdi::ColorRef color = gdi::black;
};

// The interpreter state of one plot stream.
struct HpglState {
  int32_t offX = 0, offY = 0;
  int32_t resX = 300, resY = 300;
  int32_t pageWidth = 0, pageHeight = 0;  // device units
  double originX = 0, originY = 0;
  double scaleX = 300.0 / 1016, scaleY = -300.0 / 1016;
  std::array<pen_entry, 16> pens{};
  int32_t currentPen = 1;
  user_point penPos;
  // Picture frame (decipoints) and its anchor (inches from the page).
  int32_t frameWidth = 0, frameHeight = 0;
  double anchorX = 0, anchorY = 0.5;
  user_point P1, P2;
  int32_t scalingType = -1;
  double Xmin = 0, Ymin = 0, Xmax = 0, Ymax = 0;
  bool penDown = false, relative = false;
  bool polygonMode = false;
  std::vector<user_point> polygon;
  std::vector<bool> polygonDown;
  std::vector<int32_t> polygonCounts;
  std::vector<user_point> polyline;
  // Line type: -100 solid, 0 dots, 1..8 dash patterns.  The residue (percent
  // of a pattern), dash flag and segment index carry the pattern on across
  // vertices.
  int32_t lineType = -100, previousLineType = -100;
  double patternLength = 4;
  int32_t patternMode = 0;
  double residue = 0;
  bool dash = true;
  int32_t segmentIndex = 1;
  // FT: 1, 2 solid; 3 parallel hatch; 4 cross-hatch.
  int32_t fillType = 1;
  double hatchAngle = 0, hatchSpacing = 0;  // spacing in user units; 0 = 1% of the P1-P2 diagonal
  // Labels: terminator (ETX) and whether it is printed (mode 0), origin,
  // direction, and where a carriage return goes back to.
  uint8_t labelTerminator = 3;
  int32_t terminatorMode = 1;
  int32_t labelOrigin = 1;
  double labelRun = 1, labelRise = 0;
  user_point crPoint;
  double pitch = 9;  // characters per inch of the fixed-pitch label font
};

// One plot stream being drawn into a job.
class hpgl_interpreter {
 public:
  explicit hpgl_interpreter(job::zt_job& job);
  ~hpgl_interpreter();
  // Interprets the complete commands of `rest` + `input`; `rest` keeps the
  // incomplete tail for the next block.  False when the job must stop.
  bool RunHpgl(std::string_view input, std::string& rest);
  // The stream ended: pending vectors are drawn and the page finished.
  bool Finish();
  const HpglState& State() const { return state_; }

 private:
  bool execute(const std::string& mnemonic, const std::vector<double>& p, std::string_view raw);
  bool page_ready();
  void initialize();
  void compute_scaling();
  gdi::Point device(user_point p) const;
  void select_pen();
  void select_brush();
  void flush_polyline();
  void styled_line(gdi::Point& from, gdi::Point to);
  void dot(gdi::Point at);
  void move_pen(user_point to);
  void add_vertex(user_point p, bool down);
  void close_subpolygon();
  void stroke_outline(const std::vector<user_point>& pts, bool closed);
  void fill_polygon(int rule);
  void edge_polygon();
  void hatch_polygon(int rule, double angle);
  void arc(user_point centre, double sweep, double chord);
  void circle(double radius, double chord);
  void rectangle(user_point a, user_point b, bool fill);
  void label(std::string text);
  void log_error(const std::string& text);

  job::zt_job& job_;
  HpglState state_;
  bool page_open_ = false, good_ = true;
  gdi::Handle pen_{}, brush_{}, font_{};
};

// True when the start of the input reads as an HP-GL/2 plot.
bool LooksLikeHpgl(std::string_view head);

// The job's page-language reader over a plot stream.
std::unique_ptr<job::page_language_reader> MakeHpglReader(job::zt_job& job);

// Registers the recogniser with the job engine, ahead of the maker already
// registered (which still gets every input that is not a plot).
void RegisterHpgl();

}  // namespace tessara::hpgl
