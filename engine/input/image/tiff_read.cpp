// Every directory of a TIFF as a DIB: bilevel pages stay 1 bit, the rest
// become 24-bit colour.  libtiff reads from memory or from an open file, a
// page at a time; its messages come back here instead of going to the
// terminal.
#include <tiffio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "engine/input/image/dib_load.h"
#include "engine/input/image/tiff_fields.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/objects.h"
#include "platform/gdi/picture_bounds.h"

namespace tessara::image {

namespace {

// The file libtiff reads: bytes in memory, or an open file, mapped.
// libtiff reads some pages only from a map (uncompressed tiles of fewer
// than 8 bits a sample); the map's pages are given back after each page
// of the picture, so a long file is never held whole.
struct memory_file {
  std::span<const std::uint8_t> data;
  int fd = -1;
  std::uint64_t size = 0;
  toff_t pos = 0;
  std::string error;
  void* mapped = nullptr;
  // What the page read from the map stops being held.
  void release() const {
    if (mapped) ::madvise(mapped, std::size_t(size), MADV_DONTNEED);
  }
};

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<memory_file*>(h);
  if (n < 0 || f->pos >= f->size) return 0;
  tmsize_t got = tmsize_t(std::min<std::uint64_t>(std::uint64_t(n), f->size - f->pos));
  if (f->fd >= 0) {
    tmsize_t done = 0;
    while (done < got) {
      const ssize_t r = ::pread(f->fd, static_cast<char*>(buf) + done, std::size_t(got - done), off_t(f->pos + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += r;
    }
    got = done;
  } else {
    std::memcpy(buf, f->data.data() + f->pos, std::size_t(got));
  }
  f->pos += toff_t(got);
  return got;
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<memory_file*>(h);
  toff_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size : 0;
  f->pos = base + off;
  return f->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<memory_file*>(h)->size; }
int mem_map(thandle_t h, void** base, toff_t* size) {
  auto* f = static_cast<memory_file*>(h);
  if (f->fd >= 0) {
    if (f->size == 0 || f->size > std::numeric_limits<std::size_t>::max()) return 0;
    void* at = ::mmap(nullptr, std::size_t(f->size), PROT_READ, MAP_PRIVATE, f->fd, 0);
    if (at == MAP_FAILED) return 0;
    f->mapped = at;
    *base = at;
    *size = f->size;
    return 1;
  }
  *base = const_cast<std::uint8_t*>(f->data.data());
  *size = f->data.size();
  return 1;
}
void mem_unmap(thandle_t h, void* base, toff_t size) {
  auto* f = static_cast<memory_file*>(h);
  if (f->mapped && base == f->mapped) {
    ::munmap(base, std::size_t(size));
    f->mapped = nullptr;
  }
}

int keep_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* f = static_cast<memory_file*>(user);
  if (f->error.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, fmt, ap);
    f->error = text;
  }
  return 1;
}
// libtiff only warns when a page's coded data run out before its rows do
// ("Premature EOF"), and makes the rest blank: such a page is cut short,
// and fails as an error does.  Other warnings (a fax line's glitch,
// "Premature EOL", unknown fields) leave the page whole.
int keep_data_end(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* f = static_cast<memory_file*>(user);
  char text[256];
  std::vsnprintf(text, sizeof text, fmt, ap);
  if (f->error.empty() && std::string_view(text).starts_with("Premature EOF")) f->error = text;
  return 1;
}

// A bilevel page's rows straight into the DIB's 1-bit rows (entry 0 black,
// 1 white), strip by strip: for white- or black-is-zero pages in strips,
// the usual orientation and one sample.  False when the page is not one of
// those (it then goes through the RGBA reader) or a strip does not decode
// (libtiff has said why).
bool read_bilevel_rows(TIFF* tif, std::uint32_t w, std::uint32_t h, Dib& dib) {
  std::uint16_t photometric = 0, orientation = ORIENTATION_TOPLEFT, planar = PLANARCONFIG_CONTIG;
  std::uint32_t rows_per_strip = 0;
  if (TIFFIsTiled(tif) || !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) ||
      (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK))
    return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  if (orientation != ORIENTATION_TOPLEFT || planar != PLANARCONFIG_CONTIG || rows_per_strip == 0) return false;
  rows_per_strip = std::min(rows_per_strip, h);
  const std::size_t row_bytes = (std::size_t(w) + 7) / 8;
  if (tmsize_t(row_bytes) != TIFFScanlineSize(tif)) return false;
  std::vector<std::uint8_t> strip(row_bytes * rows_per_strip);
  // The bits past the width stay clear, as the RGBA reader leaves them.
  const std::uint8_t last_mask = std::uint8_t(0xFF00 >> (w % 8 ? w % 8 : 8));
  const std::uint8_t flip = photometric == PHOTOMETRIC_MINISWHITE ? 0xFF : 0;
  for (std::uint32_t y0 = 0; y0 < h; y0 += rows_per_strip) {
    const std::uint32_t rows = std::min(rows_per_strip, h - y0);
    const tmsize_t want = tmsize_t(row_bytes * rows);
    if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y0, 0), strip.data(), want) < want) return false;
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint8_t* in = &strip[std::size_t(r) * row_bytes];
      std::uint8_t* out = DibTopRow(dib, std::int32_t(y0 + r));
      for (std::size_t i = 0; i < row_bytes; ++i) out[i] = std::uint8_t(in[i] ^ flip);
      out[row_bytes - 1] &= last_mask;
    }
  }
  return true;
}

