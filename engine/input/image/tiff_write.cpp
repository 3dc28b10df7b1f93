/*
 * Writes bitmaps and packed DIBs as pages of one multi-page TIFF through libtiff, which does all
 * its I/O through callbacks on a descriptor the caller keeps. The tiff_writer constructor opens
 * the TIFF. add_dib turns a DIB into a bitmap and passes it to add_page, whose write_page sets the
 * page's tags with set_page_fields, converts and writes each row, then ends the directory.
 * add_group4_page stores already-encoded fax data as the page's only strip. finish closes the
 * TIFF, and no page can follow it; for each call, the first libtiff error is kept in the io record
 * and added to error_.
 */
#include "engine/input/image/tiff_write.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/output_file.h"
#include "platform/gdi/dib.h"

namespace tessara::image {

namespace {

// Weighs the low byte by 299, the next by 587 and the third by 114 per thousand; white (255 in
// each byte) gives 255000 / 1000 = 255.
int luminance(gdi::ColorRef c) {
  std::uint32_t v = std::uint32_t(c);
  return int((v & 255) * 299 + ((v >> 8) & 255) * 587 + ((v >> 16) & 255) * 114) / 1000;
}

// True only for exactly 256 entries where entry i holds i in each of its three low bytes; a grey
// palette in any other order or size is written as a colour map instead.
bool is_grey_ramp(const std::vector<gdi::ColorRef>& palette) {
  if (palette.size() != 256) return false;
  for (std::size_t i = 0; i < 256; ++i)
    if (std::uint32_t(palette[i]) != (i | i << 8 | i << 16)) return false;
  return true;
}

// Both Group 3 choices share one compression tag; set_page_fields tells them apart by
// GROUP3OPTIONS. Any value outside the listed cases is written uncompressed.
std::uint16_t tag_of(tiff_compression c) {
  switch (c) {
    case tiff_compression::packbits: return COMPRESSION_PACKBITS;
    case tiff_compression::group3_1d:
    case tiff_compression::group3_2d: return COMPRESSION_CCITTFAX3;
    case tiff_compression::group4: return COMPRESSION_CCITTFAX4;
    case tiff_compression::zlib: return COMPRESSION_ADOBE_DEFLATE;
    case tiff_compression::lzw: return COMPRESSION_LZW;
    default: return COMPRESSION_NONE;
  }
}

bool is_fax(tiff_compression c) {
  return c == tiff_compression::group3_1d || c == tiff_compression::group3_2d || c == tiff_compression::group4;
}

// The fields of a page of `bpp` bits (1 bilevel, 8, 24) as every page
// written has them; one strip holds the page.
void set_page_fields(TIFF* tif, std::uint32_t w, std::uint32_t h, int bpp, bool grey, bool palette,
                     tiff_compression c, double xdpi, double ydpi) {
  const bool bilevel = bpp == 1, fax = is_fax(c);
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  // For example, 24 bpp gives 8 bits by 3 samples, 8 bpp gives 8 by 1, and 4 bpp gives 4 by 1.
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(bilevel ? 1 : bpp == 24 ? 8 : bpp));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(bpp == 24 ? 3 : 1));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Fax pages are white-is-zero, as fax readers expect.
  std::uint16_t photometric = bilevel ? (fax ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK)
                              : grey  ? PHOTOMETRIC_MINISBLACK
                              : palette ? PHOTOMETRIC_PALETTE
                                        : PHOTOMETRIC_RGB;
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, tag_of(c));
  if (c == tiff_compression::group3_1d) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_FILLBITS);
  if (c == tiff_compression::group3_2d) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(xdpi > 0 ? xdpi : 200));
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(ydpi > 0 ? ydpi : 200));
  // The whole page is one strip, so add_group4_page can hand its data over as strip 0.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
  TIFFSetField(tif, TIFFTAG_SOFTWARE, "Tessara");
  // Twenty bytes hold the 19 characters of the TIFF date form plus the terminator.
  char when[20];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y:%m:%d %H:%M:%S", &tm);
  TIFFSetField(tif, TIFFTAG_DATETIME, when);
}

