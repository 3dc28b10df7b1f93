// Text of many scripts and code pages through the real program into PDF,
// read back with poppler and qpdf.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/job/box_lines_check.h"
#include "tests/engine/languages/pcl/page_pixels.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

class TextToPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qpdf", "pdftotext", "pdffonts", "pdftoppm"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // Prints `text` with the encoding switch given ("-u" UTF-8, "-i" ANSI,
  // none OEM) into `pdf`: the run ends well and the file is there.  False
  // (and the test failed) when it is not.
  bool print(const std::string& text, const std::string& encoding_switch, const std::string& pdf) {
    write_file(box.work() / "in.txt", text);
    std::vector<std::string> args = {"-q", "/FPDF://./" + pdf};
    if (!encoding_switch.empty()) args.push_back(encoding_switch);
    args.push_back("in.txt");
    auto r = box.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const bool written = fs::exists(box.work() / pdf);
    EXPECT_TRUE(written) << pdf << " was not written\n" << r.out << r.err;
    return written;
  }
  std::string text_of(const std::string& pdf) {
    return tp::run({"pdftotext", "-layout", (box.work() / pdf).string(), "-"}).out;
  }
  EngineSandbox box;
};

TEST_F(TextToPdf, EveryScriptPrintsAndFallbackFacesAreEmbedded) {
  const std::string text =
      "Caf\xC3\xA9 na\xC3\xAFve \xC3\x85ngstr\xC3\xB6m\n"
      "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC Greek\n"
      "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9 Russian\n"
      "CJK \xE4\xB8\xAD\xE6\x96\x87\n"
      "Hebrew \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\n";
  ASSERT_TRUE(print(text, "-u", "u.pdf"));
  tp::expect_qpdf_clean(box.work() / "u.pdf");
  const std::string out = text_of("u.pdf");
  for (const char* expected : {"Caf\xC3\xA9 na\xC3\xAFve \xC3\x85ngstr\xC3\xB6m", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7",
                               "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9", "\xE4\xB8\xAD",
                               "\xE6\x96\x87"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  // The Hebrew word reads back in its logical order.
  EXPECT_NE(out.find("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"), std::string::npos) << out;
  const std::string fonts = tp::run({"pdffonts", (box.work() / "u.pdf").string()}).out;
  auto cjk = fonts.find("WenQuanYi");
  ASSERT_NE(cjk, std::string::npos) << fonts;
  const std::string row = fonts.substr(cjk, fonts.find('\n', cjk) - cjk);
  EXPECT_NE(row.find(" yes "), std::string::npos) << row;  // embedded
}

TEST_F(TextToPdf, EightyColumnReportLinesStayWholeOnePagePerReportPage) {
  std::string text;
  for (int p = 1; p <= 3; ++p) {
    if (p > 1) text += "\f";
    for (int l = 1; l <= 66; ++l) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%05d PRICE LIST %-12s QTY %5d UNIT %8.2f TOTAL %10.2f", p * 100 + l, "item",
                    l * 3, l * 1.5, l * 4.5 * p);
      std::string line(buf);
      line.resize(77, ' ');
      text += line + "END\n";  // 80 columns
    }
  }
  ASSERT_TRUE(print(text, "", "r.pdf"));
  EXPECT_NE(tp::run({"pdfinfo", (box.work() / "r.pdf").string()}).out.find("Pages:           3"), std::string::npos);
  const std::string out = text_of("r.pdf");
  // Every line comes back whole: its first and last words on one line.
  std::istringstream in(out);
  int whole = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("PRICE") != std::string::npos && line.find("END") != std::string::npos) ++whole;
  EXPECT_EQ(whole, 3 * 66) << out.substr(0, 2000);
}

TEST_F(TextToPdf, CharactersNoFaceHoldsShowAVisibleStandIn) {
  // U+10FFFD: no installed face has it.
  ASSERT_TRUE(print("A \xF4\x8F\xBF\xBD C\n", "-u", "a.pdf"));
  const std::string out = text_of("a.pdf");
  // The stand-in is the NOT FOUND mark, drawn in its cell: no text.
  EXPECT_NE(out.find("A   C"), std::string::npos) << out;
  EXPECT_EQ(out.find("\xC2\xBF"), std::string::npos) << out;
  const tp::image page = tp::render(box.work() / "a.pdf", 1, 300);
  const tp::pixel_box line = tp::box_where(0, 0, page.width, page.height / 4, [&](int x, int y) { return page.dark(x, y); });
  ASSERT_FALSE(line.empty());
  // At 10 characters an inch a cell is 30 dots: the mark is in the third.
  const tp::pixel_box mark = tp::box_where(line.x0 + 62, line.y0, line.x0 + 88, line.y1 + 1,
                                           [&](int x, int y) { return page.dark(x, y); });
  EXPECT_FALSE(mark.empty());
}

