// PAGESIZE parameters: paper, bin and media names or codes as per-page
// lists, duplex, copies, collation, orientation and offsets.
#include <gtest/gtest.h>

#include "engine/markup/ztml.h"

namespace tessara::markup {
namespace {

// Each test gets a fresh reader, and values persist across set() calls within a test.
class PageParams : public ::testing::Test {
 protected:
  // Feeds one NAME=value text as though it stood in a PAGESIZE tag.
  void set(std::string_view parameter) { reader.ProcessTagParameters(parameter, t_pagesize); }
  job::zt_job job;
  ztml reader{job};
};

TEST_F(PageParams, NamesAndCodesMakePerPageLists) {
  struct {
    const char* parameter;
    // A pointer to member, so one table checks the bin, paper, media, copies and collate patterns
    // alike.
    usage_pattern ztml::*field;
    std::vector<int32_t> values;
    bool repeat;
  } cases[] = {
      {"BIN=UPPER,MANUAL", &ztml::BinPattern, {1, 4}, true},
      {"BIN=MANUAL,UPPER,CONTINUE", &ztml::BinPattern, {4, 1}, false},
      {"BIN=\"ENVELOPE MANUAL,cassette\"", &ztml::BinPattern, {6, 14}, true},
      {"BIN=260,2", &ztml::BinPattern, {260, 2}, true},
      {"PAPER=A4,legal", &ztml::PaperPattern, {9, 5}, true},
      {"PAPER=NOSUCHPAPER", &ztml::PaperPattern, {1}, true},  // the first code of the list
      {"MEDIA=GLOSSY,CONTINUE", &ztml::MediaPattern, {3}, false},
      {"COPIES=1,3", &ztml::CopiesPattern, {1, 3}, true},
      {"COLLATE=ON,OFF,CONTINUE", &ztml::CollatePattern, {1, 0}, false},
  };
  // Cases run in order on one reader; the exact expectations show that a parameter replaces its
  // pattern rather than adding to it.
  for (const auto& c : cases) {
    set(c.parameter);
    const usage_pattern& p = reader.*c.field;
    EXPECT_EQ(p.values, c.values) << c.parameter;
    EXPECT_EQ(p.repeat, c.repeat) << c.parameter;
  }
  EXPECT_EQ(reader.PaperText, "NOSUCHPAPER");
  // After CONTINUE the last value holds for every later page.
  set("BIN=MANUAL,UPPER,CONTINUE");
  std::vector<int32_t> pages;
  // Four calls stand for four pages: the two listed values, then the last one twice.
  for (int i = 0; i < 4; ++i) pages.push_back(NextPatternValue(reader.BinPattern));
  EXPECT_EQ(pages, (std::vector<int32_t>{4, 1, 1, 1}));
}

TEST(NamedPatterns, ThePrintersNamesWinAndUnknownNamesAreReported) {
  const named_codes list{{"UPPER", "LOWER", "Tray 3", "upper"}, {1, 2, 258, 259}};
  usage_pattern p;
  std::vector<std::string> unknown;
  // UPPER gets 259, the code of the later "upper", not 1. Nowhere is reported and takes 1, the
  // list's first code.
  ParseNamedPattern(p, "\"Tray 3,UPPER,Nowhere\"", list, &unknown);
  EXPECT_EQ(p.values, (std::vector<int32_t>{258, 259, 1}));
  EXPECT_EQ(unknown, (std::vector<std::string>{"Nowhere"}));
}

TEST_F(PageParams, DuplexOrientationAndOffsets) {
  struct {
    const char* parameter;
    int32_t duplex, orientation;
  } cases[] = {{"DUPLEX=TOP", 5, -1},           {"DUPLEX=off", 1, -1},        {"DUPLEX=SIDEWAYS", 1, -1},
               {"ORIENTATION=\"1\"", 1, -1},     {"ORIENTATION=LANDSCAPE", 1, 1}, {"ORIENTATION=0", 1, 0}};
  // State carries over: duplex stays 1 through the ORIENTATION cases, a quoted "1" leaves
  // orientation at -1, and LANDSCAPE sets 1.
  for (const auto& c : cases) {
    set(c.parameter);
    EXPECT_EQ(reader.DuplexMode, c.duplex) << c.parameter;
    EXPECT_EQ(job.PageOrientation, c.orientation) << c.parameter;
  }
  // At 720, 0.5in becomes 360; a bare -10 is kept as it is.
  job.MarkupResolution = 720;
  set("OFFSETX=0.5in");
  set("OFFSETY=-10");
  EXPECT_DOUBLE_EQ(reader.PageOffsetX, 360);
  EXPECT_DOUBLE_EQ(reader.PageOffsetY, -10);
  set("X=210mm");  // tenths of a millimetre
  // 210mm gives 2100 whatever the 720 resolution.
  EXPECT_EQ(reader.CustomPaperWidth, 2100);
}

}  // namespace
}  // namespace tessara::markup
