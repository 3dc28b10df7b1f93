// PNG through libpng's row-by-row reader.  The picture grows with the rows
// the data make, so that a header that claims more than the data hold
// costs the rows they made; the rows are made with the transforms and the
// colour map of libpng's simplified reader, which the engine used before,
// so pictures print as they did.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "engine/input/image/dib_load.h"
#include "platform/gdi/picture_bounds.h"

namespace tessara::image {

namespace {

std::uint32_t big32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// libpng takes a chunk's length as given and allocates it for the chunks
// it keeps (text, palettes), and the picture's size from its header: both
// are held against the file first.  What this walk does not judge (no
// signature, a file cut inside a chunk's header) is left to libpng.
bool png_sizes_hold(std::span<const std::uint8_t> data, std::string& why) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data.size() < 8 || std::memcmp(data.data(), kSignature, 8) != 0) return true;
  std::uint64_t width = 0, height = 0, bits_per_pixel = 0, idat = 0;
  // A chunk cut inside its CRC moves `at` past the end: the walk ends there.
  for (std::size_t at = 8; at <= data.size() && data.size() - at >= 8;) {
    const std::uint32_t length = big32(&data[at]);
    std::string type(reinterpret_cast<const char*>(&data[at + 4]), 4);
    for (char& c : type)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '?';
    const std::size_t room = data.size() - at - 8 >= 4 ? data.size() - at - 12 : 0;
    if (length > room) {
      why = "damaged PNG: the " + type + " chunk says " + std::to_string(length) + " bytes, the file holds " +
            std::to_string(room);
      return false;
    }
    const std::uint8_t* body = &data[at + 8];
    if (type == "IHDR" && length >= 13) {
      width = big32(body);
      height = big32(body + 4);
      static constexpr int kChannels[] = {1, 0, 3, 1, 2, 0, 4};
      bits_per_pixel = std::uint64_t(body[8]) * (body[9] < 7 ? kChannels[body[9]] : 0);
    } else if (type == "IDAT") {
      idat += length;
    } else if (type == "IEND") {
      break;
    }
    at += 12 + std::size_t(length);
  }
  // Every row is a filter byte and its pixels, all of them deflated.
  const std::uint64_t raw = height * (1 + (width * bits_per_pixel + 7) / 8);
  if (width > 0 && height > 0 && !gdi::picture_fits_data(raw, idat, kMostPerDeflateByte)) {
    why = "damaged PNG: a picture of " + std::to_string(width) + " x " + std::to_string(height) +
          " needs more data than the file holds";
    return false;
  }
  return true;
}

// libpng over bytes in memory.  Its errors jump back to guarded(), which
// started the work; its warnings (damage it works round) are not shown.
struct png_source {
  explicit png_source(std::span<const std::uint8_t> bytes) : data(bytes) {}
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
  std::jmp_buf back;
  char message[160] = {};
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* src = static_cast<png_source*>(png_get_error_ptr(png));
  std::snprintf(src->message, sizeof src->message, "%s", message ? message : "");
  std::longjmp(src->back, 1);
}
void on_png_warning(png_structp, png_const_charp) {}
void on_png_read(png_structp png, png_bytep out, size_t n) {
  auto* src = static_cast<png_source*>(png_get_io_ptr(png));
  if (src->data.size() - src->at < n) on_png_error(png, "read beyond end of data");
  std::memcpy(out, src->data.data() + src->at, n);
  src->at += n;
}

// Runs `work`, a run of libpng calls; false, with libpng's message in
// `src`, when libpng failed.  libpng leaves the work by longjmp, so the
// work holds nothing that must be destroyed: what it fills lives outside.
template <class Work>
bool guarded(png_source& src, Work&& work) {
  if (setjmp(src.back)) return false;
  work();
  return true;
}

