#include "engine/languages/pcl/pcl_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "engine/input/pcl_commands.h"

using namespace tessara::pcl;

namespace {

// Records what the scan would print and what it complains about.
class recording_parser : public pcl_parser {
 public:
  recording_parser() : pcl_parser(MakeDefaultPclState({})) {}
  bool OutputText(std::string_view t) override {
    pcl_parser::OutputText(t);
    text += t;
    return true;
  }
  void Error(const std::string& e) override { errors.push_back(e); }
  std::string text;
  std::vector<std::string> errors;
};

}  // namespace

TEST(PclCommandTable, LookupFindsFirstEntryAndLeavesSymbolSetsOut) {
  struct row { const char* group; char final_char; std::int32_t code; };
  for (const row& r : {row{"&l", 'o', 13}, row{"&l", 'O', 13}, row{"(", 'U', 0}, row{"(", 'X', 42},
                       row{"(", '@', 43}, row{"*c", 'G', 60}, row{"&a", 'G', 6}, row{"E", 'Z', 1},
                       row{"&l", 'T', 7}, row{")s", 'W', 53}, row{"/b", 'M', 137}, row{"&z", 'Q', 0}})
    EXPECT_EQ(LookupPclCommand(r.group, r.final_char), r.code) << r.group << r.final_char;
  EXPECT_EQ(PclCommandCode("(", 'U'), 35);
  for (std::int32_t i = 0; i < 137; ++i) EXPECT_EQ(PclCommandTable[i].code, i + 1);
}

TEST(PclCommandTable, ValuesAreReadAsWholeAndDecimalNumbers) {
  struct row { const char* text; bool relative; std::int64_t whole; double real; };
  for (const row& r : {row{"", false, 0, 0}, row{"12", false, 12, 12}, row{"+10", true, 10, 10},
                       row{"-1.5", true, -1, -1.5}, row{"-2.5", true, -2, -2.5}, row{"$1F", false, 31, 0},
                       row{"0x10", false, 16, 16}, row{"2.25", false, 2, 2.25},
                       row{"99999999999999999999", false, 0, 1e20}}) {
    const pcl_value v = ParsePclValue(r.text);
    EXPECT_EQ(v.relative, r.relative) << r.text;
    if (std::string(r.text).size() < 15) EXPECT_EQ(v.whole, r.whole) << r.text;
    else EXPECT_GT(v.whole, 0) << "saturates instead of overflowing";
    EXPECT_DOUBLE_EQ(v.real, r.real) << r.text;
  }
}

TEST(PclCommandTable, EscapesSplitIntoCommandsInOrder) {
  std::vector<std::tuple<std::string, std::string, char>> got;
  std::vector<std::string> errors;
  auto exec = [&](std::string_view g, std::string_view v, char f) { got.emplace_back(g, v, f); };
  auto err = [&](const std::string& e) { errors.push_back(e); };
  SplitPclEscape("\x1b&l1o2A", exec, err);
  SplitPclEscape("\x1b" "E", exec, err);
  SplitPclEscape("\x1b(s1p12v3T", exec, err);
  SplitPclEscape("\x1b&l12", exec, err);  // cut off before its final
  const std::vector<std::tuple<std::string, std::string, char>> want = {
      {"&l", "1", 'o'}, {"&l", "2", 'A'}, {"E", "", 'Z'}, {"(s", "1", 'p'}, {"(s", "12", 'v'}, {"(s", "3", 'T'}};
  EXPECT_EQ(got, want);
  // A block inside the escape comes right after its command; letters in it
  // are no commands.
  got.clear();
  std::vector<std::string> blocks;
  SplitPclEscape("\x1b*b9m3vA1w2v\x1b" "E0W", exec, err, [&](std::string_view b) {
    blocks.emplace_back(b);
    got.emplace_back("data", std::string(b), 0);
  });
  const std::vector<std::tuple<std::string, std::string, char>> rows = {
      {"*b", "9", 'm'}, {"*b", "3", 'v'}, {"data", "A1w", 0}, {"*b", "2", 'v'}, {"data", "\x1b" "E", 0}, {"*b", "0", 'W'}};
  EXPECT_EQ(got, rows);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Bad code: &l12(-1)");
}

