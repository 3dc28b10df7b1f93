// PCL XL as drivers send it: text downloaded as bitmap characters, pages
// turned for a picture and back, and relative curves.  The driver jobs are
// made by Ghostscript's PCL XL devices from a small PostScript page, and
// what the engine prints is compared with the source drawn by Ghostscript.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/engine/languages/pclxl/pxl_writer.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/languages/job_to_pdf.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

using pxl_run = job_run;

pxl_run run_pxl(EngineSandbox& sb, const std::string& stream) { return run_job_to_pdf(sb, stream, "job.pxl"); }

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

bool ink(const pdf::image& img, int x, int y) {
  const auto p = img.at(x, y);
  return p.r + p.g + p.b < 600;
}

struct box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  bool empty() const { return right < 0; }
};
box ink_box(const pdf::image& img, int y0, int y1) {
  box b;
  for (int y = std::max(0, y0); y < std::min(img.height, y1); ++y)
    for (int x = 0; x < img.width; ++x)
      if (ink(img, x, y)) {
        b.left = std::min(b.left, x), b.right = std::max(b.right, x);
        b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y);
      }
  return b;
}

// Of the ink pixels of `a`, the share that has ink in `b` within one pixel.
double share_covered(const pdf::image& a, const pdf::image& b) {
  long inked = 0, covered = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      if (!ink(a, x, y)) continue;
      ++inked;
      bool near = false;
      for (int dy = -1; dy <= 1 && !near; ++dy)
        for (int dx = -1; dx <= 1 && !near; ++dx) {
          const int u = x + dx, v = y + dy;
          near = u >= 0 && v >= 0 && u < b.width && v < b.height && ink(b, u, v);
        }
      covered += near;
    }
  return inked ? double(covered) / double(inked) : 0;
}

// Two pages of text in two sizes and two colours: what a driver downloads
// as bitmap characters.
constexpr const char* kSource =
    "%!PS\n"
    "/Helvetica findfont 48 scalefont setfont 72 600 moveto (Hi there) show\n"
    "1 0 0 setrgbcolor /Times-Roman findfont 24 scalefont setfont 72 500 moveto (Second line, smaller) show\n"
    "showpage\n"
    "/Helvetica findfont 36 scalefont setfont 144 300 moveto (Page two) show showpage\n";

