// Device contexts: an information context (fonts and metrics, no drawing), a
// raster context that owns a page bitmap, a memory context drawing into a
// selected bitmap, and a null context that swallows drawing.
//
// Every call the engine makes is a virtual member of `Dc`, so that a recording
// context can subclass it and see each call; all the state that save/restore
// keeps lives in one `DcState` value.  Callers name contexts by `Hdc` handles
// (create_*_dc, dc_from, delete_dc) and objects by `Handle`s (objects.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gdi/objects.h"
#include "platform/gdi/types.h"

namespace tessara::gdi {

enum class DcKind : std::uint8_t { info, raster, memory, null_device };

// Pixel depth of a raster context's page.
enum class PixelFormat : std::uint8_t { mono1 = 1, grey8 = 8, rgb24 = 24 };

// What the device is: resolution, page and printable area, depth.
struct DeviceInfo {
  std::int32_t dpi_x = 300;
  std::int32_t dpi_y = 300;
  std::int32_t width = 0;            // printable area in pixels (horzres)
  std::int32_t height = 0;           // (vertres)
  std::int32_t physical_width = 0;   // whole sheet in pixels
  std::int32_t physical_height = 0;
  std::int32_t offset_x = 0;         // printable area's offset on the sheet
  std::int32_t offset_y = 0;
  int bits_per_pixel = 1;
  int technology = technology::rasprinter;
};

// A device for a page of the given size in thousandths of an inch at a
// resolution, with no unprintable margin.
DeviceInfo device_for_page(std::int32_t width_mils, std::int32_t height_mils, std::int32_t dpi_x,
                           std::int32_t dpi_y, PixelFormat format);

// A screen-like device: 96 dpi, 24 bits, for contexts "compatible with the
// screen" (1920 x 1080 pixels).
DeviceInfo screen_device();

struct XFormD {
  double sx = 1, sy = 1;  // device units per logical unit
  double dx = 0, dy = 0;  // device = logical * s + d
};

// Everything that save/restore keeps.
struct DcState {
  int map_mode = map_mode::text;
  Point window_org{};
  Size window_ext{1, 1};
  Point viewport_org{};
  Size viewport_ext{1, 1};

  std::uint32_t text_align = text_align::left | text_align::top;
  int bk_mode = bk_mode::opaque;
  ColorRef bk_color = white;
  ColorRef text_color = black;
  Point current_pos{};            // logical units
  int poly_fill_mode = poly_fill::alternate;
  int stretch_mode = stretch_mode::blackonwhite;
  int rop2 = rop2::copypen;
  float miter_limit = 10.0f;
  int arc_direction = arc_dir::counterclockwise;
  Point brush_org{};
  std::int32_t char_extra = 0;
  std::int32_t break_extra = 0;   // justification: extra space ...
  std::int32_t break_count = 0;   // ... spread over this many break characters
  std::int32_t break_error = 0;

  // Clip region in device units; null: no clipping beyond the device.
  std::shared_ptr<const Region> clip;

  // Selected objects, with their handles (a handle can be stale after the
  // object was deleted through another route; the object lives while selected).
  Handle pen_handle, brush_handle, font_handle, bitmap_handle;
  std::shared_ptr<Pen> pen;
  std::shared_ptr<Brush> brush;
  std::shared_ptr<GdiObject> font;  // the font code's object
  std::shared_ptr<Bitmap> bitmap;   // memory contexts only

  // Logical to device mapping derived from the fields above.
  XFormD xform() const;
};

struct PathData {
  std::vector<Point> points;      // logical units, as read back
  std::vector<std::uint8_t> types;
};

class Dc {
 public:
  Dc(DcKind kind, const DeviceInfo& dev);
  virtual ~Dc();
  Dc(const Dc&) = delete;
  Dc& operator=(const Dc&) = delete;

  DcKind kind() const { return kind_; }
  const DeviceInfo& device() const { return dev_; }
  const DcState& state() const { return state_; }

  // The pixels drawn into: the page of a raster context, the selected bitmap
  // of a memory context, null otherwise.
  virtual Bitmap* target() { return nullptr; }
  const Bitmap* target() const { return const_cast<Dc*>(this)->target(); }

