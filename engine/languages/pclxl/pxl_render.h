// The PCL XL drawing interpreter: operators become drawing through the job's
// device operations, so that the same stream prints, becomes metafiles or a
// PDF with vector paths, text and images.  What it does not draw is logged
// "PXL not implemented: <operator>" in debug mode.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "engine/job/clip_outline.h"
#include "engine/languages/pclxl/pxl_parser.h"
#include "engine/input/softfont/truetype_font.h"
#include "platform/gdi/objects.h"
#include "platform/gdi/scan.h"
#include "platform/gdi/types.h"

namespace tessara::job {
class zt_job;
}

namespace tessara::pclxl {

// Largest image buffer one image may take; a larger image is not drawn.
inline constexpr uint64_t kMaxImageBytes = uint64_t(256) << 20;

// Raster patterns: how many a session keeps, their bytes in all, and the
// largest side of a pattern cell on the device.
inline constexpr size_t kMaxPatterns = 256;
inline constexpr uint64_t kMaxPatternBytes = uint64_t(64) << 20;
inline constexpr int32_t kMaxPatternCell = 1024;

// Most graphics states PushGS keeps; deeper pushes are counted and their
// pops put nothing back.
inline constexpr size_t kMaxGraphicsStates = 64;

// Stored streams: how many names a session keeps and their bytes in all.
inline constexpr size_t kMaxStreams = 1024;
inline constexpr uint64_t kMaxStreamBytes = uint64_t(256) << 20;

// The line style of the pen, in user units.
struct pxl_line_style {
  std::vector<double> dash;  // on and off lengths; empty: solid
  double dash_offset = 0;
  int cap = 0;               // 0 butt, 1 round, 2 square, 3 triangle
  int join = 0;              // 0 miter, 1 round, 2 bevel, 3 none
  double miter = 10;
};

// A figure of the current path in device pixels, curves flattened: what
// clipping to the path and dashing read.
struct pxl_figure {
  std::vector<gdi::PointD> points;
  bool closed = false;
};

// A character of a bitmap font: its cell from the reference point, in the
// font's dots, and its rows (1 = ink, most significant bit first, each row
// padded to a whole byte).
struct pxl_bitmap_char {
  int32_t left = 0, top = 0;
  uint32_t width = 0, height = 0;
  std::string rows;
};

// A font the stream downloaded.
struct pxl_soft_font {
  std::string name;            // the stream's name: looked up by it, used for nothing else
  softfont::soft_font_type font;
  bool truetype = false;       // scaling technology 1
  bool changed = true;         // glyphs arrived since the last build
  bool failed = false;
  std::string face;            // our face name of the last build
  std::vector<softfont::hmtx_type> metrics;  // by glyph id, from the characters' own metrics
  // Codes sent for a glyph that an earlier code already reaches: code to id.
  std::map<uint32_t, uint16_t> shared_codes;
  // A bitmap font (scaling technology 254): its characters by code and the
  // dots per inch they are drawn at.
  bool bitmap = false;
  int32_t dots_x = 300, dots_y = 300;
  std::map<uint32_t, pxl_bitmap_char> chars;
  uint64_t char_bytes = 0;
};

class pxl_zt_obj : public pxl_obj {
 public:
  explicit pxl_zt_obj(job::zt_job& job);
  ~pxl_zt_obj() override;

  void ExecuteOperator() override;
  void ReportNotImplemented(uint8_t op) override;
  // False once a page could not be started: the feed stops.
  bool Good() const { return good_; }
  // The page range ended: what follows is not drawn.
  bool Done() const { return done_; }

  // Maps user units to device pixels (halves to even).
  gdi::Point DevicePoint(pxl_point p) const;
  // The same without rounding.
  gdi::PointD DeviceExact(pxl_point p) const;
  // A box: the first corner truncated, the second truncated after 0.999.
  gdi::Rect DeviceBox(pxl_point a, pxl_point b) const;

