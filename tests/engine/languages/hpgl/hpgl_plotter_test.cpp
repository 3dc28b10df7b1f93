// Plots as plotters and CAD programs send them, through the real engine into
// PDF: turned plots, symbol mode, plot files that fill their page, files
// led by device-control instructions, and labels in a chosen symbol set.
#include <gtest/gtest.h>

#include "tests/engine/languages/job_to_pdf.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

pdf::pixel_box ink(const pdf::image& img) {
  return pdf::box_where(0, 0, img.width, img.height, [&](int x, int y) { return img.dark(x, y); });
}

// A line 4000 plotter units (3.94 in) long from the plot's origin along its
// x axis, in a PCL job: the default picture frame of A4 lies from 0.25 in to
// 8.02 in across and from 0.5 in to 11.19 in down, and RO turns the axes
// counter-clockwise, the origin going to the next corner of the frame.
TEST(HpglPlotter, RotationTurnsTheLineAboutTheFrame) {
  struct Case {
    int degrees;
    int left, top, right, bottom;  // pixels at 100 dpi
  } cases[] = {
      {0, 25, 1119, 419, 1119},
      {90, 802, 725, 802, 1119},
      {180, 408, 50, 802, 50},
      {270, 25, 50, 25, 444},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrees);
    EngineSandbox sb;
    auto r = run_plot(sb,
                      "\033E\033%0BIN;RO" + std::to_string(c.degrees) + ";SP1;PA0,0;PD4000,0;PU;\033%0A\033E",
                      "job.pcl");
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    const auto b = ink(r.img);
    ASSERT_FALSE(b.empty());
    // The pen is about 3 pixels wide, half of it outside the frame.
    EXPECT_NEAR(b.x0, c.left, 3);
    EXPECT_NEAR(b.x1, c.right, 3);
    EXPECT_NEAR(b.y0, c.top, 3);
    EXPECT_NEAR(b.y1, c.bottom, 3);
  }
}

TEST(HpglPlotter, PlotFilesDrawAsPlottersDo) {
  struct Case {
    const char* name;
    std::string file;
    std::string plot;
    // Points that must have ink, and a point that must not (pixels at
    // 100 dpi from the page's top-left; negative y counts from the bottom).
    std::vector<std::pair<int, int>> inked;
    std::string text;  // the PDF's words, a blank between them
    std::vector<double> centres = {};  // of the words, across, in points
  };
  const Case cases[] = {
      // The origin at the lower-left corner of the page: a square an inch
      // up from it and one at the page's top edge both print whole.
      {"page-sized plot file", "x.hpgl",
       "IN;SP1;PU0,0;PD1016,0,1016,1016,0,1016,0,0;PU1016,10160;PD2032,10160,2032,11176,1016,11176,1016,10160;",
       {{50, -100}, {100, -50}, {150, -1000}, {150, -1099}, {100, -1050}, {200, -1050}},
       ""},
      // Device-control instructions lead the file: they are skipped, not
      // printed, whatever the file is called.
      {"led by device-control instructions", "job.prn",
       "\033.(\033.I81;;17:\033.N;19:\033.@;0:IN;SP1;PA0,0;PD1016,0,1016,1016;PU;\033.)",
       {{50, -1}, {100, -50}},
       ""},
      // Symbol mode: the character at each point the pen reaches, with the
      // pen up as down.
      {"symbol mode", "sym.plt", "IN;SP1;SMX;PA1016,1016,2032,1016;PD3048,1016;PU;SM;PA4064,1016;", {{250, -100}}, "X X X", {72, 144, 216}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSandbox sb;
    auto r = run_plot(sb, c.plot, c.file);
    ASSERT_EQ(r.result.exit_code, 0) << r.log;
    for (auto [x, y] : c.inked) {
      const int row = y < 0 ? r.img.height + y : y;
      bool near = false;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) near = near || r.img.dark(x + dx, std::min(r.img.height - 1, row + dy));
      EXPECT_TRUE(near) << "no ink near (" << x << ", " << row << ")";
    }
    const auto words = pdf::words(r.pdf);
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w.text;
    EXPECT_EQ(text, c.text);
    for (size_t i = 0; i < c.centres.size() && i < words.size(); ++i)
      EXPECT_NEAR((words[i].x0 + words[i].x1) / 2, c.centres[i], 2);
  }
}

