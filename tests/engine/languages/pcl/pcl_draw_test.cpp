// PCL5 drawing commands through the real program into PDF, checked by the
// pixels pdftoppm renders at 300 dpi: where fills land (at the PCL cursor,
// on the right page, in order with the text) and what they paint.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

// The box of the pixels that pass `hit`, and how many there are.
struct box_found {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  long count = 0;
};

template <class Hit>
box_found find_box(const tp::image& img, Hit hit) {
  box_found b;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (hit(img.at(x, y))) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
        ++b.count;
      }
  return b;
}

bool dark(const tp::rgb& p) { return p.r + p.g + p.b < 200; }

class PclDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qpdf", "pdftotext", "pdfinfo", "pdftoppm"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // Converts the stream (or a document of another kind, by its file name)
  // into out.pdf; checks the run and the file.
  void convert(const std::string& stream, const std::string& name = "in.pcl") {
    write_file(box.work() / name, stream);
    const auto r = box.run({"-q", "/DEBUG", "-L./log.txt", "/FPDF://./out.pdf", name});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    tp::expect_qpdf_clean(pdf());
  }
  fs::path pdf() const { return box.work() / "out.pdf"; }
  tp::image page(int n = 1) { return tp::render(pdf(), n, 300); }
  // Part of page 1 at the device's 600 dpi (pattern dots one to one), its
  // pixels addressed in 300 dpi page dots: (x, y) is dot (x0 + x / 2, ...).
  tp::image area600(int x0, int y0, int w, int h) {
    const auto r = tp::run({"pdftoppm", "-r", "600", "-f", "1", "-l", "1", "-singlefile", "-aa", "no", "-aaVector", "no",
                            "-x", std::to_string(2 * x0), "-y", std::to_string(2 * y0), "-W", std::to_string(2 * w),
                            "-H", std::to_string(2 * h), pdf().string(), (box.work() / "crop").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    tp::image img;
    const std::string ppm = read_file(box.work() / "crop.ppm");
    int max = 0, consumed = 0;
    if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &img.width, &img.height, &max, &consumed) != 3) return img;
    img.data.assign(ppm.begin() + consumed + 1, ppm.end());
    return img;
  }
  std::string log() { return read_file(box.work() / "log.txt"); }
  EngineSandbox box;
};

// The logical page starts a quarter inch in and the cursor's y is below
// the half-inch top margin: (300, 300) dots is device (375, 450).
constexpr int kX = 375, kY = 450;

TEST_F(PclDraw, ABarIsFilledFromTheCursorOnTheRightPageInOrderWithText) {
  convert("\033EPage1\f\033*p300x300Y\033*c720h72v0PPage2\033*p300x600Y\033*c72h72v0P\f");
  EXPECT_EQ(tp::info_field(tp::run({"pdfinfo", pdf().string()}).out, "Pages"), "2");
  // Page 1 holds its word and nothing drawn.
  const tp::image one = page(1);
  const box_found text1 = find_box(one, dark);
  EXPECT_LT(text1.y1, 200) << "the bar of page 2 landed on page 1";
  const tp::image two = page(2);
  // The 720 x 72 decipoint bar: 300 x 30 dots below and right of the cursor.
  for (int y : {kY, kY + 29})
    for (int x : {kX, kX + 299}) EXPECT_TRUE(two.dark(x, y)) << x << "," << y;
  for (auto [x, y] : {std::pair{kX - 1, kY + 10}, {kX + 300, kY + 10}, {kX + 150, kY + 30}})
    EXPECT_TRUE(two.white(x, y)) << x << "," << y;
  // The square 300 dots lower, 30 x 30 dots.
  EXPECT_TRUE(two.dark(kX, kY + 300) && two.dark(kX + 29, kY + 329));
  EXPECT_TRUE(two.white(kX + 30, kY + 310) && two.white(kX + 10, kY + 330));
  const auto words = tp::words(pdf());
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1].text, "Page2");
}