// The escape grammar: a group character opens a parameterised escape that
// runs to its upper-case final; any other byte from "0" to "~" ends a
// two-byte one; ESC [ opens a terminal's control sequence, which is one
// escape however its parameters run.
TEST(PclCommandTable, EscapesAreCutByTheirGrammar) {
  using K = escape_scan::kind_t;
  using F = escape_scan::form_t;
  struct row { std::string in; K kind; std::size_t length; F form; std::int64_t data = 0; };
  const row rows[] = {
      {"\x1b" "E", K::sequence, 2, F::two_byte},
      {"\x1b" "9\x1b" "E", K::sequence, 2, F::two_byte},
      {"\x1b=x", K::sequence, 2, F::two_byte},
      {"\x1bYtext", K::sequence, 2, F::two_byte},
      {"\x1bPASSED", K::sequence, 2, F::two_byte},
      {"\x1bkeep", K::sequence, 2, F::two_byte},
      {"\x1b&l1o2Arest", K::sequence, 7, F::parameterised},
      {"\x1b(8U", K::sequence, 4, F::parameterised},
      {"\x1b(3@", K::sequence, 4, F::parameterised},
      {"\x1b(s1p12v3T", K::sequence, 10, F::parameterised},
      {"\x1b%-12345X@PJL", K::sequence, 9, F::parameterised},
      {"\x1b*c100a200b0P", K::sequence, 13, F::parameterised},
      {"\x1b&l12\rA", K::sequence, 5, F::parameterised},  // broken before the control byte
      {"\x1b&l12", K::incomplete, 0, F::parameterised},
      {"\x1b", K::incomplete, 0, F::none},
      {"\x1b\x07", K::bad_second, 1, F::none},
      {"\x1b\x80", K::bad_second, 1, F::none},
      {"\x1b&" + std::string(300, '1') + "X", K::too_long, 1, F::parameterised},
      {"\x1b[32mPASSED", K::control, 5, F::none},
      {"\x1b[mtext", K::control, 3, F::none},
      {"\x1b[38;5;208mDeprecated", K::control, 11, F::none},
      {"\x1b[38;2;255;0;0merror", K::control, 15, F::none},
      {"\x1b[01;31m\x1b[K", K::control, 8, F::none},
      {"\x1b[2J", K::control, 4, F::none},
      {"\x1b[?25l", K::control, 6, F::none},
      {"\x1b[2 qshape", K::control, 5, F::none},
      {"\x1b[1\nnext", K::control, 3, F::none},    // broken: the line end is read again
      {"\x1b[1 2m", K::control, 4, F::none},       // a parameter after an intermediate breaks it
      {"\x1b[38;5", K::incomplete, 0, F::none},
      {"\x1b[", K::incomplete, 0, F::none},
      {"\x1b[" + std::string(300, '1') + "m", K::too_long, 1, F::none},
      // A window title and a hyperlink, ended by BEL or by ESC backslash.
      {"\x1b]0;make: building\x07" "Build", K::control, 19, F::none},
      {"\x1b]8;;http://example.com/\x1b\\link", K::control, 26, F::none},
      {"\x1b]0;title", K::incomplete, 0, F::none},
      {"\x1b]0;broken\nline", K::sequence, 2, F::two_byte},  // no title: ESC ] as it always was
      // Data commands: a lower-case one's block lies inside the escape,
      // whatever it holds; the last command's follows it.
      {"\x1b*b2v\x1b" "E3w\f\f\x1b" "0Mtext", K::sequence, 14, F::parameterised},
      {"\x1b*b9m2v\x1b*2W\x1b" "E", K::sequence, 11, F::parameterised, 2},
      {"\x1b(s1p18v2W\x1b" "E", K::sequence, 10, F::parameterised, 2},
      {"\x1b)s64W", K::sequence, 6, F::parameterised, 64},
      {"\x1b&p3Xabc", K::sequence, 5, F::parameterised, 3},
      {"\x1b*c8W", K::sequence, 5, F::parameterised, 8},
      {"\x1b&k1W\x1b*b2M", K::sequence, 5, F::parameterised, 0},  // a DeskJet's print mode
      {"\x1b(10W", K::sequence, 5, F::parameterised, 0},             // a symbol set, no download
      {"\x1b*b4v\x01\x02", K::incomplete, 0, F::parameterised},
      {"\x1b*b99999999v", K::sequence, 12, F::parameterised, 99999999},  // a block not held ends it
      // Past a block, each command has its own bound: a page of repeated rows.
      {"\x1b*b1v\x01" + std::string(300, 'w') + "0M", K::sequence, 308, F::parameterised},
      {"\x1b*b" + std::string(300, 'w') + "0M", K::too_long, 1, F::parameterised},
  };
  for (const row& r : rows) {
    const escape_scan sc = ScanPclEscape(r.in);
    EXPECT_EQ(sc.kind, r.kind) << r.in;
    EXPECT_EQ(sc.length, r.length) << r.in;
    if (sc.kind == escape_scan::sequence) {
      EXPECT_EQ(sc.form, r.form) << r.in;
      EXPECT_EQ(sc.data, r.data) << r.in;
    }
    // Read a byte at a time, going on from where the last scan stood, it
    // ends in the same place.
    escape_scan grown;
    for (std::size_t n = 1; n <= r.in.size(); ++n) {
      grown = ScanPclEscape(std::string_view(r.in).substr(0, n), grown.kind == escape_scan::incomplete ? grown.resume : 0);
      if (grown.kind != escape_scan::incomplete) break;
    }
    if (r.kind != K::incomplete) {
      EXPECT_EQ(grown.kind, r.kind) << r.in;
      EXPECT_EQ(grown.length, r.length) << r.in;
    }
  }
  // A terminal's sequence splits into no command; a two-byte escape that
  // is no group character is one command, never a bad second character.
  std::vector<std::string> got, errors;
  auto exec = [&](std::string_view g, std::string_view v, char f) { got.push_back(std::string(g) + std::string(v) + f); };
  auto err = [&](const std::string& e) { errors.push_back(e); };
  SplitPclEscape("\x1b[38;5;208m", exec, err);
  SplitPclEscape("\x1bY", exec, err);
  SplitPclEscape("\x1b&l1[", exec, err);
  EXPECT_EQ(got, (std::vector<std::string>{"YZ", "&l1["}));
  EXPECT_TRUE(errors.empty());
}

