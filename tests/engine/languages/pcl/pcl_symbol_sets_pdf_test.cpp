// Symbol sets through the real program into PDF: each set's bytes come out
// of the PDF's text as the Unicode characters the set's chart gives them,
// on the first page and after a page break.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/job/line_glyphs.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

struct row {
  const char* set;    // the designation as ESC ( takes it
  std::string bytes;  // two code points of the set
  const char* utf8;   // what the PDF's text must hold
};

using tp::lines_of_page;

TEST(PclSymbolSetsToPdf, EachSetPrintsItsCharactersOnEveryPage) {
  if (!have_program("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  // The sets whose characters are text (the barcode sets draw bars, and no
  // face installed for the tests holds the OCR-A and MICR symbols).
  const std::vector<std::vector<row>> pages = {
      {
          row{"8U", "\xa1\xcf", "\u00c0\u00fc"},          // Roman-8
          row{"10U", "\x85\x9b", "\u00e0\u00a2"},         // PC-8
          row{"1G", "[}", "\u00c4\u00fc"},                // ISO 646 German
          row{"0U", "Ab", "Ab"},                          // ASCII
          row{"0N", "\xe9\xdf", "\u00e9\u00df"},          // ISO 8859-1
          row{"1O", "\xd2\xde", "\u00d8\u00df"},          // OCR-B
          row{"1E", "#a", "\u00a3a"},                     // ISO 646 UK
          row{"1U", "\\^", "\u00ae\u00a9"},               // Legal
          row{"19U", "\x80\xe9", "\u20ac\u00e9"},         // Windows Latin 1
          row{"2N", "\xa1\xb3", "\u0104\u0142"},          // ISO 8859-2
          row{"5N", "\xd0\xfd", "\u011e\u0131"},          // ISO 8859-9
          row{"5T", "\xde\x80", "\u015e\u20ac"},          // Windows Turkish
          row{"5M", "W\xa5", "\u03a9\u221e"},             // PS Math
          row{"6N", "\xa1\xbf", "\u0104\u014b"},          // ISO 8859-10
          row{"9U", "\xe9\xa9", "\u00e9\u00a9"},          // Windows 3.0 Latin 1
          row{"9T", "\x9e\x98", "\u015e\u0130"},          // PC Turkish
          row{"9E", "\x8a\xb9", "\u0160\u0105"},          // Windows Latin 2
          row{"9J", "\xe9\xf1", "\u00e9\u00f1"},          // PC-1004
          row{"10J", "\xe8\xfb", "\u0141\u00df"},         // PS Text
          row{"10J", "It's", "It\u2019s"},                // ... its quotes below 160
      },
      {
          row{"10L", "!\xac", "\u2701\u2460"},            // ITC Zapf Dingbats
          row{"14L", "uH", "\u25c6\u2605"},
          row{"11U", "\x9b\x9d", "\u00f8\u00d8"},         // PC-8 Danish/Norwegian
          row{"12U", "\x9b\xd1", "\u00f8\u00d0"},         // PC-850
          row{"12J", "\x80\xa5", "\u00c4\u2022"},         // Macintosh
          row{"14J", "\xa8\xaa", "\u00a9\u2122"},         // Ventura US
          row{"17U", "\xa4\xa5", "\u0104\u0105"},         // PC-852
          row{"19L", "\xe0\xd0", "\u0105\u0160"},         // Windows Baltic
          row{"26U", "\x80\xa5", "\u0106\u017a"},         // PC-775
          row{"579L", "J\xfc", "\u263a\u2714"},           // Wingdings
          row{"0B", "`{", "\u25c6\u03c0"},                // Line Draw (its box pieces are drawn as pictures)
          row{"18C", "\xc4\xe3\xba\xc3", "\u4f60\u597d"}, // GB2312
          row{"18T", "\xa4\xa4\xa4\xe5", "\u4e2d\u6587"}, // Big5
          row{"19M", "ab", "\u03b1\u03b2"},              // Symbol: the bytes, which the Symbol face shows
          row{"9L", "\xe9\xfc", "\u00e9\u00fc"},          // the sets that print through code page 1252
          row{"11L", "\xe9\xe0", "\u00e9\u00e0"},
          row{"12L", "\xe9\xe1", "\u00e9\u00e1"},
          row{"13L", "\xe9\xe2", "\u00e9\u00e2"},
          row{"8Q", "x\xc3\xa9", "x\u00e9"},              // text passed unchanged
      },
      {
          row{"8M", "X\xbb", "\u03a9\u2283"},            // Math-8
          row{"6J", "Z\xf7", "\u017d\u0140"},            // Microsoft Publishing
          row{"6M", "r\xdb", "\u03c1\u2261"},            // Ventura Math
          row{"7J", "\xed\xde", "\u00d8\u0192"},         // Desktop
          row{"13J", "\xcc\xec", "\u00e4\u0161"},        // Ventura International
          row{"15U", "6?", "\u2199\u00b6"},              // Pi Font
      },
  };
  std::string stream = "\033E";
  for (std::size_t p = 0; p < pages.size(); ++p) {
    if (p > 0) stream += "\f";
    for (const row& r : pages[p]) stream += std::string("\033(") + r.set + r.bytes + "\r\n";
  }
  EngineSandbox box;
  write_file(box.work() / "in.pcl", stream);
  const auto run = box.run({"-q", "/FPDF://./out.pdf", "in.pcl"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const auto lines = lines_of_page(box.work() / "out.pdf", static_cast<int>(p) + 1);
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    ASSERT_EQ(lines.size(), pages[p].size()) << "page " << p + 1 << ":\n" << all;
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i], pages[p][i].utf8) << "page " << p + 1 << ", set " << pages[p][i].set;
  }
}

// The Symbol set's byte 240 is the euro sign, which the Symbol face lacks:
// another face draws it, as text, where the face's own byte 0xAC would be
// an arrow.
TEST(PclSymbolSetsToPdf, TheSymbolSetsEuroIsDrawnByAFaceThatHasIt) {
  if (!have_program("pdftotext") || !have_program("pdftoppm")) GTEST_SKIP() << "poppler-utils are not installed";
  EngineSandbox box;
  write_file(box.work() / "in.pcl", "\033E\033(19M\xf0\f\033(19M\xf0" "a\f");
  const auto run = box.run({"-q", "/FPDF://./out.pdf", "in.pcl"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  for (int page = 1; page <= 2; ++page) {
    const auto lines = lines_of_page(box.work() / "out.pdf", page);
    for (const auto& line : lines) EXPECT_EQ(line.find("\u2190"), std::string::npos) << "page " << page << ": " << line;
    // The euro's ink: one character's width at the start of the first line.
    const auto img = tp::render(box.work() / "out.pdf", page, 100);
    const auto ink = tp::box_where(0, 0, img.width, img.height / 4, [&](int x, int y) { return img.dark(x, y); });
    ASSERT_FALSE(ink.empty()) << "page " << page;
    EXPECT_LE(ink.height(), 14) << "page " << page;
  }
  EXPECT_EQ(lines_of_page(box.work() / "out.pdf", 2), std::vector<std::string>{"\u20ac\u03b1"});
}

// How many images pdfimages lists.
int image_count(const fs::path& pdf) {
  std::istringstream list(tp::run({"pdfimages", "-list", pdf.string()}).out);
  int n = 0, line_no = 0;
  for (std::string line; std::getline(list, line);)
    if (++line_no > 2 && line.find_first_not_of(' ') != std::string::npos) ++n;
  return n;
}

// The code points of one page's text.
std::set<char32_t> chars_of_page(const fs::path& pdf, int page) {
  const std::string n = std::to_string(page);
  const std::string text = tp::run({"pdftotext", "-f", n, "-l", n, pdf.string(), "-"}).out;
  std::set<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) c = c << 6 | (text[i + k] & 0x3F);
    out.insert(c);
    i += len;
  }
  return out;
}

// Whether a TrueType face of the test fonts holds the character (the
// faces whose outlines a PDF can embed).
class truetype_coverage {
 public:
  truetype_coverage() {
    std::istringstream lines(tp::run({"fc-list", "--format", "%{charset}\n", ":fontformat=TrueType"}).out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream ranges(line);
      for (std::string r; ranges >> r;) {
        unsigned lo = 0, hi = 0;
        const int got = std::sscanf(r.c_str(), "%x-%x", &lo, &hi);
        if (got >= 1) ranges_.push_back({lo, got == 2 ? hi : lo});
      }
    }
  }
  bool empty() const { return ranges_.empty(); }
  bool has(char32_t c) const {
    for (const auto& r : ranges_)
      if (c >= r.first && c <= r.second) return true;
    return false;
  }

 private:
  std::vector<std::pair<unsigned, unsigned>> ranges_;
};

// One set's chart: byte and character, the private pieces left out.
std::vector<std::pair<unsigned, char32_t>> chart_of(const std::string& set) {
  std::ifstream in(shared_dir() / "data" / "pcl-symbol-sets" / (set + ".txt"));
  std::vector<std::pair<unsigned, char32_t>> out;
  for (std::string line; std::getline(in, line);) {
    unsigned b = 0, c = 0;
    if (line.empty() || line[0] == '#' || std::sscanf(line.c_str(), "%x %x", &b, &c) != 2) continue;
    if (c < 0xE000 || c > 0xF8FF) out.push_back({b, c});
  }
  return out;
}

// Characters the chosen face lacks are drawn from a face that has them and
// stay text: pdftotext finds every charted character of these sets that a
// TrueType face of the machine holds or the engine draws itself, page after
// page, and no character but a box piece is left as a picture.
TEST(PclSymbolSetsToPdf, CharactersFromAFallbackFaceAreText) {
  if (!have_program("pdftotext") || !have_program("pdfimages") || !have_program("fc-list"))
    GTEST_SKIP() << "poppler-utils or fontconfig are not installed";
  const truetype_coverage truetype;
  ASSERT_FALSE(truetype.empty());
  {
    // The issue's own cases: one Ventura Math byte, and UTF-8 text.
    EngineSandbox box;
    write_file(box.work() / "a.pcl", "\033E\033(6M\304\f");
    write_file(box.work() / "u.txt", "A\342\204\265B\n");
    ASSERT_EQ(box.run({"-q", "/FPDF://./a.pdf", "a.pcl"}).exit_code, 0);
    ASSERT_EQ(box.run({"-q", "/FPDF://./u.pdf", "u.txt"}).exit_code, 0);
    EXPECT_EQ(lines_of_page(box.work() / "a.pdf", 1), std::vector<std::string>{"\u2135"});
    // The aleph keeps to its cell, narrower than the letters around it: the
    // gap it leaves reads back as a blank.
    auto u_lines = lines_of_page(box.work() / "u.pdf", 1);
    for (auto& l : u_lines) std::erase(l, ' ');
    EXPECT_EQ(u_lines, std::vector<std::string>{"A\u2135B"});
    for (const char* pdf : {"a.pdf", "u.pdf"}) EXPECT_EQ(image_count(box.work() / pdf), 0) << pdf;
  }
  const char* sets[] = {"6M", "8M", "15U"};
  std::string stream = "\033E";
  int pictured = 0;  // box pieces drawn from the engine's own pictures
  std::vector<std::set<char32_t>> wanted;
  for (const char* set : sets) {
    const auto chart = chart_of(set);
    if (chart.empty()) GTEST_SKIP() << "the symbol-set charts are missing beside the checkout";
    if (!wanted.empty()) stream += "\f";
    stream += std::string("\033(") + set;
    std::set<char32_t> page;
    int on_line = 0;
    for (const auto& [b, c] : chart) {
      // Bytes 128-159 these sets drop; 127 prints the set's own piece.  Box
      // pieces are the engine's own pictures, which join up, and carry
      // their characters whatever the fonts hold.
      const bool picture = job::IsSymbolBitmapChar(c);
      if (b < 0x21 || b == 0x7F || (b >= 0x80 && b < 0xA0) || (!truetype.has(c) && !picture)) continue;
      pictured += picture;
      stream += static_cast<char>(b);
      stream += ' ';
      if (++on_line % 16 == 0) stream += "\r\n";
      page.insert(c);
    }
    wanted.push_back(std::move(page));
  }
  EngineSandbox box;
  write_file(box.work() / "sets.pcl", stream + "\f");
  const auto run = box.run({"-q", "/FPDF://./sets.pdf", "sets.pcl"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  for (std::size_t p = 0; p < wanted.size(); ++p) {
    const auto got = chars_of_page(box.work() / "sets.pdf", static_cast<int>(p) + 1);
    std::string missing;
    for (char32_t c : wanted[p])
      if (!got.count(c)) missing += " U+" + [&] { char h[16]; std::snprintf(h, sizeof h, "%04X", unsigned(c)); return std::string(h); }();
    EXPECT_TRUE(missing.empty()) << sets[p] << " lacks" << missing << " (of " << wanted[p].size() << ")";
  }
  // The box pieces' pictures, and nothing else drawn as one.
  EXPECT_GT(pictured, 0);
  EXPECT_EQ(image_count(box.work() / "sets.pdf"), pictured);
}

// Fixed-pitch text keeps a character from a fallback face in its cell:
// three alephs of Ventura Math in a row and the Greek after them, each in a
// 10-pitch cell of its own and clear of its neighbours, on the second page
// as on the first, and the text reads back.
TEST(PclSymbolSetsToPdf, FallbackCharactersStayInTheirFixedPitchCells) {
  if (!have_program("pdftotext") || !have_program("pdftoppm") || !have_program("qpdf"))
    GTEST_SKIP() << "poppler-utils or qpdf are not installed";
  EngineSandbox box;
  const std::string line = "\033(6M\033(s0p10h12v0s0b3T\304\304\304abc";
  write_file(box.work() / "a.pcl", "\033E" + line + "\f" + line + "\f");
  const auto run = box.run({"-q", "/FPDF://./a.pdf", "a.pcl"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  tp::expect_qpdf_clean(box.work() / "a.pdf");
  constexpr int kDpi = 288;
  for (int page = 1; page <= 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    EXPECT_EQ(lines_of_page(box.work() / "a.pdf", page), std::vector<std::string>{"\u2135\u2135\u2135\u03b1\u03b2\u03c7"});
    const auto words = tp::words(box.work() / "a.pdf", page);
    ASSERT_FALSE(words.empty());
    const tp::image img = tp::render(box.work() / "a.pdf", page, kDpi);
    EXPECT_EQ(tp::cells_apart(img, kDpi, words.front().x0, words.front().y0, words.front().y1, 6, 7.2), "");
  }
}

// A byte beyond a set's chart prints nothing, as the chart's empty
// positions do; PC-8's control bytes that no command takes print as their
// code-page-437 characters.
TEST(PclSymbolSetsToPdf, BytesBeyondTheChartAndPc8Controls) {
  if (!have_program("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  struct row {
    const char* name;
    std::string job;
    std::vector<std::string> lines;  // pdftotext's text of each page, without blanks
  };
  const row rows[] = {
      // "[" and "]" in Roman-8 around the bytes of the set.
      {"Pi font beyond 127", "\033E[\033(15U\xb1\xd8\xa1\xc4\033(8U]\f[\033(15U6\xd8\033(8U]\f",
       {"[]", "|", "[\u2199]"}},
      {"Microsoft Publishing beyond 248", "\033E[\033(6J\xf9\xffZ\033(8U]\f", {"[\u017d]"}},
      {"Math-8 byte 255", "\033E[\033(8M\xffX\033(8U]\f", {"[\u03a9]"}},
      {"PC-8 section sign", "\033E\033(10U\033(s0p12h10v0s0b3T[\x15]\033E\033(10U[\x15\x14\x01]\f",
       {"[\u00a7]", "|", "[\u00a7\u00b6\u263a]"}},
      {"Roman-8 keeps dropping them", "\033E[\x15]\f", {"[]"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EngineSandbox box;
    write_file(box.work() / "in.pcl", r.job);
    const auto run = box.run({"-q", "/FPDF://./out.pdf", "in.pcl"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // A page's lines joined: blanks may set pieces of a line apart.
    std::vector<std::string> got;
    for (int page = 1; page <= tp::page_count(box.work() / "out.pdf"); ++page) {
      if (page > 1) got.push_back("|");
      std::string text;
      for (const auto& line : lines_of_page(box.work() / "out.pdf", page)) text += line;
      std::erase(text, ' ');
      got.push_back(text);
    }
    EXPECT_EQ(got, r.lines);
  }
}

}  // namespace
}  // namespace tessara::test
