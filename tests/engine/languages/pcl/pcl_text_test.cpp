#include "engine/languages/pcl/pcl_text.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/languages/pcl/pcl_symbols.h"

using namespace tessara::pcl;

namespace {

std::int32_t set(const char* name) {
  const std::string n(name);
  return *DesignatedSymbolSet(n.substr(0, n.size() - 1), n.back());
}

}  // namespace

TEST(PclSymbolSets, CodePointsOfEachSet) {
  struct row { const char* set; std::string bytes; const char* utf8; };
  for (const row& r : {
           row{"8U", "It's", "It\u2019s"},          // Roman-8: typographic apostrophe
           row{"8U", "\xa1\xaf\xbb\xfc", "\u00c0\u00a3\u00a3\u25a0"},
           row{"8U", "\xa9\xff", "\u02cb "},        // chart: 0xA9 grave accent, 0xFF blank
           row{"8U", "\x85", ""},                  // C1 dropped
           row{"10U", "\x85\x01\x7f", "\u00e0\u263a\u2302"},
           row{"9U", "\x85", " "},                 // the 9U rule blanks the 1252 extras
           row{"19U", "\x85", "\u2026"},
           row{"12U", "\x9b", "\u00f8"},          // PC-850
           row{"0N", "\xe9", "\u00e9"},
           row{"2N", "\xa1", "\u0104"},
           row{"6N", "\xa1", "\u0104"},
           row{"12J", "\x80", "\u00c4"},          // Macintosh
           row{"9T", "\x9e", "\u015e"},           // PC Turkish
           row{"11U", "\x9b", "\u00f8"},          // PC-8 Danish/Norwegian
           row{"1G", "[\\]{|}~@", "\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00df\u00a7"},
           row{"1E", "#", "\u00a3"},
           row{"1U", "<^~\xa5", "\u2017\u00a9\u2122 "},  // Legal
           row{"0O", "_`~", "\u2442\u2441\u2440"},        // OCR-A
           row{"19M", "\xf0", "\u20ac"},
           row{"2K", ":;", "\u2448\u2446"},
           row{"0B", "lmqx", "\u250c\u2514\u2500\u2502"},  // Line Draw
           row{"10L", "!H\xac", "\u2701\u2605\u2460"},     // ITC Zapf Dingbats
           row{"14L", "u", "\u25c6"},
           row{"579L", "J\xfc", "\u263a\u2714"},           // Wingdings, without its face
           row{"5M", "aW\xa5\xf2", "\u03b1\u03a9\u221e\u222b"},  // PS Math: Adobe's Symbol layout
           row{"5M", "\xd2\xd4", "\u00ae\u2122"},        // the serif signs Adobe keeps in private use
           row{"5M", "`\xe6\x85", "  "},                  // bracket pieces blank, C1 dropped
           row{"10J", "It's\xe8\xfb", "It\u2019s\u0141\u00df"},  // PS Text: Roman-8 rule, Adobe's upper half
           row{"10J", "\xae\xd2", "\ufb01 "},             // a ligature; a blank where the chart has none
       })
    EXPECT_EQ(MapPclText(r.bytes, set(r.set), false), r.utf8) << r.set << " " << r.bytes;
}

TEST(PclSymbolSets, ControlBytesNeverPassThrough) {
  // Transparent data shows controls; whatever the set, no byte below 0x20,
  // no DEL and no 0x1A (the markup's tag marker) comes out.
  EXPECT_EQ(MapPclText("\x01", set("8U"), true), " ");
  EXPECT_EQ(MapPclText("\x01", set("8U"), false), "");
  for (std::int32_t i = 0; i < kSymbolSetCount; ++i) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (bool show : {false, true}) {
      const std::string out = MapPclText(all, i, show);
      for (char c : out) {
        const auto b = static_cast<unsigned char>(c);
        ASSERT_TRUE(b >= 0x20 && b != 0x7F) << "set index " << i << " gave byte " << int(b);
      }
    }
  }
  EXPECT_EQ(MapPclText("a\x1a<b>", set("8Q"), false), "a<b>");
}

TEST(PclSymbolSets, StreamNamesCannotBecomeMarkup) {
  const std::string attack = "\"><ATTACH SRC=\"secret.txt\">\x1a<x>";
  EXPECT_EQ(SafePclAttributeValue(attack), "ATTACH SRC=secret.txtx");
  EXPECT_EQ(EscapePclMarkupText(attack), "&quot;&gt;&lt;ATTACH SRC=&quot;secret.txt&quot;&gt;&lt;x&gt;");
  EXPECT_EQ(SafePclAttributeValue(std::string(300, 'a')).size(), 255u);
  EXPECT_EQ(SafePclAttributeValue("\u00e9\u00e9", 3), "\u00e9");  // never half a character
}