  // ---- state (each setter returns the previous value) ----
  virtual int save_dc();                        // level, 0 on failure
  virtual bool restore_dc(int level);           // negative: relative
  virtual int set_map_mode(int mode);           // 0 on a bad mode
  int get_map_mode() const { return state_.map_mode; }
  virtual bool set_window_org(Point p, Point* old = nullptr);
  virtual bool set_window_ext(Size s, Size* old = nullptr);
  virtual bool set_viewport_org(Point p, Point* old = nullptr);
  virtual bool set_viewport_ext(Size s, Size* old = nullptr);
  virtual std::uint32_t set_text_align(std::uint32_t flags);
  std::uint32_t get_text_align() const { return state_.text_align; }
  virtual int set_bk_mode(int mode);            // 0 on a bad mode
  int get_bk_mode() const { return state_.bk_mode; }
  virtual ColorRef set_bk_color(ColorRef c);
  ColorRef get_bk_color() const { return state_.bk_color; }
  virtual ColorRef set_text_color(ColorRef c);
  ColorRef get_text_color() const { return state_.text_color; }
  virtual int set_poly_fill_mode(int mode);
  int get_poly_fill_mode() const { return state_.poly_fill_mode; }
  virtual int set_stretch_blt_mode(int mode);
  int get_stretch_blt_mode() const { return state_.stretch_mode; }
  virtual int set_rop2(int mode);
  int get_rop2() const { return state_.rop2; }
  virtual bool set_miter_limit(float limit, float* old = nullptr);
  virtual int set_arc_direction(int dir);
  virtual bool set_brush_org(Point p, Point* old = nullptr);
  virtual bool set_text_justification(std::int32_t extra, std::int32_t count);
  virtual std::int32_t set_text_character_extra(std::int32_t extra);
  bool get_current_position(Point& out) const;

  // ---- objects ----
  // Selects a pen, brush, font or bitmap and returns the previous one of that
  // kind; a region sets the clip and returns its complexity as a handle value.
  virtual Handle select_object(Handle h);
  Handle get_current_object(ObjType type) const;

