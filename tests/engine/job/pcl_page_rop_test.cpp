// PCL logical operations that hang on the page beneath (invert, XOR) drawn
// through the real program into outputs that keep the page: TIFF pages
// (a raster) and EMF pages (a recording read back through its mirror).
// A black square, then the operation over a square that overlaps it: the
// overlap turns white, the rest of the operation's square black, and
// nothing else changes.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <string>
#include <vector>

#include "platform/gdi/dc.h"
#include "platform/gdi/drawn_area.h"
#include "platform/gdi/emf_format.h"
#include "platform/gdi/metafile_dc_sink.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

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

page_pixels read_tiff_page(const fs::path& file) {
  page_pixels out;
  TIFF* tif = TIFFOpen(file.c_str(), "r");
  if (!tif) return out;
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

// An EMF page played onto a raster of its reference device.
page_pixels play_emf_page(const fs::path& file) {
  page_pixels out;
  const std::string data = read_file(file);
  const std::vector<std::uint8_t> emf(data.begin(), data.end());
  const auto header = gdi::read_emf_header(emf);
  if (!header || header->micrometers.cx <= 0) return out;
  const double dpi = header->device.cx * 25400.0 / header->micrometers.cx;
  gdi::DeviceInfo dev;
  dev.dpi_x = dev.dpi_y = int(dpi + 0.5);
  dev.width = dev.physical_width = header->device.cx;
  dev.height = dev.physical_height = header->device.cy;
  const gdi::Hdc page = gdi::create_raster_dc(dev, gdi::PixelFormat::rgb24);
  if (!page) return out;
  if (gdi::play_enh_metafile(page, emf, {}).ok &&
      gdi::read_drawn_area(page, {0, 0, dev.width, dev.height}, out.rgb)) {
    out.width = dev.width;
    out.height = dev.height;
    out.dpi = dpi;
  }
  gdi::delete_dc(page);
  return out;
}

// The black square is 100 dots wide at (300, 300) in 300-dpi PCL dots; the
// operation's square is as wide at (350, 350).
const std::string kBlackSquare = "\033E\033*p300x300Y\033*c240h240v0P\033*p350x350Y";

struct rop_case {
  const char* what;
  std::string operation;
  int rop;
};

std::vector<rop_case> rop_cases() {
  std::string raster = "\033*v1N\033*l102O\033*t300R\033*r100S\033*r1A";
  for (int row = 0; row < 100; ++row) raster += "\033*b13W" + std::string(13, '\0');
  raster += "\033*rB";
  return {
      {"DSTINVERT fill", "\033*l85O\033*c240h240v0P", 85},
      {"PATINVERT of a white fill", "\033*l90O\033*c240h240v1P", 90},
      {"SRCINVERT of an opaque raster's white dots", raster, 102},
  };
}

class PclPageRop : public ::testing::Test {
 protected:
  // Runs the stream into `target` (a file in the work folder).
  void convert(const std::string& stream, const std::string& target) {
    write_file(box.work() / "in.pcl", stream + "\f");
    const auto r = box.run({"-q", "/DEBUG", "-L./log.txt", target, "in.pcl"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  std::string log() { return read_file(box.work() / "log.txt"); }

  // The two squares as the operation leaves them: dark where exactly one
  // covers, the dark pixels' box the union of both, and the log clean.
  void expect_inverted(const page_pixels& page, int rop) {
    ASSERT_GT(page.width, 0);
    const double dot = page.dpi / 300;
    int x0 = page.width, y0 = page.height, x1 = -1, y1 = -1;
    for (int y = 0; y < page.height; ++y)
      for (int x = 0; x < page.width; ++x)
        if (page.dark(x, y)) {
          x0 = std::min(x0, x);
          y0 = std::min(y0, y);
          x1 = std::max(x1, x);
          y1 = std::max(y1, y);
        }
    EXPECT_NEAR(x1 - x0 + 1, 150 * dot, 1);
    EXPECT_NEAR(y1 - y0 + 1, 150 * dot, 1);
    struct probe {
      int x, y;  // dots from the black square's corner
      bool dark;
      const char* where;
    };
    for (const probe& p : {probe{2, 2, true, "black square alone, corner"}, {25, 25, true, "black square alone"},
                           {97, 40, true, "black square alone, by the overlap"}, {52, 52, false, "overlap, corner"},
                           {75, 75, false, "overlap"}, {97, 97, false, "overlap, far corner"},
                           {125, 125, true, "operation alone"}, {147, 147, true, "operation alone, far corner"},
                           {125, 25, false, "neither"}, {25, 125, false, "neither, other side"}}) {
      const int x = x0 + int(p.x * dot), y = y0 + int(p.y * dot);
      EXPECT_EQ(page.dark(x, y), p.dark) << p.where << " (" << x << "," << y << ")";
    }
    EXPECT_EQ(log().find("PCL logical operation " + std::to_string(rop) + " drawn over blank paper"),
              std::string::npos);
  }
  EngineSandbox box;
};

TEST_F(PclPageRop, OperationsInvertTheRasterPageOfATiff) {
  for (const rop_case& c : rop_cases())
    for (const char* format : {"", "?format=color"}) {
      SCOPED_TRACE(std::string(c.what) + " " + format);
      convert(kBlackSquare + c.operation, std::string("/FTIF://./out.tif?density=300") + format);
      expect_inverted(read_tiff_page(box.work() / "out.tif"), c.rop);
    }
}

TEST_F(PclPageRop, OperationsInvertWhatAnEmfPageHasRecorded) {
  for (const rop_case& c : rop_cases()) {
    SCOPED_TRACE(c.what);
    convert(kBlackSquare + c.operation, "/FEMF://./out.emf");
    expect_inverted(play_emf_page(box.work() / "out.emf"), c.rop);
  }
}

}  // namespace
}  // namespace tessara::test
