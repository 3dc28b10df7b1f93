// Plots and text told apart on the engine's roads: real plot files, as plot
// programs write them and as people write them by hand, draw to PDF and
// TIFF whether their name says "plot" or not; sentences that begin like a
// plotter's instructions print their words.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "engine/languages/hpgl/hpgl.h"
#include "tests/engine/languages/pcl/page_pixels.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

// Real plot files: made by the plot programs installed for the tests, and
// written by hand as people and older senders write them.  `unnamed`: the
// file starts as a plot reads, so it draws under any name.
struct plot_file {
  std::string name;
  std::string bytes;
  bool unnamed;
};

std::string make_with(const TempDir& dir, const std::vector<std::string>& argv, const std::string& out) {
  const ProcessResult r = pdf::run(argv);
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return read_file(dir.path() / out);
}

std::vector<plot_file> plot_files(const TempDir& dir) {
  std::vector<plot_file> files = {
      {"one instruction a line", "IN\nSP1\nPU1000,1000\nPD3000,3000\n", true},
      {"line ends and blanks", "IN\r\nSP1\r\nPA 1000 1000\r\nPD 3000 3000 5000 1000\r\nPU\r\n", true},
      {"nothing between", "INSP1PA1000,1000PD3000,3000PU", true},
      {"lower case", "in;sp1;pu1000,1000;pd3000,3000;pu;", true},
      {"ETX first", "\003IN;SP1;PU1000,1000;PD3000,3000;PU;", true},
      {"comment without quotes", "CO 1st quadrant;\nIN;SP1;PU1000,1000;PD3000,3000;PU;", false},
      {"stray punctuation", "IN;SP1;PU1000,1000;PD:PA3000,3000;PU;\n", false},
      {"any instruction first", "SP1;PU1000,1000;PD3000,3000;PU;", false},
      // A polyline the first 8 KB end inside of.
      {"polyline past the start", "IN;SP1;PE7" + [] {
         std::string pairs;
         for (int i = 0; i < 4100; ++i) pairs += "a_";
         return pairs;
       }() + ";", true},
      // A printer reset, or PJL that enters no language, before the plot.
      {"printer reset first", "\033EIN;SP1;PU1000,1000;PD3000,3000;PU;", false},
      {"PJL first", "\033%-12345X@PJL JOB NAME=\"plot\"\r\nSP1;PU1000,1000;PD3000,3000;PU;", false},
  };
  const fs::path ps = dir.path() / "drawing.ps";
  write_file(ps,
             "%!PS\nnewpath 100 100 moveto 400 300 lineto 200 500 lineto closepath 3 setlinewidth stroke\n"
             "200 600 50 0 360 arc stroke\nshowpage\n");
  if (have_program("pstoedit")) {
    files.push_back({"pstoedit -f hpgl", make_with(dir, {"pstoedit", "-q", "-f", "hpgl", ps.string(),
                                                         (dir.path() / "a.hpgl").string()}, "a.hpgl"), true});
    files.push_back({"pstoedit -f plot-hpgl", make_with(dir, {"pstoedit", "-q", "-f", "plot-hpgl", ps.string(),
                                                              (dir.path() / "b.hpgl").string()}, "b.hpgl"), true});
  }
  if (have_program("graph") && have_program("plot") && have_program("sh")) {
    const std::string d = dir.path().string();
    files.push_back({"graph -T hpgl",
                     make_with(dir, {"sh", "-c", "echo 0 0 1 1 2 4 3 9 4 16 | graph -T hpgl > '" + d + "/g.hpgl'"},
                               "g.hpgl"), true});
    files.push_back({"plot -T hpgl",
                     make_with(dir, {"sh", "-c", "echo 0 0 1 2 2 1 3 3 | graph -T meta | plot -T hpgl > '" + d +
                                                     "/p.hpgl'"}, "p.hpgl"), true});
  }
  return files;
}

struct ink_box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  bool empty() const { return x1 < 0; }
};

template <class Page>
ink_box ink_of(const Page& page, int width, int height) {
  ink_box b;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (page.dark(x, y)) b = {std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x), std::max(b.y1, y)};
  return b;
}

