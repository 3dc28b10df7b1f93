// HP-GL/2 plot streams: a parser that keeps incomplete commands across
// input blocks, and vector drawing through the job's device operations (so
// PDF output gets paths, not pixels).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/hpgl/hpgl_paint.h"
#include "engine/job/zt_job.h"
#include "platform/gdi/types.h"

namespace tessara::pcl {
class hpgl_section;
class pcl_converter;
struct pcl_user_pattern;
struct pcl_soft_font;
class pcl_soft_fonts;
}  // namespace tessara::pcl

namespace tessara::hpgl {

struct user_point {
  double x = 0, y = 0;
};

// Closed figures, such as the outlines of characters.
using figure_list = std::vector<std::vector<user_point>>;

struct pen_entry {
  int32_t width = -32000;  // device units; -32000 = not set
  gdi::ColorRef color = gdi::black;
};

// A label font definition (SD, AD).
struct font_def {
  int32_t id = -1;
  int32_t symbolSet = 277;
  int32_t spacing = 0;  // 0 fixed, 1 proportional
  double pitch = 9;     // characters per inch
  double height = 11.5; // points
  int32_t style = 0;
  int32_t weight = 0;   // -7..7
  int32_t typeface = 48;
};

// RF: one raster fill pattern, pen numbers row after row.
struct raster_fill {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pens;
};

// The interpreter state of one plot stream.
struct HpglState {
  int32_t offX = 0, offY = 0;
  double pageLeft = 0, pageTop = 0;  // inches: the PCL logical page's offsets
  int32_t resX = 300, resY = 300;
  int32_t pageWidth = 0, pageHeight = 0;  // device units
  double originX = 0, originY = 0;
  double scaleX = 300.0 / 1016, scaleY = -300.0 / 1016;
  std::array<pen_entry, 16> pens{};
  int32_t currentPen = 1;
  user_point penPos;
  // Picture frame (decipoints), its anchor (inches from the logical page)
  // and the plot size (inches; -32000 = not set).
  int32_t frameWidth = 0, frameHeight = 0;
  double anchorX = 0, anchorY = 0.5;
  double plotSizeX = -32000, plotSizeY = -32000;
  user_point P1, P2;
  // RO: the plot's axes turned counter-clockwise in the frame (0, 90, 180,
  // 270); P1, P2 and the scaling are those of the turned frame.
  int32_t rotation = 0;
  // SM: the character drawn at each point a vector reaches (0: none).
  uint8_t symbol = 0;
  int32_t scalingType = -1;
  double Xmin = 0, Ymin = 0, Xmax = 0, Ymax = 0;
  double isoLeft = 50, isoBottom = 50;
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
  int32_t lineEnd = 1, lineJoin = 1, miterLimit = 5;
  int32_t numberOfPens = 2;
  int32_t screenType = 0, screenLevel = 0;
  // FT: 1, 2 solid; 3 parallel hatch; 4 cross-hatch; 10 shading; 11 raster
  // fill; 21 PCL cross-hatch; 22 PCL user pattern.
  int32_t fillType = 1, fillOption = 0;
  double hatchAngle = 0, hatchSpacing = 0;  // spacing in user units; 0 = 1% of the P1-P2 diagonal
  int32_t transparency = 1;
  std::array<raster_fill, 8> rasterFills{};
  // Labels: terminator (ETX) and whether it is printed (mode 0), label mode
  // (1 and 3 read two bytes a character), fonts, origin, direction, and
  // where a carriage return goes back to.
  uint8_t labelTerminator = 3;
  int32_t terminatorMode = 1;
  int32_t labelMode = 0;
  std::array<font_def, 2> fonts{};
  int32_t currentFont = 0;
  double charWidth = 0, charHeight = 0;  // SI, centimetres; 0 = from the font
  int32_t labelOrigin = 1;
  double labelRun = 1, labelRise = 0;
  int32_t charFillMode = 0, edgePen = -1;
  user_point crPoint;
};

class painter;

// One plot stream being drawn into a job.
class hpgl_interpreter {
 public:
  explicit hpgl_interpreter(job::zt_job& job);
  ~hpgl_interpreter();
  // Interprets the complete commands of `rest` + `input`; `rest` keeps the
  // incomplete tail for the next block.  Escapes are stepped over.  False
  // when the job must stop.
  bool RunHpgl(std::string_view input, std::string& rest);
  // Inside a PCL job: the escapes that leave the plot (ESC%1A, ESC%0A,
  // ESC%A, ESC E) clear `modeFlag`; ESC%1A also gives the pen position, in
  // inches from the logical page, as `cursor` (and sets `cursorSet`).
  bool RunHpgl(std::string_view input, std::string& rest, uint8_t& modeFlag, double cursor[2], bool& cursorSet);
  // The stream ended: pending vectors are drawn and the page finished.
  bool Finish();
  // Draws what is pending (the line being drawn) and leaves the page open.
  void DrawPending();
  // Whether anything drawn so far left ink on a page (clips and white
  // drawings do not).
  bool Marked() const { return marked_; }
  // Stand-alone plots open pages of their own; inside a PCL job every
  // drawing goes to `sink` instead, in the page's device units.
  void SetSink(std::function<void(draw_op&&)> sink, std::function<bool()> ready);
  // The downloaded PCL user patterns (fill type 22); stand-alone plots
  // have none and fill solid.
  void SetUserPatterns(std::function<const pcl::pcl_user_pattern*(int32_t id)> find) { userPatterns_ = std::move(find); }
  // The fonts PCL downloaded, for labels in a font chosen by id (FI, FN)
  // or by the definition's attributes, and the building of a TrueType
  // one's face (false: it has none).
  void SetSoftFonts(pcl::pcl_soft_fonts* store, std::function<bool(pcl::pcl_soft_font&)> build) {
    softFonts_ = store;
    buildFace_ = std::move(build);
  }
  // Entry from PCL: the page geometry, the logical page's offsets and the
  // picture frame as PCL keeps them (0 or -32000 where not set); with
  // `penAtCursor` the pen moves to the PCL cursor (inches from the logical
  // page).
  struct pcl_entry {
    int32_t resX = 300, resY = 300, offX = 0, offY = 0, pageWidth = 0, pageHeight = 0;
    double pageLeft = 0, pageTop = 0;
    int32_t frameWidth = 0, frameHeight = 0;
    double anchorX = 0, anchorY = 0.5;
    double plotSizeX = -32000, plotSizeY = -32000;
    bool penAtCursor = false;
    double cursorX = 0, cursorY = 0;
  };
  void EnterHpglMode(const pcl_entry& entry);
  const HpglState& State() const { return state_; }
  void RestoreState(const HpglState& saved) { state_ = saved; }