// Text whose first word reads like a plotter's instruction is printed as
// the text it is, from a file (with -d, which deletes it only because it
// printed), from standard input, and under a plot file's name; a plot
// beside it still draws.
TEST(HpglPlotter, TextThatBeginsLikeAPlotPrintsItsWords) {
  if (!have_program("pdftotext")) GTEST_SKIP() << "poppler-utils are not installed";
  struct Case {
    std::string file;  // empty: from standard input
    std::string text;
    std::string words;
  };
  std::vector<Case> cases = {
      {"co2.txt", "In CO2 terms the plant did well.\n", "In CO2 terms the plant did well."},
      {"in.txt", "IN\nThe year in review\n", "IN The year in review"},
      {"bp.txt", "BP\r\nQuarterly figures\r\n", "BP Quarterly figures"},
      {"sc.txt", "BP SC1 results for the quarter\n", "BP SC1 results for the quarter"},
      {"pr.txt", "IN PR.5 seconds later\n", "IN PR.5 seconds later"},
      {"", "In PD1 we keep the drawings.\n", "In PD1 we keep the drawings."},
      {"notes.plt", "Notes on the drawing\n", "Notes on the drawing"},
      {"memo.txt", "In PD1 sales rose\nThe rest is text.\n", "In PD1 sales rose The rest is text."},
  };
  // Valid instructions that leave no mark, then prose, from a file, from
  // standard input and under a plot file's name.  The last two are taken
  // for plots by their start (a line a pen draws, kilobytes of set-up) and
  // are text because drawing them left no ink.
  const std::string prose = "Dear customer, your order 42 shipped today.";
  std::string setup = "IN;", setup_words = "IN;";
  while (setup.size() < 9000) setup += "\nSP1;LT;PW0.35;", setup_words += " SP1;LT;PW0.35;";
  const std::pair<std::string, std::string> starts[] = {
      {"IN;PU;PA10,10;", "IN;PU;PA10,10;"},
      {"IN;SP0;PA0,0;PD0,0;", "IN;SP0;PA0,0;PD0,0;"},
      {"IN;PA1,1;PD;PU;", "IN;PA1,1;PD;PU;"},
      {"IN;LB\003", "IN;LB"},
      {"IN;CI0;", "IN;CI0;"},
      {"IN;EA0,0;", "IN;EA0,0;"},
      {"IN;RR0,0;", "IN;RR0,0;"},
      {"IN ; PA 1,1 ; PD 2,2 ;", "IN ; PA 1,1 ; PD 2,2 ;"},
      {setup, setup_words},
  };
  for (const auto& [start, words] : starts)
    for (const std::string file : {"k.txt", "", "k.plt"}) cases.push_back({file, start + "\n" + prose + "\n", words + " " + prose});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.text.substr(0, 80));
    EngineSandbox sb;
    ProcessResult r;
    if (!c.file.empty()) {
      write_file(sb.work() / c.file, c.text);
      r = sb.run({"-q", "-d", "/FPDF://./out.pdf", c.file});
      EXPECT_FALSE(fs::exists(sb.work() / c.file)) << "printed, so -d deletes it";
    } else {
      ProcessOptions o = sb.options();
      o.stdin_data = c.text;
      r = run_tessara({"-q", "/FPDF://./out.pdf", "-"}, o);
    }
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string text;
    for (const auto& w : pdf::words(sb.work() / "out.pdf")) text += (text.empty() ? "" : " ") + w.text;
    EXPECT_EQ(text, c.words);
  }
  // Plots beside them still draw, after kilobytes of set-up too.
  for (const std::string& start : {std::string(), setup}) {
    EngineSandbox sb;
    auto plot = run_plot(sb, start + "IN;SP1;PA0,0;PD1016,0,1016,1016;PU;", "drawing.txt");
    ASSERT_EQ(plot.result.exit_code, 0) << plot.log;
    EXPECT_TRUE(pdf::words(plot.pdf).empty());
    EXPECT_TRUE(plot.img.dark(100, plot.img.height - 50) || plot.img.dark(100, plot.img.height - 51) ||
                plot.img.dark(101, plot.img.height - 50));
  }
  // Not named as a plot, a start that draws nothing prints as what it holds.
  for (const std::string& blank : {std::string("IN;SP1;PU;PA10,10;\r\n"), setup}) {
    EngineSandbox sb;
    auto plot = run_plot(sb, blank, "blank.txt");
    ASSERT_EQ(plot.result.exit_code, 0) << plot.log;
    EXPECT_FALSE(pdf::words(plot.pdf).empty());
  }
}

