// Drawing objects (pens, brushes, bitmaps, regions) and the process-wide
// handle table through which callers name them.  Fonts are objects too; their
// class lives with the font code and registers here like any other object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/gdi/types.h"

namespace tessara::gdi {

class GdiObject {
 public:
  explicit GdiObject(ObjType type) : type_(type) {}
  virtual ~GdiObject() = default;
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
  ObjType type() const { return type_; }
  bool is_stock() const { return stock_; }
  int selections() const { return selections_; }
  // Stock objects survive deletion requests.
  void mark_stock() { stock_ = true; }

 private:
  friend class Dc;
  friend class HandleTable;
  ObjType type_;
  bool stock_ = false;
  std::atomic<int> selections_{0};  // how many device contexts (and saved states) hold it
};

// ---- handle table -----------------------------------------------------------

// Registers an object and returns its new handle (0 when the table is full).
Handle register_object(std::shared_ptr<GdiObject> obj);
// The object of a handle, or null for a stale or unknown handle.
std::shared_ptr<GdiObject> object_of(Handle h);
template <class T>
std::shared_ptr<T> object_as(Handle h) {
  return std::dynamic_pointer_cast<T>(object_of(h));
}
// The handle an object was registered under (0 when it has none).
Handle handle_of(const GdiObject* obj);
ObjType get_object_type(Handle h);
// Deletes an object.  Stock objects are left alone (true); an object selected
// into a device context is not deleted (false), as is an unknown handle.
bool delete_object(Handle h);
Handle get_stock_object(StockObject which);
// The 1x1 monochrome bitmap a new memory context holds (a stock object).
Handle get_default_bitmap();

// ---- pens -------------------------------------------------------------------

class Pen : public GdiObject {
 public:
  Pen() : GdiObject(ObjType::pen) {}
  std::uint32_t style = pen_style::solid;  // full style word: type, cap, join, dash
  std::int32_t width = 0;                  // 0 or 1 cosmetic: one pixel
  ColorRef color = black;
  std::vector<std::uint32_t> user_style;   // dash lengths for userstyle
  bool extended = false;                   // made by the extended pen call
  std::uint32_t dash() const { return style & pen_style::style_mask; }
  bool is_geometric() const { return (style & pen_style::type_mask) == pen_style::geometric; }
};

Handle create_pen(std::uint32_t style, std::int32_t width, ColorRef color);

// A pen read back by handle, in the two record shapes.
struct LogPen {
  std::uint32_t style = 0;
  Point width;  // x holds the width
  ColorRef color = black;
};
struct ExtLogPen {
  std::uint32_t pen_style = 0;
  std::uint32_t width = 0;
  std::uint32_t brush_style = brush_style::solid;
  ColorRef color = black;
  std::int32_t hatch = 0;
  std::vector<std::uint32_t> style_entries;
};
// False for a handle that is not a pen, or an extended pen read as a plain one.
bool get_object(Handle pen, LogPen& out);
bool get_object(Handle pen, ExtLogPen& out);
Handle ext_create_pen(std::uint32_t style, std::uint32_t width, ColorRef color,
                      std::span<const std::uint32_t> user_style);

// ---- bitmaps ----------------------------------------------------------------

// Pixels in memory: rows top-down, each padded to 4 bytes.  1, 4 and 8 bits
// index `palette`; 24 bits are blue, green, red.  A device page or a
// compatible bitmap is 1-bit (palette black, white), 8-bit grey (palette of
// 256 greys) or 24-bit.
class Bitmap : public GdiObject {
 public:
  Bitmap() : GdiObject(ObjType::bitmap) {}
  std::int32_t width = 0;
  std::int32_t height = 0;
  int bpp = 1;
  std::int32_t stride = 0;
  std::vector<std::uint8_t> bits;
  std::vector<ColorRef> palette;

