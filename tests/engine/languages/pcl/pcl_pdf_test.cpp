// PCL5 streams (with PJL) through the real program into PDF, read back with
// poppler: where the words stand, the page sizes, the page breaks and the
// log lines of what the converter refused.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine/languages/pclxl/pxl_writer.h"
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
                        std::vector<std::string> extra = {}, const std::string& input = "in.pcl") {
    write_file(box.work() / input, stream);
    std::vector<std::string> args = {"-q", "/DEBUG", "-L./log.txt", "/FPDF://./" + pdf};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(input);
    return box.run(args);
  }
  // The fonts of one page, as pdffonts lists them.
  std::string fonts_of_page(int page, const std::string& pdf = "out.pdf") {
    const std::string n = std::to_string(page);
    return tp::run({"pdffonts", "-f", n, "-l", n, (box.work() / pdf).string()}).out;
  }
  // "W x H" of one page, in points.
  std::string page_size(int page, const std::string& pdf = "out.pdf") {
    const std::string n = std::to_string(page);
    const std::string out = tp::run({"pdfinfo", "-f", n, "-l", n, (box.work() / pdf).string()}).out;
    const std::size_t at = out.find("size:");
    if (at == std::string::npos) return {};
    std::string size = out.substr(at + 5, out.find(" pts", at) - at - 5);
    size.erase(0, size.find_first_not_of(' '));
    return size;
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

// The box of a page's dark pixels.
tp::pixel_box dark_box(const tp::image& img) {
  return tp::box_where(0, 0, img.width, img.height, [&](int x, int y) { return img.dark(x, y); });
}

// Of the columns from x0 to x1 (points, on a page read at 144 dpi), those
// with ink in the band just under the baseline `base`, where an underline
// stands and no letter here descends.
int underlined_columns(const tp::image& page, double x0, double x1, double base, int* total = nullptr) {
  int n = 0, all = 0;
  for (int x = int(x0 * 2) + 1; x < int(x1 * 2) - 1; ++x, ++all)
    for (int y = int((base + 0.8) * 2); y <= int((base + 3) * 2); ++y)
      if (page.dark(x, y)) {
        ++n;
        break;
      }
  if (total) *total = all;
  return n;
}

TEST_F(PclToPdf, UnderlineMarksOnlyTheUnderlinedText) {
  ASSERT_EQ(convert("\033EAA \033&d0DUU UU\033&d@ BB").exit_code, 0);
  const auto page = tp::render(box.work() / "out.pdf", 1, 144);
  const auto ws = words();
  ASSERT_EQ(ws.size(), 4u);
  const double base = ws[0].y1 - 2.5;  // Courier's descent below the baseline
  auto inked = [&](double x0, double x1) {
    int total = 0;
    const int n = underlined_columns(page, x0, x1, base, &total);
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


// Page set-up commands before the first text of a later page, with and
// without a reset in front, and in mid-line: the later page's text stands
// where the first page's did, and text in mid-line runs on.
TEST_F(PclToPdf, PageSetUpOnLaterPagesKeepsTheirPositionsAsOnTheFirst) {
  const char* const setups[] = {"\033&l2A", "\033&l1X", "\033&l0S", "\033&l0M", "\033&l0H", "\033&a0L",
                                "\0339", "\033&l0O", "\033&l1E", "\033&l6D", "\033&l1A"};
  for (const char* setup : setups) {
    for (const bool reset : {false, true}) {
      const std::string page = std::string(setup) + "\033*p100x100Y";
      const std::string stream = "\033E" + page + "F1\f" + (reset ? "\033E" : "") + page + "F2\f";
      ASSERT_EQ(convert(stream).exit_code, 0) << log();
      const auto ws = words();
      const word f1 = find(ws, "F1"), f2 = find(ws, "F2");
      EXPECT_EQ(f1.page, 1);
      EXPECT_EQ(f2.page, 2) << setup + 1 << " reset " << reset;
      EXPECT_NEAR(f2.x0, f1.x0, 0.05) << setup + 1 << " reset " << reset;
      EXPECT_NEAR(f2.y1, f1.y1, 0.05) << setup + 1 << " reset " << reset;
    }
  }
  EXPECT_EQ(tp::info_field(info(), "Pages"), "2");
  // In mid-line (commands that keep the page): the text runs on.
  for (const char* setup : {"\033&l1X", "\033&l0S", "\033&a0L", "\0339", "\033&l6D"}) {
    ASSERT_EQ(convert(std::string("\033EAB ") + setup + "CD\r\nEF\f").exit_code, 0) << log();
    const auto ws = words();
    const word ab = find(ws, "AB"), cd = find(ws, "CD");
    EXPECT_NEAR(cd.x0 - ab.x0, 21.6, 0.05) << setup + 1;
    EXPECT_NEAR(cd.y1, ab.y1, 0.05) << setup + 1;
    EXPECT_EQ(tp::info_field(info(), "Pages"), "1") << setup + 1;
  }
}

// A reset (ESC E, or a universal exit starting a new PCL job) gives the
// next page the default font, no underline, the job's paper and portrait.
// The dark pixels of a page (at 100 dpi): the same text in the same face
// at the same place gives the same count.
int ink_of(const fs::path& pdf, int page) {
  const auto img = tp::render(pdf, page, 100);
  int n = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) n += img.dark(x, y) ? 1 : 0;
  return n;
}

TEST_F(PclToPdf, ResetsRestoreFontUnderlinePaperAndOrientation) {
  ASSERT_EQ(convert("\033EDefault\f").exit_code, 0);
  const std::string default_size = page_size(1);
  ASSERT_FALSE(default_size.empty());
  ASSERT_EQ(convert("\033ENormal\f", "plain.pdf").exit_code, 0);
  const int plain_ink = ink_of(box.work() / "plain.pdf", 1);
  const std::string pcl_job = std::string(kUel) + "@PJL ENTER LANGUAGE=PCL\r\n";
  for (const std::string& reset : {std::string("\033E"), pcl_job}) {
    const std::string label = reset == "\033E" ? "ESC E" : "UEL";
    ASSERT_EQ(convert("\033E\033(s3BNormal\f" + reset + "Normal\f").exit_code, 0) << log();
    EXPECT_NE(fonts_of_page(1).find("Courier-Bold"), std::string::npos) << label << fonts_of_page(1);
    EXPECT_GT(ink_of(box.work() / "out.pdf", 1), plain_ink * 5 / 4) << label;  // bold
    EXPECT_EQ(ink_of(box.work() / "out.pdf", 2), plain_ink) << label;          // the default face again

    ASSERT_EQ(convert("\033E\033(s1p14v4148TUnivers\f" + reset + "Normal\f").exit_code, 0) << log();
    EXPECT_NE(fonts_of_page(2).find("Courier"), std::string::npos) << label << fonts_of_page(2);

    ASSERT_EQ(convert("\033E\033&l3ALegal\f" + reset + "Default\f").exit_code, 0) << log();
    EXPECT_EQ(page_size(1), "612 x 1008") << label;
    EXPECT_EQ(page_size(2), default_size) << label;

    ASSERT_EQ(convert("\033E\033&l1OLandscape\f" + reset + "Default\f").exit_code, 0) << log();
    EXPECT_EQ(page_size(2), default_size) << label;

    // Underline: nothing drawn under the second page's word.
    ASSERT_EQ(convert("\033E\033&d0DUnder\f" + reset + "Plain\f").exit_code, 0) << log();
    const auto ws = words();
    for (int page = 1; page <= 2; ++page) {
      const word w = find(ws, page == 1 ? "Under" : "Plain");
      const int inked = underlined_columns(tp::render(box.work() / "out.pdf", page, 144), w.x0, w.x1, w.y1 - 2.5);
      if (page == 1) EXPECT_GT(inked, 10) << label;
      else EXPECT_EQ(inked, 0) << label;
    }
  }
}

// A new fixed-pitch font chosen after a form feed is the one the next page
// prints in, not the proportional face of the page before.
TEST_F(PclToPdf, AFontChosenAfterAFormFeedIsTheNextPagesFace) {
  ASSERT_EQ(convert("\033E\033(s1p12v0s0b4101TTimes\f\033(s0p10h12v0s0b4099TCourier\f"
                    "\033(s1p12v0s0b4148TUnivers\f").exit_code, 0) << log();
  EXPECT_NE(fonts_of_page(1).find("Times-Roman"), std::string::npos) << fonts_of_page(1);
  EXPECT_NE(fonts_of_page(2).find("Courier"), std::string::npos) << fonts_of_page(2);
  EXPECT_NE(fonts_of_page(3).find("Helvetica"), std::string::npos) << fonts_of_page(3);
  // Each word in its page's face: Courier's seven cells of 7.2 pt.
  const auto ws = words();
  EXPECT_NEAR(find(ws, "Courier").x1 - find(ws, "Courier").x0, 50.4, 0.1);
  EXPECT_LT(find(ws, "Times").x1 - find(ws, "Times").x0, 33);  // Courier: 36
}

// Pages of a PCL XL job between PCL5 jobs, in one stream.
std::string pxl_page(const std::string& text) {
  pxl_writer w;
  w.job_start().session(600).begin_page();
  w.ubyte(0, 9).op(0x63);
  w.real(132, 166).ubyte_array("Arial           ", 168).uint16(629, 170).op(0x6F);  // SetFont
  w.uint16_xy(600, 1200, 76).op(0x6B);                                                  // SetCursor
  w.ubyte_array(text, 171).op(0xA8);
  w.end_page().end_session();
  return w.out;
}

TEST_F(PclToPdf, MixedPclAndPclXlJobsPrintEveryPageInOrder) {
  const std::string pcl_job = std::string(kUel) + "@PJL ENTER LANGUAGE=PCL\r\n";
  struct {
    const char* name;
    std::string stream;
    std::vector<std::string> pages;
  } cases[] = {
      {"PCL, PCL XL, PCL", "\033EOne\f" + pxl_page("Two") + pcl_job + "\033EThree\f" + kUel, {"One", "Two", "Three"}},
      {"PCL XL, PCL", pxl_page("One") + pcl_job + "\033ETwo\fThree\f" + kUel, {"One", "Two", "Three"}},
      {"PCL, PCL XL", "\033EOne\fTwo\f" + pxl_page("Three") + kUel, {"One", "Two", "Three"}},
  };
  for (const auto& c : cases) {
    const auto r = convert(c.stream);
    ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << log();
    EXPECT_EQ(tp::info_field(info(), "Pages"), std::to_string(c.pages.size())) << c.name;
    const auto ws = words();
    for (std::size_t i = 0; i < c.pages.size(); ++i) EXPECT_EQ(find(ws, c.pages[i]).page, int(i + 1)) << c.name;
  }
}

// Plot files as plotter drivers and CAD programs send them: each draws its
// line, prints no command as text and gives one page.
TEST_F(PclToPdf, PlotFilesDrawWhateverTheyStartWith) {
  const std::string plot = "IN;SP1;PU1000,1000;PD5000,1000;";
  struct {
    const char* name;
    std::string stream;
  } cases[] = {
      {"in.pcl", "@PJL ENTER LANGUAGE=HPGL2\r\n" + plot + kUel},
      {"in.plt", "@PJL ENTER LANGUAGE=HPGL2\r\n" + plot},  // no escape anywhere
      {"in.plt", std::string(kUel) + "@PJL ENTER LANGUAGE = HPGL2\r\n" + plot + kUel},
      {"in.plt", "\033E\033%-1B" + plot + "\033%0A\033E"},
      {"in.hpgl", "\033E\033%-1B" + plot + "\033E"},
      {"in.hp", "SP1;PU1000,1000;PD5000,1000;"},
  };
  for (const auto& c : cases) {
    const auto r = convert(c.stream, "out.pdf", {}, c.name);
    ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << log();
    EXPECT_EQ(tp::info_field(info(), "Pages"), "1") << c.name;
    EXPECT_TRUE(words().empty()) << c.name << ": " << words().front().text;
    const auto img = tp::render(box.work() / "out.pdf", 1, 100);
    const auto ink = dark_box(img);
    EXPECT_FALSE(ink.empty()) << c.name;
    EXPECT_NEAR(ink.width(), 400 / 1016.0 * 100 * 10, 3) << c.name;  // 4000 plotter units
  }
}

TEST_F(PclToPdf, PlotsInsidePclUseTheirPictureFrame) {
  // P1 and P2 at the frame's corners: 400 of 500 units across the default
  // frame (the logical page, 8 in on letter) is 6.4 in; nothing is drawn
  // outside the frame.
  ASSERT_EQ(convert("\033E\033&l2A\033%0BIN;SC0,500,0,500;SP1;PU0,0;PD400,0;PU0,100;PD700,100;\033%0A\033E")
                .exit_code,
            0)
      << log();
  const auto img = tp::render(box.work() / "out.pdf", 1, 100);
  const auto ink = dark_box(img);
  ASSERT_FALSE(ink.empty());
  EXPECT_NEAR(ink.x0, 25, 2);        // the logical page's left edge
  EXPECT_NEAR(ink.x1, 25 + 800, 3);  // the second line stops at the frame
  const auto first = tp::box_where(0, ink.y1 - 3, img.width, ink.y1 + 1, [&](int x, int y) { return img.dark(x, y); });
  EXPECT_NEAR(first.width(), 640, 3);
  // Entering and leaving a plot that draws nothing leaves the page empty:
  // the orientation that follows ejects no blank sheet.
  ASSERT_EQ(convert("\033E\033%0B\033%0A\033&l1O\033*c300a300b0P\033E").exit_code, 0);
  EXPECT_EQ(tp::info_field(info(), "Pages"), "1");
  // An adaptive line type draws its dashes fitted to the line.
  ASSERT_EQ(convert("\033E\033%0BIN;SP1;LT-2,10;PU1000,1000;PD5000,1000;\033%0A\033E").exit_code, 0);
  const auto dashed = tp::render(box.work() / "out.pdf", 1, 100);
  const auto line = dark_box(dashed);
  ASSERT_FALSE(line.empty());
  EXPECT_NEAR(line.x0, 25 + 98, 2);  // from 1000 plotter units into the frame
  EXPECT_GT(line.width(), 320);
  int gaps = 0;
  for (int x = line.x0; x <= line.x1; ++x)
    if (!dashed.dark(x, (line.y0 + line.y1) / 2)) ++gaps;
  EXPECT_GT(gaps, 20);
}

// Commands that reach a page's layout in smaller ways.
TEST_F(PclToPdf, LineTerminationRasterMarginAndUnknownDataCommands) {
  // A bare LF keeps the column.
  ASSERT_EQ(convert("\033E\033&k0G\033&a20LABC\nDEF\033E").exit_code, 0) << log();
  auto ws = words();
  EXPECT_NEAR(find(ws, "DEF").x0, find(ws, "ABC").x1, 0.5);
  EXPECT_NEAR(find(ws, "DEF").y1 - find(ws, "ABC").y1, 12, 0.05);
  // The data of commands nobody knows is stepped over.
  ASSERT_EQ(convert("\033EA\033*g4WWXYZB\033&b3WQQQC\f").exit_code, 0) << log();
  ws = words();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].text, "ABC");
  // Push and pop before the page's first text.
  ASSERT_EQ(convert("\033E\033*p300x300Y\033&f0S\033*p900x900Y\033&f1SHere\f").exit_code, 0) << log();
  ws = words();
  EXPECT_NEAR(find(ws, "Here").x0, 18 + 72, 0.05);
  // An underlined move draws the underline across the gap.
  ASSERT_EQ(convert("\033E\033&d0DAB\033*p+150XCD\033&d@").exit_code, 0) << log();
  ws = words();
  {
    const word ab = find(ws, "AB"), cd = find(ws, "CD");
    EXPECT_NEAR(cd.x0 - ab.x1, 36, 0.1);
    int total = 0;
    const int inked =
        underlined_columns(tp::render(box.work() / "out.pdf", 1, 144), ab.x1, cd.x0, ab.y1 - 2.5, &total);
    EXPECT_GT(total, 60);
    EXPECT_EQ(inked, total);
  }
  // ESC&l0H ends the page.
  ASSERT_EQ(convert("\033EOne\033&l0HTwo\f").exit_code, 0) << log();
  EXPECT_EQ(find(words(), "Two").page, 2);
  // Rows after a vertical move inside a raster image start at its margin.
  ASSERT_EQ(convert("\033E\033*t300R\033*p300x300Y\033*r1A\033*b1W\xff\033*p+100Y\033*b1W\xff\033*rB\033E")
                .exit_code,
            0)
      << log();
  const auto img = tp::render(box.work() / "out.pdf", 1, 100);
  const auto ink = dark_box(img);
  ASSERT_FALSE(ink.empty());
  EXPECT_NEAR(ink.x0, 25 + 100, 2);
  EXPECT_LE(ink.width(), 4);
}

}  // namespace
}  // namespace tessara::test
