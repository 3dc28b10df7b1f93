#include "engine/job/line_glyphs.h"

#include <gtest/gtest.h>

#include "platform/gdi/objects.h"

namespace tessara::job {
namespace {

bool ink(const std::array<uint16_t, kSymbolBitmapHeight>& rows, int x, int y) {
  return !(rows[size_t(y)] & (0x8000 >> x));
}

TEST(LineGlyphs, LightLinesCrossAtTheMiddle) {
  std::array<uint16_t, kSymbolBitmapHeight> rows;
  ASSERT_TRUE(SymbolBitmapRows(0x253C, rows));  // light cross
  for (int x = 0; x < 16; ++x) EXPECT_TRUE(ink(rows, x, 8)) << x;
  for (int y = 0; y < 17; ++y) EXPECT_TRUE(ink(rows, 7, y)) << y;
  EXPECT_FALSE(ink(rows, 0, 0));
  ASSERT_TRUE(SymbolBitmapRows(0x250C, rows));  // light down and right
  EXPECT_TRUE(ink(rows, 15, 8));
  EXPECT_FALSE(ink(rows, 6, 8));
  EXPECT_FALSE(ink(rows, 7, 7));
  EXPECT_TRUE(ink(rows, 7, 16));
}

TEST(LineGlyphs, DoubleCornersJoinOuterToOuterAndInnerToInner) {
  std::array<uint16_t, kSymbolBitmapHeight> rows;
  ASSERT_TRUE(SymbolBitmapRows(0x2554, rows));  // double down and right
  // Outer lines: row 7 from column 6, column 6 from row 7.
  EXPECT_TRUE(ink(rows, 6, 7));
  EXPECT_FALSE(ink(rows, 5, 7));
  EXPECT_TRUE(ink(rows, 6, 16));
  // Inner lines: row 9 from column 8, column 8 from row 9.
  EXPECT_TRUE(ink(rows, 8, 9));
  EXPECT_FALSE(ink(rows, 7, 9));
  EXPECT_FALSE(ink(rows, 8, 8));
  ASSERT_TRUE(SymbolBitmapRows(0x256C, rows));  // double cross: four corners, no centre
  EXPECT_FALSE(ink(rows, 7, 8));
  EXPECT_TRUE(ink(rows, 6, 7));
  EXPECT_TRUE(ink(rows, 8, 9));
  EXPECT_TRUE(ink(rows, 0, 7));
  EXPECT_TRUE(ink(rows, 15, 9));
}

TEST(LineGlyphs, BlocksAndCharactersWithoutPictures) {
  std::array<uint16_t, kSymbolBitmapHeight> rows;
  ASSERT_TRUE(SymbolBitmapRows(0x2580, rows));
  EXPECT_TRUE(ink(rows, 3, 8));
  EXPECT_FALSE(ink(rows, 3, 9));
  ASSERT_TRUE(SymbolBitmapRows(0x2590, rows));
  EXPECT_FALSE(ink(rows, 7, 3));
  EXPECT_TRUE(ink(rows, 8, 3));
  EXPECT_FALSE(IsSymbolBitmapChar(0x2501));  // heavy: drawn with the font
  EXPECT_FALSE(IsSymbolBitmapChar(0x2593));
  EXPECT_TRUE(IsSymbolBitmapChar(0x2551));

  gdi::HBitmap bm = SymbolBitmap(0x2500);
  ASSERT_TRUE(bm);
  gdi::BitmapInfoShort info;
  ASSERT_TRUE(gdi::get_bitmap_info(bm, info));
  EXPECT_EQ(info.width, 16);
  EXPECT_EQ(info.height, 17);
  FreeSymbolBitmaps();
  FreeSymbolBitmaps();  // twice does no harm
  EXPECT_TRUE(SymbolBitmap(0x2500));
}

}  // namespace
}  // namespace tessara::job
