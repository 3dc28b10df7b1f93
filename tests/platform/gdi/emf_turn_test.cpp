// A recorded page turned a half turn: played back, it is the plain page's
// pixels turned, for every kind of record a page holds (fills, lines,
// text, bitmaps, clip regions, clip paths), in our own player and in an
// independent one; a page that sets its own mapping is left alone.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/gdi/dib.h"
#include "platform/gdi/emf_record_dc.h"
#include "platform/gdi/emf_turn.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/metafile_dc_sink.h"
#include "platform/gdi/objects.h"
#include "tests/platform/gdi/gdi_test_util.h"
#include "tests/support/test_support.h"

namespace tessara::gdi {
namespace {

using testing::DcGuard;

constexpr ColorRef red = rgb(255, 0, 0), blue = rgb(0, 0, 255), green = rgb(0, 160, 0);

// 4 x 3 inches at 100 dpi: 400 x 300 pixels.
DeviceInfo sheet() { return device_for_page(4000, 3000, 100, 100, PixelFormat::rgb24); }

// Everything in the page's top-left half, none of it symmetric.
std::vector<std::uint8_t> record_page(bool with_mapping = false) {
  const Rect frame{0, 0, 10160, 7620};
  Hdc rec = create_enh_metafile(sheet(), &frame);
  Dc& dc = *dc_from(rec);
  std::vector<Handle> made;
  auto keep = [&](Handle h) {
    made.push_back(h);
    return h;
  };
  if (with_mapping) dc.set_map_mode(map_mode::lometric);
  dc.select_object(get_stock_object(StockObject::null_pen));
  dc.select_object(keep(create_solid_brush(red)));
  dc.rectangle(10, 10, 90, 40);
  dc.select_object(keep(create_pen(pen_style::solid, 3, blue)));
  dc.move_to(10, 60);
  dc.line_to(150, 90);
  const Point tri[] = {{160, 10}, {190, 10}, {160, 70}};
  dc.select_object(keep(create_solid_brush(green)));
  dc.polygon(tri);
  // A clip region of two boxes, in device units, over a wide fill.
  dc.save_dc();
  auto two = std::make_shared<Region>();
  Region a, b;
  a.set_rect({20, 110, 50, 130});
  b.set_rect({70, 120, 120, 150});
  two->combine(a, &b, region::rgn_or);
  const Handle clip = register_object(two);
  dc.select_clip_rgn(clip);
  delete_object(clip);
  dc.select_object(keep(create_solid_brush(blue)));
  dc.rectangle(0, 100, 200, 160);
  dc.restore_dc(-1);
  // A clip made from outlines: a triangle and a box, intersected.
  dc.save_dc();
  FigureSet layers[2];
  layers[0].points = {{220, 10}, {320, 10}, {220, 110}};
  layers[0].counts = {3};
  layers[1].points = {{200, 0}, {260, 0}, {260, 120}, {200, 120}};
  layers[1].counts = {4};
  auto shape = std::make_shared<Region>();
  shape->set_rect({220, 10, 260, 110});
  const Handle outline = register_object(shape);
  EXPECT_NE(record_clip_outline(rec, outline, layers), region::error);
  delete_object(outline);
  dc.select_object(keep(create_solid_brush(red)));
  dc.rectangle(200, 0, 340, 130);
  dc.restore_dc(-1);
  // A bitmap, 2 x 2 pixels stretched to 40 x 40, and text.
  auto bm = make_bitmap(2, 2, 24);
  bm->row(0)[2] = 255;  // top-left red
  bm->row(1)[4] = 160;  // bottom-right green
  dc.stretch_dib_bits(20, 170, 40, 40, 0, 0, 2, 2, packed_dib_from_bitmap(*bm), rop::srccopy);
  LogFont lf;
  lf.face_name = "Arial";
  lf.height = -30;
  dc.select_object(keep(create_font_indirect(lf)));
  dc.set_bk_mode(bk_mode::transparent);
  dc.set_text_color(black);
  dc.text_out_w(80, 170, u"Turn me");
  dc.select_object(get_stock_object(StockObject::black_pen));
  dc.select_object(get_stock_object(StockObject::white_brush));
  dc.select_object(get_stock_object(StockObject::system_font));
  for (Handle h : made) delete_object(h);
  return close_enh_metafile(rec);
}

std::vector<ColorRef> play(const std::vector<std::uint8_t>& emf, bool turn_after) {
  DcGuard out{create_raster_dc(sheet(), PixelFormat::rgb24)};
  EXPECT_TRUE(play_enh_metafile(out.h, emf, {}).ok);
  if (turn_after) turn_half(*out->target());
  std::vector<ColorRef> px;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) px.push_back(out->get_pixel(x, y));
  return px;
}

// Pixels of `want` that are not white and have no pixel of the same colour
// within one pixel in `got`.
int unmatched(const std::vector<ColorRef>& want, const std::vector<ColorRef>& got, int& inked) {
  int n = 0;
  inked = 0;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) {
      const ColorRef c = want[std::size_t(y * 400 + x)];
      if (c == white) continue;
      ++inked;
      bool found = false;
      for (int dy = -1; dy <= 1 && !found; ++dy)
        for (int dx = -1; dx <= 1 && !found; ++dx) {
          const int tx = x + dx, ty = y + dy;
          found = tx >= 0 && ty >= 0 && tx < 400 && ty < 300 && got[std::size_t(ty * 400 + tx)] == c;
        }
      n += !found;
    }
  return n;
}

