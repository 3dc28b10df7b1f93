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
  void convert(const std::string& target, const std::string& stream = kStream) {
    write_file(box.work() / "in.pcl", stream);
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

// Raster presentation 3 lays the rows along the sheet's width whatever the
// orientation.  Every page draws the same block twice, once from the sheet's
// left graphics margin and once from where the first left the cursor, so
// the two must stand one under the other on the sheet.  A landscape page
// shows the sheet a quarter turn clockwise, a reverse portrait one as it
// is; presentation 0 follows the logical page instead.
std::string raster_block() {
  // 40 x 20 dots at 100 dpi: a bar along the first row, a post down the
  // left, a blob on the right half way down.
  std::string rows;
  for (int y = 0; y < 20; ++y) {
    std::string row(5, '\0');
    if (y == 0) row.assign(5, '\xFF');
    row[0] = char(row[0] | 0xF0);
    if (y >= 10 && y < 13) row[4] = char(0xFF);
    rows += "\033*b5W" + row;
  }
  return "\033*t100R\033*r40S" + std::string("\033*r0A") + rows + "\033*rB\033*r1A" + rows + "\033*rB";
}
std::string raster_page(const std::string& setup) { return setup + "\033*p600x600Y" + raster_block() + "\f"; }
struct raster_case {
  const char* what;
  bool landscape_sheet;  // the page shows the sheet a quarter turn clockwise
  bool follows_logical;  // presentation 0: the block as the logical page lies
};
// Portrait, landscape, landscape again, reverse portrait, reverse landscape,
// landscape with presentation 0, portrait after a reset.
// Letter: a sheet of whole pixels at 100 dpi, so that a half turn lands on
// the pixel grid.
const std::string kRasterStream = raster_page("\033E\033&l2A") + raster_page("\033&l1O") + raster_page("") +
                                  raster_page("\033&l2O") + raster_page("\033&l3O") +
                                  raster_page("\033&l1O\033*r0F") + raster_page("\033E\033&l2A");
const raster_case kRasterPages[] = {{"portrait", false, false},         {"landscape", true, false},
                                    {"landscape, later page", true, false}, {"reverse portrait", false, false},
                                    {"reverse landscape", true, false},     {"presentation 0", true, true},
                                    {"portrait after a reset", false, false}};

// The ink of a page cut to its box, turned back a quarter turn when asked.
struct ink_map {
  int width = 0, height = 0;
  std::vector<bool> dark;
  int left = 0, top = 0;  // the box's corner on the page
  bool at(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < height && dark[std::size_t(y * width + x)];
  }
};
template <class Page>
ink_map ink_on(const Page& p, bool turn_back) {
  int l = p.width, t = p.height, r = -1, b = -1;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      if (p.dark(x, y)) l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
  ink_map m;
  if (r < 0) return m;
  const int w = r - l + 1, h = b - t + 1;
  m.left = l;
  m.top = t;
  m.width = turn_back ? h : w;
  m.height = turn_back ? w : h;
  m.dark.assign(std::size_t(w * h), false);
  // Turning back a quarter turn counter-clockwise: page (x, y) of the box
  // comes from map (y, w - 1 - x).
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (p.dark(l + x, t + y)) m.dark[std::size_t(turn_back ? (w - 1 - x) * m.width + y : y * w + x)] = true;
  return m;
}

// The block's 40 x 40 dots read back from the ink at the middle of each
// dot, the pixel and its eight neighbours: a renderer may widen an image's
// runs by a pixel (poppler does, on a page turned a half turn).
std::vector<bool> dots_of(const ink_map& m, double dpi) {
  std::vector<bool> out(40 * 40);
  const double s = dpi / 100;
  for (int j = 0; j < 40; ++j)
    for (int i = 0; i < 40; ++i) {
      const int cx = int((i + 0.5) * s), cy = int((j + 0.5) * s);
      bool dark = true;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) dark = dark && m.at(cx + dx, cy + dy);
      out[std::size_t(j * 40 + i)] = dark;
    }
  return out;
}
// The dots as raster_block sends them, twice.
std::vector<bool> block_dots() {
  std::vector<bool> out(40 * 40);
  for (int j = 0; j < 40; ++j)
    for (int i = 0; i < 40; ++i) {
      const int r = j % 20;
      out[std::size_t(j * 40 + i)] = r == 0 || i < 4 || (r >= 10 && r < 13 && i >= 32);
    }
  return out;
}
long differing(const std::vector<bool>& a, const std::vector<bool>& b) {
  long n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

// `page(p)` renders page p (from 0) at `dpi`; `smear` dots may differ at
// the edges of runs (a turn the wrong way moves hundreds).
template <class Render>
void expect_raster_on_sheet(Render page, double dpi, long smear) {
  const std::vector<bool> want = block_dots();
  for (std::size_t p = 0; p < std::size(kRasterPages); ++p) {
    const raster_case& c = kRasterPages[p];
    SCOPED_TRACE(c.what);
    const auto pixels = page(int(p));
    ASSERT_GT(pixels.width, 0) << "no page";
    EXPECT_EQ(pixels.width > pixels.height, c.landscape_sheet);
    const ink_map got = ink_on(pixels, c.landscape_sheet && !c.follows_logical);
    ASSERT_GT(got.width, 0) << "no ink";
    EXPECT_NEAR(got.width, 40 * dpi / 100, 2);
    EXPECT_NEAR(got.height, 40 * dpi / 100, 2);
    EXPECT_LE(differing(dots_of(got, dpi), want), smear);
    if (c.follows_logical) continue;
    // The sheet's left graphics margin: a quarter inch from the left of a
    // portrait sheet, from the top of one shown turned.
    EXPECT_NEAR(c.landscape_sheet ? got.top : got.left, 0.25 * dpi, 2);
  }
}

TEST_F(PclTurnedPage, RasterRowsRunAlongTheSheetOnEveryOrientationInPdf) {
  convert("/FPDF://./out.pdf", kRasterStream);
  const fs::path pdf = box.work() / "out.pdf";
  EXPECT_EQ(tp::page_count(pdf), int(std::size(kRasterPages)));
  // poppler draws an image on a turned page with its runs a pixel wider.
  expect_raster_on_sheet([&](int p) { return tp::render(pdf, p + 1, 300); }, 300, 40);
}

TEST_F(PclTurnedPage, RasterRowsRunAlongTheSheetOnEveryOrientationInTiff) {
  convert("/FTIF://./out.tif?density=300", kRasterStream);
  EXPECT_EQ(tiff_page(box.work() / "out.tif", int(std::size(kRasterPages))).width, 0) << "a page too many";
  expect_raster_on_sheet([&](int p) { return tiff_page(box.work() / "out.tif", p); }, 300, 0);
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
