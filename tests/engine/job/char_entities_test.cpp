/*
 * Checks EntityToChar, which turns an entity's name or number (with or without its leading "&")
 * into a character, and on failure returns false and leaves zero in its output.
 */
#include "engine/job/char_entities.h"

#include <gtest/gtest.h>

namespace tessara::job {
namespace {

TEST(CharEntities, NamesAndNumbers) {
  struct {
    const char* text;
    char32_t expected;
  } cases[] = {
      {"&amp", 38},      {"lt", 60},           {"euro", 0x20AC},   {"Euro", 0x20AC},  {"nbsp", 0xA0},
      {"yuml", 0xFF},    {"Yuml", 0x178},      {"AElig", 0xC6},    {"fnof", 0x192},   {"omega", 0x3C9},
      {"diams", 0x2666}, {"rsaquo", 0x203A},   {"#65", 65},        {"#D65", 65},      {"#x41", 65},
      {"#H2665", 0x2665}, {"#150", 0x2013},    {"#x96", 0x2013},   {"#128512", 0x1F600},
      {"#xD800", 0xFFFD}, {"#57343", 0xFFFD},
  };
  for (const auto& c : cases) {
    // Starts at 1 so that a call that succeeds without writing its output shows up as a mismatch.
    char32_t got = 1;
    EXPECT_TRUE(EntityToChar(c.text, got)) << c.text;
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(CharEntities, UnknownAndUnsafeValuesFail) {
  for (const char* bad : {"", "&", "AMP", "nosuch", "#", "#0", "#12a", "#xZZ", "#x110000",
                          "#99999999999999999999"}) {
    // Starts at 7 so that the zero check proves a failing call clears the output.
    char32_t got = 7;
    EXPECT_FALSE(EntityToChar(bad, got)) << bad;
    EXPECT_EQ(got, 0u) << bad;
  }
}

}  // namespace
}  // namespace tessara::job
