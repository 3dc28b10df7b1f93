// Scripted drawing into raster contexts, checked pixel by pixel at chosen
// points; the page is also written as PNG and read back (in the test's own temporary
// folder, as the build folder is the program's and other tests watch it).
#include <gtest/gtest.h>

#include <cmath>

#include "platform/gdi/png_out.h"
#include "platform/gdi/raster.h"
#include "tests/platform/gdi/gdi_test_util.h"
#include "tests/support/test_support.h"

namespace tessara::gdi {
namespace {

using testing::DcGuard;

constexpr ColorRef red = rgb(255, 0, 0), blue = rgb(0, 0, 255);

DeviceInfo small_page(int w = 200, int h = 160) {
  DeviceInfo d;
  d.dpi_x = d.dpi_y = 300;
  d.width = w;
  d.height = h;
  return d;
}

class Draw : public ::testing::Test {
 protected:
  DcGuard dc{create_raster_dc(small_page(), PixelFormat::rgb24)};
  ColorRef at(int x, int y) { return dc->get_pixel(x, y); }
  struct Want {
    int x, y;
    ColorRef c;
  };
  void expect_at(std::initializer_list<Want> wants) {
    for (const auto& w : wants) EXPECT_EQ(at(w.x, w.y), w.c) << "at " << w.x << "," << w.y;
  }
};

TEST_F(Draw, LinesLeaveTheirEndPointUndrawn) {
  dc->move_to(10, 10);
  ASSERT_TRUE(dc->line_to(20, 10));
  expect_at({{10, 10, black}, {19, 10, black}, {20, 10, white}});
  Point cp;
  dc->get_current_position(cp);
  EXPECT_EQ(cp, (Point{20, 10}));
  dc->move_to(30, 30);
  dc->line_to(40, 40);
  expect_at({{30, 30, black}, {35, 35, black}, {39, 39, black}, {40, 40, white}});
  // Going back the other way: (40, 40) down to (30, 30) excluded.
  dc->move_to(60, 40);
  dc->line_to(50, 30);
  EXPECT_EQ(at(60, 40), black);
  EXPECT_EQ(at(50, 30), white);
  // A polyline joins its segments; only its very last point stays undrawn.
  const Point pl[] = {{70, 10}, {80, 10}, {80, 20}};
  ASSERT_TRUE(dc->polyline(pl));
  expect_at({{80, 10, black}, {80, 19, black}, {80, 20, white}});
}

TEST_F(Draw, FilledRectanglesAreHalfOpen) {
  const Handle brush = create_solid_brush(red);
  ASSERT_TRUE(dc->fill_rect({50, 50, 60, 58}, brush));
  expect_at({{50, 50, red}, {59, 57, red}, {60, 57, white}, {59, 58, white}});
  // The rectangle call: outline on the first and last included column/row,
  // brush inside, nothing at right/bottom.
  dc->select_object(brush);
  ASSERT_TRUE(dc->rectangle(100, 50, 110, 60));
  expect_at({{100, 55, black}, {109, 55, black}, {105, 59, black}, {105, 55, red}, {110, 55, white},
             {105, 60, white}});
  // With the null pen the fill covers one pixel less each way.
  dc->select_object(get_stock_object(StockObject::null_pen));
  ASSERT_TRUE(dc->rectangle(120, 50, 130, 60));
  expect_at({{120, 50, red}, {128, 58, red}, {129, 58, white}});
  // An inside-frame pen of width 5 stays within the rectangle.
  const Handle frame = create_pen(pen_style::insideframe, 5, black);
  dc->select_object(frame);
  ASSERT_TRUE(dc->rectangle(140, 50, 170, 80));
  expect_at({{140, 65, black}, {144, 65, black}, {145, 65, red}, {169, 65, black}, {170, 65, white},
             {155, 79, black}, {155, 80, white}});
  dc->select_object(get_stock_object(StockObject::black_pen));
  delete_object(frame);
  dc->select_object(get_stock_object(StockObject::white_brush));
  delete_object(brush);
}

TEST_F(Draw, PolygonFillModes) {
  // A five-pointed star drawn in one stroke: its centre is outside by the
  // alternate rule and inside by the winding rule.
  auto star = [](int cx, int cy) {
    std::vector<Point> p;
    for (int i = 0; i < 5; ++i) {
      const double a = -M_PI / 2 + i * 4 * M_PI / 5;
      p.push_back({cx + int(std::lround(30 * std::cos(a))), cy + int(std::lround(30 * std::sin(a)))});
    }
    return p;
  };
  const Handle brush = create_solid_brush(blue);
  dc->select_object(brush);
  dc->select_object(get_stock_object(StockObject::null_pen));
  ASSERT_EQ(dc->set_poly_fill_mode(poly_fill::alternate), poly_fill::alternate);
  ASSERT_TRUE(dc->polygon(star(40, 110)));
  ASSERT_EQ(dc->set_poly_fill_mode(poly_fill::winding), poly_fill::alternate);
  ASSERT_TRUE(dc->polygon(star(120, 110)));
  EXPECT_EQ(at(40, 110), white);
  EXPECT_EQ(at(120, 110), blue);
  // A point of the star is filled in both.
  expect_at({
      {40, 85, blue},
      {120, 85, blue},
      {40, 75, white},  // above the top point
  });
  // Two squares, one inside the other, as a poly-polygon: a hole by alternate.
  const Point sq[] = {{150, 10}, {190, 10}, {190, 50}, {150, 50}, {160, 20}, {180, 20}, {180, 40}, {160, 40}};
  const std::int32_t counts[] = {4, 4};
  dc->set_poly_fill_mode(poly_fill::alternate);
  ASSERT_TRUE(dc->poly_polygon(sq, counts));
  expect_at({{155, 15, blue}, {170, 30, white}, {189, 49, blue}, {190, 49, white}});
  dc->select_object(get_stock_object(StockObject::white_brush));
  dc->select_object(get_stock_object(StockObject::black_pen));
  delete_object(brush);
}

TEST_F(Draw, BezierPassesThroughItsMidpoint) {
  const Point b[] = {{10, 150}, {10, 90}, {90, 90}, {90, 150}};
  ASSERT_TRUE(dc->poly_bezier(b));
  // B(0.5) = (50, 105).
  bool found = false;
  for (int dy = -1; dy <= 1; ++dy) found |= at(50, 105 + dy) == black;
  EXPECT_TRUE(found);
  EXPECT_EQ(at(50, 120), white);
  EXPECT_EQ(at(10, 150), black);  // the start point
  EXPECT_FALSE(dc->poly_bezier(std::span(b).first(3)));  // 1 + 3n points only
}

TEST_F(Draw, WidePensAndEllipses) {
  const Handle pen = create_pen(pen_style::solid, 9, red);
  const Handle old = dc->select_object(pen);
  EXPECT_EQ(old, get_stock_object(StockObject::black_pen));  // selection returns the previous object
  dc->move_to(20, 20);
  dc->line_to(80, 20);
  expect_at({
      {50, 15, white},  // nine rows centred on row 20
      {50, 16, red},
      {50, 24, red},
      {50, 25, white},
      {83, 20, red},  // round cap reaches past the end
      {86, 20, white},
  });
  dc->select_object(old);
  EXPECT_TRUE(delete_object(old));  // stock objects ignore deletion...
  EXPECT_EQ(get_object_type(old), ObjType::pen);  // ...and stay
  EXPECT_TRUE(delete_object(pen));
  EXPECT_EQ(get_object_type(pen), ObjType::none);
  // A geometric dashed pen with flat caps: dashes of 3 widths, gaps of 1.
  const Handle dashed = ext_create_pen(pen_style::geometric | pen_style::dash | pen_style::endcap_flat, 4, red, {});
  ASSERT_TRUE(dashed);
  dc->select_object(dashed);
  dc->move_to(10, 150);
  dc->line_to(90, 150);
  expect_at({
      {10, 150, red},
      {21, 150, red},
      {23, 150, white},
      {26, 150, red},
      {9, 150, white},  // flat cap: nothing before the start
      {15, 148, red},
      {15, 152, white},  // four rows: 148 to 151
  });
  dc->select_object(old);
  delete_object(dashed);
  const Handle brush = create_solid_brush(blue);
  dc->select_object(brush);
  ASSERT_TRUE(dc->ellipse(100, 80, 180, 140));
  expect_at({
      {140, 110, blue},
      {100, 110, black},  // the outline at the left edge
      {102, 82, white},   // corner of the box
  });
  dc->select_object(get_stock_object(StockObject::white_brush));
  delete_object(brush);
}

TEST_F(Draw, PathsRecordAndFill) {
  ASSERT_TRUE(dc->begin_path());
  dc->move_to(10, 10);
  dc->line_to(50, 10);
  dc->line_to(50, 50);
  ASSERT_TRUE(dc->close_figure());
  const Point bz[] = {{60, 10}, {70, 0}, {80, 20}, {90, 10}};
  dc->poly_bezier(bz);
  ASSERT_TRUE(dc->end_path());
  PathData pd;
  ASSERT_EQ(dc->get_path(pd), 7);
  EXPECT_EQ(pd.types[0], path_point::moveto);
  EXPECT_EQ(pd.types[2], path_point::lineto | path_point::closefigure);
  EXPECT_EQ(pd.types[4], path_point::bezierto);
  EXPECT_EQ(pd.points[6], (Point{90, 10}));
  ASSERT_TRUE(dc->flatten_path());
  ASSERT_GT(dc->get_path(pd), 7);
  for (auto t : pd.types) EXPECT_NE(t & ~path_point::closefigure, path_point::bezierto);
  const Handle brush = create_solid_brush(red);
  dc->select_object(brush);
  ASSERT_TRUE(dc->fill_path());
  EXPECT_EQ(at(45, 20), red);   // inside the triangle
  EXPECT_EQ(at(15, 40), white);  // outside it
  EXPECT_EQ(dc->get_path(pd), -1);  // filling consumed the path
  EXPECT_FALSE(dc->fill_path());
  dc->select_object(get_stock_object(StockObject::white_brush));
  delete_object(brush);
}

TEST(DrawState, SaveRestoreAndMapping) {
  DcGuard dc(create_raster_dc(small_page(), PixelFormat::mono1));
  const int level = dc->save_dc();
  ASSERT_EQ(level, 1);
  dc->set_text_color(red);
  dc->set_bk_mode(bk_mode::transparent);
  dc->set_map_mode(map_mode::lometric);
  EXPECT_EQ(dc->save_dc(), 2);
  dc->set_text_align(text_align::baseline | text_align::center);
  ASSERT_TRUE(dc->restore_dc(-1));
  EXPECT_EQ(dc->get_text_align(), text_align::left | text_align::top);
  EXPECT_EQ(dc->get_text_color(), red);
  // 254 units of 0.1 mm are one inch: 300 pixels; y grows upwards.
  Point p[] = {{254, -254}};
  dc->lp_to_dp(p);
  EXPECT_EQ(p[0], (Point{300, 300}));
  ASSERT_TRUE(dc->restore_dc(1));
  EXPECT_EQ(dc->get_text_color(), black);
  EXPECT_EQ(dc->get_bk_mode(), bk_mode::opaque);
  EXPECT_EQ(dc->get_map_mode(), map_mode::text);
  EXPECT_FALSE(dc->restore_dc(1));  // nothing saved any more
  // Anisotropic: window 100 units onto a 50-pixel viewport, origin moved.
  dc->set_map_mode(map_mode::anisotropic);
  dc->set_window_ext({100, 100});
  dc->set_viewport_ext({50, 50});
  dc->set_viewport_org({10, 20});
  Point q[] = {{100, 40}};
  dc->lp_to_dp(q);
  EXPECT_EQ(q[0], (Point{60, 40}));
  dc->dp_to_lp(q);
  EXPECT_EQ(q[0], (Point{100, 40}));
}

TEST(DrawState, KindsOfContextAndCapabilities) {
  const DeviceInfo letter = device_for_page(8500, 11000, 600, 600, PixelFormat::mono1);
  DcGuard info(create_info_dc(letter));
  DcGuard null_dc(create_null_dc(letter));
  ASSERT_TRUE(info.h && null_dc.h);
  EXPECT_FALSE(info->rectangle(0, 0, 10, 10));
  EXPECT_TRUE(null_dc->rectangle(0, 0, 10, 10));
  EXPECT_TRUE(null_dc->line_to(5, 5));
  EXPECT_EQ(info->get_device_caps(caps::horzres), 5100);
  EXPECT_EQ(info->get_device_caps(caps::vertres), 6600);
  EXPECT_EQ(info->get_device_caps(caps::logpixelsy), 600);
  EXPECT_EQ(info->get_device_caps(caps::numcolors), 2);
  EXPECT_EQ(info->get_device_caps(caps::bitspixel), 1);
  EXPECT_EQ(info->get_device_caps(caps::horzsize), 216);  // millimetres
  EXPECT_EQ(info->get_device_caps(caps::physicalwidth), 5100);
  DcGuard colour(create_raster_dc(device_for_page(8500, 11000, 300, 300, PixelFormat::rgb24), PixelFormat::rgb24));
  ASSERT_TRUE(colour.h);
  EXPECT_EQ(colour->get_device_caps(caps::bitspixel), 24);
  EXPECT_EQ(colour->target()->width, 2550);
  // Bad sizes give no context; a compatible bitmap follows the device's depth.
  EXPECT_FALSE(create_raster_dc(small_page(0, 10), PixelFormat::mono1));
  EXPECT_FALSE(create_raster_dc(small_page(-5, 10), PixelFormat::mono1));
  const Handle cb = create_compatible_bitmap(colour.h, 16, 16);
  ASSERT_TRUE(cb);
  BitmapInfoShort bi;
  ASSERT_TRUE(get_bitmap_info(cb, bi));
  EXPECT_EQ(bi.bits_pixel, 24);
  delete_object(cb);
  EXPECT_FALSE(delete_dc(Hdc{0x1234}));
  // A deleted context's handle stays dead when its slot is reused.
  const Hdc first = create_null_dc(letter);
  ASSERT_TRUE(delete_dc(first));
  const Hdc second = create_null_dc(letter);
  EXPECT_EQ(dc_from(first), nullptr);
  EXPECT_FALSE(delete_dc(first));
  EXPECT_NE(dc_from(second), nullptr);
  delete_dc(second);
}

TEST_F(Draw, BadCountsFailWithALogLine) {
  std::vector<std::string> lines;
  set_log_hook([&](std::string_view l) { lines.emplace_back(l); });
  const Point p[] = {{0, 0}, {5, 5}, {9, 0}};
  const std::int32_t too_many[] = {2, 5};
  const std::int32_t negative[] = {-3};
  EXPECT_FALSE(dc->poly_polygon(p, too_many));
  EXPECT_FALSE(dc->poly_polygon(p, negative));
  EXPECT_FALSE(dc->polygon(std::span(p, 1)));
  EXPECT_FALSE(dc->fill_rect({0, 0, 5, 5}, Handle{77}));
  set_log_hook(nullptr);
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.at(0), "poly_polygon: bad point count");
  EXPECT_EQ(at(5, 2), white);  // nothing was drawn
}

// Coordinates far off the page (a damaged file) draw what falls on the page
// without stepping through billions of pixels.
TEST_F(Draw, HugeCoordinatesDrawThePartOnThePage) {
  dc->move_to(-100000000, -100000000);
  ASSERT_TRUE(dc->line_to(100000000, 100000000));
  EXPECT_EQ(at(50, 50), black);
  EXPECT_EQ(at(50, 51), white);
  const Handle brush = create_solid_brush(red);
  dc->select_object(brush);
  const Point tri[] = {{-1000000000, 60}, {1000000000, 60}, {1000000000, 1000000000}};
  ASSERT_TRUE(dc->polygon(tri));
  EXPECT_EQ(at(199, 159), red);
  EXPECT_EQ(at(10, 59), white);
  const Handle rgn = create_polygon_rgn(tri, poly_fill::alternate);
  ASSERT_TRUE(rgn);
  EXPECT_TRUE(pt_in_region(rgn, 5000, 61));
  delete_object(rgn);
  dc->select_object(get_stock_object(StockObject::white_brush));
  delete_object(brush);
}

// A page of everything, written as PNG for a person to look at: in colour
// (gdi_draw.png) and on a 1-bit page, where brushes are dithered
// (gdi_draw_mono.png).
void draw_picture(Dc& dc) {
  const Handle pen = create_pen(pen_style::solid, 5, rgb(0, 128, 0));
  const Handle hatch = create_hatch_brush(hatch_style::diagcross, blue);
  dc.select_object(hatch);
  dc.rectangle(10, 10, 120, 80);
  dc.select_object(pen);
  dc.round_rect(140, 10, 260, 80, 30, 30);
  dc.select_object(get_stock_object(StockObject::black_pen));
  const Handle red_brush = create_solid_brush(red);
  dc.select_object(red_brush);
  dc.pie(280, 10, 390, 100, 390, 55, 335, 10);
  dc.chord(10, 100, 120, 190, 120, 145, 10, 145);
  dc.arc(140, 100, 260, 190, 260, 145, 140, 145);
  const Handle dash = create_pen(pen_style::dash, 1, black);
  dc.select_object(dash);
  for (int i = 0; i < 8; ++i) {
    dc.move_to(280, 120 + i * 10);
    dc.line_to(390, 120 + i * 10 + i * 5);
  }
  const Handle wide = ext_create_pen(pen_style::geometric | pen_style::dashdot | pen_style::endcap_flat |
                                         pen_style::join_miter, 6, rgb(128, 0, 128), {});
  dc.select_object(wide);
  const Point zig[] = {{20, 280}, {60, 220}, {100, 280}, {140, 220}, {180, 280}};
  dc.polyline(zig);
  dc.select_object(get_stock_object(StockObject::null_pen));
  for (int i = 0; i < 8; ++i) {
    const Handle g = create_solid_brush(rgb(std::uint8_t(i * 32), std::uint8_t(i * 32), std::uint8_t(i * 32)));
    dc.fill_rect({200 + i * 24, 220, 224 + i * 24, 290}, g);
    delete_object(g);
  }
  dc.select_object(get_stock_object(StockObject::black_pen));
  dc.select_object(get_stock_object(StockObject::white_brush));
  for (Handle h : {pen, hatch, red_brush, dash, wide}) EXPECT_TRUE(delete_object(h));
}

TEST(DrawPicture, WritesPngs) {
  const tessara::test::TempDir pictures;
  for (auto [fmt, name] : {std::pair{PixelFormat::rgb24, "gdi_draw.png"}, {PixelFormat::mono1, "gdi_draw_mono.png"}}) {
    DcGuard dc(create_raster_dc(small_page(400, 300), fmt));
    draw_picture(*dc);
    const auto out = pictures.path() / name;
    ASSERT_TRUE(write_png(*dc->target(), out, 300));
    const std::string png = tessara::test::read_file(out);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
  }
}

}  // namespace
}  // namespace tessara::gdi