TEST_F(PclDraw, FillsPaintWhiteColourShadesAndUserPatterns) {
  // A black square 120 dots wide at (300, 300), then the fill under test at
  // (330, 330), 60 dots wide.
  const std::string black = "\033E\033&l2A\033*p300x300Y\033*c288h288v0P\033*p330x330Y";
  const std::string checker = std::string("\0\0\1\0\0\2\0\x08", 8) + "\xAA\x55";
  struct row {
    const char* what;
    std::string fill;
    // The mean colour of the fill's 60 x 60 dots (patterns average out).
    double r, g, b;
  };
  const std::vector<row> rows = {
      {"white erases", "\033*c144h144v1P", 255, 255, 255},
      {"red from the CMY palette", "\033*r-3U\033*v6S\033*c144h144v100g2P", 255, 0, 0},
      {"opaque 50% shading on black: 45% of the dots", "\033*v1O\033*c144h144v50g2P", 140, 140, 140},
      {"opaque user checker", "\033*c5G\033*c10W" + checker + "\033*v1O\033*c144h144v5g4P", 127, 127, 127},
      {"a transparent user checker on black", "\033*c5G\033*c10W" + checker + "\033*c144h144v5g4P", 0, 0, 0},
      {"a 0% shading draws nothing", "\033*v1O\033*c144h144v0g2P", 0, 0, 0},
      // Logical operations of pattern T, source S (a fill's is black) and page D.
      {"WHITENESS", "\033*l255O\033*c144h144v0P", 255, 255, 255},
      {"D: the page stays", "\033*l170O\033*c144h144v1P", 0, 0, 0},
      {"not S: white", "\033*l51O\033*c144h144v0P", 255, 255, 255},
      {"T and not S on a red pattern", "\033*r3U\033*v1S\033*l48O\033*c144h144v0P", 255, 0, 0},
  };
  for (const row& r : rows) {
    convert(black + r.fill + "\f");
    const tp::image img = area600(kX, kY, 120, 120);
    ASSERT_EQ(img.width, 240);
    double sum[3] = {0, 0, 0};
    for (int y = 60; y < 180; ++y)
      for (int x = 60; x < 180; ++x) {
        const tp::rgb p = img.at(x, y);
        sum[0] += p.r;
        sum[1] += p.g;
        sum[2] += p.b;
      }
    EXPECT_NEAR(sum[0] / 14400, r.r, 12) << r.what;
    EXPECT_NEAR(sum[1] / 14400, r.g, 12) << r.what;
    EXPECT_NEAR(sum[2] / 14400, r.b, 12) << r.what;
    // The black square around the fill is untouched.
    EXPECT_TRUE(img.dark(4, 4) && img.dark(235, 235) && img.dark(50, 120) && img.dark(190, 120)) << r.what;
  }
}

TEST_F(PclDraw, ATransparentHatchLeavesTextBetweenItsLinesAndAnOpaqueOneCoversIt) {
  const std::string text = "\033E\033(s0p4h24v0s0b3T\033*p300x300YHATCHED";
  const std::string hatch = "\033*p290x230Y\033*c1440h288v3g";
  auto dark_in_area = [&] {
    const tp::image img = page();
    long n = 0;
    for (int y = kY - 70; y < kY + 50; ++y)
      for (int x = kX - 10; x < kX + 590; ++x) n += img.dark(x, y);
    return n;
  };
  convert("\033E" + hatch + "3P\f");
  const long hatch_alone = dark_in_area();
  ASSERT_GT(hatch_alone, 5000);
  convert(text + hatch + "3P\f");
  EXPECT_GT(dark_in_area(), hatch_alone + 2000) << "the text is gone between the lines";
  EXPECT_NE(tp::run({"pdftotext", pdf().string(), "-"}).out.find("HATCHED"), std::string::npos);
  convert(text + "\033*v1O" + hatch + "3P\f");
  EXPECT_NEAR(dark_in_area(), hatch_alone, hatch_alone / 50) << "an opaque hatch covers what is beneath";
}

TEST_F(PclDraw, OperationsThatNeedThePageInvertWhatThePdfPageHolds) {
  // Two lines of text and two black bars; an XOR of white (PATINVERT) over
  // the second line and the top of the first bar, an inversion (DSTINVERT)
  // over part of the second bar and paper beside it.
  convert(
      "\033E\033(s0p10h12v0s0b3T\033*p300x300YUNTOUCHED TEXT LINE\033*p300x700YXORED TEXT UNDER FILL"
      "\033*p300x900Y\033*c720h360v0P\033*l90O\033*p450x620Y\033*c1440h720v1P\033*l252O"
      "\033*p1500x900Y\033*c720h360v0P\033*l85O\033*p1600x850Y\033*c720h720v0P\033*l252O\f");
  const tp::image img = page();
  // PCL dots (300 dpi) from the logical page's corner; the picture's pixels
  // are device dots, a quarter inch right and half an inch down.
  auto dark_at = [&](int x, int y) { return img.dark(x + kX - 300, y + kY - 300); };
  struct probe {
    int x, y;
    bool dark;
    const char* where;
  };
  for (const probe& p : {probe{350, 1000, true, "first bar alone"}, {520, 910, false, "first bar under the XOR"},
                         {520, 1000, true, "first bar below the XOR"}, {900, 850, true, "XOR over paper"},
                         {1200, 1000, false, "paper between"}, {1540, 1000, true, "second bar alone"},
                         {1700, 1000, false, "second bar inverted"}, {1850, 1000, true, "paper inverted beside it"},
                         {1700, 870, true, "paper inverted above it"}, {1700, 1120, true, "paper inverted below it"}})
    EXPECT_EQ(dark_at(p.x, p.y), p.dark) << p.where;
  // The text under the XOR shows white on black; the line it does not touch
  // is as it was.
  long white_in_fill = 0, dark_in_fill = 0, dark_untouched = 0;
  for (int y = 660; y < 700; ++y)
    for (int x = 460; x < 1040; ++x) (dark_at(x, y) ? dark_in_fill : white_in_fill) += 1;
  for (int y = 260; y < 300; ++y)
    for (int x = 300; x < 900; ++x) dark_untouched += dark_at(x, y);
  EXPECT_GT(white_in_fill, 500);
  EXPECT_GT(dark_in_fill, 4 * white_in_fill);
  EXPECT_GT(dark_untouched, 500);
  // What no operation touches stays text.
  const std::string text = tp::run({"pdftotext", pdf().string(), "-"}).out;
  EXPECT_NE(text.find("UNTOUCHED TEXT LINE"), std::string::npos) << text;
  EXPECT_NE(text.find("XORED"), std::string::npos) << text;
  EXPECT_EQ(log().find("drawn over blank paper"), std::string::npos);
}