// Text captured from a terminal prints every word: its colour and cursor
// codes are dropped whole, also when a feed ends inside one.
TEST(PclParser, TerminalCodesPrintNothingAndTakeNoWords) {
  const std::string line = "Build \x1b[32mPASSED\x1b[0m: 120 tests, \x1b[38;5;208m0\x1b[m failures\x1b[K\r\n";
  recording_parser whole, bytes;
  ASSERT_TRUE(whole.Feed(line));
  for (char c : line) ASSERT_TRUE(bytes.Feed(std::string(1, c)));
  for (const recording_parser* p : {&whole, &bytes}) {
    EXPECT_EQ(p->text, "Build PASSED: 120 tests, 0 failures\r\n");
    EXPECT_TRUE(p->errors.empty());
    EXPECT_EQ(p->consumed, static_cast<std::int64_t>(line.size()));
  }
  // PCL around them acts as before.
  recording_parser mixed;
  ASSERT_TRUE(mixed.Feed("\x1b&l1O\x1b[1mBold\x1b[0m\x1b(s3B"));
  EXPECT_EQ(mixed.text, "Bold");
  EXPECT_EQ(mixed.current.orientation, 1);
  EXPECT_EQ(mixed.current.fonts[0].stroke_weight, 3);
}

// Who wrote an escape, and how much of it a terminal's is.  Printer data
// alone writes ESC E and parameterised escapes; what terminals, pagers and
// tput write (ESC 7, ESC =, ESC M, ESC c, character-set designations,
// control sequences, titles of any length, a stray ESC) is a terminal's.
TEST(PclCommandTable, OnlyPrinterDataWritesPrinterEscapes) {
  using W = escape_writer;
  using K = escape_scan::kind_t;
  struct row { std::string in; W writer; K kind; std::size_t length; };
  const std::string title(20000, 'x');
  const row rows[] = {
      // Printer data, as drivers write it.
      {"\x1b" "E", W::printer, K::bad_second, 1},
      {"\x1b(s3BTOTAL", W::printer, K::bad_second, 1},
      {"\x1b&l0O", W::printer, K::bad_second, 1},
      {"\x1b*p100X", W::printer, K::bad_second, 1},
      {"\x1b&l1o2a0E", W::printer, K::bad_second, 1},
      {"\x1b(s0p16.67h8.5v0s0b0T", W::printer, K::bad_second, 1},
      {"\x1b*rB", W::printer, K::bad_second, 1},
      {"\x1b*b-12W", W::printer, K::bad_second, 1},
      {"\x1b%-12345X@PJL", W::printer, K::bad_second, 1},
      {"\x1b%0BIN;", W::printer, K::bad_second, 1},
      {"\x1b(10U", W::printer, K::bad_second, 1},
      {"\x1b)19U", W::printer, K::bad_second, 1},
      // Cut off by the end of the data: either still.
      {"\x1b", W::undecided, K::incomplete, 0},
      {"\x1b(", W::undecided, K::incomplete, 0},
      {"\x1b(s3", W::undecided, K::incomplete, 0},
      {"\x1b&l1o", W::undecided, K::incomplete, 0},
      // A terminal's: tput sc, rc, smkx, rmkx, ri, rs1, smacs, rmacs.
      {"\x1b" "7\x1b" "8The", W::terminal, K::control, 2},
      {"\x1b" "8The", W::terminal, K::control, 2},
      {"\x1b=\r", W::terminal, K::control, 2},
      {"\x1b>", W::terminal, K::control, 2},
      {"\x1bMThe", W::terminal, K::control, 2},
      {"\x1b" "cThe", W::terminal, K::control, 2},
      {"\x1b(0lqqk", W::terminal, K::control, 3},
      {"\x1b(0The", W::terminal, K::control, 3},
      {"\x1b(BThe", W::terminal, K::control, 3},
      {"\x1b)0The", W::terminal, K::control, 3},
      {"\x1b#8Test", W::terminal, K::control, 3},
      {"\x1b%GText", W::terminal, K::control, 3},
      {"\x1b$BJIS", W::terminal, K::control, 3},
      {"\x1b$(DJIS", W::terminal, K::control, 4},
      {"\x1b F", W::terminal, K::control, 1},
      {"\x1b(0\n", W::terminal, K::control, 3},
      // Stray: an ESC before a blank, a control byte, a high byte, an ESC.
      {"\x1b The", W::terminal, K::control, 1},
      {"\x1b\nThe", W::terminal, K::control, 1},
      {"\x1b\x1b[0m", W::terminal, K::control, 1},
      {"\x1b\xc3\xa9", W::terminal, K::control, 1},
      {"\x1b&l;", W::terminal, K::control, 3},  // out of the grammar: a terminal's
      {"\x1b&" + std::string(300, '1') + "X", W::terminal, K::control, 3},
      // Control sequences and titles, however long.
      {"\x1b[32mPASSED", W::terminal, K::control, 5},
      {"\x1b[?1h\x1b=", W::terminal, K::control, 5},
      {"\x1b[" + std::string(300, '1') + "m", W::terminal, K::control, 303},
      {"\x1b[1\nnext", W::terminal, K::control, 3},
      {"\x1b[38;5", W::terminal, K::incomplete, 0},
      {"\x1b]0;make\x07" "Build", W::terminal, K::control, 9},
      {"\x1b]1337;File=a.png:" + title + "\x07ok", W::terminal, K::control, 19 + title.size()},
      {"\x1b]8;;http://a/" + title + "\x1b\\link", W::terminal, K::control, 16 + title.size()},
      {"\x1b]0;broken\nline", W::terminal, K::control, 10},
      {"\x1b]0;cut\x1b[0m", W::terminal, K::control, 7},
      {"\x1b]0;" + title, W::terminal, K::incomplete, 0},
      // A terminal's other strings run to ESC \ alone: sixel and kitty
      // pictures, privacy messages, strings.
      {"\x1bPq#0;2;0;0;0#1~~@@vv@@~~$-\x1b\\b", W::terminal, K::control, 29},
      {"\x1b_Ga=T,f=100;iVBORw0KGgo\x1b\\c", W::terminal, K::control, 26},
      {"\x1b^private\x1b\\x", W::terminal, K::control, 11},
      {"\x1bXstring\x1b\\x", W::terminal, K::control, 10},
      {"\x1bP" + title + "\x1b\\ok", W::terminal, K::control, 4 + title.size()},
      {"\x1bPq\x07next", W::terminal, K::control, 3},
      {"\x1b_" + title, W::terminal, K::incomplete, 0},
      // A designation followed by digits and a capital: dates, numbers.
      {"\x1b(02024-01-05T10:00", W::terminal, K::control, 3},
      {"\x1b)012345A", W::terminal, K::control, 3},
      {"\x1b#812A", W::terminal, K::control, 3},
      {"\x1b(579L", W::printer, K::bad_second, 1},
      {"\x1b(12345X", W::printer, K::bad_second, 1},
      {"\x1b(0N\x1b(s1p10v0s0b16602T", W::terminal, K::control, 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.in.substr(0, 40)));
    EXPECT_EQ(EscapeWriter(r.in), r.writer);
    const escape_scan sc = ScanTerminalSequence(r.in);
    EXPECT_EQ(sc.kind, r.kind);
    EXPECT_EQ(sc.length, r.length);
  }
  // Text is the printer's only by a printer's escape, wherever it lies.
  const std::string log = "\x1b" "7\x1b" "8The deployment finished\x1b(0lqk\x1b(B \x1b]0;" + title + "\x07 done\n";
  EXPECT_FALSE(HoldsPrinterEscape(log));
  EXPECT_EQ(FindPrinterEscape(log + "line\x1b(s3BTOTAL"), log.size() + 4);
  std::size_t undecided = 0;
  EXPECT_FALSE(HoldsPrinterEscape(log + "\x1b(s", &undecided));
  EXPECT_EQ(undecided, log.size());
  // The text writer drops a terminal's codes whole, across pieces too.
  for (const std::size_t piece : {log.size(), std::size_t(1), std::size_t(7)}) {
    std::string held, out;
    for (std::size_t at = 0; at < log.size(); at += piece)
      DropTerminalSequences(std::string_view(log).substr(at, piece), held, out, false);
    DropTerminalSequences("\x1b", held, out, true);
    EXPECT_EQ(out, "The deployment finishedlqk  done\n") << piece;
  }
  // A picture a terminal shows is megabytes of one sequence: across pieces
  // only its opening is held, so that each piece is read once.
  const std::pair<std::string, std::string> pictures[] = {
      {"\x1b]1337;File=inline=1:", "\x07"}, {"\x1b]8;;", "\x1b\\"}, {"\x1bPq", "\x1b\\"},
      {"\x1b_Ga=T;", "\x1b\\"},            {"\x1b[1;2;3", "m"}};
  for (const auto& [opening, closing] : pictures) {
    SCOPED_TRACE(testing::PrintToString(opening));
    std::string held, out;
    std::size_t most = 0;
    DropTerminalSequences("before " + opening, held, out, false);
    for (int i = 0; i < 64; ++i) {
      DropTerminalSequences(std::string(16384, opening[1] == '[' ? '4' : 'Q'), held, out, false);
      most = std::max(most, held.size());
    }
    for (char c : closing) DropTerminalSequences(std::string_view(&c, 1), held, out, false);
    DropTerminalSequences(" after", held, out, true);
    EXPECT_EQ(out, "before  after");
    EXPECT_LE(most, 3u);
  }
}

