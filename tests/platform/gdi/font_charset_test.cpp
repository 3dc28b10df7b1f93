// Charsets to code pages and the single-byte text decoding behind them.
#include <gtest/gtest.h>

#include "platform/gdi/charset.h"
#include "platform/gdi/font_types.h"

namespace tessara::gdi {
namespace {

TEST(Charset, CodePages) {
  const std::pair<std::uint8_t, int> cases[] = {
      {0, 1252},   {1, 1252},   {128, 932},  {129, 949},  {134, 936},  {136, 950},  {161, 1253},
      {162, 1254}, {177, 1255}, {178, 1256}, {186, 1257}, {204, 1251}, {222, 874},  {238, 1250},
      {2, cp_symbol}, {255, 437}};
  for (auto [cs, cp] : cases) EXPECT_EQ(code_page_of_charset(cs), cp) << int(cs);
  set_oem_code_page(850);
  EXPECT_EQ(code_page_of_charset(charset::oem), 850);
  set_oem_code_page(437);
}

TEST(Charset, DecodesSingleAndDoubleBytePages) {
  struct Case {
    std::string bytes;
    int cp;
    std::u16string text;
  } cases[] = {
      {"\x80\x93\xE9\x81", 1252, u"\u20AC\u201C\u00E9\u0081"},  // unassigned 0x81 keeps its value
      {"\xE0\xF9", 1255, u"\u05D0\u05E9"},                        // Hebrew alef, shin
      {"\xC7\xE1", 1256, u"\u0627\u0644"},                        // Arabic alef, lam
      {"\xC6\xE4", 1251, u"\u0416\u0434"},
      {"\xB3\xA2", 437, u"\u2502\u00F3"},                         // OEM box drawing
      {"\xA1", 874, u"\u0E01"},
      {"A\x82\xA0", 932, u"A\u3042"},                             // Shift-JIS hiragana a
      {"\xD6\xD0", 936, u"\u4E2D"},
      {"\xA4\xA4", 950, u"\u4E2D"},
      {"\xB0\xA1", 949, u"\uAC00"},
      {"A\x82", 932, u"A\uFFFD"},                                 // lead byte without trail
      {"\x41\xFF", cp_symbol, u"\uF041\uF0FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_bytes(c.bytes, c.cp), c.text) << c.cp;
    if (c.text.find(u'\uFFFD') == std::u16string::npos && c.cp != 1252) {
      std::size_t lost = 99;
      EXPECT_EQ(encode_bytes(c.text, c.cp, &lost), c.bytes) << c.cp;
      EXPECT_EQ(lost, 0u);
    }
  }
}

TEST(Charset, EncodeMarksLostCharacters) {
  std::size_t lost = 0;
  EXPECT_EQ(encode_bytes(u"a\u05D0b", 1252, &lost), "a?b");
  EXPECT_EQ(lost, 1u);
  EXPECT_EQ(encode_bytes(u"\u05D0\u4E2D", 1255, &lost), "\xE0?");
  EXPECT_EQ(lost, 1u);
  // An unknown page falls back to 1252 instead of failing.
  EXPECT_EQ(decode_bytes("\x80", 99999), u"\u20AC");
}

}  // namespace
}  // namespace tessara::gdi