 private:
  bool run(std::string_view input, std::string& rest, uint8_t* modeFlag, double* cursor, bool* cursorSet);
  bool execute(const std::string& mnemonic, const std::vector<double>& p, std::string_view raw);
  bool page_ready();
  void initialize();
  void set_geometry();
  void default_pens();
  void set_defaults();
  void frame_clip();
  void compute_scaling();
  gdi::Point device(user_point p) const;
  // The picture frame as the turned plot sees it, in decipoints.
  double turned_frame_width() const;
  double turned_frame_height() const;
  // Device units of the unturned plot to the page and back (RO).
  gdi::PointD turn_to_page(double x, double y) const;
  gdi::PointD turn_from_page(double x, double y) const;
  void rotate(int32_t degrees);
  void draw_symbol();
  user_point user(double x, double y) const;
  pen_spec current_pen();
  brush_spec current_brush();
  void emit(draw_op&& op);
  void flush_batch();
  void deliver(draw_op& op);
  void flush_polyline();
  void restart_polyline();
  void styled_line(draw_op& op, gdi::Point& from, gdi::Point to);
  void dot(draw_op& op, gdi::Point at);
  void move_pen(user_point to);
  void add_vertex(user_point p, bool down);
  void close_subpolygon();
  void stroke_outline(const std::vector<user_point>& pts, bool closed);
  void stroke_line(const std::vector<user_point>& pts, bool closed);
  void fill_polygon(int rule);
  void edge_polygon();
  bool hatch_polygon(int rule, double angle, double spacing);
  void solid_fill(int rule, brush_spec brush);
  struct hatch_bounds {
    bool any = false;
    double lo = 0, hi = 0;  // turned user units
    double finest = 0;      // user units
  };
  hatch_bounds visible_hatch_bounds(double angle, int32_t line_width) const;
  void arc(user_point centre, double sweep, double chord);
  void three_point_arc(user_point mid, user_point end, double chord);
  void circle(double radius, double chord);
  void rectangle(user_point a, user_point b, bool fill);
  void polyline_encoded(std::string_view data);
  std::vector<uint8_t> raster_fill_dib(const raster_fill& f) const;
  std::vector<uint8_t> user_pattern_dib(const pcl::pcl_user_pattern& u, gdi::ColorRef color) const;
  void label(std::string text);
  gdi::LogFont label_font(int which, double& angle);
  pcl::pcl_soft_font* soft_font(int which);
  int32_t soft_run(const pcl::pcl_soft_font& f, std::u16string_view codes, const gdi::LogFont& lf, gdi::Point top_left,
                   double a, int32_t ascent, const gdi::ColorRef* dots, figure_list* outline);
  figure_list glyph_outline(std::u16string_view chars, gdi::LogFont lf, bool by_index, gdi::Point top_left, double a,
                            int32_t ascent);
  void edge_figures(const figure_list& figures, int32_t ascent);
  void fill_figures(const figure_list& figures);
  void log_error(const std::string& text);

