#include "engine/languages/pcl/pcl_raster.h"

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

// Method 9: a command byte is a literal replacement (offset in bits 6-3,
// count - 1 in bits 2-0) or, with bit 7, a run (offset in bits 6-5, count -
// 2 in bits 4-0); a field at its largest goes on in the bytes after it.
TEST(PclRasterDecoders, ReplacementDeltaRowReplacesLiteralsAndRuns) {
  const bytes seed = {1, 2, 3, 4, 5, 6};
  struct delta_case {
    const char* what;
    std::string in;
    bytes seed;
    bytes want;
  };
  const delta_case cases[] = {
      {"empty block repeats the seed", "", seed, seed},
      {"literal, then a run one past it", s({0x09, 9, 8, 0xA1, 7}), seed, {1, 9, 8, 4, 7, 7, 7}},
      {"long offset and long count", s({0x7F, 1, 2, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3}), {},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3}},
      {"long run", s({0x9F, 2, 5}), {}, bytes(35, 5)},
      {"cut in its fields", s({0x9F}), seed, seed},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeReplacementDeltaRow(c.in, c.seed), c.want) << c.what;
  EXPECT_LE(DecodeReplacementDeltaRow(s({0xFF, 255, 255, 255, 0, 255, 255, 1, 9}), {}, 1000).size(), 1000u);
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

// An unscaled image keeps nothing past the sheet's side: a width and rows
// that claim more cost no more than the page; a scaled one keeps its rows.
TEST(PclRaster, UnscaledImagesAreCutAtThePage) {
  struct page_case {
    std::int32_t mode, src_width, side;
    std::int32_t want_width;
    bool cut;  // the rows stop at the side
  };
  for (const page_case& c : {page_case{1, 65535, 900, 900, true}, page_case{0, -1, 900, 900, true},
                             page_case{1, 600, 900, 600, true}, page_case{3, 2000, 900, 2000, false},
                             page_case{1, 2000, 0, 2000, false}}) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " width " + std::to_string(c.src_width));
    pcl_raster r;
    r.Start(c.mode, 24, c.src_width, -1, 75, false, 1, c.side);
    r.AddRow(std::string(3 * 2000, '\x7F'), 0, false);
    r.AddEmptyRows(20000);
    for (int i = 0; i < 2000; ++i) r.AddRow("", 0, false);
    const auto bm = r.Finish();
    ASSERT_TRUE(bm);
    EXPECT_EQ(bm->width, c.want_width);
    EXPECT_EQ(bm->rows.at(0), 0x7F);
    if (c.cut) {
      EXPECT_EQ(bm->height, c.side);
      EXPECT_LE(bm->rows.size(), bm->stride * std::size_t(c.side));
    } else {
      EXPECT_GT(bm->height, 900);
    }
  }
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
  // The bytes bound in rows of 8,192 bytes.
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

// ---- raster transfer through the converter ----

#include "engine/languages/pcl/pcl_converter.h"
#include "tests/engine/languages/pcl/recording_sink.h"

namespace {

using markup_sink = test::recording_sink;

struct converted {
  std::string markup;
  std::vector<raster_placement> images;
  std::vector<std::string> log;
};

converted convert(const std::string& pcl) {
  converted r;
  markup_sink sink;
  pcl_converter_hooks hooks;
  hooks.debug_log = [&](const std::string& line) { r.log.push_back(line); };
  hooks.draw_raster = [&](raster_placement& image) {
    r.images.push_back(image);
    return true;
  };
  pcl_converter c(sink, {}, hooks);
  EXPECT_TRUE(c.Convert(pcl));
  r.markup = sink.out;
  return r;
}

std::string rows_of(int n, const std::string& block) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\x1b*b" + std::to_string(block.size()) + "W" + block;
  return out;
}

// A 40 x 6 one-bit image with a different pattern in each row.
std::vector<std::string> sample_rows() {
  return {std::string("\xFF\x00\xFF\x00\xFF", 5), std::string("\xFF\x00\xFF\x00\xFF", 5),
          std::string("\x00\x00\x00\x00\x01", 5), std::string("\xAA\xAA\xAA\xAA\xAA", 5),
          std::string("\xAA\xAA\x00\xAA\xAA", 5), std::string(5, '\0')};
}

