// Reverse portrait and reverse landscape (ESC&l2O, ESC&l3O): the page is laid
// out as portrait and landscape lay it out and comes out turned a half
// turn, on every page while the orientation holds and on none after a
// reset or another orientation.  Read back from PDF (words and pixels),
// TIFF pages, EMF pages and a printer's job.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine/languages/pcl/page_pixels.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/cups_suite.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

// Each page: its set-up, a 2 x 1 inch box at the logical page's corner and
// the same word below it, so that every page is the same drawing.
std::string page(const std::string& setup) {
  return setup + "\033*p0x0Y\033*c600a300b0P\033*p0x400YWord\f";
}
// Turned, turned again (the orientation holds), reset to portrait, reverse
// landscape, landscape.
const std::string kStream = page("\033E\033&l2O") + page("") + page("\033E") + page("\033&l3O") + page("\033&l1O");
// Pages 1 to 5 as kStream lays them out: the unturned page each turned one
// must mirror, or 0 for an unturned page.
constexpr int kMirrorOf[] = {0, 3, 3, 0, 5, 0};

// `turned` is `plain` turned a half turn: the same size, and (almost) every
// dark pixel of each has a dark pixel opposite it in the other, give or
// take a pixel (a page whose side is no whole number of pixels mirrors
// onto the pixel grid a fraction off).  Page: a tp::image or a page_pixels.
template <class Page>
long unmatched_ink(const Page& from, const Page& to) {
  long n = 0;
  for (int y = 0; y < from.height; ++y)
    for (int x = 0; x < from.width; ++x) {
      if (!from.dark(x, y)) continue;
      bool found = false;
      const int mx = from.width - 1 - x, my = from.height - 1 - y;
      for (int dy = -1; dy <= 1 && !found; ++dy)
        for (int dx = -1; dx <= 1 && !found; ++dx) {
          const int tx = mx + dx, ty = my + dy;
          found = tx >= 0 && ty >= 0 && tx < to.width && ty < to.height && to.dark(tx, ty);
        }
      n += !found;
    }
  return n;
}

template <class Page>
void expect_half_turn(const Page& plain, const Page& turned) {
  ASSERT_EQ(plain.width, turned.width);
  ASSERT_EQ(plain.height, turned.height);
  long ink = 0, same_place = 0;
  for (int y = 0; y < plain.height; ++y)
    for (int x = 0; x < plain.width; ++x) {
      ink += plain.dark(x, y);
      same_place += plain.dark(x, y) && turned.dark(x, y);
    }
  ASSERT_GT(ink, 1000);
  EXPECT_LT(unmatched_ink(plain, turned) + unmatched_ink(turned, plain), ink / 100) << ink << " dark pixels";
  EXPECT_LT(same_place, ink / 50) << "the turned page keeps ink where the plain one has it";
}

