// Fax pages found in TIFF files without libtiff, for a PDF to hold them
// undecoded: every page found is the one libtiff reads (size, and the strip
// byte for byte, bit-reversed where the file's fill order asks), and files
// with any page a PDF cannot take as it is, or a damaged chain, give none.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>

#include "engine/input/image/dib_load.h"
#include "tests/support/test_support.h"

namespace tessara::image {
namespace {

namespace fs = test::fs;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each page as libtiff reads it; `fits` when a PDF can take it undecoded.
struct libtiff_page {
  std::uint32_t width = 0, height = 0;
  bool fits = false;
  std::string strip;  // most significant bit first
};
std::vector<libtiff_page> libtiff_pages(const fs::path& file) {
  std::vector<libtiff_page> pages;
  const std::string data = test::read_file(file);
  TIFF* tif = TIFFOpen(file.c_str(), "r");
  if (!tif) return pages;
  do {
    libtiff_page p;
    std::uint16_t compression = 0, photometric = 99, bps = 1, spp = 1, fill = 1, orientation = 1;
    std::uint32_t t6 = 0, tile_width = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.height);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetField(tif, TIFFTAG_GROUP4OPTIONS, &t6);
    std::uint64_t *offsets = nullptr, *counts = nullptr;
    p.fits = compression == COMPRESSION_CCITTFAX4 && photometric == PHOTOMETRIC_MINISWHITE && bps == 1 &&
             spp == 1 && orientation == ORIENTATION_TOPLEFT && t6 == 0 &&
             !TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width) && TIFFNumberOfStrips(tif) == 1 &&
             TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) && TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
    if (p.fits) {
      p.strip = data.substr(offsets[0], counts[0]);
      if (fill == FILLORDER_LSB2MSB)
        for (char& c : p.strip) {
          std::uint8_t in = std::uint8_t(c), out = 0;
          for (int bit = 0; bit < 8; ++bit) out = std::uint8_t(out | ((in >> bit & 1) << (7 - bit)));
          c = char(out);
        }
    }
    pages.push_back(std::move(p));
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return pages;
}

void expect_as_libtiff_reads(const fs::path& file, const std::vector<compressed_page>& found) {
  auto expected = libtiff_pages(file);
  ASSERT_EQ(found.size(), expected.size()) << file;
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_TRUE(expected[i].fits) << file << " page " << i;
    EXPECT_EQ(std::uint32_t(found[i].width), expected[i].width) << file;
    EXPECT_EQ(std::uint32_t(found[i].height), expected[i].height) << file;
    EXPECT_TRUE(found[i].data == expected[i].strip) << file << " page " << i;
  }
}

TEST(TiffFaxPages, CorpusFaxFilesPassAsLibtiffReadsThem) {
  TESSARA_NEEDS_CORPUS();
  const fs::path folder = test::shared_dir() / "corpus" / "tiff";
  int passed = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string data = test::read_file(entry.path());
    auto found = ReadTiffCompressedPages(bytes_of(data));
    if (found.empty()) continue;
    ++passed;
    expect_as_libtiff_reads(entry.path(), found);
  }
  // A big-endian file with reversed bits and little-endian ones among them.
  for (const char* name : {"G4.TIF", "testfax4.tiff", "CCITT_1.TIF"}) {
    const std::string data = test::read_file(folder / name);
    EXPECT_FALSE(ReadTiffCompressedPages(bytes_of(data)).empty()) << name;
  }
  EXPECT_GE(passed, 3);
}