std::string packbits(const std::string& row) {
  // Literal runs only, except whole-row repeats: enough to exercise both.
  if (row.find_first_not_of(row[0]) == std::string::npos)
    return std::string(1, static_cast<char>(1 - static_cast<int>(row.size()))) + row[0];
  return std::string(1, static_cast<char>(row.size() - 1)) + row;
}

std::string run_length(const std::string& row) {
  std::string out;
  for (char c : row) out += std::string(1, '\0') + c;
  return out;
}

// Delta row against the previous row: one command per changed byte.
std::string delta(const std::string& row, const std::string& seed) {
  std::string out;
  std::size_t last = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const char before = i < seed.size() ? seed[i] : '\0';
    if (row[i] == before) continue;
    out += static_cast<char>(i - last);
    out += row[i];
    last = i + 1;
  }
  return out;
}

}  // namespace

TEST(PclRasterCommands, EveryCompressionGivesTheSameImage) {
  const auto rows = sample_rows();
  std::vector<std::string> streams(5, "\x1b*t300R\x1b*r1A");
  std::string seed;
  std::string adaptive;
  for (const auto& row : rows) {
    streams[0] += rows_of(1, row);
    streams[1] += "\x1b*b1M" + rows_of(1, run_length(row));
    streams[2] += "\x1b*b2M" + rows_of(1, packbits(row));
    streams[3] += "\x1b*b3M" + rows_of(1, delta(row, seed));
    const std::string pb = packbits(row);
    adaptive += std::string(1, '\2') + std::string(1, '\0') + static_cast<char>(pb.size()) + pb;
    seed = row;
  }
  streams[4] += "\x1b*b5M" + rows_of(1, adaptive);
  std::vector<std::uint8_t> want;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const converted c = convert(streams[i] + "\x1b*rB");
    ASSERT_EQ(c.images.size(), 1u) << i;
    const raster_bitmap& bm = c.images[0].bitmap;
    EXPECT_EQ(bm.width, 40) << i;
    EXPECT_EQ(bm.height, 6) << i;
    if (i == 0) want = bm.rows;
    EXPECT_EQ(bm.rows, want) << "compression " << i;
  }
  // Rows 0 and 1 are the same: the delta block for row 1 is empty.
  EXPECT_EQ(delta(rows[1], rows[0]), "");
}

// A DeskJet's colour page: black, cyan, magenta and yellow planes, all of
// a page's rows in one escape with each plane's block inside it, by
// replacement delta rows; a row leaves out the planes after the last one
// that changed, and a row of nothing repeats every plane.
TEST(PclRasterCommands, KcmyPlanesInOneEscape) {
  const std::string page = "\x1b*r-4U\x1b*t300R\x1b*r16S\x1b*r0A\x1b*b9m"
                           "3v" + s({0x01, 0xFF, 0xF0}) +  // black on pixels 0-11
                           "v3v" + s({0x01, 0x0F, 0x0F}) +  // no cyan; magenta on 4-7 and 12-15
                           "w"                              // no yellow: the row ends
                           "w"                              // the same row again
                           "2v" + s({0x00, 0x00}) + "w"     // black's first byte cleared, the rest kept
                           "0M\x1b*rC";
  const converted c = convert(page);
  ASSERT_EQ(c.images.size(), 1u);
  const raster_bitmap& bm = c.images[0].bitmap;
  EXPECT_EQ(bm.width, 16);
  ASSERT_EQ(bm.height, 3);
  ASSERT_EQ(bm.bits, 4);
  // Four-bit indexes, black the lowest bit, magenta the third.
  auto index = [&](int x, int y) { return (bm.rows[std::size_t(y) * bm.stride + std::size_t(x) / 2] >> (x % 2 ? 0 : 4)) & 15; };
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 16; ++x) {
      const bool black = y < 2 ? x < 12 : (x >= 8 && x < 12);
      const bool magenta = (x >= 4 && x < 8) || x >= 12;
      EXPECT_EQ(index(x, y), (black ? 1 : 0) | (magenta ? 4 : 0)) << x << "," << y;
    }
}