TEST(PclParser, BadEscapeIsLoggedAndTheTextAroundItKept) {
  recording_parser p;
  ASSERT_TRUE(p.Feed(std::string("Hello\x1b\x07World\x1b&z9Q!")));
  EXPECT_EQ(p.text, "Hello\x07World!");
  ASSERT_EQ(p.errors.size(), 2u);
  EXPECT_EQ(p.errors[0], "Bad code: second char is hex 07");
  EXPECT_EQ(p.errors[1], "Bad code: &z9Q(-1)");
}

TEST(PclParser, EscapeWithoutFinalIsBoundedAndEndsAtAControlByte) {
  recording_parser p;
  // A control byte ends a broken escape; the byte itself is text again.
  ASSERT_TRUE(p.Feed(std::string("\x1b&l12\rA")));
  EXPECT_EQ(p.text, "\rA");
  // An escape that never ends is given up after its bound; the rest is text.
  recording_parser q;
  ASSERT_TRUE(q.Feed("\x1b&" + std::string(1000, '1')));
  EXPECT_EQ(q.text.size(), 1001u);  // all but the ESC
  EXPECT_LT(q.pending.size(), 256u);
}

TEST(PclParser, SequencesAndDataBlocksSplitAcrossFeedsComplete) {
  recording_parser p;
  std::vector<std::string> blocks;
  p.data_callback = [&](std::string_view b) { blocks.emplace_back(b); };
  const std::string job = std::string("\x1b&l1o2A\x1b*b5W") + "abcde" + "Text";
  for (char c : job) ASSERT_TRUE(p.Feed(std::string(1, c)));
  EXPECT_EQ(p.current.orientation, 1);
  EXPECT_EQ(p.current.page_size, 2);
  EXPECT_EQ(blocks, std::vector<std::string>{"abcde"});
  EXPECT_EQ(p.text, "Text");
  EXPECT_EQ(p.consumed, static_cast<std::int64_t>(job.size()));

  // With restore, what stays incomplete is dropped and the earlier pending
  // input comes back.
  recording_parser q;
  ASSERT_TRUE(q.Feed("\x1b&l"));
  ASSERT_TRUE(q.Feed("\x1b(s1", true));
  EXPECT_EQ(q.pending, "\x1b&l");
}