  std::uint8_t* row(std::int32_t y) { return bits.data() + std::size_t(y) * std::size_t(stride); }
  const std::uint8_t* row(std::int32_t y) const {
    return bits.data() + std::size_t(y) * std::size_t(stride);
  }
  bool is_mono() const { return bpp == 1; }
};

constexpr std::int32_t max_bitmap_side = 1 << 16;
constexpr std::size_t max_bitmap_bytes = std::size_t(1) << 30;

std::int32_t stride_for(std::int32_t width, int bpp);
// A zero-filled bitmap, or null for a size that is zero, negative, too large
// or a depth other than 1, 4, 8, 24.
std::shared_ptr<Bitmap> make_bitmap(std::int32_t width, std::int32_t height, int bpp);
// Turns the picture a half turn in place (a page printed upside down).
void turn_half(Bitmap& bm);
// The standard palettes: black/white for 1 bit, linear greys for 8 bits.
std::vector<ColorRef> mono_palette();
std::vector<ColorRef> grey_palette();

// Monochrome (planes x bpp = 1) or colour bitmap from rows padded to 16 bits,
// as the classic bitmap call takes them.  `bits` may be empty (zeros).
Handle create_bitmap(std::int32_t width, std::int32_t height, std::uint32_t planes,
                     std::uint32_t bpp, std::span<const std::uint8_t> bits);
// Copies the bits out in 16-bit padded rows; returns the bytes written, 0 on failure.
std::int32_t get_bitmap_bits(Handle bitmap, std::span<std::uint8_t> out);
// Width, height, depth and 16-bit row width of a bitmap, as the object query answers.
struct BitmapInfoShort {
  std::int32_t type = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t width_bytes = 0;
  std::uint16_t planes = 1;
  std::uint16_t bits_pixel = 1;
};
bool get_bitmap_info(Handle bitmap, BitmapInfoShort& out);

// ---- brushes ----------------------------------------------------------------

class Brush : public GdiObject {
 public:
  Brush() : GdiObject(ObjType::brush) {}
  std::uint32_t style = brush_style::solid;
  ColorRef color = black;
  std::int32_t hatch = 0;
  // Pattern brushes: the pattern bitmap (a monochrome pattern takes the DC's
  // text and background colours when drawn; a DIB pattern keeps its colours).
  std::shared_ptr<const Bitmap> pattern;
};

Handle create_solid_brush(ColorRef color);
Handle create_hatch_brush(std::int32_t hatch, ColorRef color);
Handle create_pattern_brush(Handle bitmap);
// From a packed DIB (header, colour table, bits); null on a bad DIB.
Handle create_dib_pattern_brush(std::span<const std::uint8_t> packed_dib);
struct LogBrush {
  std::uint32_t style = brush_style::solid;
  ColorRef color = black;
  std::int32_t hatch = 0;
};
Handle create_brush_indirect(const LogBrush& lb);
bool get_object(Handle brush, LogBrush& out);

// ---- regions ----------------------------------------------------------------

// A set of pixels in device units, kept as y-bands of sorted disjoint x spans.
class Region : public GdiObject {
 public:
  struct Span {
    std::int32_t x0, x1;
    friend bool operator==(const Span&, const Span&) = default;
  };
  struct Band {
    std::int32_t y0, y1;
    std::vector<Span> spans;
  };
  Region() : GdiObject(ObjType::region) {}
  std::vector<Band> bands;

  bool empty() const { return bands.empty(); }
  Rect bounds() const;
  int complexity() const;  // nullregion, simpleregion, complexregion
  bool contains(std::int32_t x, std::int32_t y) const;
  void set_rect(const Rect& r);
  void offset(std::int32_t dx, std::int32_t dy);
  // this := a op b (op one of region::rgn_and ... rgn_copy).
  void combine(const Region& a, const Region* b, int op);
  // Spans of row y, or null when the row is outside every band.
  const Band* band_at(std::int32_t y) const;
};

Handle create_rect_rgn(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b);
Handle create_polygon_rgn(std::span<const Point> pts, int fill_mode);
int combine_rgn(Handle dest, Handle a, Handle b, int op);
int get_rgn_box(Handle rgn, Rect& out);
bool pt_in_region(Handle rgn, std::int32_t x, std::int32_t y);
int offset_rgn(Handle rgn, std::int32_t dx, std::int32_t dy);

}  // namespace tessara::gdi
