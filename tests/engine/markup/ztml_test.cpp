// ZTML documents through the real program into PDF, read back with
// poppler: tags, parameters, entities, rules, tables and images.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <map>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/job/emf_page_checks.h"
#include "tests/engine/markup/label_clip_check.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

struct word {
  int page = 0;
  double x = 0, y = 0, x2 = 0, y2 = 0;
  std::string text;
};

class Ztml : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"pdftotext", "pdfinfo", "pdftoppm"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // Prints the document into out.pdf with debug logging; the log text.
  std::string print(const std::string& document, ProcessResult* result = nullptr) {
    write_file(box.work() / "doc.ztml", document);
    const std::string log = (box / "run.log").string();
    fs::remove(log);
    fs::remove(pdf());
    auto r = box.run({"-q", "-debug", "-LOG=" + log, "/FPDF://./out.pdf", "doc.ztml"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (result) *result = r;
    return fs::exists(log) ? read_file(log) : std::string();
  }
  fs::path pdf() const { return box.work() / "out.pdf"; }
  int pages() const {
    return std::atoi(tp::info_field(tp::run({"pdfinfo", pdf().string()}).out, "Pages").c_str());
  }
  std::vector<word> words() const {
    std::istringstream boxes(tp::run({"pdftotext", "-bbox", pdf().string(), "-"}).out);
    auto attr = [](const std::string& l, const char* key) {
      const auto at = l.find(key);
      return at == std::string::npos ? -1.0 : std::atof(l.c_str() + at + std::strlen(key) + 2);
    };
    std::vector<word> out;
    int page = 0;
    for (std::string line; std::getline(boxes, line);) {
      if (line.find("<page") != std::string::npos) ++page;
      if (line.find("<word") == std::string::npos) continue;
      const auto open = line.find('>'), close = line.rfind("</word>");
      out.push_back({page, attr(line, "xMin"), attr(line, "yMin"), attr(line, "xMax"), attr(line, "yMax"),
                     line.substr(open + 1, close - open - 1)});
    }
    return out;
  }
  word find(const std::string& text) const {
    for (const auto& w : words())
      if (w.text == text) return w;
    ADD_FAILURE() << "no word " << text;
    return {};
  }
  std::string text() const { return tp::run({"pdftotext", pdf().string(), "-"}).out; }
  std::string page_text(const fs::path& file, int page) const {
    return tp::run({"pdftotext", "-f", std::to_string(page), "-l", std::to_string(page), file.string(), "-"}).out;
  }
  EngineSandbox box;
};

// PAGESIZE in mid-document turns or resizes the sheet from the page it is
// on; the text of each page wraps at that page's own width.
TEST_F(Ztml, PageSetUpInMidDocumentAppliesFromItsPageOn) {
  std::string line;
  for (int i = 0; i < 120; ++i) line += "w" + std::to_string(i) + " ";
  print("<ZTML><BODY>" + line + "\r\n<FORMFEED>\r\n<PAGESIZE ORIENTATION=LANDSCAPE>" + line +
        "\r\n<FORMFEED>\r\n<PAGESIZE ORIENTATION=LANDSCAPE>" + line +
        "\r\n<FORMFEED>\r\n<PAGESIZE ORIENTATION=PORTRAIT X=4in>" + line + "\r\n");
  const std::string info = tp::run({"pdfinfo", "-f", "1", "-l", "4", pdf().string()}).out;
  struct sheet {
    double width, height;
  };
  const sheet sheets[] = {{595.28, 841.89}, {841.89, 595.28}, {841.89, 595.28}, {288, 841.89}};
  std::vector<double> right(5, 0);
  for (const auto& w : words()) right[size_t(std::clamp(w.page, 0, 4))] = std::max(right[size_t(w.page)], w.x2);
  for (int page = 1; page <= 4; ++page) {
    const sheet& want = sheets[page - 1];
    std::smatch m;
    const std::regex size_line("Page +" + std::to_string(page) + " size: +([0-9.]+) x ([0-9.]+)");
    ASSERT_TRUE(std::regex_search(info, m, size_line)) << info;
    EXPECT_NEAR(std::stod(m[1]), want.width, 0.5) << "page " << page;
    EXPECT_NEAR(std::stod(m[2]), want.height, 0.5) << "page " << page;
    // Each page's lines fill its own width, not the width of the page before.
    EXPECT_LE(right[size_t(page)], want.width) << "page " << page;
    EXPECT_GT(right[size_t(page)], want.width * 0.75) << "page " << page;
  }
}

// A paper list moves on one value per page wherever it stands ahead of the
// first text (the look-ahead and the replay both read it); one met after
// the first text leaves page 1 alone.
TEST_F(Ztml, PaperListMovesOnOncePerPage) {
  const std::string a4 = "595.28 x 841.89", letter = "612 x 792", a5 = "419.53 x 595.28";
  const struct {
    const char* name;
    const char* head;
    const char* after_first_text;
    std::vector<std::string> sizes;
  } cases[] = {
      {"before BODY", "<PAGESIZE PAPER=A4,LETTER,A5><BODY>", "", {a4, letter, a5}},
      {"after BODY", "<BODY><PAGESIZE PAPER=A4,LETTER,A5>", "", {a4, letter, a5}},
      {"without BODY", "<PAGESIZE PAPER=A4,LETTER,A5>", "", {a4, letter, a5}},
      {"after the first text", "<BODY>", "<PAGESIZE PAPER=LETTER,A5>", {a4, letter, a5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    print(std::string("<ZTML>") + c.head + "a" + c.after_first_text + "<FORMFEED>b<FORMFEED>c\r\n");
    const std::string info = tp::run({"pdfinfo", "-f", "1", "-l", "3", pdf().string()}).out;
    for (int page = 1; page <= 3; ++page) {
      std::smatch m;
      const std::regex size_line("Page +" + std::to_string(page) + " size: +([0-9.]+ x [0-9.]+)");
      ASSERT_TRUE(std::regex_search(info, m, size_line)) << info;
      EXPECT_EQ(m[1], c.sizes[size_t(page - 1)]) << "page " << page;
    }
  }
}

TEST_F(Ztml, UnknownTagsAreLoggedAndCommentsAreNot) {
  const std::string log = print("<ZTML><BODY><BOLD>x</BOLD><!-- c --></BODY></ZTML>\r\n");
  EXPECT_NE(log.find("Unknown tag: <BOLD>"), std::string::npos) << log;
  EXPECT_NE(log.find("Unknown tag: </BOLD>"), std::string::npos) << log;
  EXPECT_EQ(log.find("Unknown tag: <!--"), std::string::npos) << log;
  EXPECT_EQ(log.find("printing it as text"), std::string::npos) << log;
  EXPECT_EQ(text().find_first_not_of("\n\f"), text().find('x'));
  EXPECT_EQ(words().size(), 1u);
}

TEST_F(Ztml, FormFeedStartsThePageWhereTheFirstOneStarted) {
  print("<ZTML><BODY>A<FORMFEED>\r\nB\r\n");
  ASSERT_EQ(pages(), 2);
  const word a = find("A"), b = find("B");
  EXPECT_EQ(a.page, 1);
  EXPECT_EQ(b.page, 2);
  EXPECT_NEAR(a.y, b.y, 0.01);
}

TEST_F(Ztml, BodyMarginsAndParagraphWords) {
  // Lines of flowing text join with one space; tags cut the runs.
  print("<ZTML>\r\n<BODY LEFTMARGIN=1in TOPMARGIN=2in>one\r\ntwo<BR>three\r\n");
  const word one = find("one"), two = find("two"), three = find("three");
  EXPECT_NEAR(one.x, 72, 1);
  EXPECT_NEAR(three.x, 72, 1);
  EXPECT_NEAR(one.y, two.y, 0.01);
  EXPECT_GT(two.x, one.x2 + 2);  // a word space between them
  EXPECT_GT(three.y, one.y + 5);
  EXPECT_GT(one.y, 140);  // below the 2-inch top margin, less the ascent
}

// The words of the output as lines: words of one page and one baseline
// band, each line left to right, lines in reading order.
std::vector<std::vector<word>> lines_of(std::vector<word> ws) {
  std::stable_sort(ws.begin(), ws.end(), [](const word& a, const word& b) {
    return a.page != b.page ? a.page < b.page : a.y2 + 0.5 < b.y2 ? true : b.y2 + 0.5 < a.y2 ? false : a.x < b.x;
  });
  std::vector<std::vector<word>> lines;
  for (const word& w : ws) {
    if (lines.empty() || lines.back().back().page != w.page || std::abs(lines.back().back().y2 - w.y2) > 0.5)
      lines.emplace_back();
    lines.back().push_back(w);
  }
  return lines;
}

// ALIGN=JUSTIFY (or FILL) stretches every full line of a paragraph from
// margin to margin, the space shared evenly among its blanks, on every page;
// the paragraph's last line and a short paragraph keep their word spacing;
// no word is lost or moved out of order.  A line of several runs (bold
// words, a colour) is stretched as a whole, its earlier runs too.
TEST_F(Ztml, JustifiedLinesRunFromMarginToMarginOnEveryPage) {
  struct {
    const char* name;
    const char* open;
    bool runs;  // every third word bold, every seventh red
  } cases[] = {
      {"justify", "<BODY LEFTMARGIN=1in RIGHTMARGIN=7in ALIGN=JUSTIFY WRAP=WORD>", false},
      {"fill", "<BODY LEFTMARGIN=1in RIGHTMARGIN=7in ALIGN=FILL WRAP=WORD>", false},
      {"fixed pitch",
       "<BODY LEFTMARGIN=1in RIGHTMARGIN=7in ALIGN=JUSTIFY WRAP=WORD><FONT FACE=\"Courier New\" PITCH=10>", false},
      {"runs", "<BODY LEFTMARGIN=1in RIGHTMARGIN=7in ALIGN=JUSTIFY WRAP=WORD>", true},
      {"runs in fixed pitch",
       "<BODY LEFTMARGIN=1in RIGHTMARGIN=7in ALIGN=JUSTIFY WRAP=WORD><FONT FACE=\"Courier New\" PITCH=10>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string para;
    for (int i = 0; i < 1400; ++i) {
      const std::string w = "j" + std::to_string(i) + (i % 5 ? "" : "xyz");
      if (c.runs && i % 7 == 0)
        para += "<FONT COLOR=RED>" + w + "</FONT> ";
      else if (c.runs && i % 3 == 0)
        para += "<B>" + w + "</B> ";
      else
        para += w + " ";
    }
    print(std::string("<ZTML>") + c.open + para + "<BR>end1 end2 end3<BR>\r\n");
    ASSERT_GE(pages(), 2);
    const double right = 7 * 72;  // RIGHTMARGIN is where lines end
    const auto lines = lines_of(words());
    int next = 0;
    size_t last_line = 0;  // the line with the paragraph's last word
    for (size_t l = 0; l < lines.size(); ++l)
      for (const word& w : lines[l])
        if (w.text[0] == 'j') {
          EXPECT_EQ(w.text, "j" + std::to_string(next) + (next % 5 ? "" : "xyz"));
          ++next;
          last_line = l;
        }
    EXPECT_EQ(next, 1400);
    ASSERT_GT(last_line, 20u);
    for (size_t l = 0; l < last_line; ++l) {
      const auto& line = lines[l];
      ASSERT_GE(line.size(), 2u);
      EXPECT_NEAR(line.front().x, 72, 0.5) << line.front().text;
      EXPECT_NEAR(line.back().x2, right, 0.5) << line.back().text << " page " << line.back().page;
      double least = 1e9, most = 0;
      for (size_t k = 1; k < line.size(); ++k) {
        least = std::min(least, line[k].x - line[k - 1].x2);
        most = std::max(most, line[k].x - line[k - 1].x2);
      }
      EXPECT_LT(most - least, 0.5) << line.front().text;  // shared evenly
    }
    EXPECT_GT(lines[last_line].front().page, 1);
    // The short paragraph: natural spacing, ending far from the margin.
    const word e1 = find("end1"), e2 = find("end2"), e3 = find("end3");
    EXPECT_NEAR(e1.x, 72, 0.5);
    EXPECT_NEAR(e2.x - e1.x2, e3.x - e2.x2, 0.1);
    EXPECT_LT(e3.x2, right - 200);
    EXPECT_LT(e2.x - e1.x2, 8);
  }
}

// Justified lines that hold right-to-left words are stretched too: on a
// right-to-left line from the right margin to the left, on a left-to-right
// one as any other; the last line keeps its spacing, at the margin its
// direction starts from; on every page.
TEST_F(Ztml, JustifiedRightToLeftLinesReachBothMargins) {
  const char* hebrew[] = {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d",
                          "\xd7\xa1\xd7\xa4\xd7\xa8", "\xd7\x91\xd7\x99\xd7\xaa",
                          "\xd7\x9e\xd7\x99\xd7\x9d"};
  std::string para;
  for (int i = 0; i < 1300; ++i) para += std::string(hebrew[i % 5]) + std::to_string(i) + " ";
  for (const bool rtl : {true, false}) {
    SCOPED_TRACE(rtl ? "right to left" : "left to right");
    print(std::string("<ZTML><BODY LEFTMARGIN=1in RIGHTMARGIN=7in ALIGN=JUSTIFY WRAP=WORD") + (rtl ? " DIR=RTL" : "") +
          "><FONT FACE=\"DejaVu Sans\">" + para + "<BR>" + hebrew[0] + " " + hebrew[1] + " " + hebrew[2] + "\r\n");
    ASSERT_GE(pages(), 2);
    std::vector<word> ws;
    for (const word& w : words())
      if (w.x2 > w.x) ws.push_back(w);
    const auto lines = lines_of(ws);
    ASSERT_GT(lines.size(), 60u);
    // Every line but the last of each paragraph is full.
    for (size_t l = 0; l + 2 < lines.size(); ++l) {
      const auto& line = lines[l];
      ASSERT_GE(line.size(), 2u);
      EXPECT_NEAR(line.front().x, 72, 1) << "line " << l << " page " << line.front().page;
      EXPECT_NEAR(line.back().x2, 7 * 72, 1) << "line " << l << " page " << line.front().page;
      double least = 1e9, most = 0;
      for (size_t k = 1; k < line.size(); ++k) {
        least = std::min(least, line[k].x - line[k - 1].x2);
        most = std::max(most, line[k].x - line[k - 1].x2);
      }
      EXPECT_LT(most - least, 1.5) << "line " << l;  // shared evenly
    }
    EXPECT_GT(lines.back().front().page, 1);
    const auto& last = lines.back();
    ASSERT_EQ(last.size(), 3u);
    EXPECT_NEAR(last[1].x - last[0].x2, last[2].x - last[1].x2, 0.5);
    EXPECT_LT(last[1].x - last[0].x2, 8);
    if (rtl) {
      EXPECT_NEAR(last.back().x2, 7 * 72, 1);
      EXPECT_GT(last.front().x, 300);
    } else {
      EXPECT_NEAR(last.front().x, 72, 1);
      EXPECT_LT(last.back().x2, 300);
    }
  }
}

// WRAP=SQUEEZE puts a run too long for its line on that line in a smaller
// font, within the margins; a run that fits keeps its size; the text after a
// squeezed run starts a new line; on every page.
TEST_F(Ztml, SqueezedRunsStayOnTheirLineWithinTheMargins) {
  struct {
    const char* name;
    const char* font;
  } cases[] = {{"proportional", ""}, {"fixed pitch", "<FONT FACE=\"Courier New\" PITCH=10>"}};
  std::string doc;
  for (int n = 0; n < 45; ++n) {
    doc += "fits" + std::to_string(n) + "<BR>";
    for (int k = 0; k < 30; ++k) doc += "s" + std::to_string(n) + "x" + std::to_string(k) + " ";
    doc += "<BR>\r\n";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    print(std::string("<ZTML><BODY LEFTMARGIN=1in RIGHTMARGIN=7in WRAP=SQUEEZE>") + c.font + doc);
    ASSERT_GE(pages(), 2);
    const double right = 7 * 72;  // RIGHTMARGIN is where lines end
    const auto lines = lines_of(words());
    int n = 0;
    for (size_t l = 0; l + 1 < lines.size() && n < 45; l += 2, ++n) {
      const auto& fits = lines[l];
      const auto& squeezed = lines[l + 1];
      ASSERT_EQ(fits.size(), 1u) << fits.front().text;
      EXPECT_EQ(fits.front().text, "fits" + std::to_string(n));
      ASSERT_EQ(squeezed.size(), 30u) << squeezed.front().text;
      for (int k = 0; k < 30; ++k) EXPECT_EQ(squeezed[size_t(k)].text, "s" + std::to_string(n) + "x" + std::to_string(k));
      EXPECT_NEAR(squeezed.front().x, 72, 0.5);
      EXPECT_LE(squeezed.back().x2, right + 1);
      EXPECT_GT(squeezed.back().x2, right - 15);
      // Narrowed to fit, and no taller than the line it was squeezed from.
      EXPECT_LT(squeezed.front().y2 - squeezed.front().y, fits.front().y2 - fits.front().y);
      if (n == 44) {
        EXPECT_GT(squeezed.front().page, 1);
      }
    }
    EXPECT_EQ(n, 45);
  }
}

TEST_F(Ztml, UnknownParametersAreReportedWithPasswordsMasked) {
  const std::string log = print(
      "<ZTML><BODY><FONT FOO=1 PASSWORD=hunter2 USERPWD=\"x y\">a</FONT>"
      "<PAGESIZE DOTSPERINCH=0 IMGDOTSPERINCH=-3>b\r\n");
  EXPECT_NE(log.find("Unknown parameter: FOO=1\r\n   in tag: FONT"), std::string::npos) << log;
  EXPECT_NE(log.find("Unknown parameter: PASSWORD=********\r\n   in tag: FONT"), std::string::npos) << log;
  EXPECT_NE(log.find("Unknown parameter: USERPWD=********"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  // A resolution below one dot per inch is refused, not divided by.
  EXPECT_NE(log.find("Unknown parameter: DOTSPERINCH=0\r\n   in tag: PAGESIZE"), std::string::npos) << log;
  EXPECT_NE(log.find("Unknown parameter: IMGDOTSPERINCH=-3"), std::string::npos) << log;
  EXPECT_NE(text().find('b'), std::string::npos);
}

TEST_F(Ztml, CharacterEntities) {
  const std::string log = print("<ZTML><BODY>&#x41;&#65;&eacute;&Euro;&#150;&AMP;\r\n");
  EXPECT_NE(text().find("AA\xC3\xA9\xE2\x82\xAC\xE2\x80\x93&AMP;"), std::string::npos) << text();
  EXPECT_NE(log.find("Unknown character entity: &AMP"), std::string::npos) << log;
}

TEST_F(Ztml, NumericReferencesBeyondTheBasicPlaneAndSurrogates) {
  // U+1D400 is one character (a surrogate pair inside), never two halves;
  // a lone surrogate is the replacement character.
  const std::string log = print("<ZTML><BODY>a&#x1D400;b &#xD800;\r\n");
  EXPECT_EQ(log.find("U+D835"), std::string::npos) << log;
  EXPECT_EQ(log.find("U+DC00"), std::string::npos) << log;
  const std::string t = text();
  const bool replacement = t.find("\xEF\xBF\xBD") != std::string::npos ||
                           log.find("No installed font holds U+FFFD") != std::string::npos;
  EXPECT_TRUE(replacement) << t << log;
}

TEST_F(Ztml, LiteralSectionsKeepLinesAndShowTags) {
  print("<ZTML><BODY>flow\r\n<PRE>a  b\r\nc</PRE>\r\n<XMP><B>x</B> &amp;</XMP>\r\nafter <B>bold</B>\r\n");
  const word a = find("a"), b = find("b"), c = find("c"), tag = find("&lt;B&gt;x&lt;/B&gt;"), amp = find("&amp;amp;"),
             after = find("after"), bold = find("bold");
  EXPECT_NEAR(b.x - a.x, 3 * (a.x2 - a.x), 0.1);  // both blanks kept
  EXPECT_GT(c.y, a.y + 5);                       // the line break kept
  EXPECT_GT(tag.y, c.y + 5);                     // XMP starts a line and shows its tags
  EXPECT_NEAR(amp.y, tag.y, 0.01);
  EXPECT_GT(after.y, tag.y + 5);                 // and tags work again after it
  EXPECT_NEAR(after.x, a.x, 0.01);
  EXPECT_GT(bold.x, after.x2 + 1);  // the blank before a tag stays a word space
  EXPECT_NEAR(bold.y, after.y, 0.01);
}

TEST_F(Ztml, ReplaceRewritesTheFollowingLinesOnce) {
  // The header pass and the body both read the tag: the entry counts once.
  print("<ZTML><BODY><REPLACE IN=\"o\" OUT=\"oo\">no\r\nfoo\r\n<REPLACE IN=\"f\" OUT=\"g\" LINE=9>fix\r\n");
  const std::string t = text();
  EXPECT_NE(t.find("no foooo fix"), std::string::npos) << t;
}

TEST_F(Ztml, FontTagsKeepTheBaselineAndRestoreTheSize) {
  // (On a second line: on the page's first a larger font moves the line down.)
  print("<ZTML><BODY>top<BR>a<B>b</B>c x<SUP>2</SUP>y e<FONT POINTSIZE=24>Big</FONT>e<FONT POINTSIZE=24>Bog</FONT>e"
        "<H3>Head</H3>f\r\n");
  const word abc = find("abc"), sup = find("2"), y = find("y"), big = find("Big"), e = find("e"),
             bog = find("Bog"), head = find("Head"), f = find("f");
  // One size, one baseline: the bottoms of the glyph boxes agree.
  EXPECT_NEAR(abc.y2, y.y2, 0.5);
  EXPECT_NEAR(y.y2, e.y2, 0.5);
  EXPECT_NEAR(big.y2, bog.y2, 0.5);
  EXPECT_LT(big.y, e.y - 5);  // the larger font grows upwards from the baseline
  EXPECT_GT(big.y2 - big.y, 1.7 * (e.y2 - e.y));
  EXPECT_LT(sup.y2, abc.y2 - 1);             // raised
  EXPECT_LT(sup.y2 - sup.y, abc.y2 - abc.y);  // and smaller
  EXPECT_GT(head.y2 - head.y, e.y2 - e.y);    // H3 is 14 points
  EXPECT_NEAR(f.y2 - f.y, 12.0 / 14 * (head.y2 - head.y), 0.5);
}

TEST_F(Ztml, EnvPrintsOnlyEngineVariablesAndListedNames) {
  setenv("ZT_TEST_SECRET", "hunter2", 1);
  setenv("ZT_TEST_SHOWN", "visible", 1);
  write_file(box.config_dir() / "master.profile", "[Print]\nmarkup-env=ZT_TEST_SHOWN\n");
  const std::string log =
      print("<ZTML><BODY><ENV SRC=HOME> <ENV SRC=ZT_TEST_SECRET> <ENV SRC=ZT_TEST_SHOWN> p<ENV SRC=ZT_PAGENUMBER>\r\n");
  unsetenv("ZT_TEST_SECRET");
  unsetenv("ZT_TEST_SHOWN");
  const std::string t = text();
  EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
  EXPECT_EQ(t.find(box.root().string()), std::string::npos) << t;
  EXPECT_NE(t.find("visible"), std::string::npos) << t;
  EXPECT_NE(t.find("p1"), std::string::npos) << t;
}

TEST_F(Ztml, RulesAndLinesAreDrawn) {
  print("<ZTML><BODY>above<HR SIZE=12 WIDTH=4in>below<LINE X=1in Y=5in X2=5in Y2=5in WIDTH=6>\r\n");
  const word above = find("above"), below = find("below");
  EXPECT_GT(below.y, above.y2 + 12);  // the rule sits between them
  const tp::image page = tp::render(pdf(), 1, 72);
  ASSERT_GT(page.height, 400);
  // The rule: 4 inches wide, centred, between the two words.
  int rule_row = -1;
  for (int yy = int(above.y2); yy < int(below.y) && rule_row < 0; ++yy)
    if (page.dark(page.width / 2, yy)) rule_row = yy;
  ASSERT_GE(rule_row, 0);
  int dark = 0;
  for (int xx = 0; xx < page.width; ++xx) dark += page.dark(xx, rule_row);
  EXPECT_NEAR(dark, 288, 4);
  // The line: from 1 to 5 inches at 5 inches down (baseline).
  int line_dark = 0;
  for (int yy = 355; yy < 365; ++yy)
    if (page.dark(200, yy)) ++line_dark;
  EXPECT_GE(line_dark, 4);
  EXPECT_FALSE(page.dark(30, 360));
}

TEST_F(Ztml, GotoMovesToAPosition) {
  print("<ZTML><BODY>start<GOTO X=2in Y=3in>there<GOTO X=+1in>more\r\n");
  const word there = find("there"), more = find("more");
  EXPECT_NEAR(there.x, 144, 1);
  EXPECT_NEAR(there.y, 216, 3);
  EXPECT_NEAR(more.x, there.x2 + 72, 1.5);
}


class ZtmlTables : public Ztml {};

TEST_F(ZtmlTables, LongTableRunsOverPagesWithEveryRowOnceInOrder) {
  // 600 rows are drawn in batches while they are read: the columns the
  // first rows fixed hold for all of them.
  for (int rows : {200, 600}) {
    std::string doc = "<ZTML><BODY>\r\n<TABLE BORDER=1>\r\n";
    for (int i = 0; i < rows; ++i) {
      char row[80];
      std::snprintf(row, sizeof row, "<TR><TD>row%03d</TD><TD>cell%03d</TD></TR>\r\n", i, i);
      doc += row;
    }
    // A later row wider than the first ones keeps all its cells: a long
    // table goes on with new columns from there.
    const std::string log = print(doc + "<TR><TD>wide</TD><TD>two</TD><TD>three</TD></TR>\r\n</TABLE>\r\nafter\r\n");
    EXPECT_GE(pages(), rows / 50);
    int next = 0, last_page = 1;
    double cell_x = -1;
    for (const auto& w : words()) {
      if (w.text.rfind("cell", 0) == 0) {
        if (cell_x < 0) cell_x = w.x;
        EXPECT_NEAR(w.x, cell_x, 0.5) << w.text;
      }
      if (w.text.rfind("row", 0) != 0) continue;
      EXPECT_EQ(w.text, "row" + std::string(3 - std::to_string(next).size(), '0') + std::to_string(next));
      EXPECT_GE(w.page, last_page);
      last_page = w.page;
      ++next;
    }
    EXPECT_EQ(next, rows);
    EXPECT_EQ(find("after").page, pages());
    for (const char* cell : {"wide", "two", "three"}) EXPECT_NE(text().find(cell), std::string::npos) << rows;
    EXPECT_NEAR(find("wide").y, find("three").y, 0.5) << rows;
    EXPECT_GT(find("three").x, find("two").x2) << rows;
    EXPECT_EQ(log.find("Table row wider than the table's first rows") != std::string::npos, rows > 256) << rows;
  }
}

TEST_F(ZtmlTables, WidthsSpansAndStrayTags) {
  ProcessResult r;
  const std::string log = print(
      "<ZTML><BODY>\r\n<TABLE WIDTH=50% BORDER=1><TR><TD>left</TD><TD>second</TD></TR></TABLE>\r\n"
      "<TABLE><TR><TD COLSPAN=-1>a</TD><TD>b</TD></TR><TR><TD COLSPAN=100000>c</TD><TD COLSPAN=0>d</TD></TR></TABLE>\r\n"
      "<TR><TD>stray</TD></TR></TABLE>z\r\n",
      &r);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(pages(), 1);
  const tp::image page = tp::render(pdf(), 1, 72);
  EXPECT_LT(find("second").x, page.width / 2.0);
  EXPECT_GT(find("second").x, find("left").x2);
  // A span beyond the table is held to its columns: c and d share the row.
  EXPECT_NEAR(find("c").y, find("d").y, 0.5);
  EXPECT_GT(find("d").x, find("c").x2);
  EXPECT_GT(find("c").y, find("a").y);
  EXPECT_GT(find("b").x, find("a").x2);
  for (const char* line : {"Table row without a table ignored", "Table cell without a table ignored",
                           "Table end without a table ignored"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_NE(text().find("stray"), std::string::npos);
}

TEST_F(ZtmlTables, CellTallerThanAPageContinuesOnTheNextPages) {
  std::string cell;
  for (int i = 0; i < 150; ++i) cell += (i ? "<BR>l" : "l") + std::to_string(1000 + i);
  print("<ZTML><BODY>\r\n<TABLE BORDER=1><TR><TD>" + cell + "</TD><TD>side</TD></TR><TR><TD>next</TD></TR></TABLE>\r\n");
  EXPECT_GE(pages(), 2);
  int next = 1000;
  for (const auto& w : words())
    if (w.text.size() == 5 && w.text[0] == 'l' && w.text != "l" + std::to_string(next)) ADD_FAILURE() << w.text;
    else if (w.text.size() == 5 && w.text[0] == 'l') ++next;
  EXPECT_EQ(next, 1150);
  EXPECT_GT(find("next").page, 1);
}

// Cells that run over many pages, one of words and tags and a header cell of
// one long stretch of words: each word once, in order and apart from its
// neighbours at every page break, the header bold to its end, then the rows
// and text after the table.
TEST_F(ZtmlTables, CellsOfManyPagesKeepEveryWordApartAndInOrder) {
  std::string tagged, plain;
  for (int i = 0; i < 3000; ++i) tagged += "w" + std::to_string(i) + " <B>b" + std::to_string(i) + "</B> ";
  for (int i = 0; i < 12000; ++i) plain += "h" + std::to_string(i) + " ";
  print("<ZTML><BODY>\r\n<TABLE BORDER=1><TR><TD>" + tagged + "</TD><TH>" + plain +
        "</TH></TR><TR><TD>next</TD></TR></TABLE>after\r\n");
  ASSERT_GE(pages(), 10);
  std::map<char, int> next{{'w', 0}, {'b', 0}, {'h', 0}};
  for (const auto& w : words()) {
    if (w.text == "next" || w.text == "after") continue;
    const char kind = w.text.empty() ? 0 : w.text[0];
    ASSERT_TRUE(next.count(kind) && w.text == kind + std::to_string(next[kind])) << w.text << " on page " << w.page;
    ++next[kind];
  }
  EXPECT_EQ(next['w'], 3000);
  EXPECT_EQ(next['b'], 3000);
  EXPECT_EQ(next['h'], 12000);
  EXPECT_EQ(find("after").page, pages());
  const std::string last_page = tp::run({"pdffonts", "-f", std::to_string(pages() - 1), pdf().string()}).out;
  EXPECT_NE(last_page.find("Bold"), std::string::npos) << last_page;
}

// Flowing text in a cell that starts low on a page: every word of every
// cell is printed, the rest of the row on the next pages.
TEST_F(ZtmlTables, WrappedCellTextRunsOnPastThePageBottom) {
  std::string doc = "<ZTML><BODY>\r\n";
  for (int i = 0; i < 40; ++i) doc += "line" + std::to_string(i) + "<BR>\r\n";
  std::string cell;
  for (int i = 0; i < 400; ++i) cell += "w" + std::to_string(i) + " ";
  print(doc + "<TABLE BORDER=1><TR><TD>" + cell + "</TD><TD>side</TD></TR><TR><TD>last</TD><TD>row</TD></TR></TABLE>\r\n"
              "after\r\n");
  ASSERT_GE(pages(), 2);
  std::vector<int> seen(400, 0);
  const tp::image first = tp::render(pdf(), 1, 72);
  for (const auto& w : words()) {
    if (w.text.size() > 1 && w.text[0] == 'w' && std::isdigit(static_cast<unsigned char>(w.text[1]))) {
      ++seen[size_t(std::atoi(w.text.c_str() + 1))];
      EXPECT_LE(w.y2, first.height) << w.text << " below the page";
    }
  }
  for (int i = 0; i < 400; ++i) EXPECT_EQ(seen[size_t(i)], 1) << "w" << i;
  for (const char* other : {"side", "last", "row", "after"}) EXPECT_NE(text().find(other), std::string::npos) << other;
  EXPECT_GT(find("last").page, find("side").page - 1);
}

// NOWRAP on the table keeps each cell's text on one line.
TEST_F(ZtmlTables, NowrapOnTheTableKeepsCellsOnOneLine) {
  std::string cell;
  for (int i = 0; i < 12; ++i) cell += "n" + std::to_string(i) + " ";
  for (const bool nowrap : {false, true}) {
    print(std::string("<ZTML><BODY>\r\n<TABLE WIDTH=2in") + (nowrap ? " NOWRAP" : "") + "><TR><TD>" + cell +
          "</TD></TR></TABLE>\r\n");
    EXPECT_EQ(find("n0").y == find("n11").y, nowrap) << nowrap;
  }
}


// Small documents that used to lose or spoil text, read back word by word.
TEST_F(Ztml, SmallDocumentsKeepTheirTextInPlace) {
  // Dark pixels in the lowest fifth of a word's box (no descenders in the
  // words used): an underline.
  auto underlined = [&](const word& w) {
    const tp::image page = tp::render(pdf(), w.page, 144);
    int dark = 0;
    for (int y = int((w.y2 - (w.y2 - w.y) * 0.2) * 2); y < int(w.y2 * 2); ++y)
      for (int x = int(w.x * 2); x < int(w.x2 * 2); ++x) dark += page.dark(x, y);
    return dark > (w.x2 - w.x);
  };
  // A named place is not underlined, and neither is anything after it.
  print("<ZTML><BODY>\r\n<A NAME=\"top\">named</A> plain<BR><A HREF=\"http://example.com/\">linked</A> after<BR>"
        "later\r\n");
  EXPECT_TRUE(underlined(find("linked")));
  for (const char* plain : {"named", "plain", "after", "later"}) EXPECT_FALSE(underlined(find(plain))) << plain;

  // An unclosed FONT: the lines after it are spaced for its size.
  for (const char* where : {"<BODY><FONT SIZE=7>", "<FONT SIZE=7><BODY>"}) {
    print(std::string("<ZTML>") + where + "big1<BR>big2<BR>big3\r\nbig4\r\n");
    EXPECT_GE(find("big2").y, find("big1").y2 - 1) << where;
    EXPECT_GE(find("big3").y, find("big2").y2 - 1) << where;
    EXPECT_GE(find("big1").y, -0.5) << where;  // not cut at the page's top
  }
  // A first line in a large face starts inside the page, whatever the margin.
  for (const char* doc : {"<ZTML><BODY>small <FONT SIZE=7>Large</FONT> again\r\n",
                          "<ZTML><BODY TOPMARGIN=0><FONT SIZE=7>Large</FONT>\r\n"}) {
    print(doc);
    EXPECT_GE(find("Large").y, -0.5) << doc;
  }
  // Blanks next to a tag, known or unknown, keep the words apart.
  print("<ZTML><BODY>\r\nword1 <B>bold</B> word2 <BLINK>odd</BLINK> word3\r\n");
  for (const char* w : {"word1", "bold", "word2", "odd", "word3"}) EXPECT_GT(find(w).x2, 0) << w;
  // COLSPAN: the cells after the spanned one keep their text.
  print("<ZTML><BODY>\r\n<TABLE BORDER=1><TR><TD>a1</TD><TD>a2</TD><TD>a3</TD></TR>"
        "<TR><TD COLSPAN=2>span</TD><TD>lastcell</TD></TR>"
        "<TR><TD>c1</TD><TD COLSPAN=2>tailspan</TD></TR></TABLE>\r\n");
  EXPECT_NEAR(find("lastcell").x, find("a3").x, 1);
  EXPECT_NEAR(find("lastcell").y, find("span").y, 0.5);
  EXPECT_NEAR(find("tailspan").x, find("a2").x, 1);
}

// PAGESIZE OFFSETX and OFFSETY move the page's content by their amount, on
// every page.
TEST_F(Ztml, PageOffsetMovesTheContent) {
  print("<ZTML><BODY>here<FORMFEED>there\r\n");
  const word here = find("here"), there = find("there");
  print("<ZTML><PAGESIZE OFFSETX=1in OFFSETY=0.5in><BODY>here<FORMFEED>there\r\n");
  EXPECT_NEAR(find("here").x - here.x, 72, 1);
  EXPECT_NEAR(find("here").y - here.y, 36, 1);
  EXPECT_NEAR(find("there").x - there.x, 72, 1);
  EXPECT_NEAR(find("there").y - there.y, 36, 1);
}

// Nested tables whose cell opens a table inside an emptied literal block:
// the layout of the outer table holds on to its own record.
TEST_F(ZtmlTables, NestedTablesAfterALiteralBlock) {
  for (const char* doc : {"<ZTML><XMP></XMP><TABLE><TR><TD ><TABLE ></TABLE></TABLE>",
                          "<ZTML><BODY><TABLE><TR><TD>out<TABLE><TR><TD>in</TD></TR></TABLE>side</TD><TD>"
                          "open<TABLE><TR><TD>never closed</TABLE></TABLE>\r\nend\r\n"}) {
    ProcessResult r;
    print(doc, &r);
    EXPECT_FALSE(r.timed_out);
  }
  for (const char* w : {"out", "in", "side", "open", "never", "closed", "end"})
    EXPECT_NE(text().find(w), std::string::npos) << w;
}

// However deep tables nest, the job ends: tables deeper than the engine
// lays out print their text as plain text in the deepest one it does.  A
// nest that runs past the page bottom puts the text after it on a new page,
// never below the sheet.
// Markup made without line ends, read in many blocks with its tags cut
// anywhere, prints word for word where the same markup with a line end after
// each piece does, on every page; REPLACE rewrites the long line as a whole.
TEST_F(ZtmlTables, ALongLineReadInManyBlocksPrintsAsTheSameMarkupOnLines) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 3000; ++i) {
    char piece[120];
    if (i % 3 == 0)
      std::snprintf(piece, sizeof piece, "<TABLE BORDER=1><TR><TD>a%04d</TD><TD>b%04d</TD></TR></TABLE>", i, i);
    else
      std::snprintf(piece, sizeof piece, "<B>w%04d</B> <I>i%04d</I><BR>", i, i);
    pieces.push_back(piece);
  }
  std::string one_line = "<ZTML><BODY><REPLACE IN=\"w0\" OUT=\"W0\">\r\n", on_lines = one_line;
  for (const auto& p : pieces) {
    one_line += p;
    on_lines += p + "\r\n";
  }
  ASSERT_GT(one_line.size(), 100000u);
  print(one_line + "after</BODY>");
  const std::vector<word> got = words();
  print(on_lines + "after</BODY>\r\n");
  const std::vector<word> want = words();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_GT(want.back().page, 50);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].text);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].page, want[i].page);
    EXPECT_NEAR(got[i].x, want[i].x, 0.01);
    EXPECT_NEAR(got[i].y, want[i].y, 0.01);
  }
  EXPECT_GT(find("W0998").page, 1);  // rewritten far into the line
}

TEST_F(ZtmlTables, DeeplyNestedTablesKeepTheirTextAndTheTextAfterThem) {
  struct Case {
    int depth;
    const char* table;
    bool flattened;
  } cases[] = {{5000, "<TABLE>", true}, {30, "<TABLE BORDER=1>", false}, {30, "<TABLE>", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " x " + std::to_string(c.depth));
    std::string doc = "<ZTML><BODY>";
    for (int i = 0; i < c.depth; ++i) doc += std::string(c.table) + "<TR><TD>";
    doc += "deep";
    for (int i = 0; i < c.depth; ++i) doc += "</TD></TR></TABLE>";
    ProcessResult r;
    const std::string log = print(doc + "after</BODY>\r\n", &r);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(log.find("Tables nested more than 32 deep are printed as plain text") != std::string::npos,
              c.flattened);
    const std::string size = tp::info_field(tp::run({"pdfinfo", pdf().string()}).out, "Page size");
    const double height = std::atof(size.c_str() + size.find('x') + 1);
    ASSERT_GT(height, 0) << size;
    const std::vector<word> all = words();
    for (const auto& w : all) EXPECT_LE(w.y2, height) << w.text << " on page " << w.page;
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const word& w) { return w.text == "deep"; }), 1);
    EXPECT_EQ(find("after").page, pages());
    EXPECT_GT(find("after").y, find("deep").page == pages() ? find("deep").y : 0);
  }
}


