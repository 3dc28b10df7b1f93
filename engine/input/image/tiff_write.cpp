#include "engine/input/image/tiff_write.h"

#include <tiffio.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>

#include "platform/gdi/dib.h"

namespace tessara::image {

namespace {

int luminance(gdi::ColorRef c) {
  std::uint32_t v = std::uint32_t(c);
  return int((v & 255) * 299 + ((v >> 8) & 255) * 587 + ((v >> 16) & 255) * 114) / 1000;
}

bool is_grey_ramp(const std::vector<gdi::ColorRef>& palette) {
  if (palette.size() != 256) return false;
  for (std::size_t i = 0; i < 256; ++i)
    if (std::uint32_t(palette[i]) != (i | i << 8 | i << 16)) return false;
  return true;
}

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

bool write_page(TIFF* tif, const gdi::Bitmap& bm, const gdi::DibInfo& info, const tiff_page_options& options) {
  const std::uint32_t w = std::uint32_t(bm.width), h = std::uint32_t(bm.height);
  bool bilevel = bm.bpp == 1, grey = bm.bpp == 8 && is_grey_ramp(bm.palette), palette = !bilevel && !grey && bm.bpp <= 8;
  tiff_compression c = options.compression;
  bool fax = c == tiff_compression::group3_1d || c == tiff_compression::group3_2d || c == tiff_compression::group4;
  if (fax && !bilevel) c = tiff_compression::none;
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(bilevel ? 1 : bm.bpp == 24 ? 8 : bm.bpp));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(bm.bpp == 24 ? 3 : 1));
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
  double xdpi = options.x_dpi > 0 ? options.x_dpi : std::lround(info.x_ppm * 0.0254);
  double ydpi = options.y_dpi > 0 ? options.y_dpi : std::lround(info.y_ppm * 0.0254);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(xdpi > 0 ? xdpi : 200));
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(ydpi > 0 ? ydpi : 200));
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
  TIFFSetField(tif, TIFFTAG_SOFTWARE, "Tessara");
  char when[20];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y:%m:%d %H:%M:%S", &tm);
  TIFFSetField(tif, TIFFTAG_DATETIME, when);
  if (palette) {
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
  std::vector<std::uint8_t> row(std::size_t(TIFFScanlineSize(tif)));
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* in = bm.row(std::int32_t(y));
    if (bilevel) {
      std::fill(row.begin(), row.end(), 0);
      for (std::uint32_t x = 0; x < w; ++x) {
        bool black = ((in[x / 8] >> (7 - x % 8)) & 1) == black_index;
        if (black == fax) row[x / 8] |= std::uint8_t(0x80 >> (x % 8));
      }
    } else if (bm.bpp == 24) {
      for (std::uint32_t x = 0; x < w; ++x) {
        row[x * 3] = in[x * 3 + 2];
        row[x * 3 + 1] = in[x * 3 + 1];
        row[x * 3 + 2] = in[x * 3];
      }
    } else {
      std::copy(in, in + row.size(), row.begin());
    }
    if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) return false;
  }
  return TIFFWriteDirectory(tif) != 0;
}

}  // namespace

std::string TiffOutputPath(const std::string& target) { return target; }

bool WriteDibsToTiff(const std::string& target, const std::vector<Dib>& pages, const tiff_page_options& options,
                     std::string& why) {
  if (pages.empty()) {
    why = "no pages to write";
    return false;
  }
  // libtiff's messages come back as the reason instead of going to the
  // terminal.
  std::string message;
  TIFFOpenOptions* open_options = TIFFOpenOptionsAlloc();
  auto keep = [](TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    auto* text = static_cast<std::string*>(user);
    if (text->empty()) {
      char line[256];
      std::vsnprintf(line, sizeof line, fmt, ap);
      *text = line;
    }
    return 1;
  };
  TIFFOpenOptionsSetErrorHandlerExtR(open_options, keep, &message);
  TIFFOpenOptionsSetWarningHandlerExtR(open_options, [](TIFF*, void*, const char*, const char*, va_list) { return 1; },
                                       nullptr);
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpenExt(TiffOutputPath(target).c_str(), "w", open_options),
                                             TIFFClose);
  TIFFOpenOptionsFree(open_options);
  if (!tif) {
    why = "the file cannot be created" + (message.empty() ? std::string() : ": " + message);
    return false;
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    gdi::DibInfo info;
    auto bm = gdi::parse_dib_header(pages[i], info) ? gdi::bitmap_from_packed_dib(pages[i]) : nullptr;
    if (!bm) {
      why = "page " + std::to_string(i + 1) + " is not a readable bitmap";
      return false;
    }
    // Two-bit and deeper-than-8 pictures arrive as 4 or 24 bits.
    if (!write_page(tif.get(), *bm, info, options)) {
      why = "page " + std::to_string(i + 1) + " could not be written" + (message.empty() ? std::string() : ": " + message);
      return false;
    }
  }
  return true;
}

}  // namespace tessara::image