// The coded bytes of the page that the file holds: every strip or tile's
// count, as far as it lies within the file.
std::uint64_t coded_bytes_present(TIFF* tif) {
  const std::uint64_t size = static_cast<const memory_file*>(TIFFClientdata(tif))->size;
  const std::uint32_t parts = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  std::uint64_t present = 0;
  for (std::uint32_t i = 0; i < parts; ++i) {
    const std::uint64_t at = TIFFGetStrileOffset(tif, i);
    const std::uint64_t count = TIFFGetStrileByteCount(tif, i);
    if (at < size) present += std::min(count, size - at);
  }
  return std::min(present, size);
}

// Pixels a byte of the page's coding makes at most.
std::uint64_t most_pixels_per_byte(TIFF* tif, std::uint32_t width, std::uint64_t bits_per_pixel) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const std::uint64_t per_byte = std::max<std::uint64_t>(1, 8 / std::max<std::uint64_t>(bits_per_pixel, 1));
  switch (compression) {
    case COMPRESSION_NONE: return per_byte;
    case COMPRESSION_PACKBITS: return 64 * per_byte;
    case COMPRESSION_LZW: return kMostPerLzwByte * per_byte;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return kMostPerDeflateByte * per_byte;
    // A fax row like the one before it takes a bit.
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4: return bits_per_pixel == 1 ? 8 * std::uint64_t(width) : 1;
    default: return 4096;
  }
}

// The page's coding when this build has no decoder for it, named as far
// as it is known; "" when it has one.
std::string missing_codec(TIFF* tif) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (TIFFIsCODECConfigured(compression)) return {};
  std::string name;
  switch (compression) {
    case COMPRESSION_JP2000: name = "JPEG 2000"; break;
    case COMPRESSION_JBIG: name = "JBIG"; break;
    default:
      if (const TIFFCodec* codec = TIFFFindCODEC(compression); codec && codec->name) name = codec->name;
  }
  return "compression " + std::to_string(compression) + (name.empty() ? "" : " (" + name + ")") +
         ", which this build does not decode";
}