class ZtmlImages : public Ztml {
 protected:
  // A w x h picture, red on the left half and blue on the right.
  void write_png(const fs::path& file, int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
        p[0] = x < w / 2 ? 255 : 0;
        p[2] = x < w / 2 ? 0 : 255;
      }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = uint32_t(w);
    image.height = uint32_t(h);
    image.format = PNG_FORMAT_RGB;
    ASSERT_TRUE(png_image_write_to_file(&image, file.c_str(), 0, rgb.data(), 0, nullptr));
  }
  std::string images() const { return tp::run({"pdfimages", "-list", pdf().string()}).out; }
};

TEST_F(ZtmlImages, PngIsPlacedAtItsSizeAndAMissingOneIsLogged) {
  TESSARA_NEEDS_CORPUS();
  if (!have_program("pdfimages")) GTEST_SKIP() << "pdfimages is not installed";
  write_png(box.work() / "logo.png", 200, 100);
  const std::string log = print(
      "<ZTML><BODY>\r\n<IMG SRC=\"logo.png\" WIDTH=240 Y=2in X=1in>after<IMG SRC=\"missing.png\">"
      "<IMG SRC=\"" + (test::shared_dir() / "corpus" / "gif" / "pjw-thumbnail.gif").string() + "\">end\r\n");
  const std::string list = images();
  std::istringstream rows(list);
  int count = 0;
  for (std::string line; std::getline(rows, line);) {
    std::istringstream f(line);
    int page = 0, num = 0, width = 0, height = 0;
    std::string type, color;
    if (!(f >> page >> num >> type >> width >> height)) continue;
    ++count;
    if (width == 32) continue;  // the GIF (its top may be cut at the page's top)
    EXPECT_EQ(width, 200) << line;
    EXPECT_EQ(height, 100) << line;
    EXPECT_NE(line.find(" 100 "), std::string::npos) << line;  // 100 pixels per inch
  }
  EXPECT_EQ(count, 2) << list;
  EXPECT_NE(log.find("Image not found "), std::string::npos) << log;
  // The picture: red left half from x = 1 inch, 2 inches wide.
  const tp::image page = tp::render(pdf(), 1, 72);
  const auto left = page.at(72 + 30, 144 + 25), right = page.at(72 + 110, 144 + 25);
  EXPECT_GT(left.r, 200);
  EXPECT_LT(left.b, 60);
  EXPECT_GT(right.b, 200);
  EXPECT_NEAR(find("after").x, 144, 1);  // the position moved on by the width
  EXPECT_NE(text().find("end"), std::string::npos);
}

