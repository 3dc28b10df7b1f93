/*
 * Reads and writes device-independent bitmaps. parse_dib_header checks a header and its colour
 * table into a DibInfo. decode_dib then turns the bits that follow into a Bitmap, whether they are
 * plain rows, bit-field pixels or RLE runs. bitmap_from_packed_dib and bitmap_from_bmp_file only
 * find where the header and the bits start. The writers emit a 40-byte header with bottom-up rows.
 * Every refusal goes through fail, which logs a reason and keeps it in a thread-local slot that
 * last_dib_refusal returns. convert_bitmap is shared by create_di_bitmap and get_dib_bits to
 * change depth.
 */
#include "platform/gdi/dib.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "platform/gdi/dc.h"
#include "platform/gdi/picture_bounds.h"
#include "platform/gdi/raster.h"

namespace tessara::gdi {
namespace {

// Little-endian reads; the caller must already have checked that the bytes lie inside the buffer.
std::uint16_t u16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}
void put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
  v.push_back(std::uint8_t(x));
  v.push_back(std::uint8_t(x >> 8));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}

// Each fail call passes a string literal, so this pointer stays valid after the call returns.
thread_local const char* last_refusal = "";

// Always answers false, so callers can write `return fail(...)`.
bool fail(const char* why) {
  last_refusal = why;
  debug_log(std::string("DIB refused: ") + why);
  return false;
}

// A contiguous, non-empty mask.
bool mask_ok(std::uint32_t m) {
  if (m == 0) return false;
  // Shifting off the trailing zeros leaves a run of ones, and one more than such a run is a power
  // of two. For example 0x03E0 >> 5 = 0x1F, and 0x1F & 0x20 = 0, so it passes; 0x5 gives 5 & 6 = 4
  // and is refused.
  const std::uint32_t shifted = m >> std::countr_zero(m);
  return (shifted & (shifted + 1)) == 0;
}

// Scales a masked channel to 8 bits. Wider channels keep their top 8 bits. A 5-bit value of 31
// becomes 1023 after one repeat, and 1023 >> 2 gives 255.
std::uint8_t channel(std::uint32_t v, std::uint32_t mask) {
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  std::uint32_t c = (v & mask) >> shift;
  if (bits >= 8) return std::uint8_t(c >> (bits - 8));
  // Widen by repeating the bits, so that full scale maps to 255.
  std::uint32_t out = 0;
  int have = 0;
  while (have < 8) {
    out = (out << bits) | c;
    have += bits;
  }
  return std::uint8_t(out >> (have - 8));
}

}  // namespace

const char* last_dib_refusal() { return last_refusal; }

bool dib_densities_valid(std::int64_t x_ppm, std::int64_t y_ppm) {
  // Both densities must fit a signed 32-bit field, and zero means unknown. The ratio uses integer
  // division: 3780 against 3 gives 1260, over 1000, so it is refused.
  if (x_ppm < 0 || y_ppm < 0 || x_ppm > 0x7fffffff || y_ppm > 0x7fffffff) return false;
  if (x_ppm == 0 || y_ppm == 0) return true;
  return std::max(x_ppm, y_ppm) / std::min(x_ppm, y_ppm) <= 1000;
}