  // ---- clipping (regions in device units, rectangles in logical units) ----
  virtual int select_clip_rgn(Handle rgn);   // null handle clears
  virtual int intersect_clip_rect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b);
  virtual int exclude_clip_rect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b);
  int get_clip_box(Rect& out) const;         // logical units

  // ---- coordinates ----
  bool lp_to_dp(std::span<Point> pts) const;
  bool dp_to_lp(std::span<Point> pts) const;

  // ---- device ----
  int get_device_caps(int index) const;

  // ---- lines and shapes (logical units) ----
  virtual bool move_to(std::int32_t x, std::int32_t y, Point* old = nullptr);
  virtual bool line_to(std::int32_t x, std::int32_t y);
  virtual bool polyline(std::span<const Point> pts);
  virtual bool polyline_to(std::span<const Point> pts);
  virtual bool poly_polyline(std::span<const Point> pts, std::span<const std::uint32_t> counts);
  virtual bool poly_bezier(std::span<const Point> pts);
  virtual bool poly_bezier_to(std::span<const Point> pts);
  virtual bool polygon(std::span<const Point> pts);
  virtual bool poly_polygon(std::span<const Point> pts, std::span<const std::int32_t> counts);
  virtual bool rectangle(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b);
  virtual bool round_rect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b,
                          std::int32_t ew, std::int32_t eh);
  virtual bool ellipse(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b);
  virtual bool arc(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, std::int32_t x1,
                   std::int32_t y1, std::int32_t x2, std::int32_t y2);
  virtual bool chord(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b,
                     std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2);
  virtual bool pie(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, std::int32_t x1,
                   std::int32_t y1, std::int32_t x2, std::int32_t y2);
  virtual bool fill_rect(const Rect& r, Handle brush);
  virtual bool set_pixel(std::int32_t x, std::int32_t y, ColorRef c);
  ColorRef get_pixel(std::int32_t x, std::int32_t y) const;

  // ---- paths ----
  virtual bool begin_path();
  virtual bool end_path();
  virtual bool abort_path();
  virtual bool close_figure();
  virtual bool flatten_path();
  virtual bool fill_path();
  virtual bool stroke_path();
  virtual bool stroke_and_fill_path();
  virtual bool select_clip_path(int mode);
  // Count of points, -1 on failure (no closed path).
  int get_path(PathData& out) const;

  // ---- blits (logical units) ----
  virtual bool pat_blt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                       std::uint32_t rop);
  virtual bool bit_blt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Dc* src,
                       std::int32_t sx, std::int32_t sy, std::uint32_t rop);
  virtual bool stretch_blt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Dc* src,
                           std::int32_t sx, std::int32_t sy, std::int32_t sw, std::int32_t sh,
                           std::uint32_t rop);
  // Draws part of a packed DIB; returns the number of scan lines drawn, 0 on
  // failure.
  virtual int stretch_dib_bits(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                               std::int32_t sx, std::int32_t sy, std::int32_t sw, std::int32_t sh,
                               std::span<const std::uint8_t> packed_dib, std::uint32_t rop);
  virtual bool transparent_blt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                               Dc* src, std::int32_t sx, std::int32_t sy, std::int32_t sw,
                               std::int32_t sh, ColorRef transparent);

  // ---- text (logical units; text_out.cpp) ----
  virtual bool text_out_w(std::int32_t x, std::int32_t y, std::u16string_view text);
  virtual bool text_out_a(std::int32_t x, std::int32_t y, std::string_view text);
  // `dx`: per-character advances (pairs of x, y with eto::pdy), may be empty;
  // `rect` may be null.  With eto::glyph_index the text holds glyph indices.
  virtual bool ext_text_out_w(std::int32_t x, std::int32_t y, std::uint32_t options,
                              const Rect* rect, std::u16string_view text,
                              std::span<const std::int32_t> dx);
  virtual bool ext_text_out_a(std::int32_t x, std::int32_t y, std::uint32_t options,
                              const Rect* rect, std::string_view text,
                              std::span<const std::int32_t> dx);

  // Pixel value of a colour on this device's target (for drawing code).
  std::uint32_t pixel_of(ColorRef c) const;

  // The path being built or closed, in device units with sub-pixel precision.
  struct PathState;

 protected:
  // Whether drawing calls succeed without drawing (null context) or fail
  // (information context), for contexts without a target.
  virtual bool swallows_drawing() const { return false; }

  DcState state_;
  std::vector<DcState> saved_;

 private:
  friend struct DcAccess;
  DcKind kind_;
  DeviceInfo dev_;
  std::unique_ptr<PathState> path_;
  void set_selected(Handle h, const std::shared_ptr<GdiObject>& obj);
  void release_selection(DcState& s);
  void retain_selection(DcState& s);
};

// ---- handle-shaped face -------------------------------------------------------

// A raster context with a zeroed (white) page; null handle when the size is
// zero, negative or too large.
Hdc create_raster_dc(const DeviceInfo& dev, PixelFormat format);
// A raster context drawing into `page`, which the caller has made (of the
// device's size and the format's depth) and cleared; null when they differ.
Hdc create_raster_dc(const DeviceInfo& dev, std::shared_ptr<Bitmap> page);
Hdc create_info_dc(const DeviceInfo& dev);
Hdc create_null_dc(const DeviceInfo& dev);
// A memory context with a 1x1 monochrome bitmap selected; takes resolution
// and depth from `like` (a screen-like 96 dpi, 24-bit device when null).
Hdc create_compatible_dc(Hdc like);
// Registers a context made by a subclass (a recording context) and returns
// its handle.
Hdc register_dc(std::unique_ptr<Dc> dc);
bool delete_dc(Hdc h);
Dc* dc_from(Hdc h);

// A bitmap compatible with the device (its depth; mono for a memory context
// with its default bitmap).
Handle create_compatible_bitmap(Hdc h, std::int32_t width, std::int32_t height);

}  // namespace tessara::gdi