// A 16 x 16 GIF: the left half black, the right half the transparent
// colour (blue in the palette).  Written with a clear code before every
// pixel, so that the codes stay three bits wide.
std::string transparent_gif() {
  std::string g = "GIF89a";
  auto put16 = [&](int v) {
    g.push_back(char(v & 255));
    g.push_back(char(v >> 8));
  };
  put16(16);
  put16(16);
  g += std::string("\xF0\x00\x00", 3);                  // a global table of 2 colours
  g += std::string("\x00\x00\xFF\x00\x00\x00", 6);      // 0 blue, 1 black
  g += std::string("\x21\xF9\x04\x01\x00\x00\x00\x00", 8);  // index 0 transparent
  g += std::string("\x2C\x00\x00\x00\x00", 5);
  put16(16);
  put16(16);
  g.push_back('\0');
  std::string codes;
  uint32_t acc = 0;
  int bits = 0;
  auto code = [&](int c) {
    acc |= uint32_t(c) << bits;
    bits += 3;
    while (bits >= 8) {
      codes.push_back(char(acc & 255));
      acc >>= 8;
      bits -= 8;
    }
  };
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      code(4);
      code(x < 8 ? 1 : 0);
    }
  code(5);
  if (bits > 0) codes.push_back(char(acc & 255));
  g.push_back('\x02');
  for (size_t at = 0; at < codes.size(); at += 255) {
    const size_t n = std::min<size_t>(255, codes.size() - at);
    g.push_back(char(n));
    g += codes.substr(at, n);
  }
  g += std::string("\x00\x3B", 2);
  return g;
}