// A fixed-pitch line keeps a letter from a fallback face in its own cell:
// the aleph, which no face of the line's pitch holds, and after it the
// Greek, whatever face the aleph brought in, each in a cell of its own and
// clear of its neighbours, on a later page as on the first; the letters
// read back in order.
TEST_F(TextToPdf, FallbackLettersStayInTheirFixedPitchCells) {
  const std::string aleph = "x\xE2\x84\xB5x", greek = "x\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1x";
  ASSERT_TRUE(print(aleph + "\n" + greek + "\n\f" + aleph + "\n" + greek + "\n", "-u", "a.pdf"));
  tp::expect_qpdf_clean(box.work() / "a.pdf");
  constexpr int kDpi = 288;
  constexpr double kCell = 7.2;  // 10 characters an inch
  for (int page = 1; page <= 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    // Letters narrower than their cells leave gaps that read back as blanks.
    auto lines = tp::lines_of_page(box.work() / "a.pdf", page);
    for (auto& l : lines) std::erase(l, ' ');
    EXPECT_EQ(lines, (std::vector<std::string>{aleph, greek}));
    const auto words = tp::words(box.work() / "a.pdf", page);
    ASSERT_GE(words.size(), 2u);
    const tp::image img = tp::render(box.work() / "a.pdf", page, kDpi);
    // The lines by their words: the first word starts each line's first cell.
    const double first_bottom = words.front().y1;
    for (const bool second : {false, true}) {
      std::vector<tp::word> line;
      for (const auto& w : words)
        if (((w.y0 + w.y1) / 2 > first_bottom) == second) line.push_back(w);
      ASSERT_FALSE(line.empty());
      double top = line.front().y0, bottom = line.front().y1;
      for (const auto& w : line) top = std::min(top, w.y0), bottom = std::max(bottom, w.y1);
      EXPECT_EQ(tp::cells_apart(img, kDpi, line.front().x0, top, bottom, second ? 7 : 3, kCell), "")
          << (second ? greek : aleph);
    }
  }
}

// The bands of rows with ink of a page, top to bottom.
template <class Image>
std::vector<std::pair<int, int>> ink_bands(const Image& img) {
  std::vector<std::pair<int, int>> bands;
  for (int y = 0; y < img.height; ++y) {
    bool ink = false;
    for (int x = 0; x < img.width && !ink; ++x) ink = img.dark(x, y);
    if (ink && (bands.empty() || bands.back().second != y - 1)) bands.push_back({y, y});
    if (ink) bands.back().second = y;
  }
  return bands;
}

// The columns of a band that hold ink.
template <class Image>
std::vector<bool> ink_in_band(const Image& img, std::pair<int, int> band) {
  std::vector<bool> ink(std::size_t(img.width));
  for (int x = 0; x < img.width; ++x)
    for (int y = band.first; y <= band.second && !ink[std::size_t(x)]; ++y) ink[std::size_t(x)] = img.dark(x, y);
  return ink;
}

// The grid of a fixed-pitch page from a band of bars, each in the middle
// of its cell: the left edge of the first cell and the cell's width; a
// width of 0 when the band holds fewer than two bars.
template <class Image>
std::pair<double, double> bars_grid(const Image& img, std::pair<int, int> band) {
  std::vector<double> bars;
  const std::vector<bool> grid = ink_in_band(img, band);
  for (int x = 0; x < img.width; ++x)
    if (grid[std::size_t(x)] && (x == 0 || !grid[std::size_t(x - 1)])) {
      int end = x;
      while (end + 1 < img.width && grid[std::size_t(end + 1)]) ++end;
      bars.push_back((x + end) / 2.0);
    }
  if (bars.size() < 2) return {0, 0};
  const double cell = (bars.back() - bars.front()) / double(bars.size() - 1);
  return {bars.front() - cell / 2, cell};
}

// Letters of a fixed-pitch page in their cells.  The page's first line is
// a row of bars, each in the middle of its cell, which gives the grid; each
// later line (a band of rows with ink) holds `letters[i]` letters from the
// first cell on.  Empty when every letter keeps to its cells: no ink before
// the first cell or past the last, and a column without ink at each edge
// between two cells; else what is wrong.
template <class Image>
std::string letters_in_cells(const Image& img, const std::vector<int>& letters) {
  const auto bands = ink_bands(img);
  if (bands.size() != letters.size() + 1) return "lines: " + std::to_string(bands.size());
  const auto [left, cell] = bars_grid(img, bands[0]);
  if (cell <= 0) return "no grid";
  const int tol = std::max(1, int(cell / 16));
  std::string wrong;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    const std::vector<bool> ink = ink_in_band(img, bands[i + 1]);
    const std::string line = " line " + std::to_string(i + 1) + ":";
    for (int x = 0; x < img.width; ++x)
      if (ink[std::size_t(x)] && (x < left - tol || x > left + letters[i] * cell + tol)) {
        wrong += line + " ink outside its cells at " + std::to_string(x) + ";";
        break;
      }
    for (int k = 1; k < letters[i]; ++k) {
      const int edge = int(std::lround(left + k * cell));
      bool blank = false;
      for (int x = edge - tol; x <= edge + tol && !blank; ++x) blank = x >= 0 && x < img.width && !ink[std::size_t(x)];
      if (!blank) wrong += line + " ink across the edge before cell " + std::to_string(k) + ";";
    }
  }
  return wrong;
}

