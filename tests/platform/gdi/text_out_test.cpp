// Text output into raster contexts: opaque cells, alignment, rotation,
// caller advances, glyph indices, clipping, underline, and a PNG of it all.
#include <gtest/gtest.h>

#include "platform/gdi/font_object.h"
#include "platform/gdi/png_out.h"
#include "platform/gdi/raster.h"
#include "tests/platform/gdi/gdi_test_util.h"
#include "tests/support/test_support.h"

namespace tessara::gdi {
namespace {

using testing::DcGuard;

// The background colour differs from the black text and the white page, so ink_of can tell cell
// pixels from glyph pixels.
constexpr ColorRef blue = rgb(0, 0, 255);

// The huge and negative start values let the first matching pixel set all four edges. A count of
// zero means nothing matched.
struct Ink {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1, count = 0;  // right/bottom inclusive
  bool any() const { return count > 0; }
};

// Scans the area pixel by pixel with exclusive right and bottom edges, growing the inclusive
// bounding box of every pixel equal to c.
Ink ink_of(Dc& dc, ColorRef c, Rect area) {
  Ink k;
  for (int y = area.top; y < area.bottom; ++y)
    for (int x = area.left; x < area.right; ++x)
      if (dc.get_pixel(x, y) == c) {
        k.left = std::min(k.left, x), k.right = std::max(k.right, x);
        k.top = std::min(k.top, y), k.bottom = std::max(k.bottom, y);
        ++k.count;
      }
  return k;
}

// The fixture draws on a 400x300 rgb24 page at 300 dpi with Liberation Sans selected. real_ is the
// same font realised at the device resolution, so the extents and metrics the tests expect match
// what was drawn.
class TextOut : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceInfo d;
    d.dpi_x = d.dpi_y = 300;
    d.width = 400;
    d.height = 300;
    dc_ = std::make_unique<DcGuard>(create_raster_dc(d, PixelFormat::rgb24));
    ASSERT_TRUE(dc_->h);
    font_ = make_font(0);
    ASSERT_TRUE(font_);
    dc().select_object(font_);
    real_ = object_as<FontObject>(font_)->realize(300, 300);
    ASSERT_TRUE(real_);
  }
  // The system font is selected back before any deletion, so no deleted font is still selected in
  // the context.
  void TearDown() override {
    dc().select_object(get_stock_object(StockObject::system_font));
    for (Handle h : extra_) delete_object(h);
    delete_object(font_);
  }
  Handle make_font(int escapement, bool underline = false, bool strike_out = false) {
    LogFont lf;
    lf.height = -40;
    lf.escapement = lf.orientation = escapement;
    lf.underline = underline;
    lf.strike_out = strike_out;
    lf.face_name = "Liberation Sans";
    const Handle h = create_font_indirect(lf);
    // Only variant fonts are kept in extra_. The plain font is font_, which TearDown deletes on
    // its own.
    if (escapement || underline || strike_out) extra_.push_back(h);
    return h;
  }
  Dc& dc() { return **dc_; }
  Rect all() const { return {0, 0, 400, 300}; }

  std::unique_ptr<DcGuard> dc_;
  Handle font_;
  std::vector<Handle> extra_;
  FontPtr real_;
};

// In the default opaque mode the cell is the advance width by ascent plus descent, hanging from
// the reference point. The top-left is 10,10, so the inclusive bottom row is 10 + ascent + descent
// - 1.
TEST_F(TextOut, OpaqueCellCoversAdvanceTimesHeight) {
  dc().set_bk_color(blue);
  ASSERT_EQ(dc().get_bk_mode(), bk_mode::opaque);
  ASSERT_TRUE(dc().text_out_w(10, 10, u"Ix"));
  const std::int32_t w = real_->text_extent(u"Ix").cx;
  const TextMetric& tm = real_->text_metric();
  const Ink cell = ink_of(dc(), blue, all());
  EXPECT_EQ(cell.left, 10);
  EXPECT_EQ(cell.top, 10);
  EXPECT_EQ(cell.right, 10 + w - 1);
  EXPECT_EQ(cell.bottom, 10 + tm.ascent + tm.descent - 1);
  const Ink text = ink_of(dc(), black, all());
  ASSERT_TRUE(text.any());
  // The letters sit on the baseline, inside the cell.
  EXPECT_EQ(text.bottom, 10 + tm.ascent - 1);
  EXPECT_GE(text.left, 10);
  EXPECT_LE(text.right, 10 + w - 1);
}

TEST_F(TextOut, TransparentModeDrawsOnlyTheGlyphs) {
  dc().set_bk_color(blue);
  dc().set_bk_mode(bk_mode::transparent);
  ASSERT_TRUE(dc().text_out_w(10, 10, u"Hello"));
  EXPECT_FALSE(ink_of(dc(), blue, all()).any());
  EXPECT_TRUE(ink_of(dc(), black, all()).any());
}