Dib read_pixels(TIFF* tif, gdi::PictureAllowance& allowance, std::string& why) {
  std::uint32_t w = 0, h = 0;
  std::uint16_t bps = 1, spp = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  if (w == 0 || h == 0 || w > std::uint32_t(gdi::max_bitmap_side) || h > std::uint32_t(gdi::max_bitmap_side) ||
      std::uint64_t(w) * h * 4 > gdi::max_bitmap_bytes) {
    why = "the TIFF page has no size or is too large";
    return {};
  }
  // What the page's sizes ask is held against the coded data the file
  // holds before anything is made: the page as made, and the four bytes a
  // pixel of the general reader, whose measure a fax row's single bit does
  // not set.
  const bool bilevel = bps == 1 && spp == 1;
  const std::uint64_t present = coded_bytes_present(tif);
  const std::uint64_t per_byte = most_pixels_per_byte(tif, w, std::uint64_t(bps) * spp);
  const std::uint64_t pixels = std::uint64_t(w) * h;
  // The pages are held together: the file's allowance is shared by them.
  if (!(bilevel ? allowance.fits(pixels / 8, present, std::max<std::uint64_t>(per_byte / 8, 1))
                : allowance.fits(pixels * 3, present, per_byte * 3))) {
    why = "the TIFF page is larger than its data can make";
    return {};
  }
  Dib dib = MakeDib(std::int32_t(w), std::int32_t(h), bilevel ? 1 : 24, bilevel ? 2 : 0);
  if (dib.empty()) {
    why = "the TIFF page is too large";
    return {};
  }
  // Where the page has a resolution, the DIB keeps it.
  float xres = 0, yres = 0;
  std::uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) &&
      unit != RESUNIT_NONE) {
    double per_metre = unit == RESUNIT_CENTIMETER ? 100.0 : 100.0 / 2.54;
    auto put = [&](std::size_t at, std::int64_t n) {
      for (int i = 0; i < 4; ++i) dib[at + i] = std::uint8_t(n >> (8 * i));
    };
    // Densities the DIB parser would refuse are left unknown: the pixels
    // still print.
    if (xres > 0 && xres < 1e6 && yres > 0 && yres < 1e6) {
      auto x = std::int64_t(xres * per_metre + 0.5), y = std::int64_t(yres * per_metre + 0.5);
      if (gdi::dib_densities_valid(x, y)) {
        put(24, x);
        put(28, y);
      }
    }
  }
  if (bilevel) std::memset(&dib[44], 255, 3);  // entry 0 black, 1 white
  if (bilevel && read_bilevel_rows(tif, w, h, dib)) return dib;
  if (!static_cast<const memory_file*>(TIFFClientdata(tif))->error.empty()) {
    why = "the TIFF page's data do not decode";
    return {};
  }
  if (!gdi::picture_fits_data(pixels * 4, present, 4 * std::min<std::uint64_t>(per_byte, 4096))) {
    why = "the TIFF page is larger than its data can make";
    return {};
  }
  std::vector<std::uint32_t> rgba(std::size_t(w) * h);
  if (!TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 1)) {
    why = "the TIFF page cannot be decoded";
    return {};
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* out = DibTopRow(dib, std::int32_t(y));
    const std::uint32_t* in = &rgba[std::size_t(y) * w];
    if (bilevel) std::memset(out, 0, (std::size_t(w) + 7) / 8);  // a strip read above may have left bits
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t p = in[x];
      if (bilevel) {
        if (TIFFGetR(p) >= 128) out[x / 8] |= std::uint8_t(0x80 >> (x % 8));
      } else {
        // Transparent parts lie on white paper.
        unsigned a = TIFFGetA(p);
        auto on_white = [a](unsigned c) { return std::uint8_t((c * a + 255 * (255 - a)) / 255); };
        out[x * 3] = on_white(TIFFGetB(p));
        out[x * 3 + 1] = on_white(TIFFGetG(p));
        out[x * 3 + 2] = on_white(TIFFGetR(p));
      }
    }
  }
  return dib;
}

