// Colour conversion rules of blits between monochrome and colour bitmaps,
// monochrome pattern brushes, stretching, mirroring, colour keys and DIBs.
#include <gtest/gtest.h>

#include "platform/gdi/dib.h"
#include "platform/gdi/raster.h"
#include "tests/platform/gdi/gdi_test_util.h"

namespace tessara::gdi {
namespace {

using testing::MemDc;

constexpr ColorRef red = rgb(255, 0, 0), blue = rgb(0, 0, 255), green = rgb(0, 255, 0);

ColorRef px(const MemDc& m, int x, int y) { return color_of_pixel(*m.bm, get_pixel_value(*m.bm, x, y)); }

// Mono source: bits 1 0 1 0 ... in one row.
void stripes(MemDc& m) {
  for (int x = 0; x < m.bm->width; ++x) put_pixel_value(*m.bm, x, 0, x % 2 == 0 ? 1 : 0);
}

TEST(Blit, MonoToColourTakesTheDestinationsTextAndBackgroundColours) {
  MemDc src(8, 1, 1), dst(8, 1, 24);
  stripes(src);
  // The source context's colours must not matter.
  src.dc->set_text_color(green);
  src.dc->set_bk_color(green);
  dst.dc->set_text_color(red);   // for 0 bits
  dst.dc->set_bk_color(blue);    // for 1 bits
  ASSERT_TRUE(dst.dc->bit_blt(0, 0, 8, 1, &*src.dc, 0, 0, rop::srccopy));
  for (int x = 0; x < 8; ++x) EXPECT_EQ(px(dst, x, 0), x % 2 == 0 ? blue : red) << x;
}

TEST(Blit, ColourToMonoMakesTheSourceBackgroundColourOne) {
  MemDc src(6, 1, 24), dst(6, 1, 1);
  const ColorRef row[6] = {red, blue, red, white, black, rgb(254, 0, 0)};
  for (int x = 0; x < 6; ++x) put_pixel_value(*src.bm, x, 0, pixel_of_color(*src.bm, row[x]));
  src.dc->set_bk_color(red);
  ASSERT_TRUE(dst.dc->bit_blt(0, 0, 6, 1, &*src.dc, 0, 0, rop::srccopy));
  const int want[6] = {1, 0, 1, 0, 0, 0};  // only exact matches of red; white is not special
  for (int x = 0; x < 6; ++x) EXPECT_EQ(int(get_pixel_value(*dst.bm, x, 0)), want[x]) << x;
}

TEST(Blit, MonoToMonoCopiesBits) {
  MemDc src(8, 1, 1), dst(8, 1, 1);
  stripes(src);
  dst.dc->set_text_color(white);
  dst.dc->set_bk_color(black);
  ASSERT_TRUE(dst.dc->bit_blt(0, 0, 8, 1, &*src.dc, 0, 0, rop::srccopy));
  for (int x = 0; x < 8; ++x) EXPECT_EQ(int(get_pixel_value(*dst.bm, x, 0)), x % 2 == 0 ? 1 : 0);
}

TEST(Blit, CopiesBetweenDifferentBitOffsets) {
  MemDc src(40, 3, 1), dst(40, 3, 1);
  std::uint32_t seed = 12345;
  for (auto& b : src.bm->bits) b = std::uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  for (int sx : {0, 1, 7, 9})
    for (int dx : {0, 3, 8, 13}) {
      std::fill(dst.bm->bits.begin(), dst.bm->bits.end(), 0x5A);
      const auto before = dst.bm->bits;
      ASSERT_TRUE(dst.dc->bit_blt(dx, 1, 21, 2, &*src.dc, sx, 0, rop::srccopy));
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 40; ++x) {
          const bool inside = y >= 1 && x >= dx && x < dx + 21;
          const bool want = inside ? testing::bit_at(*src.bm, sx + x - dx, y - 1)
                                   : ((before[std::size_t(y * dst.bm->stride + x / 8)] >> (7 - x % 8)) & 1);
          ASSERT_EQ(testing::bit_at(*dst.bm, x, y), want) << sx << " " << dx << " " << x << "," << y;
        }
    }
}

TEST(Blit, MonochromePatternBrushUsesTextAndBackgroundTiledFromTheOrigin) {
  // Pattern: top row 1000 0000, other rows 0.
  std::vector<std::uint8_t> bits(16, 0);
  bits[0] = 0x80;
  const Handle pbm = create_bitmap(8, 8, 1, 1, bits);
  const Handle brush = create_pattern_brush(pbm);
  MemDc dst(20, 10, 24);
  dst.dc->select_object(brush);
  dst.dc->set_text_color(red);   // 0 bits
  dst.dc->set_bk_color(green);   // 1 bits
  // Paint a rectangle that does not start at the origin: the tiling does.
  ASSERT_TRUE(dst.dc->pat_blt(3, 2, 15, 7, rop::patcopy));
  EXPECT_EQ(px(dst, 8, 8), green);   // (8, 8) is a tile's top-left pixel
  EXPECT_EQ(px(dst, 16, 8), green);
  EXPECT_EQ(px(dst, 9, 8), red);
  EXPECT_EQ(px(dst, 8, 7), red);
  EXPECT_EQ(px(dst, 3, 2), red);
  EXPECT_EQ(px(dst, 2, 2), white - white);  // outside: untouched (zeroed bitmap is black)
  EXPECT_EQ(px(dst, 18, 8), black);       // right edge excluded
  // Changing the brush origin moves the tiles.
  dst.dc->set_brush_org({1, 0});
  ASSERT_TRUE(dst.dc->pat_blt(0, 0, 20, 10, rop::patcopy));
  EXPECT_EQ(px(dst, 9, 8), green);
  EXPECT_EQ(px(dst, 8, 8), red);
  dst.dc->select_object(get_stock_object(StockObject::white_brush));
  EXPECT_TRUE(delete_object(brush));
  EXPECT_TRUE(delete_object(pbm));
}

TEST(Blit, HatchBrushKeepsGapsUnderATransparentBackground) {
  MemDc dst(8, 8, 24);
  const Handle brush = create_hatch_brush(hatch_style::horizontal, red);
  dst.dc->select_object(brush);
  dst.dc->set_bk_color(blue);
  dst.dc->set_bk_mode(bk_mode::transparent);
  ASSERT_TRUE(dst.dc->pat_blt(0, 0, 8, 8, rop::patcopy));
  EXPECT_EQ(px(dst, 4, 0), red);
  EXPECT_EQ(px(dst, 4, 3), black);
  dst.dc->set_bk_mode(bk_mode::opaque);
  ASSERT_TRUE(dst.dc->pat_blt(0, 0, 8, 8, rop::patcopy));
  EXPECT_EQ(px(dst, 4, 3), blue);
  dst.dc->select_object(get_stock_object(StockObject::white_brush));
  delete_object(brush);
}

TEST(Blit, StretchAndMirror) {
  MemDc src(2, 1, 24), dst(8, 2, 24);
  put_pixel_value(*src.bm, 0, 0, pixel_of_color(*src.bm, red));
  put_pixel_value(*src.bm, 1, 0, pixel_of_color(*src.bm, blue));
  ASSERT_TRUE(dst.dc->stretch_blt(0, 0, 8, 1, &*src.dc, 0, 0, 2, 1, rop::srccopy));
  for (int x = 0; x < 8; ++x) EXPECT_EQ(px(dst, x, 0), x < 4 ? red : blue) << x;
  // A negative destination width mirrors: (8, -8) covers [0, 8).
  ASSERT_TRUE(dst.dc->stretch_blt(8, 1, -8, 1, &*src.dc, 0, 0, 2, 1, rop::srccopy));
  for (int x = 0; x < 8; ++x) EXPECT_EQ(px(dst, x, 1), x < 4 ? blue : red) << x;
}

TEST(Blit, ShrinkingKeepsBlackOnWhite) {
  // 1 1 0 1 shrunk to two pixels: sampling would lose the black pixel.
  MemDc src(4, 1, 1), dst(2, 1, 1);
  for (int x = 0; x < 4; ++x) put_pixel_value(*src.bm, x, 0, x == 2 ? 0 : 1);
  ASSERT_EQ(dst.dc->get_stretch_blt_mode(), stretch_mode::blackonwhite);
  ASSERT_TRUE(dst.dc->stretch_blt(0, 0, 2, 1, &*src.dc, 0, 0, 4, 1, rop::srccopy));
  EXPECT_EQ(get_pixel_value(*dst.bm, 0, 0), 1u);
  EXPECT_EQ(get_pixel_value(*dst.bm, 1, 0), 0u);
  dst.dc->set_stretch_blt_mode(stretch_mode::coloroncolor);
  ASSERT_TRUE(dst.dc->stretch_blt(0, 0, 2, 1, &*src.dc, 0, 0, 4, 1, rop::srccopy));
  EXPECT_EQ(get_pixel_value(*dst.bm, 1, 0), 1u);
  // White on black keeps the white pixel of 0 0 1 0.
  for (int x = 0; x < 4; ++x) put_pixel_value(*src.bm, x, 0, x == 2 ? 1 : 0);
  dst.dc->set_stretch_blt_mode(stretch_mode::whiteonblack);
  ASSERT_TRUE(dst.dc->stretch_blt(0, 0, 2, 1, &*src.dc, 0, 0, 4, 1, rop::srccopy));
  EXPECT_EQ(get_pixel_value(*dst.bm, 0, 0), 0u);
  EXPECT_EQ(get_pixel_value(*dst.bm, 1, 0), 1u);
}

TEST(Blit, ObjectsReadBackByHandle) {
  const Handle pen = create_pen(pen_style::dash, 3, red);
  LogPen lp;
  ASSERT_TRUE(get_object(pen, lp));
  EXPECT_EQ(lp.style, pen_style::dash);
  EXPECT_EQ(lp.width.x, 3);
  EXPECT_EQ(lp.color, red);
  const std::uint32_t dashes[] = {4, 2};
  const Handle ext = ext_create_pen(pen_style::geometric | pen_style::userstyle | pen_style::endcap_flat, 6, blue, dashes);
  ExtLogPen elp;
  ASSERT_TRUE(get_object(ext, elp));
  EXPECT_EQ(elp.style_entries, std::vector<std::uint32_t>(dashes, dashes + 2));
  EXPECT_FALSE(get_object(ext, lp));
  EXPECT_FALSE(ext_create_pen(pen_style::cosmetic | pen_style::solid, 4, blue, {}));  // cosmetic pens are 1 wide
  const Handle brush = create_hatch_brush(hatch_style::cross, green);
  LogBrush lb;
  ASSERT_TRUE(get_object(brush, lb));
  EXPECT_EQ(lb.style, brush_style::hatched);
  EXPECT_EQ(lb.hatch, hatch_style::cross);
  EXPECT_FALSE(get_object(pen, lb));
  EXPECT_FALSE(create_hatch_brush(6, green));
  for (Handle h : {pen, ext, brush}) EXPECT_TRUE(delete_object(h));
  EXPECT_FALSE(get_object(pen, lp));  // a stale handle reads nothing
  // A bitmap selected into a context cannot be deleted until deselected, nor selected twice.
  MemDc a(4, 4, 1);
  const Hdc other = create_compatible_dc({});
  EXPECT_FALSE(dc_from(other)->select_object(a.bitmap));
  EXPECT_FALSE(delete_object(a.bitmap));
  delete_dc(other);
}

TEST(Blit, TransparentBlitSkipsTheKeyColour) {
  MemDc src(3, 1, 24), dst(3, 1, 24);
  const ColorRef row[3] = {red, green, blue};
  for (int x = 0; x < 3; ++x) put_pixel_value(*src.bm, x, 0, pixel_of_color(*src.bm, row[x]));
  ASSERT_TRUE(dst.dc->transparent_blt(0, 0, 3, 1, &*src.dc, 0, 0, 3, 1, green));
  EXPECT_EQ(px(dst, 0, 0), red);
  EXPECT_EQ(px(dst, 1, 0), black);
  EXPECT_EQ(px(dst, 2, 0), blue);
}

TEST(Blit, ClipRegionLimitsTheBlit) {
  MemDc dst(10, 1, 1);
  const Handle rgn = create_rect_rgn(2, 0, 5, 1);
  dst.dc->select_clip_rgn(rgn);
  delete_object(rgn);  // the context keeps its own copy
  ASSERT_TRUE(dst.dc->pat_blt(0, 0, 10, 1, rop::whiteness));
  for (int x = 0; x < 10; ++x) EXPECT_EQ(int(get_pixel_value(*dst.bm, x, 0)), x >= 2 && x < 5) << x;
}

TEST(Blit, BlitOntoItselfReadsTheOriginalPixels) {
  MemDc m(8, 1, 1);
  stripes(m);
  ASSERT_TRUE(m.dc->bit_blt(1, 0, 7, 1, &*m.dc, 0, 0, rop::srccopy));
  for (int x = 1; x < 8; ++x) EXPECT_EQ(int(get_pixel_value(*m.bm, x, 0)), (x - 1) % 2 == 0 ? 1 : 0) << x;
}

// A 4x2 bottom-up 1-bit DIB with colours red (0) and blue (1).
std::vector<std::uint8_t> small_dib() {
  std::vector<std::uint8_t> d(40 + 8 + 8, 0);
  d[0] = 40;
  d[4] = 4;
  d[8] = 2;
  d[12] = 1;
  d[14] = 1;
  d[32] = 2;
  d[40] = 0, d[41] = 0, d[42] = 255;  // red (B, G, R)
  d[44] = 255, d[45] = 0, d[46] = 0;  // blue
  d[48] = 0xA0;  // bottom row: 1 0 1 0
  d[52] = 0x50;  // top row: 0 1 0 1
  return d;
}

TEST(Blit, StretchDibBitsUsesTheDibsColoursAndBottomUpRows) {
  MemDc dst(4, 2, 24);
  const auto dib = small_dib();
  EXPECT_EQ(dst.dc->stretch_dib_bits(0, 0, 4, 2, 0, 0, 4, 2, dib, rop::srccopy), 2);
  EXPECT_EQ(px(dst, 0, 0), red);
  EXPECT_EQ(px(dst, 1, 0), blue);
  EXPECT_EQ(px(dst, 0, 1), blue);
  // Onto a monochrome page the colours are matched to black and white.
  MemDc mono(4, 2, 1);
  EXPECT_EQ(mono.dc->stretch_dib_bits(0, 0, 4, 2, 0, 0, 4, 2, dib, rop::srccopy), 2);
  // A header that claims more bits than it holds fails, drawing nothing.
  auto cut = dib;
  cut.resize(50);
  EXPECT_EQ(dst.dc->stretch_dib_bits(0, 0, 4, 2, 0, 0, 4, 2, cut, rop::srccopy), 0);
}

TEST(Blit, GreyPagesKeepLuminance) {
  DeviceInfo d;
  d.width = 16;
  d.height = 4;
  const Hdc page = create_raster_dc(d, PixelFormat::grey8);
  Dc& dc = *dc_from(page);
  EXPECT_EQ(dc.get_device_caps(caps::bitspixel), 8);
  EXPECT_EQ(dc.get_pixel(0, 0), white);
  const Handle brush = create_solid_brush(rgb(100, 150, 200));
  ASSERT_TRUE(dc.fill_rect({0, 0, 8, 4}, brush));
  // 0.299 R + 0.587 G + 0.114 B
  EXPECT_EQ(get_pixel_value(*dc.target(), 3, 3), 141u);
  // A monochrome source takes the page's text and background colours as greys.
  MemDc src(8, 1, 1);
  stripes(src);
  dc.set_text_color(rgb(64, 64, 64));
  ASSERT_TRUE(dc.bit_blt(8, 0, 8, 1, &*src.dc, 0, 0, rop::srccopy));
  EXPECT_EQ(get_pixel_value(*dc.target(), 8, 0), 255u);
  EXPECT_EQ(get_pixel_value(*dc.target(), 9, 0), 64u);
  // Colour sources become grey.
  MemDc col(1, 1, 24);
  put_pixel_value(*col.bm, 0, 0, pixel_of_color(*col.bm, red));
  ASSERT_TRUE(dc.bit_blt(15, 3, 1, 1, &*col.dc, 0, 0, rop::srccopy));
  EXPECT_EQ(get_pixel_value(*dc.target(), 15, 3), 76u);
  delete_dc(page);
  delete_object(brush);
}

TEST(Blit, SolidBrushesAreDitheredOnMonochromePages) {
  MemDc m(16, 16, 1);
  auto whites = [&](int x0, int y0) {
    int n = 0;
    for (int y = y0; y < y0 + 8; ++y)
      for (int x = x0; x < x0 + 8; ++x) n += int(get_pixel_value(*m.bm, x, y));
    return n;
  };
  for (auto [c, want] : {std::pair{rgb(128, 128, 128), 32}, {black, 0}, {white, 64}, {rgb(64, 64, 64), 16}}) {
    const Handle b = create_solid_brush(c);
    ASSERT_TRUE(m.dc->fill_rect({0, 0, 16, 16}, b));
    EXPECT_EQ(whites(0, 0), want) << std::hex << c;
    EXPECT_EQ(whites(3, 5), want) << std::hex << c;  // any 8x8 window of the tiling
    delete_object(b);
  }
  // Pens take the nearest of black and white.
  const Handle pen = create_pen(pen_style::solid, 1, rgb(100, 100, 100));
  m.dc->select_object(pen);
  m.dc->move_to(0, 0);
  m.dc->line_to(16, 0);
  for (int x = 0; x < 16; ++x) EXPECT_EQ(get_pixel_value(*m.bm, x, 0), 0u);
  m.dc->select_object(get_stock_object(StockObject::black_pen));
  delete_object(pen);
}

TEST(Blit, BadArguments) {
  MemDc dst(4, 4, 24);
  // A source operation without a source fails; a null context is refused.
  EXPECT_FALSE(dst.dc->bit_blt(0, 0, 4, 4, nullptr, 0, 0, rop::srccopy));
  EXPECT_FALSE(dst.dc->pat_blt(0, 0, 4, 4, rop::srccopy));
  EXPECT_TRUE(dst.dc->pat_blt(0, 0, 0, 4, rop::patcopy));  // empty: nothing to do
  // Extreme rectangles: nothing on the page, and no overflow on the way.
  MemDc src(4, 4, 24);
  EXPECT_TRUE(dst.dc->pat_blt(INT32_MAX, 0, INT32_MAX, 4, rop::patcopy));
  EXPECT_TRUE(dst.dc->stretch_blt(INT32_MIN, INT32_MIN, INT32_MIN, INT32_MAX, &*src.dc, INT32_MAX, 0, INT32_MIN, 4,
                                  rop::srccopy));
  EXPECT_TRUE(dst.dc->rectangle(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX));
  EXPECT_FALSE(create_bitmap(0, 4, 1, 1, {}));
  EXPECT_FALSE(create_bitmap(4, -4, 1, 1, {}));
  EXPECT_FALSE(create_bitmap(1 << 20, 1 << 20, 1, 24, {}));
  const std::uint8_t few[2] = {0, 0};
  EXPECT_FALSE(create_bitmap(16, 4, 1, 1, few));  // 4 rows need 8 bytes
  EXPECT_FALSE(create_compatible_bitmap(Hdc{12345}, 4, 4));
}

}  // namespace
}  // namespace tessara::gdi