// Files written here by libtiff, one property changed at a time.
TEST(TiffFaxPages, WhatPassesAndWhatIsLeftToTheDecoder) {
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* mode;  // libtiff's: byte order, BigTIFF
    std::uint16_t fill, photometric, orientation;
    std::uint32_t rows_per_strip;
    int pages;
    bool loop;  // the last directory points back at the first
    std::size_t expected;
  } cases[] = {
      {"little", "wl", FILLORDER_MSB2LSB, PHOTOMETRIC_MINISWHITE, ORIENTATION_TOPLEFT, 40, 1, false, 1},
      {"big-endian, 3 pages", "wb", FILLORDER_MSB2LSB, PHOTOMETRIC_MINISWHITE, ORIENTATION_TOPLEFT, 40, 3, false, 3},
      {"BigTIFF", "w8", FILLORDER_MSB2LSB, PHOTOMETRIC_MINISWHITE, ORIENTATION_TOPLEFT, 40, 2, false, 2},
      {"reversed bits", "wl", FILLORDER_LSB2MSB, PHOTOMETRIC_MINISWHITE, ORIENTATION_TOPLEFT, 40, 1, false, 1},
      {"black is zero", "wl", FILLORDER_MSB2LSB, PHOTOMETRIC_MINISBLACK, ORIENTATION_TOPLEFT, 40, 1, false, 0},
      {"turned", "wl", FILLORDER_MSB2LSB, PHOTOMETRIC_MINISWHITE, ORIENTATION_BOTRIGHT, 40, 1, false, 0},
      {"two strips", "wl", FILLORDER_MSB2LSB, PHOTOMETRIC_MINISWHITE, ORIENTATION_TOPLEFT, 20, 1, false, 0},
      {"chain loops", "wl", FILLORDER_MSB2LSB, PHOTOMETRIC_MINISWHITE, ORIENTATION_TOPLEFT, 40, 2, true, 0},
  };
  constexpr std::uint32_t kWidth = 64, kHeight = 40;
  for (const auto& c : cases) {
    const fs::path file = dir / (std::string(c.name) + ".tif");
    TIFF* tif = TIFFOpen(file.c_str(), c.mode);
    ASSERT_NE(tif, nullptr) << c.name;
    for (int page = 0; page < c.pages; ++page) {
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
      TIFFSetField(tif, TIFFTAG_FILLORDER, c.fill);
      TIFFSetField(tif, TIFFTAG_ORIENTATION, c.orientation);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rows_per_strip);
      TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0);
      TIFFSetField(tif, TIFFTAG_YRESOLUTION, 196.0);
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        std::uint8_t row[kWidth / 8];
        for (std::uint32_t x = 0; x < sizeof row; ++x) row[x] = std::uint8_t((x + y + page) % 3 ? 0 : 0xF0 >> (y % 4));
        ASSERT_EQ(TIFFWriteScanline(tif, row, y, 0), 1) << c.name;
      }
      ASSERT_TRUE(TIFFWriteDirectory(tif)) << c.name;
    }
    TIFFClose(tif);
    std::string data = test::read_file(file);
    if (c.loop) {
      // The first directory's next-offset field, pointed at itself.
      const std::uint32_t first = std::uint8_t(data[4]) | std::uint8_t(data[5]) << 8 |
                                  std::uint8_t(data[6]) << 16 | std::uint32_t(std::uint8_t(data[7])) << 24;
      const std::uint16_t entries = std::uint16_t(std::uint8_t(data[first]) | std::uint8_t(data[first + 1]) << 8);
      for (int i = 0; i < 4; ++i) data[first + 2 + entries * 12 + i] = data[4 + i];
      test::write_file(file, data);
    }
    auto found = ReadTiffCompressedPages(bytes_of(data));
    EXPECT_EQ(found.size(), c.expected) << c.name;
    if (c.expected > 0) expect_as_libtiff_reads(file, found);
    // By name the directories are read from the file in pieces and the data
    // when asked for: the same pages.
    auto by_name = LoadCompressedPages(file.string());
    ASSERT_EQ(by_name.size(), found.size()) << c.name;
    std::string buffer;
    for (std::size_t i = 0; i < found.size(); ++i) {
      std::string_view bytes;
      ASSERT_TRUE(by_name[i].Read(buffer, bytes)) << c.name;
      EXPECT_TRUE(bytes == found[i].data) << c.name << " page " << i;
    }
  }
}

}  // namespace
}  // namespace tessara::image