// Whether the ink between columns x0 and x1 of a band is a box drawn for a
// letter no face was found for: its outline closed on all four sides, and
// nothing across its middle but where crossing diagonals meet.  A letter
// drawn in a box of its own strokes (日) has a stroke across.
template <class Image>
bool missing_letter_box(const Image& img, std::pair<int, int> band, int x0, int x1) {
  int l = x1, r = x0 - 1, t = band.second, b = band.first - 1;
  for (int y = band.first; y <= band.second; ++y)
    for (int x = std::max(0, x0); x <= std::min(img.width - 1, x1); ++x)
      if (img.dark(x, y)) l = std::min(l, x), r = std::max(r, x), t = std::min(t, y), b = std::max(b, y);
  const int w = r - l + 1, h = b - t + 1;
  if (w < 6 || h < 6) return false;
  auto full_row = [&](int y) {
    int n = 0;
    for (int x = l; x <= r; ++x) n += img.dark(x, y) || img.dark(x, std::min(b, y + 1)) || img.dark(x, std::max(t, y - 1));
    return n * 10 >= w * 9;
  };
  auto full_column = [&](int x) {
    int n = 0;
    for (int y = t; y <= b; ++y) n += img.dark(x, y) || img.dark(std::min(r, x + 1), y) || img.dark(std::max(l, x - 1), y);
    return n * 10 >= h * 9;
  };
  if (!full_row(t) || !full_row(b) || !full_column(l) || !full_column(r)) return false;
  // The middle rows, between the sides, inked only in the central half.
  for (int y = t + h * 2 / 5; y <= t + h * 3 / 5; ++y)
    for (int x = l + w / 5; x <= r - w / 5; ++x)
      if (img.dark(x, y) && std::abs(2 * x - (l + r)) > w / 2) return false;
  return true;
}

// Every letter of a run keeps to its cell in fixed-pitch text, whichever
// face each one comes from: runs of letters the line's face lacks, starting
// with a narrow one or not, on PDF and on TIFF, from text and from PCL.
TEST_F(TextToPdf, EveryLetterOfAFallbackRunKeepsToItsCell) {
  const std::string bars = "||||||||";
  // The runs: a first letter (in the line's face or not, narrow or not)
  // and letters after it that no face of the line holds.
  std::string text = bars + "\n";
  std::vector<int> counts;
  for (const std::string first : {"\u03be", "x", "\u0436", "\u2135"})
    for (const std::string rest : {"\u2135", "\u2135\u2135x", "\u2297\u2135", "\u2135\u03be\u2200"}) {
      text += first + rest + "\n";
      int n = 0;
      for (const char c : first + rest) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      counts.push_back(n);
    }
  write_file(box.work() / "in.txt", text);
  // Ventura Math's alephs after a 10-pitch grid in PCL, and in 20-pitch
  // cells too narrow for any face's aleph.
  write_file(box.work() / "in.pcl", "\033E\033(s0p10h12v0s0b3T" + bars + "\r\n\r\n\033(6M\304\304\304abc\033E");
  write_file(box.work() / "in20.pcl", "\033E\033(s0p20h8v0s0b3T" + bars + "\r\n\r\n\033(6M\304\304\304abc\033E");
  struct input_case {
    const char* file;
    std::vector<std::string> args;
    std::vector<int> counts;
  } inputs[] = {{"in.txt", {"-u"}, counts}, {"in.pcl", {}, {6}}, {"in20.pcl", {}, {6}}};
  for (const input_case& in : inputs) {
    for (const bool tiff : {false, true}) {
      SCOPED_TRACE(std::string(in.file) + (tiff ? " to TIFF" : " to PDF"));
      std::vector<std::string> args = {"-q", tiff ? "/FTIF://./o.tif?format=gray?density=300" : "/FPDF://./o.pdf"};
      args.insert(args.end(), in.args.begin(), in.args.end());
      args.push_back(in.file);
      fs::remove(box.work() / "o.pdf");
      fs::remove(box.work() / "o.tif");
      const auto r = box.run(args);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      if (tiff)
        EXPECT_EQ(letters_in_cells(read_tiff_page(box.work() / "o.tif"), in.counts), "");
      else
        EXPECT_EQ(letters_in_cells(tp::render(box.work() / "o.pdf", 1, 288), in.counts), "");
    }
  }
}

// The letters of a line of text, each as its UTF-8 bytes, in order, with
// blanks and the direction marks text extraction adds left out.
std::vector<std::string> letters_of(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t n = 1;
    while (i + n < line.size() && (static_cast<unsigned char>(line[i + n]) & 0xC0) == 0x80) ++n;
    const std::string c = line.substr(i, n);
    i += n;
    const bool mark = c.size() == 3 && c[0] == '\xE2' && c[1] == '\x80' && c[2] >= '\xAA' && c[2] <= '\xAE';
    if (c != " " && c != "\f" && !mark) out.push_back(c);
  }
  return out;
}

