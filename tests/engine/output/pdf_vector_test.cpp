// Vector drawing: operators written for pens, brushes, paths, arcs, clips and
// patterns, and the rendered pages checked at chosen pixels.
//
// Pages are three inches square (1800 device units); rendered at 100 dpi a
// pixel is 6 device units.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/output/pdf_out.h"
#include "tests/engine/output/pdf_test_util.h"

namespace tessara::output {
namespace {

using tessara::test::TempDir;
using tessara::test::read_file;
namespace tp = tessara::test::pdf;

constexpr rgb_color kRed = make_rgb(255, 0, 0);
constexpr rgb_color kGreen = make_rgb(0, 160, 0);
constexpr rgb_color kBlue = make_rgb(0, 0, 255);

struct page_result {
  std::vector<std::string> contents;  // each page's content before it ended
  tp::image img;                      // page 1 rendered
  std::string file;                   // the whole (uncompressed) file
};

page_result draw_pages(const std::vector<std::function<void(pdf_out&)>>& pages, int dpi = 100) {
  TempDir dir;
  page_result r;
  pdf_out w;
  w.SetFileName((dir / "v.pdf").string());
  w.SetPageSize(762, 762);
  w.SetCompression(false);
  EXPECT_TRUE(w.BeginDocument());
  for (const auto& draw : pages) {
    w.StartPage();
    draw(w);
    r.contents.push_back(w.GetContent());
    w.EndPage();
  }
  EXPECT_EQ(w.EndDocument(), 0);
  tp::expect_qpdf_clean(dir / "v.pdf");
  r.img = tp::render(dir / "v.pdf", 1, dpi);
  r.file = read_file(dir / "v.pdf");
  return r;
}

page_result draw_page(const std::function<void(pdf_out&)>& draw) { return draw_pages({draw}); }

bool is_color(const tp::image& img, int x, int y, rgb_color c) {
  auto p = img.at(x, y);
  return std::abs(p.r - static_cast<int>(c & 0xFF)) < 40 &&
         std::abs(p.g - static_cast<int>((c >> 8) & 0xFF)) < 40 &&
         std::abs(p.b - static_cast<int>((c >> 16) & 0xFF)) < 40;
}

// Some dark pixel within two pixels of (x, y).
bool dark_near(const tp::image& img, int x, int y) {
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx)
      if (img.dark(x + dx, y + dy)) return true;
  return false;
}

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) ++n;
  return n;
}

TEST(PdfVector, RectanglesWithPensAndBrushes) {
  pdf_pen black30{true, false, pen_style::solid, 30, 0};
  pdf_brush red{brush_style::solid, kRed};
  auto r = draw_page([&](pdf_out& w) { w.Rectangle(300, 300, 900, 900, &black30, &red); });
  EXPECT_TRUE(is_color(r.img, 100, 100, kRed));
  EXPECT_TRUE(r.img.dark(50, 100));   // left edge under the pen
  EXPECT_TRUE(r.img.dark(100, 150));  // bottom edge
  EXPECT_TRUE(r.img.white(170, 100));
  EXPECT_NE(r.contents[0].find("ET q 1 1 1 rg 300 1500 600 -600 re f 30 w 0.00 0.00 0.00 RG "
                               "1.00 0.00 0.00 rg 300 1500 600 -600 re b Q BT"),
            std::string::npos)
      << r.contents[0];

  // A null brush with a black pen of width 10 strokes only.
  pdf_pen black10{true, false, pen_style::solid, 10, 0};
  pdf_brush hollow{brush_style::null, 0};
  auto s = draw_page([&](pdf_out& w) { w.Rectangle(300, 300, 900, 900, &black10, &hollow); });
  EXPECT_NE(s.contents[0].find("10 w 0.00 0.00 0.00 RG 300 1500 600 -600 re s "), std::string::npos)
      << s.contents[0];

  // An inside-frame pen of width 20 shrinks the rectangle by 10 on every side.
  pdf_pen frame{true, false, pen_style::inside_frame, 20, 0};
  auto f = draw_page([&](pdf_out& w) { w.Rectangle(300, 300, 900, 900, &frame, &hollow); });
  EXPECT_NE(f.contents[0].find("310 1490 580 -580 re s "), std::string::npos) << f.contents[0];
}