 private:
  void begin_session();
  bool begin_page();
  // The sheet BeginPage names (media size and orientation) for the page
  // about to open.
  void take_page_setup();
  void end_page();
  void set_scale();
  void select_brush();
  void select_pen();
  void select_object(gdi::Handle h, gdi::Handle& kept);
  void new_path();
  void abort_path();
  void paint_path();
  void line_path(bool relative);
  void bezier_path(bool relative);
  void text();
  bool soft_font_text(pxl_soft_font& font, const std::vector<uint32_t>& codes);
  void bitmap_font_text(const pxl_soft_font& font, const std::vector<uint32_t>& codes);
  gdi::Handle make_font(const std::string& face, bool bold, bool italic);
  // The advances of `count` characters from the spacing arrays, in device
  // pixels; a character past both arrays takes `own(k)` (device pixels).
  // Empty without spacing arrays.
  void text_spacing(size_t count, const std::function<double(size_t)>& own, std::vector<int32_t>& dx,
                    double& sum_x, double& sum_y);
  void font_header_end();
  void read_char();
  pxl_soft_font* find_font(const std::string& name);
  bool begin_image();
  void read_image();
  void end_image();
  void end_pattern();
  // The brush or pen source of SetBrushSource / SetPenSource: colour, null
  // or a raster pattern; false with error 16 when none is given.
  bool read_source(bool brush);
  bool page_ready();
  // ---- graphics state, clipping, line styles and shapes (pxl_graphics.cpp) ----
  // What PushGS keeps: a deep copy (the clip region is never changed in
  // place, so sharing it is a copy).
  // A clip in device pixels, and the outlines it was made from (none where
  // it is not the inside of paths, as with ClipRegion exterior).
  struct pxl_clip {
    gdi::Region region;
    job::clip_outline outline;
  };
  struct saved_state {
    bool null_brush, null_pen;
    int32_t brush_pattern;
    pxl_point brush_pattern_size;
    gdi::ColorRef brush_color, pen_color;
    double pen_width;
    pxl_line_style line;
    double angle;
    int64_t clip_mode;
    std::shared_ptr<const pxl_clip> clip;
    gdi::Point origin;
    double scale_x, scale_y;
    pxl_point units_per_measure;
    int64_t measure, color_space;
    std::string palette, font_name;
    double char_size, char_angle;
    pxl_point char_scale;
    int64_t fill_mode;
    pxl_point page_origin;
    int64_t paint_tx_mode, source_tx_mode, rop3;
  };
  void exchange_state(saved_state& s, bool save);
  void push_state();
  void pop_state();
  void apply_clip();
  void clip_to_path(bool replace);
  void clip_to_rectangle();
  // The current path becomes the outline of the clip.
  void path_to_clip();
  // ---- stored streams and scan lines ----
  void begin_stream();
  void read_stream();
  void end_stream();
  void exec_stream();
  void scan_lines();
  // Fills the open figures' ends with triangles of the pen's colour.
  void triangle_caps(const std::vector<pxl_figure>& figures);
  void set_line_dash();
  // The figures as closed outlines by the clip mode.
  job::clip_layer path_outline(const std::vector<pxl_figure>& figures) const;
  // The outlines as a region (the page's part of it); empty without figures.
  void path_region(const job::clip_layer& layer, gdi::Region& out) const;
  gdi::Rect page_rect() const;
  // Adds to the open path (device pixels) and mirrors it in path_figures_.
  void path_move(gdi::PointD p);
  void path_lines(const std::vector<gdi::PointD>& points);
  void path_beziers(const std::vector<gdi::PointD>& points);
  void path_close();
  void shape(uint8_t code);
  void box_figure(pxl_point a, pxl_point b);
  // Strokes the path's mirror in dashes; the dashes as figures go to
  // `dashes` when given.
  void dashed_stroke(std::vector<pxl_figure>* dashes = nullptr);
  double user_to_device_length() const;
  // The page's turn as clockwise quarter turns on the device (the nearest).
  int clockwise_quarters() const { return -int(std::lround(angle_ / 90)) & 3; }

