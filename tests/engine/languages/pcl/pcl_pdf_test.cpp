// PCL5 streams (with PJL) through the real program into PDF, read back with
// poppler: where the words stand, the page sizes, the page breaks and the
// log lines of what the converter refused.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

struct word {
  int page;
  double x0, y0, x1, y1;
  std::string text;
};

class PclToPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qpdf", "pdftotext", "pdfinfo"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // Converts `stream` into `pdf`; the run's result (its log in log.txt).
  ProcessResult convert(const std::string& stream, const std::string& pdf = "out.pdf",
                        std::vector<std::string> extra = {}) {
    write_file(box.work() / "in.pcl", stream);
    std::vector<std::string> args = {"-q", "/DEBUG", "-L./log.txt", "/FPDF://./" + pdf};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("in.pcl");
    return box.run(args);
  }
  std::string log() { return read_file(box.work() / "log.txt"); }
  std::vector<word> words(const std::string& pdf = "out.pdf") {
    const std::string xml = tp::run({"pdftotext", "-bbox", (box.work() / pdf).string(), "-"}).out;
    std::vector<word> out;
    int page = 0;
    static const std::regex kWord(
        "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>");
    std::size_t at = 0;
    while (at < xml.size()) {
      const std::size_t line_end = std::min(xml.find('\n', at), xml.size());
      const std::string line = xml.substr(at, line_end - at);
      std::smatch m;
      if (line.find("<page ") != std::string::npos) ++page;
      else if (std::regex_search(line, m, kWord))
        out.push_back({page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), m[5]});
      at = line_end + 1;
    }
    return out;
  }
  word find(const std::vector<word>& ws, const std::string& text) {
    for (const auto& w : ws)
      if (w.text == text) return w;
    ADD_FAILURE() << "no word " << text;
    return {};
  }
  std::string info(const std::string& pdf = "out.pdf") {
    return tp::run({"pdfinfo", (box.work() / pdf).string()}).out;
  }
  EngineSandbox box;
};

TEST_F(PclToPdf, CursorMovesPlaceTextInDecipoints) {
  auto r = convert("\033EHello\033&a2160h1440VRight\f");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  tp::expect_qpdf_clean(box.work() / "out.pdf");
  EXPECT_EQ(tp::info_field(info(), "Pages"), "1");  // the closing form feed makes no blank page
  const auto ws = words();
  const word hello = find(ws, "Hello"), right = find(ws, "Right");
  EXPECT_NEAR(hello.x0, 18, 0.05);  // the quarter inch of the logical page
  EXPECT_NEAR(right.x0 - hello.x0, 216, 0.05);
  EXPECT_NEAR(right.y1 - hello.y1, 135, 0.05);  // same font: the baselines are 135 pt apart
}

TEST_F(PclToPdf, TextRunsAlongTheTurnedLineAndLinesRunDownTheTurnedPage) {
  // From the cursor at dots (600, 600), point (162, 180): a line, CR LF, a
  // second line, two columns on, a form feed and a word on the next page.
  // Each word starts where the print direction puts it (in points, on its
  // baseline) and runs along the turned line: CR goes back to the edge the
  // lines start from, LF one line down the turned page (12 pt), a column
  // move goes on from where the text ended, and a new page starts at the
  // turned page's first line (three quarters of a line in).
  struct start { double x, y; };
  struct row {
    int direction;
    double ux, uy;  // along the line
    start line1, line2, x, page2;
  };
  for (const row& r : {
           row{0, 1, 0, {162, 180}, {18, 192}, {68.4, 192}, {18, 45}},
           row{90, 0, -1, {162, 180}, {174, 756}, {174, 705.6}, {27, 756}},
           row{180, -1, 0, {162, 180}, {594, 168}, {543.6, 168}, {594, 747}},
           row{270, 0, 1, {162, 180}, {150, 36}, {150, 86.4}, {585, 36}},
       }) {
    auto run = convert("\033E\033&l2A\033*p600x600Y\033&a" + std::to_string(r.direction) +
                       "PLine1\r\nLine2\033&a+2CX\fPage2");
    ASSERT_EQ(run.exit_code, 0) << log();
    const auto ws = words();
    // A word's box centre: half its length along the line, and up from
    // the baseline by the middle of Courier's 12-pt cell (2.83 pt).
    const double vx = r.uy, vy = -r.ux;  // up, a quarter turn from along
    const auto check = [&](const std::string& text, int page, start at, double length) {
      const word w = find(ws, text);
      EXPECT_EQ(w.page, page) << text << " " << r.direction;
      EXPECT_NEAR((w.x0 + w.x1) / 2, at.x + length / 2 * r.ux + 2.83 * vx, 0.5) << text << " " << r.direction;
      EXPECT_NEAR((w.y0 + w.y1) / 2, at.y + length / 2 * r.uy + 2.83 * vy, 0.5) << text << " " << r.direction;
    };
    check("Line1", 1, r.line1, 36);
    check("Line2", 1, r.line2, 36);
    check("X", 1, r.x, 7.2);
    check("Page2", 2, r.page2, 36);
  }
}

