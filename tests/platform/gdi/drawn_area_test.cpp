// Reading back what a page holds under an area: raster contexts of every
// depth from their bitmap, recording contexts from the mirror they keep,
// which must follow the recording through reads taken between calls.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/gdi/drawn_area.h"
#include "platform/gdi/emf_record_dc.h"
#include "platform/gdi/font_object.h"
#include "tests/platform/gdi/gdi_test_util.h"

namespace tessara::gdi {
namespace {

using testing::DcGuard;

constexpr std::uint32_t kWhite = 0xFFFFFF, kBlack = 0, kRed = 0xFF0000, kBlue = 0x0000FF;

void fill(Dc& dc, const Rect& r, ColorRef c) {
  const Handle b = create_solid_brush(c);
  dc.fill_rect(r, b);
  delete_object(b);
}

TEST(DrawnArea, RasterPagesOfEveryDepthReadAsColoursWithPaperBeyondThePage) {
  for (PixelFormat format : {PixelFormat::mono1, PixelFormat::grey8, PixelFormat::rgb24}) {
    SCOPED_TRACE(int(format));
    DcGuard page{create_raster_dc(device_for_page(1000, 1000, 100, 100, format), format)};
    fill(*page, {0, 0, 30, 20}, black);
    if (format == PixelFormat::rgb24) fill(*page, {50, 0, 60, 10}, rgb(255, 0, 0));
    // Over the top-left corner: 10 columns and 5 rows lie off the page.
    std::vector<std::uint32_t> px;
    ASSERT_TRUE(read_drawn_area(page.h, {-10, -5, 70, 30}, px));
    ASSERT_EQ(px.size(), 80u * 35u);
    auto at = [&](int x, int y) { return px[std::size_t(y + 5) * 80 + std::size_t(x + 10)]; };
    EXPECT_EQ(at(-1, 3), kWhite);
    EXPECT_EQ(at(3, -1), kWhite);
    EXPECT_EQ(at(0, 0), kBlack);
    EXPECT_EQ(at(29, 19), kBlack);
    EXPECT_EQ(at(30, 19), kWhite);
    EXPECT_EQ(at(29, 20), kWhite);
    if (format == PixelFormat::rgb24) {
      EXPECT_EQ(at(55, 5), kRed);
    }
  }
  // No page to read: an information context, and an empty area.
  DcGuard info{create_info_dc(device_for_page(1000, 1000, 100, 100, PixelFormat::rgb24))};
  std::vector<std::uint32_t> px;
  EXPECT_FALSE(read_drawn_area(info.h, {0, 0, 10, 10}, px));
  DcGuard page{create_raster_dc(device_for_page(1000, 1000, 100, 100, PixelFormat::rgb24), PixelFormat::rgb24)};
  EXPECT_FALSE(read_drawn_area(page.h, {5, 5, 5, 10}, px));
}

// The same calls made on a raster page and on a recording, the recording
// read back after every step: each read shows the page drawn so far, with
// the state set in earlier steps (brush, map mode, saved states, clip, font
// and colours) carried into the records played since the last read.
TEST(DrawnArea, ARecordingReadBetweenCallsFollowsTheDrawingWithItsState) {
  const DeviceInfo dev = device_for_page(8000, 6000, 100, 100, PixelFormat::rgb24);
  DcGuard direct{create_raster_dc(dev, PixelFormat::rgb24)};
  DcGuard rec{create_enh_metafile(dev, nullptr)};
  ASSERT_TRUE(rec.h);
  std::vector<Handle> made;
  auto keep = [&](Handle h) {
    made.push_back(h);
    return h;
  };
  const Handle red_brush = keep(create_solid_brush(rgb(255, 0, 0)));
  LogFont lf;
  lf.face_name = "DejaVu Sans";
  lf.height = -60;
  const Handle font = keep(create_font_indirect(lf));
  struct step {
    const char* what;
    std::function<void(Dc&)> draw;
    bool text = false;
  };
  const std::vector<step> steps = {
      {"red brush, no pen", [&](Dc& dc) { dc.select_object(red_brush); dc.select_object(get_stock_object(StockObject::null_pen)); }},
      {"a box", [](Dc& dc) { dc.rectangle(20, 20, 120, 80); }},
      {"saved, then tenths of a millimetre",
       [](Dc& dc) { dc.save_dc(); dc.set_map_mode(map_mode::lometric); dc.set_viewport_org({0, 400}, nullptr); }},
      {"a box in tenths of a millimetre", [](Dc& dc) { dc.rectangle(254, 254, 508, 0); }},
      {"back to pixels, clipped", [](Dc& dc) { dc.restore_dc(-1); dc.intersect_clip_rect(400, 400, 450, 450); }},
      {"a clipped box", [](Dc& dc) { dc.rectangle(380, 380, 500, 500); }},
      {"a font and blue text colour",
       [&](Dc& dc) { dc.select_object(font); dc.set_text_color(rgb(0, 0, 255)); dc.set_bk_mode(bk_mode::transparent); dc.select_clip_rgn({}); }},
      {"text", [](Dc& dc) { dc.text_out_w(20, 150, u"Mirror"); }, true},
      {"a black box over the text", [](Dc& dc) { dc.select_object(get_stock_object(StockObject::black_brush)); dc.rectangle(40, 160, 90, 190); }},
  };
  std::vector<std::uint32_t> px, drawn;
  const Rect whole{0, 0, dev.width, dev.height};
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    s.draw(*direct);
    s.draw(*rec);
    ASSERT_TRUE(read_drawn_area(rec.h, whole, px));
    ASSERT_TRUE(read_drawn_area(direct.h, whole, drawn));
    long differ = 0, blue_direct = 0, blue_both = 0;
    for (std::int32_t y = 0; y < dev.height; ++y)
      for (std::int32_t x = 0; x < dev.width; ++x) {
        const std::size_t i = std::size_t(y) * std::size_t(dev.width) + std::size_t(x);
        const std::uint32_t want = drawn[i], got = px[i];
        differ += want != got;
        blue_direct += want == kBlue;
        blue_both += want == kBlue && got == kBlue;
      }
    if (s.text) {
      // Glyphs may fall a pixel apart; the ink is the same.
      EXPECT_GT(blue_direct, 300);
      EXPECT_GE(blue_both, blue_direct * 95 / 100);
    } else {
      EXPECT_EQ(differ, blue_direct - blue_both) << "pixels that differ outside the text";
    }
  }
  // The boxes where the state put them.
  auto at = [&](int x, int y) { return px[std::size_t(y) * std::size_t(dev.width) + std::size_t(x)]; };
  EXPECT_EQ(at(70, 50), kRed);
  EXPECT_EQ(at(150, 350), kRed);
  EXPECT_EQ(at(150, 290), kWhite);
  EXPECT_EQ(at(420, 420), kRed);
  EXPECT_EQ(at(390, 390), kWhite);
  EXPECT_EQ(at(60, 175), kBlack);
  const auto emf = close_enh_metafile(rec.h);
  rec.h = {};
  EXPECT_FALSE(emf.empty());
  for (Handle h : made) delete_object(h);
}

// A 600-dpi recording is mirrored at 300 dpi: each device pixel reads the
// mirror pixel it falls in, so edges on even pixels stay exact, and the
// area may run off the page.
TEST(DrawnArea, AFineRecordingIsReadFromACoarserMirror) {
  const DeviceInfo dev = device_for_page(2000, 1000, 600, 600, PixelFormat::rgb24);
  DcGuard rec{create_enh_metafile(dev, nullptr)};
  fill(*rec, {100, 100, 300, 200}, black);
  std::vector<std::uint32_t> px;
  const Rect area{dev.width - 1000, 90, dev.width + 10, 210};
  fill(*rec, {dev.width - 20, 150, dev.width, 160}, rgb(0, 0, 255));
  ASSERT_TRUE(read_drawn_area(rec.h, {90, 90, 310, 210}, px));
  auto at = [&](int x, int y) { return px[std::size_t(y - 90) * 220 + std::size_t(x - 90)]; };
  for (auto [x, y, want] : {std::tuple{99, 150, kWhite}, {100, 150, kBlack}, {299, 199, kBlack}, {300, 150, kWhite},
                            {150, 99, kWhite}, {150, 200, kWhite}})
    EXPECT_EQ(at(x, y), want) << x << "," << y;
  ASSERT_TRUE(read_drawn_area(rec.h, area, px));
  ASSERT_EQ(px.size(), std::size_t(area.width()) * std::size_t(area.height()));
  auto far = [&](int x, int y) { return px[std::size_t(y - area.top) * std::size_t(area.width()) + std::size_t(x - area.left)]; };
  EXPECT_EQ(far(dev.width - 1, 155), kBlue);
  EXPECT_EQ(far(dev.width + 5, 155), kWhite);
  // Not a recording: nothing to read.
  EXPECT_FALSE(read_recorded_area({}, area, px));
}

// Each sheet's mirror starts on white paper, though the page bitmap of the
// sheet before may serve again.
TEST(DrawnArea, ANewRecordingDoesNotSeeTheSheetBefore) {
  const DeviceInfo dev = device_for_page(1000, 1000, 100, 100, PixelFormat::rgb24);
  std::vector<std::uint32_t> px;
  for (int sheet = 0; sheet < 3; ++sheet) {
    SCOPED_TRACE(sheet);
    DcGuard rec{create_enh_metafile(dev, nullptr)};
    ASSERT_TRUE(read_drawn_area(rec.h, {0, 0, 40, 40}, px));
    for (std::uint32_t p : px) ASSERT_EQ(p, kWhite);
    fill(*rec, {0, 0, 40, 40}, black);
    ASSERT_TRUE(read_drawn_area(rec.h, {0, 0, 40, 40}, px));
    EXPECT_EQ(px[0], kBlack);
    close_enh_metafile(rec.h);
    rec.h = {};
  }
}

}  // namespace
}  // namespace tessara::gdi
