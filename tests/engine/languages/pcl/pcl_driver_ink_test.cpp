// Printer drivers' PCL of a two-page document draws its two pages with the
// ink where Ghostscript puts it when it draws the document itself: DeskJet
// colour output (a page of raster rows in one escape, its planes' blocks
// inside it, replacement delta rows) as well as LaserJet and PCL XL output.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tessara::test {
namespace {

// Dark pixels of a page rendered grey at 20 dots per inch: where they lie
// and how many there are.
struct ink {
  int left = 0, top = 0, right = -1, bottom = -1;
  long dots = 0;
};

// Page `page` of a PDF as pdftoppm draws it.
ink page_ink(const fs::path& pdf, int page, const fs::path& dir) {
  const ProcessResult shown = run_process({"pdftoppm", "-r", "20", "-gray", "-singlefile", "-f", std::to_string(page),
                                           "-l", std::to_string(page), pdf.string(), (dir / "page").string()});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  const std::string pgm = read_file(dir / "page.pgm");
  std::smatch m;
  ink out;
  if (!std::regex_search(pgm, m, std::regex("^P5\\s+(\\d+)\\s+(\\d+)\\s+\\d+\\s"))) return out;
  const int w = std::stoi(m[1]), h = std::stoi(m[2]);
  const std::size_t at = std::size_t(m.length(0));
  if (pgm.size() < at + std::size_t(w) * std::size_t(h)) return out;
  out.left = w;
  out.top = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (static_cast<unsigned char>(pgm[at + std::size_t(y) * std::size_t(w) + std::size_t(x)]) < 160) {
        ++out.dots;
        out.left = std::min(out.left, x);
        out.right = std::max(out.right, x);
        out.top = std::min(out.top, y);
        out.bottom = std::max(out.bottom, y);
      }
  return out;
}

int pdf_pages(const fs::path& pdf) {
  const std::string info = run_process({"pdfinfo", pdf.string()}).out;
  std::smatch m;
  return std::regex_search(info, m, std::regex("Pages: +(\\d+)")) ? std::stoi(m[1]) : -1;
}

bool gs_has_device(const std::string& device) {
  static const std::string help = run_process({"gs", "-h"}).out;
  return std::regex_search(help, std::regex("\\s" + device + "(\\s|$)"));
}

struct driver {
  const char* device;
  const char* resolution;
  // How far (dots of 20 per inch) the driver's page may lie from the
  // PostScript page: the driver places it for its printer's printable area
  // (a DeskJet's first page an eighth of an inch from its later ones, an
  // old LaserJet's half an inch higher, a duplex back page moved over).
  int offset;
};

void PrintTo(const driver& d, std::ostream* os) { *os << d.device; }

class PclDriverInk : public ::testing::TestWithParam<driver> {};

TEST_P(PclDriverInk, TwoPagesInkWhereGhostscriptDrawsTheSource) {
  for (const char* tool : {"gs", "pdftoppm", "pdfinfo"})
    if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  const driver d = GetParam();
  if (!gs_has_device(d.device)) GTEST_SKIP() << "gs has no " << d.device << " device";
  TempDir dir;
  ProcessOptions in_dir;
  in_dir.cwd = dir.path();
  // Words and solid boxes in black and colours, elsewhere on each page.
  write_file(dir / "two.ps",
             "%!PS\n/Helvetica-Bold findfont 36 scalefont setfont\n"
             "72 720 moveto (First page) show\n"
             "1 0 0 setrgbcolor 90 420 220 160 rectfill\n"
             "0 0 1 setrgbcolor 360 90 160 260 rectfill\n"
             "0 setgray 72 300 moveto 300 120 lineto 24 setlinewidth stroke showpage\n"
             "/Helvetica-Bold findfont 36 scalefont setfont\n"
             "300 640 moveto (Second) show\n"
             "0 setgray 60 60 180 180 rectfill\n"
             "1 0 0 setrgbcolor 330 300 200 120 rectfill showpage\n");
  ASSERT_EQ(run_process({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-sOutputFile=own.pdf",
                         "two.ps"},
                        in_dir)
                .exit_code,
            0);
  const std::string job = std::string(d.device) + ".pcl";
  const ProcessResult made = run_process({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", std::string("-r") + d.resolution,
                                          std::string("-sDEVICE=") + d.device, "-sOutputFile=" + job, "two.ps"},
                                         in_dir);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const ProcessResult drawn = run_tessara({"-q", "/FPDF://./" + job + ".pdf", job}, in_dir);
  ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
  ASSERT_EQ(pdf_pages(dir / (job + ".pdf")), 2);
  for (int page = 1; page <= 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    const ink want = page_ink(dir / "own.pdf", page, dir.path());
    const ink got = page_ink(dir / (job + ".pdf"), page, dir.path());
    ASSERT_GT(want.dots, 500);
    std::printf("%s page %d: ink %ld at %d,%d-%d,%d; Ghostscript's %ld at %d,%d-%d,%d\n", d.device, page, got.dots,
                got.left, got.top, got.right, got.bottom, want.dots, want.left, want.top, want.right, want.bottom);
    // The ink as large as Ghostscript's, within two dots of 20 per inch (a
    // tenth of an inch) each way, and its amount within a quarter (a
    // LaserJet's halftones are lighter than the colours they stand for) ...
    EXPECT_LE(std::abs((got.right - got.left) - (want.right - want.left)), 2);
    EXPECT_LE(std::abs((got.bottom - got.top) - (want.bottom - want.top)), 2);
    EXPECT_NEAR(double(got.dots), double(want.dots), want.dots / 4.0);
    // ... where the driver puts the page on the sheet.
    EXPECT_LE(std::abs(got.left - want.left), d.offset);
    EXPECT_LE(std::abs(got.top - want.top), d.offset);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, PclDriverInk,
                         ::testing::Values(driver{"cdj550", "300", 6}, driver{"deskjet", "300", 6},
                                           driver{"djet500", "300", 6}, driver{"ljet4", "150", 2},
                                           driver{"ljet4d", "150", 11}, driver{"laserjet", "150", 11},
                                           driver{"ljet2p", "150", 6}, driver{"lj5gray", "150", 2},
                                           driver{"pxlmono", "150", 2}),
                         [](const ::testing::TestParamInfo<driver>& info) { return std::string(info.param.device); });

}  // namespace
}  // namespace tessara::test
