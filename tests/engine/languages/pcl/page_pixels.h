// A printed page read back as pixels, and the readers for TIFF pages and
// EMF pages.
#pragma once

#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/gdi/dc.h"
#include "platform/gdi/drawn_area.h"
#include "platform/gdi/emf_format.h"
#include "platform/gdi/metafile_dc_sink.h"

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

// An EMF page played by our own player onto a raster of its frame (the
// page), at `dpi` (0: the reference device's own); empty when it cannot be
// read.
inline page_pixels play_emf_page(const std::filesystem::path& file, double dpi = 0) {
  page_pixels out;
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> emf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto header = gdi::read_emf_header(emf);
  if (!header || header->micrometers.cx <= 0) return out;
  const double own = header->device.cx * 25400.0 / header->micrometers.cx;
  if (dpi <= 0) dpi = own;
  gdi::DeviceInfo dev;
  dev.dpi_x = dev.dpi_y = int(dpi + 0.5);
  dev.width = dev.physical_width = int(std::lround(header->frame.width() * dpi / 2540));
  dev.height = dev.physical_height = int(std::lround(header->frame.height() * dpi / 2540));
  const gdi::Hdc page = gdi::create_raster_dc(dev, gdi::PixelFormat::rgb24);
  if (!page) return out;
  const gdi::Rect whole = dpi == own ? gdi::Rect{} : gdi::Rect{0, 0, dev.width, dev.height};
  if (gdi::play_enh_metafile(page, emf, whole).ok &&
      gdi::read_drawn_area(page, {0, 0, dev.width, dev.height}, out.rgb)) {
    out.width = dev.width;
    out.height = dev.height;
    out.dpi = dpi;
  }
  gdi::delete_dc(page);
  return out;
}

}  // namespace tessara::test
