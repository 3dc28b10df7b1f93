/*
 * Unit tests for the page and label length guesses, the byte search behind the page-number check,
 * and the automatic tab columns. Each guess reads a lookahead_view over a vector of lines that
 * ends with an empty sentinel string. Built reports and label runs check that the guessed length
 * and trailing blank count come out exactly. Short inputs must return -1 from the page guess
 * without failing.
 */
#include "engine/job/page_guess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessara::job {
namespace {

// A host report: every page a heading with its page number, a dated
// column line, body lines that differ page to page, and blank lines.
std::vector<std::string> report(int pages, int page_length, bool form_feeds, const char* page_word = "Page ") {
  std::vector<std::string> lines;
  for (int p = 1; p <= pages; ++p) {
    for (int l = 0; l < page_length; ++l) {
      std::string line;
      if (l == 0)
        line = "ACME CORP      QUARTERLY STATEMENT        " + std::string(page_word) + std::to_string(p);
      else if (l == 1)
        line = "ACCOUNT    DESCRIPTION              AMOUNT";
      else if (l < page_length - 4)
        line = std::to_string(1000 + p * 37 + l * 13) + "   item " + std::string(size_t(l % 7), 'x') + "   " +
               std::to_string(l * p * 3) + ".00";
      lines.push_back(line + "\n");
    }
    // No form feed after the last page, so the input ends on blank lines.
    if (form_feeds && p < pages) lines.push_back("\f");
  }
  lines.push_back("");
  return lines;
}

lookahead_view view_of(const std::vector<std::string>& lines) {
  // The count leaves out the trailing "" sentinel and stops at 700 lines: ten pages of 66 give
  // 660, ten of 72 give 700.
  return {&lines, int32_t(std::min<size_t>(lines.size() - 1, 700)), 0, 0};
}

TEST(PageGuess, FindsThePageLengthOfRepeatingReports) {
  struct {
    int length;
  } cases[] = {{66}, {60}, {72}};
  for (const auto& c : cases) {
    auto lines = report(10, c.length, false);
    int32_t blank = 0;
    EXPECT_EQ(GuessPageLength(view_of(lines), blank), c.length) << c.length;
    EXPECT_EQ(blank, 4) << c.length;
  }
}

TEST(PageGuess, PageNumbersDecideWhenThePagesDifferTooMuch) {
  // Bodies with nothing in common: only "Page n" every 66 lines remains.
  std::vector<std::string> lines;
  for (int i = 0; i < 600; ++i) {
    std::string line = std::string(size_t(i * 7 % 53), char('a' + i % 26)) + "\n";
    if (i % 66 == 3 && i / 66 < 9) line = "   Report Page " + std::to_string(i / 66 + 1) + "\n";
    lines.push_back(line);
  }
  lines.push_back("");
  int32_t blank = 0;
  EXPECT_EQ(GuessPageLength(view_of(lines), blank), 66);
  // In lower case the word is not seen.
  for (auto& l : lines)
    if (auto at = l.find("Page"); at != std::string::npos) l[at] = 'p';
  EXPECT_EQ(GuessPageLength(view_of(lines), blank), -1);
}

TEST(PageGuess, ShortInputsGuessNothingAndNeverDivideByZero) {
  // The input sizes include zero lines, where the view's count is 0.
  for (int n : {0, 1, 5, 21, 22, 40}) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) lines.push_back("line " + std::to_string(i) + "\n");
    lines.push_back("");
    int32_t blank = -5;
    EXPECT_EQ(GuessPageLength(view_of(lines), blank), -1) << n;
    double likeness = -1;
    const int32_t label = GuessLabelLength(view_of(lines), likeness, blank);
    // A label guess may still be made on short input, but only within 1 to 21 lines.
    EXPECT_TRUE(label == -1 || (label >= 1 && label <= 21)) << n;
    EXPECT_GE(likeness, 0) << n;
  }
}

TEST(PageGuess, LabelsOfSixLinesWithABlankEnd) {
  std::vector<std::string> lines;
  // Each label is four text lines and two blank ones: 40 labels in 240 lines.
  for (int i = 0; i < 40; ++i) {
    lines.push_back("MR JOHN SMITH " + std::to_string(i) + "\n");
    lines.push_back(std::to_string(100 + i) + " MAIN STREET\n");
    lines.push_back("SPRINGFIELD IL 6270" + std::to_string(i % 10) + "\n");
    lines.push_back("USA\n");
    lines.push_back("\n");
    lines.push_back("\n");
  }
  lines.push_back("");
  double likeness = 0;
  int32_t blank = 0;
  EXPECT_EQ(GuessLabelLength(view_of(lines), likeness, blank), 6);
  EXPECT_EQ(blank, 2);
  EXPECT_GT(likeness, 1.0);
}

TEST(PageGuess, SearchBytesMatchesThePatternsFirstLetterAsWritten) {
  // Per these checks, with the flag false the pattern's first letter must match as written while
  // the rest ignores case; with it true the case must match exactly.
  EXPECT_EQ(SearchBytes("xx Page 3", "PAGE ", false), 3);
  EXPECT_EQ(SearchBytes("xx page 3", "PAGE ", false), -1);
  EXPECT_EQ(SearchBytes("xx page 3", "page ", false), 3);
  EXPECT_EQ(SearchBytes("xx PAGE 3", "page ", false), 3);
  EXPECT_EQ(SearchBytes("xx Page 3", "PAGE ", true), -1);
  EXPECT_EQ(SearchBytes("", "P", false), -1);
}

TEST(AutoTabs, NumericColumnsAndStopsThatWrap) {
  std::vector<auto_tab_column> cols;
  NoteTabColumn(cols, 0, 8, u"Item");
  NoteTabColumn(cols, 1, 9, u"$1,200.00");
  NoteTabColumn(cols, 1, 6, u"(12.5)");
  // "$1,200.00" and "(12.5)" count as numeric, so the column is not yet text; "n/a" turns it to
  // text, and "$1,200.00" stays the widest at 9 of three entries.
  EXPECT_FALSE(cols[1].text);
  NoteTabColumn(cols, 1, 3, u"n/a");
  EXPECT_TRUE(cols[1].text);
  EXPECT_EQ(cols[1].widest, 9);
  EXPECT_EQ(cols[1].count, 3);

  // Columns of 30 on a line of 40: a column that cannot sit beside the
  // next one moves to the start of a following line of that width.
  std::vector<auto_tab_column> wide(3);
  for (auto& c : wide) c.widest = 29, c.start_column = 91;
  SetTabStops(wide, 40);
  EXPECT_EQ(wide[0].start_column, 41);
  EXPECT_EQ(wide[1].start_column, 81);
  EXPECT_GT(wide[2].start_column, wide[1].start_column);
}

TEST(AutoTabs, NumericTextRules) {
  // The empty string counts as numeric.
  for (auto t : {u"12", u" 1,234.50 ", u"$5", u"-3", u"(7)", u"7-", u"\u20AC12", u""}) EXPECT_TRUE(IsNumericText(t));
  for (auto t : {u"abc", u"1e5", u"$$5", u"12 34"}) EXPECT_FALSE(IsNumericText(t));
}

}  // namespace
}  // namespace tessara::job
