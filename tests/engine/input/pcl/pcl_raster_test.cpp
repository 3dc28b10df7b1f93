#include "engine/input/pcl/pcl_raster.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessara::pcl;

namespace {

using bytes = std::vector<std::uint8_t>;

std::string s(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out += static_cast<char>(c);
  return out;
}

}  // namespace

TEST(PclRasterDecoders, RunLengthAndPackBits) {
  struct row_case {
    const char* what;
    std::string in;
    bool packbits;
    bool pixel_mode;
    bytes want;
  };
  const row_case cases[] = {
      {"rle pairs", s({2, 0xAA, 0, 0x01}), false, false, {0xAA, 0xAA, 0xAA, 0x01}},
      {"rle odd byte left", s({1, 7, 5}), false, false, {7, 7}},
      {"rle 256 copies", s({255, 9}), false, false, bytes(256, 9)},
      {"pb repeat", s({0xFE, 0xAA}), true, false, {0xAA, 0xAA, 0xAA}},
      {"pb literal", s({0x02, 1, 2, 3}), true, false, {1, 2, 3}},
      {"pb -128 skipped", s({0x80, 0x00, 0x41}), true, false, {0x41}},
      {"pb literal cut at end", s({0x05, 1, 2}), true, false, {1, 2}},
      {"pb control without a byte after it", s({0x00, 5, 0xFE}), true, false, {5}},
      {"pb pixels repeat", s({0xFF, 1, 2, 3}), true, true, {1, 2, 3, 1, 2, 3}},
      {"pb pixels literal", s({0x00, 1, 2, 3, 0xFF, 4, 5, 6}), true, true, {1, 2, 3, 4, 5, 6, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    const bytes got = c.packbits ? DecodePackBits(c.in, c.pixel_mode) : DecodeRunLength(c.in);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(PclRasterDecoders, DeltaRowReplacesIntoTheSeed) {
  const bytes seed = {1, 2, 3, 4, 5, 6};
  struct delta_case {
    const char* what;
    std::string in;
    bytes seed;
    bytes want;
  };
  const delta_case cases[] = {
      {"empty block repeats the seed", "", seed, seed},
      // two bytes at offset 1, then one byte 1 past the end of that
      {"offsets from the last replacement", s({0x21, 9, 9, 0x01, 7}), seed, {1, 9, 9, 4, 7, 6}},
      {"row grows past the seed", s({0x04, 8}), {1, 2}, {1, 2, 0, 0, 8}},
      // 31 + 255 + 2 = 288
      {"long offset", s({0x1F, 255, 2, 0xEE}), {}, [] {
         bytes b(289, 0);
         b[288] = 0xEE;
         return b;
       }()},
      {"count cut at end of data", s({0xE0, 1, 2}), {0, 0, 0}, {1, 2, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeDeltaRow(c.in, c.seed), c.want) << c.what;
}

TEST(PclRasterDecoders, OutputIsBoundedByTheLimit) {
  // Every decoder stops at its limit however much the data asks for.
  std::string rle, pb, delta;
  for (int i = 0; i < 1000; ++i) rle += s({255, 1}), pb += s({0x81, 1}), delta += s({0xFF, 255, 255});
  EXPECT_EQ(DecodeRunLength(rle, 1000).size(), 1000u);
  EXPECT_EQ(DecodePackBits(pb, false, 1000).size(), 1000u);
  EXPECT_EQ(DecodePackBits(pb, true, 1000).size(), 999u);
  EXPECT_LE(DecodeDeltaRow(delta + s({0x1F, 255, 255, 255, 255, 1, 9}), {}, 1000).size(), 1000u);
  // An offset chain alone (no bytes to place) ends at its data.
  EXPECT_TRUE(DecodeDeltaRow(s({0x1F, 255, 255}), {}, 1000).empty());
}

TEST(PclRaster, WidestRowSetsTheWidthAndShorterRowsArePaddedWhite) {
  pcl_raster r;
  r.Start(1, 1, -1, -1, 300);
  r.AddRow(s({0xFF}), 0, false);
  r.AddRow(s({0x80, 0x00, 0x01}), 0, false);
  r.AddEmptyRows(1);
  const auto bm = r.Finish();
  ASSERT_TRUE(bm);
  EXPECT_EQ(bm->width, 24);
  EXPECT_EQ(bm->height, 3);
  EXPECT_EQ(bm->stride, 4u);
  // 1 bit: black (PCL 1) is 0, padding and empty rows white.
  EXPECT_EQ(bm->rows, (bytes{0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(r.started());
  EXPECT_FALSE(r.Finish());
}

TEST(PclRaster, SourceWidthCutsRowsAndHeightCutsRows) {
  pcl_raster r;
  r.Start(0, 1, 10, 2, 300);
  for (int i = 0; i < 5; ++i) r.AddRow(s({0xFF, 0xFF, 0xFF, 0xFF}), 0, false);
  EXPECT_EQ(r.rows(), 2);
  const auto bm = r.Finish();
  ASSERT_TRUE(bm);
  EXPECT_EQ(bm->width, 10);
  EXPECT_EQ(bm->height, 2);
  EXPECT_EQ(bm->rows, (bytes{0x00, 0x00, 0x00, 0x00}));
}

TEST(PclRaster, AdaptiveRecordsAndTheDeltaSeed) {
  pcl_raster r;
  std::vector<std::string> logged;
  r.log = [&](const std::string& line) { logged.push_back(line); };
  r.Start(0, 8, -1, -1, 300);
  // A raw row, a PackBits row, a delta row on it, 2 empty rows, 2 repeats,
  // an unknown operation, then a record cut short by the block's end.
  const std::string block = s({0, 0, 2, 1, 2}) + s({2, 0, 2, 0xFF, 7}) + s({3, 0, 2, 0x01, 9}) +
                            s({4, 0, 2}) + s({5, 0, 2}) + s({9, 0, 0}) + s({0, 0, 9, 4});
  r.AddRow(block, 5, false);
  // A delta row after the block takes the last row as its seed.
  r.AddRow(s({0x00, 3}), 3, false);
  r.AddRow("", 7, false);
  const auto bm = r.Finish();
  ASSERT_TRUE(bm);
  EXPECT_EQ(bm->height, 10);
  EXPECT_EQ(bm->stride, 2u);
  EXPECT_EQ(bm->rows, (bytes{1, 2, 7, 7, 7, 9, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 3, 0, 0, 0}));
  EXPECT_EQ(logged, (std::vector<std::string>{"unknown bitmap compression: 9", "unknown bitmap compression: 7"}));
}

TEST(PclRaster, HugeHeightsAndOffsetsStopAtTheBounds) {
  pcl_raster r;
  int lines = 0;
  r.log = [&](const std::string&) { ++lines; };
  r.Start(0, 1, 65535, 2000000000, 300);
  r.AddEmptyRows(2000000000);
  r.AddEmptyRows(2000000000);
  r.AddRow(std::string(100, '\xFF'), 0, false);
  // 256 MiB of 8,192-byte rows.
  EXPECT_EQ(r.rows(), static_cast<std::int32_t>(kMaxRasterBytes / 8192));
  EXPECT_EQ(lines, 1);
  r.Clear();
  r.Start(0, 1, -1, -1, 300);
  r.AddEmptyRows(2000000000);
  EXPECT_EQ(r.rows(), static_cast<std::int32_t>(kMaxRasterRows));
}

TEST(PclRaster, RotationTurnsPixels) {
  // 3 x 2, 8 bits: 1 2 3 / 4 5 6.
  raster_bitmap bm;
  bm.bits = 8;
  bm.width = 3;
  bm.height = 2;
  bm.stride = 4;
  bm.rows = {1, 2, 3, 0, 4, 5, 6, 0};
  const auto ccw = RotateBitmap(bm, 90);
  ASSERT_TRUE(ccw);
  EXPECT_EQ(ccw->width, 2);
  EXPECT_EQ(ccw->height, 3);
  EXPECT_EQ(ccw->rows, (bytes{3, 6, 2, 5, 1, 4}));
  const auto cw = RotateBitmap(bm, -90);
  ASSERT_TRUE(cw);
  EXPECT_EQ(cw->rows, (bytes{4, 1, 5, 2, 6, 3}));
  const auto half = RotateBitmap(bm, 540);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->rows, (bytes{6, 5, 4, 0, 3, 2, 1, 0}));
  EXPECT_FALSE(RotateBitmap(bm, 45));
  // 1 bit: a 9 x 1 row turned clockwise is 1 x 9, the first pixel on top.
  raster_bitmap mono;
  mono.width = 9;
  mono.height = 1;
  mono.stride = 2;
  mono.rows = {0x7F, 0x7F};
  const auto turned = RotateBitmap(mono, 270);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->height, 9);
  EXPECT_EQ(turned->stride, 2u);
  EXPECT_EQ(turned->rows[0] & 0x80, 0);
  EXPECT_EQ(turned->rows[2] & 0x80, 0x80);
  EXPECT_EQ(turned->rows[16] & 0x80, 0);
}