bool parse_dib_header(std::span<const std::uint8_t> d, DibInfo& out) {
  // Reset first so that no field from an earlier parse survives.
  out = {};
  if (d.size() < 12) return fail("header shorter than 12 bytes");
  const std::uint32_t hs = u32(d.data());
  // The 12-byte core header has different field offsets and widths from all the longer headers.
  const bool core = hs == 12;
  if (!core && hs != 40 && hs != 52 && hs != 56 && hs != 64 && hs != 108 && hs != 124)
    return fail("unknown header size");
  if (d.size() < hs) return fail("buffer shorter than its header");
  out.header_size = hs;
  std::int64_t h;
  int planes;
  if (core) {
    // Core headers hold 16-bit unsigned sizes and no compression, size or density fields, so those
    // fields keep their reset values.
    out.width = u16(d.data() + 4);
    h = u16(d.data() + 6);
    planes = u16(d.data() + 8);
    out.bpp = u16(d.data() + 10);
  } else {
    out.width = std::int32_t(u32(d.data() + 4));
    // Height is signed; a negative height marks top-down rows. Holding it in int64 lets the
    // negation of the smallest int32 fit.
    h = std::int32_t(u32(d.data() + 8));
    planes = u16(d.data() + 12);
    out.bpp = u16(d.data() + 14);
    out.compression = u32(d.data() + 16);
    out.image_size = u32(d.data() + 20);
    out.x_ppm = std::int32_t(u32(d.data() + 24));
    out.y_ppm = std::int32_t(u32(d.data() + 28));
  }
  if (planes != 1) return fail("planes is not 1");
  if (out.width <= 0 || h == 0) return fail("zero or negative width, or zero height");
  out.top_down = h < 0;
  if (h < 0) h = -h;
  if (out.width > max_bitmap_side || h > max_bitmap_side) return fail("image too large");
  out.height = std::int32_t(h);
  switch (out.bpp) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32: break;
    default: return fail("bad bit count");
  }
  // row_bytes rounds each row up to 32 bits. For example width 10 at 24 bpp is 240 bits, which
  // gives (240+31)/32 = 8 words, or 32 bytes.
  if (std::size_t(out.row_bytes()) * std::size_t(out.height) > max_bitmap_bytes)
    return fail("image too large");
  switch (out.compression) {
    case dib_compression::rgb: break;
    case dib_compression::rle8:
      if (out.bpp != 8) return fail("RLE8 with a bit count other than 8");
      break;
    case dib_compression::rle4:
      if (out.bpp != 4) return fail("RLE4 with a bit count other than 4");
      break;
    case dib_compression::bitfields:
      if (out.bpp != 16 && out.bpp != 32) return fail("bit fields with a bit count other than 16 or 32");
      break;
    default: return fail("unsupported compression");
  }
  // RLE streams are decoded bottom-up only.
  if (out.top_down && (out.compression == dib_compression::rle8 || out.compression == dib_compression::rle4))
    return fail("top-down RLE image");
  if (!dib_densities_valid(out.x_ppm, out.y_ppm))
    return fail(out.x_ppm < 0 || out.y_ppm < 0 ? "negative density" : "density out of proportion");

  // at is the offset just past whatever has been read so far (header, then masks, then table).
  std::size_t at = hs;
  if (!core && out.compression == dib_compression::bitfields) {
    // Headers of 52 bytes and more hold the masks at offset 40 inside themselves. A 40-byte header
    // has them after it, and then they count toward table_bytes.
    if (hs >= 52) {
      for (int i = 0; i < 3; ++i) out.masks[i] = u32(d.data() + 40 + 4 * i);
    } else {
      if (d.size() < at + 12) return fail("bit-field masks missing");
      for (int i = 0; i < 3; ++i) out.masks[i] = u32(d.data() + at + 4 * std::size_t(i));
      at += 12;
    }
    for (int i = 0; i < 3; ++i)
      if (!mask_ok(out.masks[i])) return fail("bad bit-field mask");
    if ((out.masks[0] & out.masks[1]) || (out.masks[0] & out.masks[2]) || (out.masks[1] & out.masks[2]))
      return fail("overlapping bit-field masks");
    // A mask must fit the pixel: 16 bits for 16 bpp.
    const std::uint32_t limit = out.bpp == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    if ((out.masks[0] | out.masks[1] | out.masks[2]) > limit) return fail("bit-field mask wider than the pixel");
  } else if (!core && out.compression == dib_compression::rgb && out.bpp == 16) {
    out.masks[0] = 0x7C00;
    out.masks[1] = 0x03E0;
    out.masks[2] = 0x001F;
  } else if (out.bpp == 32) {
    out.masks[0] = 0xFF0000;
    out.masks[1] = 0x00FF00;
    out.masks[2] = 0x0000FF;
  }
  // A colours-used count of 0 (always so for core headers) means a full table at 8 bpp or less.
  std::uint32_t used = core ? 0 : u32(d.data() + 32);
  const std::size_t entry = core ? 3 : 4;
  // For example, an 8 bpp header with 0 used needs 256 entries, which is 1024 bytes for 4-byte
  // entries. Above 8 bpp the table is skipped rather than kept, and it may hold at most 4096
  // entries.
  if (out.bpp <= 8) {
    const std::uint32_t full = 1u << out.bpp;
    if (used > full) return fail("colour table longer than the bit count allows");
    if (used == 0) used = full;
  } else if (used > 4096) {
    return fail("colour table too long");
  }
  // at never exceeds d.size() here, so this subtraction does not wrap.
  if (d.size() - at < std::size_t(used) * entry) return fail("colour table shorter than it claims");
  if (out.bpp <= 8) {
    out.palette.resize(used);
    for (std::uint32_t i = 0; i < used; ++i) {
      const std::uint8_t* p = d.data() + at + i * entry;
      // Table entries are stored blue, green, red (then a reserved byte, except in core tables).
      out.palette[i] = rgb(p[2], p[1], p[0]);
    }
  }
  at += std::size_t(used) * entry;
  // header_size + table_bytes is where the bits begin in a packed DIB.
  out.table_bytes = std::uint32_t(at - hs);
  return true;
}