TEST(PclRasterCommands, PlacementSizeAndTheCursorAfterwards) {
  // 300 dpi, 300 x 300: one inch square at the cursor (mode 1), then the
  // cursor is one inch lower and text goes there.
  const converted c =
      convert("\x1b&a2R\x1b*p150X\x1b*t300R\x1b*r300S\x1b*r1A" + rows_of(300, std::string(38, '\xFF')) +
              "\x1b*rBX");
  ASSERT_EQ(c.images.size(), 1u);
  const raster_placement& im = c.images[0];
  EXPECT_EQ(im.bitmap.width, 300);
  EXPECT_EQ(im.bitmap.height, 300);
  EXPECT_DOUBLE_EQ(im.width, 1.0);
  EXPECT_DOUBLE_EQ(im.height, 1.0);
  EXPECT_DOUBLE_EQ(im.x, 0.5);
  EXPECT_DOUBLE_EQ(im.y, 2.75 * 8 / 48);
  EXPECT_FALSE(im.turned);
  // Every pixel black: 0 in the bitmap.
  for (std::int32_t y = 0; y < 300; ++y)
    for (std::int32_t x = 0; x < 300; ++x)
      ASSERT_EQ(im.bitmap.rows[static_cast<std::size_t>(y) * im.bitmap.stride + x / 8] & (0x80 >> (x % 8)), 0);
  // The image's corner (the row's 0.458 in below the 0.5 in margin), then
  // one inch lower for the text.
  EXPECT_NE(c.markup.find("\x1a<GOTO x=54pt>\x1a<GOTO y=69pt align=base>\x1a<DRAW id=1>\x1a<GOTO y=141pt align=base>X"),
            std::string::npos)
      << c.markup;
}

TEST(PclRasterCommands, TheRasterGate) {
  const std::string row(2, '\xFF');
  struct gate_case {
    const char* what;
    std::string pcl;
    std::vector<std::int32_t> heights;
  };
  const gate_case cases[] = {
      {"another command ends the image", "\x1b*r1A" + rows_of(2, row) + "\x1b*p+10X" + rows_of(3, row) + "\x1b*rB", {2, 3}},
      {"text ends the image", "\x1b*r1A" + rows_of(2, row) + "A" + rows_of(1, row) + "\x1b*rC", {2, 1}},
      {"start, width, height, resolution and presentation are ignored in rows",
       "\x1b*r1A" + rows_of(1, row) + "\x1b*r1A\x1b*r1T\x1b*t100R\x1b*r0F" + rows_of(1, row) + "\x1b*rB", {2}},
      {"compression and y offset go on", "\x1b*r1A" + rows_of(1, row) + "\x1b*b3Y\x1b*b0M" + rows_of(1, row) +
       "\x1b*rB", {5}},
      {"empty transfer in delta row repeats the seed", "\x1b*b3M" + rows_of(1, std::string("\x01\xFF", 2)) +
       "\x1b*b0W\x1b*b0W\x1b*rB", {3}},
      {"rows without a start begin an image", rows_of(2, row) + "\x1b*rB", {2}},
      {"an end without rows draws nothing", "\x1b*r1A\x1b*rB\x1b*rB", {}},
  };
  for (const auto& c : cases) {
    const converted r = convert(c.pcl);
    std::vector<std::int32_t> got;
    for (const auto& im : r.images) got.push_back(im.bitmap.height);
    EXPECT_EQ(got, c.heights) << c.what;
  }
  // The seed repeated: all three rows hold the delta row's bytes.
  const converted r = convert("\x1b*b3M" + rows_of(1, std::string("\x01\xFF", 2)) + "\x1b*b0W\x1b*b0W\x1b*rB");
  ASSERT_EQ(r.images.size(), 1u);
  EXPECT_EQ(r.images[0].bitmap.rows, (std::vector<std::uint8_t>{0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}));
  // The resolution given inside the rows was ignored: 75 dpi, 2 rows.
  const converted ignored = convert(cases[2].pcl);
  ASSERT_EQ(ignored.images.size(), 1u);
  EXPECT_DOUBLE_EQ(ignored.images[0].height, 2 / 75.0);
}