struct png_reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~png_reader() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// The colour map libpng's simplified reader makes for the file's palette
// (transparent entries laid on white, the file's gamma turned to sRGB), as
// BGR triples: read from a picture of one pixel made of the file's own
// chunks before its image data, since the map depends on nothing else.
bool palette_colors(std::span<const std::uint8_t> data, std::uint32_t& entries, std::uint8_t (&bgr)[256 * 3],
                    std::string& why) {
  std::vector<std::uint8_t> one(data.begin(), data.begin() + 8);
  auto add_chunk = [&](const char* type, const std::uint8_t* body, std::uint32_t length) {
    for (int i = 3; i >= 0; --i) one.push_back(std::uint8_t(length >> (8 * i)));
    const std::size_t from = one.size();
    one.insert(one.end(), type, type + 4);
    one.insert(one.end(), body, body + length);
    const auto crc = std::uint32_t(crc32(0, one.data() + from, uInt(4 + length)));
    for (int i = 3; i >= 0; --i) one.push_back(std::uint8_t(crc >> (8 * i)));
  };
  for (std::size_t at = 8; data.size() - at >= 12;) {
    const std::uint32_t length = big32(&data[at]);
    if (length > data.size() - at - 12) break;
    const std::uint8_t* type = &data[at + 4];
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) break;
    if (std::memcmp(type, "IHDR", 4) == 0 && length == 13) {
      std::uint8_t header[13];
      std::memcpy(header, type + 4, 13);
      std::memcpy(header, "\0\0\0\1\0\0\0\1", 8);
      header[12] = 0;  // not interlaced
      add_chunk("IHDR", header, 13);
    } else {
      one.insert(one.end(), &data[at], &data[at] + 12 + length);
    }
    at += 12 + std::size_t(length);
  }
  // One row, its filter byte and index 0, as a stored deflate block.
  static constexpr std::uint8_t kRow[] = {0x78, 0x01, 0x01, 0x02, 0x00, 0xFD, 0xFF, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01};
  add_chunk("IDAT", kRow, sizeof kRow);
  add_chunk("IEND", nullptr, 0);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, one.data(), one.size())) {
    why = std::string("not a readable PNG: ") + png.message;
    return false;
  }
  entries = std::clamp<png_uint_32>(png.colormap_entries, 1, 256);
  png.format = PNG_FORMAT_BGR_COLORMAP;
  png.colormap_entries = entries;
  std::uint8_t pixel[4] = {};
  const png_color white{255, 255, 255};
  if (!png_image_finish_read(&png, &white, pixel, 1, bgr)) {
    why = std::string("damaged PNG: ") + png.message;
    return false;
  }
  return true;
}

}  // namespace

