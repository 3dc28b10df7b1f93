// The drawing objects the PDF writer reads, as plain records.  The device
// layer fills them from its pens, brushes, bitmaps and regions; the writer
// never sees the device layer itself.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessara::output {

// 24-bit RGB with red in the low byte, as the drawing calls pass colours.
using rgb_color = std::uint32_t;

constexpr rgb_color make_rgb(unsigned r, unsigned g, unsigned b) {
  return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16);
}

struct device_point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const device_point&, const device_point&) = default;
};

struct device_rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// Pen styles (low four bits), end caps and joins of the drawing calls.
namespace pen_style {
constexpr std::uint32_t solid = 0;
constexpr std::uint32_t dash = 1;
constexpr std::uint32_t dot = 2;
constexpr std::uint32_t dash_dot = 3;
constexpr std::uint32_t dash_dot_dot = 4;
constexpr std::uint32_t null = 5;
constexpr std::uint32_t inside_frame = 6;
constexpr std::uint32_t style_mask = 0x0F;
constexpr std::uint32_t endcap_round = 0x000;
constexpr std::uint32_t endcap_square = 0x100;
constexpr std::uint32_t endcap_flat = 0x200;
constexpr std::uint32_t endcap_mask = 0xF00;
constexpr std::uint32_t join_round = 0x0000;
constexpr std::uint32_t join_bevel = 0x1000;
constexpr std::uint32_t join_miter = 0x2000;
constexpr std::uint32_t join_mask = 0xF000;
}  // namespace pen_style

namespace brush_style {
constexpr std::uint32_t solid = 0;
constexpr std::uint32_t null = 1;
constexpr std::uint32_t hatched = 2;
constexpr std::uint32_t pattern = 3;       // pattern bitmap
constexpr std::uint32_t dib_pattern = 5;   // packed DIB
constexpr std::uint32_t dib_pattern_pt = 6;
}  // namespace brush_style

// A device-dependent bitmap: the 24-byte bitmap record and its bits.
struct pdf_bitmap {
  std::int32_t type = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bytes_per_row = 0;
  std::uint16_t planes = 1;
  std::uint16_t bits_per_pixel = 1;
  std::vector<std::uint8_t> bits;  // height rows of bytes_per_row, top row first

  friend bool operator==(const pdf_bitmap&, const pdf_bitmap&) = default;
};

// A device-independent bitmap, decoded by the device layer's checked reader:
// rows top first, 1, 4, 8 or 24 bits a pixel (24: blue, green, red bytes),
// every index within the palette.  A view: the bytes belong to the caller.
struct pdf_dib {
  std::int32_t width = 0;
  std::int32_t height = 0;
  int bits_per_pixel = 0;
  std::int32_t stride = 0;                // bytes from one row to the next
  std::span<const std::uint8_t> bits;     // height rows of stride bytes
  std::span<const rgb_color> palette;     // 1, 4 and 8 bits
  // Source rectangles count rows from the bottom, as for a bottom-up DIB.
  bool bottom_up = true;
};

// A pen as the writer reads it.  `extended` pens carry cap and join bits in
// their style; `readable` false stands for a pen object that can't be read.
struct pdf_pen {
  bool readable = true;
  bool extended = false;
  std::uint32_t style = pen_style::solid;
  std::int32_t width = 0;
  rgb_color color = 0;
};

// A brush as the writer reads it.  For pattern brushes exactly one of
// `pattern_bitmap` (a one-bit bitmap painted in the text colour) and
// `pattern_dib` (a pattern that keeps its own colours) is set; both refer to
// data the caller keeps alive for the call.
struct pdf_brush {
  std::uint32_t style = brush_style::solid;
  rgb_color color = 0;
  std::int32_t hatch = 0;
  const pdf_bitmap* pattern_bitmap = nullptr;
  const pdf_dib* pattern_dib = nullptr;
};

// The two fields of the printer's device mode that the catalog uses.
struct pdf_device_mode {
  std::int16_t copies = 0;
  std::int16_t duplex = 0;  // 1 simplex, 2 long edge, 3 short edge
};

}  // namespace tessara::output