TEST_F(TextOut, AlignmentAndCurrentPosition) {
  dc().set_bk_mode(bk_mode::transparent);
  // Right plus baseline makes 200,100 the right end of the run on the baseline, so the ink ends
  // left of column 200 and rows 99 and above hold the letters.
  dc().set_text_align(text_align::right | text_align::baseline);
  ASSERT_TRUE(dc().text_out_w(200, 100, u"HH"));
  const Ink k = ink_of(dc(), black, all());
  EXPECT_LT(k.right, 200);
  EXPECT_EQ(k.bottom, 99);  // H ends on the baseline
  EXPECT_GT(k.left, 200 - real_->text_extent(u"HH").cx - 1);
  // Update-current-position: the text starts at the current position and moves it.
  dc().set_text_align(text_align::updatecp | text_align::top);
  dc().move_to(20, 150);
  ASSERT_TRUE(dc().text_out_w(999, 999, u"H"));
  Point cp;
  dc().get_current_position(cp);
  EXPECT_EQ(cp, (Point{20 + real_->char_advance(U'H'), 150}));
}

// An escapement of 900 is in tenths of a degree: 90 degrees.
TEST_F(TextOut, EscapementTurnsTheTextCounterClockwise) {
  const Handle up = make_font(900);
  dc().select_object(up);
  dc().set_bk_mode(bk_mode::transparent);
  ASSERT_TRUE(dc().text_out_w(100, 250, u"HHHH"));
  const Ink k = ink_of(dc(), black, all());
  ASSERT_TRUE(k.any());
  // The run goes up from the reference point; with top alignment the cells
  // hang to the right of it.
  EXPECT_LT(k.top, 250 - 80);
  EXPECT_LE(k.bottom, 250);
  EXPECT_GE(k.left, 100);
  EXPECT_LT(k.right - k.left, k.bottom - k.top);
  dc().select_object(font_);
}

TEST_F(TextOut, CallerAdvancesAndGlyphIndices) {
  dc().set_bk_mode(bk_mode::transparent);
  const std::int32_t dx[] = {150, 10};
  ASSERT_TRUE(dc().ext_text_out_w(10, 10, 0, nullptr, u"II", dx));
  const Ink first = ink_of(dc(), black, {0, 0, 100, 300});
  const Ink second = ink_of(dc(), black, {100, 0, 400, 300});
  ASSERT_TRUE(first.any() && second.any());
  EXPECT_EQ(second.left - first.left, 150);
  // Too short an advance array is refused.
  EXPECT_FALSE(dc().ext_text_out_w(10, 10, 0, nullptr, u"III", std::span(dx, 2)));
  // Glyph-index mode draws the same pixels as characters.
  DeviceInfo d = dc().device();
  // A second context on the same device keeps the glyph-index drawing separate, so both ink counts
  // cover the same band.
  DcGuard other(create_raster_dc(d, PixelFormat::rgb24));
  other->select_object(font_);
  other->set_bk_mode(bk_mode::transparent);
  const auto g = real_->glyph_indices(u"Wave");
  // The glyph indices are carried as UTF-16 code units, and eto::glyph_index makes them be used
  // without any character mapping.
  ASSERT_TRUE(other->ext_text_out_w(10, 100, eto::glyph_index, nullptr, std::u16string(g.begin(), g.end()), {}));
  ASSERT_TRUE(dc().text_out_w(10, 100, u"Wave"));
  const Ink a = ink_of(dc(), black, {0, 90, 400, 300});
  const Ink b = ink_of(*other, black, {0, 90, 400, 300});
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.left, b.left);
  EXPECT_EQ(a.right, b.right);
  other->select_object(get_stock_object(StockObject::system_font));
}

// text_out_w reorders the Hebrew pair, so it must match the glyph-index run in visual order.
// eto::ignorelanguage skips the reordering, so its row must differ.
TEST_F(TextOut, RightToLeftTextIsDrawnInDisplayOrder) {
  ASSERT_TRUE(real_->has_glyph(U'\u05D0') && real_->has_glyph(U'\u05D1'));
  dc().set_bk_mode(bk_mode::transparent);
  // Alef then bet, read right to left: bet is drawn first, at the left.
  ASSERT_TRUE(dc().text_out_w(10, 10, u"\u05D0\u05D1"));
  const std::u16string visual{char16_t(real_->glyph_index(U'\u05D1')), char16_t(real_->glyph_index(U'\u05D0'))};
  ASSERT_TRUE(dc().ext_text_out_w(10, 100, eto::glyph_index, nullptr, visual, {}));
  ASSERT_TRUE(dc().ext_text_out_w(10, 200, eto::ignorelanguage, nullptr, u"\u05D0\u05D1", {}));
  // For each column that has black in a 60-row band, records the column once. This gives a
  // left-to-right profile of the drawn glyphs.
  auto row_of = [&](int top) {
    std::vector<int> cols;
    for (int x = 0; x < 200; ++x)
      for (int y = top; y < top + 60; ++y)
        if (dc().get_pixel(x, y) == black) {
          cols.push_back(x);
          break;
        }
    return cols;
  };
  EXPECT_EQ(row_of(10), row_of(100));
  EXPECT_NE(row_of(10), row_of(200));
}

