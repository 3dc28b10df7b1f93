// Packed DIBs and BMP files: the public BMP suite's good files load, its bad
// files are refused without a crash, and what we write reads back the same.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/gdi/dc.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/raster.h"
#include "tests/support/test_support.h"

namespace tessara::gdi {
namespace {

namespace fs = std::filesystem;

fs::path suite() { return tessara::test::shared_dir() / "corpus" / "bmp"; }

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  const std::string s = tessara::test::read_file(p);
  return {s.begin(), s.end()};
}

std::vector<fs::path> files_in(const char* folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(suite() / folder))
    if (e.path().extension() == ".bmp") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<Bitmap> load(const char* folder, const char* name) {
  return bitmap_from_bmp_file(bytes_of(suite() / folder / name));
}

TEST(Dib, GoodSuiteFilesLoad) {
  TESSARA_NEEDS_CORPUS();
  const auto files = files_in("g");
  ASSERT_GE(files.size(), 20u);
  for (const auto& f : files) {
    const auto data = bytes_of(f);
    auto bm = bitmap_from_bmp_file(data);
    ASSERT_TRUE(bm) << f.filename();
    DibInfo info;
    ASSERT_TRUE(parse_dib_header(std::span(data).subspan(14), info));
    EXPECT_EQ(bm->width, info.width) << f.filename();
    EXPECT_EQ(bm->height, info.height) << f.filename();
    EXPECT_GE(bm->width, 124) << f.filename();
  }
}

TEST(Dib, BadSuiteFilesAreRefused) {
  TESSARA_NEEDS_CORPUS();
  const auto files = files_in("b");
  ASSERT_GE(files.size(), 15u);
  for (const auto& f : files) EXPECT_FALSE(bitmap_from_bmp_file(bytes_of(f))) << f.filename();
}

TEST(Dib, QuestionableFilesDoNotCrash) {
  TESSARA_NEEDS_CORPUS();
  for (const auto& f : files_in("q")) {
    auto bm = bitmap_from_bmp_file(bytes_of(f));
    if (bm) {
      EXPECT_GT(bm->width, 0) << f.filename();
    }
  }
}

// The suite draws one picture in many encodings: they must decode alike.
TEST(Dib, EncodingsOfOnePictureAgree) {
  TESSARA_NEEDS_CORPUS();
  auto same = [](const char* ref_name, const char* name) {
    auto ref = load("g", ref_name);
    auto bm = load("g", name);
    ASSERT_TRUE(ref) << ref_name;
    ASSERT_TRUE(bm) << name;
    int diff = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 127; ++x)
        if (color_of_pixel(*bm, get_pixel_value(*bm, x, y)) != color_of_pixel(*ref, get_pixel_value(*ref, x, y))) ++diff;
    EXPECT_EQ(diff, 0) << name;
  };
  for (const char* name : {"pal8topdown.bmp", "pal8rle.bmp", "pal8os2.bmp", "pal8v4.bmp", "pal8v5.bmp", "pal8-0.bmp"})
    same("pal8.bmp", name);
  for (const char* name : {"rgb32.bmp", "rgb32bf.bmp", "rgb32bfdef.bmp", "rgb24pal.bmp"}) same("rgb24.bmp", name);
  // 4-bit, RLE4 and 16-bit versions agree with each other.
  auto p4 = load("g", "pal4.bmp"), p4rle = load("g", "pal4rle.bmp");
  ASSERT_TRUE(p4 && p4rle);
  EXPECT_EQ(p4->bits, p4rle->bits);
  auto r16 = load("g", "rgb16.bmp"), r16bf = load("g", "rgb16bfdef.bmp");
  ASSERT_TRUE(r16 && r16bf);
  EXPECT_EQ(r16->bits, r16bf->bits);
}

// Damaged copies of good files: refused or decoded, never a read out of bounds
// (run under the address sanitizer to see the difference).
TEST(Dib, MutatedFilesNeverCrash) {
  TESSARA_NEEDS_CORPUS();
  std::uint32_t seed = 99;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (const char* name : {"pal4rle.bmp", "pal8rle.bmp", "rgb16-565.bmp", "pal8os2.bmp", "rgb32bf.bmp", "pal1.bmp"}) {
    const auto good = bytes_of(suite() / "g" / name);
    for (int i = 0; i < 300; ++i) {
      auto d = good;
      const int edits = 1 + int(next() % 4);
      for (int e = 0; e < edits; ++e) {
        // Mostly the headers, sometimes the data.
        const std::size_t at = (next() % 4 == 0) ? next() % d.size() : next() % std::min<std::size_t>(d.size(), 80);
        d[at] = std::uint8_t(next());
      }
      if (next() % 5 == 0) d.resize(next() % d.size());
      auto bm = bitmap_from_bmp_file(d);
      if (bm) {
        ASSERT_GT(bm->width, 0);
        ASSERT_EQ(bm->bits.size(), std::size_t(bm->stride) * std::size_t(bm->height));
      }
    }
  }
}

