// DIB pages written as one TIFF file and read back: every page, its size,
// its pixels, the compression each option gives (fax codes only on
// bilevel pages) and the resolution.
#include <gtest/gtest.h>
#include <tiffio.h>

#include "engine/input/image/tiff_write.h"
#include "platform/gdi/dib.h"
#include "tests/support/test_support.h"

namespace tessara::image {
namespace {

namespace fs = test::fs;

Dib load(const fs::path& p) {
  std::int32_t transparent;
  return LoadImageDib(p.string(), 0, transparent);
}

// Every pixel's colour, top row first.
std::vector<std::uint32_t> colours(const Dib& dib) {
  auto bm = gdi::bitmap_from_packed_dib(dib);
  std::vector<std::uint32_t> out;
  if (!bm) return out;
  for (std::int32_t y = 0; y < bm->height; ++y)
    for (std::int32_t x = 0; x < bm->width; ++x) {
      const std::uint8_t* row = bm->row(y);
      if (bm->bpp == 24) {
        out.push_back(row[x * 3] | row[x * 3 + 1] << 8 | row[x * 3 + 2] << 16);
        continue;
      }
      int i = bm->bpp == 8 ? row[x] : bm->bpp == 4 ? (row[x / 2] >> (x % 2 ? 0 : 4)) & 15 : (row[x / 8] >> (7 - x % 8)) & 1;
      std::uint32_t c = std::uint32_t(bm->palette.at(i));
      out.push_back((c >> 16 & 255) | (c & 0xff00) | (c & 255) << 16);
    }
  return out;
}

TEST(TiffWrite, PagesComeBackWithTheirPixelsUnderEveryCompression) {
  TESSARA_NEEDS_CORPUS();
  const fs::path bmp = test::shared_dir() / "corpus" / "bmp" / "g";
  std::vector<Dib> pages = {load(bmp / "pal1.bmp"), load(bmp / "pal8gs.bmp"), load(bmp / "rgb24.bmp"),
                            load(bmp / "pal4.bmp")};
  for (const auto& p : pages) ASSERT_FALSE(p.empty());
  test::TempDir dir;
  struct Case {
    tiff_compression option;
    std::uint16_t bilevel_tag, other_tag;
  } cases[] = {
      {tiff_compression::none, COMPRESSION_NONE, COMPRESSION_NONE},
      {tiff_compression::packbits, COMPRESSION_PACKBITS, COMPRESSION_PACKBITS},
      {tiff_compression::group3_1d, COMPRESSION_CCITTFAX3, COMPRESSION_NONE},
      {tiff_compression::group3_2d, COMPRESSION_CCITTFAX3, COMPRESSION_NONE},
      {tiff_compression::group4, COMPRESSION_CCITTFAX4, COMPRESSION_NONE},
      {tiff_compression::zlib, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_ADOBE_DEFLATE},
      {tiff_compression::lzw, COMPRESSION_LZW, COMPRESSION_LZW},
  };
  for (const auto& c : cases) {
    const std::string file = (dir / ("c" + std::to_string(int(c.option)) + ".tif")).string();
    tiff_page_options options;
    options.compression = c.option;
    options.x_dpi = 204;
    options.y_dpi = 196;
    std::string why;
    ASSERT_TRUE(WriteDibsToTiff(file, pages, options, why)) << why;
    std::string data = test::read_file(file);
    auto back = ReadImageFileDibs(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    ASSERT_EQ(back.size(), pages.size()) << int(c.option) << LastImageError();
    for (std::size_t i = 0; i < pages.size(); ++i)
      EXPECT_EQ(colours(back[i]), colours(pages[i])) << "compression " << int(c.option) << " page " << i;
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    ASSERT_TRUE(tif);
    int page = 0;
    do {
      std::uint16_t compression = 0;
      float xres = 0, yres = 0;
      TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
      TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres);
      TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
      EXPECT_EQ(compression, page == 0 ? c.bilevel_tag : c.other_tag) << int(c.option) << " page " << page;
      EXPECT_EQ(xres, 204.f);
      EXPECT_EQ(yres, 196.f);
      ++page;
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
  }
  // A page that is not a bitmap and a folder that does not exist fail.
  std::string why;
  EXPECT_FALSE(WriteDibsToTiff((dir / "bad.tif").string(), {Dib(20, 1)}, {}, why));
  EXPECT_NE(why.find("page 1"), std::string::npos) << why;
  why.clear();
  EXPECT_FALSE(WriteDibsToTiff((dir / "no" / "such.tif").string(), pages, {}, why));
  EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace tessara::image