// Even in transparent mode, eto::opaque fills the rectangle with the background colour, and
// eto::clipped stops the five W glyphs at column 39.
TEST_F(TextOut, ClippingAndOpaqueRectangle) {
  dc().set_bk_mode(bk_mode::transparent);
  dc().set_bk_color(blue);
  const Rect r{10, 10, 40, 60};
  ASSERT_TRUE(dc().ext_text_out_w(10, 10, eto::clipped | eto::opaque, &r, u"WWWWW", {}));
  const Ink k = ink_of(dc(), black, all());
  ASSERT_TRUE(k.any());
  EXPECT_LE(k.right, 39);
  const Ink bg = ink_of(dc(), blue, all());
  EXPECT_EQ(bg.left, 10);
  EXPECT_EQ(bg.right, 39);
  EXPECT_EQ(bg.bottom, 59);
}

// Decoration positions are offsets from the baseline at y = 100. A negative strike-out position
// puts that line above it.
TEST_F(TextOut, UnderlineAndStrikeOutSpanTheText) {
  const Handle ul = make_font(0, true, true);
  dc().select_object(ul);
  dc().set_bk_mode(bk_mode::transparent);
  dc().set_text_align(text_align::baseline);
  ASSERT_TRUE(dc().text_out_w(10, 100, u"a  b"));
  auto real = object_as<FontObject>(ul)->realize(300, 300);
  const auto dm = real->decoration_metrics();
  const int w = real->text_extent(u"a  b").cx;
  ASSERT_LT(dm.strikeout_position, 0);
  for (const int y : {100 + dm.underline_position, 100 + dm.strikeout_position}) {
    // Both lines must run exactly over the advance width, including the two spaces, and stop one
    // pixel either side.
    for (int x = 10; x < 10 + w; ++x) ASSERT_EQ(dc().get_pixel(x, y), black) << x << "," << y;
    EXPECT_EQ(dc().get_pixel(10 + w, y), white);
    EXPECT_EQ(dc().get_pixel(9, y), white);
  }
  dc().select_object(font_);
}

TEST_F(TextOut, SingleByteTextUsesTheFontsCodePage) {
  dc().set_bk_mode(bk_mode::transparent);
  // The narrow call converts its bytes through the font's code page. Matching ink against the wide
  // call shows the last byte became the same letter.
  ASSERT_TRUE(dc().text_out_a(10, 10, "caf\xE9"));
  ASSERT_TRUE(dc().text_out_w(10, 100, u"caf\u00E9"));
  const Ink a = ink_of(dc(), black, {0, 0, 400, 90});
  const Ink b = ink_of(dc(), black, {0, 90, 400, 300});
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.right, b.right);
}

TEST(TextOutPage, MonochromePageAndPicture) {
  // A picture of rotated and opaque text for a person to look at.
  DeviceInfo d;
  d.dpi_x = d.dpi_y = 300;
  d.width = 600;
  d.height = 600;
  DcGuard dc(create_raster_dc(d, PixelFormat::rgb24));
  std::vector<Handle> fonts;
  // Escapements 0, 300, 900, 1800 and 2700 are 0, 30, 90, 180 and 270 degrees. Only the unturned
  // font is underlined.
  for (int esc : {0, 300, 900, 1800, 2700}) {
    LogFont lf;
    lf.height = -36;
    lf.escapement = lf.orientation = esc;
    lf.face_name = "Liberation Serif";
    lf.underline = esc == 0;
    fonts.push_back(create_font_indirect(lf));
  }
  dc->set_bk_color(rgb(255, 255, 160));
  dc->select_object(fonts[0]);
  EXPECT_TRUE(dc->text_out_w(20, 20, u"Opaque cells, underlined"));
  dc->set_bk_mode(bk_mode::transparent);
  dc->set_text_color(rgb(200, 0, 0));
  // All four turned runs start from the page centre, so they fan out around one point.
  const Point at[] = {{300, 300}, {300, 300}, {300, 300}, {300, 300}};
  for (int i = 1; i < 5; ++i) {
    dc->select_object(fonts[std::size_t(i)]);
    EXPECT_TRUE(dc->text_out_w(at[i - 1].x, at[i - 1].y, u"Turned text"));
  }
  dc->select_object(get_stock_object(StockObject::system_font));
  for (Handle h : fonts) delete_object(h);
  const tessara::test::TempDir pictures;
  // The picture is written into a temporary directory at 300 dpi.
  ASSERT_TRUE(write_png(*dc->target(), pictures.path() / "gdi_text.png", 300));
  // The same text on a 1-bit page draws black pixels only where glyphs are.
  DcGuard mono(create_raster_dc(d, PixelFormat::mono1));
  mono->set_bk_mode(bk_mode::transparent);
  EXPECT_TRUE(mono->text_out_w(20, 20, u"Mono"));
  int ink = 0;
  // Counts black pixels in the band where the one-bit page drew Mono, expecting more than 50 of
  // them.
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 300; ++x) ink += mono->get_pixel(x, y) == black;
  EXPECT_GT(ink, 50);
}

}  // namespace
}  // namespace tessara::gdi
