// PCL5 drawing commands through the real program into PDF, checked by the
// pixels pdftoppm renders at 300 dpi: where fills land (at the PCL cursor,
// on the right page, in order with the text) and what they paint.
#include <gtest/gtest.h>

#include <string>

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

TEST_F(PclDraw, AMarkerTypedIntoADocumentDrawsNothing) {
  convert("<ZTML><BODY>before <DRAW id=1 key=0> <DRAW id=1> after</BODY>", "doc.ztml");
  const auto words = tp::words(pdf());
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text + words[1].text, "beforeafter");
}

}  // namespace
}  // namespace tessara::test