TEST(EmfTurn, APageTurnedPlaysAsItsPixelsTurned) {
  const std::vector<std::uint8_t> emf = record_page();
  ASSERT_FALSE(emf.empty());
  const std::vector<std::uint8_t> turned = turn_emf_half(emf);
  ASSERT_FALSE(turned.empty());
  const auto header = read_emf_header(turned);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->bytes, turned.size());
  // The drawing's bounds moved to the other corner with it.
  const auto plain_header = read_emf_header(emf);
  EXPECT_EQ(header->bounds.right, 399 - plain_header->bounds.left);
  EXPECT_EQ(header->bounds.bottom, 299 - plain_header->bounds.top);

  const auto want = play(emf, true), got = play(turned, false);
  // Spot checks, then every inked pixel both ways.
  EXPECT_EQ(got[std::size_t((299 - 25) * 400 + 399 - 50)], red);      // the box
  EXPECT_EQ(got[std::size_t((299 - 120) * 400 + 399 - 30)], blue);    // inside the clip region
  EXPECT_EQ(got[std::size_t((299 - 140) * 400 + 399 - 60)], white);   // between its boxes
  EXPECT_EQ(got[std::size_t((299 - 20) * 400 + 399 - 230)], red);     // inside both outlines
  EXPECT_EQ(got[std::size_t((299 - 20) * 400 + 399 - 300)], white);   // in the triangle, past the box
  EXPECT_EQ(got[std::size_t((299 - 175) * 400 + 399 - 25)], red);     // the bitmap's top-left pixel
  EXPECT_EQ(got[std::size_t((299 - 205) * 400 + 399 - 55)], green);   // and its bottom-right one
  int inked = 0;
  const int lost = unmatched(want, got, inked);
  EXPECT_GT(inked, 5000);
  EXPECT_LT(lost, inked / 100) << inked << " inked pixels";
  const int extra = unmatched(got, want, inked);
  EXPECT_LT(extra, inked / 100) << inked << " inked pixels";
}

// Files we write open in other programs: an independent reader (emf2svg)
// draws the page through the turn, text included.
TEST(EmfTurn, AnIndependentReaderTurnsThePageToo) {
  if (!test::have_program("emf2svg-conv")) GTEST_SKIP() << "emf2svg-conv not installed";
  test::TempDir dir;
  const std::vector<std::uint8_t> turned = turn_emf_half(record_page());
  const auto in = dir.path() / "turned.emf", out = dir.path() / "turned.svg";
  test::write_file(in, std::string(turned.begin(), turned.end()));
  const auto res = test::run_process({"emf2svg-conv", "-i", in.string(), "-o", out.string()});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  const std::string svg = test::read_file(out);
  EXPECT_NE(svg.find("matrix(-1.0000 0.0000 0.0000 -1.0000 400.0000 300.0000)"), std::string::npos) << svg;
  EXPECT_NE(svg.find("Turn me"), std::string::npos);
}

TEST(EmfTurn, APageWithItsOwnMappingIsNotTurned) {
  const std::vector<std::uint8_t> emf = record_page(true);
  ASSERT_FALSE(emf.empty());
  EXPECT_TRUE(turn_emf_half(emf).empty());
  EXPECT_TRUE(turn_emf_half(std::vector<std::uint8_t>(emf.begin(), emf.begin() + 40)).empty());
}

}  // namespace
}  // namespace tessara::gdi