namespace {

bool decode_rle(const DibInfo& info, std::span<const std::uint8_t> bits, Bitmap& bm) {
  const bool four = info.compression == dib_compression::rle4;
  std::int32_t x = 0, y = 0;  // y counts rows from the bottom
  std::size_t i = 0;
  // Writers (ImageMagick among them) run a row's last run on into the
  // row's padding, to its four-byte end: what lies past the width is
  // dropped, not taken as damage.
  const std::int32_t padded = std::int32_t(std::int64_t(stride_for(info.width, info.bpp)) * 8 / info.bpp);
  auto put = [&](std::uint32_t v) {
    // put fails once the run goes above the top row or past the padding. Rows are written from the
    // bottom of the bitmap upward.
    if (y >= info.height) return false;
    if (x >= info.width) return x++ < padded;
    store_pixel(bm.row(info.height - 1 - y), bm.bpp, x++, v);
    return true;
  };
  while (true) {
    if (i + 2 > bits.size()) return fail("RLE data ends without an end-of-bitmap mark");
    const std::uint8_t n = bits[i], v = bits[i + 1];
    i += 2;
    if (n > 0) {
      // RLE4 runs alternate the high nibble and the low nibble of v.
      for (int k = 0; k < n; ++k)
        if (!put(four ? ((k & 1) ? (v & 0xF) : (v >> 4)) : v)) return fail("RLE run outside the image");
      continue;
    }
    // A zero count introduces an escape, chosen by v.
    if (v == 0) {  // end of line
      x = 0;
      ++y;
    } else if (v == 1) {  // end of bitmap
      return true;
    } else if (v == 2) {  // delta
      if (i + 2 > bits.size()) return fail("RLE delta cut short");
      x += bits[i];
      y += bits[i + 1];
      i += 2;
      // A delta may land exactly on the width or the height; any pixel written there is then
      // judged by put.
      if (x > info.width || y > info.height) return fail("RLE delta outside the image");
    } else {  // absolute run of v pixels, padded to 16 bits
      // RLE4 packs two pixels per byte, so a run of 5 pixels takes 3 bytes and is padded to 4 at
      // the step below.
      const std::size_t bytes = four ? (std::size_t(v) + 1) / 2 : v;
      if (i + bytes > bits.size()) return fail("RLE absolute run cut short");
      for (int k = 0; k < v; ++k) {
        const std::uint8_t b = bits[i + (four ? std::size_t(k) / 2 : std::size_t(k))];
        if (!put(four ? ((k & 1) ? (b & 0xF) : (b >> 4)) : b)) return fail("RLE run outside the image");
      }
      // Rounds the byte count up to an even number, keeping the stream 16-bit aligned.
      i += (bytes + 1) & ~std::size_t(1);
    }
  }
}

}  // namespace

// Each data byte pays for at most most_per_byte picture bytes, and the rest comes out of the free
// allowance. For example, 1000 picture bytes with 2 data bytes at 160 per byte uses 2 data bytes,
// pays 320, and needs 680 free. Both running balances shrink only when the picture fits.
bool PictureAllowance::fits(std::uint64_t picture_bytes, std::uint64_t data_bytes, std::uint64_t most_per_byte) {
  if (picture_bytes == 0) return true;
  std::uint64_t paid = 0, data_used = 0;
  if (most_per_byte > 0) {
    data_used = std::min({data_bytes, data_left_, (picture_bytes - 1) / most_per_byte + 1});
    paid = std::min(picture_bytes, data_used * most_per_byte);
  }
  const std::uint64_t rest = picture_bytes - paid;
  if (rest > free_left_) return false;
  free_left_ -= rest;
  data_left_ -= data_used;
  return true;
}

