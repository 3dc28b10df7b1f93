// pdf_out: raster images (packed DIBs, monochrome bitmaps) and form XObjects.
#include <array>
#include <csetjmp>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <jpeglib.h>

#include "engine/output/pdf_format.h"
#include "engine/output/pdf_out.h"

namespace tessara::output {

// ---- rectangle mapping -------------------------------------------------------

device_rect MakeRect(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
  // The fields are taken in left, top, right, bottom order with no normalising, so a rectangle
  // whose right lies left of its left is kept as given.
  return {left, top, right, bottom};
}

// Builds an axis-aligned scale-and-shift from s to d. For example, s = (10,0,110,100) and d =
// (0,0,50,50) give sx = sy = 0.5, dx = -5 and dy = 0, so the point (10,0) maps to (0,0).
rect_mapping MakeRectMapping(const device_rect& s, const device_rect& d) {
  rect_mapping m;
  float sw = static_cast<float>(s.right - s.left), sh = static_cast<float>(s.bottom - s.top);
  // A source of zero width or height gets scale 0 on that axis, so every point collapses onto
  // d.left or d.top.
  float sx = sw != 0 ? static_cast<float>(d.right - d.left) / sw : 0.0f;
  float sy = sh != 0 ? static_cast<float>(d.bottom - d.top) / sh : 0.0f;
  m.m11 = sx;
  m.m22 = sy;
  m.m12 = m.m21 = 0;
  m.dx = static_cast<float>(d.left) - static_cast<float>(s.left) * sx;
  m.dy = static_cast<float>(d.top) - static_cast<float>(s.top) * sy;
  return m;
}

device_point MapPoint(const device_point& p, const rect_mapping& m) {
  // Applies the full 2x2 matrix plus the offset, then rounds half away from zero. For example, x =
  // 3 with m11 = 0.5 gives 1.5, which becomes 2.
  return {static_cast<std::int32_t>(round_half_away(p.x * m.m11 + p.y * m.m21 + m.dx)),
          static_cast<std::int32_t>(round_half_away(p.x * m.m12 + p.y * m.m22 + m.dy))};
}

namespace {

// Reads pixel rows of a decoded DIB safely: rows and bytes outside the data
// read as 0.
class dib_rows {
 public:
  // bits_ is a std::span, so the pixel bytes are viewed and not owned: the pdf_dib's bits must
  // stay alive and unchanged while this reader and any view it hands out are in use.
  explicit dib_rows(const pdf_dib& d)
      : bits_(d.bits), width_(d.width), height_(d.height), bpp_(d.bits_per_pixel), stride_(d.stride) {}

  // Row `y` counted from the top of the image.
  std::span<const std::uint8_t> top_row(std::int64_t y) const {
    // An empty span stands for a row outside the image or a nonpositive stride; get() and
    // byte_at() then read every byte of it as 0.
    if (y < 0 || y >= height_ || stride_ <= 0) return {};
    std::int64_t at = y * stride_;
    if (at >= static_cast<std::int64_t>(bits_.size())) return {};
    // The last row may be cut short when the data ends before a full stride. For example, with
    // stride 8 and 20 bytes, row 2 starts at 16 and holds only 4 bytes.
    std::int64_t n = std::min<std::int64_t>(stride_, static_cast<std::int64_t>(bits_.size()) - at);
    return bits_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
  }

  // The bytes of `count` pixels from pixel `x` of a top-counted row, shifted
  // so that pixel x starts the first byte.
  std::string pixels(std::int64_t y, std::int64_t x, std::int64_t count) const {
    std::string out;
    append_pixels(y, x, count, out);
    return out;
  }
  // The same bytes added to `out`: copied as they are where pixel x starts a
  // byte and the row holds them all.
  void append_pixels(std::int64_t y, std::int64_t x, std::int64_t count, std::string& out) const {
    // Rounds the bit count up to whole bytes. For example, 10 pixels at 1 bit need 10 bits, which
    // is 2 bytes, and a count of 0 or less gives 0 bytes.
    const std::int64_t nbits = count * bpp_;
    const std::size_t n = static_cast<std::size_t>(nbits > 0 ? (nbits - 1) / 8 + 1 : 0);
    auto row = top_row(y);
    const std::int64_t first_bit = x * bpp_;
    // The fast path needs pixel x to start on a byte boundary and the whole run to lie inside the
    // row.
    if (first_bit >= 0 && first_bit % 8 == 0 && std::size_t(first_bit / 8) + n <= row.size()) {
      const auto* from = reinterpret_cast<const char*>(row.data()) + first_bit / 8;
      out.append(from, n);
      return;
    }
    // Each output byte is put together from the 8 bits starting at first_bit + 8*i. Bits past the
    // row read 0, and trailing bits of the last byte beyond `count` pixels hold whatever the row
    // has there.
    for (std::size_t i = 0; i < n; ++i) {
      std::int64_t bit = first_bit + static_cast<std::int64_t>(i) * 8;
      out.push_back(static_cast<char>(byte_at(row, bit)));
    }
  }
  // `count` rows of `width` pixels from row `y` where they lie, when the
  // rows are whole bytes that follow one another without padding.
  std::optional<std::string_view> block(std::int64_t y, std::int64_t width, std::int64_t count) const {
    // The rows are contiguous only when the stride equals the exact byte width of a row. For
    // example, width 32 at 1 bit needs stride 4, while width 20 at 1 bit needs 3 bytes, so a
    // padded stride of 4 returns nullopt.
    if (y < 0 || count < 0 || y + count > height_ || stride_ <= 0 || (width * bpp_ + 7) / 8 != stride_) return std::nullopt;
    // The whole block must lie inside the data; otherwise the caller falls back to copying rows
    // one by one.
    if ((y + count) * stride_ > static_cast<std::int64_t>(bits_.size())) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bits_.data()) + y * stride_,
                            static_cast<std::size_t>(count * stride_));
  }
  std::int32_t bits_per_pixel() const { return bpp_; }

