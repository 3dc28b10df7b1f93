// Character placement: bidi order, shaping, advances, carets, fitting.
#include <gtest/gtest.h>

#include <numeric>

#include "platform/gdi/placement.h"

namespace tessara::gdi {
namespace {

// What the engine passes for right-to-left lines: reorder, glyph shapes,
// ligatures, diacritics and kashida.
constexpr std::uint32_t bidi_flags = 0x532;

FontPtr make(const char* face, int height = -100, std::uint8_t cs = charset::default_) {
  LogFont lf;
  lf.face_name = face;
  lf.height = height;
  lf.char_set = cs;
  return Font::create(lf, 300, 300);
}

TEST(Placement, LatinWithoutFlagsIsPlainMeasuring) {
  auto f = make("Arial");
  ASSERT_TRUE(f);
  const std::u16string text = u"Hello";
  auto p = character_placement(*f, text, -1, 0, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->out_string, text);
  EXPECT_EQ(p->order, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(p->glyphs, f->glyph_indices(text));
  EXPECT_EQ(p->dx, f->advances(text));
  EXPECT_EQ(p->extent, f->text_extent(text));
  EXPECT_EQ(p->result(), std::uint32_t(p->extent.cx) | std::uint32_t(p->extent.cy) << 16);
  std::int32_t x = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    EXPECT_EQ(p->caret_pos[i], x);
    x += p->dx[i];
    EXPECT_EQ(p->classes[i], gcpclass::latin);
  }
  EXPECT_EQ(p->max_fit, 5);
}

TEST(Placement, HebrewWordIsReversed) {
  auto f = make("DejaVu Sans");
  ASSERT_TRUE(f);
  const std::u16string text = u"\u05E9\u05DC\u05D5\u05DD";  // shalom
  auto p = character_placement(*f, text, -1, bidi_flags, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->order, (std::vector<std::uint32_t>{3, 2, 1, 0}));
  EXPECT_EQ(p->out_string, u"\u05DD\u05D5\u05DC\u05E9");
  ASSERT_EQ(p->glyphs.size(), 4u);
  EXPECT_EQ(p->glyphs.front(), f->glyph_index(U'\u05DD'));  // the final mem shows leftmost
  EXPECT_EQ(p->glyphs.back(), f->glyph_index(U'\u05E9'));
  EXPECT_EQ(p->extent.cx, f->text_extent(text).cx);
  // The first letter's caret is at the right end of the word.
  EXPECT_EQ(p->caret_pos[0], p->extent.cx);
  for (auto c : p->classes) EXPECT_EQ(c, gcpclass::hebrew);
  // Without reordering the text is taken as already in display order.
  auto plain = character_placement(*f, text, -1, 0, false);
  EXPECT_EQ(plain->order, (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

TEST(Placement, MixedRunsInBothParagraphDirections) {
  auto f = make("DejaVu Sans");
  ASSERT_TRUE(f);
  // alef bet, space, c d
  const std::u16string text = u"\u05D0\u05D1 cd";
  auto ltr = character_placement(*f, text, -1, bidi_flags, false);
  auto rtl = character_placement(*f, text, -1, bidi_flags, true);
  ASSERT_TRUE(ltr && rtl);
  EXPECT_EQ(ltr->out_string, u"\u05D1\u05D0 cd");
  EXPECT_EQ(ltr->order, (std::vector<std::uint32_t>{1, 0, 2, 3, 4}));
  EXPECT_EQ(rtl->out_string, u"cd \u05D1\u05D0");
  EXPECT_EQ(rtl->order, (std::vector<std::uint32_t>{4, 3, 2, 0, 1}));
  EXPECT_EQ(ltr->extent.cx, rtl->extent.cx);
  // Brackets are mirrored in right-to-left runs.
  auto br = character_placement(*f, u"\u05D0(\u05D1)", -1, bidi_flags, true);
  EXPECT_EQ(br->out_string, u"(\u05D1)\u05D0");
  EXPECT_EQ(br->classes[1], gcpclass::neutral);
}

TEST(Placement, ArabicIsShaped) {
  auto f = make("DejaVu Sans");
  ASSERT_TRUE(f);
  const std::u16string text = u"\u0633\u0644\u0627\u0645";  // salam
  auto shaped = character_placement(*f, text, -1, bidi_flags, true);
  auto unshaped = character_placement(*f, text, -1, gcp::reorder, true);
  ASSERT_TRUE(shaped && unshaped);
  // Unshaped: the isolated forms from the character map, reversed.
  std::vector<std::uint16_t> iso;
  for (auto it = text.rbegin(); it != text.rend(); ++it) iso.push_back(std::uint16_t(f->glyph_index(*it)));
  EXPECT_EQ(unshaped->glyphs, iso);
  // Shaped: contextual forms (and the lam-alef ligature) replace them.
  EXPECT_NE(shaped->glyphs, iso);
  EXPECT_LE(shaped->glyphs.size(), 4u);
  EXPECT_EQ(shaped->extent.cx, std::accumulate(shaped->dx.begin(), shaped->dx.end(), 0));
  EXPECT_EQ(shaped->order, (std::vector<std::uint32_t>{3, 2, 1, 0}));
  // Every character has a caret inside the word.
  for (auto c : shaped->caret_pos) {
    EXPECT_GE(c, 0);
    EXPECT_LE(c, shaped->extent.cx);
  }
}

TEST(Placement, CombiningMarkTakesNoAdvance) {
  auto f = make("DejaVu Sans");
  ASSERT_TRUE(f);
  // No precomposed q with acute: the mark stays a glyph of its own.
  auto p = character_placement(*f, u"q\u0301b", -1, bidi_flags, false);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->glyphs.size(), 3u);
  EXPECT_EQ(p->dx[1], 0);
  EXPECT_EQ(p->extent.cx, f->char_advance(U'q') + f->char_advance(U'b'));
  // Where the font has the precomposed letter, shaping uses it.
  auto pre = character_placement(*f, u"a\u0301", -1, bidi_flags, false);
  ASSERT_EQ(pre->glyphs.size(), 1u);
  EXPECT_EQ(pre->glyphs[0], f->glyph_index(U'\u00E1'));
}

TEST(Placement, MaxExtentAndJustify) {
  auto f = make("Courier New");  // 60 per character
  ASSERT_TRUE(f);
  auto fit = character_placement(*f, u"abc def", 250, gcp::maxextent, false);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->max_fit, 4);
  EXPECT_EQ(fit->extent.cx, 240);
  auto just = character_placement(*f, u"ab cd ef", 500, gcp::justify, false);
  ASSERT_TRUE(just);
  EXPECT_EQ(just->extent.cx, 500);
  EXPECT_EQ(just->dx[2], 60 + 10);  // 20 extra over two spaces
  EXPECT_EQ(just->dx[5], 60 + 10);
  EXPECT_EQ(std::accumulate(just->dx.begin(), just->dx.end(), 0), 500);
}

TEST(Placement, SurrogatesAndLimits) {
  auto f = make("Arial");
  ASSERT_TRUE(f);
  auto p = character_placement(*f, u"a\U0001D400b", -1, bidi_flags, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->order, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(p->caret_pos[1], p->caret_pos[2]);
  auto empty = character_placement(*f, u"", -1, bidi_flags, false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->extent.cx, 0);
  EXPECT_FALSE(character_placement(*f, std::u16string(70000, u'a'), -1, 0, false));
}

TEST(FontLanguageInfo, FlagsFromTheFace) {
  auto dejavu = make("DejaVu Sans");
  ASSERT_TRUE(dejavu);
  auto fl = font_language_info(*dejavu);
  EXPECT_TRUE(fl & gcp::reorder);
  EXPECT_TRUE(fl & gcp::glyphshape);
  EXPECT_TRUE(fl & gcp::kashida);
  EXPECT_TRUE(fl & gcp::diacritic);
  EXPECT_FALSE(fl & gcp::dbcs);
  auto cjk = make("WenQuanYi Micro Hei", -100, charset::chinesebig5);
  ASSERT_TRUE(cjk);
  EXPECT_TRUE(font_language_info(*cjk) & gcp::dbcs);
  EXPECT_FALSE(font_language_info(*cjk) & gcp::kashida);
}

}  // namespace
}  // namespace tessara::gdi