class PclTurnedPage : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"pdftotext", "pdfinfo", "pdftoppm"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  void convert(const std::string& target) {
    write_file(box.work() / "in.pcl", kStream);
    const auto r = box.run({"-q", "/DEBUG", "-L./log.txt", target, "in.pcl"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << read_file(box.work() / "log.txt");
  }
  EngineSandbox box;
};

struct word_box {
  double page_width = 0, page_height = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The word of each page, with its page's size, as pdftotext -bbox reads them.
std::vector<word_box> words_of(const fs::path& pdf) {
  const std::string xml = tp::run({"pdftotext", "-bbox", pdf.string(), "-"}).out;
  static const std::regex kPage("<page width=\"([0-9.]+)\" height=\"([0-9.]+)\">");
  static const std::regex kWord("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">Word<");
  std::vector<word_box> out;
  std::smatch m;
  std::size_t at = 0;
  while (at < xml.size()) {
    const std::size_t end = std::min(xml.find('\n', at), xml.size());
    const std::string line = xml.substr(at, end - at);
    if (std::regex_search(line, m, kPage)) out.push_back({std::stod(m[1]), std::stod(m[2])});
    else if (!out.empty() && std::regex_search(line, m, kWord))
      out.back() = {out.back().page_width, out.back().page_height, std::stod(m[1]), std::stod(m[2]),
                    std::stod(m[3]), std::stod(m[4])};
    at = end + 1;
  }
  return out;
}

TEST_F(PclTurnedPage, PdfPagesTurnWhileTheOrientationHolds) {
  convert("/FPDF://./out.pdf");
  const fs::path pdf = box.work() / "out.pdf";
  const std::vector<word_box> ws = words_of(pdf);
  ASSERT_EQ(ws.size(), 5u);
  for (int p = 1; p <= 5; ++p) {
    SCOPED_TRACE("page " + std::to_string(p));
    const word_box& w = ws[std::size_t(p - 1)];
    ASSERT_GT(w.x1, 0) << "no word";
    const bool landscape = p >= 4;
    EXPECT_EQ(w.page_width > w.page_height, landscape);
    const int plain = kMirrorOf[p];
    if (plain == 0) {
      EXPECT_NEAR(w.x0, landscape ? 14.4 : 18, 0.05);  // the logical page's left edge
      continue;
    }
    // The word's corner stands opposite the plain page's, from the other edges.
    const word_box& r = ws[std::size_t(plain - 1)];
    EXPECT_NEAR(w.x1, r.page_width - r.x0, 0.05);
    EXPECT_NEAR(w.y1, r.page_height - r.y0, 0.05);
    const tp::image a = tp::render(pdf, plain, 50), b = tp::render(pdf, p, 50);
    expect_half_turn(a, b);
  }
}

TEST_F(PclTurnedPage, TiffPagesTurnWhileTheOrientationHolds) {
  convert("/FTIF://./out.tif?density=100");
  for (int p = 1; p <= 5; ++p) {
    const int plain = kMirrorOf[p];
    if (plain == 0) continue;
    SCOPED_TRACE("page " + std::to_string(p));
    const page_pixels a = tiff_page(box.work() / "out.tif", plain - 1);
    const page_pixels b = tiff_page(box.work() / "out.tif", p - 1);
    expect_half_turn(a, b);
  }
}

// Where a page's ink lies, in pixels.
struct ink_box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};
ink_box ink_of(const page_pixels& p) {
  ink_box b;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      if (p.dark(x, y)) b = {std::min(b.left, x), std::min(b.top, y), std::max(b.right, x), std::max(b.bottom, y)};
  return b;
}

// Each page its own file, played by our own EMF player.
TEST_F(PclTurnedPage, EmfPagesTurnWhileTheOrientationHolds) {
  convert("/FEMF://./out.emf");
  std::vector<page_pixels> pages;
  for (const char* name : {"out.emf", "out002.emf", "out003.emf", "out004.emf", "out005.emf"}) {
    pages.push_back(play_emf_page(box.work() / name, 100));
    ASSERT_GT(pages.back().width, 0) << name << " could not be played";
  }
  ASSERT_FALSE(fs::exists(box.work() / "out006.emf"));
  for (int p = 1; p <= 5; ++p) {
    SCOPED_TRACE("page " + std::to_string(p));
    const page_pixels& page = pages[std::size_t(p - 1)];
    const bool landscape = p >= 4;
    EXPECT_EQ(page.width > page.height, landscape);
    // The box and word drawn at the logical page's top-left corner end at
    // the sheet's bottom-right on a turned page.
    const ink_box ink = ink_of(page);
    ASSERT_GE(ink.right, 0) << "no ink";
    const int plain = kMirrorOf[p];
    if (plain == 0) {
      EXPECT_LT(ink.right, page.width / 2);
      EXPECT_LT(ink.bottom, page.height / 2);
      continue;
    }
    EXPECT_GT(ink.left, page.width / 2);
    EXPECT_GT(ink.top, page.height / 2);
    expect_half_turn(pages[std::size_t(plain - 1)], page);
  }
}

// A printer's pages are recorded, then played into the PDF the queue gets.
class PclTurnedPagePrinted : public EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Turned"}); }
};

TEST_F(PclTurnedPagePrinted, PrintedPagesTurnWhileTheOrientationHolds) {
  if (!have_program("pdftoppm")) GTEST_SKIP() << "pdftoppm is not installed";
  write_file(dir_ / "cwd" / "in.pcl", kStream);
  const std::size_t before = listener_->wait_for(0, std::chrono::milliseconds(0)).size();
  const auto r = run_tessara({"-q", "-w", "/DEBUG", "-L./log.txt", "/TRANSLATEPCL", "-pTurned", "in.pcl"}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << server_->log();
  const auto got = listener_->wait_for(before + 1, std::chrono::seconds(30));
  ASSERT_EQ(got.size(), before + 1) << server_->log();
  write_file(dir_ / "got.pdf", got[before]);
  for (int p : {2, 4}) {
    SCOPED_TRACE("page " + std::to_string(p));
    const tp::image a = tp::render(dir_ / "got.pdf", kMirrorOf[p], 50), b = tp::render(dir_ / "got.pdf", p, 50);
    expect_half_turn(a, b);
  }
}

}  // namespace
}  // namespace tessara::test
