// The font calls of a device context, through context and font handles.
#include <gtest/gtest.h>

#include "platform/gdi/dc_text.h"
#include "platform/gdi/font_object.h"

namespace tessara::gdi {
namespace {

class DcFont : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceInfo dev = device_for_page(8500, 11000, 300, 300, PixelFormat::mono1);
    dc_ = create_info_dc(dev);
    ASSERT_TRUE(dc_);
  }
  void TearDown() override {
    delete_dc(dc_);
    for (auto h : fonts_) delete_object(h);
  }
  void select(const char* face, int height, std::uint8_t cs = charset::default_) {
    LogFont lf;
    lf.face_name = face;
    lf.height = height;
    lf.char_set = cs;
    Handle h = create_font_indirect(lf);
    ASSERT_TRUE(h);
    fonts_.push_back(h);
    dc_from(dc_)->select_object(h);
  }
  FontPtr font() const { return selected_font(*dc_from(dc_)); }

  Hdc dc_;
  std::vector<Handle> fonts_;
};

TEST_F(DcFont, MetricsFaceAndCharset) {
  select("Times New Roman", -50);
  TextMetric tm;
  ASSERT_TRUE(get_text_metrics(dc_, tm));
  EXPECT_EQ(tm, font()->text_metric());
  EXPECT_EQ(get_text_face(dc_), "Liberation Serif");
  EXPECT_EQ(get_text_charset(dc_), charset::ansi);
  LogFont filter;
  filter.char_set = charset::ansi;
  filter.face_name = "Liberation Serif";
  auto fams = enum_font_families_ex(dc_, filter);
  ASSERT_EQ(fams.size(), 1u);
  EXPECT_EQ(fams[0].log_font.char_set, charset::ansi);
  OutlineTextMetric om;
  ASSERT_TRUE(get_outline_text_metrics(dc_, om));
  EXPECT_EQ(om.em_square, 2048u);
}

TEST_F(DcFont, ExtentsFollowTheContextsSpacing) {
  select("Courier New", -100);  // 60 a character
  Size s;
  ASSERT_TRUE(get_text_extent_point32_w(dc_, u"ab cd", s));
  EXPECT_EQ(s.cx, 300);
  Dc* d = dc_from(dc_);
  d->set_text_justification(20, 1);
  d->set_text_character_extra(2);
  ASSERT_TRUE(get_text_extent_point32_w(dc_, u"ab cd", s));
  EXPECT_EQ(s.cx, 300 + 20 + 5 * 2);
  d->set_text_justification(0, 0);
  d->set_text_character_extra(0);
  std::int32_t fit = 0;
  std::vector<std::int32_t> partial;
  ASSERT_TRUE(get_text_extent_ex_point_w(dc_, u"abcdef", 200, &fit, &partial, s));
  EXPECT_EQ(fit, 3);
  EXPECT_EQ(partial.back(), 360);
  std::vector<std::int32_t> widths(3);
  ASSERT_TRUE(get_char_width32_w(dc_, 'a', 'c', widths));
  EXPECT_EQ(widths, (std::vector<std::int32_t>{60, 60, 60}));
  EXPECT_FALSE(get_char_width32_w(dc_, 'c', 'a', widths));
  EXPECT_FALSE(get_char_width32_w(dc_, 'a', 'z', widths));  // buffer too short
  ASSERT_TRUE(get_char_width32_a(dc_, 0x80, 0x82, widths));   // euro sign, unassigned, low quote
  EXPECT_EQ(widths[0], font()->char_advance(U'\u20AC'));
  std::vector<AbcWidth> abc(2);
  ASSERT_TRUE(get_char_abc_widths_w(dc_, 'i', 'j', abc));
  EXPECT_EQ(abc[0].a + std::int32_t(abc[0].b) + abc[0].c, 60);
}

TEST_F(DcFont, SingleByteTextUsesTheFontCodePage) {
  select("DejaVu Sans", -100, charset::hebrew);
  ASSERT_EQ(get_text_charset(dc_), charset::hebrew);
  Size a, w;
  ASSERT_TRUE(get_text_extent_point32_a(dc_, "\xE0\xF9", a));
  ASSERT_TRUE(get_text_extent_point32_w(dc_, u"\u05D0\u05E9", w));
  EXPECT_EQ(a, w);
  CharacterPlacement p;
  std::uint32_t r = get_character_placement_a(dc_, "\xE0\xF9", -1, p, gcp::reorder);
  EXPECT_EQ(r & 0xFFFF, std::uint32_t(w.cx));
  EXPECT_EQ(p.order, (std::vector<std::uint32_t>{1, 0}));
  // The byte calls read codes in the same page.
  GlyphMetrics byte_gm, wide_gm;
  ASSERT_NE(get_glyph_outline_a(dc_, 0xE0, ggo::metrics, byte_gm, nullptr, Mat2{}), ggo::gdi_error);
  get_glyph_outline_w(dc_, 0x05D0, ggo::metrics, wide_gm, nullptr, Mat2{});
  EXPECT_EQ(byte_gm, wide_gm);
  std::vector<AbcWidth> abc_a(1), abc_w(1);
  ASSERT_TRUE(get_char_abc_widths_a(dc_, 0xF9, 0xF9, abc_a));
  ASSERT_TRUE(get_char_abc_widths_w(dc_, 0x05E9, 0x05E9, abc_w));
  EXPECT_EQ(abc_a, abc_w);
  EXPECT_FALSE(get_char_abc_widths_a(dc_, 0xF9, 0x1F9, abc_a));
}