  job::zt_job& job_;
  bool good_ = true, done_ = false;
  bool page_open_ = false, path_open_ = false, font_selected_ = false;
  int32_t res_x_ = 300, res_y_ = 300;
  gdi::Point offset_{};
  gdi::Point origin_{};
  double scale_x_ = 1, scale_y_ = 1;
  // Brush and pen as given (kept across pages, applied to each new page).
  bool null_brush_ = false, null_pen_ = false;
  gdi::ColorRef brush_color_ = gdi::black, pen_color_ = gdi::black;
  gdi::Handle brush_{}, pen_{}, font_{};
  pxl_line_style line_;
  double angle_ = 0;  // page rotation in degrees, counter-clockwise on the sheet
  int64_t clip_mode_ = 0;
  // The clip; null: the page.
  std::shared_ptr<const pxl_clip> clip_;
  std::vector<saved_state> states_;
  size_t states_dropped_ = 0;
  std::vector<pxl_figure> path_figures_;
  size_t path_points_ = 0;
  // Where the open sub-path began (user units): CloseSubPath returns there.
  pxl_point subpath_start_;
  // Streams by name; a stream being played stays alive when removed.
  std::map<std::string, std::shared_ptr<const std::string>> streams_;
  uint64_t stream_bytes_ = 0;
  bool stream_open_ = false;
  std::string stream_name_, stream_buffer_;
  // Font downloads.
  std::string header_buffer_;
  std::string header_font_;
  std::vector<pxl_soft_font> soft_fonts_;
  // The image or raster pattern being received.
  struct image_state {
    bool active = false;
    uint32_t width = 0, height = 0;
    int bits = 8;           // bits per pixel
    int components = 1;     // 3 for direct RGB
    bool indexed = false;
    size_t stride = 0;      // bytes per buffer row (multiple of 4)
    std::vector<uint8_t> rows;  // rows received so far (grows on demand)
    uint32_t rows_filled = 0;
    std::vector<uint8_t> seed;
    pxl_point dest{-32000, -32000};
    std::string palette;
    int64_t color_space = 0;
    // A raster pattern: its id and whether it lasts past the page.
    bool pattern = false;
    int32_t pattern_id = 0;
    bool page_pattern = false;
  } image_;
  // Raster patterns by id, as received (rows filled), with their sizes
  // in user units.
  std::map<int32_t, image_state> patterns_;
  uint64_t pattern_bytes_ = 0;
  // The brush's pattern id (-1: a colour) and cell size in user units.
  int32_t brush_pattern_ = -1;
  pxl_point brush_pattern_size_{};
  gdi::Handle pattern_brush(int32_t id, pxl_point size);
  void color_table(const image_state& image, std::vector<uint32_t>& table) const;
  // A packed DIB of the image's first `rows` rows, drawn at w x h pixels
  // (24-bit when resized or when `colour` asks for it).
  std::string image_dib(const image_state& image, uint32_t rows, uint32_t w, uint32_t h, bool colour = false) const;
  // Draws the image on a turned page, turned with it.
  void end_turned_image();
};

// Run-length (PackBits-style) decoding of at most `limit` bytes.
std::vector<uint8_t> DecodePxlRunLength(std::string_view data, size_t limit);

// Delta-row decoding of up to `rows` rows, each a 16-bit little-endian byte
// count and commands that replace bytes of `seed` (the previous row, kept
// at its length); every finished row is handed to `row`.  False when a
// row's count runs past the data.
bool DecodePxlDeltaRows(std::string_view data, uint32_t rows, std::vector<uint8_t>& seed,
                        const std::function<void(const std::vector<uint8_t>&)>& row);

}  // namespace tessara::pclxl
