/*
 * Checks the character-set layer end to end: UTF-8 and UTF-16 conversion, code pages and the OEM
 * and ANSI settings, set identifiers and whole-text decoding, .uni tables, MARC-8, T160E and
 * CCCII, and the composition and range helpers. Tests that change the process-wide
 * charset_settings() or shell::CommandParameters run under CharsetTest, which points the table
 * folder at the fixtures, captures the debug log, and puts settings, job parameters and loaded
 * tables back to their defaults afterwards. A plain test that changes the settings restores them
 * itself at its end.
 */
#include "engine/input/charset.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/input/charset_compose.h"
#include "engine/input/charset_sets.h"
#include "engine/input/charset_uni.h"
#include "engine/shell/job_params.h"
#include "tests/support/test_support.h"

namespace tessara::input {
namespace {

// Builds a string from byte values, so bytes above 0x7F and NUL can be listed without escape
// sequences; each int is narrowed to char.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Points the table folder at the fixtures and collects debug lines.
class CharsetTest : public ::testing::Test {
 protected:
  // The folder is set before reset_uni_tables, so any table read during the test comes from the
  // fixture folder.
  void SetUp() override {
    charset_settings().table_folder = (test::fixture_dir() / "input").string();
    // The lambda captures this, so it must not outlive the fixture; TearDown replaces the whole
    // settings object, which drops it.
    charset_settings().debug_log = [this](const std::string& line) { log.push_back(line); };
    reset_uni_tables();
  }
  // Without this reset, a changed euro byte, translation table, OEM page or table folder would
  // carry into whichever test runs next.
  void TearDown() override {
    charset_settings() = charset_settings_type{};
    shell::CommandParameters = shell::parameter_type{};
    reset_uni_tables();
  }
  // Every line the charset code hands to debug_log during one test, in order.
  std::vector<std::string> log;
};

// ---- UTF-8 ------------------------------------------------------------------

TEST(Utf8, CharactersOutsideTheBasicPlaneSurviveTheRoundTrip) {
  // The literal is split because 'b' is a hex digit: "\x80b" would be read as one escape.
  const std::string text = "a\xF0\x9F\x98\x80" "b\xF0\x90\x8D\x88";  // U+1F600, U+10348
  std::u16string wide = Utf8ToWide(text);
  // Each character above U+FFFF becomes a surrogate pair: 0x1F600 - 0x10000 = 0xF600, high =
  // 0xD800 + (0xF600 >> 10) = 0xD83D, low = 0xDC00 + (0xF600 & 0x3FF) = 0xDE00.
  EXPECT_EQ(wide, (std::u16string{u'a', 0xD83D, 0xDE00, u'b', 0xD800, 0xDF48}));
  EXPECT_EQ(WideToUtf8(wide), text);
  // An unpaired surrogate cannot be written as UTF-8: it is replaced, visibly.
  EXPECT_EQ(WideToUtf8(std::u16string{u'x', 0xD800, u'y'}), "x\xEF\xBF\xBDy");
}

// SanitizeUtf8 must equal the decoded text written back as UTF-8, so sanitizing and decoding agree
// on where each replacement goes; the last case shows decoding resumes at the byte after a bad
// one.
TEST(Utf8, MalformedInputIsReplacedNeverDroppedOrOverread) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  const Case cases[] = {
      {bytes({0xC3}), u"\uFFFD"},                         // truncated at the end
      {bytes({0xE2, 0x82}), u"\uFFFD"},                   // truncated three-byte
      {bytes({0xF0, 0x9F, 0x98}), u"\uFFFD"},             // truncated four-byte
      {bytes({0x80, 0x41}), u"\uFFFDA"},                  // lone continuation
      {bytes({0xC3, 0x41}), u"\uFFFDA"},                  // lead without continuation keeps the A
      {bytes({0xC0, 0xAF}), u"\uFFFD\uFFFD"},             // overlong
      {bytes({0xED, 0xA0, 0x80}), u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {bytes({0xF4, 0x90, 0x80, 0x80}), u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {bytes({0xFF, 0xC3, 0xA9}), u"\uFFFD\u00E9"},
  };
  for (const auto& c : cases) {
    // PrintToString shows the input bytes in a failure message.
    EXPECT_EQ(Utf8ToWide(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(SanitizeUtf8(c.in), WideToUtf8(c.out)) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, RandomBytesDecodeWithinBounds) {
  // The fixed seed gives the same 2000 inputs on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 11 bytes, and every byte has its high bit set, so no input contains
    // ASCII.
    std::string s(rng() % 12, '\0');
    for (char& ch : s) ch = static_cast<char>(0x80 | (rng() & 0x7F));
    // Exact-size copy so that a read past the end shows under a sanitizer.
    std::vector<char> exact(s.begin(), s.end());
    std::u16string wide = Utf8ToWide(std::string_view(exact.data(), exact.size()));
    // Decoding never yields more UTF-16 units than input bytes: a four-byte sequence gives two
    // units, each bad byte one replacement.
    EXPECT_LE(wide.size(), s.size());
    std::string clean = SanitizeUtf8(s);
    // Sanitized text must be a fixed point and must survive a UTF-16 round trip unchanged.
    EXPECT_EQ(SanitizeUtf8(clean), clean);
    EXPECT_EQ(WideToUtf8(Utf8ToWide(clean)), clean);
  }
}

// DecodeCharInSet is fed the bytes gathered so far: decode_more asks for one more byte,
// decode_done sets c, decode_reject sets c to replacement_char.
TEST(Utf8, GrowingSequencesDecodeOneCharacterAtATime) {
  char32_t c = 0;
  const std::string e_acute = bytes({0xC3, 0xA9});
  EXPECT_EQ(DecodeCharInSet(e_acute.substr(0, 1), charset_utf8, c, false), decode_more);
  EXPECT_EQ(DecodeCharInSet(e_acute, charset_utf8, c, false), decode_done);
  EXPECT_EQ(c, U'\u00E9');
  const std::string smiley = bytes({0xF0, 0x9F, 0x98, 0x80});
  for (std::size_t n = 1; n < 4; ++n)
    EXPECT_EQ(DecodeCharInSet(smiley.substr(0, n), charset_utf8, c, false), decode_more) << n;
  EXPECT_EQ(DecodeCharInSet(smiley, charset_utf8, c, false), decode_done);
  EXPECT_EQ(c, U'\U0001F600');
  // A lead byte followed by a byte that cannot continue it is rejected at once instead of asking
  // for more.
  EXPECT_EQ(DecodeCharInSet(bytes({0xC3, 0x41}), charset_utf8, c, false), decode_reject);
  EXPECT_EQ(c, replacement_char);
}

TEST(Utf8, CaseInsensitiveComparison) {
  // Case is ignored beyond ASCII too; the sign of the result orders like strcmp, and an equal
  // prefix sorts the longer text after.
  EXPECT_EQ(CompareTextUtf8("Index", "INDEX"), 0);
  EXPECT_EQ(CompareTextUtf8("\xC3\x84rger \xD0\x96", "\xC3\xA4RGER \xD0\xB6"), 0);  // Ä/ä, Ж/ж
  EXPECT_LT(CompareTextUtf8("abc", "ABD"), 0);
  EXPECT_GT(CompareTextUtf8("abcd", "ABC"), 0);
}

// ---- Code pages -------------------------------------------------------------

TEST(CodePages, SingleAndDoubleByteTables) {
  // CP437 box drawing and CP1252's euro sign and C1 holes.
  EXPECT_EQ(CodePageToWide(bytes({0xC9, 0xCD, 0xBB, 0xB3}), 437), u"\u2554\u2550\u2557\u2502");
  // 0xC9 gives U+2554 as above, written in UTF-8 as E2 95 94; 0x82 is é in CP437.
  EXPECT_EQ(CodePageToUtf8(bytes({0xC9, 0x41, 0x82}), 437), "\xE2\x95\x94" "A\xC3\xA9");
  // 0x81 is one of CP1252's holes and passes through as U+0081 instead of becoming a replacement.
  EXPECT_EQ(CodePageToWide(bytes({0x80, 0x81, 0xE9}), 1252), u"\u20AC\u0081\u00E9");
  // A character the code page lacks is written as '?'.
  EXPECT_EQ(WideToCodePage(u"\u20AC\u00E9\u4E00", 1252), bytes({0x80, 0xE9, '?'}));
  // Shift-JIS: a lead byte and its trail byte; a lead byte cut off at the end.
  EXPECT_EQ(CodePageToWide(bytes({0x82, 0xA0, 0x41}), 932), u"\u3042A");
  // A lead byte with no trail byte decodes to U+FFFD rather than '?'.
  EXPECT_EQ(CodePageToWide(bytes({0x41, 0x82}), 932), u"A\uFFFD");
  EXPECT_EQ(WideToCodePage(u"\u3042", 932), bytes({0x82, 0xA0}));
  EXPECT_TRUE(IsValidCodePage(850));
  EXPECT_FALSE(IsValidCodePage(12345));
  // An invalid code page turns the whole input into a single '?', whatever its length.
  EXPECT_EQ(CodePageToWide("abc", 12345), u"?");
}

// kind_oem and kind_ansi take their code page from charset_settings(); here only the OEM page is
// set, and the ANSI page keeps its default, which maps these bytes as CP1252 does above.
TEST(CodePages, EncodingKindsFollowTheSettings) {
  charset_settings().oem_code_page = 437;
  EXPECT_EQ(ConvertTextEncoding("caf\xC3\xA9", kind_utf8, kind_oem), bytes({'c', 'a', 'f', 0x82}));
  EXPECT_EQ(ConvertTextEncoding(bytes({0x82}), kind_oem, kind_ansi), bytes({0xE9}));
  EXPECT_EQ(ConvertTextEncoding(bytes({0xE9}), kind_ansi, kind_oem), bytes({0x82}));
  EXPECT_EQ(ConvertTextEncoding(bytes({0x80}), kind_ansi, kind_utf8), "\xE2\x82\xAC");
  // kind_unchanged as the source passes the bytes through untouched, even an invalid byte and NUL;
  // as the target it does the same.
  EXPECT_EQ(ConvertTextEncoding(bytes({0xFF, 0x00}), kind_unchanged, kind_utf8), bytes({0xFF, 0x00}));
  EXPECT_EQ(ConvertTextEncoding("x", kind_ansi, kind_unchanged), "x");
  // The OEM code page is a setting (Cyrillic DOS here).
  charset_settings().oem_code_page = 866;
  EXPECT_EQ(OemToWide(bytes({0x80})), u"\u0410");
  charset_settings().ansi_code_page = 1251;
  EXPECT_EQ(AnsiToUtf8(bytes({0xC0})), "\xD0\x90");
  // Plain TEST without the fixture, so it restores the settings itself.
  charset_settings() = charset_settings_type{};
}

TEST(CodePages, LegacyFilesReadAsTheirUtf8Text) {
  const auto dir = test::fixture_dir() / "input";
  const std::string report = test::read_file(dir / "report_cp437.txt");
  const std::string report_utf8 = test::read_file(dir / "report_cp437.utf8.txt");
  // Both directions must give back the exact fixture files, so every byte in the legacy files has
  // a mapping back.
  EXPECT_EQ(ConvertTextEncoding(report, kind_oem, kind_utf8), report_utf8);
  EXPECT_EQ(ConvertTextEncoding(report_utf8, kind_utf8, kind_oem), report);
  EXPECT_EQ(Utf8ToWide(report_utf8), OemToWide(report));
  const std::string euro = test::read_file(dir / "euro_cp1252.txt");
  const std::string euro_utf8 = test::read_file(dir / "euro_cp1252.utf8.txt");
  EXPECT_EQ(ConvertTextEncoding(euro, kind_ansi, kind_utf8), euro_utf8);
  EXPECT_EQ(ConvertTextEncoding(euro_utf8, kind_utf8, kind_ansi), euro);
  // Passing the same set twice keeps the result from depending on which of the two sets a byte is
  // looked up in.
  cp_named_type g{CharsetIdByName("CP-437"), ""};
  EXPECT_EQ(DecodeTextInNamedSet(report, g, g), report_utf8);
  EXPECT_EQ(code_page_of_charset(255), 437);
  EXPECT_EQ(code_page_of_charset(177), 1255);
}

// ---- Set names and set decoding ---------------------------------------------

TEST(Sets, IdentifiersByName) {
  struct Case {
    const char* name;
    charset_id id;
  };
  // Names match without case; "CP-" yields the number only for a valid code page; ISO and
  // ISO-8859-1 share 0; an unknown name or ISO part gives -1.
  const Case cases[] = {
      {"UTF8", 0x40000},         {"ISO", 0},          {"ISO-8859-1", 0},       {"ISO-8859-5", 0x150000},
      {"ISO-8859-10", -1},       {"ISO-8859-15", 0x1B0000}, {"CP-1252", 1252}, {"CP-437", 437},
      {"CP-4711", -1},           {"CP-", -1},         {"USMARC", 0x60000},     {"usmarc", 0x60000},
      {"OEM", 0x70000},          {"DEC", 0x50000},    {"CUSTOM", 0x1A0000},    {"NONE", 0x10000},
      {"T160E", 0x20000},        {"CCCII", 0x30000},  {"ASCII", 0x1C0000},     {"KLINGON", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CharsetIdByName(c.name), c.id) << c.name;
}

// Each case decodes a whole text through one set and expects UTF-8; 65001 and charset_utf8 both
// replace a broken sequence.
TEST_F(CharsetTest, TextsDecodeThroughEverySetKind) {
  struct Case {
    charset_id id;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {1252, bytes({'a', 0x80, 0x0A}), "a\xE2\x82\xAC\n"},
      {charset_oem, bytes({0xC4, 0xC5}), "\xE2\x94\x80\xE2\x94\xBC"},       // CP437 default
      {0x150000, bytes({0xB0, 'x'}), "\xD0\x90x"},                            // ISO 8859-5 built in
      {charset_iso_8859_15, bytes({0xA4}), "\xE2\x82\xAC"},
      {charset_dec, bytes({0xD7}), "\xC5\x92"},                               // DEC: OE ligature
      {charset_ascii, "plain", "plain"},
      {charset_utf8, "\xC3\xA9" "a\xF0\x9F\x98\x80", "\xC3\xA9" "a\xF0\x9F\x98\x80"},
      {charset_utf8, bytes({0xC3, 'a'}), "\xEF\xBF\xBD" "a"},
      {65001, bytes({0xC3, 0xA9, 0xFF}), "\xC3\xA9\xEF\xBF\xBD"},  // "CP-65001" is UTF-8 too
      {charset_custom, bytes({0xA4, 0xE9}), "\xE2\x82\xAC\xC3\xA9"},          // fixture custom.uni
      {charset_usmarc, bytes({'a', 0xE2, 'e', 0xA1}), "a\xC3\xA9\xC5\x81"},  // MARC-8: acute + e, L stroke
  };
  for (const auto& c : cases) {
    cp_named_type g{c.id, ""};
    EXPECT_EQ(DecodeTextInNamedSet(c.in, g, g), c.out) << c.id;
  }
}

TEST_F(CharsetTest, UnknownSetsAndMissingTablesFailVisibly) {
  cp_named_type unknown{charset_unknown, ""};
  // Controls pass; everything else shows as the replacement character.
  EXPECT_EQ(DecodeTextInNamedSet("A\tb", unknown, unknown), "\xEF\xBF\xBD\t\xEF\xBF\xBD");
  charset_settings().table_folder = "/nonexistent";
  // Dropping the loaded tables makes the next lookup go to the missing folder.
  reset_uni_tables();
  cp_named_type cccii{charset_cccii, ""};
  // The four-byte CCCII code becomes one replacement character, and both failures are logged, the
  // bytes in hex.
  EXPECT_EQ(DecodeTextInNamedSet(bytes({0xC0, '1', '0', '1'}), cccii, cccii), "\xEF\xBF\xBD");
  bool logged_table = false, logged_char = false;
  for (const auto& line : log) {
    logged_table |= line == "Character table not found: cccii.uni";
    logged_char |= line.find("Character not translated: C0 31 30 31") != std::string::npos;
  }
  EXPECT_TRUE(logged_table);
  EXPECT_TRUE(logged_char);
}

TEST_F(CharsetTest, EuroByteOfTheJob) {
  // Only the configured byte changes: with the last argument true, 0xD5 decodes to the euro sign
  // in CP437 while 0xD4 keeps its CP437 meaning.
  shell::CommandParameters.euro_byte = 0xD5;
  char32_t c = 0;
  EXPECT_EQ(DecodeCharInSet(bytes({0xD5}), 437, c, true), decode_done);
  EXPECT_EQ(c, U'\u20AC');
  cp_named_type g{437, ""};
  EXPECT_EQ(DecodeTextInNamedSet(bytes({0xD5, 0xD4}), g, g), "\xE2\x82\xAC\xE2\x95\x98");
}

TEST(Sets, CodePageBytesWithoutCompletionArePassedBack) {
  char32_t c = 0;
  // A plain high byte is the caller's to pass; a C1 byte and a combining mark are characters.
  EXPECT_EQ(DecodeCharInSet(bytes({0xE9}), 1252, c, false), decode_reject);
  EXPECT_EQ(DecodeCharInSet(bytes({0xE9}), 1252, c, true), decode_done);
  EXPECT_EQ(c, U'\u00E9');
  EXPECT_EQ(DecodeCharInSet(bytes({0x80}), 1252, c, false), decode_done);
  EXPECT_EQ(DecodeCharInSet(bytes({0xEC}), 1258, c, false), decode_done);  // combining acute in CP1258
  EXPECT_EQ(c, U'\u0301');
  // 0x82 is a Shift-JIS lead byte, so more is asked for even with the last argument false.
  EXPECT_EQ(DecodeCharInSet(bytes({0x82}), 932, c, false), decode_more);
}

// A character with no direct code falls back to its base plus the mark; a mark the set lacks
// becomes '?'.
TEST_F(CharsetTest, EncodingCharacters) {
  struct Case {
    char32_t c;
    charset_id id;
    std::string out;
  };
  const Case cases[] = {
      {U'\U0001F600', charset_utf8, "\xF0\x9F\x98\x80"},
      {U'\u00E9', 1252, bytes({0xE9})},
      {U'\u0151', 1252, "o?"},                        // o with double acute: base, then a mark 1252 lacks
      {U'\u0151', 0x120000, bytes({0xF5})},           // ISO 8859-2 has it
      {U'\u00E9', charset_usmarc, bytes({0xE2, 'e'})},
      {U'\u0141', charset_usmarc, bytes({0xA1})},
      {U'\u00E9', charset_t160e, bytes({0xA7, 'e'})},
      {U'\u00B2', charset_t160e, bytes({0xAB, 0x32})},
      {U'\u4E00', charset_cccii, bytes({0xC0, '0', 'F', '0'})},
      {U'\u4E00', charset_unknown, bytes({0x00})},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeCharInSet(c.c, c.id, false), c.out) << std::hex << static_cast<std::uint32_t>(c.c);
  // With the last argument true, CCCII is written as three raw bytes instead of 0xC0 and three
  // digit characters: '0','F','0' stand for 0x21,0x30,0x21.
  EXPECT_EQ(EncodeCharInSet(U'\u4E00', charset_cccii, true), bytes({0x21, 0x30, 0x21}));
}

// ---- Tables -----------------------------------------------------------------

TEST(UniTables, FormatAndLookups) {
  // Numbers are hex with or without 0x: "42" gives code 0x42 and "3042" gives U+3042; text after
  // '#', blank lines and lines that are not two numbers are skipped.
  uni_table t = parse_uni_table(
      "# comment line\n\nnot a number\n0x41 0x0391  # alpha\n  42\t\t0x392\n0x8141 3042\nbad line\n0x41 0x9999\n");
  EXPECT_GE(t.capacity(), 101u);  // a bad count line gives room for 100 entries
  // Four entries are kept, the duplicate 0x41 included, though lookups return the first.
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(t.lookup(0x41), U'\u0391');  // the first entry of a code wins
  EXPECT_EQ(t.lookup(0x42), U'\u0392');
  EXPECT_EQ(t.lookup(0x43), no_char);
  EXPECT_EQ(t.reverse_lookup(U'\u3042'), 0x8141);
  EXPECT_EQ(t.reverse_lookup(U'x'), -1);
  // 0x81 is a lead byte because the table holds the two-byte code 0x8141.
  EXPECT_TRUE(t.is_lead(0x81));
  EXPECT_FALSE(t.is_lead(0x41));
  // Grows past its announced size.
  std::string many = "2\n";
  for (int i = 0; i < 150; ++i) many += std::to_string(100 + i) + " " + std::to_string(1000 + i) + "\n";
  // The announced count of 2 only sizes the table; all 150 entries are kept.
  EXPECT_EQ(parse_uni_table(many).size(), 150u);
  // A missing file gives no value rather than an empty table.
  EXPECT_FALSE(LoadUniTable("/nonexistent/x.uni").has_value());
}

TEST_F(CharsetTest, TableFilesOverrideBuiltInTablesAndNamesStayInTheFolder) {
  test::TempDir dir;
  // A usmarc.uni in the folder replaces the built-in MARC-8 table after reset_uni_tables.
  test::write_file(dir / "usmarc.uni", "1\n0xA1 0x263A\n");
  charset_settings().table_folder = dir.path().string();
  reset_uni_tables();
  EXPECT_EQ(DecodeUsmarcSequence(bytes({0xA1})), U'\u263A');
  char32_t c = 0;
  // A table name with a path part is refused, so the lookup never leaves the folder.
  EXPECT_EQ(DecodeInNamedTable("../usmarc", bytes({0xA1}), c), decode_reject);
}

TEST_F(CharsetTest, NamedAndJobTablesDecodeTwoByteCodes) {
  char32_t c = 0;
  // The fixture custom table holds the two-byte code 0x8141, so 0x81 alone asks for more.
  EXPECT_EQ(DecodeInNamedTable("custom", bytes({0x81}), c), decode_more);
  EXPECT_EQ(DecodeInNamedTable("custom", bytes({0x81, 0x41}), c), decode_done);
  EXPECT_EQ(c, U'\u3042');
  // charset_job_table1 decodes through the table named by this job parameter.
  shell::CommandParameters.translation_table1 = "custom";
  EXPECT_EQ(DecodeCharInSet(bytes({0xA4}), charset_job_table1, c, true), decode_done);
  EXPECT_EQ(c, U'\u20AC');
  EXPECT_EQ(DecodeCharInSet(bytes({0xA4}), charset_named_table, c, true), decode_reject);  // no second table
}

// ---- MARC-8, T160E, CCCII ---------------------------------------------------

TEST_F(CharsetTest, Marc8DiacriticsComposeWithTheirBase) {
  struct Case {
    std::string in;
    char32_t out;
  };
  // MARC-8 diacritic bytes come before their base letter, and several marks can stack on one base.
  const Case cases[] = {
      {bytes({0xE2, 'e'}), U'\u00E9'},        // acute + e
      {bytes({0xF0, 'c'}), U'\u00E7'},        // cedilla + c
      {bytes({0xF2, 0xE3, 'e'}), U'\u1EC7'},  // dot below, circumflex + e
      {bytes({0xE8, 0xB2}), U'\u00F8'},       // umlaut over o with stroke: no such character
      {bytes({0xA5}), U'\u00C6'},
      {bytes({0xC8}), U'\u20AC'},
  };
  for (const auto& c : cases) {
    char32_t got = DecodeUsmarcSequence(c.in);
    // A base and mark with no precomposed character get a private character, which
    // CharToEntityText expands back into the pair.
    if (c.in == bytes({0xE8, 0xB2})) {
      EXPECT_GE(got, 0xE900u) << "a private character stands for the pair";
      EXPECT_EQ(CharToEntityText(static_cast<char16_t>(got)), u"\u00F8\u0308");
    } else {
      EXPECT_EQ(got, c.out) << testing::PrintToString(c.in);
    }
  }
  // What EncodeUsmarc writes decodes to the same character.
  for (char32_t ch : {U'\u00E9', U'\u1EA5', U'\u1EC7', U'\u01D6', U'\u00E7', U'\u0141', U'\u1E69'}) {
    std::string marc = EncodeUsmarc(ch);
    EXPECT_EQ(DecodeUsmarcSequence(marc), ch) << testing::PrintToString(marc);
  }
  char32_t c = 0;
  EXPECT_EQ(DecodeCharInSet(bytes({0xE2}), charset_usmarc, c, false), decode_more);
  // A run of five marks with no base is rejected rather than asking for more.
  EXPECT_EQ(DecodeCharInSet(bytes({0xE2, 0xE3, 0xE4, 0xE5, 0xE6}), charset_usmarc, c, false), decode_reject);
}

TEST_F(CharsetTest, Marc8GraphicSetsBuiltIn) {
  // The named ANSEL table is the first set and MARC-8 the second; these ASCII-range bytes decode
  // through the named graphic set.
  auto decode = [](const char* table, std::string in) {
    cp_named_type g0{charset_named_table, table}, g1{charset_usmarc, ""};
    return DecodeTextInNamedSet(in, g0, g1);
  };
  EXPECT_EQ(decode("ansel_cyrillic", "ABC Q"), "\xD0\xB0\xD0\xB1\xD1\x86 \xD1\x8F");  // а б ц space я
  EXPECT_EQ(decode("ansel_greek", "abc"), "\xCE\xB1\xCE\xB2\xCE\xB3");
  EXPECT_EQ(decode("ansel_subscript", "2"), "\xE2\x82\x82");
  EXPECT_EQ(decode("ansel_superscript", "2"), "\xC2\xB2");
  EXPECT_EQ(decode("ansel_hebrew", "`z1"), "\xD7\x90\xD7\xAA" "1");  // alef, tav, digit
  EXPECT_EQ(decode("ansel_arabic", "A,"), "\xD8\xA1\xD8\x8C");       // hamza, Arabic comma
  // A set without a table shows the replacement character.
  EXPECT_EQ(decode("ansel_basic_greek", "a"), "\xEF\xBF\xBD");
}

TEST_F(CharsetTest, T160eAndCccii) {
  char32_t c = 0;
  const std::string seq = "\x1B[1;65_";
  // Every proper prefix of the escape sequence asks for more; only the full sequence yields the
  // character.
  for (std::size_t n = 1; n < seq.size(); ++n)
    EXPECT_EQ(DecodeCharInSet(seq.substr(0, n), charset_t160e, c, false), decode_more) << n;
  EXPECT_EQ(DecodeCharInSet(seq, charset_t160e, c, false), decode_done);
  EXPECT_EQ(c, U'\u0141');
  // A wrong final byte, or a plain byte outside a sequence, is rejected.
  EXPECT_EQ(DecodeCharInSet("\x1B[1x", charset_t160e, c, false), decode_reject);
  EXPECT_EQ(DecodeCharInSet("A", charset_t160e, c, false), decode_reject);

  // Digit characters map to 0x21 to 0x5E: '0'-'9' to 0x21-0x2A, 'A'-'Z' to 0x2B-0x44, 'a'-'z' to
  // 0x45-0x5E, so 'a' is 0x45.
  EXPECT_EQ(CcciiDigitValue('0'), 0x21);
  EXPECT_EQ(CcciiDigitValue('a'), 0x45);
  // Value and character are inverse over all 62 values.
  for (int v = 0x21; v <= 0x5E; ++v) EXPECT_EQ(CcciiDigitValue(CcciiDigitChar(v)), v);
  EXPECT_EQ(CcciiToUnicode(0x21, 0x30, 0x21, false), U'\u4E00');
  EXPECT_EQ(CcciiToUnicode(0x2D, 0x30, 0x21, false), U'\u4E00');  // a variant layer two layers up
  EXPECT_EQ(CcciiToUnicode(0x21, 0x30, 0x22, false), no_char);
  // '0','F','A' give 0x21,0x30,0x2B, which maps to U+4E01.
  EXPECT_EQ(DecodeCharInSet(bytes({0xC0, '0', 'F', 'A'}), charset_cccii, c, false), decode_done);
  EXPECT_EQ(c, U'\u4E01');
  // The raw form takes three bytes directly; two ask for more.
  EXPECT_EQ(DecodeCharInSet(bytes({0x21, 0x30}), charset_cccii_raw, c, false), decode_more);
  EXPECT_EQ(DecodeCharInSet(bytes({0x22, 0x4F, 0x28}), charset_cccii_raw, c, false), decode_done);
  EXPECT_EQ(c, U'\u5B57');
}

// ---- Compositions and fixed tables ------------------------------------------

TEST(Compositions, DecomposeComposeAndPrivatePairs) {
  // CharToEntityText splits a precomposed character into base and combining mark; CharByEntityName
  // goes the other way.
  EXPECT_EQ(CharToEntityText(u'\u00E9'), u"e\u0301");
  EXPECT_EQ(CharToEntityText(u'x'), u"x");
  EXPECT_EQ(CharByEntityName(u"<\u0338", false), u'\u226E');
  // With the flag true an unknown pair gets a private character; with it false the result is
  // U+FFFF.
  EXPECT_EQ(CharByEntityName(u"q\u0303", true), u'\uE803');
  EXPECT_EQ(CharByEntityName(u"q\u0303", false), u'\uFFFF');
  char16_t first = CharByEntityName(u"z\u0324", true);
  EXPECT_GE(first, u'\uE900');
  // Asking again for the same pair returns the same private character.
  EXPECT_EQ(CharByEntityName(u"z\u0324", true), first);
  EXPECT_EQ(CharToEntityText(first), u"z\u0324");
  // Each base composes with the mark after it; the second acute after á stays, and q with
  // diaeresis has no precomposed form.
  EXPECT_EQ(ComposeCharPairs(u"e\u0301a\u0301\u0301q\u0308"), u"\u00E9\u00E1\u0301q\u0308");
  // Composing starts from an already precomposed base: ê with dot below becomes ệ.
  EXPECT_EQ(ComposeCharPairs(u"\u00EA\u0323"), u"\u1EC7");
}

TEST(Compositions, DiacriticsSymbolFontAndVariants) {
  // The mapping runs both ways between combining and spacing forms; a letter gives U+FFFF.
  EXPECT_EQ(SpacingDiacriticOf(u'\u0301'), u'\u00B4');
  EXPECT_EQ(SpacingDiacriticOf(u'\u00B4'), u'\u0301');
  EXPECT_EQ(SpacingDiacriticOf(u'\u0313'), u'\u02BC');
  EXPECT_EQ(SpacingDiacriticOf(u'a'), u'\uFFFF');
  EXPECT_EQ(SymbolFontByteOf(u'\u03B1'), 0x61);
  EXPECT_EQ(SymbolFontByteOf(u'\u0391'), 0x41);
  EXPECT_EQ(SymbolFontByteOf(u'\u3009'), 241);
  EXPECT_EQ(SymbolFontByteOf(u'\u220B'), 39);
  // Characters outside the symbol font give 32.
  EXPECT_EQ(SymbolFontByteOf(u'A'), 32);
  EXPECT_EQ(SymbolFontByteOf(u'\u4E00'), 32);
  char_ranges symbol = SymbolFontRanges();
  EXPECT_TRUE(CharInRanges(U'\u2329', symbol));
  EXPECT_FALSE(CharInRanges(U'A', symbol));

  std::string data = "[\\]~#";
  int cp = 0;
  // Variant 5 rewrites the bracket, backslash, closing bracket and tilde bytes, leaves '#', and
  // reports code page 1252 through cp.
  ApplyNationalVariant(std::span<char>(data.data(), data.size()), 5, cp, false);
  EXPECT_EQ(data, bytes({0xC4, 0xD6, 0xDC, 0xDF, '#'}));
  EXPECT_EQ(cp, 1252);
  data = "[";
  ApplyNationalVariant(std::span<char>(data.data(), data.size()), 5, cp, true);
  EXPECT_EQ(data, bytes({0x8E}));  // A umlaut in CP437
  data = "[\\]";
  // Variant 0 leaves the data as it is.
  ApplyNationalVariant(std::span<char>(data.data(), data.size()), 0, cp, false);
  EXPECT_EQ(data, "[\\]");
  EXPECT_TRUE(PrivateCharFontCode(u'\uE8BD'));
  EXPECT_FALSE(PrivateCharFontCode(u'\uE8C8'));
}

TEST(Compositions, RangeLists) {
  char_ranges list;
  // The order of insertion does not matter: AddToRanges keeps the list sorted and merges
  // neighbours.
  for (char32_t c : {U'd', U'b', U'c', U'x', U'a', char32_t(0x1D401), char32_t(0x1D400)}) AddToRanges(list, c);
  // Touching ranges merge: a-d, x, and one above the basic plane.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (char_range{U'a', U'd'}));
  EXPECT_EQ(list[2], (char_range{0x1D400, 0x1D401}));
  EXPECT_TRUE(CharInRanges(U'd', list));
  EXPECT_TRUE(CharInRanges(U'x', list));
  EXPECT_FALSE(CharInRanges(U'e', list));
  EXPECT_FALSE(CharInRanges(U' ', list));  // below the first range
  EXPECT_FALSE(CharInRanges(U'a', char_ranges{}));
  EXPECT_TRUE(CharInRanges(0x1D400, list));
  EXPECT_FALSE(CharInRanges(0x1D402, list));
  // UTF-16 text: a surrogate pair counts as its two units.
  EXPECT_EQ(TextInRanges(u"ab\U0001D400x?", list), 5u);
  // A lone high surrogate ends the count like a character outside the list.
  EXPECT_EQ(TextInRanges(u"ab\xD835", list), 2u);  // a lone high surrogate
  EXPECT_TRUE(CharInRanges(U'\u0301', CombiningMarks()));
  EXPECT_TRUE(CharInRanges(U'\uFE22', CombiningMarks()));
  EXPECT_FALSE(CharInRanges(U'a', CombiningMarks()));
  EXPECT_TRUE(CharInRanges(U'\u0308', AboveMarks()));
  EXPECT_FALSE(CharInRanges(U'\u0323', AboveMarks()));
}

}  // namespace
}  // namespace tessara::input