TEST(PclRasterCommands, LandscapeTurnsAndScalingKeepsTheShape) {
  // 16 x 2 at 100 dpi on a landscape page with presentation 3.
  const converted turned =
      convert("\x1b&l1O\x1b*t100R\x1b*r0F\x1b*r3F\x1b*p600X\x1b*r1A" + rows_of(2, std::string(2, '\xFF')) + "\x1b*rB");
  ASSERT_EQ(turned.images.size(), 1u);
  const raster_placement& t = turned.images[0];
  EXPECT_TRUE(t.turned);
  EXPECT_EQ(t.bitmap.width, 2);
  EXPECT_EQ(t.bitmap.height, 16);
  EXPECT_DOUBLE_EQ(t.x, 2 - 0.02);
  // Scale mode: a destination width alone keeps the shape.
  const converted scaled =
      convert("\x1b*t100R\x1b*t1440H\x1b*r3A" + rows_of(2, std::string(2, '\xFF')) + "\x1b*rB");
  ASSERT_EQ(scaled.images.size(), 1u);
  EXPECT_DOUBLE_EQ(scaled.images[0].width, 2);
  EXPECT_DOUBLE_EQ(scaled.images[0].height, 0.25);
  // On a turned page the destination width runs along the sheet's rows:
  // down the landscape layout (1), up it (3), right to left (2).
  for (const char* orientation : {"1", "2", "3"}) {
    SCOPED_TRACE(orientation);
    const converted c = convert(std::string("\x1b&l") + orientation + "O\x1b*t100R\x1b*t1440H\x1b*p600x600Y\x1b*r3A" +
                                rows_of(2, std::string(2, '\xFF')) + "\x1b*rB");
    ASSERT_EQ(c.images.size(), 1u);
    const raster_placement& im = c.images[0];
    EXPECT_TRUE(im.turned);
    const bool across = orientation[0] != '2';
    EXPECT_DOUBLE_EQ(across ? im.height : im.width, 2);
    EXPECT_DOUBLE_EQ(across ? im.width : im.height, 0.25);
    // The image's first row starts at the cursor, (2, 2) inches.
    EXPECT_DOUBLE_EQ(orientation[0] == '3' ? im.x : im.x + im.width, 2);
    EXPECT_DOUBLE_EQ(orientation[0] == '1' ? im.y : im.y + im.height, 2);
  }
}

TEST(PclRasterCommands, SimpleColourRowsComeAsThreePlanes) {
  // RGB simple colour: plane 0 red, 1 green, 2 blue.  The second row sends
  // its planes as delta rows on each plane's own previous row.
  const std::string row1 = "\x1b*b1V\xF0\x1b*b1V\x3C\x1b*b1W\x0F";
  const std::string row2 = "\x1b*b3M\x1b*b2V" + std::string("\x00\xFF", 2) + "\x1b*b0V\x1b*b0W";
  const converted c = convert("\x1b*r3U\x1b*r1A" + row1 + row2 + "\x1b*rB");
  ASSERT_EQ(c.images.size(), 1u);
  const raster_bitmap& bm = c.images[0].bitmap;
  EXPECT_EQ(bm.bits, 4);
  EXPECT_EQ(bm.width, 8);
  EXPECT_EQ(bm.height, 2);
  // Indexes: red 1, yellow 3, cyan 6, blue 4; then white 7 where plane 0
  // became all set, the other planes as before.
  EXPECT_EQ(std::vector<std::uint8_t>(bm.rows.begin(), bm.rows.begin() + 4),
            (std::vector<std::uint8_t>{0x11, 0x33, 0x66, 0x44}));
  EXPECT_EQ(std::vector<std::uint8_t>(bm.rows.begin() + static_cast<std::ptrdiff_t>(bm.stride),
                                      bm.rows.begin() + static_cast<std::ptrdiff_t>(bm.stride) + 4),
            (std::vector<std::uint8_t>{0x11, 0x33, 0x77, 0x55}));
}

