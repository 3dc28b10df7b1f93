// Field lists, hexadecimal and number parsing, byte searches.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/shell/util.h"

namespace tessara::shell {
namespace {

TEST(Util, Fields) {
  EXPECT_EQ(CountFields("", ','), 0);
  EXPECT_EQ(CountFields("a,,b", ','), 3);
  EXPECT_EQ(ExtractField("a,,b", 1, ','), "a");
  EXPECT_EQ(ExtractField("a,,b", 2, ','), "");
  EXPECT_EQ(ExtractField("a,,b", 3, ','), "b");
  EXPECT_EQ(ExtractField("a,,b", 4, ','), "");
  EXPECT_EQ(ExtractField("a,,b", 0, ','), "");
  std::string v;
  EXPECT_TRUE(GetListValue("KEY", "a=1?key=two=three?b=", v, '?'));
  EXPECT_EQ(v, "two");
  EXPECT_TRUE(GetListValue("b", "a=1?key=two=three?b=", v, '?'));
  EXPECT_EQ(v, "");
  EXPECT_FALSE(GetListValue("c", "a=1?c", v, '?'));
}

TEST(Util, TextChecks) {
  EXPECT_EQ(TrimLeadingBlanks(std::string("\xEF\xBB\xBF\xEF\xBB\xBF\t\r\n\f\b \0x y", 16)), "x y");
  EXPECT_EQ(MakePrintable(std::string("A\x01" "B\xff", 4)), "A[01]B[FF]");
  EXPECT_TRUE(ExtensionInFilter(".ZT", "Text (*.txt)|*.TXT;*.ZT|All|*.*"));
  EXPECT_FALSE(ExtensionInFilter(".txt2", "Text (*.txt)|*.TXT;*.ZT"));
  EXPECT_FALSE(ExtensionInFilter(".txt)", "Text (*.txt)|*.TXT"));  // descriptions are not patterns
  EXPECT_TRUE(IsHexText("0aFf"));
  EXPECT_FALSE(IsHexText("0aF"));
  EXPECT_FALSE(IsHexText("0g"));
  EXPECT_TRUE(IsAllDigits(""));
  EXPECT_FALSE(IsAllDigits("1a"));
  EXPECT_TRUE(AllCharsInSet("abba", "ab"));
  EXPECT_TRUE(IsBlankShortString("   "));
}

TEST(Util, HexAndOctal) {
  EXPECT_EQ(HexToInt("1g"), 32);  // no validation: g counts 71 - 55
  EXPECT_EQ(HexToInt("ff"), 255);
  EXPECT_EQ(OctalToInt("101"), 65);
  EXPECT_EQ(ByteToHex(0xA5), "A5");
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(BytesToHex(bytes), "05040302");
  EXPECT_EQ(HexPairsToBytes("41424"), "AB");
  EXPECT_EQ(BytesToHexText("AB\xff"), "4142FF");
}

TEST(Util, NumberParsing) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"12", 12}, {" -7 ", -7}, {"+3", 3}, {"$1F", 31}, {"0x10", 16}, {"0X10", 16},
      {"", std::nullopt}, {"12a", std::nullopt}, {"a", std::nullopt}, {"$", std::nullopt},
      {"1.5", std::nullopt}, {"99999999999999999999", std::nullopt}, {"%d", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_integer(c.text), c.want) << c.text;
  EXPECT_EQ(parse_int32("4294967295"), -1);
  EXPECT_EQ(parse_int32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_real("7.25"), 7.25);
  EXPECT_EQ(parse_real("-3"), -3.0);
  EXPECT_EQ(parse_real("7,25"), std::nullopt);
  EXPECT_EQ(parse_real("nan"), std::nullopt);
  EXPECT_EQ(zero_padded(7, 4), "0007");
  EXPECT_EQ(zero_padded(12345, 4), "12345");
  EXPECT_EQ(FloatToTextTrim(2.5, 10, 3), "2.5");
  EXPECT_EQ(FloatToTextTrim(2.0, 10, 2), "2.0");
  EXPECT_EQ(FloatToTextTrim(2.0, 10, 0), "2");
}

TEST(Util, ByteSearches) {
  const std::uint8_t buf[] = {3, 9, 3, 200};
  EXPECT_EQ(IndexOfByte({}, 1), 0u);
  EXPECT_EQ(IndexOfByte(buf, 3), 0u);
  EXPECT_EQ(IndexOfByte(buf, 7), 4u);
  EXPECT_EQ(IndexOfByteAbove(buf, 5), 1u);
  EXPECT_EQ(IndexOfByteAbove(buf, 200), 5u);
  const std::uint8_t other[] = {3, 9, 4};
  EXPECT_EQ(CompareBytes(buf, other, 3), -1);
  EXPECT_EQ(CompareBytes(buf, other, 2), 0);
}

TEST(Util, Paths) {
  std::string folder, name, ext;
  SplitPath("/a/b/report.final.pdf", &folder, &name, &ext);
  EXPECT_EQ(folder, "/a/b/");
  EXPECT_EQ(name, "report.final");
  EXPECT_EQ(ext, ".pdf");
  SplitPath("/a/.profile", &folder, &name, &ext);
  EXPECT_EQ(name, ".profile");
  EXPECT_EQ(ext, "");
  SplitPath("plain", &folder, &name, &ext);
  EXPECT_EQ(folder, "");
  EXPECT_EQ(name, "plain");
}

TEST(Util, UtcOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no daylight time
  EXPECT_EQ(GetUtcOffsetMinutes(false), 120);
  EXPECT_EQ(GetUtcOffsetMinutes(true), 120);
  ::setenv("TZ", "ABC+5:30", 1);
  EXPECT_EQ(GetUtcOffsetMinutes(true), -330);
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
}

}  // namespace
}  // namespace tessara::shell