bool picture_fits_data(std::uint64_t picture_bytes, std::uint64_t data_bytes, std::uint64_t most_per_byte) {
  // A fresh allowance each time, so nothing carries between calls.
  return PictureAllowance{}.fits(picture_bytes, data_bytes, most_per_byte);
}

std::shared_ptr<Bitmap> decode_dib(const DibInfo& info, std::span<const std::uint8_t> bits) {
  // 2 bpp widens to 4, and deeper formats become 24.
  const int out_bpp = info.bpp <= 8 ? (info.bpp == 2 ? 4 : info.bpp) : 24;
  // The sizes are held against the data before the picture is made: plain
  // rows are all there, and two bytes of runs make at most 255 pixels (end
  // of line and delta codes skip pixels, but a picture made of skips is
  // blank and not worth its memory).
  const bool rle = info.compression == dib_compression::rle8 || info.compression == dib_compression::rle4;
  const std::size_t rb = std::size_t(info.row_bytes());
  // Dividing rather than multiplying keeps rb * height from overflowing.
  if (!rle && (rb == 0 || bits.size() / rb < std::size_t(info.height))) {
    fail("fewer bits than the header claims");
    return nullptr;
  }
  const std::uint64_t out_bytes = std::uint64_t(stride_for(info.width, out_bpp)) * std::uint64_t(info.height);
  // 255 pixels per two data bytes is 255 * out_bpp / 16 picture bytes per data byte, rounded up.
  // At 8 bpp that is 128.
  if (rle && !picture_fits_data(out_bytes, bits.size(), (255 * std::uint64_t(out_bpp) + 15) / 16)) {
    fail("RLE data too short for the image's size");
    return nullptr;
  }
  auto bm = make_bitmap(info.width, info.height, out_bpp);
  if (!bm) {
    fail("image too large");
    return nullptr;
  }
  if (info.bpp <= 8) bm->palette = info.palette;
  if (rle) {
    // An image size smaller than the data trims the RLE stream. For plain rows, an image size
    // larger than the data is refused.
    if (info.image_size != 0 && info.image_size < bits.size()) bits = bits.first(info.image_size);
    if (!decode_rle(info, bits, *bm)) return nullptr;
  } else {
    if (info.image_size != 0 && info.image_size > bits.size()) {
      fail("image size larger than the data");
      return nullptr;
    }
    for (std::int32_t y = 0; y < info.height; ++y) {
      // Rows are read from the bottom for bottom-up data, so bitmap row 0 is always the top.
      const std::uint8_t* src = bits.data() + rb * std::size_t(info.top_down ? y : info.height - 1 - y);
      std::uint8_t* dst = bm->row(y);
      switch (info.bpp) {
        case 1: case 4: case 8: case 24:
          // These depths share the bitmap's layout, so each row is copied at the shorter of the
          // source row and the bitmap stride.
          std::memcpy(dst, src, std::min<std::size_t>(rb, std::size_t(bm->stride)));
          break;
        case 2:
          for (std::int32_t x = 0; x < info.width; ++x)
            store_pixel(dst, 4, x, (src[x >> 2] >> (6 - 2 * (x & 3))) & 3);
          break;
        default:
          for (std::int32_t x = 0; x < info.width; ++x) {
            const std::uint32_t v = info.bpp == 16 ? u16(src + 2 * std::size_t(x)) : u32(src + 4 * std::size_t(x));
            std::uint8_t* p = dst + 3 * std::size_t(x);
            // Output bytes are blue, green, red; masks[0] holds red.
            p[0] = channel(v, info.masks[2]);
            p[1] = channel(v, info.masks[1]);
            p[2] = channel(v, info.masks[0]);
          }
      }
    }
  }
  if (bm->bpp <= 8) {
    // Every index must name a colour of the table.
    const std::uint32_t n = std::uint32_t(bm->palette.size());
    // Checked only when the table is shorter than the depth allows. An 8-bit image with 16 colours
    // refuses any index from 16 up.
    if (n < (1u << bm->bpp)) {
      for (std::int32_t y = 0; y < bm->height; ++y)
        for (std::int32_t x = 0; x < bm->width; ++x)
          if (load_pixel(bm->row(y), bm->bpp, x) >= n) {
            fail("pixel index outside the colour table");
            return nullptr;
          }
    }
  }
  return bm;
}