// Writers run a row's last run on to the row's four-byte end: the pixels
// past the width fall in the padding and are dropped.  A run past the
// padding is still damage.
TEST(Dib, RleRunsIntoARowsPaddingAreKept) {
  auto rle8 = [](std::uint8_t run) {
    std::vector<std::uint8_t> f(14 + 40 + 8 + 8, 0);
    f[0] = 'B', f[1] = 'M', f[2] = std::uint8_t(f.size()), f[10] = 14 + 40 + 8;
    f[14] = 40, f[18] = 3, f[22] = 2, f[26] = 1, f[28] = 8, f[30] = 1;  // 3 x 2, 8 bits, RLE8
    f[46] = 2;                                                         // colours used: black, white
    f[58] = f[59] = f[60] = 255;
    const std::uint8_t rows[] = {run, 1, 0, 0, run, 0, 0, 1};  // white, then black, from the bottom
    std::copy(rows, rows + 8, f.begin() + 62);
    return f;
  };
  auto bm = bitmap_from_bmp_file(rle8(4));
  ASSERT_TRUE(bm);
  ASSERT_EQ(bm->width, 3);
  ASSERT_EQ(bm->height, 2);
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ(bm->row(1)[x], 1) << x;  // the bottom row, stored first
    EXPECT_EQ(bm->row(0)[x], 0) << x;
  }
  EXPECT_FALSE(bitmap_from_bmp_file(rle8(5)));
}

TEST(Dib, RoundTripKeepsPixelsAndPalette) {
  TESSARA_NEEDS_CORPUS();
  for (const char* name : {"pal1.bmp", "pal4.bmp", "pal8.bmp", "rgb24.bmp"}) {
    auto bm = load("g", name);
    ASSERT_TRUE(bm) << name;
    const auto dib = packed_dib_from_bitmap(*bm, 300, 300);
    auto back = bitmap_from_packed_dib(dib);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(back->bpp, bm->bpp);
    EXPECT_EQ(back->bits, bm->bits) << name;
    EXPECT_EQ(back->palette, bm->palette) << name;
    DibInfo info;
    ASSERT_TRUE(parse_dib_header(dib, info));
    EXPECT_EQ(info.x_ppm, 11811);  // 300 dpi
    EXPECT_FALSE(info.top_down);
    const auto file = bmp_file_from_bitmap(*bm);
    auto again = bitmap_from_bmp_file(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bits, bm->bits);
  }
}