  job::zt_job& job_;
  HpglState state_;
  bool page_open_ = false, good_ = true, entered_ = false, marked_ = false;
  uint64_t data_left_ = 0;  // bytes of an escape's data still to pass over
  std::function<void(draw_op&&)> sink_;
  std::function<bool()> ready_;
  std::function<const pcl::pcl_user_pattern*(int32_t)> userPatterns_;
  pcl::pcl_soft_fonts* softFonts_ = nullptr;
  std::function<bool(pcl::pcl_soft_font&)> buildFace_;
  std::optional<draw_op> batch_;
};

// One number of PE data from `pos` (which moves past it).
double DecodePolylineNumber(std::string_view text, size_t& pos, bool sevenBit);

// The length of the plotter device-control instruction (ESC . and its
// letter, with parameters up to a colon where it takes them) at the start
// of `text`; 0 when the text ends before it does.
size_t DeviceControlEnd(std::string_view text);
// True when the start of an input reads as a plot, read by the
// interpreter's own reader: whole instructions, none of them ended by a
// word of text, one of them drawing, opened by IN, BP or device-control
// instructions.  When `named` (the file is named as a plot) any
// instruction may open it, and control bytes, punctuation and comments
// without quotes may stand between its instructions.  Text that merely
// begins with "IN" or "BP", or a plot file's name on a text that draws
// nothing, is text.
bool ReadsAsPlot(std::string_view head, bool named);

// ReadsAsPlot of an input not named as a plot.
bool LooksLikeHpgl(std::string_view head);

// Whether an input read as a plot is printed as text instead: the whole of
// its interpretation (`marked`: it left ink on a page) left no mark, and
// the input holds printable text beside its instructions.  A plot that
// draws nothing and holds no text stays a plot.
// An input not `named` as a plot is printed as text whenever it left no
// mark and holds anything printable.
bool PrintsAsText(bool marked, std::string_view input, bool named = true);

// True for the file names of plots (.plt, .hpgl, .hpg, .hp).
bool IsPlotFileName(std::string_view name);

// The job's page-language reader over a plot stream.
std::unique_ptr<job::page_language_reader> MakeHpglReader(job::zt_job& job);

// The HP-GL/2 section of a PCL converter drawing into `job`.
std::shared_ptr<pcl::hpgl_section> MakePclPlot(job::zt_job& job, pcl::pcl_converter& converter);

// True when the input is a plot (ReadsAsPlot): named as a plot when `name`
// (the input file or URL) is a plot's and it starts with neither an escape, PJL
// nor PostScript (those are PCL or PostScript jobs).
bool SniffHpgl(std::string_view name, std::string_view head);

// The length of the printer reset (ESC E), universal exits and PJL lines
// that enter no language before a plot file's instructions; 0 when there
// are none, or when PJL enters a language.
size_t PrinterPreambleLength(std::string_view data);

}  // namespace tessara::hpgl