bool write_page(TIFF* tif, const gdi::Bitmap& bm, tiff_compression c, double xdpi, double ydpi) {
  const std::uint32_t w = std::uint32_t(bm.width), h = std::uint32_t(bm.height);
  bool bilevel = bm.bpp == 1, grey = bm.bpp == 8 && is_grey_ramp(bm.palette), palette = !bilevel && !grey && bm.bpp <= 8;
  bool fax = is_fax(c);
  // Fax compression on a page that is not bilevel falls back to none before the tags are set, so
  // the photometric and compression tags agree.
  if (fax && !bilevel) c = tiff_compression::none, fax = false;
  set_page_fields(tif, w, h, bm.bpp, grey, palette, c, xdpi, ydpi);
  if (palette) {
    // The colour map has 2^bpp entries; entries past the bitmap's palette stay 0. Multiplying by
    // 257 widens 8-bit values to 16 bits, so 255 becomes 65535.
    std::vector<std::uint16_t> r(std::size_t(1) << bm.bpp), g(r.size()), b(r.size());
    for (std::size_t i = 0; i < r.size() && i < bm.palette.size(); ++i) {
      std::uint32_t v = std::uint32_t(bm.palette[i]);
      r[i] = std::uint16_t((v & 255) * 257);
      g[i] = std::uint16_t(((v >> 8) & 255) * 257);
      b[i] = std::uint16_t(((v >> 16) & 255) * 257);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  // Bilevel rows: 1 marks black under white-is-zero, white otherwise.
  int black_index = bilevel && bm.palette.size() >= 2 && luminance(bm.palette[1]) < luminance(bm.palette[0]) ? 1 : 0;
  // So a bilevel row is the bitmap's row as it is or inverted, the bits
  // past the width clear.
  const std::uint8_t flip = (black_index == 1) == fax ? 0 : 0xFF;
  // Keeps only the bits inside the width in the last byte: with w = 10, w % 8 is 2, 0xFF00 >> 2 is
  // 0x3FC0, and the byte kept is 0xC0. With w = 16 the shift is 8 and all of 0xFF stays.
  const std::uint8_t last_mask = std::uint8_t(0xFF00 >> (w % 8 ? w % 8 : 8));
  // Sized only after the fields are set, so it matches the bytes per row libtiff expects for this
  // page.
  std::vector<std::uint8_t> row(std::size_t(TIFFScanlineSize(tif)));
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* in = bm.row(std::int32_t(y));
    if (bilevel) {
      const std::size_t bytes = (std::size_t(w) + 7) / 8;
      for (std::size_t i = 0; i < bytes; ++i) row[i] = std::uint8_t(in[i] ^ flip);
      row[bytes - 1] &= last_mask;
    } else if (bm.bpp == 24) {
      // Swaps the first and third byte of every pixel into the RGB order the page declares.
      for (std::uint32_t x = 0; x < w; ++x) {
        row[x * 3] = in[x * 3 + 2];
        row[x * 3 + 1] = in[x * 3 + 1];
        row[x * 3 + 2] = in[x * 3];
      }
    } else {
      // Grey and palette rows already have the TIFF layout and are copied as one scanline of
      // bytes.
      std::copy(in, in + row.size(), row.begin());
    }
    if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) return false;
  }
  // Ending the directory closes this page, so the next page's fields start a new one.
  return TIFFWriteDirectory(tif) != 0;
}

}  // namespace