// A label in Math-8 prints the set's characters: the same ink as the
// label given as those characters themselves (two bytes each), and not
// the ink of the bytes in the default set.
TEST(HpglPlotter, LabelsPrintTheCharactersOfTheirSymbolSet) {
  auto page = [](const std::string& plot) {
    EngineSandbox sb;
    auto r = run_plot(sb, plot, "label.plt");
    EXPECT_EQ(r.result.exit_code, 0) << r.log;
    return r.img;
  };
  const pdf::image math8 = page("IN;SP1;SD1,269;PA1016,1016;LBX\xbbh\003;");
  const pdf::image unicode =
      page("IN;SP1;LM1;PA1016,1016;LB" + std::string("\x03\xa9\x22\x83\x03\xb8\x00\x03", 8) + ";");
  const pdf::image bytes = page("IN;SP1;PA1016,1016;LBX\xbbh\003;");
  ASSERT_FALSE(ink(math8).empty());
  EXPECT_TRUE(math8.data == unicode.data);
  EXPECT_FALSE(math8.data == bytes.data);
}

// Label characters that the label's face lacks come from a face that has
// them and stay text, as PCL text does: no pictures of glyphs.
TEST(HpglPlotter, LabelCharactersFromAFallbackFaceAreText) {
  if (!have_program("pdftotext") || !have_program("pdfimages")) GTEST_SKIP() << "poppler-utils are not installed";
  struct row {
    const char* name;
    std::string plot;
    const char* text;
  };
  const row rows[] = {
      {"Math-8", "IN;SP1;SD1,269;PA1000,1000;LBabg\003;", "\u03b1\u03b2\u03b7"},
      {"PS Math", "IN;SP1;SD1,173;PA1000,1000;LBabg\003;", "\u03b1\u03b2\u03b3"},
      {"Math-8, proportional, two lines", "IN;SP1;SD1,269,2,1,4,14;PA1000,2000;LBX\xbbh\r\nabg\003;",
       "\u03a9\u2283\u03b8\n\u03b1\u03b2\u03b7"},
      {"turned a quarter, between characters of the label's own face", "IN;SP1;DI0,1;SD1,269;PA3000,3000;LB1abg2\003;",
       "1\u03b1\u03b2\u03b72"},
      {"two bytes a character", "IN;SP1;LM1;PA1000,1000;LB" + std::string("\x21\x35\0A\0\003", 6) + ";",
       "\u2135A"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EngineSandbox sb;
    auto run = run_job_to_pdf(sb, r.plot, "sd.plt");
    ASSERT_EQ(run.result.exit_code, 0) << run.log;
    std::string text = pdf::run({"pdftotext", run.pdf.string(), "-"}).out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\f')) text.pop_back();
    EXPECT_EQ(text, r.text);
    // pdfimages lists no image: two lines of heading.
    std::string images = pdf::run({"pdfimages", "-list", run.pdf.string()}).out;
    while (!images.empty() && images.back() == '\n') images.pop_back();
    EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 1) << images;
  }
}

}  // namespace
}  // namespace tessara::test