std::shared_ptr<Bitmap> bitmap_from_packed_dib(std::span<const std::uint8_t> packed) {
  DibInfo info;
  if (!parse_dib_header(packed, info)) return nullptr;
  // The parse has checked that the header and table fit, so this subspan stays inside packed.
  return decode_dib(info, packed.subspan(info.header_size + info.table_bytes));
}

std::shared_ptr<Bitmap> bitmap_from_bmp_file(std::span<const std::uint8_t> file) {
  // 14 bytes of file header plus the smallest (core) DIB header.
  if (file.size() < 14 + 12 || file[0] != 'B' || file[1] != 'M') {
    fail("not a BMP file");
    return nullptr;
  }
  // The file size at offset 2 may be smaller than the buffer but not larger. The bits offset is at
  // offset 10.
  const std::uint32_t size = u32(file.data() + 2);
  const std::uint32_t off = u32(file.data() + 10);
  if (size > file.size()) {
    fail("file shorter than its header says");
    return nullptr;
  }
  DibInfo info;
  if (!parse_dib_header(file.subspan(14), info)) return nullptr;
  if (off < 14 + info.header_size || off > file.size()) {
    fail("bits offset outside the file");
    return nullptr;
  }
  return decode_dib(info, file.subspan(off));
}

namespace {
// Colour-table entries written for a bitmap: its palette, at most what the depth indexes.
std::size_t table_entries(const Bitmap& bm) {
  if (bm.bpp > 8) return 0;
  const std::size_t full = std::size_t(1) << bm.bpp;
  // An empty palette still writes a full table, filled with black at the write loop below.
  return bm.palette.empty() ? full : std::min(bm.palette.size(), full);
}
}  // namespace

std::vector<std::uint8_t> packed_dib_from_bitmap(const Bitmap& bm, std::int32_t dpi_x, std::int32_t dpi_y) {
  std::vector<std::uint8_t> v;
  const std::size_t colours = table_entries(bm);
  const std::size_t rb = std::size_t(stride_for(bm.width, bm.bpp));
  v.reserve(40 + colours * 4 + rb * std::size_t(bm.height));
  put32(v, 40);
  put32(v, std::uint32_t(bm.width));
  put32(v, std::uint32_t(bm.height));
  put16(v, 1);
  put16(v, std::uint32_t(bm.bpp));
  put32(v, dib_compression::rgb);
  // Image size is the padded rows times the height.
  put32(v, std::uint32_t(rb * std::size_t(bm.height)));
  // Converts dots per inch to pixels per metre, rounded: 96 dpi gives (960000+127)/254 = 3780.
  put32(v, std::uint32_t((std::int64_t(dpi_x) * 10000 + 127) / 254));
  put32(v, std::uint32_t((std::int64_t(dpi_y) * 10000 + 127) / 254));
  put32(v, std::uint32_t(colours));
  put32(v, 0);
  for (std::size_t i = 0; i < colours; ++i) {
    const ColorRef c = i < bm.palette.size() ? bm.palette[i] : black;
    v.push_back(blue_of(c));
    v.push_back(green_of(c));
    v.push_back(red_of(c));
    v.push_back(0);
  }
  // Written bottom-up, as a positive height in the header requires.
  for (std::int32_t y = bm.height - 1; y >= 0; --y) v.insert(v.end(), bm.row(y), bm.row(y) + rb);
  return v;
}

std::vector<std::uint8_t> bmp_file_from_bitmap(const Bitmap& bm, std::int32_t dpi_x, std::int32_t dpi_y) {
  const auto dib = packed_dib_from_bitmap(bm, dpi_x, dpi_y);
  const std::size_t colours = table_entries(bm);
  std::vector<std::uint8_t> v{'B', 'M'};
  put32(v, std::uint32_t(14 + dib.size()));
  put32(v, 0);
  // The bits offset lies past both headers and the colour table.
  put32(v, std::uint32_t(14 + 40 + colours * 4));
  v.insert(v.end(), dib.begin(), dib.end());
  return v;
}