TEST(Dib, HeaderChecks) {
  TESSARA_NEEDS_CORPUS();
  auto bm = load("g", "pal8.bmp");
  ASSERT_TRUE(bm);
  const auto good = packed_dib_from_bitmap(*bm);
  auto with = [&](std::size_t at, std::uint32_t v, int n = 4) {
    auto d = good;
    for (int i = 0; i < n; ++i) d[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
    return bitmap_from_packed_dib(d) != nullptr;
  };
  EXPECT_TRUE(bitmap_from_packed_dib(good));
  EXPECT_FALSE(with(4, 0));                 // zero width
  EXPECT_FALSE(with(4, std::uint32_t(-5)));  // negative width
  EXPECT_FALSE(with(8, 0));                 // zero height
  EXPECT_FALSE(with(12, 2, 2));             // two planes
  EXPECT_FALSE(with(14, 7, 2));             // no such depth
  EXPECT_FALSE(with(32, 257));              // colour table longer than 8 bits allow
  EXPECT_FALSE(with(4, 100000));            // claims more bits than it holds
  EXPECT_FALSE(with(16, 9));                // unknown compression
  EXPECT_TRUE(with(8, std::uint32_t(-64)));  // top-down is fine
  // Cut anywhere: never a crash, and a refusal once bits are missing.
  for (std::size_t n = 0; n < good.size(); n += 97)
    EXPECT_FALSE(bitmap_from_packed_dib(std::span(good).first(n))) << n;
  // A colour table shorter than the header says.
  auto d = good;
  d.resize(40 + 100);
  EXPECT_FALSE(bitmap_from_packed_dib(d));
}

TEST(Dib, DeviceBitmapsAndPages) {
  TESSARA_NEEDS_CORPUS();
  auto src = load("g", "rgb24.bmp");
  ASSERT_TRUE(src);
  const auto dib = packed_dib_from_bitmap(*src);
  // A device bitmap takes the context's depth.
  DeviceInfo d;
  d.width = 50;
  d.height = 40;
  const Hdc mono = create_raster_dc(d, PixelFormat::mono1);
  const Hdc screen = create_info_dc(screen_device());
  const Handle m = create_di_bitmap(mono, dib), c = create_di_bitmap(screen, dib);
  BitmapInfoShort bi;
  ASSERT_TRUE(get_bitmap_info(m, bi));
  EXPECT_EQ(bi.bits_pixel, 1);
  EXPECT_EQ(bi.width, 127);
  ASSERT_TRUE(get_bitmap_info(c, bi));
  EXPECT_EQ(bi.bits_pixel, 24);
  EXPECT_FALSE(create_di_bitmap(mono, std::span(dib).first(30)));
  // Read back at another depth.
  const auto as8 = get_dib_bits(c, 8);
  DibInfo info;
  ASSERT_TRUE(parse_dib_header(as8, info));
  EXPECT_EQ(info.bpp, 8);
  EXPECT_EQ(get_dib_bits(c, 0), dib);  // its own depth: the same DIB
  EXPECT_TRUE(get_dib_bits(c, 5).empty());
  // The page of a raster context.
  const auto page = page_as_packed_dib(mono);
  ASSERT_TRUE(parse_dib_header(page, info));
  EXPECT_EQ(info.width, 50);
  EXPECT_EQ(info.height, 40);
  EXPECT_EQ(info.bpp, 1);
  EXPECT_EQ(info.x_ppm, 11811);
  EXPECT_TRUE(page_as_packed_dib(screen).empty());
  delete_object(m);
  delete_object(c);
  delete_dc(mono);
  delete_dc(screen);
}

// A half turn puts each pixel at the opposite corner, in every depth and
// with widths that leave part of a byte or padding at the end of each row.
TEST(Dib, HalfTurnMovesEveryPixelToTheOppositeCorner) {
  for (int bpp : {1, 4, 8, 24})
    for (std::int32_t width : {1, 3, 9, 33}) {
      SCOPED_TRACE("bpp " + std::to_string(bpp) + ", width " + std::to_string(width));
      auto bm = make_bitmap(width, 3, bpp);
      ASSERT_TRUE(bm);
      const unsigned top = bpp >= 8 ? 255 : (1u << bpp) - 1;
      // A distinct value for each pixel, read back the way it was written.
      auto value = [&](std::int32_t x, std::int32_t y) {
        const unsigned v = (unsigned(x) * 7 + unsigned(y) * 3 + 1) % (top + 1);
        return bpp == 24 ? v | ((v + 1) & 255) << 8 | ((v + 2) & 255) << 16 : v;
      };
      auto at = [&](const Bitmap& b, std::int32_t x, std::int32_t y) -> unsigned {
        const std::uint8_t* row = b.row(y);
        if (bpp >= 8) {
          unsigned v = 0;  // the bytes of a pixel in their order
          for (int c = bpp / 8 - 1; c >= 0; --c) v = v * 256 + row[std::size_t(x) * std::size_t(bpp / 8) + std::size_t(c)];
          return v;
        }
        const std::size_t bit = std::size_t(x) * std::size_t(bpp);
        return (row[bit / 8] >> (8 - bpp - bit % 8)) & top;
      };
      for (std::int32_t y = 0; y < 3; ++y)
        for (std::int32_t x = 0; x < width; ++x) {
          std::uint8_t* row = bm->row(y);
          const unsigned v = value(x, y);
          if (bpp >= 8) {
            for (int c = 0; c < bpp / 8; ++c)
              row[std::size_t(x) * std::size_t(bpp / 8) + std::size_t(c)] = std::uint8_t(v >> (8 * c));
          } else {
            const std::size_t bit = std::size_t(x) * std::size_t(bpp);
            row[bit / 8] = std::uint8_t(row[bit / 8] | (v << (8 - bpp - bit % 8)));
          }
        }
      turn_half(*bm);
      for (std::int32_t y = 0; y < 3; ++y)
        for (std::int32_t x = 0; x < width; ++x) ASSERT_EQ(at(*bm, width - 1 - x, 2 - y), value(x, y)) << x << "," << y;
    }
}

}  // namespace
}  // namespace tessara::gdi
