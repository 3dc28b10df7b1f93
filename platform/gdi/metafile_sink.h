// What metafile playback draws into.  The player decodes and checks the
// records, keeps the metafile's own mapping (map mode, window and viewport,
// world transform, saved states, object table) and calls a sink with
// GDI-shaped calls whose coordinates are already in the target's logical
// units.  A device context of this layer is one sink (metafile_dc_sink.h); a
// PDF page or a recording context can be another.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/gdi/font_types.h"
#include "platform/gdi/types.h"

namespace tessara::gdi {

// A pen as the sink draws it: width in target units (0: one device pixel).
struct PenSpec {
  std::uint32_t style = pen_style::solid;  // full style word
  std::int32_t width = 0;
  ColorRef color = black;
  std::vector<std::uint32_t> user_style;   // dash lengths for pen_style::userstyle
  bool extended = false;
  friend bool operator==(const PenSpec&, const PenSpec&) = default;
};

// A brush; pattern brushes carry their pattern as a packed DIB (for a
// monochrome pattern brush a 1-bit DIB whose colours the DC's text and
// background colours replace).
struct BrushSpec {
  std::uint32_t style = brush_style::solid;
  ColorRef color = white;
  std::int32_t hatch = 0;
  std::vector<std::uint8_t> pattern_dib;
  bool mono_pattern = false;
  friend bool operator==(const BrushSpec&, const BrushSpec&) = default;
};

class MetafileSink {
 public:
  virtual ~MetafileSink() = default;

  // ---- state ----
  // The sink's own state stack: pens, brushes, fonts, colours, modes, the
  // current position and the clip come back on restore.
  virtual void save() = 0;
  virtual void restore() = 0;
  virtual void set_pen(const PenSpec& pen) = 0;
  virtual void set_brush(const BrushSpec& brush) = 0;
  // Height and width already in target units; escapement in tenths of a degree.
  virtual void set_font(const LogFont& font) = 0;
  // The mapping's horizontal scale over its vertical one, told before the
  // fonts it applies to.  A font of no stated width is shaped by the
  // vertical scale alone; a sink that draws text as outlines of its own may
  // narrow or widen such fonts by this so that glyphs keep pace with the
  // advances, which follow the horizontal scale.
  virtual void set_text_stretch(double x_over_y) { (void)x_over_y; }
  virtual void set_text_color(ColorRef c) = 0;
  virtual void set_bk_color(ColorRef c) = 0;
  virtual void set_bk_mode(int mode) = 0;
  virtual void set_poly_fill_mode(int mode) = 0;
  virtual void set_text_align(std::uint32_t align) = 0;
  virtual void set_rop2(int rop2) = 0;
  virtual void set_stretch_mode(int mode) = 0;
  virtual void set_miter_limit(float limit) = 0;
  virtual void set_arc_direction(int dir) = 0;

  // ---- clipping (target units) ----
  virtual void intersect_clip_rect(const Rect& r) = 0;
  virtual void exclude_clip_rect(const Rect& r) = 0;
  // Combines the union of the rectangles with the clip by a region mode;
  // with rgn_copy and no rectangles the clip goes back to what it was when
  // playback started.
  virtual void select_clip_rects(std::span<const Rect> rects, int mode) = 0;
  virtual void select_clip_path(int mode) = 0;

  // ---- drawing (target units) ----
  virtual void move_to(Point p) = 0;
  virtual void line_to(Point p) = 0;
  virtual void polyline(std::span<const Point> pts) = 0;
  virtual void polyline_to(std::span<const Point> pts) = 0;
  virtual void poly_polyline(std::span<const Point> pts, std::span<const std::uint32_t> counts) = 0;
  virtual void polygon(std::span<const Point> pts) = 0;
  virtual void poly_polygon(std::span<const Point> pts, std::span<const std::int32_t> counts) = 0;
  virtual void poly_bezier(std::span<const Point> pts) = 0;
  virtual void poly_bezier_to(std::span<const Point> pts) = 0;
  virtual void rectangle(const Rect& r) = 0;
  virtual void round_rect(const Rect& r, Size corner) = 0;
  virtual void ellipse(const Rect& r) = 0;
  // kind: emr::arc, emr::chord, emr::pie or emr::arcto.
  virtual void arc(std::uint32_t kind, const Rect& box, Point start, Point end) = 0;
  virtual void set_pixel(Point p, ColorRef c) = 0;

  // ---- paths ----
  virtual void begin_path() = 0;
  virtual void end_path() = 0;
  virtual void abort_path() = 0;
  virtual void close_figure() = 0;
  virtual void flatten_path() = 0;
  virtual void fill_path() = 0;
  virtual void stroke_path() = 0;
  virtual void stroke_and_fill_path() = 0;

  // ---- text ----
  // `dx`: advances in target units (pairs with eto::pdy), may be empty.
  virtual void ext_text_out_w(Point ref, std::uint32_t options, const Rect* rect,
                              std::u16string_view text, std::span<const std::int32_t> dx) = 0;

  // ---- bitmaps ----
  // `packed_dib`: header, colour table and bits in one block; empty for a
  // pattern-only operation (the raster operation uses the brush alone).
  virtual void stretch_dib_bits(const Rect& dest, const Rect& src,
                                std::span<const std::uint8_t> packed_dib, std::uint32_t rop) = 0;
};

}  // namespace tessara::gdi