TEST(PclParser, HugeDataBlockIsSkippedWithoutBeingHeld) {
  recording_parser p;
  bool called = false;
  p.data_callback = [&](std::string_view) { called = true; };
  ASSERT_TRUE(p.Feed("\x1b*b999999999W"));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(p.Feed(std::string(1 << 16, 'x')));
    EXPECT_EQ(p.pending.size(), 0u);
  }
  EXPECT_FALSE(called);
  EXPECT_TRUE(p.text.empty());
  ASSERT_FALSE(p.errors.empty());
}

TEST(PclParser, RasterGateIgnoresResolutionUntilTheRowsEnd) {
  recording_parser p;
  ASSERT_TRUE(p.Feed(std::string("\x1b*b2W") + "ab" + "\x1b*t300R\x1b*b0M\x1b*b3Y\x1b*t300R"));
  EXPECT_EQ(p.current.raster_resolution, 75);
  // Ending the rows ends the gate: the next image's settings take effect.
  ASSERT_TRUE(p.Feed("\x1b*rC\x1b*t300R"));
  EXPECT_EQ(p.current.raster_resolution, 300);
  ASSERT_TRUE(p.Feed(std::string("\x1b*b2W") + "ab" + "\x1b&p0X\x1b*t150R"));
  EXPECT_EQ(p.current.raster_resolution, 150);
}

