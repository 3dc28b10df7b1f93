// One job drawn into a PDF and into a TIFF lands alike: a face named without
// a size comes out at one size on both, letters a standard face lacks are
// taken from the same face on both (so lines break alike), and a TIFF page
// says the resolution it was drawn at.  The PDF is rendered with pdftoppm
// and the TIFF read with libtiff, both at 200 dpi, and their lines of ink
// compared in inches.  Each case runs the engine (run_tessara through the
// fixture) twice.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <sstream>

#include "platform/gdi/font.h"

#include "tests/engine/job/file_input_fixture.h"
#include "tests/engine/languages/pclxl/pxl_writer.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/support/test_support.h"

namespace tessara::job {
namespace {

namespace fs = test::fs;
namespace tp = tessara::test::pdf;

// The first page of a picture as ink or paper, with its resolution.
struct sheet {
  int width = 0, height = 0;
  double xres = 0, yres = 0;
  std::vector<bool> ink;
  bool at(int x, int y) const { return ink[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};

sheet read_tiff_sheet(const fs::path& file) {
  sheet s;
  TIFF* tif = TIFFOpen(file.c_str(), "r");
  if (!tif) return s;
  std::uint32_t w = 0, h = 0;
  float xres = 0, yres = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres);
  TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
  std::vector<std::uint32_t> rgba(std::size_t(w) * h);
  if (!rgba.empty() && TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
    s.width = int(w);
    s.height = int(h);
    s.xres = xres;
    s.yres = yres;
    s.ink.reserve(rgba.size());
    for (auto p : rgba) s.ink.push_back(TIFFGetG(p) < 128);
  }
  TIFFClose(tif);
  return s;
}

sheet pdf_sheet(const fs::path& file, int dpi) {
  const tp::image img = tp::render(file, 1, dpi);
  sheet s;
  s.width = img.width;
  s.height = img.height;
  s.xres = s.yres = dpi;
  s.ink.reserve(std::size_t(img.width) * std::size_t(img.height));
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) s.ink.push_back(img.at(x, y).g < 128);
  return s;
}

// A line of ink: its rows and its leftmost and rightmost inked column, in inches.
struct ink_line {
  double top, bottom, left, right;
};

// Runs of inked rows; runs a hundredth of an inch apart or closer (an
// accent over its letter) are one line.
std::vector<ink_line> ink_lines(const sheet& s) {
  std::vector<ink_line> out;
  const int gap = std::max(1, int(s.yres / 100));
  int start = -1, last = -1, left = s.width, right = -1;
  auto close = [&] {
    if (start >= 0) out.push_back({start / s.yres, (last + 1) / s.yres, left / s.xres, (right + 1) / s.xres});
  };
  for (int y = 0; y < s.height; ++y) {
    int l = s.width, r = -1;
    for (int x = 0; x < s.width; ++x)
      if (s.at(x, y)) {
        l = std::min(l, x);
        r = x;
      }
    if (r < 0) continue;
    if (start < 0 || y - last > gap) {
      close();
      start = y;
      left = s.width;
      right = -1;
    }
    last = y;
    left = std::min(left, l);
    right = std::max(right, r);
  }
  close();
  return out;
}

std::string describe(const std::vector<ink_line>& lines) {
  std::string out;
  for (const auto& l : lines)
    out += "  [" + std::to_string(l.top) + " in: " + std::to_string(l.left) + " .. " + std::to_string(l.right) + "]\n";
  return out;
}

class PdfAndTiffAgree : public FileInputRun {};

std::string repeated(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

// A face named without a size, over Latin text and over Greek and Cyrillic:
// the same lines, each as long, at the same places on both outputs.
TEST_F(PdfAndTiffAgree, MarkupFacesBreakAndMeasureAlike) {
  if (!test::have_program("pdftoppm") || !test::have_program("pdftotext")) GTEST_SKIP() << "poppler-utils missing";
  const std::string latin = repeated("The quick brown fox jumps over the lazy dog, then rests. ", 9);
  const std::string greek_cyrillic =
      repeated("Αλφα βήτα, γάμμα δέλτα, έψιλον ζήτα, ήτα θήτα, Привет мир, строка текста, длинное слово, ", 8);
  struct Case {
    const char* face;
    const std::string* text;
  } cases[] = {
      {"Courier", &latin},         {"Helvetica", &latin},         {"Times", &latin},
      {"Courier", &greek_cyrillic}, {"Helvetica", &greek_cyrillic}, {"Times", &greek_cyrillic},
      // A face this system lacks: both outputs draw its stand-in at one size.
      {"Garamond", &latin},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "f" + std::to_string(++n);
    SCOPED_TRACE(std::string(c.face) + (c.text == &latin ? " latin" : " greek/cyrillic"));
    test::write_file(dir_ / "cwd" / (name + ".txt"),
                     "<ZTML><PAGESIZE PAPER=LETTER><FONT FACE=\"" + std::string(c.face) + "\">" + *c.text + "</FONT>\n");
    const auto pdf = run("PDF://./" + name + ".pdf", dir_ / "cwd" / (name + ".txt"));
    ASSERT_EQ(pdf.exit_code, 0) << pdf.err;
    const auto tif = run("TIF://./" + name + ".tif", dir_ / "cwd" / (name + ".txt"));
    ASSERT_EQ(tif.exit_code, 0) << tif.err;

    const sheet t = read_tiff_sheet(dir_ / "cwd" / (name + ".tif"));
    ASSERT_GT(t.width, 0);
    const auto on_tiff = ink_lines(t);
    const auto on_pdf = ink_lines(pdf_sheet(dir_ / "cwd" / (name + ".pdf"), int(t.xres)));
    EXPECT_GE(on_pdf.size(), 4u) << describe(on_pdf);
    if (on_pdf.size() != on_tiff.size()) {
      ADD_FAILURE() << "lines differ; PDF:\n" << describe(on_pdf) << "TIFF:\n" << describe(on_tiff);
      continue;
    }
    // Lines break between letters here: a letter more or less moves a
    // break, which shows at the lines' starts and in the last line's end.
    double pdf_length = 0, tiff_length = 0;
    for (std::size_t i = 0; i < on_pdf.size(); ++i) {
      SCOPED_TRACE("line " + std::to_string(i + 1));
      EXPECT_NEAR(on_pdf[i].left, on_tiff[i].left, 0.03);
      EXPECT_NEAR(on_pdf[i].top, on_tiff[i].top, 0.05);
      pdf_length += on_pdf[i].right - on_pdf[i].left;
      tiff_length += on_tiff[i].right - on_tiff[i].left;
    }
    // The text's whole length, line by line: the letters' widths rounded to
    // the TIFF's pixels leave it within a per cent or so.
    EXPECT_NEAR(pdf_length, tiff_length, 0.015 * pdf_length) << "PDF:\n" << describe(on_pdf) << "TIFF:\n" << describe(on_tiff);
    // Lines run to the page's edge here (broken between letters, so a line
    // may begin with any of them): a word measured with other widths than
    // it is drawn with would end beyond it.
    for (const auto& w : tp::words(dir_ / "cwd" / (name + ".pdf"), 1))
      EXPECT_LE(w.x1, 612.05) << w.text;
    if (c.text == &greek_cyrillic) {
      // The letters the standard font lacks are written in the face the
      // TIFF draws for the family, and in no other.
      gdi::LogFont asked;
      asked.face_name = c.face;
      const auto drawn = gdi::Font::create(asked, 200, 200);
      ASSERT_TRUE(drawn);
      std::string family = drawn->face_name();
      std::erase(family, ' ');
      const std::string fonts = tp::run({"pdffonts", (dir_ / "cwd" / (name + ".pdf")).string()}).out;
      std::istringstream rows(fonts);
      int embedded = 0;
      for (std::string row; std::getline(rows, row);) {
        const auto plus = row.find('+');
        if (plus == std::string::npos || plus != 6) continue;  // subset prefix: an embedded face
        ++embedded;
        EXPECT_EQ(row.substr(plus + 1, family.size()), family) << fonts;
      }
      EXPECT_GT(embedded, 0) << fonts;
    }
  }
}

// A PCL line placed on its baseline above the top margin, its faces
// changing in mid-line (underline on and off; the font list's faces have
// cells of other ascents): every word stands on the first word's baseline.
TEST_F(PdfAndTiffAgree, APlacedLineKeepsItsBaselineThroughFontChanges) {
  test::write_file(dir_ / "cwd" / "u.pcl", "\033EAA \033&d0DUU UU\033&d@ BB");
  const auto r = run("TIF://./u.tif", dir_ / "cwd" / "u.pcl");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const sheet s = read_tiff_sheet(dir_ / "cwd" / "u.tif");
  ASSERT_GT(s.width, 0);
  // The lowest inked row of the words' columns (no letter here descends;
  // the underline stands under UU UU only).
  auto bottom = [&](double left_in, double right_in) {
    int lowest = -1;
    for (int y = 0; y < s.height / 4; ++y)
      for (int x = int(left_in * s.xres); x < int(right_in * s.xres); ++x)
        if (s.at(x, y)) lowest = y;
    return lowest;
  };
  // Ten characters an inch from a quarter of an inch: AA, then BB nine cells on.
  const int aa = bottom(0.25, 0.45), bb = bottom(1.15, 1.35);
  ASSERT_GT(aa, 0);
  EXPECT_EQ(bb, aa);
}

// A PCL XL page on TIFF: rules of six inches measure six inches at the
// resolution the file states, across and down.
TEST_F(PdfAndTiffAgree, PclXlRulesMeasureTheirLengthAtTheStatedResolution) {
  test::pxl_writer w;
  w.job_start().session(600).begin_page();
  w.ubyte(0, 9).op(0x63).ubyte(0, 5).op(0x79).op(0x85);
  w.uint16_box(1200, 600, 4800, 660, 66).op(0xA1);  // across
  w.uint16_box(600, 1200, 660, 4800, 66).op(0xA1);  // down
  w.op(0x86).end_page().end_session().job_end();
  test::write_file(dir_ / "cwd" / "rules.pxl", w.out);
  const auto r = run("TIF://./rules.tif", dir_ / "cwd" / "rules.pxl");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const sheet s = read_tiff_sheet(dir_ / "cwd" / "rules.tif");
  ASSERT_GT(s.width, 0);
  int across = 0, down = 0;
  const int y = int(std::lround(0.05 * s.yres + s.yres)), x = int(std::lround(0.05 * s.xres + s.xres));
  for (int i = 0; i < s.width; ++i) across += s.at(i, y);
  for (int i = 0; i < s.height; ++i) down += s.at(x, i);
  EXPECT_NEAR(across / s.xres, 6.0, 0.02) << across << " pixels at " << s.xres << " dpi";
  EXPECT_NEAR(down / s.yres, 6.0, 0.02) << down << " pixels at " << s.yres << " dpi";
}

}  // namespace
}  // namespace tessara::job