std::shared_ptr<Bitmap> convert_bitmap(const Bitmap& bm, int bpp) {
  // Depth 0 means the bitmap's own depth, and the same depth is a plain copy of the bits and
  // palette.
  if (bpp == 0) bpp = bm.bpp;
  auto out = make_bitmap(bm.width, bm.height, bpp);
  if (!out) return nullptr;
  if (bpp == bm.bpp) {
    out->bits = bm.bits;
    out->palette = bm.palette;
    return out;
  }
  if (bpp == 4) {
    static const ColorRef vga[16] = {rgb(0, 0, 0),     rgb(128, 0, 0),   rgb(0, 128, 0),   rgb(128, 128, 0),
                                     rgb(0, 0, 128),   rgb(128, 0, 128), rgb(0, 128, 128), rgb(192, 192, 192),
                                     rgb(128, 128, 128), rgb(255, 0, 0), rgb(0, 255, 0),   rgb(255, 255, 0),
                                     rgb(0, 0, 255),   rgb(255, 0, 255), rgb(0, 255, 255), rgb(255, 255, 255)};
    out->palette.assign(std::begin(vga), std::end(vga));
  } else if (bpp == 8 && bm.bpp < 8) {
    out->palette = bm.palette;  // indices carry over
  }
  // Indexed sources map each index to its target pixel once. A 1-bit source gives a two-entry
  // table, and deeper sources convert per pixel.
  std::vector<std::uint32_t> lut;
  if (bm.bpp <= 8) {
    lut.resize(std::size_t(1) << bm.bpp);
    for (std::size_t i = 0; i < lut.size(); ++i)
      lut[i] = (bpp == 8 && bm.bpp < 8) ? std::uint32_t(i) : pixel_of_color(*out, color_of_pixel(bm, std::uint32_t(i)));
  }
  for (std::int32_t y = 0; y < bm.height; ++y)
    for (std::int32_t x = 0; x < bm.width; ++x) {
      const std::uint32_t v = load_pixel(bm.row(y), bm.bpp, x);
      store_pixel(out->row(y), bpp, x, lut.empty() ? pixel_of_color(*out, color_of_pixel(bm, v)) : lut[v]);
    }
  return out;
}

Handle create_di_bitmap(Hdc h, std::span<const std::uint8_t> packed_dib) {
  Dc* dc = dc_from(h);
  if (!dc) return {};
  auto dib = bitmap_from_packed_dib(packed_dib);
  if (!dib) return {};
  // A memory context takes the depth of its selected bitmap. Depths other than 1, 8 and 24 become
  // 24.
  int bpp = dc->device().bits_per_pixel;
  if (dc->kind() == DcKind::memory && dc->target()) bpp = dc->target()->bpp;
  if (bpp != 1 && bpp != 8 && bpp != 24) bpp = 24;
  auto out = convert_bitmap(*dib, bpp);
  if (!out) return {};
  if (bpp == 8) {
    // Device bitmaps of 8 bits are grey, whatever the DIB's palette.
    auto grey = make_bitmap(dib->width, dib->height, 8);
    for (std::int32_t y = 0; y < dib->height; ++y)
      for (std::int32_t x = 0; x < dib->width; ++x)
        store_pixel(grey->row(y), 8, x, pixel_of_color(*grey, color_of_pixel(*dib, load_pixel(dib->row(y), dib->bpp, x))));
    out = grey;
  }
  // The converted bitmap becomes an object whose handle is returned.
  return register_object(out);
}

std::vector<std::uint8_t> get_dib_bits(Handle bitmap, int bpp) {
  auto bm = object_as<Bitmap>(bitmap);
  if (!bm) return {};
  auto conv = convert_bitmap(*bm, bpp);
  if (!conv) return {};
  // Written with zero densities.
  return packed_dib_from_bitmap(*conv);
}

std::vector<std::uint8_t> page_as_packed_dib(Hdc h) {
  Dc* dc = dc_from(h);
  if (!dc || !dc->target()) return {};
  // The device's dpi goes into the density fields.
  return packed_dib_from_bitmap(*dc->target(), dc->device().dpi_x, dc->device().dpi_y);
}

}  // namespace tessara::gdi