// libtiff reads and writes the caller's descriptor; closing it stays the
// caller's business.
struct tiff_writer::io {
  int fd;
  // The first libtiff error since the last clear; add_page, add_group4_page and finish clear it
  // before they start.
  std::string message;
  static tmsize_t read(thandle_t h, void* buf, tmsize_t n) {
    return ::read(static_cast<io*>(h)->fd, buf, std::size_t(n));
  }
  static tmsize_t write(thandle_t h, void* buf, tmsize_t n) {
    const bool ok = files::write_all(static_cast<io*>(h)->fd, std::string_view(static_cast<const char*>(buf), std::size_t(n)));
    // Reports n only when every byte was written, and otherwise -1, so libtiff sees any short
    // write as a failure.
    return ok ? n : -1;
  }
  static toff_t seek(thandle_t h, toff_t off, int whence) {
    off_t at = ::lseek(static_cast<io*>(h)->fd, off_t(off), whence);
    return at < 0 ? toff_t(-1) : toff_t(at);
  }
  // Does nothing, so TIFFClose leaves the caller's descriptor open.
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t h) {
    struct stat st {};
    return ::fstat(static_cast<io*>(h)->fd, &st) == 0 ? toff_t(st.st_size) : 0;
  }
  // Returning 0 refuses memory mapping, so libtiff goes through read and seek.
  static int map(thandle_t, void**, toff_t*) { return 0; }
  static void unmap(thandle_t, void*, toff_t) {}
  // libtiff's messages become the reason instead of going to the terminal.
  static int keep(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    auto* self = static_cast<io*>(user);
    // Only the first message is kept, cut at 255 characters.
    if (self->message.empty()) {
      char line[256];
      std::vsnprintf(line, sizeof line, fmt, ap);
      self->message = line;
    }
    return 1;
  }
  static int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }
};

tiff_writer::tiff_writer(int fd) : io_(new io{fd, {}}) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, io::keep, io_.get());
  TIFFOpenOptionsSetWarningHandlerExtR(options, io::quiet, nullptr);
  tif_ = TIFFClientOpenExt("output", "w", io_.get(), io::read, io::write, io::seek, io::close, io::size, io::map,
                           io::unmap, options);
  TIFFOpenOptionsFree(options);
  // When the open fails, tif_ stays null: ok() is false and every later call returns false with
  // this message still in error_.
  if (!tif_) error_ = "the TIFF file cannot be started" + (io_->message.empty() ? std::string() : ": " + io_->message);
}

tiff_writer::~tiff_writer() {
  // Closing here also flushes pending data, but without finish no failure is reported.
  if (tif_) TIFFClose(tif_);
}

bool tiff_writer::add_page(const gdi::Bitmap& page, tiff_compression compression, double dpi_x, double dpi_y) {
  if (!tif_) return false;
  io_->message.clear();
  // The page number in the message is counted from 1, and a page that fails is not counted.
  if (!write_page(tif_, page, compression, dpi_x > 0 ? dpi_x : 200, dpi_y > 0 ? dpi_y : 200)) {
    error_ = "page " + std::to_string(pages_ + 1) + " could not be written" +
             (io_->message.empty() ? std::string() : ": " + io_->message);
    return false;
  }
  ++pages_;
  return true;
}

// The data are written as they are and not checked against width or height. Bit depth 1 and Group
// 4 make the page white-is-zero.
bool tiff_writer::add_group4_page(std::int32_t width, std::int32_t height, std::string_view data, double dpi_x,
                                  double dpi_y) {
  if (!tif_) return false;
  io_->message.clear();
  if (width <= 0 || height <= 0 || data.empty()) {
    error_ = "page " + std::to_string(pages_ + 1) + " has no fax data";
    return false;
  }
  set_page_fields(tif_, std::uint32_t(width), std::uint32_t(height), 1, false, false, tiff_compression::group4,
                  dpi_x > 0 ? dpi_x : 200, dpi_y > 0 ? dpi_y : 200);
  if (TIFFWriteRawStrip(tif_, 0, const_cast<char*>(data.data()), tmsize_t(data.size())) < 0 ||
      !TIFFWriteDirectory(tif_)) {
    error_ = "page " + std::to_string(pages_ + 1) + " could not be written" +
             (io_->message.empty() ? std::string() : ": " + io_->message);
    return false;
  }
  ++pages_;
  return true;
}

