// Plain text through the real program into PDF, read back with poppler:
// automatic tab columns, field separators, characters no font holds, and
// the page ranges and file names of picture and EMF jobs.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

class TextColumns : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"pdftotext", "pdfinfo", "pdftoppm"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // Prints `text` into out.pdf with debug logging and the switches given;
  // the log text.
  std::string print(const std::string& text, std::vector<std::string> switches = {}) {
    write_file(box.work() / "in.txt", text);
    const std::string log = (box / "run.log").string();
    fs::remove(log);
    fs::remove(pdf());
    std::vector<std::string> args = {"-q", "-debug", "-LOG=" + log, "/FPDF://./out.pdf"};
    args.insert(args.end(), switches.begin(), switches.end());
    args.push_back("in.txt");
    const auto r = box.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return fs::exists(log) ? read_file(log) : std::string();
  }
  fs::path pdf() const { return box.work() / "out.pdf"; }
  std::map<std::string, tp::word> words() const {
    std::map<std::string, tp::word> out;
    for (const auto& w : tp::words(pdf())) out.emplace(w.text, w);
    return out;
  }
  EngineSandbox box;
};

// A column of numbers ends its entries at the column's right edge; a
// closing bracket hangs there in the width of "+", so amounts with and
// without it end together in fixed-pitch text.
TEST_F(TextColumns, NumericColumnsAreRightAlignedAndTextColumnsLeftAligned) {
  struct {
    const char* text;
    std::vector<std::string> same_right;  // entries whose right edges meet
    std::vector<std::string> same_left;   // entries whose left edges meet
  } cases[] = {
      {"Item\tPrice\nApple\t$1,200.00\nPear\t(3.50)\n", {"$1,200.00", "(3.50)", "Price"}, {"Item", "Apple", "Pear"}},
      {"Name\tCount\tNote\nfig\t7\tsweet\nplum\t1234\tsour\n", {"7", "1234", "Count"}, {"Note", "sweet", "sour"}},
      // Markup lays out its tabs alike.
      {"<ZTML><BODY><PRE>\r\nItem\tPrice\r\nApple\t$1,200.00\r\nPear\t(3.50)\r\n</PRE>\r\n",
       {"$1,200.00", "(3.50)", "Price"},
       {"Item", "Apple", "Pear"}},
  };
  for (const auto& c : cases) {
    print(c.text, {"/AUTOTAB"});
    auto at = words();
    for (const auto& list : {c.same_right, c.same_left})
      for (const auto& w : list) ASSERT_TRUE(at.count(w)) << w << " in " << c.text;
    for (const auto& w : c.same_right) EXPECT_NEAR(at[w].x1, at[c.same_right[0]].x1, 0.5) << w;
    for (const auto& w : c.same_left) EXPECT_NEAR(at[w].x0, at[c.same_left[0]].x0, 0.5) << w;
    // Entries of different widths start at different places.
    EXPECT_GT(std::abs(at[c.same_right[1]].x0 - at[c.same_right[0]].x0), 1) << c.text;
  }
}

// A row of tab columns too wide for a line wraps, and a rule sets each such
// row apart from the one before; rows that fit get none.
TEST_F(TextColumns, RowsOfColumnsThatWrapAreRuled) {
  auto rule_rows = [&]() {
    const tp::image page = tp::render(pdf(), 1, 100);
    int rows = 0;
    for (int y = 0; y < page.height; ++y) {
      int run = 0, longest = 0;
      for (int x = 0; x < page.width; ++x) {
        run = page.dark(x, y) ? run + 1 : 0;
        longest = std::max(longest, run);
      }
      if (longest > page.width / 2) ++rows;
    }
    return rows;
  };
  const std::string wide(110, 'w');
  std::string rows;
  for (int i = 0; i < 3; ++i) rows += wide + "\t" + wide + "\t" + wide + "\n";
  print(rows, {"/AUTOTAB"});
  EXPECT_GE(rule_rows(), 2);
  print("a\tb\tc\nd\te\tf\n", {"/AUTOTAB"});
  EXPECT_EQ(rule_rows(), 0);
}

// FS puts x back on the column grid; the blanks after it keep their width
// and a minus sign after them is a figure dash.
TEST_F(TextColumns, FieldSeparatorDrawsAFigureDash) {
  print("Total\x1c  -42\n");
  const std::string text = tp::run({"pdftotext", pdf().string(), "-"}).out;
  EXPECT_NE(text.find("\xE2\x80\x92"), std::string::npos) << text;  // U+2012
  EXPECT_EQ(text.find("-42"), std::string::npos) << text;
  auto at = words();
  ASSERT_TRUE(at.count("Total"));
}

// A character that no font holds prints as the NOT FOUND mark, with the
// source named in the log, not as an inverted question mark.
TEST_F(TextColumns, AnUnassignedCodePointPrintsTheNotFoundMark) {
  const std::string log = print("a\xCD\xB8" "b\n", {"-u"});
  EXPECT_NE(log.find("Font used: NOT FOUND"), std::string::npos) << log;
  const std::string text = tp::run({"pdftotext", pdf().string(), "-"}).out;
  EXPECT_EQ(text.find("\xC2\xBF"), std::string::npos) << text;
  // Ink between "a" and "b": the mark.
  const tp::image page = tp::render(pdf(), 1, 300);
  const tp::pixel_box line = tp::box_where(0, 0, page.width, page.height / 4, [&](int x, int y) { return page.dark(x, y); });
  ASSERT_FALSE(line.empty());
  const tp::pixel_box mark = tp::box_where(line.x0 + 30, line.y0, line.x0 + 55, line.y1 + 1,
                                           [&](int x, int y) { return page.dark(x, y); });
  EXPECT_FALSE(mark.empty());
}

// A page range that starts after the last picture of an image file prints
// nothing: the run failed and no file is written, as for a text.
TEST_F(TextColumns, AFirstPagePastTheEndOfAPictureFileFails) {
  write_file(box.work() / "three.txt", "one\fTWO\fthree\n");
  ASSERT_EQ(box.run({"-q", "/FTIF://./three.tif", "three.txt"}).exit_code, 0);
  ASSERT_TRUE(fs::exists(box.work() / "three.tif"));
  struct {
    const char* first;
    int exit_code;
    bool printed;
  } cases[] = {{"/FIRSTPAGE=5", 4, false}, {"/FIRSTPAGE=2", 0, true}};
  for (const auto& c : cases) {
    fs::remove(pdf());
    const auto r = box.run({"-q", c.first, "/FPDF://./out.pdf", "three.tif"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.first << r.err;
    if (c.printed) {
      EXPECT_EQ(tp::page_count(pdf()), 2) << c.first;
    } else {
      EXPECT_FALSE(fs::exists(pdf())) << c.first;
    }
  }
  fs::remove(pdf());
  write_file(box.work() / "text.txt", "one\fTWO\fthree\n");
  EXPECT_EQ(box.run({"-q", "/FIRSTPAGE=5", "/FPDF://./out.pdf", "text.txt"}).exit_code, 4);
  EXPECT_FALSE(fs::exists(pdf()));
}

// The options of an EMF print-to name are not part of the file names.
TEST_F(TextColumns, EmfFileNamesLeaveTheOptionsOut) {
  write_file(box.work() / "in.txt", "page one\fpage two\n");
  const auto r = box.run({"-q", "/FEMF://./o.emf?x=1", "in.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(box.work() / "o.emf"));
  EXPECT_TRUE(fs::exists(box.work() / "o002.emf"));
  EXPECT_FALSE(fs::exists(box.work() / "o.emf?x=1"));
}

}  // namespace
}  // namespace tessara::test