// Neither pen nor brush: the path ends unpainted, whatever was beneath stays.
TEST(PdfVector, FiguresWithoutPenOrBrushPaintNothing) {
  pdf_brush blue{brush_style::solid, kBlue};
  pdf_brush hollow{brush_style::null, 0};
  pdf_pen none{true, false, pen_style::null, 1, 0};
  std::vector<device_point> tri = {{200, 200}, {1600, 200}, {900, 1600}};
  auto r = draw_page([&](pdf_out& w) {
    w.FillRect({0, 0, 1800, 1800}, &blue);
    w.Rectangle(300, 300, 900, 900, nullptr, nullptr);
    w.Rectangle(300, 300, 900, 900, &none, &hollow);
    w.Polygon(tri, 10, 1, nullptr, nullptr);
    std::vector<std::int32_t> counts = {3};
    w.PolyPolygon(tri, counts, 10, 1, &none, nullptr);
    w.ChordPie(2, 300, 300, 900, 900, 900, 600, 900, 600, 1, nullptr, nullptr);
    w.FillRect({0, 0, 900, 900}, nullptr);
  });
  const std::string& c = r.contents[0];
  EXPECT_EQ(count(c, "re n Q BT"), 3u) << c;
  EXPECT_EQ(count(c, "h n Q BT"), 1u) << c;
  EXPECT_EQ(count(c, "h \r\nn Q BT"), 1u) << c;
  EXPECT_EQ(count(c, "c n Q BT"), 1u) << c;
  EXPECT_EQ(count(c, " s "), 0u);
  EXPECT_EQ(count(c, " b "), 0u);
  EXPECT_TRUE(is_color(r.img, 100, 100, kBlue));
  EXPECT_TRUE(is_color(r.img, 150, 60, kBlue));
}

TEST(PdfVector, FillModesOfAStar) {
  // A five-pointed star drawn in one stroke: its centre is inside by the
  // winding rule and outside by the even-odd rule.
  std::vector<device_point> star;
  for (int k = 0; k < 5; ++k) {
    double a = (-90 + k * 144) * 3.14159265358979 / 180;
    star.push_back({static_cast<std::int32_t>(900 + 700 * std::cos(a)),
                    static_cast<std::int32_t>(900 + 700 * std::sin(a))});
  }
  pdf_brush green{brush_style::solid, kGreen};
  for (int mode : {1, 2}) {
    auto r = draw_page([&](pdf_out& w) { w.Polygon(star, 10, mode, nullptr, &green); });
    EXPECT_NE(r.contents[0].find(mode == 1 ? "h f* " : "h f "), std::string::npos);
    EXPECT_TRUE(is_color(r.img, 150, 55, kGreen)) << mode;  // the top point
    EXPECT_EQ(is_color(r.img, 150, 150, kGreen), mode == 2) << mode;
    EXPECT_TRUE(r.img.white(10, 290));
  }
  // With a pen as well: "B*" for the even-odd rule.
  pdf_pen pen{true, false, pen_style::solid, 10, 0};
  auto r = draw_page([&](pdf_out& w) { w.Polygon(star, 10, 1, &pen, &green); });
  EXPECT_NE(r.contents[0].find("h B* "), std::string::npos);
  EXPECT_NE(r.contents[0].find("0 J 1 j 10.00 M "), std::string::npos);  // plain pen
}

TEST(PdfVector, BezierCurvesAndLines) {
  std::vector<device_point> curve = {{300, 1500}, {300, 300}, {1500, 300}, {1500, 1500}};
  auto r = draw_page([&](pdf_out& w) {
    w.PolyBezier(curve, 30, 0);
    w.LineTo(100, 1700, 1700, 1700, 30, kRed);
  });
  EXPECT_NE(r.contents[0].find("30 w 0.00 0.00 0.00 RG 300 300 m 300 1500 1500 1500 1500 300 c S "),
            std::string::npos)
      << r.contents[0];
  // The curve's midpoint is at (900, 600): pixel (150, 100).
  EXPECT_TRUE(r.img.dark(150, 100));
  EXPECT_TRUE(r.img.white(150, 200));  // nothing along the chord
  EXPECT_TRUE(dark_near(r.img, 81, 137));  // t = 0.25: (487, 825)
  EXPECT_TRUE(is_color(r.img, 150, 283, kRed));
}