bool tiff_writer::add_dib(const Dib& page, const tiff_page_options& options) {
  gdi::DibInfo info;
  auto bm = gdi::parse_dib_header(page, info) ? gdi::bitmap_from_packed_dib(page) : nullptr;
  if (!bm) {
    error_ = "page " + std::to_string(pages_ + 1) + " is not a readable bitmap";
    return false;
  }
  // Two-bit and deeper-than-8 pictures arrive as 4 or 24 bits.
  double xdpi = options.x_dpi > 0 ? options.x_dpi : std::lround(info.x_ppm * 0.0254);
  double ydpi = options.y_dpi > 0 ? options.y_dpi : std::lround(info.y_ppm * 0.0254);
  return add_page(*bm, options.compression, xdpi, ydpi);
}

// Afterwards tif_ is null, so a second finish or any later page returns false.
bool tiff_writer::finish() {
  if (!tif_) return false;
  // Closing flushes what libtiff still holds; a write failing there is a
  // failed file.
  io_->message.clear();
  TIFFClose(tif_);
  tif_ = nullptr;
  if (!io_->message.empty()) {
    error_ = io_->message;
    return false;
  }
  return true;
}

bool WriteDibsToTiff(const std::string& target, const std::vector<Dib>& pages, const tiff_page_options& options,
                     std::string& why) {
  // Fails before creating any file when there is nothing to write.
  if (pages.empty()) {
    why = "no pages to write";
    return false;
  }
  files::output_file out;
  if (int rc = out.open(target, files::collision::replace)) {
    why = "the file cannot be created: " + std::string(std::strerror(rc));
    return false;
  }
  tiff_writer writer(out.fd());
  // Stops at the first page that fails, and its message becomes `why`.
  for (const auto& page : pages)
    if (!writer.add_dib(page, options)) {
      why = writer.error();
      return false;
    }
  if (!writer.finish()) {
    why = writer.error();
    return false;
  }
  // The output file is committed only after finish succeeded, and the TIFF is already closed by
  // then.
  if (int rc = out.commit()) {
    why = std::strerror(rc);
    return false;
  }
  return true;
}

std::vector<std::uint8_t> WriteDibsToImageStream(const std::string& name, const std::vector<Dib>& pages) {
  if (pages.empty()) return {};
  // When there is no dot, find_last_of gives npos, the minimum is the size, and the extension is
  // empty, so the whole name is used: "scan.tif" gives "TIF", and "BMP" stays "BMP".
  std::string ext = name.substr(std::min(name.find_last_of('.'), name.size()));
  if (ext.empty()) ext = name;
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  for (auto& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (ext == "BMP") {
    // BMP holds one page, so more than one page gives an empty result.
    if (pages.size() != 1) return {};
    auto bm = gdi::bitmap_from_packed_dib(pages[0]);
    gdi::DibInfo info;
    if (!bm || !gdi::parse_dib_header(pages[0], info)) return {};
    return gdi::bmp_file_from_bitmap(*bm, std::lround(info.x_ppm * 0.0254), std::lround(info.y_ppm * 0.0254));
  }
  if (ext != "TIF" && ext != "TIFF") return {};
  // An anonymous memory file gives libtiff the seekable descriptor it writes through.
  int fd = ::memfd_create("tiff-stream", MFD_CLOEXEC);
  if (fd < 0) return {};
  std::vector<std::uint8_t> out;
  {
    // The block ends the writer before the descriptor is closed.
    tiff_writer writer(fd);
    bool good = writer.ok();
    // Default options write each page uncompressed at its DIB's own resolution.
    for (std::size_t i = 0; good && i < pages.size(); ++i) good = writer.add_dib(pages[i], {});
    if (good && writer.finish()) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        out.resize(std::size_t(st.st_size));
        // A short read counts as failure and leaves the result empty.
        if (::pread(fd, out.data(), out.size(), 0) != st.st_size) out.clear();
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace tessara::image