// The page as a DIB, or empty with why not.  A page this build cannot
// decode, or whose data libtiff finds damaged, fails: the readers make
// black or blank rows where a strip does not decode, and a page of them
// is no print of the file.
Dib read_page(TIFF* tif, gdi::PictureAllowance& allowance, std::string& why) {
  if (std::string codec = missing_codec(tif); !codec.empty()) {
    why = "the TIFF page is coded with " + codec;
    return {};
  }
  // What libtiff reports from here on is about the page's data.
  auto& file = *static_cast<memory_file*>(TIFFClientdata(tif));
  file.error.clear();
  Dib dib = read_pixels(tif, allowance, why);
  if (!file.error.empty()) {
    why = "the TIFF page's data do not decode: " + file.error;
    dib = {};
  }
  return dib;
}

TIFF* open_memory(memory_file& file) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, keep_error, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(options, keep_data_end, &file);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(gdi::max_bitmap_bytes));
  TIFF* tif = TIFFClientOpenExt("image", "r", &file, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                                mem_unmap, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

// The page's Group 4 data as it is, when the page is one a PDF can hold so:
// white-is-zero, one strip, top-left orientation.  Read from the directory
// itself: a page this does not recognise is decoded instead.
bool compressed_of(const tiff_directories& dir, std::uint64_t file_size, compressed_page& page) {
  enum : std::uint16_t {
    kWidth = 256, kLength = 257, kBitsPerSample = 258, kCompression = 259, kPhotometric = 262, kFillOrder = 266,
    kStripOffsets = 273, kOrientation = 274, kSamplesPerPixel = 277, kRowsPerStrip = 278, kStripByteCounts = 279,
    kXResolution = 282, kYResolution = 283, kT6Options = 293, kResolutionUnit = 296, kTileWidth = 322,
    kTileOffsets = 324
  };
  // A field's first value, `fallback` when the field is absent; none when
  // it is there but unreadable.
  auto value = [&](std::uint16_t tag, std::uint64_t fallback) -> std::optional<std::uint64_t> {
    const auto f = dir.find(tag);
    return f ? dir.number(*f) : std::optional(fallback);
  };
  constexpr std::uint64_t kAbsent = ~std::uint64_t{0};
  const auto compression = value(kCompression, 1), width = value(kWidth, 0), height = value(kLength, 0),
             photometric = value(kPhotometric, kAbsent), bps = value(kBitsPerSample, 1),
             spp = value(kSamplesPerPixel, 1), fill = value(kFillOrder, 1), orientation = value(kOrientation, 1),
             t6 = value(kT6Options, 0), rows_per_strip = value(kRowsPerStrip, kAbsent);
  if (compression != 4u || photometric != 0u || bps != 1u || spp != 1u || (fill != 1u && fill != 2u) ||
      orientation != 1u || t6 != 0u || !width || !height || !rows_per_strip || *width == 0 || *height == 0 ||
      *width > std::uint64_t(gdi::max_bitmap_side) || *height > std::uint64_t(gdi::max_bitmap_side) ||
      *rows_per_strip < *height || dir.find(kTileWidth) || dir.find(kTileOffsets))
    return false;
  const auto offsets = dir.find(kStripOffsets), counts = dir.find(kStripByteCounts);
  if (!offsets || !counts || offsets->count != 1 || counts->count != 1) return false;
  const auto offset = dir.number(*offsets), count = dir.number(*counts);
  if (!offset || !count || *count == 0 || *offset > file_size || file_size - *offset < *count) return false;
  page.offset = *offset;
  page.length = *count;
  page.reversed = fill == 2u;
  page.width = std::int32_t(*width);
  page.height = std::int32_t(*height);
  const auto unit = value(kResolutionUnit, 2);
  auto resolution = [&](std::uint16_t tag) {
    const auto f = dir.find(tag);
    return f ? dir.rational(*f).value_or(0) : 0.0;
  };
  const double xres = resolution(kXResolution), yres = resolution(kYResolution);
  if ((unit == 2u || unit == 3u) && xres > 0 && yres > 0 && xres < 1e6 && yres < 1e6) {
    const double per_inch = unit == 3u ? 2.54 : 1.0;
    page.x_dpi = xres * per_inch;
    page.y_dpi = yres * per_inch;
  }
  return true;
}

// Every page, when each is one a PDF takes as it is.
std::vector<compressed_page> fax_pages(tiff_directories& dir, std::uint64_t file_size) {
  std::vector<compressed_page> pages;
  while (dir.next()) {
    compressed_page page;
    if (!compressed_of(dir, file_size, page)) return {};
    pages.push_back(std::move(page));
  }
  if (dir.damaged()) pages.clear();
  return pages;
}

}  // namespace