TEST(PdfVector, NoStateOperatorInsideAPath) {
  pdf_pen pen{true, false, pen_style::solid, 20, kRed};
  pdf_pen ext{true, true, pen_style::solid | pen_style::endcap_square, 20, kBlue};
  pdf_brush green{brush_style::solid, kGreen};
  const std::vector<device_point> pts = {{100, 100}, {500, 100}, {500, 500}, {100, 500}};
  const std::vector<std::int32_t> counts = {4};
  const std::vector<std::uint8_t> types = {6, 2, 2, 3};
  const std::vector<device_rect> clip = {{0, 0, 1000, 1000}};
  auto r = draw_page([&](pdf_out& w) {
    w.SetClipRect(&clip);
    w.LineTo(100, 100, 900, 900, 10, kRed);
    w.PolyBezier(pts, 10, kBlue);
    w.Polyline(pts, 10, 0, 0, 10, kRed);
    w.PolyPolyline(pts, counts, 10, 0, 0, 10, kRed);
    w.Polygon(pts, 10, 1, &ext, &green);
    w.PolyPolygon(pts, counts, 10, 2, &pen, &green);
    w.PaintPath(pts, types, &pen, &green, true, true, 1);
    w.Rectangle(600, 600, 900, 900, &pen, &green);
    w.RoundRect(600, 600, 900, 900, 100, 100, &pen, &green);
    w.FillRect({600, 600, 900, 900}, &green);
    device_point at{1000, 1000};
    w.ArcTo(at, 900, 900, 1300, 1300, 1300, 1100, 1100, 900, 2, kRed, 10);
    w.AngleArc(at, 1200, 1200, 100, 0, 90, kRed, 10);
    w.ChordPie(0, 900, 900, 1300, 1300, 1300, 1100, 1100, 900, 2, &green, &pen);
  });
  EXPECT_EQ(tp::state_operator_inside_path(r.contents[0]), "") << r.contents[0];
  // The checker itself sees the fault it is there for.
  EXPECT_EQ(tp::state_operator_inside_path("ET q 10 10 m 3 w 20 20 l S Q BT"), "w");
}

TEST(PdfVector, DashedPens) {
  pdf_pen dashed{true, false, pen_style::dash, 30, 0};
  pdf_brush hollow{brush_style::null, 0};
  auto r = draw_page([&](pdf_out& w) { w.Rectangle(300, 300, 1500, 1500, &dashed, &hollow); });
  EXPECT_NE(r.contents[0].find("30 w [540 180] 0 d "), std::string::npos) << r.contents[0];
  // Along the top edge from x = 50 px: 90 px of dash, 30 px of gap.
  EXPECT_TRUE(r.img.dark(95, 50));
  EXPECT_TRUE(r.img.white(155, 50));
  EXPECT_TRUE(r.img.dark(200, 50));
  // Solid pens carry no dash array.
  pdf_pen solid{true, false, pen_style::solid, 30, 0};
  auto s = draw_page([&](pdf_out& w) { w.Rectangle(300, 300, 1500, 1500, &solid, &hollow); });
  EXPECT_EQ(s.contents[0].find(" d "), std::string::npos);
  EXPECT_TRUE(s.img.dark(155, 50));
}

TEST(PdfVector, Clipping) {
  pdf_brush red{brush_style::solid, kRed};
  std::vector<device_rect> two = {{300, 300, 600, 600}, {1200, 1200, 1500, 1500}};
  std::vector<device_rect> none;
  auto r = draw_pages({
      [&](pdf_out& w) {
        w.SetClipRect(&two);
        w.FillRect({0, 0, 1800, 1800}, &red);
        w.SetClipRect(nullptr);
        w.FillRect({0, 1700, 100, 1800}, &red);
      },
      [&](pdf_out& w) {
        w.SetClipRect(&none);  // an empty region lets nothing through
        w.FillRect({0, 0, 1800, 1800}, &red);
        w.SetClipRect(nullptr);
      },
  });
  EXPECT_NE(r.contents[0].find("ET q  300 1500 301 -301 re 1200 600 301 -301 re  W n\r\n"),
            std::string::npos)
      << r.contents[0];
  EXPECT_TRUE(is_color(r.img, 75, 75, kRed));
  EXPECT_TRUE(is_color(r.img, 225, 225, kRed));
  EXPECT_TRUE(r.img.white(150, 150));
  EXPECT_TRUE(r.img.white(225, 75));
  EXPECT_TRUE(is_color(r.img, 5, 295, kRed));  // drawn after the clip was lifted
  EXPECT_NE(r.contents[1].find(" 0 0 0 0 re  W n"), std::string::npos) << r.contents[1];
}

