// Each page's sheet follows the PCL state in force when the page starts
// (after any reset): the TIFF and the PDF of a job agree on every page, and
// each page is the sheet a job starting directly in that state gets, with
// its text in the same place.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine/languages/pcl/page_pixels.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

constexpr int kPdfDpi = 100;
// A pixel of either output, and a little for the PDF viewer's stand-in face.
constexpr double kSheetSlack = 0.011, kTextSlack = 0.03;

// A page as either output gives it, in inches: the sheet, and the left and
// bottom edges of the ink of its one line of text.
struct page_geometry {
  double width = 0, height = 0, ink_left = -1, ink_bottom = -1;
  // The TIFF's own pixels and resolution (0 for a PDF page).
  std::uint32_t pixels_wide = 0, pixels_high = 0;
  float xres = 0, yres = 0;
};

std::vector<page_geometry> tiff_pages(const fs::path& file) {
  std::vector<page_geometry> out;
  for (int i = 0;; ++i) {
    const page_pixels p = tiff_page(file, i);
    if (p.width == 0) break;
    page_geometry g;
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    bool there = tif != nullptr;
    for (int d = 0; d < i && there; ++d) there = TIFFReadDirectory(tif) != 0;
    if (!there) {
      ADD_FAILURE() << "TIFF page " << i + 1 << " unreadable";
      if (tif) TIFFClose(tif);
      break;
    }
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &g.pixels_wide);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &g.pixels_high);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &g.xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &g.yres);
    TIFFClose(tif);
    if (!(g.xres > 0 && g.yres > 0)) {
      ADD_FAILURE() << "TIFF page " << i + 1 << " has no resolution";
      break;
    }
    g.width = g.pixels_wide / g.xres;
    g.height = g.pixels_high / g.yres;
    const tp::pixel_box ink = tp::box_where(0, 0, p.width, p.height, [&](int x, int y) { return p.dark(x, y); });
    if (!ink.empty()) {
      g.ink_left = ink.x0 / g.xres;
      g.ink_bottom = (ink.y1 + 1) / g.yres;
    }
    out.push_back(g);
  }
  return out;
}

std::vector<page_geometry> pdf_pages(const fs::path& file) {
  std::vector<page_geometry> out;
  const int pages = tp::page_count(file);
  const std::string info =
      tp::run({"pdfinfo", "-f", "1", "-l", std::to_string(pages), file.string()}).out;
  static const std::regex kSize("Page +[0-9]+ size: +([0-9.]+) x ([0-9.]+) pts");
  for (std::sregex_iterator m(info.begin(), info.end(), kSize), end; m != end; ++m) {
    page_geometry g;
    g.width = std::stod((*m)[1]) / 72;
    g.height = std::stod((*m)[2]) / 72;
    const tp::image img = tp::render(file, int(out.size()) + 1, kPdfDpi);
    const tp::pixel_box ink = tp::box_where(0, 0, img.width, img.height, [&](int x, int y) { return img.dark(x, y); });
    if (!ink.empty()) {
      g.ink_left = double(ink.x0) / kPdfDpi;
      g.ink_bottom = double(ink.y1 + 1) / kPdfDpi;
    }
    out.push_back(g);
  }
  EXPECT_EQ(int(out.size()), pages) << info;
  return out;
}

void expect_same_sheet(const page_geometry& a, const page_geometry& b, double text_slack) {
  EXPECT_NEAR(a.width, b.width, kSheetSlack);
  EXPECT_NEAR(a.height, b.height, kSheetSlack);
  ASSERT_GE(a.ink_left, 0) << "no text";
  ASSERT_GE(b.ink_left, 0) << "no text";
  EXPECT_NEAR(a.ink_left, b.ink_left, text_slack);
  EXPECT_NEAR(a.ink_bottom, b.ink_bottom, text_slack);
}

class PclPageGeometry : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"pdfinfo", "pdftoppm"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // The stream converted to both outputs, read back page by page.
  struct both {
    std::vector<page_geometry> tiff, pdf;
  };
  both convert(const std::string& stream) {
    write_file(box.work() / "in.pcl", stream);
    both out;
    for (const char* target : {"/FTIF://./out.tif", "/FPDF://./out.pdf"}) {
      const auto r = box.run({"-q", target, "in.pcl"});
      EXPECT_EQ(r.exit_code, 0) << target << "\n" << r.out << r.err;
    }
    out.tiff = tiff_pages(box.work() / "out.tif");
    out.pdf = pdf_pages(box.work() / "out.pdf");
    return out;
  }
  EngineSandbox box;
};

