// A printed page read back as pixels, and the reader for TIFF pages.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tessara::test {

// A page's pixels, 0xRRGGBB, and the dots per inch they were drawn at.
struct page_pixels {
  int width = 0, height = 0;
  double dpi = 0;
  std::vector<std::uint32_t> rgb;
  bool dark(int x, int y) const {
    const std::uint32_t p = rgb[std::size_t(y) * std::size_t(width) + std::size_t(x)];
    return ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF) < 3 * 128;
  }
};

// Page `index` (from 0) of a TIFF file; empty when there is none.
inline page_pixels tiff_page(const std::filesystem::path& file, int index) {
  page_pixels out;
  TIFF* tif = TIFFOpen(file.c_str(), "r");
  if (!tif) return out;
  for (int i = 0; i < index; ++i)
    if (!TIFFReadDirectory(tif)) {
      TIFFClose(tif);
      return out;
    }
  std::uint32_t w = 0, h = 0;
  float xres = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres);
  std::vector<std::uint32_t> rgba(std::size_t(w) * h);
  if (!rgba.empty() && TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
    out.width = int(w);
    out.height = int(h);
    out.dpi = xres;
    for (std::uint32_t p : rgba) out.rgb.push_back((TIFFGetR(p) << 16) | (TIFFGetG(p) << 8) | TIFFGetB(p));
  }
  TIFFClose(tif);
  return out;
}
inline page_pixels read_tiff_page(const std::filesystem::path& file) { return tiff_page(file, 0); }

}  // namespace tessara::test
