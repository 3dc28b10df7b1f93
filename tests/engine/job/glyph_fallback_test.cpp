/*
 * Tests the engine's glyph fallback on an information context for a 300 dpi mono page. The fixture
 * selects a Courier New text font and reads its character ranges. The tests then check coverage,
 * pick a fallback face for a run of text, or create a font sized to a cell, and afterwards check
 * which font the context holds. The fallback list is parsed from "Auto" when the fixture is built
 * and is freed in TearDown before the context and the font are deleted.
 */
#include "engine/job/glyph_fallback.h"

#include <gtest/gtest.h>

#include "engine/job/zt_job.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/font_object.h"

namespace tessara::job {
namespace {

class GlyphFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    dc_ = gdi::create_info_dc(gdi::device_for_page(8500, 11000, 300, 300, gdi::PixelFormat::mono1));
    ASSERT_TRUE(dc_);
    gdi::LogFont lf;
    // Negative, unlike the positive cell height asked for in FontToFit below.
    lf.height = -50;
    lf.face_name = "Courier New";
    font_ = job_.CreateFontIndirect(lf);
    job_.SelectObject(dc_, font_);
    ASSERT_TRUE(job_.GetFontRanges(dc_, ranges_));
  }
  void TearDown() override {
    FreeFallbackFonts(list_);
    gdi::delete_dc(dc_);
    gdi::delete_object(font_);
  }
  zt_job job_;
  gdi::Hdc dc_;
  gdi::HFont font_;
  char_ranges ranges_;
  // Built when the fixture is constructed, before SetUp runs; the tests grow or read it.
  fontbank_type list_ = ParseFallbackFaces("Auto");
};

TEST_F(GlyphFallback, CoverageAndMissingGlyphsOfTheTextFont) {
  EXPECT_TRUE(CharInRanges(U'A', ranges_));
  EXPECT_TRUE(CharInRanges(0x05D0, ranges_));  // the mono face has Hebrew
  EXPECT_FALSE(CharInRanges(0x4E2D, ranges_));
  EXPECT_FALSE(job_.IsMissingGlyph(dc_, u"A"));
  EXPECT_TRUE(job_.IsMissingGlyph(dc_, u"\u4E2D"));
  // A font without a character map is covered by its code page.
  const char_ranges latin1 = CharSetRanges(0);
  EXPECT_TRUE(CharInRanges(0x20AC, latin1));
  EXPECT_TRUE(CharInRanges(U'~', latin1));
  EXPECT_FALSE(CharInRanges(0x0100, latin1));
}

TEST_F(GlyphFallback, ACjkCharacterPicksACjkFaceAndTheListGrows) {
  char_ranges found;
  ASSERT_TRUE(job_.SelectFallbackForRun(dc_, u"\u4E2D\u6587", true, 30, kOrderFixedFirst, found, list_));
  // The face chosen (whichever the machine has) holds the characters.
  EXPECT_FALSE(job_.IsMissingGlyph(dc_, u"\u4E2D\u6587")) << job_.GetTextFaceString(dc_);
  EXPECT_TRUE(CharInRanges(0x4E2D, found));
  ASSERT_EQ(list_.size(), 2u);
  EXPECT_TRUE(list_.back().is_auto());
  // The measuring slot goes back to the text font afterwards.
  job_.SelectObject(dc_, font_);
  gdi::Size size;
  ASSERT_TRUE(job_.TextExtentWithFallback(dc_, u"\u4E2D", true, 30, kOrderFixedFirst, list_, ranges_, size));
  EXPECT_GT(size.cx, 0);
  EXPECT_EQ(job_.GetCurrentObject(dc_, gdi::ObjType::font), font_);
}

TEST_F(GlyphFallback, CharactersAboveTheBasicPlaneFindTheirFace) {
  char_ranges found;
  // Outside the basic plane the literal is a surrogate pair, yet the ranges found hold the full
  // code point 0x1D400.
  ASSERT_TRUE(job_.SelectFallbackForRun(dc_, u"\U0001D400", false, 0, kOrderProportionalFirst, found, list_));
  EXPECT_TRUE(CharInRanges(0x1D400, found));
  EXPECT_NE(job_.GetTextFaceString(dc_).find("DejaVu"), std::string::npos);
}

TEST_F(GlyphFallback, ACharacterNoFaceHoldsIsRememberedAndNotSearchedAgain) {
  char_ranges found;
  EXPECT_FALSE(job_.SelectFallbackForRun(dc_, u"\U0010FFFD", false, 0, kOrderProportionalFirst, found, list_));
  // The miss is recorded in process-wide state, so later searches for the same character can skip
  // it.
  EXPECT_TRUE(CharInRanges(0x10FFFD, NoFallbackChars()));
  EXPECT_EQ(job_.GetCurrentObject(dc_, gdi::ObjType::font), font_);
}

TEST_F(GlyphFallback, ASubstitutedFaceIsUnusable) {
  fontitem entry("No Such Face Anywhere");
  EXPECT_FALSE(job_.SelectFallbackFont(dc_, entry));
  EXPECT_TRUE(entry.unusable);
  fontitem real("DejaVu Sans");
  // A real face succeeds and fills its entry's ranges, here including Cyrillic 0x0416, yet the
  // text font stays selected.
  EXPECT_TRUE(job_.SelectFallbackFont(dc_, real));
  EXPECT_TRUE(CharInRanges(0x0416, real.ranges));
  EXPECT_EQ(job_.GetCurrentObject(dc_, gdi::ObjType::font), font_);
}

TEST(FontToFit, ShrinksUntilTheCellHoldsTheFont) {
  zt_job job;
  gdi::Hdc dc = gdi::create_info_dc(gdi::device_for_page(8500, 11000, 300, 300, gdi::PixelFormat::mono1));
  gdi::LogFont lf;
  lf.height = 40;  // cell height asked for
  lf.width = 20;
  lf.face_name = "Liberation Mono";
  gdi::HFont f = job.CreateFontToFit(dc, lf);
  ASSERT_TRUE(f);
  job.SelectObject(dc, f);
  gdi::TextMetric tm;
  ASSERT_TRUE(job.GetTextMetrics(dc, tm));
  // The cell of 40 covers height plus external leading, and the width of 20 bounds the average
  // character width.
  EXPECT_LE(tm.height + tm.external_leading, 40);
  EXPECT_LE(tm.ave_char_width, 20);
  gdi::delete_dc(dc);
  gdi::delete_object(f);
}

}  // namespace
}  // namespace tessara::job
