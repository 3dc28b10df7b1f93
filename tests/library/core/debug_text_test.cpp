// The library's debug text keeps the newest lines within its bound, whole.
#include <gtest/gtest.h>

#include "library/library_state.h"

namespace tessara::library {
namespace {

TEST(DebugText, KeepsTheNewestMegabyteInWholeLines) {
  const std::string line(999, 'x');
  for (int i = 0; i < 1500; ++i) CollectDebugText("line " + std::to_string(i) + " " + line);
  const std::string& text = LibraryDebugText();
  EXPECT_LE(text.size(), kLibraryDebugTextLimit);
  EXPECT_GT(text.size(), kLibraryDebugTextLimit - 2000);
  EXPECT_EQ(text.rfind("line 0 ", 0), std::string::npos);
  EXPECT_EQ(text.rfind("line ", 0), 0u) << "the text starts with a whole line";
  EXPECT_NE(text.find("line 1499 "), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  // A message of several lines becomes CR LF lines.
  CollectDebugText("first\nsecond");
  EXPECT_EQ(text.substr(text.size() - 15), "first\r\nsecond\r\n");
}

TEST(DebugText, ItemsOfASettingsText) {
  const auto items = SplitItems("ignored?Server=mail?PORT=25??flag?key=a=b");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"server", "mail"}, {"port", "25"}, {"flag", ""}, {"key", "a=b"}};
  EXPECT_EQ(items, expected);
  EXPECT_EQ(SplitItems("no items"), (std::vector<std::pair<std::string, std::string>>{}));
  for (const char* on : {"ON", "true", "maybe", ""}) EXPECT_TRUE(ItemFlag(on)) << on;
  for (const char* off : {"OFF", "False"}) EXPECT_FALSE(ItemFlag(off)) << off;
}

}  // namespace
}  // namespace tessara::library