TEST_F(PclToPdf, SixtyLinesFillAPageAndATabGoesToTheNextStopOfEight) {
  std::string lines = "\033E\033&l2A";  // letter: 60 lines of text
  for (int i = 1; i <= 61; ++i) lines += "L" + std::to_string(i) + "\r\n";
  ASSERT_EQ(convert(lines).exit_code, 0);
  EXPECT_EQ(tp::info_field(info(), "Pages"), "2");
  const auto ws = words();
  const word l60 = find(ws, "L60"), l61 = find(ws, "L61");
  EXPECT_EQ(l60.page, 1);
  EXPECT_EQ(l61.page, 2);
  EXPECT_EQ(ws[ws.size() - 1].text, "L61");
  EXPECT_NEAR(l61.y0, find(ws, "L1").y0, 0.05);  // the first line of its page

  ASSERT_EQ(convert("\033E\tT\r\nAB\tC").exit_code, 0);
  const auto tabs = words();
  EXPECT_NEAR(find(tabs, "T").x0 - 18, 57.6, 0.05);
  EXPECT_NEAR(find(tabs, "C").x0 - 18, 57.6, 0.05);  // from column 2 to column 8
}

// A tab after proportional text counts its columns from where the text
// really ended, not from characters times the pitch: narrow and wide runs
// of the same length reach different stops.
TEST_F(PclToPdf, ATabAfterProportionalTextCountsFromTheEndOfTheText) {
  // Univers 12 pt, proportional; HMI 12/120 in: columns of 7.2 pt.
  ASSERT_EQ(convert("\033E\033(s1p12v4148T\033&k12Hiiiiiiii\tD\r\nWWWWWWWWWWWW\tE\r\n\f").exit_code, 0);
  const auto ws = words();
  for (const auto& [run, after] : {std::pair{"iiiiiiii", "D"}, std::pair{"WWWWWWWWWWWW", "E"}}) {
    SCOPED_TRACE(run);
    const word text = find(ws, run), next = find(ws, after);
    const double column = 7.2, end = text.x1 - 18;  // from the logical page's left edge
    const int n = static_cast<int>(std::lround(end / column));
    EXPECT_NEAR(next.x0 - text.x1, (n / 8 * 8 - n + 8) * column, 1.0);
  }
}

TEST_F(PclToPdf, PaperAndOrientationCommandsSizeThePage) {
  struct {
    const char* stream;
    const char* size;
  } cases[] = {
      {"\033&l26a1OX", "841.89 x 595.28"},  // A4 landscape
      {"\033&l3AHi", "612 x 1008"},         // legal
      {"\033&l1o2AHi", "792 x 612"},        // landscape, then letter
      {"\033&l2a0OX", "612 x 792"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(convert(c.stream).exit_code, 0) << c.stream;
    EXPECT_NE(tp::info_field(info(), "Page size").find(c.size), std::string::npos)
        << c.stream + 1 << ": " << tp::info_field(info(), "Page size");
  }
}

constexpr const char* kUel = "\033%-12345X";

std::string pjl_job(const std::string& language) {
  return std::string(kUel) + "@PJL SET QTY=3\r\n@PJL ENTER LANGUAGE=" + language + "\r\n\033EHi\f" + kUel +
         "@PJL EOJ\r\n" + kUel;
}

TEST_F(PclToPdf, PjlLanguageDecidesAndTheTrailerDoesNotFailTheJob) {
  auto r = convert(pjl_job("PCL"));
  ASSERT_EQ(r.exit_code, 0) << log();
  EXPECT_EQ(tp::info_field(info(), "Pages"), "1");
  const auto ws = words();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].text, "Hi");

  r = convert(pjl_job("POSTSCRIPT"), "ps.pdf");
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(log().find("Incorrect printer language: POSTSCRIPT"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(box.work() / "ps.pdf"));
}