TEST(PclParser, SymbolSetsGoToTheirSlot) {
  recording_parser p;
  ASSERT_TRUE(p.Feed("\x1b(10U\x1b)8U\x1b(9Z"));
  EXPECT_EQ(p.current.fonts[0].symbol_set, 2);
  EXPECT_EQ(p.current.fonts[0].symbol_set_name, "10U");
  EXPECT_EQ(p.current.fonts[1].symbol_set, 0);
  EXPECT_EQ(p.errors, std::vector<std::string>{"Unknown symbol set: 9Z"});
}

TEST(PclParser, CursorCommandsUseTheirUnits) {
  struct row { const char* seq; double x; double y; };
  const double line = 8.0 / 48;
  for (const row& r : {row{"\x1b&a2160h1440V", 3.0, 2.0},       // decipoints
                       row{"\x1b*p300x150Y", 1.0, 0.5},          // PCL units
                       row{"\x1b&u600D\x1b*p300X", 0.5, 0.75 * line},
                       row{"\x1b&a10C\x1b&a5R", 1.0, 5.75 * line},  // columns and rows
                       row{"\x1b&a+10C\x1b&a-20C", 0.0, 0.75 * line},  // never left of 0
                       row{"\x1b&k10H\x1b&a6C", 0.5, 0.75 * line}}) {
    recording_parser p;
    ASSERT_TRUE(p.Feed(r.seq));
    p.EnsureCursorY();
    EXPECT_NEAR(p.current.cursor_x, r.x, 1e-9) << r.seq + 1;
    EXPECT_NEAR(p.current.cursor_y, r.y, 1e-9) << r.seq + 1;
  }
}

