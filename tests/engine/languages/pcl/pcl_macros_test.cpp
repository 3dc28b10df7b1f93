// Stored macros run through the converter: executed, called, played as the
// page overlay; what they leave behind and how runaway macros end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/languages/pcl/pcl_converter.h"
#include "tests/engine/languages/pcl/recording_sink.h"

using namespace tessara::pcl;

namespace {

using test::recording_sink;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct converted {
  bool ok = false;
  std::string markup;
  std::string log;
};

// Converts `stream`, with `stored` macros in place first.
converted convert(const std::string& stream, std::vector<pcl_macro> stored = {},
                  std::int64_t replay_base = std::int64_t{16} << 20) {
  recording_sink sink;
  converted r;
  pcl_converter_hooks hooks;
  hooks.debug_log = [&](const std::string& line) { r.log += line + "\n"; };
  pcl_converter c(sink, {}, hooks);
  c.macro_replay_base = replay_base;
  c.macros = std::move(stored);
  r.ok = c.Convert(stream);
  r.markup = sink.out;
  return r;
}

// The markup after the first text's position markers: the text and the
// FONT tags that matter here, without the header.
std::string text_of(const std::string& markup) {
  std::string out;
  bool in_tag = false;
  for (std::size_t i = markup.find("<LEGACY>") + 8; i < markup.size(); ++i) {
    const char c = markup[i];
    if (c == 0x1a) continue;
    if (c == '<') in_tag = true;
    if (!in_tag) out += c;
    if (c == '>') in_tag = false;
  }
  return out;
}

}  // namespace

TEST(PclMacros, ExecuteKeepsTheMacrosStateCallAndOverlayGiveItBack) {
  // Macro 1 prints "AB" in bold.
  const pcl_macro bold_ab{1, "\033(s3BAB", false};
  struct {
    const char* name;
    const char* stream;
    const char* text;
    bool bold_after;
  } cases[] = {
      {"execute", "\033&f1y2XC", "ABC", true},
      {"call", "\033&f1y3XC", "ABC", false},
      // A call while a macro is recorded does nothing; the recording ends.
      {"call while defining", "\033&f2y0X\033&f1y3X\033&f1XC", "C", false},
      {"unknown macro", "\033&f9y2X\033&f9y3XC", "C", false},
  };
  for (const auto& c : cases) {
    const converted r = convert(c.stream, {bold_ab});
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(text_of(r.markup), c.text) << c.name;
    // The FONT tag in force for "C".
    const std::string before_c = r.markup.substr(0, r.markup.rfind('C'));
    const std::string last_font = before_c.substr(before_c.rfind("<FONT"));
    EXPECT_EQ(last_font.find("B=1") != std::string::npos, c.bold_after) << c.name << ": " << last_font;
  }
  // A called macro keeps its cursor movement: "C" follows "AB" on the line,
  // with no move of its own.
  const converted called = convert("X\033&f1y3XC", {{1, "\033&a+20HAB", false}});
  EXPECT_NE(called.markup.find("X\x1a<GOTO x=+2pt>AB"), std::string::npos) << called.markup;
  EXPECT_EQ(called.markup.substr(called.markup.size() - 1), "C");
  EXPECT_EQ(count_of(called.markup, "<GOTO"), 3u) << called.markup;  // x, y, and the macro's own move
}

TEST(PclMacros, TheOverlayRunsBeforeEveryPageEndButNotFromItsOwn) {
  const converted r = convert("\033&f1y0XHEADER\033&f1X\033&f1y4XPage1\fPage2\f");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(text_of(r.markup), "Page1HEADER\fPage2HEADER\f");

  // An overlay that ends the page itself: its own page end plays nothing.
  const converted own = convert("\033&f1y4XA\fB\f", {{1, "O\f", false}});
  EXPECT_EQ(text_of(own.markup), "AO\f\fBO\f\f");

  // Overlay state stays its own: a bold overlay leaves the next page plain,
  // and a page end while a macro is recorded plays nothing.
  const converted bold = convert("\033&f1y4XA\f\033&f2y0X\f\033&f1XB", {{1, "\033(s3BO", false}});
  EXPECT_EQ(text_of(bold.markup), "AO\fB");
  const std::string tail = bold.markup.substr(bold.markup.rfind("<FONT"));
  EXPECT_NE(tail.find("B=0"), std::string::npos) << tail;
  // A reset switches the overlay off.
  EXPECT_EQ(text_of(convert("\033&f1y4X\033EA\f", {{1, "O", true}}).markup), "A\f");
}