TEST_F(PclToPdf, AStreamSplitAcrossStandardInputPiecesGivesTheSameJob) {
  // Cut inside a PJL line, inside the universal exit and inside an escape.
  const std::string job = pjl_job("PCL");
  const std::vector<std::size_t> cuts = {5, 20, 45, job.find("Hi") - 1, job.size() - 3};
  std::string script = "{ ";
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : job.size();
    const std::string name = "piece" + std::to_string(i);
    write_file(box.work() / name, job.substr(from, to - from));
    script += "cat " + name + "; sleep 0.2; ";
    from = to;
  }
  script += "} | " + tessara_exe().string() + " -q /FPDF://./split.pdf -";
  ProcessOptions opt = box.options();
  auto r = run_process({"/bin/sh", "-c", script}, opt);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto ws = words("split.pdf");
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].text, "Hi");
  EXPECT_EQ(tp::info_field(info("split.pdf"), "Pages"), "1");
}

TEST_F(PclToPdf, BadEscapesAreLoggedAndTheTextAroundThemPrints) {
  ASSERT_EQ(convert("\033EAB\033\007CD\033&a100HEF\033&z5QGH").exit_code, 0);
  EXPECT_NE(log().find("PCL error: Bad code: second char is hex 07"), std::string::npos) << log();
  EXPECT_NE(log().find("PCL error: Bad code: &z5Q"), std::string::npos) << log();
  const auto ws = words();
  std::string text;
  for (const auto& w : ws) text += w.text + " ";
  EXPECT_EQ(text, "ABCD EFGH ") << text;  // the unknown command takes nothing else
}

TEST_F(PclToPdf, SymbolSetsMapBytesAndACjkSetPrintsThroughAnInstalledFace) {
  ASSERT_EQ(convert("\033E\033(10U\205\033(8U\205X\r\nIt's\r\n\033(9ZY\r\n\033(18C\xC4\xE3\xBA\xC3\r\n").exit_code, 0);
  const auto ws = words();
  ASSERT_EQ(ws.size(), 4u);
  EXPECT_EQ(ws[0].text, "\xC3\xA0X");            // 0x85 is a-grave in PC-8, dropped in Roman-8
  EXPECT_EQ(ws[1].text, "It\xE2\x80\x99s");      // Roman-8's apostrophe
  EXPECT_EQ(ws[2].text, "Y");                     // the unknown set changed nothing
  EXPECT_EQ(ws[3].text, "\xE4\xBD\xA0\xE5\xA5\xBD");  // GB2312 bytes of ni hao
  EXPECT_NE(log().find("PCL error: Unknown symbol set: 9Z"), std::string::npos) << log();
  const std::string fonts = tp::run({"pdffonts", (box.work() / "out.pdf").string()}).out;
  EXPECT_NE(fonts.find("WenQuanYi"), std::string::npos) << fonts;
}

TEST_F(PclToPdf, FixedPitchTextLandsOnTheHmiGrid) {
  // Ten digits: nine cells of the HMI and the last digit's own glyph.
  struct {
    const char* setup;
    double cell, glyph;
  } cases[] = {
      {"\033(s0p10h12v0s0b4099T", 7.2, 7.2},  // 72 pt for the ten
      {"\033(s0p10h12v0s0b4099T\033&k10H", 6, 7.2},  // HMI 10/120 in under a 10-pitch font: 60 pt
      {"\033&k2S", 4.32, 4.32},               // 16.67 pitch: 43.2 pt
      {"\033(s0p12h10v0s0b4102T", 6, 6},      // Letter Gothic at 12 pitch
  };
  for (const auto& c : cases) {
    ASSERT_EQ(convert(std::string("\033E") + c.setup + "0123456789").exit_code, 0);
    const auto ws = words();
    ASSERT_EQ(ws.size(), 1u) << c.setup + 1;
    EXPECT_NEAR(ws[0].x1 - ws[0].x0, 9 * c.cell + c.glyph, 0.05) << c.setup + 1;
  }
}