  std::int32_t height() const { return height_; }
  std::int32_t width() const { return width_; }

 private:
  static std::uint8_t get(std::span<const std::uint8_t> row, std::int64_t i) {
    return i >= 0 && i < static_cast<std::int64_t>(row.size()) ? row[static_cast<std::size_t>(i)] : 0;
  }
  // Reads 8 bits starting at any bit offset, most significant bit first. For example, bit 13 gives
  // b = 1 and s = 5, so the result is row[1]<<5 | row[2]>>3, cut to 8 bits by the cast.
  static std::uint8_t byte_at(std::span<const std::uint8_t> row, std::int64_t bit) {
    std::int64_t b = bit >> 3;
    int s = static_cast<int>(bit & 7);
    if (s == 0) return get(row, b);
    return static_cast<std::uint8_t>((get(row, b) << s) | (get(row, b + 1) >> (8 - s)));
  }

  std::span<const std::uint8_t> bits_;
  std::int32_t width_, height_;
  std::int32_t bpp_;
  // stride_ is 64-bit so that y * stride_ in top_row and block is computed without 32-bit
  // overflow.
  std::int64_t stride_;
};

// The first source row counted from the top: source rectangles of a
// bottom-up DIB count from its bottom.
std::int64_t first_top_row(const pdf_dib& d, std::int32_t src_y, std::int32_t src_height) {
  // For example, a bottom-up DIB of height 100 with src_y 10 and src_height 20 starts at top row
  // 70. The result may be negative or past the image, and such rows then read as zeros.
  return d.bottom_up ? static_cast<std::int64_t>(d.height) - (static_cast<std::int64_t>(src_y) + src_height)
                     : src_y;
}

// Palette entry i as RGB; entries the palette doesn't hold are black.
rgb_color table_color(const pdf_dib& d, std::size_t i) { return i < d.palette.size() ? d.palette[i] : 0; }