TEST_F(DcFont, GlyphIndicesTablesAndCoverage) {
  select("Arial", -50);
  std::vector<std::uint16_t> idx(3);
  EXPECT_EQ(get_glyph_indices_w(dc_, u"A\u4E2DB", idx, 1), 3u);
  EXPECT_EQ(idx[1], 0xFFFF);
  EXPECT_EQ(get_glyph_indices_w(dc_, u"A\u4E2DB", idx, 0), 3u);
  EXPECT_EQ(idx[1], 0);
  Size s;
  ASSERT_TRUE(get_text_extent_point_i(dc_, std::span<const std::uint16_t>(idx.data(), 1), s));
  EXPECT_EQ(s.cx, font()->char_advance(U'A'));

  const std::uint32_t cmap = table_tag("cmap");
  std::uint32_t size = get_font_data(dc_, cmap, 0, {});
  ASSERT_NE(size, ggo::gdi_error);
  std::vector<std::uint8_t> buf(size + 10);
  EXPECT_EQ(get_font_data(dc_, cmap, 0, buf), size);
  EXPECT_EQ(get_font_data(dc_, cmap, 4, {}), size - 4);
  EXPECT_EQ(get_font_data(dc_, cmap, size + 1, {}), ggo::gdi_error);
  EXPECT_EQ(get_font_data(dc_, table_tag("nope"), 0, {}), ggo::gdi_error);

  GlyphSet gs;
  std::uint32_t bytes = get_font_unicode_ranges(dc_, &gs);
  EXPECT_EQ(bytes, 16 + 4 * gs.ranges.size());
  GlyphMetrics gm;
  EXPECT_NE(get_glyph_outline_w(dc_, 'A', ggo::metrics, gm, nullptr, Mat2{}), ggo::gdi_error);
  EXPECT_GT(gm.black_box_x, 1u);
}

TEST_F(DcFont, PlacementReadsTheReadingDirection) {
  select("DejaVu Sans", -100);
  CharacterPlacement ltr, rtl;
  get_character_placement_w(dc_, u"\u05D0\u05D1 cd", -1, ltr, 0x532);
  dc_from(dc_)->set_text_align(text_align::rtlreading | text_align::right);
  get_character_placement_w(dc_, u"\u05D0\u05D1 cd", -1, rtl, 0x532);
  EXPECT_EQ(ltr.order, (std::vector<std::uint32_t>{1, 0, 2, 3, 4}));
  EXPECT_EQ(rtl.order, (std::vector<std::uint32_t>{4, 3, 2, 0, 1}));
  EXPECT_NE(get_font_language_info(dc_) & gcp::reorder, 0u);
}

TEST_F(DcFont, MappedContextsMeasureInLogicalUnits) {
  Dc* d = dc_from(dc_);
  ASSERT_NE(d->set_map_mode(map_mode::loenglish), 0);  // 0.01 inch a unit: 3 pixels
  select("Courier New", -40);                          // 120 pixels of em
  ASSERT_EQ(font()->text_metric().height - font()->text_metric().internal_leading, 120);
  Size s;
  ASSERT_TRUE(get_text_extent_point32_w(dc_, u"abcd", s));
  EXPECT_EQ(s.cx, 4 * 72 / 3);  // 72 pixels a character
  TextMetric tm;
  ASSERT_TRUE(get_text_metrics(dc_, tm));
  EXPECT_EQ(tm.ave_char_width, 24);
}

TEST(DcFontFailures, NoContextOrNoFont) {
  Hdc none{};
  TextMetric tm;
  Size s;
  EXPECT_FALSE(get_text_metrics(none, tm));
  EXPECT_FALSE(get_text_extent_point32_w(none, u"a", s));
  EXPECT_EQ(get_text_face(none), "");
  EXPECT_EQ(get_font_data(none, 0, 0, {}), ggo::gdi_error);
  EXPECT_EQ(get_font_language_info(none), gcp::error);
  EXPECT_TRUE(enum_font_families_ex(none, LogFont{}).empty());
  CharacterPlacement p;
  EXPECT_EQ(get_character_placement_w(none, u"a", -1, p, 0), 0u);
}

}  // namespace
}  // namespace tessara::gdi