TEST_F(PclToPdf, UnderlineMarksOnlyTheUnderlinedText) {
  ASSERT_EQ(convert("\033EAA \033&d0DUU UU\033&d@ BB").exit_code, 0);
  const auto page = tp::render(box.work() / "out.pdf", 1, 144);
  const auto ws = words();
  ASSERT_EQ(ws.size(), 4u);
  const double px = 2;  // pixels per point at 144 dpi
  const double base = ws[0].y1 - 2.5;  // Courier's descent below the baseline
  // Columns with ink in the band just under the baseline (no letter here
  // descends).
  auto inked = [&](double x0, double x1) {
    int n = 0, total = 0;
    for (int x = int(x0 * px) + 1; x < int(x1 * px) - 1; ++x, ++total)
      for (int y = int((base + 0.8) * px); y <= int((base + 3) * px); ++y)
        if (page.dark(x, y)) {
          ++n;
          break;
        }
    return total ? double(n) / total : 0.0;
  };
  EXPECT_EQ(inked(ws[0].x0, ws[1].x0), 0.0);          // AA and the space after it
  EXPECT_GT(inked(ws[1].x0, ws[2].x1), 0.95);         // UU UU, the gap too
  EXPECT_EQ(inked(ws[2].x1 + 7.2, ws[3].x1), 0.0);    // the space after and BB
}

TEST_F(PclToPdf, TypefacesMapToInstalledFacesByFamilySpacingStyleAndWeight) {
  struct {
    const char* select;
    const char* font;
  } cases[] = {
      {"\033(s0p10h12v0s0b4099T", "Courier"},
      {"\033(s0p16.67h8.5v0s0b0T", "Courier"},  // Line Printer: its stand-in keeps the grid
      {"\033(s0p12h12v0s0b4102T", "Courier"},   // Letter Gothic
      {"\033(s1p12v0s0b4101T", "Times-Roman"},  // CG Times
      {"\033(s1p12v0s0b4148T", "Helvetica"},    // Univers
      {"\033(s1p12v0s0b16602T", "Helvetica"},   // Arial
      {"\033(s1p12v0s0b517T", "Times-Roman"},   // Times New Roman
      {"\033(s1p12v1s3b4101T", "Times-BoldItalic"},
      {"\033(s0p10h12v1s3b4099T", "Courier-BoldOblique"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(convert(std::string("\033E") + c.select + "Abc").exit_code, 0);
    const std::string fonts = tp::run({"pdffonts", (box.work() / "out.pdf").string()}).out;
    const std::string first = fonts.substr(fonts.rfind("---") + 4);
    EXPECT_EQ(first.substr(0, first.find(' ')), c.font) << c.select + 1 << "\n" << fonts;
  }
}

TEST_F(PclToPdf, BarcodeSymbolSetPrintsAReadableEan13) {
  if (!have_program("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  ASSERT_EQ(convert("\033E\033(8Y\033(s0p2h72v0s0b0TEAAGDIBDDDJDB\r\n").exit_code, 0);
  const auto r = tp::run({"sh", "-c", "pdftoppm -r 200 -png -singlefile '" + (box.work() / "out.pdf").string() +
                                          "' '" + (box.work() / "bc").string() + "' && zbarimg -q '" +
                                          (box.work() / "bc.png").string() + "'"});
  EXPECT_NE(r.out.find("EAN-13:4006381333931"), std::string::npos) << r.out << r.err;
}

TEST_F(PclToPdf, StreamTextAndNamesNeverBecomeMarkup) {
  if (!have_program("pdfdetach")) GTEST_SKIP() << "pdfdetach is not installed";
  write_file(box.work() / "secret.txt", "secret\n");
  const std::string attach = "\"><ATTACH SRC=\"secret.txt\">";
  const std::string stream = "\033E\033&n" + std::to_string(attach.size() + 1) + "Wd" + attach +  // media name
                             "M\033&p" + std::to_string(attach.size() + 2) + "X\x1a<" + attach +  // transparent data
                             "T\033(8Q\x1a<ATTACH SRC=secret.txt>\r\n" + attach;               // text, 8Q passes bytes
  ASSERT_EQ(convert(stream).exit_code, 0) << log();
  const auto r = tp::run({"pdfdetach", "-list", (box.work() / "out.pdf").string()});
  EXPECT_NE(r.out.find("0 embedded files"), std::string::npos) << r.out;
  const std::string text = tp::run({"pdftotext", (box.work() / "out.pdf").string(), "-"}).out;
  EXPECT_NE(text.find("<ATTACH SRC=secret.txt>"), std::string::npos) << text;  // printed as it came
}

}  // namespace
}  // namespace tessara::test