void ReverseBits(std::span<char> bytes) {
  for (char& c : bytes) {
    auto b = static_cast<std::uint8_t>(c);
    b = std::uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = std::uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = std::uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
    c = static_cast<char>(b);
  }
}

std::vector<compressed_page> ReadTiffCompressedPages(std::span<const std::uint8_t> data) {
  tiff_directories dir(data);
  auto pages = fax_pages(dir, data.size());
  for (auto& page : pages) {
    page.data = std::string_view(reinterpret_cast<const char*>(data.data()) + page.offset, std::size_t(page.length));
    if (page.reversed) {
      auto reversed = std::make_shared<std::string>(page.data);
      ReverseBits(*reversed);
      page.data = *reversed;
      page.keep = std::move(reversed);
      page.reversed = false;
    }
  }
  return pages;
}

std::vector<compressed_page> ReadTiffCompressedPages(int fd, std::uint64_t size) {
  tiff_directories dir(fd, size);
  return fax_pages(dir, size);
}

namespace {

// Each page of the open file to `take`, in order; see ForEachTiffDib.
bool each_page(memory_file& file, const std::function<bool(Dib&&)>& take) {
  TIFF* tif = open_memory(file);
  if (!tif) {
    ImageFailed("not a readable TIFF" + (file.error.empty() ? std::string() : ": " + file.error));
    return false;
  }
  std::string why;
  bool good = true;
  gdi::PictureAllowance allowance(file.size);
  for (int count = 0;; ++count) {
    Dib page = read_page(tif, allowance, why);
    if (page.empty()) {
      ImageFailed(count == 0 && TIFFLastDirectory(tif) ? why : "page " + std::to_string(count + 1) + ": " + why);
      good = false;
      break;
    }
    file.release();
    if (!take(std::move(page))) {
      good = false;
      break;
    }
    // A chain that does not end at its last directory (a loop, an offset
    // off the file, a directory that does not read) makes the file suspect.
    // How many pages a job may have is the job's own limit, which stops
    // it with that reason.
    if (!TIFFReadDirectory(tif)) {
      if (!TIFFLastDirectory(tif)) {
        ImageFailed("damaged TIFF directory chain" + (file.error.empty() ? std::string() : ": " + file.error));
        good = false;
      }
      break;
    }
  }
  TIFFClose(tif);
  return good;
}

}  // namespace

bool ForEachTiffDib(std::span<const std::uint8_t> data, const std::function<bool(Dib&&)>& take) {
  memory_file file;
  file.data = data;
  file.size = data.size();
  return each_page(file, take);
}

bool ForEachTiffDib(int fd, std::uint64_t size, const std::function<bool(Dib&&)>& take) {
  memory_file file;
  file.fd = fd;
  file.size = size;
  return each_page(file, take);
}

std::vector<Dib> ReadImageFileDibs(std::span<const std::uint8_t> data) {
  std::vector<Dib> pages;
  if (!ForEachTiffDib(data, [&](Dib&& page) {
        pages.push_back(std::move(page));
        return true;
      }))
    pages.clear();
  return pages;
}

}  // namespace tessara::image