TEST(PdfVector, ArcsPiesAndEllipses) {
  struct Case {
    std::int32_t xs, ys, xe, ye, direction;
    std::size_t segments;
  } cases[] = {
      {1500, 900, 1500, 900 - 1, 2, 3},  // clockwise 0 -> ~270: three segments
      {1500, 900, 900, 1500, 2, 1},      // 90 degrees
      {1500, 900, 900, 300, 1, 1},       // counter-clockwise to 12 o'clock: -90
      {1500, 900, 1500, 899, 2, 3},      // ~359 degrees: three segments
  };
  for (const auto& c : cases) {
    auto r = draw_page([&](pdf_out& w) {
      w.Arc(300, 300, 1500, 1500, c.xs, c.ys, c.xe, c.ye, c.direction, 0, 20);
    });
    EXPECT_EQ(count(r.contents[0], " c "), c.segments) << c.xe << "," << c.ye;
  }
  // Counter-clockwise from 3 o'clock to 12 o'clock goes up on the page.
  auto up = draw_page([&](pdf_out& w) { w.Arc(300, 300, 1500, 1500, 1500, 900, 900, 300, 1, 0, 30); });
  EXPECT_TRUE(dark_near(up.img, 221, 79));  // 45 degrees up: (1324, 476)
  EXPECT_TRUE(up.img.white(221, 221));

  pdf_brush green{brush_style::solid, kGreen};
  auto e = draw_page([&](pdf_out& w) {
    w.ChordPie(2, 300, 300, 1500, 1500, 1500, 900, 1500, 900, 1, &green, nullptr);
  });
  EXPECT_EQ(count(e.contents[0], " c "), 4u);
  EXPECT_TRUE(is_color(e.img, 150, 150, kGreen));
  EXPECT_TRUE(e.img.white(60, 60));  // outside the ellipse, inside its box

  // A pie from 3 o'clock clockwise to 6 o'clock: the lower-right quarter.
  auto pie = draw_page([&](pdf_out& w) {
    w.ChordPie(0, 300, 300, 1500, 1500, 1500, 900, 900, 1500, 2, &green, nullptr);
  });
  EXPECT_NE(pie.contents[0].find(" 900 900 l 1500 900 l f "), std::string::npos) << pie.contents[0];
  EXPECT_TRUE(is_color(pie.img, 190, 190, kGreen));
  EXPECT_TRUE(pie.img.white(110, 110));
  auto chord = draw_page([&](pdf_out& w) {
    w.ChordPie(1, 300, 300, 1500, 1500, 1500, 900, 900, 1500, 2, &green, nullptr);
  });
  EXPECT_NE(chord.contents[0].find("c  1500 900 l f "), std::string::npos) << chord.contents[0];

  // AngleArc from 0 sweeping 90 degrees: a quarter circle going up.
  device_point cur{1500, 900};
  auto aa = draw_page([&](pdf_out& w) { w.AngleArc(cur, 900, 900, 600, 0, 90, 0, 30); });
  EXPECT_EQ(cur, (device_point{900, 300}));
  EXPECT_TRUE(dark_near(aa.img, 221, 79));
  EXPECT_TRUE(aa.img.white(221, 221));
}

TEST(PdfVector, RoundRectAndPaths) {
  pdf_brush blue{brush_style::solid, kBlue};
  auto r = draw_page([&](pdf_out& w) { w.RoundRect(300, 300, 1500, 1500, 600, 600, nullptr, &blue); });
  EXPECT_EQ(count(r.contents[0], " c "), 4u);
  EXPECT_TRUE(is_color(r.img, 150, 150, kBlue));
  EXPECT_TRUE(is_color(r.img, 150, 55, kBlue));  // straight top edge
  EXPECT_TRUE(r.img.white(52, 52));            // cut corner

  // A recorded path: move, line, line, close; then a Bezier figure.
  std::vector<device_point> pts = {{300, 300}, {1500, 300}, {1500, 1500},
                                   {300, 1700}, {300, 1700}, {900, 1700}, {900, 1600}};
  std::vector<std::uint8_t> types = {6, 2, 2 | 1, 6, 4, 4, 4};
  pdf_pen pen{true, true, pen_style::solid | pen_style::endcap_square | pen_style::join_bevel, 10, 0};
  auto p = draw_page([&](pdf_out& w) { w.PaintPath(pts, types, &pen, &blue, true, true, 2); });
  EXPECT_NE(p.contents[0].find("300 1500 m 1500 1500 l 1500 300 l h \r\n300 100 m 300 100 900 100 900 200 c B "),
            std::string::npos)
      << p.contents[0];
  EXPECT_TRUE(is_color(p.img, 200, 100, kBlue));

  // Polylines name cap and join from the pen style bits.
  std::vector<device_point> line = {{100, 100}, {900, 900}, {1700, 100}};
  auto l = draw_page([&](pdf_out& w) {
    w.Polyline(line, 10, pen_style::join_bevel, pen_style::endcap_square, 20, kRed);
  });
  EXPECT_NE(l.contents[0].find("20 w 2 J 2 j 10.00 M 1.00 0.00 0.00 RG 100 1700 m 900 900 l 1700 1700 l S "),
            std::string::npos)
      << l.contents[0];
  EXPECT_TRUE(is_color(l.img, 150, 150, kRed));

  // Several polylines in one path; a count running past the points ends it.
  std::vector<device_point> two = {{100, 100}, {1700, 100}, {100, 1700}, {1700, 1700}};
  std::vector<std::int32_t> counts = {2, 2, 5};
  auto pp = draw_page([&](pdf_out& w) {
    w.PolyPolyline(two, counts, 10, pen_style::join_round, pen_style::endcap_round, 30, kBlue);
  });
  EXPECT_NE(pp.contents[0].find("1 J 1 j 10.00 M 0.00 0.00 1.00 RG 100 1700 m 1700 1700 l 100 100 m 1700 100 l S "),
            std::string::npos)
      << pp.contents[0];
  EXPECT_TRUE(is_color(pp.img, 150, 17, kBlue));
  EXPECT_TRUE(is_color(pp.img, 150, 283, kBlue));
  EXPECT_TRUE(pp.img.white(150, 150));
}