// Every pair of letters from faces other than the line's (and of each
// other), side by side: both letters are printed, whatever face each one's
// neighbour took, in fixed-pitch text and in proportional markup, on PDF
// (read back) and on TIFF (each letter's cells have ink, and no box for a
// letter without a face stands anywhere).  Every pair in one job, so that
// what one pair leaves behind for the later ones counts too.
TEST_F(TextToPdf, EveryLetterOfAPairOfFallbackLettersIsPrinted) {
  const std::vector<std::string> set = {"\u03b1", "\u0416", "\u05e9", "\u65e5", "\u2135", "\u2605",
                                        "\u263a", "\u2660", "\u2192", "\u2211", "\u250c", "\u2713"};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& a : set)
    for (const auto& b : set) pairs.push_back({a, b});
  // Text: pages of 24 pairs under a row of bars for the grid, a blank line
  // between pairs so that their bands of ink stay apart.  Markup: the same
  // pairs in Arial, a blank line apart.  Each line starts with its number,
  // so that a line read back without a letter is still found.
  constexpr std::size_t kPerPage = 24;
  std::string text, markup = "<ZTML><BODY><FONT FACE=\"Arial\" SIZE=12>";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i % kPerPage == 0) text += std::string(i ? "\f" : "") + "||||||\n";
    char number[24];
    std::snprintf(number, sizeof number, "%03zu ", i);
    text += number + pairs[i].first + pairs[i].second + "\n\n";
    markup += number + pairs[i].first + pairs[i].second + "<BR><BR>";
  }
  write_file(box.work() / "pairs.txt", text);
  write_file(box.work() / "pairs.ztml", markup + "</FONT></BODY>\n");
  auto cells_of = [](const std::string& c) { return c == "\u65e5" ? 2 : 1; };  // 日 takes two cells

  for (const bool fixed : {true, false}) {
    const std::string input = fixed ? "pairs.txt" : "pairs.ztml";
    SCOPED_TRACE(input);
    // PDF: each pair's line reads back with both letters.
    ASSERT_TRUE(box.run({"-q", "-u", "/FPDF://./pairs.pdf", input}).exit_code == 0);
    std::vector<std::vector<std::string>> lines(pairs.size());
    for (int page = 1; page <= tp::page_count(box.work() / "pairs.pdf"); ++page)
      for (const auto& line : tp::lines_of_page(box.work() / "pairs.pdf", page)) {
        // The number may read back on either side of right-to-left letters.
        const std::size_t digits = line.find_first_of("0123456789");
        if (line.find('|') != std::string::npos || digits == std::string::npos) continue;
        const std::size_t number = std::size_t(std::atoi(line.c_str() + digits));
        if (number < pairs.size()) lines[number] = letters_of(line.substr(0, digits) + line.substr(digits + 3));
      }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      std::vector<std::string> want = {pairs[i].first, pairs[i].second};
      // Right-to-left letters read back in their own order.
      std::sort(want.begin(), want.end());
      std::sort(lines[i].begin(), lines[i].end());
      EXPECT_EQ(lines[i], want) << "PDF line " << i + 1 << ": " << pairs[i].first << pairs[i].second;
    }

    // TIFF: the same lines measured.
    ASSERT_EQ(box.run({"-q", "-u", "/FTIF://./pairs.tif?format=gray?density=300", input}).exit_code, 0);
    std::size_t at = 0;
    for (int page = 0; at < pairs.size(); ++page) {
      const page_pixels img = tiff_page(box.work() / "pairs.tif", page);
      ASSERT_GT(img.width, 0) << "page " << page + 1 << " missing, " << at << " pairs seen";
      auto bands = ink_bands(img);
      double left = 0, cell = 0;
      if (fixed) {
        ASSERT_FALSE(bands.empty());
        std::tie(left, cell) = bars_grid(img, bands.front());
        ASSERT_GT(cell, 0) << "page " << page + 1;
        bands.erase(bands.begin());
      }
      for (const auto& band : bands) {
        ASSERT_LT(at, pairs.size()) << "more lines than pairs";
        const auto& [a, b] = pairs[at++];
        SCOPED_TRACE("TIFF line of " + a + b);
        const std::vector<bool> ink = ink_in_band(img, band);
        if (!fixed) {
          // Proportional letters: each stretch of columns with ink.
          for (int x = 0; x < img.width; ++x) {
            if (!ink[std::size_t(x)]) continue;
            int end = x;
            while (end + 1 < img.width && ink[std::size_t(end + 1)]) ++end;
            EXPECT_FALSE(missing_letter_box(img, band, x, end)) << "a box at " << x;
            x = end;
          }
          continue;
        }
        int from = 4;  // after the number
        for (const auto& c : {a, b}) {
          const int x0 = int(std::lround(left + from * cell)), x1 = int(std::lround(left + (from + cells_of(c)) * cell)) - 1;
          from += cells_of(c);
          EXPECT_TRUE(std::any_of(ink.begin() + x0, ink.begin() + x1 + 1, [](bool v) { return v; })) << c << " has no ink";
          EXPECT_FALSE(missing_letter_box(img, band, x0, x1)) << c << " is a box";
        }
      }
    }
  }
}