TEST(PclMacros, MacrosThatRunThemselvesEndWithOneLogLine) {
  struct {
    const char* name;
    std::vector<pcl_macro> stored;
    std::int64_t replay_base;
    const char* line;
  } cases[] = {
      {"executes itself", {{1, "A\033&f1y2X", false}}, 16 << 20, "PCL error: Macro nesting too deep: 1"},
      {"calls itself twice", {{1, "A\033&f1y3X\033&f1y3X", false}}, 16 << 20, "PCL error: Macro nesting too deep: 1"},
      {"two that run each other", {{1, "A\033&f2y2X", false}, {2, "B\033&f1y3X", false}}, 16 << 20,
       "PCL error: Macro nesting too deep: "},
      // Fan-out without recursion: stopped by the bytes it may replay.
      {"fans out", {{1, std::string(200, 'x') + "\033&f2y2X\033&f2y2X", false}, {2, std::string(600, 'y'), false}},
       1000, "PCL error: Macro replay limit reached: 2"},
  };
  for (const auto& c : cases) {
    const converted r = convert("\033&f1y2XEnd", c.stored, c.replay_base);
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(count_of(r.log, "PCL error: Macro"), 1u) << c.name << ": " << r.log;
    EXPECT_NE(r.log.find(c.line), std::string::npos) << c.name << ": " << r.log;
    // The stream goes on after the runaway macro.
    EXPECT_EQ(r.markup.substr(r.markup.size() - 3), "End") << c.name;
  }
}

TEST(PclMacros, AMacroLeavesNothingOfItsOwnInTheStream) {
  struct {
    const char* name;
    std::vector<pcl_macro> stored;
    const char* stream;
    const char* text;
  } cases[] = {
      // Data announced but not all there, and an unfinished escape.
      {"short data block", {{1, "\033&p10Xabc", false}}, "\033&f1y2XTail", "Tail"},
      {"cut escape", {{1, "X\033&a", false}}, "\033&f1y2XTail", "XTail"},
      // HP-GL/2 entered by a called macro is left when the call ends.
      {"HP-GL/2 in a call", {{1, "\033%0BIN;", false}}, "\033&f1y3XTail", "Tail"},
      // A macro that deletes or replaces itself while it runs.
      {"deletes itself", {{1, "A\033&f1y8XB", false}}, "\033&f1y2X\033&f1y2XC", "ABC"},
      {"replaces itself", {{1, "A\033&f1y0XZ\033&f1XB", false}}, "\033&f1y2X\033&f1y2XC", "ABZC"},
  };
  for (const auto& c : cases) {
    const converted r = convert(c.stream, c.stored);
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(text_of(r.markup), c.text) << c.name << ": " << r.markup;
  }
}

TEST(PclMacros, ACalledMacroThatMovesTheMarginsHasThemWrittenBack) {
  const converted r = convert("A\033&f1y3XB", {{1, "\033&a10LX", false}});
  ASSERT_TRUE(r.ok);
  // The macro's margin, then the page's again before "B".
  const std::size_t macro_body = r.markup.find("LEFTMARGIN=1.25in");
  ASSERT_NE(macro_body, std::string::npos) << r.markup;
  const std::size_t back = r.markup.find("LEFTMARGIN=0.25in>", macro_body);
  ASSERT_NE(back, std::string::npos) << r.markup;
  EXPECT_LT(back, r.markup.rfind('B'));
}