TEST(PclRaster, SourceRowsForTheBlit) {
  // One bit: ink is 1 again, bits past the width clear.
  raster_bitmap mono;
  mono.width = 10;
  mono.height = 1;
  mono.stride = 2;
  mono.rows = {0x0F, 0x00};  // stored inverted: pixels 0-3 ink, 4-7 white, 8 and 9 ink
  int bits = 0;
  EXPECT_EQ(RasterSourceRows(mono, {}, bits), (bytes{0xF0, 0xC0}));
  EXPECT_EQ(bits, 1);
  // Indexes through the colours, RGB.
  raster_bitmap indexed;
  indexed.bits = 4;
  indexed.width = 3;
  indexed.height = 1;
  indexed.stride = 2;
  indexed.rows = {0x12, 0x70};
  const std::uint32_t colors[] = {0, 0xFF0000, 0x00FF00, 0, 0, 0, 0, 0xFFFFFF};
  EXPECT_EQ(RasterSourceRows(indexed, colors, bits),
            (bytes{0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(bits, 24);
  // A 24-bit row shorter than a pixel still makes a whole pixel.
  pcl_raster r;
  r.Start(0, 24, -1, -1, 300);
  r.AddRow("\x7F\x01", 0, false);
  const auto short_row = r.Finish();
  ASSERT_TRUE(short_row);
  EXPECT_EQ(short_row->width, 1);
  EXPECT_GE(short_row->stride, 3u);
  EXPECT_EQ(RasterSourceRows(*short_row, {}, bits), (bytes{0x7F, 0x01, 0x00}));
}

TEST(PclRaster, IndexRowsKeepTheIndexesPacked) {
  // Two-bit indexes become four-bit ones, two a byte; four- and eight-bit
  // rows keep their bytes, without the padding of the image's stride.
  struct Case {
    int bits, width;
    bytes rows;
    std::size_t stride;
    int want_bits;
    bytes want;
  } cases[] = {
      {2, 5, {0x1B, 0x80}, 4, 4, {0x01, 0x23, 0x20}},
      {4, 3, {0x12, 0x70}, 4, 4, {0x12, 0x70}},
      {8, 2, {0x05, 0xFE}, 4, 8, {0x05, 0xFE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    raster_bitmap bm;
    bm.bits = c.bits;
    bm.width = c.width;
    bm.height = 2;
    bm.stride = c.stride;
    bytes row = c.rows;
    row.resize(c.stride, 0);
    bm.rows = row;
    bm.rows.insert(bm.rows.end(), row.begin(), row.end());  // the same row twice
    int bits = 0;
    bytes want = c.want;
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(RasterIndexRows(bm, bits), want);
    EXPECT_EQ(bits, c.want_bits);
  }
}

TEST(PclRasterCommands, ConfiguredColourSetsTheDepth) {
  // ESC*v#W: RGB, encoding 3 (direct by pixel), 8 bits each: 24-bit rows;
  // encoding 1 with 4 bits per index: 4-bit indexes, taken as they come.
  struct depth_case {
    std::string config;
    int bits;
    std::vector<std::uint8_t> first_row;
  };
  const depth_case cases[] = {
      {std::string("\x00\x03\x08\x08\x08\x08", 6), 24, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}},
      {std::string("\x00\x01\x04\x08\x08\x08", 6), 4, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}},
  };
  for (const auto& c : cases) {
    const converted r = convert("\x1b*v6W" + c.config + "\x1b*r1A" + rows_of(2, "\x10\x20\x30\x40\x50\x60") + "\x1b*rB");
    ASSERT_EQ(r.images.size(), 1u) << c.bits;
    const raster_bitmap& bm = r.images[0].bitmap;
    EXPECT_EQ(bm.bits, c.bits);
    EXPECT_EQ(bm.width, c.bits == 24 ? 2 : 12);
    EXPECT_EQ(std::vector<std::uint8_t>(bm.rows.begin(), bm.rows.begin() + 6), c.first_row) << c.bits;
  }
}
