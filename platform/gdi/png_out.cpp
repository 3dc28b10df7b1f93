/*
 * Encodes a Bitmap as PNG bytes in memory through libpng, whose write callback appends to a
 * vector, and can then store those bytes in a file. The colour type follows the depth and palette:
 * indexed bitmaps stay indexed, and become greyscale when the palette is an exact grey ramp, while
 * 24-bit rows are reordered from B,G,R to R,G,B. libpng reports errors by longjmp, which lands in
 * png_from_bitmap and returns an empty vector; a guard destroys the libpng structs on every
 * return.
 */
#include "platform/gdi/png_out.h"

#include <png.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace tessara::gdi {
namespace {

// The io pointer is the output vector passed to png_set_write_fn, so each chunk libpng emits is
// appended in order.
void on_write(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + len);
}
// Output goes to memory, so there is nothing to flush.
void on_flush(png_structp) {}

// With grey set, entry i must be rgb(i, i, i), or black then white for 1 bit; with grey clear only
// the size is checked.
bool palette_is(const Bitmap& bm, bool grey) {
  for (std::size_t i = 0; i < bm.palette.size(); ++i) {
    const ColorRef c = bm.palette[i] & 0xFFFFFF;
    const std::uint8_t g = std::uint8_t(bm.bpp == 1 ? (i ? 255 : 0) : i);
    if (grey && c != rgb(g, g, g)) return false;
  }
  // A palette shorter or longer than 2^bpp entries never counts, so such a bitmap is written as a
  // PNG palette instead.
  return bm.palette.size() == (std::size_t(1) << bm.bpp);
}

}  // namespace

std::vector<std::uint8_t> png_from_bitmap(const Bitmap& bm, std::int32_t dpi) {
  std::vector<std::uint8_t> out;
  // An empty bitmap, or pixel bytes fewer than stride times height, gives an empty result rather
  // than reading past the buffer.
  if (bm.width <= 0 || bm.height <= 0 || bm.bits.size() < std::size_t(bm.stride) * std::size_t(bm.height))
    return out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return out;
  png_infop info = png_create_info_struct(png);
  struct Guard {
    png_structp* p;
    png_infop* i;
    ~Guard() { png_destroy_write_struct(p, i); }
  } guard{&png, &info};
  if (!info) return {};
  std::vector<std::uint8_t> rgb_row;
  // Any libpng error jumps back here; returning runs the guard, and the partial output is
  // discarded.
  if (setjmp(png_jmpbuf(png))) return {};
  png_set_write_fn(png, &out, on_write, on_flush);
  const bool grey = bm.bpp <= 8 && palette_is(bm, true);
  int color_type = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  // PNG bit depths 1, 4 and 8 match the packed rows, so indexed rows can be written unchanged.
  if (bm.bpp <= 8) {
    depth = bm.bpp;
    color_type = grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_PALETTE;
  }
  png_set_IHDR(png, info, png_uint_32(bm.width), png_uint_32(bm.height), depth, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> pal;
  // The PLTE chunk always gets 2^bpp entries, with black for indices the bitmap's palette lacks.
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    for (std::size_t i = 0; i < (std::size_t(1) << bm.bpp); ++i) {
      const ColorRef c = i < bm.palette.size() ? bm.palette[i] : black;
      pal.push_back({red_of(c), green_of(c), blue_of(c)});
    }
    png_set_PLTE(png, info, pal.data(), int(pal.size()));
  }
  if (dpi > 0) {
    // Dots per inch to dots per metre, rounded: 96 dpi gives (960000 + 127) / 254 = 3780.
    const auto ppm = png_uint_32((std::int64_t(dpi) * 10000 + 127) / 254);
    png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  if (bm.bpp == 24) rgb_row.resize(std::size_t(bm.width) * 3);
  for (std::int32_t y = 0; y < bm.height; ++y) {
    const std::uint8_t* row = bm.row(y);
    // Bitmap rows hold blue, green, red per pixel, while PNG RGB wants red first, so bytes 0 and 2
    // are swapped into rgb_row.
    if (bm.bpp == 24) {
      for (std::int32_t x = 0; x < bm.width; ++x) {
        rgb_row[std::size_t(x) * 3] = row[std::size_t(x) * 3 + 2];
        rgb_row[std::size_t(x) * 3 + 1] = row[std::size_t(x) * 3 + 1];
        rgb_row[std::size_t(x) * 3 + 2] = row[std::size_t(x) * 3];
      }
      png_write_row(png, rgb_row.data());
    } else {
      png_write_row(png, const_cast<png_bytep>(row));
    }
  }
  png_write_end(png, nullptr);
  return out;
}

// The file is truncated and written only after encoding succeeds; false when encoding gives
// nothing, the file cannot be opened or the write fails.
bool write_png(const Bitmap& bm, const std::filesystem::path& path, std::int32_t dpi) {
  const auto bytes = png_from_bitmap(bm, dpi);
  if (bytes.empty()) return false;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(f);
}

}  // namespace tessara::gdi