// IMG places every kind of picture: a transparent GIF lets the red line
// beneath show through its transparent half; a metafile page, a WMF and a
// PCL page are played into their rectangles.
TEST_F(ZtmlImages, EveryPictureKindIsPlaced) {
  write_file(box.work() / "half.gif", transparent_gif());
  print("<ZTML><BODY>\r\n<LINE WIDTH=0.5in COLOR=#FF0000 X=0.5in Y=1.5in X2=3in Y2=1.5in>"
        "<IMG SRC=\"half.gif\" X=1in Y=1.25in WIDTH=0.5in>\r\n");
  tp::image page = tp::render(pdf(), 1, 72);
  auto opaque = page.at(81, 108), clear = page.at(99, 108);
  EXPECT_LT(opaque.r + opaque.g + opaque.b, 100) << "the GIF's black half";
  EXPECT_GT(clear.r, 200) << "the line through the transparent half";
  EXPECT_LT(clear.b, 60) << "not the palette's blue";

  // An EMF page (made by the program itself: a blue band across the top of
  // the page) and a PCL page (a black square) two inches wide.
  write_file(box.work() / "band.ztml",
             "<ZTML><BODY><LINE WIDTH=2in COLOR=#0000FF X=0in Y=1in X2=8in Y2=1in>band\r\n");
  ASSERT_EQ(box.run({"-q", "/FEMF://./band.emf", "band.ztml"}).exit_code, 0);
  write_file(box.work() / "square.pcl", "\x1b" "E\x1b*t300R\x1b*p600x600Y\x1b*c1200a1200b0P\x1b" "E");
  const std::string log = print(
      "<ZTML><BODY>\r\n<IMG SRC=\"band.emf\" X=1in Y=1in WIDTH=2in><IMG SRC=\"square.pcl\" X=4in Y=1in WIDTH=2in>\r\n");
  EXPECT_EQ(log.find("Image not found"), std::string::npos) << log;
  page = tp::render(pdf(), 1, 72);
  int blue = 0, blue_outside = 0, black = 0, black_outside = 0;
  for (int y = 0; y < page.height; ++y)
    for (int x = 0; x < page.width; ++x) {
      const auto p = page.at(x, y);
      const bool in_emf = x >= 72 && x < 216, in_pcl = x >= 288 && x < 432;
      if (p.b > 200 && p.r < 60) ++(in_emf ? blue : blue_outside);
      if (p.r + p.g + p.b < 100) ++(in_pcl ? black : black_outside);
    }
  EXPECT_GT(blue, 100);
  EXPECT_EQ(blue_outside, 0);
  // The square: 4 inches of the PCL page, shown about a quarter as large.
  EXPECT_GT(black, 200);
  EXPECT_TRUE(page.dark(362, 150)) << "inside the square";

  const fs::path wmf = test::shared_dir() / "corpus" / "wmf" / "2doorvan.wmf";
  if (!fs::exists(wmf)) GTEST_SKIP() << "the corpus is not there";
  print("<ZTML><BODY>\r\n<IMG SRC=\"" + wmf.string() + "\" X=1in Y=1in WIDTH=3in>\r\n");
  page = tp::render(pdf(), 1, 72);
  int inside = 0, outside = 0;
  for (int y = 0; y < page.height; ++y)
    for (int x = 0; x < page.width; ++x)
      if (!page.white(x, y)) ++(x >= 70 && x < 290 && y >= 70 ? inside : outside);
  EXPECT_GT(inside, 500);
  EXPECT_EQ(outside, 0);
}

