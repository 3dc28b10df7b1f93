// Recording into EMF: a scene drawn directly and the same scene recorded,
// played back and compared at chosen pixels; files we write open in an
// independent reader (emf2svg) with their text.
#include <gtest/gtest.h>

#include <string>

#include "platform/gdi/dib.h"
#include "platform/gdi/emf_format.h"
#include "platform/gdi/emf_record_dc.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/metafile_dc_sink.h"
#include "tests/platform/gdi/gdi_test_util.h"
#include "tests/support/test_support.h"

namespace tessara::gdi {
namespace {

using testing::DcGuard;

constexpr ColorRef red = rgb(255, 0, 0), blue = rgb(0, 0, 255), green = rgb(0, 160, 0);

// 8 x 6 inches at 100 dpi.
DeviceInfo page() { return device_for_page(8000, 6000, 100, 100, PixelFormat::rgb24); }

// A scene that touches pens, brushes, fonts, state, paths, clipping and bitmaps.
void draw_scene(Dc& dc) {
  std::vector<Handle> made;
  auto keep = [&](Handle h) {
    made.push_back(h);
    return h;
  };
  dc.select_object(keep(create_solid_brush(red)));
  dc.select_object(get_stock_object(StockObject::null_pen));
  dc.rectangle(20, 20, 120, 80);                      // red box
  dc.select_object(keep(create_pen(pen_style::solid, 5, blue)));
  dc.move_to(20, 150);
  dc.line_to(300, 150);                               // thick blue line at y 150
  dc.select_object(keep(create_hatch_brush(hatch_style::cross, green)));
  dc.ellipse(400, 20, 560, 140);
  const Point tri[] = {{600, 200}, {760, 200}, {680, 320}};
  dc.select_object(keep(create_solid_brush(blue)));
  dc.polygon(tri);
  // Map mode and a saved state: a box given in tenths of a millimetre.
  dc.save_dc();
  dc.set_map_mode(map_mode::lometric);
  dc.set_viewport_org({0, 400}, nullptr);
  dc.select_object(keep(create_solid_brush(green)));
  dc.rectangle(254, 254, 508, 0);                     // 100..200 px, y 300..400
  dc.restore_dc(-1);
  // Clipped fill: only the part inside the clip is drawn.
  dc.save_dc();
  dc.intersect_clip_rect(400, 400, 450, 450);
  dc.select_object(keep(create_solid_brush(red)));
  dc.rectangle(380, 380, 500, 500);
  dc.restore_dc(-1);
  // A path, filled.
  dc.begin_path();
  dc.move_to(600, 400);
  dc.line_to(700, 400);
  dc.line_to(700, 500);
  dc.close_figure();
  dc.end_path();
  dc.select_object(keep(create_solid_brush(blue)));
  dc.fill_path();
  // A bitmap: 2 x 2 pixels stretched to 40 x 40.
  auto bm = make_bitmap(2, 2, 24);
  bm->row(0)[2] = 255;                                 // top-left red
  bm->row(1)[4] = 160;                                 // bottom-right green
  const auto dib = packed_dib_from_bitmap(*bm);
  dc.stretch_dib_bits(20, 400, 40, 40, 0, 0, 2, 2, dib, rop::srccopy);
  // Text.
  LogFont lf;
  lf.face_name = "Arial";
  lf.height = -40;
  dc.select_object(keep(create_font_indirect(lf)));
  dc.set_bk_mode(bk_mode::transparent);
  dc.set_text_color(black);
  dc.text_out_w(20, 200, u"Hello EMF");
  dc.ext_text_out_a(20, 250, 0, nullptr, "Caf\xE9 1252", {});
  dc.select_object(get_stock_object(StockObject::black_pen));
  dc.select_object(get_stock_object(StockObject::white_brush));
  dc.select_object(get_stock_object(StockObject::system_font));
  for (Handle h : made) delete_object(h);
}

std::vector<std::uint8_t> record_scene() {
  const Rect frame{0, 0, 20320, 15240};
  Hdc rec = create_enh_metafile(page(), &frame, std::u16string_view(u"Tessara\0Scene\0", 14));
  EXPECT_TRUE(rec);
  draw_scene(*dc_from(rec));
  return close_enh_metafile(rec);
}

TEST(EmfRecord, PlaybackMatchesDirectDrawing) {
  DcGuard direct{create_raster_dc(page(), PixelFormat::rgb24)};
  draw_scene(*direct);
  const auto emf = record_scene();
  ASSERT_FALSE(emf.empty());
  DcGuard played{create_raster_dc(page(), PixelFormat::rgb24)};
  const PlayResult r = play_enh_metafile(played.h, emf, Rect{0, 0, 800, 600});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.unsupported, 0u);
  struct Probe {
    int x, y;
    ColorRef want;
  };
  const Probe probes[] = {
      {70, 50, red},    {10, 10, white},  {150, 150, blue}, {150, 160, white}, {680, 250, blue},
      {150, 350, green}, {150, 290, white}, {420, 420, red}, {390, 390, white},  {480, 480, white},
      {690, 420, blue}, {610, 490, white}, {25, 405, red},  {55, 435, green},
  };
  for (const Probe& p : probes) {
    EXPECT_EQ(direct->get_pixel(p.x, p.y), p.want) << "direct at " << p.x << "," << p.y;
    EXPECT_EQ(played->get_pixel(p.x, p.y), p.want) << "played at " << p.x << "," << p.y;
  }
  // Text and the hatched ellipse: same ink in the same places.
  int same = 0, inked = 0;
  for (int y = 200; y < 300; ++y)
    for (int x = 20; x < 320; ++x) {
      const bool a = direct->get_pixel(x, y) == black, b = played->get_pixel(x, y) == black;
      inked += a;
      same += a && b;
    }
  EXPECT_GT(inked, 500);
  EXPECT_GE(same, inked * 95 / 100);
}

TEST(EmfRecord, HeaderAndRecordsAreWellFormed) {
  const auto emf = record_scene();
  auto h = read_emf_header(emf);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->bytes, emf.size());
  EXPECT_EQ(h->frame, (Rect{0, 0, 20320, 15240}));
  EXPECT_EQ(h->device, (Size{800, 600}));
  EXPECT_EQ(h->millimeters, (Size{203, 152}));
  EXPECT_EQ(h->micrometers, (Size{203200, 152400}));
  EXPECT_EQ(h->description, std::u16string(u"Tessara\0Scene\0", 14) + u'\0');
  // Bounds in device pixels cover what was drawn (the red box to the path).
  EXPECT_LE(h->bounds.left, 20);
  EXPECT_LE(h->bounds.top, 20);
  EXPECT_GE(h->bounds.right, 760);
  EXPECT_GE(h->bounds.bottom, 500);
  // Walk the records: aligned sizes, count as the header says, EOF last.
  ByteReader r(emf);
  std::size_t off = 0;
  std::uint32_t n = 0, last = 0, handles_max = 0;
  bool saw16 = false, saw_font = false;
  while (off < emf.size()) {
    const std::uint32_t type = *r.u32(off), size = *r.u32(off + 4);
    ASSERT_EQ(size % 4, 0u);
    ASSERT_GE(size, 8u);
    ASSERT_LE(off + size, emf.size());
    if (type == emr::polygon16) saw16 = true;
    if (type == emr::extcreatefontindirectw) {
      saw_font = true;
      EXPECT_EQ(size, 332u);
    }
    if (type == emr::createpen || type == emr::createbrushindirect) handles_max = std::max(handles_max, *r.u32(off + 8));
    last = type;
    off += size;
    ++n;
  }
  EXPECT_EQ(n, h->records);
  EXPECT_EQ(last, emr::eof);
  EXPECT_TRUE(saw16);
  EXPECT_TRUE(saw_font);
  EXPECT_LT(handles_max, h->handles);
}

TEST(EmfRecord, IndependentReaderConvertsItWithTheText) {
  if (!test::have_program("emf2svg-conv")) GTEST_SKIP() << "emf2svg-conv not installed";
  test::TempDir dir;
  const auto emf = record_scene();
  const auto in = dir.path() / "scene.emf", out = dir.path() / "scene.svg";
  test::write_file(in, std::string(emf.begin(), emf.end()));
  const auto res = test::run_process({"emf2svg-conv", "-i", in.string(), "-o", out.string()});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  const std::string svg = test::read_file(out);
  EXPECT_NE(svg.find("Hello EMF"), std::string::npos);
  EXPECT_NE(svg.find("Caf\xC3\xA9 1252"), std::string::npos);  // single-byte text converted
}

}  // namespace
}  // namespace tessara::gdi
