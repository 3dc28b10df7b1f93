/*
 * Checks ReplaceByRegex and replace_list by comparing their output with expected strings.
 * ReplaceByRegex writes its result into an output argument. A malformed pattern, a bad group
 * reference or runaway backtracking each give the input back unchanged. replace_list entries run
 * in the order they were added, and each one works on the text the entry before it left.
 */
#include "engine/job/regex_replace.h"

#include <gtest/gtest.h>

namespace tessara::job {
namespace {

std::string replaced(std::string_view text, std::string_view pattern, std::string_view replacement,
                     bool utf8 = false) {
  // Every expected value differs from this seed, so a call that never writes the output fails the
  // comparison.
  std::string out = "untouched";
  ReplaceByRegex(text, pattern, replacement, out, utf8);
  return out;
}

TEST(ReplaceByRegex, Cases) {
  struct Case {
    const char* what;
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
  } cases[] = {
      {"plain", "INVOICE 123 / INVOICE 456", "INVOICE", "Rechnung", "Rechnung 123 / Rechnung 456"},
      {"no match", "abc", "xyz", "1", "abc"},
      {"groups", "2024-03-05", "(\\d+)-(\\d+)-(\\d+)", "$3.$2.$1", "05.03.2024"},
      {"whole match", "ab", "b+", "[$0]", "a[b]"},
      {"escapes in the replacement", "a;b", ";", "\\r\\n", "a\r\nb"},
      {"empty matches change nothing", "abc", "x*", "-", "abc"},
      {"empty and non-empty", "aXbXX", "X*", "_", "a_b_"},
      {"malformed pattern", "abc", "(unclosed", "x", "abc"},
      {"bad group in replacement", "abc", "b", "$9", "abc"},
      {"carriage return is ordinary", "one\r\ntwo\r\n", "\\r$", "", "one\ntwo\n"},
      {"anchors work per line", "ab\nab", "^a", "X", "Xb\nXb"},
      {"dot stops at line feed only", "a\rb\nc", "a.b", "X", "X\nc"},
      {"bytes", "\x1b(s3B\x1b(s0B", "\\x1b\\(s3B", "", "\x1b(s0B"},
  };
  // The case name in the message shows which row failed.
  for (const auto& c : cases) EXPECT_EQ(replaced(c.text, c.pattern, c.replacement), c.expected) << c.what;
}

TEST(ReplaceByRegex, Utf8TextMovesByCharacters) {
  EXPECT_EQ(replaced("größe", "ö", "oe", true), "groeße");
  EXPECT_EQ(replaced("äbä", "x*", "-", true), "äbä");  // empty matches step over whole characters
  EXPECT_EQ(replaced("\xff" "ab", "a", "A", true), "\xff" "Ab");  // invalid bytes stay
}

// Forty 'a's followed by '!' make (a+)+$ fail only after a huge amount of backtracking, and the
// expected result is the input as it was.
TEST(ReplaceByRegex, RunawayBacktrackingLeavesTextUnchanged) {
  std::string text(40, 'a');
  text += "!";
  EXPECT_EQ(replaced(text, "(a+)+$", "x"), text);
}

TEST(ReplaceList, PairsApplyInOrderEachOnTheOneBefore) {
  replace_list list;
  EXPECT_EQ(list.apply_raw("same"), "same");
  list.add("cat", "dog");
  list.add("dog", "wolf");
  // The second pair sees the first pair's output: "cat and dog" becomes "dog and dog", then "wolf
  // and wolf".
  EXPECT_EQ(list.apply_raw("cat and dog"), "wolf and wolf");
}

TEST(ReplaceList, LineEntriesApplyToTheirLineAndNotToRawOutput) {
  replace_list list;
  list.add("A", "1");
  list.add("B", "2", 3);
  EXPECT_EQ(list.apply_line("AB\n", 2, false), "1B\n");
  EXPECT_EQ(list.apply_line("AB\n", 3, false), "12\n");
  EXPECT_EQ(list.apply_raw("AB"), "1B");
}

TEST(ReplaceList, EntriesFilledAfterAddingAreUsedAndTruncateDropsTheRest) {
  replace_list list;
  list.add();                // the REPLACE tag makes an empty entry ...
  list.last().pattern = "x";  // ... and its IN and OUT fill it
  list.last().text = "y";
  EXPECT_EQ(list.apply_raw("xx"), "yy");
  list.last().pattern = "^y";  // changed after first use: the new pattern counts
  list.last().text = "z";
  EXPECT_EQ(list.apply_raw("yy"), "zy");
  // The old pattern x no longer applies, and ^y cannot match text that starts with x.
  EXPECT_EQ(list.apply_raw("xy"), "xy");
  list.add("x", "z");
  // Only the first entry is kept, now holding ^y, so the x-to-z pair is gone.
  list.truncate(1);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.apply_raw("x"), "x");
  list.clear();
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace tessara::job
