/*
 * Checks how zt_job turns length strings into markup units (units, percentages, page edges, line
 * counts) and how wide fixed-pitch text is.
 */
#include <gtest/gtest.h>

#include "engine/job/zt_job.h"

namespace tessara::job {
namespace {

constexpr int kMarkupDots = 1;  // the markup resolution as default unit

TEST(Measures, LengthsInUnitsPercentagesAndEdges) {
  zt_job job;
  job.MarkupResolution = 120;
  job.PageMetrics.dpi_x = job.PageMetrics.dpi_y = 300;
  // 2400 dots at 300 dpi is 8 inches, or 960 markup units, so "right-0.5in" gives 960 - 60 = 900.
  job.MarginRight = 2400;
  // Line height counts in page dots: "3 li" is 150 dots, which is 60 at the markup's 120.
  job.LineHeight = 50;
  struct {
    const char* text;
    double base, expected;
  } cases[] = {{"1in", 0, 120},  {"2.54cm", 0, 120}, {"72pt", 0, 120},  {"50%", 300, 150}, {"+50%", 300, 450},
               {"-10", 100, 90}, {"0-10", 100, -10}, {"right-0.5in", 0, 900}, {"3 li", 0, 60},
               {"10 inches", 0, 10}, {"\"25mm\"", 0, 118.11}};
  for (const auto& c : cases) {
    int cell = 0;
    EXPECT_NEAR(job.MeasureString(c.text, kMarkupDots, 0, cell, c.base), c.expected, 0.01) << c.text;
  }
}

TEST(Measures, FixedPitchWidthsFollowTheColumnGrid) {
  zt_job job;
  job.PageMetrics.dpi_x = 300;
  job.Pitch = 10;
  EXPECT_EQ(job.TextWidth(u"abcde", 3, true), 209);
}

}  // namespace
}  // namespace tessara::job