// Every plot file draws: its ink on the page and none of its instructions
// as words, on PDF and on TIFF (where the ink lies where the PDF has it),
// under a plot's name and, where it starts as a plot, under any name; -d
// deletes it because it printed.
TEST(HpglRecognitionRoads, RealPlotFilesDrawToPdfAndTiff) {
  if (!have_program("pdftotext")) GTEST_SKIP() << "poppler-utils are not installed";
  TempDir makers;
  const std::vector<plot_file> files = plot_files(makers);
  if (files.size() < 12) std::cout << "pstoedit or plotutils missing: the makers' plots are left out\n";
  for (const plot_file& f : files) {
    ASSERT_FALSE(f.bytes.empty()) << f.name;
    std::vector<std::string> names = {"drawing.plt", "DRAWING.HPGL"};
    if (f.unnamed) names.insert(names.end(), {"drawing", "drawing.prn"});
    for (const std::string& name : names) {
      SCOPED_TRACE(f.name + " as " + name);
      EngineSandbox sb;
      write_file(sb.work() / name, f.bytes);
      ProcessResult r = sb.run({"-q", "-d", "/FPDF://./out.pdf", name});
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_FALSE(fs::exists(sb.work() / name));
      EXPECT_TRUE(pdf::words(sb.work() / "out.pdf").empty()) << "the plot printed as its instructions";
      const pdf::image img = pdf::render(sb.work() / "out.pdf", 1, 50);
      const ink_box drawn = ink_of(img, img.width, img.height);
      ASSERT_FALSE(drawn.empty()) << "no ink";

      write_file(sb.work() / name, f.bytes);
      r = sb.run({"-q", "-d", "/FTIF://./out.tif", name});
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_FALSE(fs::exists(sb.work() / name));
      const page_pixels tif = read_tiff_page(sb.work() / "out.tif");
      ASSERT_GT(tif.width, 0);
      const ink_box tb = ink_of(tif, tif.width, tif.height);
      ASSERT_FALSE(tb.empty()) << "no ink on the TIFF page";
      // Where the ink lies, in inches from the page's lower-left corner
      // (a plot's origin), whatever the two pages' sizes.
      ASSERT_GT(tif.dpi, 0);
      const double pd = 50, td = tif.dpi, ph = img.height, th = tif.height;
      for (auto [a, b] : {std::pair{drawn.x0 / pd, tb.x0 / td}, {drawn.x1 / pd, tb.x1 / td},
                          {(ph - drawn.y0) / pd, (th - tb.y0) / td}, {(ph - drawn.y1) / pd, (th - tb.y1) / td}})
        EXPECT_NEAR(a, b, 0.05) << "the TIFF page's ink lies elsewhere than the PDF page's";
    }
  }
}

// Sentences whose first words read like instructions with numbers ("In ER
// 12, 14 patients"): openers, two-letter words that name drawing or set-up
// instructions, numbers, and the words that end the instruction.
std::vector<std::string> sentences() {
  const std::string openers[] = {"In", "IN", "in", "BP"};
  const std::string words[] = {"ER", "CI", "RA", "PD", "PA", "EA", "RR", "WG", "AA", "PR", "SP", "EW", "LT"};
  const std::string tails[] = {
      " 12, 14 patients waited over four hours.",
      " 95 percent of trials were repeated.",
      " 3, 4 officers were hurt.",
      " 1, 2 PATIENTS WERE SEEN.",
      " 12, 15 patients responded",
  };
  std::vector<std::string> out;
  size_t n = 0;
  for (const std::string& o : openers)
    for (const std::string& w : words) out.push_back(o + " " + w + tails[n++ % std::size(tails)]);
  return out;
}

// The words of a text, control bytes (which print nothing) taken as blanks.
std::string words_of(std::string text) {
  for (char& c : text)
    if (uint8_t(c) < ' ') c = ' ';
  std::istringstream in(text);
  std::string w, out;
  while (in >> w) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Texts whose start is whole instructions up to a separator and then words,
// that draw only a speck, or that list codes leaving no ink; printed whole
// as they stand.  Under a plot's name some of them would draw.
const std::string kTextsOnlyUnnamed[] = {
    "In ER 12, 14; in ICU 3, 5 patients were admitted.\nThe rest went home.\n",
    "IN PD 3,4; officers were present.",
    "IN ER 12, 14\toccupied",
    "IN ER 12, 14\fpatients were seen",
    "IN PD 3,4\x03 officers",
    "in er 12, 14; icu 3, 5",
    "In ER 12, 14",
    "In CI 95",
    "In ER 12, 14 lost",
    "IN PA 12,13\n",
    "IN 46001 47997\nPA 15001 19640\nSC 29001 29948\n",
    "IN,120,14\nMT,86,2\nOH,129,44\n",
};

TEST(HpglRecognitionRoads, SentencesThatBeginLikeInstructionsPrintTheirWords) {
  if (!have_program("pdftotext")) GTEST_SKIP() << "poppler-utils are not installed";
  std::vector<std::string> all = sentences();
  ASSERT_GE(all.size(), 50u);
  for (std::string& sentence : all) sentence += "\nSecond line.\n";
  const size_t named_too = all.size();
  all.insert(all.end(), std::begin(kTextsOnlyUnnamed), std::end(kTextsOnlyUnnamed));
  std::string codes;
  for (int i = 0; i < 700; ++i) codes += "IN " + std::to_string(i % 90) + "\nOH " + std::to_string(292 + i) + "\n";
  all.push_back(codes);
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string& text = all[i];
    const std::string sentence = text.substr(0, 40);
    EXPECT_FALSE(hpgl::ReadsAsPlot(text, false)) << sentence;
    if (i < named_too) {
      EXPECT_FALSE(hpgl::ReadsAsPlot(text, true)) << "named as a plot: " << sentence;
    }
    for (const std::string road : {"memo", "-", "memo.txt"}) {
      SCOPED_TRACE(sentence + " from " + road);
      EngineSandbox sb;
      ProcessResult r;
      if (road == "-") {
        ProcessOptions o = sb.options();
        o.stdin_data = text;
        r = run_tessara({"-q", "/FPDF://./out.pdf", "-"}, o);
      } else {
        write_file(sb.work() / road, text);
        r = sb.run({"-q", "-d", "/FPDF://./out.pdf", road});
        EXPECT_FALSE(fs::exists(sb.work() / road)) << "printed, so -d deletes it";
      }
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      const std::string printed = pdf::run({"pdftotext", (sb.work() / "out.pdf").string(), "-"}).out;
      EXPECT_EQ(words_of(printed), words_of(text));
    }
  }
}

}  // namespace
}  // namespace tessara::test