TEST_F(ZtmlImages, RelativeNamesFollowBaseAndBackslashes) {
  fs::create_directories(box.work() / "pics");
  write_png(box.work() / "pics" / "a.png", 20, 10);
  print("<ZTML><BODY>\r\n<BASE HREF=\"pics\"><IMG SRC=\"a.png\" Y=1in><BASE HREF=\"\"><IMG SRC=\"pics\\a.png\" Y=2in>\r\n");
  std::istringstream rows(images());
  int count = 0;
  for (std::string line; std::getline(rows, line);)
    if (line.find(" 20 ") != std::string::npos && line.find(" 10 ") != std::string::npos) ++count;
  EXPECT_EQ(count, 2) << images();
}


class ZtmlBarcodes : public Ztml {};

TEST_F(ZtmlBarcodes, LinearSymbolsReadBackAsTheirData) {
  if (!have_program("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  struct {
    const char* style;
    const char* data;
    const char* read;  // what the reader reports, kind and data
  } cases[] = {
      {"CODE128", "ABC123", "CODE-128:ABC123"},       {"EAN13", "400638133393", "EAN-13:4006381333931"},
      {"UPCA", "03600029145", "036000291452"},          {"CODE39", "ABC123", "CODE-39:ABC123"},
      {"CODE93", "TEST93", "CODE-93:TEST93"},           {"CODABAR", "A12345B", "Codabar:A12345B"},
      {"2OF5", "123456", "I2/5:01234565"},  // with its check digit, as by default
  };
  for (const auto& c : cases) {
    print(std::string("<ZTML><BODY>\r\n<BARCODE STYLE=") + c.style + " SRC=\"" + c.data +
          "\" X=1in Y=1in BARWIDTH=0.015in POINTSIZE=36>\r\n");
    const fs::path png = box.work() / "page";
    tp::run({"pdftoppm", "-r", "300", "-gray", "-png", "-singlefile", pdf().string(), png.string()});
    const auto r = tp::run({"zbarimg", "-q", (box.work() / "page.png").string()});
    EXPECT_NE(r.out.find(c.read), std::string::npos) << c.style << ": " << r.out << r.err;
  }
}

// The symbols zbar has no reader for (MaxiCode, PDF417) are read with
// zxing-cpp: one line per symbol, "kind:identifier:angle:text".  Its
// MaxiCode reader takes a picture of the symbol alone: `square` cuts the
// page to 1.3 x 1.2 inches from (0.85in, 0.85in), the symbol and its quiet zone.
std::string read_with_zxing(const fs::path& pdf, const fs::path& work, bool square = false) {
  std::vector<std::string> argv = {"pdftoppm", "-r", "300", "-gray", "-singlefile"};
  if (square) argv.insert(argv.end(), {"-x", "255", "-y", "255", "-W", "390", "-H", "360"});
  argv.insert(argv.end(), {pdf.string(), (work / "zx").string()});
  tp::run(argv);
  const auto r = tp::run({"/usr/bin/python3", (source_dir() / "tests/engine/markup/read_barcodes.py").string(),
                          (work / "zx.pgm").string(), "MaxiCode", "PDF417"});
  return r.exit_code == 2 ? std::string("unavailable") : r.out;
}

// What zbar reads, with its kind, orientation and modifiers (GS1).
std::string read_with_zbar(const fs::path& pdf, const fs::path& work) {
  tp::run({"pdftoppm", "-r", "300", "-gray", "-png", "-singlefile", pdf.string(), (work / "page").string()});
  return tp::run({"zbarimg", "-q", "--xml", (work / "page.png").string()}).out;
}

TEST_F(ZtmlBarcodes, EverySymbologyReadsBackAsItsData) {
  if (!have_program("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  if (read_with_zxing(pdf(), box.work()) == "unavailable") GTEST_SKIP() << "python3-zxing-cpp is not installed";
  struct {
    const char* params;
    const char* zbar;   // in what zbar reads, or "" when it has no reader for the kind
    const char* zxing;  // in what zxing-cpp reads, or ""
  } cases[] = {
      // UPC-E 0123456 (check digit 5) is read as its UPC-A/EAN-13 expansion.
      {"STYLE=UPCE SRC=\"0123456\"", "<![CDATA[0012345000065]]>", ""},
      {"STYLE=EAN8 SRC=\"1234567\"", "type='EAN-8' quality='", ""},
      {"STYLE=PDF417 SRC=\"Tessara PDF417 data\"", "", "PDF417:]L2:0:Tessara PDF417 data"},
      {"STYLE=MAXICODE SRC=\"Tessara MaxiCode 1234\"", "", "MaxiCode:]U0:0:Tessara MaxiCode 1234"},
      // FNC1 first: GS1-128, read as GS1 data; FNC1 after a field of
      // variable length is its group separator.
      {"STYLE=CODE128 SRC=\"\\xCA0112345678901231\"", "modifiers='GS1'><data><![CDATA[0112345678901231]]>", ""},
      {"STYLE=CODE128 SRC=\"\\xCA0112345678901231\\xCA10ABC\\xCA21XYZ\"",
       "modifiers='GS1'><data format='base64' length='27'><![CDATA[\nMDExMjM0NTY3ODkwMTIzMTEwQUJDHTIxWFla", ""},
      {"STYLE=CODE128 SRC=\"AB\\xCAC\"", "length='4'><![CDATA[\nQUIdQw==", ""},  // "AB", GS, "C"
  };
  for (const auto& c : cases) {
    print(std::string("<ZTML><BODY>\r\n<BARCODE ") + c.params + " X=1in Y=1in BARWIDTH=0.015in POINTSIZE=36>\r\n");
    EXPECT_EQ(text().find("Illegal"), std::string::npos) << c.params;
    if (*c.zbar) {
      const std::string read = read_with_zbar(pdf(), box.work());
      EXPECT_NE(read.find(c.zbar), std::string::npos) << c.params << ": " << read;
    }
    if (*c.zxing) {
      const std::string read = read_with_zxing(pdf(), box.work(), std::string(c.params).find("MAXI") != std::string::npos);
      EXPECT_NE(read.find(c.zxing), std::string::npos) << c.params << ": " << read;
    }
  }
}

// Each barcode keeps the settings in force where it stands: a later tag's
// rotation leaves the first one as it was.
TEST_F(ZtmlBarcodes, ALaterTagLeavesEarlierBarcodesAlone) {
  if (!have_program("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  print("<ZTML><BODY>\r\na <BARCODE STYLE=CODE128 SRC=\"FIRST\" POINTSIZE=24><BR><BR>"
        "b <BARCODE STYLE=CODE128 SRC=\"SECOND\" ROTATION=90 POINTSIZE=24>\r\n");
  const std::string read = read_with_zbar(pdf(), box.work());
  EXPECT_NE(read.find("orientation='UP'><data><![CDATA[FIRST]]>"), std::string::npos) << read;
  EXPECT_NE(read.find("<![CDATA[SECOND]]>"), std::string::npos) << read;
  EXPECT_EQ(read.find("orientation='UP'><data><![CDATA[SECOND]]>"), std::string::npos) << read;
}

// The symbol options: each changes the drawing as it says, and the symbol
// still reads back as its data.
TEST_F(ZtmlBarcodes, OptionsShapeTheSymbolThatStillReadsBack) {
  if (!have_program("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  // The box of the bars at 300 dpi: the symbol's top is an inch down and
  // its bars a quarter inch tall; the caption lies below them.
  auto symbol_box = [&]() {
    const tp::image page = tp::render(pdf(), 1, 300);
    return tp::box_where(0, 305, page.width, 345, [&](int x, int y) { return page.dark(x, y); });
  };
  auto leftmost_bar_bottom = [&]() {
    const tp::image page = tp::render(pdf(), 1, 300);
    const tp::pixel_box b = tp::box_where(0, 250, page.width, 900, [&](int x, int y) { return page.dark(x, y); });
    int bottom = -1;
    for (int y = b.y0; y <= b.y1; ++y)
      if (page.dark(b.x0, y)) bottom = y;
    return bottom - b.y0;
  };
  struct {
    const char* params;
    const char* read;  // in what zbar reads
  } cases[] = {
      {"STYLE=CODE39 SRC=\"ABC\" WIDTHRATIO=2", "CODE-39:ABC"},
      {"STYLE=CODE39 SRC=\"ABC\" WIDTHRATIO=3", "CODE-39:ABC"},
      {"STYLE=CODE128C SRC=\"123456789012\"", "CODE-128:123456789012"},
      {"STYLE=EAN8 SRC=\"1234567\" TALLGUARDBARS=ON", "EAN-8:12345670"},
      {"STYLE=EAN8 SRC=\"1234567\" TALLGUARDBARS=OFF", "EAN-8:12345670"},
      {"STYLE=EAN8 SRC=\"1234567\" SHOWGUARDCHARS=ON", "EAN-8:12345670"},
  };
  std::map<std::string, int> width, guard;
  for (const auto& c : cases) {
    print(std::string("<ZTML><BODY>\r\n<BARCODE ") + c.params + " X=1in Y=1in BARWIDTH=0.015in POINTSIZE=18>\r\n");
    const std::string read = tp::run({"zbarimg", "-q", [&] {
                                        tp::run({"pdftoppm", "-r", "300", "-gray", "-png", "-singlefile",
                                                 pdf().string(), (box.work() / "page").string()});
                                        return (box.work() / "page.png").string();
                                      }()}).out;
    EXPECT_NE(read.find(c.read), std::string::npos) << c.params << ": " << read;
    width[c.params] = symbol_box().width();
    guard[c.params] = leftmost_bar_bottom();
    if (std::string(c.params).find("SHOWGUARDCHARS") != std::string::npos) {
      EXPECT_NE(text().find('<'), std::string::npos) << text();
      EXPECT_NE(text().find('>'), std::string::npos) << text();
    }
  }
  // Code 39 "ABC" with start and stop: 5 characters of 3 wide and 6 narrow
  // elements and 4 narrow gaps between them, at 0.015 in a module.
  auto code39 = [](int ratio) { return (5 * (3 * ratio + 6) + 4) * 0.015 * 300; };
  EXPECT_NEAR(width["STYLE=CODE39 SRC=\"ABC\" WIDTHRATIO=2"], code39(2), 8);
  EXPECT_NEAR(width["STYLE=CODE39 SRC=\"ABC\" WIDTHRATIO=3"], code39(3), 8);
  // Subset C: start, six digit pairs, check and stop of 11 modules, 2 more
  // for the stop's last bar (subset B would take 167 modules).
  EXPECT_NEAR(width["STYLE=CODE128C SRC=\"123456789012\""], 101 * 0.015 * 300, 8);
  // Tall guard bars reach further down than the guard bars of the plain
  // symbol.
  EXPECT_GT(guard["STYLE=EAN8 SRC=\"1234567\" TALLGUARDBARS=ON"],
            guard["STYLE=EAN8 SRC=\"1234567\" TALLGUARDBARS=OFF"] + 10);
  // Guard characters are off by default.
  print("<ZTML><BODY>\r\n<BARCODE STYLE=EAN8 SRC=\"1234567\" X=1in Y=1in>\r\n");
  EXPECT_EQ(text().find('>'), std::string::npos) << text();
  // Subset C takes digit pairs only.
  for (const char* bad : {"12345", "12AB"}) {
    print(std::string("<ZTML><BODY>\r\n<BARCODE STYLE=CODE128C SRC=\"") + bad + "\">\r\n");
    EXPECT_NE(text().find("Illegal barcode"), std::string::npos) << bad;
  }
}

// The caption of a 2-D symbol lies under it and on the page, even where it
// is wider than the symbol at the left edge.
TEST_F(ZtmlBarcodes, TwoDimensionalCaptionsStayOnThePage) {
  for (const char* style : {"PDF417", "MAXICODE"}) {
    print(std::string("<ZTML><BODY>\r\n<BARCODE STYLE=") + style + " SRC=\"Hello PDF417\" POINTSIZE=36>\r\n");
    EXPECT_NE(text().find("Hello PDF417"), std::string::npos) << style << ": " << text();
    const word hello = find("Hello");
    EXPECT_GE(hello.x, 0) << style;
    EXPECT_LE(find("PDF417").x2, 612) << style;
  }
}

TEST_F(ZtmlBarcodes, BadDataPrintsIllegalBarcode) {
  print("<ZTML><BODY>\r\n<BARCODE STYLE=EAN13 SRC=\"12345\">after\r\n");
  EXPECT_NE(text().find("Illegal barcode"), std::string::npos) << text();
  EXPECT_NE(text().find("after"), std::string::npos);
}

// The bounding box of the dark pixels of page 1 at 72 dpi.
struct ink_box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};
ink_box dark_box(const tp::image& page) {
  ink_box b;
  for (int y = 0; y < page.height; ++y)
    for (int x = 0; x < page.width; ++x)
      if (page.dark(x, y)) {
        b.left = std::min(b.left, x);
        b.right = std::max(b.right, x);
        b.top = std::min(b.top, y);
        b.bottom = std::max(b.bottom, y);
      }
  return b;
}

TEST_F(ZtmlBarcodes, TwoDimensionalSymbolsHaveTheirSize) {
  // PDF417 is as tall as the bar height (the caption size); MaxiCode has its
  // nominal 28.14 x 26.91 mm.
  struct {
    const char* style;
    double width, height;  // points; 0: not checked
  } cases[] = {{"PDF417", 0, 72}, {"MAXICODE", 79.8, 76.3}};
  for (const auto& c : cases) {
    print(std::string("<ZTML><BODY>\r\n<BARCODE STYLE=") + c.style +
          " SRC=\"Tessara 2D\" CAPTION=OFF POINTSIZE=72 X=1in Y=1in>\r\n");
    const ink_box b = dark_box(tp::render(pdf(), 1, 72));
    EXPECT_NEAR(b.top, 72, 2) << c.style;
    EXPECT_NEAR(b.bottom - b.top + 1, c.height, 2.5) << c.style;
    if (c.width > 0) {
      EXPECT_NEAR(b.right - b.left + 1, c.width, 2.5) << c.style;
    }
    EXPECT_EQ(text().find("Illegal"), std::string::npos) << c.style;
  }
  // With the caption on, the data is printed below the symbol.
  print("<ZTML><BODY>\r\n<BARCODE STYLE=PDF417 SRC=\"Tessara 2D\" X=1in Y=1in>\r\n");
  EXPECT_NE(text().find("Tessara 2D"), std::string::npos);
}

TEST_F(ZtmlBarcodes, EscapesRotationBearerBarsAndCheckCharacters) {
  if (!have_program("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  struct {
    const char* params;
    const char* read;  // "" when nothing may be read
  } cases[] = {
      {"STYLE=CODE128 SRC=\"A\\x42C\\x4\"", "CODE-128:ABC\\x4"},  // one hex digit stays as written
      {"STYLE=CODE128 SRC=\"ROT\" ROTATION=90", "CODE-128:ROT"},
      {"STYLE=CODE128 SRC=\"BAR\" BEARERBARS=ON", "CODE-128:BAR"},
      // Full-ASCII Code 39: "a" is "+A"; the check character of a-1 is 2.
      {"STYLE=CODE39 SRC=\"a-1\" ADDCHECKCHAR=ON", "CODE-39:+A-12"},
  };
  for (const auto& c : cases) {
    print(std::string("<ZTML><BODY>\r\n<BARCODE ") + c.params + " X=1in Y=1in BARWIDTH=0.015in POINTSIZE=36>\r\n");
    const fs::path png = box.work() / "page";
    tp::run({"pdftoppm", "-r", "300", "-gray", "-png", "-singlefile", pdf().string(), png.string()});
    const auto r = tp::run({"zbarimg", "-q", (box.work() / "page.png").string()});
    EXPECT_NE(r.out.find(c.read), std::string::npos) << c.params << ": " << r.out;
  }
  // A POSTNET code with its own check digit is verified.
  for (const auto& [code, legal] : {std::pair{"12345-67895", true}, std::pair{"12345-67891", false}}) {
    print(std::string("<ZTML><BODY>\r\n<BARCODE STYLE=POSTNET ADDCHECKCHAR=OFF SRC=\"") + code + "\">\r\n");
    EXPECT_EQ(text().find("Illegal barcode") == std::string::npos, legal) << code;
  }
}

TEST_F(Ztml, TailIsWrittenAtTheEndAndLegacyTextKeepsTagsAsText) {
  print("<ZTML><HEAD><TAIL>THE END<BR>bye</TAIL></HEAD><BODY>start<FORMFEED>page2\r\n"
        "<LEGACY TRIGGER=94>\r\nA <b> ^&eacute;=^\xc3\xa9 ^<FONT SIZE=6>big^</FONT>\r\n^</LEGACY>after\r\n");
  ASSERT_EQ(pages(), 2);
  const std::string last = page_text(pdf(), 2);
  EXPECT_EQ(page_text(pdf(), 1).find("THE END"), std::string::npos);
  EXPECT_GT(last.find("THE END"), last.find("after")) << last;
  EXPECT_NE(last.find("bye"), std::string::npos) << last;
  // The trigger brings in an entity or a UTF-8 character and makes "<" a tag.
  EXPECT_NE(last.find("A <b> \xc3\xa9=\xc3\xa9"), std::string::npos) << last;
  EXPECT_NE(last.find("big"), std::string::npos) << last;
  EXPECT_EQ(last.find("FONT"), std::string::npos) << last;
  EXPECT_GT(find("big").y2 - find("big").y, find("after").y2 - find("after").y + 4);
}

TEST_F(Ztml, LabelFeedFillsTheGridInItsOrder) {
  const std::string grid =
      "<ZTML><BODY LEFTMARGIN=1in TOPMARGIN=1in COLUMNOFFSET=3in COLUMNGUTTER=0.5in ROWOFFSET=2in ROWGUTTER=0.25in";
  struct {
    const char* order;
    double x[4], y[4];  // points of L1 to L4
  } cases[] = {{" LABELORDER=ROW", {72, 288, 504, 72}, {72, 72, 72, 216}},
               {"", {72, 72, 72, 72}, {72, 216, 360, 504}}};
  for (const auto& c : cases) {
    print(grid + c.order + ">L1<LABELFEED>L2<LABELFEED>L3<LABELFEED>L4<FORMFEED>P2\r\n");
    for (int i = 0; i < 4; ++i) {
      const word w = find("L" + std::to_string(i + 1));
      EXPECT_EQ(w.page, 1) << c.order << i;
      EXPECT_NEAR(w.x, c.x[i], 1) << c.order << " L" << i + 1;
      EXPECT_NEAR(w.y, c.y[i], 4) << c.order << " L" << i + 1;
    }
    // A new page starts in its first cell.
    EXPECT_EQ(find("P2").page, 2);
    EXPECT_NEAR(find("P2").x, 72, 1);
  }
}

// Text that overruns its label stays in its cell, in the later cells of a
// page and on later pages as on the first, in a PDF and in a TIFF file.
TEST_F(Ztml, LabelsAreClippedToTheirCells) {
  print(label_clip::document());
  ASSERT_EQ(pages(), 2);
  for (int page = 1; page <= 2; ++page)
    label_clip::expect_cells_clipped(tp::render(pdf(), page, 100), 100, page, "PDF");

  ASSERT_EQ(box.run({"-q", "/FTIF://./out.tif", "doc.ztml"}).exit_code, 0);
  TIFF* tif = TIFFOpen((box.work() / "out.tif").c_str(), "r");
  ASSERT_NE(tif, nullptr);
  int page = 0;
  do {
    ++page;
    uint32_t w = 0, h = 0;
    float dpi = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &dpi);
    std::vector<uint32_t> rgba(size_t(w) * h);
    ASSERT_TRUE(TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0));
    tp::image img;
    img.width = int(w);
    img.height = int(h);
    for (uint32_t p : rgba)
      for (uint8_t v : {uint8_t(TIFFGetR(p)), uint8_t(TIFFGetG(p)), uint8_t(TIFFGetB(p))}) img.data.push_back(v);
    if (page <= 2) label_clip::expect_cells_clipped(img, dpi, page, "TIFF");
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  EXPECT_EQ(page, 2);
}

class ZtmlDrawn : public Ztml {};

TEST_F(ZtmlDrawn, ArcTextRunsClockwiseAroundItsCentre) {
  // Without a centre the text bends around a point one inch below its
  // start: the letters go right and then down.
  print("<ZTML><BODY>x<ARCTEXT SRC=\"ABCDEFGHIJ\" X=3in Y=3in>\r\n");
  std::vector<word> letters;
  for (const auto& w : words())
    if (w.y > 100) letters.push_back(w);
  std::string all;
  for (const auto& w : letters) all += w.text;
  ASSERT_GE(all.size(), 10u) << all;
  for (const char* l : {"A", "J"}) EXPECT_NE(all.find(l), std::string::npos) << all;
  double first_x = 1e9, first_y = 0, last_x = 0, last_y = 0;
  for (const auto& w : letters) {
    if (w.text.find('A') != std::string::npos) first_x = w.x, first_y = w.y;
    if (w.text.find('J') != std::string::npos) last_x = w.x2, last_y = w.y2;
  }
  EXPECT_NEAR(first_x, 216, 3);
  EXPECT_GT(last_x, first_x + 40);
  EXPECT_GT(last_y, first_y + 10);  // bent down towards the centre's side
  // A centre on the start, right and centred counter-clockwise text: no
  // NaN reaches the page and the job goes on.
  print("<ZTML><BODY><ARCTEXT SRC=\"SAME\" X=2in Y=2in X2=2in Y2=2in ALIGN=RIGHT DIR=CCW>after\r\n");
  EXPECT_NE(text().find("after"), std::string::npos);
  const std::string log = print("<ZTML><BODY><ARCTEXT SRC=\"x\" DIR=UP ALIGN=MIDDLE>\r\n");
  EXPECT_NE(log.find("Unknown parameter: DIR=UP"), std::string::npos) << log;
  EXPECT_NE(log.find("Unknown parameter: ALIGN=MIDDLE"), std::string::npos) << log;
}

TEST_F(ZtmlDrawn, PassThroughIsNotDrawnOnAPage) {
  const std::string log = print("<ZTML><BODY>a<PASSTHRU SRC=\"&#27;E&amp;\">b\r\n");
  EXPECT_NE(log.find("Pass-through data is not sent to a drawn page (3 bytes)"), std::string::npos) << log;
  EXPECT_NE(text().find("b"), std::string::npos);
}

class Overlays : public Ztml {
 protected:
  // A 100 x 50 picture all in one primary colour (0 red, 2 blue).
  bool write_png(const std::string& name, int channel) {
    std::vector<uint8_t> rgb(100 * 50 * 3, 0);
    for (size_t i = size_t(channel); i < rgb.size(); i += 3) rgb[i] = 255;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 100;
    image.height = 50;
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, (box.work() / name).c_str(), 0, rgb.data(), 0, nullptr);
  }
};

// An overlay named in mid-document keeps the page it is met on and takes
// over from the next page; the look-ahead does not load it early.
TEST_F(Overlays, OverlayChangedInMidDocumentAppliesFromTheNextPage) {
  ASSERT_TRUE(write_png("red.png", 0));
  ASSERT_TRUE(write_png("blue.png", 2));
  for (const char* form : {"FORMA", "FORMB"}) {
    write_file(box.work() / "form.txt", std::string(form) + "\n");
    ASSERT_EQ(box.run({"-q", "/FEMF://./" + std::string(form) + ".emf", "form.txt"}).exit_code, 0);
  }
  struct {
    const char* first;
    const char* second;
  } cases[] = {{"red.png", "blue.png"}, {"FORMA.emf", "FORMB.emf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    const std::string log = print(std::string("<ZTML><PAGESIZE OVERLAY=\"") + c.first + "\"><BODY>p1<FORMFEED>p2" +
                                  "<PAGESIZE OVERLAY=\"" + c.second + "\">still2<FORMFEED>p3<FORMFEED>p4\r\n");
    ASSERT_EQ(pages(), 4);
    const std::string loaded = "Overlay file loaded: " + (box.work() / c.second).string() + "; contains 1 page(s)";
    const size_t at = log.find(loaded);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(loaded, at + 1), std::string::npos) << "loaded twice:\n" << log;
    for (int p = 1; p <= 4; ++p) {
      const bool second = p >= 3;
      if (c.first[0] == 'F') {
        const std::string t = page_text(pdf(), p);
        EXPECT_NE(t.find(second ? "FORMB" : "FORMA"), std::string::npos) << "page " << p << ": " << t;
        EXPECT_EQ(t.find(second ? "FORMA" : "FORMB"), std::string::npos) << "page " << p << ": " << t;
      } else {
        const tp::image page = tp::render(pdf(), p, 36);
        const auto corner = page.at(page.width - 3, page.height - 3);
        EXPECT_EQ(corner.r > 200, !second) << "page " << p;
        EXPECT_EQ(corner.b > 200, second) << "page " << p;
      }
    }
  }
  // An empty list takes the overlay away from the next page on.
  print("<ZTML><PAGESIZE OVERLAY=\"red.png\"><BODY>p1<PAGESIZE OVERLAY=\"\">x<FORMFEED>p2\r\n");
  ASSERT_EQ(pages(), 2);
  EXPECT_LT(tp::render(pdf(), 1, 36).at(5, 5).g, 60);   // red
  EXPECT_GT(tp::render(pdf(), 2, 36).at(5, 5).g, 200);  // white
}

TEST_F(Overlays, MetafileOverlayFollowsBlanksAndContinue) {
  write_file(box.work() / "form.txt", "FORMTEXT\n");
  ASSERT_EQ(box.run({"-q", "/FEMF://./form.emf", "form.txt"}).exit_code, 0);
  ASSERT_TRUE(fs::exists(box.work() / "form.emf"));
  write_file(box.work() / "four.txt", "p1\fp2\fp3\fp4\n");
  struct {
    const char* list;
    bool on[4];
  } cases[] = {{"BLANK,BLANK,form.emf", {false, false, true, false}},
               {"BLANK,BLANK,form.emf,CONTINUE", {false, false, true, true}}};
  for (const auto& c : cases) {
    const std::string log = (box / "ov.log").string();
    fs::remove(log);
    auto r = box.run({"-q", "-debug", "-LOG=" + log, std::string("/OVERLAY=") + c.list, "/FPDF://./o.pdf", "four.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (int p = 1; p <= 4; ++p) {
      const std::string t = page_text(box.work() / "o.pdf", p);
      EXPECT_NE(t.find("p" + std::to_string(p)), std::string::npos) << c.list << " page " << p;
      EXPECT_EQ(t.find("FORMTEXT") != std::string::npos, c.on[p - 1]) << c.list << " page " << p;
    }
    EXPECT_NE(read_file(log).find("Overlay file loaded: form.emf; contains 1 page(s)"), std::string::npos);
  }
}

TEST_F(Overlays, ZtmlOverlayOnEveryPageAndASelfNamingOneStops) {
  write_file(box.work() / "hdr.ztml", "<ZTML><BODY><GOTO X=1in Y=10in>HEADER\r\n");
  write_file(box.work() / "four.txt", "p1\fp2\fp3\fp4\n");
  auto r = box.run({"-q", "/OVERLAY=hdr.ztml", "/FPDF://./o.pdf", "four.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (int p = 1; p <= 4; ++p) {
    EXPECT_NE(page_text(box.work() / "o.pdf", p).find("HEADER"), std::string::npos) << "page " << p;
  }
  // A document whose overlay is itself renders a few levels deep, then stops.
  const std::string log = print("<ZTML><PAGESIZE OVERLAY=\"doc.ztml\"><BODY>SELF\r\n");
  EXPECT_NE(log.find("Overlay not rendered: overlays nest too deeply"), std::string::npos) << log;
  EXPECT_NE(text().find("SELF"), std::string::npos);
}

// A rendered ZTML overlay keeps its own size and corner on a sheet of
// another size or orientation, also when it is named in mid-document.
TEST_F(Overlays, ZtmlOverlayKeepsItsOwnSizeOnAnySheet) {
  write_file(box.work() / "hdr.ztml", "<ZTML><BODY><GOTO X=1in Y=1in>HEADER\r\n");
  const struct {
    const char* name;
    const char* document;
    int page;
  } cases[] = {
      {"the overlay's own sheet", "<ZTML><PAGESIZE OVERLAY=\"hdr.ztml\"><BODY>p1\r\n", 1},
      {"turned in mid-document",
       "<ZTML><BODY>p1<PAGESIZE ORIENTATION=LANDSCAPE OVERLAY=\"hdr.ztml\">x<FORMFEED>p2\r\n", 2},
      {"letter", "<ZTML><PAGESIZE PAPER=LETTER><BODY>p1<PAGESIZE OVERLAY=\"hdr.ztml\">x<FORMFEED>p2\r\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    print(c.document);
    const word w = find("HEADER");
    EXPECT_EQ(w.page, c.page);
    EXPECT_NEAR(w.x, 72, 0.5);
    EXPECT_NEAR(w.y, 73.9, 0.5);
    EXPECT_NEAR(w.x2 - w.x, 43.2, 0.5);  // six Courier cells at 10 per inch
    // The default face is sized by its cell, the cell of the face drawn for
    // Courier on this system: the same size a TIFF draws it at.
    EXPECT_NEAR(w.y2 - w.y, 8.30, 0.5);
  }
}

// A spool-file overlay is placed by its page's bounds at its own physical
// size: on letter paper its A4 form stands where it stands on A4.
TEST_F(Overlays, SpoolFileOverlayKeepsItsPhysicalSize) {
  write_file(box.work() / "form.ztml", "<ZTML><BODY><GOTO X=4in Y=8in>FORMTEXT\r\n");
  ASSERT_EQ(box.run({"-q", "/FEMF://./form.emf", "form.ztml"}).exit_code, 0);
  std::string emf = read_file(box.work() / "form.emf");
  ASSERT_GT(emf.size(), 88u);
  // A spooled page's bounds cover its whole device area, from the origin.
  auto i32 = [&](size_t at) {
    return int32_t(uint8_t(emf[at]) | uint8_t(emf[at + 1]) << 8 | uint8_t(emf[at + 2]) << 16 |
                   uint32_t(uint8_t(emf[at + 3])) << 24);
  };
  const int32_t bounds[4] = {0, 0, i32(72) - 1, i32(76) - 1};  // from the reference device's size
  for (size_t i = 0; i < 4; ++i)
    for (size_t b = 0; b < 4; ++b) emf[8 + 4 * i + b] = char(uint32_t(bounds[i]) >> (8 * b));
  gdi::ByteWriter spool;
  job::testing::spool_header(spool);
  job::testing::spool_record(spool, 12, std::span(reinterpret_cast<const uint8_t*>(emf.data()), emf.size()));
  write_file(box.work() / "form.spl", std::string(spool.data().begin(), spool.data().end()));

  std::vector<word> placed;
  for (const char* paper : {"A4", "LETTER"}) {
    print(std::string("<ZTML><PAGESIZE PAPER=") + paper + " OVERLAY=\"form.spl\"><BODY>p1\r\n");
    placed.push_back(find("FORMTEXT"));
  }
  EXPECT_NEAR(placed[0].x, 288, 0.5);
  EXPECT_NEAR(placed[1].x, placed[0].x, 0.1);
  EXPECT_NEAR(placed[1].y, placed[0].y, 0.1);
  EXPECT_NEAR(placed[1].x2 - placed[1].x, placed[0].x2 - placed[0].x, 0.1);
}

TEST_F(Overlays, PlacementStretchesTheChosenPartAndAnEmptyOneFillsThePage) {
  write_file(box.work() / "form.txt", "FORMTEXT\n");
  ASSERT_EQ(box.run({"-q", "/FEMF://./form.emf", "form.txt"}).exit_code, 0);
  write_file(box.work() / "two.txt", "p1\fp2\n");
  auto form_width = [&](const std::string& list, std::string* log_text) {
    const std::string log = (box / "ov.log").string();
    fs::remove(log);
    auto r = box.run({"-q", "-debug", "-LOG=" + log, "/OVERLAY=" + list, "/FPDF://./o.pdf", "two.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (log_text) *log_text = read_file(log);
    std::istringstream boxes(tp::run({"pdftotext", "-bbox", (box.work() / "o.pdf").string(), "-"}).out);
    for (std::string line; std::getline(boxes, line);)
      if (line.find(">FORMTEXT<") != std::string::npos) {
        const double x1 = std::atof(line.c_str() + line.find("xMin=") + 6);
        return std::atof(line.c_str() + line.find("xMax=") + 6) - x1;
      }
    return 0.0;
  };
  const double whole = form_width("form.emf", nullptr);
  ASSERT_GT(whole, 10);
  // The left half of the form's frame across the whole paper: twice as wide.
  const double half_frame_inches = 595.28 / 72 / 2;
  EXPECT_NEAR(form_width("form.emf?left=0?right=" + std::to_string(half_frame_inches) + "in", nullptr), 2 * whole, 1);
  // Left = right chooses nothing: no division by zero, the form fills the page.
  std::string log;
  EXPECT_NEAR(form_width("form.emf?left=1in?right=1in", &log), whole, 0.5);
  EXPECT_NE(log.find("Overlay placement selects no area"), std::string::npos) << log;
  // A PCL overlay that cannot be read fails visibly, the pages still print.
  EXPECT_EQ(form_width("form.pcl", &log), 0);
  EXPECT_NE(log.find("Unable to load PCL file: form.pcl"), std::string::npos) << log;
}

// A placement chooses the part of a picture that covers the paper, as it
// does for a metafile; each list keeps its own placement.
TEST_F(Overlays, PlacementChoosesThePartOfAPicture) {
  // 100 x 50, red on the left half, blue on the right; no resolution of its
  // own, so the whole picture spans the paper's width (A4, 8.27 inches).
  std::vector<uint8_t> rgb(100 * 50 * 3, 0);
  for (size_t p = 0; p < 100 * 50; ++p) rgb[p * 3 + (p % 100 < 50 ? 0 : 2)] = 255;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 100;
  image.height = 50;
  image.format = PNG_FORMAT_RGB;
  ASSERT_TRUE(png_image_write_to_file(&image, (box.work() / "halves.png").c_str(), 0, rgb.data(), 0, nullptr));
  write_file(box.work() / "form.txt", "FORMTEXT\n");
  ASSERT_EQ(box.run({"-q", "/FEMF://./form.emf", "form.txt"}).exit_code, 0);
  auto colours = [&](int page) {
    const tp::image img = tp::render(pdf(), page, 36);
    return std::pair{img.at(img.width / 4, img.height / 2), img.at(img.width * 3 / 4, img.height / 2)};
  };
  const double half = 595.28 / 72 / 2;
  const struct {
    std::string list;
    bool right_is_red;
  } cases[] = {{"halves.png", false}, {"halves.png?left=0?right=" + std::to_string(half) + "in", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    // The metafile overlay beside it has no placement of its own.
    print("<ZTML><PAGESIZE OVERLAY=\"" + c.list + "\"><PAGESIZE OVERLAY=\"form.emf\"><BODY>p1<FORMFEED>p2\r\n");
    ASSERT_EQ(pages(), 2);
    for (int page = 1; page <= 2; ++page) {
      const auto [left, right] = colours(page);
      EXPECT_GT(left.r, 200) << "page " << page;
      EXPECT_LT(left.b, 60) << "page " << page;
      EXPECT_EQ(right.r > 200, c.right_is_red) << "page " << page;
      EXPECT_EQ(right.b > 200, !c.right_is_red) << "page " << page;
    }
    EXPECT_EQ(find("FORMTEXT").page, 1);
    EXPECT_NEAR(find("FORMTEXT").x2 - find("FORMTEXT").x, 57.6, 2) << "the metafile is not stretched";  // 8 cells of 10 per inch
  }
}

TEST_F(Overlays, PictureOverlayFromAZtmlListWithBlanks) {
  if (!have_program("pdfimages")) GTEST_SKIP() << "pdfimages is not installed";
  // A 100 x 50 PNG stretched over the paper on page 2 and after (CONTINUE).
  ASSERT_TRUE(write_png("red.png", 0));
  const std::string log =
      print("<ZTML><PAGESIZE OVERLAY=\"BLANK,red.png,CONTINUE\"><BODY>p1<FORMFEED>p2<FORMFEED>p3\r\n");
  EXPECT_NE(log.find("Overlay file loaded: "), std::string::npos) << log;
  ASSERT_EQ(pages(), 3);
  std::istringstream rows(tp::run({"pdfimages", "-list", pdf().string()}).out);
  std::vector<int> on_page;
  for (std::string line; std::getline(rows, line);) {
    std::istringstream f(line);
    int page = 0, num = 0, width = 0, height = 0;
    std::string type;
    if (f >> page >> num >> type >> width >> height && width == 100 && height == 50) on_page.push_back(page);
  }
  EXPECT_EQ(on_page, (std::vector<int>{2, 3}));
  const tp::image page2 = tp::render(pdf(), 2, 36);
  const auto corner = page2.at(page2.width - 3, page2.height - 3);
  EXPECT_GT(corner.r, 200);  // the picture reaches the paper's corner
  EXPECT_LT(corner.g, 60);
  EXPECT_NE(page_text(pdf(), 2).find("p2"), std::string::npos);
}


// The sheet size of page 1, in points, as pdfinfo reports it.
std::pair<double, double> sheet_of(const fs::path& pdf) {
  const std::string size = tp::info_field(tp::run({"pdfinfo", pdf.string()}).out, "Page size");
  double w = 0, h = 0;
  std::sscanf(size.c_str(), "%lf x %lf", &w, &h);
  return {w, h};
}

std::string pre_lines(int count, int columns = 2) {
  std::string lines;
  for (int i = 1; i <= count; ++i) {
    std::string line = "L" + std::to_string(i);
    line.resize(size_t(std::max<int>(columns, int(line.size()))), 'x');
    lines += line + "\r\n";
  }
  return lines;
}

class ZtmlPageShape : public Ztml {};

// A page as tall as its text: the lines at six per inch (the closing tag's
// line counts as one), plus what follows "AUTO+".  A length or width of 0 or
// below is refused and the sheet's own kept.
TEST_F(ZtmlPageShape, AutoHeightFollowsTheLinesAndEmptyLengthsAreRefused) {
  struct {
    const char* pagesize;
    double width, height;
    bool refused;
  } cases[] = {
      // -1: the sheet's own size.
      {"Y=AUTO", -1, 4 * 12, false},
      {"Y=AUTO+0.5in", -1, 4 * 12 + 36, false},
      {"Y=0", -1, -1, true},
      {"Y=-2in", -1, -1, true},
      {"X=0", -1, -1, true},
      {"X=5in Y=AUTO", 360, 4 * 12, false},
  };
  print("<ZTML><BODY><PRE>\r\n" + pre_lines(3) + "</PRE></BODY>\r\n");
  const auto [sheet_w, sheet_h] = sheet_of(pdf());
  for (const auto& c : cases) {
    const std::string log =
        print(std::string("<ZTML><PAGESIZE ") + c.pagesize + "><BODY><PRE>\r\n" + pre_lines(3) + "</PRE></BODY>\r\n");
    const auto [w, h] = sheet_of(pdf());
    EXPECT_NEAR(w, c.width < 0 ? sheet_w : c.width, 0.5) << c.pagesize;
    EXPECT_NEAR(h, c.height < 0 ? sheet_h : c.height, 0.5) << c.pagesize;
    EXPECT_EQ(pages(), 1) << c.pagesize;
    for (const char* line : {"L1", "L2", "L3"}) EXPECT_NE(text().find(line), std::string::npos) << c.pagesize;
    EXPECT_EQ(log.find("Error in processing tag PAGESIZE") != std::string::npos, c.refused) << c.pagesize << log;
    if (!c.refused) {
      EXPECT_NE(log.find("Auto page height set to"), std::string::npos) << log;
    }
  }
}

// A short text on continuous forms gets a sheet just as long as its lines;
// a long one, or one with the switch off, keeps the sheet.
TEST_F(ZtmlPageShape, MiniPagesAreAsLongAsShortTextsOnContinuousForms) {
  struct {
    const char* bin;
    int lines;
    const char* extra;  // a switch, or ""
    double height;
    const char* logged;
  } cases[] = {
      {"BIN=8", 40, "", 41 * 12, "Mini-page height set to 6.83 inches"},
      {"BIN=\"TRACTOR FEED\"", 20, "/MINIPAGE", 21 * 12, "Mini-page height set to"},
      {"BIN=8", 60, "", -1, "Mini-page rejected: too many lines"},
      {"BIN=8", 40, "/MINIPAGE=OFF", -1, ""},
      {"BIN=1", 40, "", -1, ""},
  };
  print("<ZTML><BODY><PRE>\r\n" + pre_lines(3) + "</PRE></BODY>\r\n");
  const double sheet_h = sheet_of(pdf()).second;
  for (const auto& c : cases) {
    write_file(box.work() / "doc.ztml",
               std::string("<ZTML><PAGESIZE ") + c.bin + "><BODY><PRE>\r\n" + pre_lines(c.lines) + "</PRE></BODY>\r\n");
    const std::string log_file = (box / "mini.log").string();
    fs::remove(log_file);
    std::vector<std::string> args = {"-q", "-debug", "-LOG=" + log_file, "/FPDF://./out.pdf"};
    if (*c.extra) args.push_back(c.extra);
    args.push_back("doc.ztml");
    const auto r = box.run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string log = read_file(log_file);
    EXPECT_NEAR(sheet_of(pdf()).second, c.height < 0 ? sheet_h : c.height, 0.5)
        << c.bin << " " << c.lines << " " << c.extra;
    if (*c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.bin << " " << c.lines << "\n" << log;
    } else {
      EXPECT_EQ(log.find("Mini-page height"), std::string::npos) << log;
    }
    // Every line is printed, the last one on the last page.
    const std::string all = text();
    EXPECT_NE(all.find("L" + std::to_string(c.lines) + "\n"), std::string::npos) << all;
  }
}

// With automatic orientation the page turns when its longest line reaches
// ROTATEWIDTH, or would need ROTATEPITCH characters per inch or more.
TEST_F(ZtmlPageShape, RotateWidthAndRotatePitchTurnThePageOnlyPastTheirLimit) {
  struct {
    const char* pagesize;
    int columns;
    bool landscape;
    const char* logged;
  } cases[] = {
      {"ORIENTATION=AUTO ROTATEWIDTH=50", 60, true, "Switching to landscape due to line length"},
      {"ORIENTATION=AUTO ROTATEWIDTH=70", 60, false, ""},
      {"ORIENTATION=AUTO ROTATEPITCH=0.1in", 95, true, "Switching to landscape due to pitch"},
      {"ORIENTATION=AUTO ROTATEPITCH=0.05in", 95, false, ""},
      {"ROTATEPITCH=0.1in", 95, false, ""},
  };
  for (const auto& c : cases) {
    const std::string log = print(std::string("<ZTML><PAGESIZE ") + c.pagesize + "><BODY><PRE>\r\n" +
                                  pre_lines(3, c.columns) + "</PRE></BODY>\r\n");
    const auto [w, h] = sheet_of(pdf());
    EXPECT_EQ(w > h, c.landscape) << c.pagesize << ": " << w << " x " << h;
    if (*c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.pagesize << "\n" << log;
    } else {
      EXPECT_EQ(log.find("Switching to landscape"), std::string::npos) << c.pagesize;
    }
    // The longest line stays whole on one line.
    std::string longest = "L3";
    longest.resize(size_t(c.columns), 'x');
    EXPECT_NE(text().find(longest), std::string::npos) << c.pagesize;
  }
}

// A picture of a page whose top would rise above the paper (the default
// ALIGN=BOTTOM near the top) is drawn, cut at the paper's edge as a bitmap
// is: its last lines stand on the baseline, right of the text before it.
TEST_F(ZtmlPageShape, APictureOfAPageNearTheTopIsDrawn) {
  std::string lines;
  for (int i = 1; i <= 66; ++i) lines += "PICTUREWORD" + std::to_string(i) + " XXXXXXXXXXXXXXXXXXXX\n";
  write_file(box.work() / "in.txt", lines);
  ASSERT_EQ(box.run({"-q", "/FEMF://./p.emf", "in.txt"}).exit_code, 0);
  ASSERT_TRUE(fs::exists(box.work() / "p.emf"));
  struct {
    const char* align;
    const char* seen;  // a line of the picture on the page
    bool above;        // it stands above the bottom of "E:" (else below its top)
  } cases[] = {{"", "PICTUREWORD65", true}, {" ALIGN=TOP", "PICTUREWORD1", false}};
  for (const auto& c : cases) {
    const std::string log =
        print(std::string("<ZTML><BODY>x<BR><BR>E:<IMG SRC=\"p.emf\" WIDTH=300") + c.align + "></BODY>\r\n");
    EXPECT_EQ(log.find("Image not found"), std::string::npos) << c.align << log;
    const word e = find("E:"), seen = find(c.seen);
    EXPECT_GE(seen.x, e.x2 - 0.5) << c.align;
    if (c.above) {
      EXPECT_LE(seen.y2, e.y2 + 0.5) << c.align;
      EXPECT_GE(seen.y, 0) << c.align;
    } else {
      EXPECT_GE(seen.y, e.y - 2) << c.align;  // the line top, a little above the glyphs
    }
  }
}

}  // namespace
}  // namespace tessara::test