TEST(PclParser, PageSizeAndOrientationSetTheLogicalPage) {
  struct row { const char* seq; double length; double width; std::int32_t orientation; };
  for (const row& r : {row{"\x1b&l26a1O", 210 / 25.4, 297 / 25.4, 1},  // A4 landscape
                       row{"\x1b&l3A", 14.0, 8.5, 0},                   // legal
                       row{"\x1b&l1o2A", 8.5, 11.0, 1},
                       row{"\x1b&l3O\x1b&l2A", 8.5, 11.0, 3},           // reverse landscape is legal
                       row{"\x1b&l46A", 364 / 25.4, 257 / 25.4, 0},      // B4: long side is the length
                       row{"\x1b&f7920F\x1b&f6120G", 11.0, 8.5, 0}}) {    // custom: decipoints
    recording_parser p;
    ASSERT_TRUE(p.Feed(r.seq));
    EXPECT_NEAR(p.current.page_length, r.length, 1e-3) << r.seq + 1;
    EXPECT_NEAR(p.current.page_width, r.width, 1e-3) << r.seq + 1;
    EXPECT_EQ(p.current.orientation, r.orientation) << r.seq + 1;
  }
}

TEST(PclParser, MacroDefinitionRecordsAndRestores) {
  recording_parser p;
  ASSERT_TRUE(p.Feed("\x1b&f5y0X\x1b&l1OHidden\x1b&f1XShown"));
  EXPECT_EQ(p.text, "Shown");
  EXPECT_EQ(p.current.orientation, 0);
  EXPECT_EQ(p.defining_macro, 0);
  // The bytes are stored under the id, data blocks included.
  const pcl_macro* m = p.FindMacro(5);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->bytes, "\x1b&l1OHidden");

  // Temporary macros go at a reset, permanent ones stay; 8 deletes one.
  ASSERT_TRUE(p.Feed("\x1b&f6y0X\x1b&p3XabcZ\x1b&f1X\x1b&f6y10X\x1b&f7y0XT\x1b&f1X"));
  EXPECT_EQ(p.FindMacro(6)->bytes, "\x1b&p3XabcZ");
  ASSERT_TRUE(p.Feed("\x1b" "E"));
  EXPECT_EQ(p.FindMacro(5), nullptr);
  EXPECT_EQ(p.FindMacro(7), nullptr);
  ASSERT_NE(p.FindMacro(6), nullptr);
  ASSERT_TRUE(p.Feed("\x1b&f6y8X"));
  EXPECT_EQ(p.FindMacro(6), nullptr);
}

TEST(PclParser, PjlAndHpglSectionsArePassedOver) {
  recording_parser p;
  const std::string job =
      "\x1b%-12345X@PJL SET QTY=3\r\n@PJL ENTER LANGUAGE=PCL\r\n\x1b" "E"
      "A\x1b*p300X\x1b%0BIN;PD100,100;LBlabel\x03;\x1b%0AB\x1b%-12345X@PJL EOJ\r\n\x1b%-12345X";
  ASSERT_TRUE(p.Feed(job));
  EXPECT_EQ(p.text, "AB");
  EXPECT_EQ(p.pjl_settings.copies, "3");
  EXPECT_NEAR(p.current.cursor_x, 1.0, 1e-9);  // back where HP-GL/2 began
  EXPECT_EQ(p.in_hpgl, 0);
  EXPECT_EQ(p.in_pjl, 1);  // the trailing universal exit waits for more

  // The same job byte by byte scans the same.
  recording_parser q;
  for (char c : job) ASSERT_TRUE(q.Feed(std::string(1, c)));
  EXPECT_EQ(q.text, p.text);
  EXPECT_EQ(q.pjl_settings.copies, "3");
  EXPECT_EQ(q.consumed, p.consumed);
}

TEST(PclParser, TwoByteTextKeepsEscBytesInsideCharacters) {
  recording_parser p;
  ASSERT_TRUE(p.Feed(std::string("\x1b&t38P\xa4\x1b\xa4") + "\xa5"));
  EXPECT_EQ(p.text, "\xa4\x1b\xa4\xa5");
  recording_parser q;
  ASSERT_TRUE(q.Feed(std::string("\x1b&t38PA\xa4")));
  EXPECT_EQ(q.text, "A");  // the lead byte waits for its partner
  ASSERT_TRUE(q.Feed("\x41"));
  EXPECT_EQ(q.text, "A\xa4\x41");
}