// The paper of a page's set-up: the job's own (none named), A4 or letter.
struct paper {
  const char* name;
  const char* command;
  double short_side, long_side;  // inches; 0: the job's
};
const paper kPapers[] = {{"job's paper", "", 0, 0}, {"A4", "\033&l26A", 2100 / 254.0, 2970 / 254.0},
                         {"letter", "\033&l2A", 8.5, 11}};

std::string orientation(int o) { return o ? "\033&l1O" : "\033&l0O"; }
std::string text_page(const std::string& setup) { return setup + "HELLO\f"; }

// Orientation x paper x reset or not over four pages: the paper and an
// orientation; the other orientation; the first orientation and the paper
// again; the same state once more (a reset that changes nothing).  A reset
// brings back the job's paper and portrait; without one the paper holds.
TEST_F(PclPageGeometry, EachPageTakesTheStateInForceWhenItStarts) {
  // Every page of every case must be the one page of a job that starts
  // directly in that page's state.
  std::vector<std::vector<page_geometry>> reference_tiff(3), reference_pdf(3);
  for (std::size_t p = 0; p < 3; ++p)
    for (int o = 0; o < 2; ++o) {
      SCOPED_TRACE(std::string(kPapers[p].name) + (o ? " landscape" : " portrait") + " from the start");
      const both one = convert(text_page(kPapers[p].command + orientation(o)));
      ASSERT_EQ(one.tiff.size(), 1u);
      ASSERT_EQ(one.pdf.size(), 1u);
      const page_geometry &tif = one.tiff[0], &pdf = one.pdf[0];
      EXPECT_EQ(tif.xres, tif.yres) << "the TIFF is drawn at one resolution both ways";
      EXPECT_EQ(tif.width > tif.height, o == 1);
      if (kPapers[p].short_side > 0) {
        EXPECT_NEAR(o ? pdf.height : pdf.width, kPapers[p].short_side, kSheetSlack);
        EXPECT_NEAR(o ? pdf.width : pdf.height, kPapers[p].long_side, kSheetSlack);
      }
      expect_same_sheet(tif, pdf, kTextSlack);
      reference_tiff[p].push_back(tif);
      reference_pdf[p].push_back(pdf);
    }

  for (std::size_t p = 0; p < 3; ++p)
    for (int o = 0; o < 2; ++o)
      for (bool reset : {true, false}) {
        const std::string r = reset ? "\033E" : "";
        const std::string size = kPapers[p].command;
        const std::string stream = text_page(size + orientation(o)) + text_page(r + orientation(1 - o)) +
                                   text_page(r + size + orientation(o)) + text_page(r + size + orientation(o));
        // Page by page: the paper (index into kPapers) and the orientation.
        const std::size_t paper_of[] = {p, reset ? 0 : p, p, p};
        const int orientation_of[] = {o, 1 - o, o, o};
        const std::string name = std::string(kPapers[p].name) + (o ? ", landscape" : ", portrait") +
                                 (reset ? ", resets" : ", no reset");
        SCOPED_TRACE(name);
        const both job = convert(stream);
        ASSERT_EQ(job.tiff.size(), 4u);
        ASSERT_EQ(job.pdf.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
          SCOPED_TRACE("page " + std::to_string(i + 1));
          const std::size_t q = paper_of[i];
          const auto k = std::size_t(orientation_of[i]);
          const page_geometry &tif = job.tiff[i], &ref = reference_tiff[q][k];
          EXPECT_EQ(tif.pixels_wide, ref.pixels_wide);
          EXPECT_EQ(tif.pixels_high, ref.pixels_high);
          EXPECT_EQ(tif.xres, ref.xres);
          EXPECT_EQ(tif.yres, ref.yres);
          expect_same_sheet(tif, ref, kSheetSlack);
          expect_same_sheet(job.pdf[i], reference_pdf[q][k], kSheetSlack);
          expect_same_sheet(tif, job.pdf[i], kTextSlack);
        }
      }
}

}  // namespace
}  // namespace tessara::test