class PxlDriverText : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(PxlDriverText, WordsPrintWhereTheSourceHasThem) {
  const auto [device, dpi] = GetParam();
  if (pdf::run({"gs", "--version"}).exit_code != 0) GTEST_SKIP() << "Ghostscript is missing";
  EngineSandbox sb;
  const fs::path ps = sb.work() / "src.ps", pxl = sb.work() / "job.pxl", ref = sb.work() / "src.pdf";
  write_file(ps, kSource);
  const std::vector<std::string> gs = {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sPAPERSIZE=letter"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> argv = gs;
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  };
  ASSERT_EQ(pdf::run(with({"-sDEVICE=" + std::string(device), "-r" + std::to_string(dpi),
                           "-sOutputFile=" + pxl.string(), ps.string()}))
                .exit_code,
            0);
  ASSERT_EQ(pdf::run(with({"-sDEVICE=pdfwrite", "-sOutputFile=" + ref.string(), ps.string()})).exit_code, 0);
  auto r = run_pxl(sb, read_file(pxl));
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  ASSERT_EQ(pdf::page_count(r.pdf), 2);
  for (int page : {1, 2}) {
    SCOPED_TRACE("page " + std::to_string(page));
    const pdf::image got = pdf::render(r.pdf, page, 50), want = pdf::render(ref, page, 50);
    ASSERT_EQ(got.width, want.width);
    // Every line of the source, by its band of rows, in place.
    const std::vector<std::pair<int, int>> bands =
        page == 1 ? std::vector<std::pair<int, int>>{{100, 170}, {185, 220}} : std::vector<std::pair<int, int>>{{320, 380}};
    for (const auto& [y0, y1] : bands) {
      const box a = ink_box(want, y0, y1), b = ink_box(got, y0, y1);
      ASSERT_FALSE(a.empty());
      ASSERT_FALSE(b.empty()) << "nothing printed in rows " << y0 << "-" << y1;
      EXPECT_NEAR(b.left, a.left, 2);
      EXPECT_NEAR(b.right, a.right, 2);
      EXPECT_NEAR(b.top, a.top, 2);
      EXPECT_NEAR(b.bottom, a.bottom, 2);
    }
    EXPECT_GT(share_covered(want, got), 0.9);
    EXPECT_GT(share_covered(got, want), 0.9);
  }
  // The colour device keeps the red line red.
  if (std::string(device) == "pxlcolor") {
    const pdf::image got = pdf::render(r.pdf, 1, 50);
    long red = 0;
    for (int y = 185; y < 220; ++y)
      for (int x = 0; x < got.width; ++x) {
        const auto p = got.at(x, y);
        red += p.r > 200 && p.g < 80 && p.b < 80;
      }
    EXPECT_GT(red, 20);
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, PxlDriverText,
                         ::testing::Combine(::testing::Values("pxlmono", "pxlcolor"), ::testing::Values(300, 600)));

// Streams drivers send, and the box their ink must fill at 100 dpi.
struct drawn_case {
  const char* name;
  std::string stream;
  int left, top, right, bottom;  // pixels at 100 dpi
};

// A 4 x 2 in black rectangle at (1, 1) in, after the page is turned a
// quarter and back; and the same without the turns.
const char* kRectangleHead =
    "292048502d50434c20584c3b323b300ad158025802f889c000f88641c000f828c000f82543c001f8036ac000f80963c000f80579";
const char* kRectangleTail = "e158025802b80b0807f842a04442";

// The page origin moved to (4, 1) in and the page turned a quarter
// clockwise: an image 2 in wide and 1 in high (its left half black) at the
// origin lies 1 in wide and 2 in high on the paper, from (3, 1) in to
// (4, 3) in, its black half the upper one.
std::string turned_image_job() {
  pxl_writer w;
  w.job_start().session(600);
  w.ubyte(0, 40).ubyte(0, 37).op(0x43);  // letter, portrait
  w.uint16_xy(2400, 600, 42).op(0x75);   // SetPageOrigin
  w.sint16(90, 41).op(0x76);             // SetPageRotation
  w.ubyte(1, 3).op(0x6A);                // grey
  w.uint16_xy(0, 0, 76).op(0x6B);
  const int width = 32, height = 16;
  w.ubyte(0, 100).ubyte(2, 98).uint16(width, 108).uint16(height, 107).uint16_xy(1200, 600, 103).op(0xB0);
  std::string rows;
  for (int y = 0; y < height; ++y) {
    std::string row(width, '\xFF');
    std::fill(row.begin(), row.begin() + width / 2, '\0');
    row.resize((width + 3) / 4 * 4, '\xFF');
    rows += row;
  }
  w.uint16(0, 109).uint16(height, 99).ubyte(0, 101).op(0xB1).data(rows);
  w.op(0xB2).end_page().end_session().job_end();
  return w.out;
}

TEST(PxlDriverDrawing, TurnedPagesAndRelativeCurvesDrawWhereTheStreamSays) {
  const std::vector<drawn_case> cases = {
      {"rectangle after a turn and back", unhex(std::string(kRectangleHead) + "c35a00f82976c3a6fff82976" + kRectangleTail),
       100, 100, 500, 300},
      {"rectangle without turns", unhex(std::string(kRectangleHead) + kRectangleTail), 100, 100, 500, 300},
      // From (2, 5) in, one relative curve up and back down to (4, 5) in:
      // its highest point is 0.75 in up.
      {"relative curve",
       unhex("292048502d50434c20584c3b323b300ad158025802f889c000f88641c000f828c000f82543c001f8036ac000f80979c11800f84b7a"
             "c000f8046385d3b004b80bf84c6bc10300f84dc003f85095fb0c0000a8fdb004a8fdb0040000864442"),
       200, 425, 400, 500},
  };
  for (const drawn_case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSandbox sb;
    auto r = run_pxl(sb, c.stream);
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const pdf::image img = pdf::render(r.pdf, 1, 100);
    const box b = ink_box(img, 0, img.height);
    ASSERT_FALSE(b.empty());
    EXPECT_NEAR(b.left, c.left, 3);
    EXPECT_NEAR(b.top, c.top, 3);
    EXPECT_NEAR(b.right, c.right, 3);
    EXPECT_NEAR(b.bottom, c.bottom, 3);
  }
}

TEST(PxlDriverDrawing, ImagesTurnWithThePage) {
  EngineSandbox sb;
  auto r = run_pxl(sb, turned_image_job());
  ASSERT_EQ(r.result.exit_code, 0) << r.log;
  const pdf::image img = pdf::render(r.pdf, 1, 100);
  const box b = ink_box(img, 0, img.height);
  EXPECT_NEAR(b.left, 300, 2);
  EXPECT_NEAR(b.right, 400, 2);
  EXPECT_NEAR(b.top, 100, 2);
  EXPECT_NEAR(b.bottom, 200, 2);  // the white half leaves no ink
  EXPECT_TRUE(img.dark(350, 150));
  EXPECT_TRUE(img.white(350, 250));
}

}  // namespace
}  // namespace tessara::test
