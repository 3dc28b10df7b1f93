#include "engine/input/text_filter.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/input/charset.h"
#include "engine/input/charset_uni.h"
#include "tests/support/test_support.h"

namespace tessara::input {
namespace {

// Feeds the input in pieces of `piece` bytes, as the job loop does with its
// blocks, and collects the output the way the loop does (take and empty the
// target after every block, flush at the end).
std::string run(std::string_view spec, std::string_view input, std::size_t piece) {
  std::string target, out;
  filter_pipeline pipeline(spec, target);
  for (std::size_t i = 0; i < input.size(); i += piece) {
    pipeline.Write(input.substr(i, piece));
    out += target;
    target.clear();
  }
  pipeline.Flush();
  return out + target;
}

TEST(TextFilter, LineStagesDoNotDependOnHowBlocksAreCut) {
  const std::string input = "one\ntwo\nthree\nfour";
  struct Case {
    const char* spec;
    std::string out;
  };
  const Case cases[] = {
      {"linefilter|clipfirst 2", "three\nfour"},
      {"LineFilter|CLIPFIRST 0", input},
      {"linefilter|clippastkeyword START", ""},  // the keyword never comes
      {"linefilter|stripblank", input},
      {"", input},
      {"nosuchfilter", input},
  };
  for (const auto& c : cases)
    for (std::size_t piece : {1u, 3u, 5u, 100u}) EXPECT_EQ(run(c.spec, input, piece), c.out) << c.spec << " / " << piece;
}

TEST(TextFilter, ClipFirstWithoutLinesCountsBlocks) {
  // The other order drops the first two blocks that arrive, whatever they hold.
  EXPECT_EQ(run("clipfirst 2|linefilter", "aaa\nbbb\nccc\n", 4), "ccc\n");
  EXPECT_EQ(run("clipfirst 2|linefilter", "aaa\nbbb\nccc\n", 3), "b\nccc\n");
}

TEST(TextFilter, ClipPastKeywordIgnoresCaseAndSurroundingBlanks) {
  const std::string input = "header\n  start \t\r\nbody 1\nSTART\nbody 2\n";
  for (std::size_t piece : {1u, 7u, 1000u})
    EXPECT_EQ(run("linefilter|clippastkeyword START", input, piece), "body 1\nSTART\nbody 2\n") << piece;
}

TEST(TextFilter, StripBlankDropsEmptyLinesOnly) {
  for (std::size_t piece : {1u, 2u, 1000u}) {
    EXPECT_EQ(run("stripblank", "a\n\n\nb\n\r\nc", piece), "a\nb\n\r\nc") << piece;
    EXPECT_EQ(run("linefilter|stripblank", "\n\na\n\n", piece), "a\n") << piece;
  }
}

TEST(TextFilter, UnknownStageBetweenKnownOnesIsLeftOut) {
  std::string target;
  filter_pipeline pipeline("linefilter|bogus 7|clipfirst 1", target);
  EXPECT_EQ(pipeline.stage_count(), 2u);
  pipeline.Write("x\ny\n");
  EXPECT_EQ(target, "y\n");
}

TEST(TextFilter, BadClipCountFailsTheBuild) {
  std::string target;
  EXPECT_THROW(filter_pipeline("clipfirst two", target), filter_spec_error);
  EXPECT_THROW(filter_pipeline("linefilter|clipfirst", target), filter_spec_error);
}

TEST(TextFilter, ClearDropsPendingText) {
  std::string target;
  filter_pipeline pipeline("linefilter", target);
  pipeline.Write("partial");
  pipeline.Clear();
  pipeline.Write("line\n");
  pipeline.Flush();
  EXPECT_EQ(target, "line\n");
}

// ---- translate_charset ------------------------------------------------------

TEST(TranslateCharset, CodePagesAndUtf8) {
  charset_settings().table_folder = (test::fixture_dir() / "input").string();
  reset_uni_tables();
  EXPECT_EQ(run("translate_charset cp-437", "\xC9\xCD\xBB\n", 1), "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97\n");
  EXPECT_EQ(run("translate_charset iso-8859-5", "\xB0", 10), "\xD0\x90");
  // A UTF-8 character cut by a block boundary comes out whole.
  EXPECT_EQ(run("translate_charset utf8", "a\xF0\x9F\x98\x80z", 2), "a\xF0\x9F\x98\x80z");
  // T160E: escape sequences name characters of the table (fixture t160e.uni).
  EXPECT_EQ(run("translate_charset t160e", "a\x1B[1;65_b\n", 1), "a\xC5\x81" "b\n");
  // A MARC-8 diacritic cut off by a line end is shown, and the line end kept.
  EXPECT_EQ(run("translate_charset usmarc", "x\xE2\ny", 1), "x\xEF\xBF\xBD\ny");
  // An unknown set: controls pass, everything else is shown as unknown.
  EXPECT_EQ(run("translate_charset klingon", "ab\n", 10), "\xEF\xBF\xBD\xEF\xBF\xBD\n");
  charset_settings() = charset_settings_type{};
  reset_uni_tables();
}

TEST(TranslateCharset, Marc8EscapesSwitchTheGraphicSets) {
  const std::string spec = "translate_charset usmarc";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // Diacritic before its base, ANSEL letters, ASCII.
      {"Caf\xE2" "e \xA1\xF3" "u", "Caf\xC3\xA9 \xC5\x81\xE1\xB9\xB3"},  // e acute, L stroke, u diaeresis below
      // ESC ( N: Basic Cyrillic in G0; ESC s back to ASCII.
      {"x\x1B(NABC\x1BsABC", "x\xD0\xB0\xD0\xB1\xD1\x86" "ABC"},
      // ESC ( B also returns to ASCII.
      {"\x1B(NA\x1B(BA", "\xD0\xB0" "A"},
      // ESC b / ESC p: subscripts and superscripts.
      {"H\x1B" "b2\x1BsO \x1Bp2", "H\xE2\x82\x82O \xC2\xB2"},
      // ESC ) 2 puts Hebrew in G1; G0 stays ASCII.
      {"\x1B)2\xE0" "a", "\xD7\x90" "a"},
      // A multi-byte designation leaves no ASCII mojibake: without its table
      // each character shows as unknown, and ESC s ends it.
      {"\x1B$1!0!\x1Bs.", "\xEF\xBF\xBD."},
      // ESC ( ! E is the default set too.
      {"\x1B(N" "A\x1B(!E" "A", "\xD0\xB0" "A"},
  };
  for (const auto& c : cases)
    for (std::size_t piece : {1u, 2u, 3u, 1000u})
      EXPECT_EQ(run(spec, c.in, piece), c.out) << testing::PrintToString(c.in) << " / " << piece;
}

TEST(TranslateCharset, AnyBytesGiveValidUtf8) {
  std::mt19937 rng(11);
  const char* sets[] = {"usmarc", "utf8", "cp-932", "cccii", "t160e", "iso-8859-7", "dec", "klingon"};
  for (const char* set : sets) {
    for (int round = 0; round < 50; ++round) {
      std::string in(rng() % 64, '\0');
      for (char& ch : in) ch = static_cast<char>(rng() % 4 == 0 ? "\x1B()$,-!sbNE2"[rng() % 13] : rng());
      std::string out = run(std::string("translate_charset ") + set, in, 1 + rng() % 7);
      EXPECT_EQ(SanitizeUtf8(out), out) << set;
    }
  }
}

TEST(TranslateCharset, Marc8SetsAfterEscapes) {
  xlate_filter f("usmarc");
  f.Write("\x1B(N");
  EXPECT_EQ(f.g0().id, charset_named_table);
  EXPECT_EQ(f.g0().table, "ansel_cyrillic");
  f.Write("\x1B)Q");
  EXPECT_EQ(f.g1().table, "ansel_cyrillic_E");
  // An unknown intermediate leaves both sets alone.
  f.Write("\x1B*X");
  EXPECT_EQ(f.g0().table, "ansel_cyrillic");
  EXPECT_EQ(f.g1().table, "ansel_cyrillic_E");
  f.Write("\x1Bs");
  EXPECT_EQ(f.g0().id, charset_usmarc);
}

}  // namespace
}  // namespace tessara::input
