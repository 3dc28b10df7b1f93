// All 256 ternary raster operations against their bitwise definition: bit i
// of the result is bit (4p + 2s + d) of the code, where p, s and d are bit i
// of pattern, source and destination.
#include <gtest/gtest.h>

#include <random>

#include "platform/gdi/rop.h"
#include "tests/platform/gdi/gdi_test_util.h"

namespace tessara::gdi {
namespace {

using testing::MemDc;

std::uint8_t expected(std::uint8_t rop, std::uint8_t p, std::uint8_t s, std::uint8_t d) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    const int idx = (((p >> i) & 1) << 2) | (((s >> i) & 1) << 1) | ((d >> i) & 1);
    r = std::uint8_t(r | (((rop >> idx) & 1) << i));
  }
  return r;
}

TEST(Rop, DefinitionOnTheCanonicalOperands) {
  // With pattern 0xF0, source 0xCC and destination 0xAA every code yields itself.
  for (int rop = 0; rop < 256; ++rop) {
    EXPECT_EQ(rop_byte(std::uint8_t(rop), 0xF0, 0xCC, 0xAA), rop);
    std::uint8_t d[19], s[19], p[19];
    for (int i = 0; i < 19; ++i) d[i] = 0xAA, s[i] = 0xCC, p[i] = 0xF0;
    rop_bytes(std::uint8_t(rop), d, s, p, 19);
    for (int i = 0; i < 19; ++i) ASSERT_EQ(d[i], rop) << "rop " << rop;
  }
}

TEST(Rop, NamedCodes) {
  EXPECT_EQ(rop::index_of(rop::srccopy), 0xCC);
  EXPECT_EQ(rop::index_of(rop::patcopy), 0xF0);
  EXPECT_EQ(rop::index_of(rop::srcand), 0x88);
  EXPECT_EQ(rop::index_of(rop::srcpaint), 0xEE);
  EXPECT_EQ(rop::index_of(rop::srcinvert), 0x66);
  EXPECT_EQ(rop::index_of(rop::dstinvert), 0x55);
  EXPECT_EQ(rop::index_of(rop::patinvert), 0x5A);
  EXPECT_EQ(rop::index_of(rop::mergepaint), 0xBB);
  EXPECT_EQ(rop3_of_rop2(rop2::copypen), 0xF0);
  EXPECT_EQ(rop3_of_rop2(rop2::xorpen), 0x5A);
  EXPECT_EQ(rop3_of_rop2(rop2::not_), 0x55);
  EXPECT_EQ(rop3_of_rop2(rop2::nop), 0xAA);
  EXPECT_EQ(rop3_of_rop2(rop2::black), 0x00);
  EXPECT_EQ(rop3_of_rop2(rop2::white), 0xFF);
}

// 1-bit: random destination, source and 8x8 pattern; the blit lands at an odd
// x so that partial bytes at both ends are exercised.
TEST(Rop, AllCodesOnMonochromeBitmaps) {
  constexpr int W = 45, H = 9, X = 3, BW = 37;
  std::mt19937 rng(7);
  std::vector<std::uint8_t> pat_rows(16);  // 8 rows padded to 16 bits
  for (int r = 0; r < 8; ++r) pat_rows[std::size_t(r) * 2] = std::uint8_t(rng());
  const Handle pat_bm = create_bitmap(8, 8, 1, 1, pat_rows);
  const Handle brush = create_pattern_brush(pat_bm);
  ASSERT_TRUE(brush);
  MemDc src(W, H, 1), dst(W, H, 1);
  for (auto& b : src.bm->bits) b = std::uint8_t(rng());
  std::vector<std::uint8_t> start(dst.bm->bits.size());
  for (auto& b : start) b = std::uint8_t(rng());
  dst.dc->select_object(brush);
  for (int rop = 0; rop < 256; ++rop) {
    dst.bm->bits = start;
    ASSERT_TRUE(dst.dc->bit_blt(X, 0, BW, H, &*src.dc, X, 0, rop::from_index(std::uint8_t(rop))));
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const bool d0 = (start[std::size_t(y * dst.bm->stride + (x >> 3))] >> (7 - (x & 7))) & 1;
        bool want = d0;
        if (x >= X && x < X + BW) {
          const bool s = testing::bit_at(*src.bm, x, y);
          const bool p = (pat_rows[std::size_t(y % 8) * 2] >> (7 - (x % 8))) & 1;
          want = expected(std::uint8_t(rop), p ? 0xFF : 0, s ? 0xFF : 0, d0 ? 0xFF : 0) & 1;
        }
        ASSERT_EQ(testing::bit_at(*dst.bm, x, y), want) << "rop " << rop << " at " << x << "," << y;
      }
  }
  dst.dc->select_object(get_stock_object(StockObject::white_brush));
  delete_object(brush);
  delete_object(pat_bm);
}

// 24-bit: every byte of every pixel follows the definition; the pattern is a
// colour DIB pattern so that its bytes are arbitrary too.
TEST(Rop, AllCodesOnColourBitmaps) {
  constexpr int W = 11, H = 3;
  std::mt19937 rng(11);
  // 8x8 24-bit packed DIB, top-down.
  std::vector<std::uint8_t> dib(40 + 8 * 24, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) dib[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, 8);
  put32(8, std::uint32_t(-8));
  dib[12] = 1;
  dib[14] = 24;
  for (std::size_t i = 40; i < dib.size(); ++i) dib[i] = std::uint8_t(rng());
  const Handle brush = create_dib_pattern_brush(dib);
  ASSERT_TRUE(brush);
  MemDc src(W, H, 24), dst(W, H, 24);
  for (auto& b : src.bm->bits) b = std::uint8_t(rng());
  std::vector<std::uint8_t> start(dst.bm->bits.size());
  for (auto& b : start) b = std::uint8_t(rng());
  dst.dc->select_object(brush);
  for (int rop = 0; rop < 256; ++rop) {
    dst.bm->bits = start;
    ASSERT_TRUE(dst.dc->bit_blt(0, 0, W, H, &*src.dc, 0, 0, rop::from_index(std::uint8_t(rop))));
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < 3; ++c) {
          const std::size_t at = std::size_t(y * dst.bm->stride + x * 3 + c);
          const std::uint8_t p = dib[40 + std::size_t(y % 8) * 24 + std::size_t(x % 8) * 3 + std::size_t(c)];
          ASSERT_EQ(dst.bm->bits[at], expected(std::uint8_t(rop), p, src.bm->bits[at], start[at]))
              << "rop " << rop << " at " << x << "," << y;
        }
  }
  dst.dc->select_object(get_stock_object(StockObject::white_brush));
  delete_object(brush);
}

}  // namespace
}  // namespace tessara::gdi