// The text path finds DejaVu for U+1D400 and hands the PDF writer the
// surrogate pair: the writer maps the pair as one character.
TEST_F(TextToPdf, CharactersBeyondTheBasicPlanePrintThroughAFaceThatHasThem) {
  ASSERT_TRUE(print("A \xF0\x9D\x90\x80 B\n", "-u", "a.pdf"));
  const std::string out = text_of("a.pdf");
  const auto at = out.find("\xF0\x9D\x90\x80");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_LT(out.find('A'), at) << out;
  EXPECT_GT(out.find('B'), at) << out;
  // As text in an embedded face, not as images of two boxes.
  const std::string images = tp::run({"pdfimages", "-list", (box.work() / "a.pdf").string()}).out;
  EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 2) << images;  // the heading only
  EXPECT_NE(tp::run({"pdffonts", (box.work() / "a.pdf").string()}).out.find("DejaVu"), std::string::npos);
}

// Each face embeds only the glyphs its text uses, tagged as a subset, and
// the text reads back: a one-line document stays small in any face.
TEST_F(TextToPdf, OneLineInAnyFaceEmbedsASubsetThatReadsBack) {
  struct {
    const char* face;
    const char* text;  // UTF-8
  } cases[] = {{"DejaVu Sans", "Subset Caf\xC3\xA9 \xE2\x82\xAC 42 \xD0\x96\xD0\xB8"},
               {"Liberation Serif", "Subset Caf\xC3\xA9 (one line)"},
               {"DejaVu Sans Mono", "Subset Caf\xC3\xA9 \xCE\xA9"},
               {"WenQuanYi Micro Hei", "Subset \xE4\xB8\xAD\xE6\x96\x87 text"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.face);
    write_file(box.work() / "in.txt", std::string(c.text) + "\n");
    auto r = box.run({"-q", "/FPDF://./one.pdf", "-u", std::string("/VFONT=") + c.face, "in.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(box.work() / "one.pdf")) << r.out << r.err;
    tp::expect_qpdf_clean(box.work() / "one.pdf");
    EXPECT_LT(fs::file_size(box.work() / "one.pdf"), 100u * 1024);
    // Proportional faces on the character grid read back with gaps inside
    // words: compared without blanks.
    auto squeeze = [](std::string t) {
      std::erase_if(t, [](char ch) { return ch == ' ' || ch == '\n'; });
      return t;
    };
    EXPECT_NE(squeeze(text_of("one.pdf")).find(squeeze(c.text)), std::string::npos) << text_of("one.pdf");
    const std::string fonts = tp::run({"pdffonts", (box.work() / "one.pdf").string()}).out;
    std::istringstream rows(fonts);
    int embedded = 0;
    for (std::string row; std::getline(rows, row);) {
      if (row.rfind("name", 0) == 0 || row.rfind("---", 0) == 0) continue;
      // "ABCDEF+Name ... emb sub uni": embedded, a subset, mapped to Unicode.
      EXPECT_EQ(row[6], '+') << row;
      EXPECT_NE(row.find(" yes yes yes "), std::string::npos) << row;
      ++embedded;
    }
    EXPECT_GE(embedded, 1) << fonts;
    fs::remove(box.work() / "one.pdf");
  }
}

TEST_F(TextToPdf, LegacyCodePagesPrintTheSameCharactersAsUtf8) {
  // CP437 box drawing (the OEM default) against the same box in UTF-8.
  ASSERT_TRUE(print("\xC9\xCD\xCD\xBB\n\xBA  \xBA\n\xC8\xCD\xCD\xBC\n", "", "oem.pdf"));
  ASSERT_TRUE(print("\xE2\x95\x94\xE2\x95\x90\xE2\x95\x90\xE2\x95\x97\n\xE2\x95\x91  \xE2\x95\x91\n"
                    "\xE2\x95\x9A\xE2\x95\x90\xE2\x95\x90\xE2\x95\x9D\n",
                    "-u", "utf8.pdf"));
  const auto a = tp::render(box.work() / "oem.pdf", 1, 72);
  const auto b = tp::render(box.work() / "utf8.pdf", 1, 72);
  ASSERT_FALSE(a.data.empty());
  EXPECT_EQ(a.data, b.data);
  // CP1252's euro sign.
  ASSERT_TRUE(print("Total \x80 12\n", "-i", "ansi.pdf"));
  EXPECT_NE(text_of("ansi.pdf").find("Total \xE2\x82\xAC 12"), std::string::npos) << text_of("ansi.pdf");
}

TEST_F(TextToPdf, PostScriptIsNotPrintedAsText) {
  write_file(box.work() / "in.ps", "%!PS-Adobe-3.0\n/Helvetica findfont 12 scalefont setfont\nshowpage\n");
  auto r = box.run({"-q", "/FPDF://./ps.pdf", "in.ps"});
  // A run that ends well has written its PDF.
  if (!fs::exists(box.work() / "ps.pdf")) {
    EXPECT_NE(r.exit_code, 0) << "success but no PDF\n" << r.out << r.err;
  } else {
    EXPECT_EQ(text_of("ps.pdf").find("findfont"), std::string::npos);
  }
}

using pdf_word = tp::word;

const pdf_word* word_holding(const std::vector<pdf_word>& words, const std::string& part) {
  for (const auto& w : words)
    if (w.text.find(part) != std::string::npos) return &w;
  return nullptr;
}

TEST_F(TextToPdf, ALongLineReachesThePdfWholeAndInOrder) {
  // About 400 KB in one line, numbered so that any loss or swap shows.
  std::string line;
  for (int i = 0; line.size() < 400000; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06d;", i);
    line += buf;
  }
  ASSERT_TRUE(print("before\n" + line + "\nafter\n", "", "long.pdf"));
  tp::expect_qpdf_clean(box.work() / "long.pdf");
  std::string out = text_of("long.pdf");
  std::erase_if(out, [](char c) { return c == '\n' || c == ' ' || c == '\f'; });
  EXPECT_EQ(out, "before" + line + "after");
}

TEST_F(TextToPdf, OverstruckTextReadsBackAsWrittenInBoldAndUnderlinedType) {
  // As man pages write it: bold by striking a letter twice, underline by
  // striking "_" under it.
  auto bold = [](const std::string& s) {
    std::string out;
    for (char c : s) out += std::string(1, c) + "\b" + c;
    return out;
  };
  auto underline = [](const std::string& s) {
    std::string out;
    for (char c : s) out += std::string("_\b") + c;
    return out;
  };
  const std::string text = bold("NAME") + "\n       " + bold("-a") + ", " + bold("--all") + "  do not ignore\n" +
                           underline("label") + " label\n";
  ASSERT_TRUE(print(text, "", "man.pdf"));
  tp::expect_qpdf_clean(box.work() / "man.pdf");
  std::string out = text_of("man.pdf");
  out.erase(std::unique(out.begin(), out.end(), [](char a, char b) { return a == ' ' && b == ' '; }), out.end());
  for (const char* expected : {"NAME", "-a, --all do not ignore", "label label"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  EXPECT_NE(tp::run({"pdffonts", (box.work() / "man.pdf").string()}).out.find("Bold"), std::string::npos);
  // An ink line runs under the first "label" and not under the second.
  const auto words = tp::words(box.work() / "man.pdf");
  std::vector<const pdf_word*> labels;
  for (const auto& w : words)
    if (w.text == "label") labels.push_back(&w);
  ASSERT_EQ(labels.size(), 2u);
  const auto page = tp::render(box.work() / "man.pdf", 1, 144);
  auto underlined = [&](const pdf_word& w) {
    const double k = 144 / 72.0;
    for (int y = int(w.y1 * k) - 6; y < int(w.y1 * k) + 6; ++y) {
      int dark = 0;
      for (int x = int(w.x0 * k); x < int(w.x1 * k); ++x) dark += page.dark(x, y);
      if (dark > 0.9 * (w.x1 - w.x0) * k) return true;
    }
    return false;
  };
  EXPECT_TRUE(underlined(*labels[0]));
  EXPECT_FALSE(underlined(*labels[1]));
}

TEST_F(TextToPdf, RightToLeftRunsKeepTheirWordOrder) {
  // "shalom olam" in Hebrew inside a Latin line: the second word is left of
  // the first.
  const std::string shalom = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", olam = "\xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D";
  ASSERT_TRUE(print("abc " + shalom + " " + olam + " def\n", "-u", "he.pdf"));
  const auto words = tp::words(box.work() / "he.pdf");
  const pdf_word *abc = word_holding(words, "abc"), *first = word_holding(words, "\xD7\xA9"),
                 *second = word_holding(words, "\xD7\xA2"), *def = word_holding(words, "def");
  ASSERT_TRUE(abc && first && second && def);
  EXPECT_LT(abc->x1, second->x0);
  EXPECT_LT(second->x1, first->x0);
  EXPECT_LT(first->x1, def->x0);
}

TEST_F(TextToPdf, NulBytesAndTrailingBlanksLeaveNoTrace) {
  struct {
    std::string text;
    std::string expected;
    const char* pages;
  } cases[] = {
      {std::string("A\0B\0\0C\n", 7), "ABC", "1"},
      {"page one\n\f   \n", "page one", "1"},
      {"page one\n\f\n  \n\t\n", "page one", "1"},
      {"one\n\ftwo\n\f \n", "two", "2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string pdf = "c" + std::to_string(n++) + ".pdf";
    ASSERT_TRUE(print(c.text, "", pdf));
    const std::string out = text_of(pdf);
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    EXPECT_EQ(out.find("\xC2\xBF"), std::string::npos) << out;
    EXPECT_EQ(tp::info_field(tp::run({"pdfinfo", (box.work() / pdf).string()}).out, "Pages"), c.pages) << pdf;
  }
}

TEST_F(TextToPdf, DoubleBoxLinesPrintAsTwoLines) {
  ASSERT_TRUE(print(kDoubleBoxText, "-u", "box.pdf"));
  ExpectDoubleBoxLines(tp::render(box.work() / "box.pdf", 1, 300));
}

// Box-drawing and block characters are drawn from the engine's own
// pictures; each also carries its character as invisible text at its cell,
// so that the PDF's text holds them in their lines' order, on every page,
// while the ink stays what the pictures draw.
TEST_F(TextToPdf, BoxDrawingPicturesKeepTheirCharacters) {
  const std::string boxes = "\u2554\u2550\u2557\u2551\u255a\u255d\u2591\u2592\u2593\u2588";
  const std::string cp437 = "\xC9\xCD\xBB\xBA\xC8\xBC\xB0\xB1\xB2\xDB";
  // The characters with pictures: the shades come from fonts, as text.
  constexpr int kPictured = 7;
  struct row {
    const char* name;
    const char* file;
    std::string data;
    const char* encoding_switch;
  } rows[] = {
      {"PCL5 in PC-8", "in.pcl", "\033E\033(10U" + cp437 + "\033E\033(10Ux" + cp437 + "y\033E", nullptr},
      {"UTF-8 text", "in.txt", boxes + "\n\fx" + boxes + "y\n", "-u"},
  };
  const std::vector<std::vector<std::string>> pages = {{boxes}, {"x" + boxes + "y"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_file(box.work() / r.file, r.data);
    std::vector<std::string> args = {"-q", "/FPDF://./out.pdf"};
    if (r.encoding_switch) args.push_back(r.encoding_switch);
    args.push_back(r.file);
    const auto run = box.run(args);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const fs::path pdf = box.work() / "out.pdf";
    tp::expect_qpdf_clean(pdf);
    ASSERT_EQ(tp::page_count(pdf), 2);
    for (int page = 1; page <= 2; ++page) {
      const std::string n = std::to_string(page);
      EXPECT_EQ(tp::lines_of_page(pdf, page), pages[std::size_t(page - 1)]) << "page " << page;
      // The pictures are still there, one stencil mask each.
      std::istringstream list(tp::run({"pdfimages", "-f", n, "-l", n, "-list", pdf.string()}).out);
      int masks = 0;
      for (std::string line; std::getline(list, line);) masks += line.find(" stencil ") != std::string::npos;
      EXPECT_EQ(masks, kPictured) << "page " << page;
    }
    // The text adds no ink: the pages drawn without it (its runs blanked in
    // an uncompressed copy) are the same pixels.
    const fs::path plain = box.work() / "plain.pdf";
    ASSERT_EQ(tp::run({"qpdf", "--qdf", "--object-streams=disable", pdf.string(), plain.string()}).exit_code, 0);
    std::string bytes = read_file(plain);
    int blanked = 0;
    for (std::size_t at = bytes.find("BT 3 Tr "); at != std::string::npos; at = bytes.find("BT 3 Tr ", at)) {
      const std::size_t end = bytes.find(" ET", at);
      ASSERT_NE(end, std::string::npos);
      bytes.replace(at, end + 3 - at, end + 3 - at, ' ');
      ++blanked;
    }
    EXPECT_EQ(blanked, 2 * kPictured);
    write_file(plain, bytes);
    for (int page = 1; page <= 2; ++page) {
      const auto with_text = tp::render(pdf, page, 150), without = tp::render(plain, page, 150);
      ASSERT_EQ(with_text.width, without.width);
      EXPECT_TRUE(with_text.data == without.data) << "page " << page;
      int dark = 0;
      for (int y = 0; y < with_text.height; ++y)
        for (int x = 0; x < with_text.width; ++x) dark += with_text.dark(x, y);
      EXPECT_GT(dark, 500) << "page " << page;
    }
  }
}

// Word starts of a page by line, as fractions of the page's width.
using word_starts = std::vector<std::vector<double>>;

// From the PDF's text layer (pdftotext -bbox): a line is the words of one top.
word_starts pdf_word_starts(const fs::path& pdf, int page) {
  const std::string p = std::to_string(page);
  const std::string xml = tp::run({"pdftotext", "-bbox", "-f", p, "-l", p, pdf.string(), "-"}).out;
  word_starts out;
  const auto value = [&](std::size_t at, const char* key) {
    const std::size_t k = xml.find(key, at);
    return k == std::string::npos ? 0.0 : std::atof(xml.c_str() + k + std::strlen(key));
  };
  const std::size_t page_at = xml.find("<page ");
  if (page_at == std::string::npos) return out;
  const double width = value(page_at, "width=\"");
  double top = -1;
  for (std::size_t at = xml.find("<word ", page_at); at != std::string::npos; at = xml.find("<word ", at + 1)) {
    const double y = value(at, "yMin=\"");
    if (out.empty() || std::abs(y - top) > 1) out.emplace_back();
    top = y;
    out.back().push_back(value(at, "xMin=\"") / width);
  }
  return out;
}

// From a raster page's ink: a line is a band of inked rows, a word starts
// where ink follows a gap of at least `gap` pixels.
word_starts ink_word_starts(const page_pixels& img, int gap) {
  word_starts out;
  auto row_inked = [&](int y) {
    for (int x = 0; x < img.width; ++x)
      if (img.dark(x, y)) return true;
    return false;
  };
  for (int y = 0; y < img.height;) {
    if (!row_inked(y)) {
      ++y;
      continue;
    }
    const int top = y;
    while (y < img.height && row_inked(y)) ++y;
    out.emplace_back();
    int last = -gap - 1;
    for (int x = 0; x < img.width; ++x) {
      bool ink = false;
      for (int r = top; r < y && !ink; ++r) ink = img.dark(x, r);
      if (!ink) continue;
      if (x - last > gap) out.back().push_back(double(x) / img.width);
      last = x;
    }
  }
  return out;
}

// Layout does not depend on the output's resolution: proportional text
// (a wrapped markup paragraph, PCL lines in three faces) breaks into the
// same lines in PDF and on TIFF at 200 and 300 dpi, on every page, and each
// word starts where it does in the PDF (its ink after the letter's side
// bearing: well under a point).
TEST_F(TextToPdf, ProportionalTextHasTheSameLinesAndWordsAtEveryResolution) {
  static const char* const vocabulary[] = {
      "the", "of", "and", "a", "to", "in", "is", "you", "that", "it", "he", "was", "for", "on", "are", "as",
      "with", "his", "they", "at", "be", "this", "have", "from", "or", "one", "had", "by", "word", "but",
      "not", "what", "all", "were", "we", "when", "your", "can", "said", "there", "use", "an", "each",
      "which", "she", "do", "how", "their", "if", "will", "up", "other", "about", "out", "many", "then",
      "them", "these", "so", "some", "her", "would", "make", "like", "him", "into", "time", "has", "look",
      "two", "more", "write", "go", "see", "number", "no", "way", "could", "people", "my", "than", "first"};
  std::string paragraph;
  for (unsigned i = 0, k = 7; i < 240; ++i, k = (k * 1103515245u + 12345u) % 2147483648u)
    paragraph += std::string(i ? " " : "") + vocabulary[(k >> 8) % std::size(vocabulary)];
  write_file(box.work() / "p.ztml", "<ZTML><PAGESIZE PAPER=LETTER><BODY LEFTMARGIN=1in RIGHTMARGIN=7.5in>"
                                    "<FONT FACE=\"Arial\" POINTSIZE=12>" + paragraph + "<FORMFEED>" +
                                        paragraph + "</FONT></BODY></ZTML>\n");
  std::string pcl_page;
  for (const char* face : {"16602", "4148", "24580"})  // Arial, Univers, Helvetica
    pcl_page += std::string("\033(s1p12v0s0b") + face + "T" + paragraph.substr(0, 420) + "\r\n" +
                paragraph.substr(420, 420) + "\r\n";
  write_file(box.work() / "p.pcl", "\033E\033&l2A" + pcl_page + "\f" + pcl_page + "\033E");
  for (const char* input : {"p.ztml", "p.pcl"}) {
    SCOPED_TRACE(input);
    ASSERT_EQ(box.run({"-q", "/FPDF://./o.pdf", input}).exit_code, 0);
    for (const int dpi : {200, 300}) {
      SCOPED_TRACE(std::to_string(dpi) + " dpi");
      fs::remove(box.work() / "o.tif");
      const std::string tif = "/FTIF://./o.tif" + std::string(dpi == 200 ? "" : "?density=300");
      ASSERT_EQ(box.run({"-q", tif, input}).exit_code, 0);
      for (int page = 1; page <= 2; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        const word_starts pdf = pdf_word_starts(box.work() / "o.pdf", page);
        const page_pixels img = tiff_page(box.work() / "o.tif", page - 1);
        ASSERT_GT(img.width, 0);
        // A space is over a quarter of an em wide; letters of a word stand closer.
        const word_starts tiff = ink_word_starts(img, int(0.25 * 12 / 72 * img.dpi));
        ASSERT_GE(pdf.size(), 6u);
        ASSERT_EQ(tiff.size(), pdf.size());
        for (std::size_t line = 0; line < pdf.size(); ++line) {
          SCOPED_TRACE("line " + std::to_string(line + 1));
          ASSERT_EQ(tiff[line].size(), pdf[line].size());
          for (std::size_t w = 0; w < pdf[line].size(); ++w)
            EXPECT_NEAR(tiff[line][w], pdf[line][w] + 0.0008, 0.0025) << "word " << w + 1;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessara::test
