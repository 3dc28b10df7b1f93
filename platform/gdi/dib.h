// Device-independent bitmaps: packed DIBs (header, colour table, bits) in and
// out, and BMP files.  Everything read is checked against the buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/gdi/objects.h"

namespace tessara::gdi {

namespace dib_compression {
constexpr std::uint32_t rgb = 0;
constexpr std::uint32_t rle8 = 1;
constexpr std::uint32_t rle4 = 2;
constexpr std::uint32_t bitfields = 3;
}  // namespace dib_compression

// A checked view of a DIB header and colour table.
struct DibInfo {
  std::uint32_t header_size = 0;     // 12, 40, 52, 56, 64, 108 or 124
  std::int32_t width = 0;
  std::int32_t height = 0;           // always positive
  bool top_down = false;
  int bpp = 0;                       // 1, 2, 4, 8, 16, 24, 32
  std::uint32_t compression = dib_compression::rgb;
  std::uint32_t image_size = 0;
  std::int32_t x_ppm = 0, y_ppm = 0;
  std::uint32_t masks[3] = {0, 0, 0};  // red, green, blue for bitfields
  std::vector<ColorRef> palette;
  std::uint32_t table_bytes = 0;     // colour table (and masks) after the header
  std::int32_t row_bytes() const { return std::int32_t(((std::int64_t(width) * bpp + 31) / 32) * 4); }
};

// Reads the header and colour table at the start of `data`; false (with a
// debug line) on anything that does not hold.
bool parse_dib_header(std::span<const std::uint8_t> data, DibInfo& out);
// Why this thread's last DIB was refused by the parser or decoder.
const char* last_dib_refusal();
// Densities (pixels per metre, 0 for unknown) a header may carry: pixels
// absurdly unequal in shape mark a damaged header.  Writers of DIBs keep to
// this, so that what they make reads back.
bool dib_densities_valid(std::int64_t x_ppm, std::int64_t y_ppm);

// Decodes bits for a parsed header into a bitmap: 1, 4 and 8 bits stay
// indexed (2 bits become 4), 16 and 32 bits become 24.  Null when the bits
// are too short, an RLE stream runs off the image, or an index is outside the
// colour table.
std::shared_ptr<Bitmap> decode_dib(const DibInfo& info, std::span<const std::uint8_t> bits);

// Header, colour table and bits in one buffer.
std::shared_ptr<Bitmap> bitmap_from_packed_dib(std::span<const std::uint8_t> packed);
// A BMP file (14-byte file header, then a DIB).
std::shared_ptr<Bitmap> bitmap_from_bmp_file(std::span<const std::uint8_t> file);

// A packed DIB with a 40-byte header, bottom-up rows, the bitmap's own depth
// and colour table; `dpi` fills the density fields.
std::vector<std::uint8_t> packed_dib_from_bitmap(const Bitmap& bm, std::int32_t dpi_x = 0,
                                                 std::int32_t dpi_y = 0);
// The same with a 14-byte file header in front.
std::vector<std::uint8_t> bmp_file_from_bitmap(const Bitmap& bm, std::int32_t dpi_x = 0,
                                               std::int32_t dpi_y = 0);

// ---- between DIBs and device bitmaps -----------------------------------------

// The bitmap converted to another depth (1, 4, 8 or 24; 0 or its own depth:
// a copy).  Colours are matched to black/white for 1 bit; 8 bits from 24 is
// grey; 4 bits uses the 16 standard colours.  Null for another depth.
std::shared_ptr<Bitmap> convert_bitmap(const Bitmap& bm, int bpp);

// A device bitmap compatible with the context (its depth) holding the DIB's
// pixels, colours matched to the device.  Null handle on a bad DIB.
Handle create_di_bitmap(Hdc dc, std::span<const std::uint8_t> packed_dib);
// A bitmap as a packed DIB of the given depth (0: its own).  Empty on failure.
std::vector<std::uint8_t> get_dib_bits(Handle bitmap, int bpp = 0);
// The page or selected bitmap of a context as a packed DIB carrying the
// device resolution.  Empty for a context without pixels.
std::vector<std::uint8_t> page_as_packed_dib(Hdc dc);

}  // namespace tessara::gdi