TEST_F(PclDraw, ThePrintDirectionTurnsARectangleAboutTheCursor) {
  // 720 x 144 decipoints (300 x 60 dots) from the cursor at (600, 600) dots,
  // device (675, 750).
  struct row {
    int direction, x0, y0, x1, y1;
  };
  for (const row& r : {row{0, 675, 750, 974, 809}, row{90, 675, 450, 734, 749}, row{180, 375, 690, 674, 749},
                       row{270, 615, 750, 674, 1049}}) {
    convert("\033E\033&l2A\033*p600x600Y\033&a" + std::to_string(r.direction) + "P\033*c720h144v0P\f");
    const box_found b = find_box(page(), dark);
    EXPECT_EQ(b.x0, r.x0) << r.direction;
    EXPECT_EQ(b.y0, r.y0) << r.direction;
    EXPECT_EQ(b.x1, r.x1) << r.direction;
    EXPECT_EQ(b.y1, r.y1) << r.direction;
    EXPECT_EQ(b.count, 300 * 60) << r.direction;
  }
}

TEST_F(PclDraw, APatternTurnsWithThePrintDirectionAboutItsReferencePointUnlessFixed) {
  // An L of three dots in an 8 x 8 user pattern, anchored at the cursor at
  // dots (600, 600), device (675, 750); a 40 x 40 dot square filled from
  // there in each print direction.  A turning pattern is laid down as the
  // square is, counter-clockwise about the cursor; a fixed one stays upright
  // from the same point.
  const std::string block = std::string("\0\0\1\0\0\x08\0\x08", 8) + std::string("\xE0\x80\0\0\0\0\0\0", 8);
  const auto tile = [](int x, int y) { return (y == 0 && x < 3) || (y == 1 && x == 0); };
  const auto mod8 = [](int v) { return ((v % 8) + 8) % 8; };
  const int cx = 675, cy = 750;
  for (int direction : {0, 90, 180, 270})
    for (bool fixed : {false, true}) {
      convert("\033E\033&l2A\033*c5G\033*c16W" + block + "\033*p600x600Y\033*p" + (fixed ? "1" : "0") + "R\033&a" +
              std::to_string(direction) + "P\033*c96h96v4P\f");
      // Where a dot along the line and across it from the cursor lands.
      const auto place = [&](int a, int d) {
        switch (direction) {
          case 90: return std::pair{cx + d, cy - a - 1};
          case 180: return std::pair{cx - a - 1, cy - d - 1};
          case 270: return std::pair{cx - d - 1, cy + a};
          default: return std::pair{cx + a, cy + d};
        }
      };
      std::set<std::pair<int, int>> square, inked;
      for (int d = 0; d < 40; ++d)
        for (int a = 0; a < 40; ++a) {
          const auto p = place(a, d);
          square.insert(p);
          if (fixed ? tile(mod8(p.first - cx), mod8(p.second - cy)) : tile(a % 8, d % 8)) inked.insert(p);
        }
      const tp::image img = area600(cx - 45, cy - 45, 90, 90);
      ASSERT_EQ(img.width, 180);
      // Each dot by the right one of its top device pixels: the renderer
      // may draw a mask one pixel higher and one wider to the right.
      int wrong = 0;
      for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 90; ++x) wrong += img.dark(2 * x + 1, 2 * y) != (inked.count({cx - 45 + x, cy - 45 + y}) > 0);
      EXPECT_EQ(wrong, 0) << direction << (fixed ? " fixed" : " turning");
      EXPECT_EQ(inked.size(), 25u * 4u);
    }
}

TEST_F(PclDraw, AMarkerTypedIntoADocumentDrawsNothing) {
  convert("<ZTML><BODY>before <DRAW id=1 key=0> <DRAW id=1> after</BODY>", "doc.ztml");
  const auto words = tp::words(pdf());
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text + words[1].text, "beforeafter");
}

}  // namespace
}  // namespace tessara::test