TEST(PdfVector, PatternBrushesAreSharedAcrossPages) {
  // A checker bitmap: alternate pixels set.
  pdf_bitmap checker{0, 8, 8, 2, 1, 1, {}};
  for (int row = 0; row < 8; ++row) {
    checker.bits.push_back(row % 2 ? 0x55 : 0xAA);
    checker.bits.push_back(0);
  }
  pdf_brush brush{brush_style::pattern, 0, 0, &checker, nullptr};
  std::vector<std::function<void(pdf_out&)>> pages;
  for (int i = 0; i < 10; ++i)
    pages.push_back([&](pdf_out& w) {
      w.SetTextColor(kRed);
      w.FillRect({0, 0, 1800, 1800}, &brush);
    });
  auto r = draw_pages(pages, 600);  // a pattern pixel is one device unit
  EXPECT_EQ(count(r.file, "/Type /Pattern"), 1u);
  EXPECT_EQ(count(r.file, "      /P9 9 0 R"), 10u);  // every page names it
  EXPECT_NE(r.contents[0].find("1 1 1 rg 0 1800 1800 -1800 re f 1 w 0.00 0.00 0.00 RG "
                               "/csPattern cs 1.00 0.00 0.00 /P9 scn 0 1800 1800 -1800 re f"),
            std::string::npos)
      << r.contents[0];
  // Red and white both show: the pattern paints in the text colour over white.
  int red = 0, white = 0;
  for (int x = 600; x < 640; ++x) {
    red += is_color(r.img, x, 600, kRed);
    white += r.img.white(x, 600);
  }
  EXPECT_GT(red, 5);
  EXPECT_GT(white, 5);

  // A DIB pattern keeps both of its colours (a coloured pattern), whatever
  // the text colour; the same pattern on two figures is one object.
  const std::vector<rgb_color> palette = {kRed, 0xFFFFFF};
  std::vector<std::uint8_t> bits;
  for (int row = 0; row < 8; ++row) bits.insert(bits.end(), {std::uint8_t(row % 2 ? 0x55 : 0xAA), 0, 0, 0});
  pdf_dib dib{8, 8, 1, 4, bits, palette};
  pdf_brush dbrush{brush_style::dib_pattern, 0, 0, nullptr, &dib};
  pdf_pen none{true, false, pen_style::null, 0, 0};
  const std::vector<device_point> tri = {{0, 1800}, {1800, 1800}, {1800, 900}};
  auto d = draw_pages({[&](pdf_out& w) {
                         w.SetTextColor(0);
                         w.PatBlt(0, 0, 1800, 900, &dbrush);
                         w.Polygon(tri, 10, 2, &none, &dbrush);
                       }},
                      600);
  EXPECT_EQ(count(d.contents[0], "/Pattern cs /P9 scn "), 2u) << d.contents[0];
  EXPECT_EQ(count(d.file, "/PaintType 1"), 1u);
  int dred = 0, dwhite = 0, dark = 0;
  for (int x = 600; x < 640; ++x)
    for (int y : {300, 1700}) {
      dred += is_color(d.img, x, y, kRed);
      dwhite += d.img.white(x, y);
      dark += d.img.dark(x, y);
    }
  EXPECT_GT(dred, 20);
  EXPECT_GT(dwhite, 20);
  EXPECT_EQ(dark, 0);  // nothing in the text colour
}

}  // namespace
}  // namespace tessara::output