Dib LoadPngDib(std::span<const std::uint8_t> data) {
  if (std::string why; !png_sizes_hold(data, why)) return ImageFailed(why);
  png_source src(data);
  png_reader r;
  png_uint_32 width = 0, height = 0;
  int depth = 0, type = 0, interlace = 0;
  bool transparency = false;
  if (!guarded(src, [&] {
        r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, on_png_error, on_png_warning);
        if (!r.png || !(r.info = png_create_info_struct(r.png))) return;
        png_set_read_fn(r.png, &src, on_png_read);
        png_set_benign_errors(r.png, 1);
        png_read_info(r.png, r.info);
        png_get_IHDR(r.png, r.info, &width, &height, &depth, &type, &interlace, nullptr, nullptr);
        transparency = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
      }) ||
      !r.info)
    return ImageFailed(std::string("not a readable PNG: ") + src.message);

  // A palette picture keeps its palette and its indices: 4 bits a pixel
  // for up to 16 colours, else 8.  Others are grey or BGR, transparent
  // parts laid on white paper.
  const bool indexed = type == PNG_COLOR_TYPE_PALETTE, grey = (type & PNG_COLOR_MASK_COLOR) == 0;
  std::uint32_t entries = 0;
  std::uint8_t colormap[256 * 3] = {};
  if (std::string why; indexed && !palette_colors(data, entries, colormap, why)) return ImageFailed(why);
  const int bits = indexed ? (entries <= 16 ? 4 : 8) : grey ? 8 : 24;
  const int colors = indexed ? int(entries) : grey ? 256 : 0;
  const std::size_t channels = grey || indexed ? 1 : 3;
  const auto w = std::int32_t(std::min<png_uint_32>(width, 0x7fffffff)),
             h = std::int32_t(std::min<png_uint_32>(height, 0x7fffffff));
  if (DibHeader(w, h, bits, colors).empty()) return ImageFailed("the PNG picture is too large");

  std::size_t row_size = 0;
  if (!guarded(src, [&] {
        if (indexed) {
          if (depth < 8) png_set_packing(r.png);
        } else {
          // 16-bit files without a gamma of their own are taken as linear.
          png_set_expand(r.png);
          png_set_alpha_mode_fixed(r.png, PNG_ALPHA_PNG, depth == 16 ? PNG_GAMMA_LINEAR : PNG_DEFAULT_sRGB);
          if (depth == 16) png_set_scale_16(r.png);
          if ((type & PNG_COLOR_MASK_ALPHA) || transparency) {
            const png_color_16 white{0, 255, 255, 255, 255};
            png_set_background_fixed(r.png, &white, PNG_BACKGROUND_GAMMA_SCREEN, 0, 0);
          }
          png_set_alpha_mode_fixed(r.png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
          if (!grey) png_set_bgr(r.png);
        }
        png_read_update_info(r.png, r.info);
        row_size = png_get_rowbytes(r.png, r.info);
      }))
    return ImageFailed(std::string("damaged PNG: ") + src.message);
  // libpng writes whole rows into ours, even for a pass's part of one:
  // they must be what was asked for.
  if (row_size != std::size_t(w) * channels) return ImageFailed("damaged PNG: rows of an unexpected size");

  // An interlaced picture's pieces are the parts of rows its passes give:
  // a pixel in every 8th, 4th or 2nd column of every 8th, 4th or 2nd row.
  struct part {
    std::uint32_t y, x0, dx, cols;
  };
  std::vector<part> parts;
  GrowingDib::Place place;
  if (interlace != PNG_INTERLACE_NONE) {
    for (int pass = 0; pass < 7; ++pass) {
      const std::uint32_t cols = PNG_PASS_COLS(width, pass), count = PNG_PASS_ROWS(height, pass);
      for (std::uint32_t i = 0; cols > 0 && i < count; ++i)
        parts.push_back({PNG_ROW_FROM_PASS_ROW(i, pass), std::uint32_t(PNG_PASS_START_COL(pass)),
                         std::uint32_t(1) << PNG_PASS_COL_SHIFT(pass), cols});
    }
    place = [&parts, bits, channels](Dib& dib, std::size_t n, const std::uint8_t* from) {
      const part& p = parts[n];
      std::uint8_t* row = DibTopRow(dib, std::int32_t(p.y));
      for (std::uint32_t c = 0, x = p.x0; c < p.cols; ++c, x += p.dx) {
        if (bits == 4)
          row[x / 2] |= std::uint8_t((from[c] & 15) << (x % 2 ? 0 : 4));
        else
          std::memcpy(row + x * channels, from + c * channels, channels);
      }
    };
  }
  GrowingDib picture(w, h, bits, colors, std::move(place));
  if (!picture.valid()) return ImageFailed("the PNG picture is too large");
  for (int i = 0; i < colors; ++i) {
    if (indexed)
      std::memcpy(picture.colors() + i * 4, &colormap[i * 3], 3);
    else
      std::memset(picture.colors() + i * 4, i, 3);
  }
  std::vector<std::uint8_t> row(row_size), packed(bits == 4 ? std::size_t(DibRowBytes(w, 4)) : 0);
  if (!guarded(src, [&] {
        if (interlace != PNG_INTERLACE_NONE) {
          for (const part& p : parts) {
            png_read_row(r.png, row.data(), nullptr);
            picture.add(row.data(), p.cols * channels, p.cols);
          }
          return;
        }
        for (std::int32_t y = 0; y < h; ++y) {
          png_read_row(r.png, row.data(), nullptr);
          if (bits != 4) {
            picture.add(row.data(), row_size, width);
            continue;
          }
          std::fill(packed.begin(), packed.end(), std::uint8_t(0));
          for (std::size_t x = 0; x < row_size; ++x) packed[x / 2] |= std::uint8_t((row[x] & 15) << (x % 2 ? 0 : 4));
          picture.add(packed.data(), packed.size(), width);
        }
      }))
    return ImageFailed(std::string("damaged PNG: ") + src.message);
  return picture.finish();
}

}  // namespace tessara::image