// Writes `entries` colours as "rrggbb " hex triples, low byte first as red. Each triple is 7
// characters, which fills buf with its terminating null. Entries past the palette come out as
// 000000.
void append_palette(std::string& t, const pdf_dib& d, std::size_t entries) {
  char buf[8];
  for (std::size_t i = 0; i < entries; ++i) {
    rgb_color c = table_color(d, i);
    std::snprintf(buf, sizeof buf, "%2.2x%2.2x%2.2x ", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
    t += buf;
  }
}

// One source pixel of a 24-bit row (blue, green, red) as R, G, B bytes.
void true_color_pixel(std::span<const std::uint8_t> row, std::int64_t x, std::string& out) {
  auto get = [&](std::int64_t i) -> std::uint8_t {
    return i >= 0 && i < static_cast<std::int64_t>(row.size()) ? row[static_cast<std::size_t>(i)] : 0;
  };
  // A 24-bit DIB pixel is stored blue, green, red, so offsets +2, +1 and +0 give R, G, B. Bytes
  // outside the row read 0.
  out.push_back(static_cast<char>(get(x * 3 + 2)));
  out.push_back(static_cast<char>(get(x * 3 + 1)));
  out.push_back(static_cast<char>(get(x * 3)));
}

// mgr is the first member, so the c->err pointer libjpeg holds, which points at mgr, can be cast
// back to the whole struct in jpeg_fail.
struct jpeg_failure {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which would end the process, with a longjmp back to the
// setjmp in encode_jpeg.
void jpeg_fail(j_common_ptr c) {
  std::longjmp(reinterpret_cast<jpeg_failure*>(c->err)->jump, 1);
}

// RGB rows (3 bytes a pixel) to JPEG with the encoder's default quality.
std::optional<std::string> encode_jpeg(const std::string& rgb, int width, int height) {
  jpeg_compress_struct c{};
  jpeg_failure err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // setjmp returns nonzero only when jpeg_fail jumps back. That path releases the compressor and
  // any output buffer and reports failure as nullopt.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(mem);
    return std::nullopt;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so it must come after that field is set.
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  // Writes one scanline per call, starting at next_scanline * width * 3, so rgb must hold width *
  // height * 3 bytes.
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(
        const_cast<char*>(rgb.data()) + static_cast<std::size_t>(c.next_scanline) * width * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // The encoded bytes are copied out before the buffer from jpeg_mem_dest is freed.
  std::string out(reinterpret_cast<const char*>(mem), size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

// The source rows of a one-bit image, top row first, each starting at
// pixel x; `top` is the first source row counted from the top.  Rows read
// where they lie when they can be, else copied into `storage`.
std::string_view mask_bits(const dib_rows& rows, std::int64_t top, std::int32_t x, std::int32_t width,
                           std::int32_t height, std::string& storage) {
  // The rows can be used in place only when they start at pixel 0, since block() hands out whole
  // rows.
  if (x == 0)
    if (const auto in_place = rows.block(top, width, height)) return *in_place;
  storage.clear();
  storage.reserve(std::size_t(std::max<std::int64_t>(0, (std::int64_t(width) * rows.bits_per_pixel() + 7) / 8)) *
                  std::size_t(std::max(0, height)));
  // Each row is padded to whole bytes, as the rows of PDF image data start on byte boundaries.
  for (std::int32_t r = 0; r < height; ++r) rows.append_pixels(top + r, x, width, storage);
  return storage;
}

void append_inline_mask(std::string& t, std::string_view bits, std::int32_t width, std::int32_t height,
                        int painted) {
  // Under ImageMask, Decode [0 1] paints samples of 0 and [1 0] paints samples of 1, so any
  // nonzero `painted` selects 1. The ">" ends the ASCIIHexDecode data.
  cat(t, "BI\r\n/W ", width, " /H ", height, " /BPC 1 /IM true /D ", painted ? "[1 0]" : "[0 1]",
      " /F /ASCIIHexDecode ID ", HexEncode(bits), ">\r\nEI");
}

// An inline one-bit image mask of the source rows, top row first; `top`
// is the first source row counted from the top of the bitmap.  The mask
// paints the samples of value `painted` (0 or 1) in the fill colour.
[[maybe_unused]] void append_mask_image(std::string& t, const dib_rows& rows, std::int64_t top, std::int32_t x,
                                        std::int32_t width, std::int32_t height, int painted = 0) {
  // storage backs the view mask_bits may return, so it must outlive the append below.
  std::string storage;
  append_inline_mask(t, mask_bits(rows, top, x, width, height, storage), width, height, painted);
}

// Images past this size go into XObjects, as the PDF format advises for
// inline images.
constexpr std::size_t kMaxInlineImageBytes = 4096;

// Entries of a 4-bit palette: the palette's own, at most 16.
std::int32_t four_bit_entries(const pdf_dib& d) {
  // An empty palette still yields 1 entry, which table_color makes black, and a palette longer
  // than 16 is cut to 16.
  return std::clamp(static_cast<std::int32_t>(d.palette.size()), 1, 16);
}

bool in_list(int m, std::initializer_list<int> list) {
  for (int v : list)
    if (v == m) return true;
  return false;
}

}  // namespace

namespace {

// An image in its own colours: its colour space and its samples, rows one
// after another.
struct image_samples {
  std::string space;
  std::string bytes;
};

// The colour space of an image of 1, 4 or 8 bits: its palette.
std::string indexed_space(const pdf_dib& dib) {
  std::string space;
  // The entry counts are 2 for 1 bit, the palette size clamped to 1..16 for 4 bits, and 256
  // otherwise. For example, a 4-bit palette of 5 colours writes hival 4 followed by five hex
  // triples.
  const std::int32_t entries = dib.bits_per_pixel == 1 ? 2 : dib.bits_per_pixel == 4 ? four_bit_entries(dib) : 256;
  cat(space, "[/Indexed /DeviceRGB ", entries - 1, " <\r\n");
  append_palette(space, dib, static_cast<std::size_t>(entries));
  space += ">\r\n]";
  return space;
}

image_samples samples_of(const pdf_dib& dib, std::int64_t top, std::int32_t x, std::int32_t width,
                         std::int32_t height) {
  const dib_rows rows(dib);
  image_samples out;
  // 24-bit samples are reordered to R, G, B with 3 bytes a pixel. Every other depth keeps its
  // palette indices, row by row, padded to whole bytes.
  if (dib.bits_per_pixel == 24) {
    out.space = "/DeviceRGB";
    for (std::int32_t r = 0; r < height; ++r) {
      auto row = rows.top_row(top + r);
      for (std::int32_t c = 0; c < width; ++c) true_color_pixel(row, static_cast<std::int64_t>(x) + c, out.bytes);
    }
  } else {
    out.space = indexed_space(dib);
    for (std::int32_t r = 0; r < height; ++r) out.bytes += rows.pixels(top + r, x, width);
  }
  return out;
}

// An indexed image ANDed with the page: its white entries leave the page
// as it is, every other colour is painted.  The samples key out one run of
// white entries; where the table has white entries apart, the others are
// made the first.  Rows lie where they are when they can.
struct keyed_image {
  std::string dictionary;
  // When set, this views the DIB's own bits, so the DIB must outlive the keyed_image. samples() is
  // worked out at each call, so the view still holds after a move.
  std::optional<std::string_view> in_place;  // the rows where they lie
  std::string storage;                       // else a copy
  std::string_view samples() const { return in_place ? *in_place : std::string_view(storage); }
};

keyed_image white_keyed(const pdf_dib& dib, std::int64_t top, std::int32_t x, std::int32_t width,
                        std::int32_t height) {
  // Only 4 and 8 bits are expected here; anything not 4 bits is scanned as 256 entries.
  const std::size_t entries = dib.bits_per_pixel == 4 ? static_cast<std::size_t>(four_bit_entries(dib)) : 256;
  std::int32_t lo = -1, hi = -1;
  bool one_run = true;
  // Finds the first (lo) and last (hi) white entries and whether they are contiguous. For example,
  // white at 3, 4 and 5 gives lo 3, hi 5 and one_run; white at 2 and 7 clears one_run.
  for (std::size_t i = 0; i < entries; ++i) {
    if (table_color(dib, i) != 0xFFFFFF) continue;
    if (lo < 0) lo = static_cast<std::int32_t>(i);
    else if (hi + 1 != static_cast<std::int32_t>(i)) one_run = false;
    hi = static_cast<std::int32_t>(i);
  }
  keyed_image out;
  cat(out.dictionary, "/Width ", width, " /Height ", height, " /BitsPerComponent ", dib.bits_per_pixel,
      " /ColorSpace ", indexed_space(dib));
  // The colour-key /Mask range hides the white indices. With scattered whites only index lo is
  // keyed, and the samples are remapped below to match.
  if (lo >= 0) cat(out.dictionary, " /Mask [", lo, ' ', one_run ? hi : lo, ']');
  out.dictionary += " /Filter /FlateDecode\r\n";
  const dib_rows rows(dib);
  // The rows are used in place only from pixel 0 and when no index needs remapping.
  if (x == 0 && one_run) out.in_place = rows.block(top, width, height);
  if (out.in_place) return out;
  out.storage.reserve(static_cast<std::size_t>((std::int64_t(width) * dib.bits_per_pixel + 7) / 8) *
                      static_cast<std::size_t>(std::max(0, height)));
  for (std::int32_t r = 0; r < height; ++r) rows.append_pixels(top + r, x, width, out.storage);
  // Builds a lookup for all 256 byte values that sends each white index to lo. At 4 bits each
  // nibble is mapped on its own, so with whites 2 and 7 the byte 0x72 becomes 0x22. Indices beyond
  // the palette read as black and stay as they are.
  if (!one_run) {
    std::array<std::uint8_t, 256> index{};
    for (std::size_t v = 0; v < index.size(); ++v) {
      auto keyed = [&](std::size_t i) { return table_color(dib, i) == 0xFFFFFF ? std::size_t(lo) : i; };
      index[v] = static_cast<std::uint8_t>(dib.bits_per_pixel == 8 ? keyed(v) : keyed(v >> 4) << 4 | keyed(v & 15));
    }
    for (char& c : out.storage) c = static_cast<char>(index[static_cast<std::uint8_t>(c)]);
  }
  return out;
}

}  // namespace

// An inline image in its own colours: indexed for 1, 4 and 8 bits (a
// one-bit image paints both of its colours), RGB for 24.
void pdf_out::append_colour_image(std::string& t, const pdf_dib& dib, std::int64_t top, std::int32_t x,
                                  std::int32_t width, std::int32_t height) {
  const image_samples samples = samples_of(dib, top, x, width, height);
  // 24-bit images are written with 8 bits a component, and the hex encoding doubles the size of
  // the data.
  cat(t, "BI\r\n/W ", width, " /H ", height, " /BPC ", dib.bits_per_pixel == 24 ? 8 : dib.bits_per_pixel,
      " /F /ASCIIHexDecode /CS ", samples.space, " ID ", HexEncode(samples.bytes), ">\r\nEI");
}

void pdf_out::append_image(std::string& t, const pdf_dib& dib, std::int64_t top, std::int32_t x,
                           std::int32_t width, std::int32_t height) {
  // The threshold is counted in bits. For example, 64x64 at 8 bits is exactly 4096 bytes and stays
  // inline, while 65x64 goes to an XObject.
  const std::int64_t bits = static_cast<std::int64_t>(width) * height * dib.bits_per_pixel;
  if (bits <= static_cast<std::int64_t>(kMaxInlineImageBytes) * 8) {
    append_colour_image(t, dib, top, x, width, height);
    return;
  }
  // Indexed rows that lie one after another are taken where they lie.
  const auto in_place = dib.bits_per_pixel != 24 && x == 0 ? dib_rows(dib).block(top, width, height) : std::nullopt;
  // In the in-place case only the colour space is built and samples.bytes stays empty; the
  // compressed data comes straight from the DIB.
  const image_samples samples =
      in_place ? image_samples{indexed_space(dib), {}} : samples_of(dib, top, x, width, height);
  const std::size_t n = store_image_xobject(
      str("/Width ", width, " /Height ", height, " /BitsPerComponent ", dib.bits_per_pixel == 24 ? 8 : dib.bits_per_pixel,
          " /ColorSpace ", samples.space, " /Filter /FlateDecode\r\n"),
      FlateEncode(in_place ? *in_place : std::string_view(samples.bytes)));
  // The /Im name uses the index into images_, the same naming write_form_xobject uses for its
  // XObject resources.
  cat(t, "/Im", n, " Do");
}

// ---- StretchDIBits -------------------------------------------------------------

bool pdf_out::StretchDIBits(std::int32_t x, std::int32_t y, std::int32_t dest_width,
                            std::int32_t dest_height, const pdf_dib& dib, std::int32_t src_x,
                            std::int32_t src_y, std::int32_t src_width, std::int32_t src_height,
                            std::uint32_t rop, const pdf_brush* brush, rgb_color color) {
  // A zero size on either side draws nothing but still counts as success. Negative sizes pass on
  // to the matrix below.
  if (src_width == 0 || src_height == 0 || dest_width == 0 || dest_height == 0) return true;
  try {
    dib_rows rows(dib);
    const std::int64_t top = first_top_row(dib, src_y, src_height);
    // The part of the source inside the bitmap (JPEG images are cropped to it).
    const std::int64_t ix0 = std::max<std::int64_t>(0, src_x);
    const std::int64_t ix1 = std::min<std::int64_t>(dib.width, static_cast<std::int64_t>(src_x) + src_width);
    const std::int64_t iy0 = std::max<std::int64_t>(0, top);
    const std::int64_t iy1 = std::min<std::int64_t>(rows.height(), top + src_height);

    device_point p = DeviceToPdf(x, y);
    // Closes the text object and saves the graphics state. Every path that returns true closes
    // with "Q BT" to restore the state and reopen text, and then resets the text origin.
    std::string t = "ET q\r\n";
    if (clip_active_) AppendClip(t);
    // cm maps the unit square onto a dest_width by dest_height rectangle whose lower edge is at
    // p.y - dest_height. Both sizes are written with two decimals.
    cat(t, static_cast<double>(dest_width), " 0 0 ", static_cast<double>(dest_height), ' ', p.x,
        ' ', p.y - dest_height, " cm\r\n");

    // m is bits 16 to 23 of rop, and every case below is chosen by this byte.
    const int m = static_cast<int>((rop >> 16) & 0xFF);
    const bool b7 = m & 0x80, b3 = m & 0x08;
    // Fills with the brush's pattern when BrushToPattern gives an index of 0 or more; otherwise it
    // falls back to a solid colour.
    auto brush_fill = [&](rgb_color fallback) {
      rgb_color c = fallback;
      std::int32_t i = brush ? BrushToPattern(*brush, c) : -1;
      if (i >= 0) {
        AppendPatternFill(t, i, c);
      } else {
        append_color(t, c);
        t += " rg ";
      }
    };
    auto fill_color = [&](rgb_color c) {
      append_color(t, c);
      t += " rg ";
    };
    // For the codes listed here only the underlay rectangle is drawn and no image.
    const bool no_image = in_list(m, {10, 11, 14, 15, 74, 75, 78, 79, 90, 91, 94, 95, 160, 161,
                                      164, 165, 170, 171, 174, 175, 240, 241, 244, 245, 250, 251,
                                      254, 255});
    // A one-bit source copied (SRCCOPY) shows both of its colours and covers
    // what is beneath like any other opaque image.
    const bool one_bit_copy = dib.bits_per_pixel == 1 && m == 204;
    // The underlay shows through a mask's unpainted samples.
    if ((no_image || (dib.bits_per_pixel == 1 && !one_bit_copy)) && (m >= 192 || !b3)) {
      if (b7 && !b3) {
        brush_fill(color);
      } else {
        fill_color(b3 ? 0xFFFFFF : 0);
      }
      t += "0 0 1 1 re f ";
    }
    // No image data is read on this path; only the underlay, if any, reaches the content.
    if (no_image) {
      t += " Q BT\r\n";
      AppendContent(t);
      reset_text_origin();
      return true;
    }

    switch (dib.bits_per_pixel) {
      case 1: {
        std::string storage;
        if (one_bit_copy) {
          // A copied one-bit image goes through the indexed path, so both palette colours appear.
          append_image(t, dib, top, src_x, src_width, src_height);
        } else if (m == 136) {
          // AND with the page: white samples leave it as it is, the other
          // colour of each sample value is painted.
          bool any = false;
          // Adds one mask for each sample value whose palette colour isn't white, painted in that
          // colour. If both entries are white, nothing is painted.
          for (int v = 0; v < 2; ++v) {
            const rgb_color c = table_color(dib, static_cast<std::size_t>(v));
            if (c == 0xFFFFFF) continue;
            if (any) t += "\r\n";
            fill_color(c);
            append_mask(t, mask_bits(rows, top, src_x, src_width, src_height, storage), src_width, src_height, v);
            any = true;
          }
        } else {
          // For the codes in this list the mask is painted with the brush. Otherwise the fill is
          // white for the second list, `color` for 168, 184 and 252, and black for the rest.
          if (brush && in_list(m, {32, 33, 36, 37, 40, 41, 44, 45, 48, 49, 52, 53, 56, 57, 60, 61, 86,
                                   96, 97, 100, 101, 104, 105, 108, 109, 112, 113, 116, 117, 120,
                                   121, 124, 125, 168, 169, 172, 173, 184, 185, 188, 189, 232, 233,
                                   236, 237, 248, 249, 252, 253})) {
            brush_fill(brush->color);
          } else {
            rgb_color c = 0;
            if (in_list(m, {34, 35, 38, 39, 42, 43, 46, 47, 50, 51, 54, 55, 58, 59, 62, 63, 98, 99,
                            102, 103, 106, 107, 110, 111, 114, 115, 118, 119, 122, 123, 126, 127,
                            162, 163, 166, 167, 178, 179, 182, 183, 186, 187, 190, 191, 226, 227,
                            230, 231, 242, 243, 246, 247}))
              c = 0xFFFFFF;
            else if (m == 168 || m == 184 || m == 252)
              c = color;
            fill_color(c);
          }
          // The mask always paints samples of value 0 here.
          append_mask(t, mask_bits(rows, top, src_x, src_width, src_height, storage), src_width, src_height, 0);
        }
        t += " Q BT\r\n";
        break;
      }
      case 4:
      case 8:
        // Under code 136 a 4- or 8-bit image always becomes a keyed XObject, however small it is.
        if (m == 136) {
          const keyed_image k = white_keyed(dib, top, src_x, src_width, src_height);
          // store_image_xobject returns the index that names the XObject.
          cat(t, "/Im", store_image_xobject(k.dictionary, FlateEncode(k.samples())), " Do");
        } else {
          append_image(t, dib, top, src_x, src_width, src_height);
        }
        t += " Q BT\r\n";
        break;
      case 24: {
        // cw and ch are the cropped size, so the JPEG holds only the part of the source inside the
        // bitmap.
        const std::int64_t cw = ix1 - ix0, ch = iy1 - iy0;
        // With nothing inside the bitmap, only the clip and matrix reach the content.
        if (cw <= 0 || ch <= 0) {
          t += " Q BT\r\n";
          break;
        }
        std::string rgb;
        rgb.reserve(static_cast<std::size_t>(cw * ch * 3));
        for (std::int64_t r = iy0; r < iy1; ++r) {
          auto row = rows.top_row(r);
          for (std::int64_t c = ix0; c < ix1; ++c) true_color_pixel(row, c, rgb);
        }
        auto jpeg = encode_jpeg(rgb, static_cast<int>(cw), static_cast<int>(ch));
        // The throw is caught below, which reports the error and returns false, so nothing of t
        // reaches the content.
        if (!jpeg) throw std::runtime_error("JPEG encoding failed");
        // add_image_xobject appends " Do Q BT " itself, so this case adds no closing of its own.
        add_image_xobject(t, str("/Width ", cw, " /Height ", ch,
                                 " /BitsPerComponent 8 /Filter /DCTDecode/ColorSpace /DeviceRGB\r\n"),
                          std::move(*jpeg));
        break;
      }
      default:
        // t is dropped on this path, so nothing reaches the content.
        reset_text_origin();
        PdfError("image with " + std::to_string(dib.bits_per_pixel) + " bits per pixel");
        return false;
    }
    // Appends the whole image operation to the page in one call.
    AppendContent(t);
    reset_text_origin();
    return true;
  } catch (const std::exception& e) {
    // A failed image is reported, never passed off as drawn.
    PdfError(std::string("StretchDIBits: ") + e.what());
    reset_text_origin();
    return false;
  }
}

// ---- fax pages -------------------------------------------------------------------

bool pdf_out::place_encoded_image(std::int32_t x, std::int32_t y, std::int32_t dest_width, std::int32_t dest_height,
                                  std::string dict, std::string_view data) {
  // Empty data counts as failure, while a zero destination size counts as success with nothing
  // drawn.
  if (data.empty()) return false;
  if (dest_width == 0 || dest_height == 0) return true;
  const device_point p = DeviceToPdf(x, y);
  std::string t = "ET q\r\n";
  if (clip_active_) AppendClip(t);
  cat(t, static_cast<double>(dest_width), " 0 0 ", static_cast<double>(dest_height), ' ', p.x, ' ',
      p.y - dest_height, " cm\r\n");
  add_image_xobject(t, std::move(dict), data);
  AppendContent(t);
  reset_text_origin();
  return true;
}

bool pdf_out::DrawFaxImage(std::int32_t x, std::int32_t y, std::int32_t dest_width, std::int32_t dest_height,
                           std::int32_t columns, std::int32_t rows, std::string_view data) {
  if (columns <= 0 || rows <= 0) return false;
  // /K -1 selects pure two-dimensional (Group 4) CCITT coding, and the columns and rows are
  // repeated in the decode parameters.
  return place_encoded_image(x, y, dest_width, dest_height,
                             str("/Width ", columns, " /Height ", rows,
                                 " /BitsPerComponent 1 /ColorSpace /DeviceGray /Filter /CCITTFaxDecode /DecodeParms"
                                 " << /K -1 /Columns ", columns, " /Rows ", rows, " >>\r\n"),
                             data);
}

bool pdf_out::DrawJpegImage(std::int32_t x, std::int32_t y, std::int32_t dest_width, std::int32_t dest_height,
                            std::int32_t columns, std::int32_t rows, int components, bool inverted,
                            std::string_view data) {
  // The component counts accepted are 1, 3 and 4; they pick gray, RGB or CMYK. `inverted` adds a
  // Decode array that flips the components.
  if (columns <= 0 || rows <= 0 || (components != 1 && components != 3 && components != 4)) return false;
  const char* space = components == 1 ? "/DeviceGray" : components == 3 ? "/DeviceRGB" : "/DeviceCMYK";
  return place_encoded_image(x, y, dest_width, dest_height,
                             str("/Width ", columns, " /Height ", rows, " /BitsPerComponent 8 /ColorSpace ", space,
                                 inverted ? " /Decode [1 0 1 0 1 0 1 0]" : "", " /Filter /DCTDecode\r\n"),
                             data);
}

// ---- DrawBitmapTransparent -----------------------------------------------------

bool pdf_out::DrawBitmapTransparent(std::int32_t x, std::int32_t y, std::int32_t dest_width,
                                    std::int32_t dest_height, const pdf_dib& dib,
                                    std::int32_t src_x, std::int32_t src_y, std::int32_t src_width,
                                    std::int32_t src_height, std::int32_t transparent_index,
                                    rgb_color transparent_color) {
  if (src_width == 0 || src_height == 0 || dest_width == 0 || dest_height == 0) return true;
  try {
    // Negative source sizes are caught below and turn into an error report and false.
    if (src_width < 0 || src_height < 0) throw std::runtime_error("negative source size");
    dib_rows rows(dib);
    rgb_color tcolor = transparent_color;
    std::int32_t tindex = transparent_index;
    // An index of 0 or more takes the colour from the palette. Otherwise the first palette entry
    // (of at most 256) equal to transparent_color is used, and index 0 when none matches.
    if (tindex >= 0) {
      tcolor = table_color(dib, static_cast<std::size_t>(tindex));
    } else {
      tindex = 0;
      for (std::size_t i = 0; i < std::min<std::size_t>(256, dib.palette.size()); ++i)
        if (table_color(dib, i) == transparent_color) {
          tindex = static_cast<std::int32_t>(i);
          break;
        }
    }

    device_point p = DeviceToPdf(x, y);
    std::string t = "ET q\r\n";
    if (clip_active_) AppendClip(t);
    cat(t, static_cast<double>(dest_width), " 0 0 ", static_cast<double>(dest_height), ' ', p.x,
        ' ', p.y - dest_height, " cm\r\n");
    const std::int64_t top = first_top_row(dib, src_y, src_height);

    switch (dib.bits_per_pixel) {
      case 1: {
        // The samples that are not the transparent one, in their colour.
        const int painted = tindex == 0 ? 1 : 0;
        std::string storage;
        append_color(t, table_color(dib, static_cast<std::size_t>(painted)));
        t += " rg ";
        append_mask(t, mask_bits(rows, top, src_x, src_width, src_height, storage), src_width, src_height, painted);
        t += " Q BT\r\n";
        break;
      }
      case 4:
        // 4-bit images are drawn opaque, with no key for the transparent index.
        append_colour_image(t, dib, top, src_x, src_width, src_height);
        t += " Q BT\r\n";
        break;
      case 8:
      case 24: {
        std::string dictionary, hex;
        if (dib.bits_per_pixel == 8) {
          // Mask [t t] keys out the one index. The data is hex-encoded and then compressed, so the
          // filter list decodes with Flate first and ASCIIHex second.
          cat(dictionary, "/Width ", src_width, " /Height ", src_height,
              " /BitsPerComponent 8 /Filter [/FlateDecode /ASCIIHexDecode]/Mask [", tindex, ' ',
              tindex, "] /ColorSpace [/Indexed /DeviceRGB 255 <\r\n");
          append_palette(dictionary, dib, 256);
          dictionary += ">\r\n]";
          for (std::int32_t r = 0; r < src_height; ++r) hex += HexEncode(rows.pixels(top + r, src_x, src_width));
        } else {
          // The colour key gives a min and max for each component in R, G, B order, taken from the
          // low, middle and high bytes of tcolor.
          cat(dictionary, "/Width ", src_width, " /Height ", src_height,
              " /BitsPerComponent 8 /Filter [/FlateDecode /ASCIIHexDecode] /Mask [",
              tcolor & 0xFF, ' ', tcolor & 0xFF, ' ', (tcolor >> 8) & 0xFF, ' ',
              (tcolor >> 8) & 0xFF, ' ', (tcolor >> 16) & 0xFF, ' ', (tcolor >> 16) & 0xFF,
              "] \r\n/ColorSpace /DeviceRGB");
          std::string rgb;
          for (std::int32_t r = 0; r < src_height; ++r) {
            auto row = rows.top_row(top + r);
            rgb.clear();
            for (std::int32_t c = 0; c < src_width; ++c)
              true_color_pixel(row, static_cast<std::int64_t>(src_x) + c, rgb);
            hex += HexEncode(rgb);
          }
        }
        // The ">" marker ends the ASCIIHex data and is compressed along with it.
        hex += '>';
        add_image_xobject(t, std::move(dictionary), FlateEncode(hex));
        break;
      }
      default:
        reset_text_origin();
        PdfError("transparent image with " + std::to_string(dib.bits_per_pixel) + " bits per pixel");
        return false;
    }
    AppendContent(t);
    reset_text_origin();
    return true;
  } catch (const std::exception& e) {
    PdfError(std::string("DrawBitmapTransparent: ") + e.what());
    reset_text_origin();
    return false;
  }
}

// ---- monochrome bitmaps ------------------------------------------------------

namespace {

// Rows of a device bitmap (top row first), bounded like dib_rows.
std::string mask_rows(const pdf_bitmap& b, std::int32_t first_row, std::int32_t rows,
                      std::int32_t first_column, std::int32_t width) {
  // Wraps the device bitmap as a 1-bit top-down DIB, so first_row counts from the top and reads
  // outside the bitmap give zeros.
  pdf_dib d;
  d.width = b.width;
  d.height = b.height;
  d.bits_per_pixel = 1;
  d.stride = b.bytes_per_row;
  d.bits = b.bits;
  dib_rows dr(d);
  std::string out;
  for (std::int32_t r = 0; r < rows; ++r) out += HexEncode(dr.pixels(first_row + r, first_column, width));
  return out;
}

}  // namespace

void pdf_out::DrawImageMask(const pdf_bitmap* bitmap, std::int32_t x, std::int32_t y,
                            std::int32_t dest_width, std::int32_t dest_height,
                            std::int32_t first_column, std::int32_t first_row, std::int32_t width,
                            std::int32_t rows) {
  // Negative counts draw nothing and report no error, unlike a missing or empty bitmap.
  if (dest_width == 0 || dest_height == 0 || rows < 0 || width < 0) return;
  if (!bitmap) {
    PdfError("GetObject on bitmap failed");
    return;
  }
  if (bitmap->bits.empty() || bitmap->bytes_per_row <= 0) {
    PdfError("GetBitmapBits failed");
    return;
  }
  if (bitmap->bits_per_pixel != 1 || bitmap->planes != 1) {
    // An image mask has one bit a sample; anything else would be a broken image.
    PdfError("Drawbitmap: PitsPerPixel = " + std::to_string(bitmap->bits_per_pixel));
    return;
  }
  if (width == 0 || rows == 0) return;
  device_point p = DeviceToPdf(x, y);
  std::string t = "ET q\r\n";
  if (clip_active_) AppendClip(t);
  // The mask is painted in text_color_, and /D [0 1] paints its samples of 0. The whole mask
  // always goes inline, whatever its size.
  append_color(t, text_color_);
  cat(t, " rg ", static_cast<double>(dest_width), " 0 0 ", static_cast<double>(dest_height), ' ',
      p.x, ' ', p.y - dest_height, " cm\r\nBI\r\n/W ", width, " /H ", rows,
      " /BPC 1 /IM true /D [0 1] /F /ASCIIHexDecode ID ");
  t += mask_rows(*bitmap, first_row, rows, first_column, width);
  t += ">\r\nEI Q BT\r\n";
  AppendContent(t);
  reset_text_origin();
}

void pdf_out::DrawBitmap(const pdf_bitmap* bitmap, std::int32_t x, std::int32_t y,
                         std::int32_t width, std::int32_t height) {
  if (width == 0 || height == 0) return;
  if (!bitmap) {
    PdfError("GetObject on bitmap failed");
    return;
  }
  // Draws the whole bitmap as a mask, scaled to width by height.
  DrawImageMask(bitmap, x, y, width, height, 0, 0, bitmap->width, bitmap->height);
}

std::size_t pdf_out::store_image_xobject(std::string dictionary, std::string_view data) {
  image_xObj_type img;
  // The object number is allocated before the dictionary is finished. /Length is the stream size
  // after EncryptedSize.
  img.object_number = AllocObject();
  img.dictionary = std::move(dictionary);
  cat(img.dictionary, " /Length ", EncryptedSize(data.size()), " >> stream");
  images_.push_back(std::move(img));
  // Drawing only ever adds to the page's content, so no object is being
  // written now and this one can go out at once.
  if (fd_ >= 0)
    write_image_xobject(images_.size() - 1, data);
  else
    images_.back().data.assign(data);
  // The returned index is the n in the "/Im n" resource name.
  return images_.size() - 1;
}

void pdf_out::add_image_xobject(std::string& text, std::string dictionary, std::string_view data) {
  cat(text, "/Im", store_image_xobject(std::move(dictionary), data), " Do Q BT ");
}

void pdf_out::append_mask(std::string& t, std::string_view bits, std::int32_t width, std::int32_t height,
                          int painted) {
  // The threshold is compared with the raw mask bytes before hex encoding. Larger masks are
  // compressed, with a deflate level chosen by their size.
  if (bits.size() <= kMaxInlineImageBytes) {
    append_inline_mask(t, bits, width, height, painted);
    return;
  }
  const std::size_t n = store_image_xobject(
      str("/Width ", width, " /Height ", height, " /BitsPerComponent 1 /ImageMask true /Decode ",
          painted ? "[1 0]" : "[0 1]", " /Filter /FlateDecode\r\n"),
      FlateEncode(bits, bits.size() > k_large_mask_bytes ? k_deflate_large_mask : k_deflate_fast));
  cat(t, "/Im", n, " Do");
}

// ---- form XObjects -----------------------------------------------------------

bool pdf_out::IsNewXObject(std::int32_t n) const {
  // A negative n counts as new here; DrawFormXObject returns before using one.
  return n < 0 || static_cast<std::size_t>(n) >= forms_.size() || forms_[n].object_number == 0;
}

void pdf_out::BeginFormXObject(std::int32_t n) {
  form_mark_n_ = n;
  // Only one mark is kept at a time, so a second BeginFormXObject before the draw replaces the
  // first.
  form_mark_pos_ = content_.size();
  // The form is read on its own: it sets its own font, spacing, colour and
  // text position rather than lean on what the page had set before it.
  reset_text_origin();
  last_font_ = last_size_ = last_width_ = -1;
}

void pdf_out::DrawFormXObject(std::int32_t n) {
  if (n < 0) return;
  std::size_t keep = content_.size();
  // Only the first draw of n builds the form. Later draws only add a reference, and whatever was
  // drawn since the mark stays on the page.
  if (IsNewXObject(n)) {
    if (static_cast<std::size_t>(n) >= forms_.size()) forms_.resize(static_cast<std::size_t>(n) + 1);
    forms_[n].object_number = AllocObject();
    // Only what was drawn since BeginFormXObject(n) belongs to the form; the
    // page's earlier drawing stays on the page.
    if (form_mark_n_ == n && form_mark_pos_ <= content_.size()) {
      keep = form_mark_pos_;
    } else {
      // Without a mark, keep stays at the end of content_, so the form gets empty content and the
      // page keeps everything.
      PdfError("form XObject " + std::to_string(n) + " drawn without a start mark");
    }
    // The page content runs inside a text object, so the cut piece is wrapped in BT ... ET to
    // stand on its own.
    forms_[n].content = "BT " + content_.substr(keep) + " ET ";
  }
  content_.resize(keep);
  // The name uses the form's object number, whereas image XObjects are named by their index.
  cat(content_, "ET /X", forms_[n].object_number, " Do BT ");
  form_mark_n_ = -1;
  reset_text_origin();
  last_font_ = last_size_ = last_width_ = -1;
}

void pdf_out::write_form_xobject(std::size_t index) {
  const xObj_type& f = forms_[index];
  // A slot made by resize in DrawFormXObject but never given an object is skipped.
  if (f.object_number == 0) return;
  BeginObject(f.object_number);
  std::string s;
  auto units = [&](std::int32_t tenths) {
    // For example, resolution_ 72 and 2100 tenths give 72 * 2100 / 254 = 595.28, which rounds to
    // 595.
    return round_half_away(static_cast<double>(resolution_) * tenths / 254.0);
  };
  cat(s, "   << /Type /XObject\r\n      /Subtype /Form\r\n      /FormType 1\r\n      /BBox [0 0 ",
      units(page_width_), ' ', units(page_height_), "]\r\n/Resources << /ProcSet [/PDF] \r\n/Font <<\r\n");
  append_font_resources(s);
  cat(s, ">>\r\n   /ColorSpace << /csPattern ", colorspace_obj_, " 0 R >>\r\n");
  // Each form lists every pattern and image the document holds at the time it is written.
  if (!patterns_.empty()) {
    s += "   /Pattern <<\r\n";
    for (const auto& p : patterns_) cat(s, "      /P", p.object_number, ' ', p.object_number, " 0 R\r\n");
    s += ">>\r\n";
  }
  if (!images_.empty()) {
    s += "   /XObject <<\r\n";
    for (std::size_t i = 0; i < images_.size(); ++i) cat(s, " /Im", i, ' ', images_[i].object_number, " 0 R");
    s += "\r\n>>\r\n";
  }
  s += ">>\r\n";
  Write(s);
  // An empty form is written as "BT ET".
  WriteStream(f.object_number, f.content.empty() ? std::string_view("BT ET") : f.content, compress_, " ");
}

void pdf_out::write_image_xobject(std::size_t index, std::string_view data) {
  image_xObj_type& img = images_[index];
  // The written flag makes a repeat call do nothing. After writing, the kept copy of the data is
  // released.
  if (img.written) return;
  BeginObject(img.object_number, false);
  Write(" <<", true);
  Write("/Type /XObject /Subtype /Image", true);
  Write(img.dictionary, true);
  WriteStreamBytes(data);
  Write("", true);
  Write("endstream", true);
  Write("endobj", true);
  img.written = true;
  std::string().swap(img.data);
}

}  // namespace tessara::output
