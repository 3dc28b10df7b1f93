// Measuring text and reading glyphs and tables of a realized font.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

#include "platform/gdi/font.h"

namespace tessara::gdi {
namespace {

FontPtr make(const char* face, int height, int dpi = 300, int weight = 400, int escapement = 0) {
  LogFont lf;
  lf.face_name = face;
  lf.height = height;
  lf.weight = weight;
  lf.escapement = escapement;
  return Font::create(lf, dpi, dpi);
}

std::uint16_t be16(const std::vector<std::uint8_t>& v, std::size_t at) {
  return std::uint16_t(v.at(at) << 8 | v.at(at + 1));
}
std::uint32_t be32(const std::vector<std::uint8_t>& v, std::size_t at) {
  return std::uint32_t(be16(v, at)) << 16 | be16(v, at + 2);
}
std::int32_t le32(const std::vector<std::uint8_t>& v, std::size_t at) {
  return std::int32_t(v.at(at) | v.at(at + 1) << 8 | v.at(at + 2) << 16 | std::uint32_t(v.at(at + 3)) << 24);
}

// Advance widths straight from the font's hmtx table, scaled and rounded.
std::uint16_t units_per_em(const Font& f) { return be16(*f.font_data(table_tag("head")), 18); }

std::uint16_t hmtx_units(const Font& f, std::uint32_t glyph) {
  auto hhea = f.font_data(table_tag("hhea"));
  auto hmtx = f.font_data(table_tag("hmtx"));
  std::uint16_t metrics = be16(*hhea, 34);
  return be16(*hmtx, 4 * std::min<std::uint32_t>(glyph, metrics - 1u));
}

std::int32_t hmtx_advance(const Font& f, std::uint32_t glyph) {
  return std::int32_t(std::floor(hmtx_units(f, glyph) * double(-f.request().height) / units_per_em(f) + 0.5));
}

TEST(TextExtent, RunIsItsExactAdvancesRoundedOnce) {
  auto f = make("Arial", -50);
  ASSERT_TRUE(f);
  const std::u16string text = u"Hello, World! \u00C9t\u00E9";
  double exact = 0;
  for (char16_t c : text) {
    EXPECT_EQ(f->char_advance(c), hmtx_advance(*f, f->glyph_index(c))) << int(c);
    exact += hmtx_units(*f, f->glyph_index(c)) * 50.0 / units_per_em(*f);
  }
  Size s = f->text_extent(text);
  EXPECT_EQ(s.cx, std::int32_t(std::floor(exact + 0.5)));
  EXPECT_EQ(s.cy, f->text_metric().height);
  // The letters' advances add up to the run, and pieces measured on their
  // own to the whole within a unit.
  const auto adv = f->advances(text);
  EXPECT_EQ(std::accumulate(adv.begin(), adv.end(), 0), s.cx);
  EXPECT_LE(std::abs(f->text_extent(text.substr(0, 7)).cx + f->text_extent(text.substr(7)).cx - s.cx), 1);
  EXPECT_EQ(f->text_extent(u"").cx, 0);
}

TEST(TextExtent, FitCountAndPartialExtents) {
  auto f = make("Courier New", -100);  // every advance 60
  ASSERT_TRUE(f);
  ASSERT_EQ(f->char_advance(U'a'), 60);
  auto r = f->text_extent_ex(u"abcdef", 185);
  EXPECT_EQ(r.fit, 3);
  EXPECT_EQ(r.size.cx, 360);
  EXPECT_EQ(r.partial, (std::vector<std::int32_t>{60, 120, 180, 240, 300, 360}));
  EXPECT_EQ(f->text_extent_ex(u"abcdef", 180).fit, 3);  // an exact fit counts
  EXPECT_EQ(f->text_extent_ex(u"abcdef", 59).fit, 0);
  EXPECT_EQ(f->text_extent_ex(u"abcdef", -1).fit, 6);
}

TEST(TextExtent, JustificationSpreadsOverBreakCharacters) {
  auto f = make("Courier New", -100);
  ASSERT_TRUE(f);
  // 7 extra units over 3 spaces: 3, 2, 2.
  Justification j{7, 3, 0};
  EXPECT_EQ(f->text_extent(u"a b c d", j).cx, 7 * 60 + 7);
  auto adv = f->advances(u"a b c d", j);
  EXPECT_EQ(adv, (std::vector<std::int32_t>{60, 63, 60, 62, 60, 62, 60}));
  // Character extra applies to every character.
  EXPECT_EQ(f->text_extent(u"abc", Justification{0, 0, 5}).cx, 195);
  // Spacing from a metafile can be anything: sums saturate.
  EXPECT_EQ(f->text_extent(u"ab", Justification{0, 0, INT32_MAX}).cx, INT32_MAX);
  EXPECT_EQ(f->text_extent(u"a a", Justification{INT32_MIN, 1, 0}).cx, INT32_MIN + 3 * 60);
  // Glyph-index measuring agrees.
  auto glyphs = f->glyph_indices(u"a b c d");
  EXPECT_EQ(f->glyph_extent(glyphs, j).cx, 7 * 60 + 7);
}

TEST(TextExtent, SurrogatePairIsOneCharacter) {
  auto f = make("Arial", -50);
  ASSERT_TRUE(f);
  auto adv = f->advances(u"\U0001F600b");
  ASSERT_EQ(adv.size(), 3u);
  EXPECT_EQ(adv[1], 0);
  EXPECT_EQ(adv[0], f->glyph_advance(0));  // missing: the .notdef advance
  EXPECT_EQ(adv[2], f->text_extent(u"\U0001F600b").cx - adv[0]);
}

TEST(Glyphs, IndexLookupAndMissingCharacters) {
  auto f = make("Arial", -50);
  ASSERT_TRUE(f);
  EXPECT_NE(f->glyph_index(U'A'), 0u);
  EXPECT_TRUE(f->has_glyph(U'\u20AC'));
  EXPECT_FALSE(f->has_glyph(U'\u4E2D'));  // no CJK in Liberation Sans
  auto idx = f->glyph_indices(u"A\u4E2D");
  EXPECT_NE(idx[0], 0);
  EXPECT_EQ(idx[1], 0);
  // A missing character reads as an empty 1x1 glyph at the origin.
  GlyphMetrics gm;
  EXPECT_EQ(f->glyph_outline(0x4E2D, ggo::metrics, gm, Mat2{}, nullptr), 0u);
  EXPECT_EQ(gm.black_box_x, 1u);
  EXPECT_EQ(gm.black_box_y, 1u);
  EXPECT_EQ(gm.glyph_origin, (Point{0, 0}));
  // Bad indices fail.
  EXPECT_EQ(f->glyph_advance(f->glyph_count()), -1);
  EXPECT_FALSE(f->glyph_abc(f->glyph_count() + 5));
  EXPECT_EQ(f->glyph_outline(f->glyph_count(), ggo::metrics | ggo::glyph_index, gm, Mat2{}, nullptr),
            ggo::gdi_error);
  EXPECT_EQ(f->glyph_outline('A', 77, gm, Mat2{}, nullptr), ggo::gdi_error);
  EXPECT_FALSE(f->render_glyph(0xFFFFFF));
}

TEST(Glyphs, SymbolCharsetReachesTheSymbolArea) {
  LogFont lf;
  lf.face_name = "Symbol";
  lf.height = -50;
  lf.char_set = charset::symbol;
  auto sym = Font::create(lf, 300, 300);
  ASSERT_TRUE(sym);
  EXPECT_EQ(sym->text_metric().char_set, charset::symbol);
  EXPECT_NE(sym->glyph_index(U'\uF061'), 0u);
  EXPECT_EQ(sym->glyph_index(U'\uF061'), sym->glyph_index(U'a'));
  EXPECT_EQ(sym->text_extent(u"\uF061\uF062").cx, sym->text_extent(u"ab").cx);
  // Without the symbol charset the private-use area stays empty.
  lf.char_set = charset::ansi;
  EXPECT_EQ(Font::create(lf, 300, 300)->glyph_index(U'\uF061'), 0u);
}

TEST(Glyphs, BitmapMetricsAndRows) {
  auto f = make("Arial", -100);
  ASSERT_TRUE(f);
  GlyphMetrics gm;
  std::vector<std::uint8_t> bits;
  std::uint32_t size = f->glyph_outline('I', ggo::bitmap, gm, Mat2{}, &bits);
  ASSERT_NE(size, ggo::gdi_error);
  // Rows padded to 32 bits.
  const std::uint32_t pitch = ((gm.black_box_x + 31) / 32) * 4;
  EXPECT_EQ(size, pitch * gm.black_box_y);
  EXPECT_EQ(bits.size(), size);
  // An I: a box as high as the cap height, standing on the baseline.
  const auto& om = f->outline_text_metric();
  EXPECT_NEAR(gm.glyph_origin.y, int(om.cap_em_height), 1);
  EXPECT_NEAR(int(gm.black_box_y), int(om.cap_em_height), 1);
  EXPECT_EQ(gm.cell_inc_x, f->char_advance(U'I'));
  EXPECT_EQ(gm.cell_inc_y, 0);
  // Every row of the stem is solid: the first pixel of each row is set.
  for (std::uint32_t y = 0; y < gm.black_box_y; ++y) EXPECT_TRUE(bits[y * pitch] & 0x80) << y;
  // The drawing bitmap agrees with the outline call.
  auto img = f->render_glyph(f->glyph_index(U'I'));
  ASSERT_TRUE(img);
  EXPECT_EQ(std::uint32_t(img->width), gm.black_box_x);
  EXPECT_EQ(std::uint32_t(img->height), gm.black_box_y);
  EXPECT_EQ(img->left, gm.glyph_origin.x);
  EXPECT_EQ(img->top, -gm.glyph_origin.y);
  // The metrics-only call needs no buffer; a space is an empty 1x1 box.
  EXPECT_EQ(f->glyph_outline(' ', ggo::metrics, gm, Mat2{}, nullptr), 0u);
  EXPECT_EQ(gm.black_box_x, 1u);
  EXPECT_EQ(f->glyph_outline(' ', ggo::bitmap, gm, Mat2{}, &bits), 0u);
}

// Walks a native outline buffer and answers (contours, min x, max x, max y)
// in pixels.
struct OutlineSummary {
  int contours = 0;
  double min_x = 1e9, max_x = -1e9, max_y = -1e9;
  bool well_formed = true;
};
OutlineSummary summarize(const std::vector<std::uint8_t>& buf) {
  OutlineSummary s;
  std::size_t at = 0;
  auto point = [&](std::size_t p) {
    double x = le32(buf, p) / 65536.0, y = le32(buf, p + 4) / 65536.0;
    s.min_x = std::min(s.min_x, x);
    s.max_x = std::max(s.max_x, x);
    s.max_y = std::max(s.max_y, y);
  };
  while (at < buf.size()) {
    std::uint32_t cb = std::uint32_t(le32(buf, at));
    if (le32(buf, at + 4) != int(tt_prim::polygon_type) || cb < 16 || at + cb > buf.size()) {
      s.well_formed = false;
      return s;
    }
    ++s.contours;
    point(at + 8);
    std::size_t p = at + 16;
    while (p < at + cb) {
      std::uint16_t type = std::uint16_t(buf[p] | buf[p + 1] << 8);
      std::uint16_t n = std::uint16_t(buf[p + 2] | buf[p + 3] << 8);
      if (type < tt_prim::line || type > tt_prim::cspline || n == 0) s.well_formed = false;
      for (std::uint16_t k = 0; k < n; ++k) point(p + 4 + 8 * k);
      p += 4 + 8 * std::size_t(n);
    }
    if (p != at + cb) s.well_formed = false;
    at += cb;
  }
  return s;
}

TEST(Glyphs, NativeOutlineInFixedPoint) {
  auto f = make("Arial", -200, 72);
  ASSERT_TRUE(f);
  GlyphMetrics gm;
  std::vector<std::uint8_t> buf;
  std::uint32_t size = f->glyph_outline('O', ggo::native | ggo::unhinted, gm, Mat2{}, &buf);
  ASSERT_NE(size, ggo::gdi_error);
  ASSERT_EQ(buf.size(), size);
  auto s = summarize(buf);
  EXPECT_TRUE(s.well_formed);
  EXPECT_EQ(s.contours, 2);  // outer and inner ring
  EXPECT_NEAR(s.min_x, gm.glyph_origin.x, 1.0);
  EXPECT_NEAR(s.max_x, gm.glyph_origin.x + int(gm.black_box_x), 1.0);
  // By glyph index, the same bytes; a 2x horizontal matrix doubles the width.
  std::vector<std::uint8_t> by_index;
  f->glyph_outline(f->glyph_index('O'), ggo::native | ggo::unhinted | ggo::glyph_index, gm, Mat2{}, &by_index);
  EXPECT_EQ(by_index, buf);
  std::vector<std::uint8_t> wide;
  Mat2 m2{fixed_from(2.0), 0, 0, fixed_from(1.0)};
  f->glyph_outline('O', ggo::native | ggo::unhinted, gm, m2, &wide);
  auto w = summarize(wide);
  EXPECT_NEAR(w.max_x - w.min_x, 2 * (s.max_x - s.min_x), 0.01);
  EXPECT_EQ(gm.cell_inc_x, 2 * f->char_advance(U'O'));
  // Cubic form: same extremes.
  std::vector<std::uint8_t> cubic;
  f->glyph_outline('O', ggo::bezier | ggo::unhinted, gm, Mat2{}, &cubic);
  auto c = summarize(cubic);
  EXPECT_TRUE(c.well_formed);
  EXPECT_NEAR(c.max_y, s.max_y, 0.01);
}

TEST(Glyphs, EscapementTurnsGlyphsAndAdvances) {
  auto upright = make("Arial", -100, 300, 400, 0);
  auto turned = make("Arial", -100, 300, 400, 900);  // 90 degrees counter-clockwise
  ASSERT_TRUE(upright && turned);
  GlyphMetrics a, b;
  upright->glyph_outline('L', ggo::metrics, a, Mat2{}, nullptr);
  turned->glyph_outline('L', ggo::metrics, b, Mat2{}, nullptr);
  EXPECT_NEAR(int(b.black_box_x), int(a.black_box_y), 1);
  EXPECT_NEAR(int(b.black_box_y), int(a.black_box_x), 1);
  EXPECT_EQ(b.cell_inc_x, 0);
  EXPECT_EQ(b.cell_inc_y, a.cell_inc_x);
  auto img = turned->render_glyph(turned->glyph_index('L'));
  ASSERT_TRUE(img);
  EXPECT_NEAR(img->width, int(a.black_box_y), 1);
  EXPECT_LT(img->top + img->height, 2);  // above the baseline: the glyph now rises from the pen
  EXPECT_NEAR(turned->escapement_radians(), M_PI / 2, 1e-9);
}

TEST(Glyphs, AbcWidthsAddUpToTheAdvance) {
  auto f = make("Liberation Serif", -100);
  ASSERT_TRUE(f);
  for (char32_t c : {U'f', U'j', U'W', U'.', U' '}) {
    auto abc = f->char_abc(c);
    ASSERT_TRUE(abc);
    EXPECT_EQ(abc->a + std::int32_t(abc->b) + abc->c, f->char_advance(c)) << char(c);
    EXPECT_GE(abc->b, 1u);
  }
  // An italic f overhangs to the right: its c is negative.
  LogFont lf;
  lf.face_name = "Liberation Serif";
  lf.height = -100;
  lf.italic = 1;
  auto it = Font::create(lf, 300, 300);
  EXPECT_LT(it->char_abc(U'f')->c, 0);
}

TEST(Glyphs, SyntheticBoldWhereTheFaceHasNone) {
  // DejaVu Sans Mono has a bold face; WenQuanYi Micro Hei has none.
  auto regular = make("WenQuanYi Micro Hei", -100, 300, 400);
  auto bold = make("WenQuanYi Micro Hei", -100, 300, 700);
  ASSERT_TRUE(regular && bold);
  EXPECT_FALSE(regular->synthetic_bold());
  EXPECT_TRUE(bold->synthetic_bold());
  EXPECT_EQ(bold->text_metric().weight, 700);
  EXPECT_GT(bold->char_advance(U'\u4E2D'), regular->char_advance(U'\u4E2D'));
  auto a = regular->render_glyph(regular->glyph_index(U'l'));
  auto b = bold->render_glyph(bold->glyph_index(U'l'));
  ASSERT_TRUE(a && b);
  EXPECT_GT(b->width, a->width);
  // Liberation has a real bold: no simulation.
  EXPECT_FALSE(make("Arial", -100, 300, 700)->synthetic_bold());
}

TEST(FontData, TablesAndWholeFile) {
  auto f = make("Arial", -50);
  ASSERT_TRUE(f);
  auto cmap = f->font_data(table_tag("cmap"));
  ASSERT_TRUE(cmap);
  EXPECT_EQ(be16(*cmap, 0), 0);  // cmap version
  EXPECT_EQ(f->font_data_size(table_tag("cmap")), cmap->size());
  auto part = f->font_data(table_tag("cmap"), 2, 2);
  ASSERT_TRUE(part);
  EXPECT_EQ(be16(*part, 0), be16(*cmap, 2));
  EXPECT_FALSE(f->font_data(table_tag("cmap"), cmap->size() + 1));
  EXPECT_FALSE(f->font_data(table_tag("zzzz")));
  EXPECT_EQ(f->font_data_size(table_tag("zzzz")), 0u);
  auto whole = f->font_data(0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(be32(*whole, 0), 0x00010000u);
}

TEST(FontData, CollectionMemberStandsAlone) {
  // WenQuanYi Micro Hei ships as a collection; embedding needs one font.
  auto f = make("WenQuanYi Micro Hei", -50);
  ASSERT_TRUE(f);
  auto whole = f->font_data(0);
  ASSERT_TRUE(whole);
  ASSERT_GT(whole->size(), 12u);
  EXPECT_NE(be32(*whole, 0), 0x74746366u);  // not 'ttcf'
  std::uint16_t tables = be16(*whole, 4);
  ASSERT_GT(tables, 5);
  std::uint32_t prev = 0;
  bool have_glyf = false;
  for (std::uint16_t i = 0; i < tables; ++i) {
    std::uint32_t tag = be32(*whole, 12 + 16 * i);
    std::uint32_t off = be32(*whole, 12 + 16 * i + 8), len = be32(*whole, 12 + 16 * i + 12);
    EXPECT_GT(tag, prev);  // sorted
    prev = tag;
    EXPECT_LE(std::uint64_t(off) + len, whole->size());
    if (tag == table_tag("glyf")) have_glyf = true;
    if (tag == table_tag("cmap")) {
      auto cmap = f->font_data(table_tag("cmap"));
      ASSERT_EQ(cmap->size(), len);
      EXPECT_EQ(0, std::memcmp(cmap->data(), whole->data() + off, len));
    }
  }
  EXPECT_TRUE(have_glyf);
  // The whole file's checksum, with head's adjustment, is the magic number.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 3 < whole->size(); i += 4) sum += be32(*whole, i);
  EXPECT_EQ(sum, 0xB1B0AFBAu);
}

TEST(UnicodeRanges, CoverageOfTheFace) {
  auto f = make("Arial", -50);
  ASSERT_TRUE(f);
  const GlyphSet& gs = f->unicode_ranges();
  ASSERT_FALSE(gs.ranges.empty());
  std::uint32_t total = 0;
  char32_t prev_end = 0;
  for (const auto& r : gs.ranges) {
    EXPECT_GE(char32_t(r.low), prev_end);
    prev_end = char32_t(r.low) + r.glyphs;
    total += r.glyphs;
  }
  EXPECT_EQ(total, gs.glyphs_supported);
  auto covers = [&](char32_t c) {
    for (const auto& r : gs.ranges)
      if (c >= r.low && c < char32_t(r.low) + r.glyphs) return true;
    return false;
  };
  for (char32_t c : {U' ', U'A', U'~', U'\u00E9', U'\u20AC'}) {
    EXPECT_TRUE(covers(c)) << int(c);
    EXPECT_TRUE(f->has_glyph(c));
  }
  EXPECT_FALSE(covers(U'\u4E2D'));
  // Coverage and the character map agree everywhere in the BMP.
  for (char32_t c = 0; c < 0x10000; c += 7) EXPECT_EQ(covers(c), f->has_glyph(c)) << int(c);
}

TEST(Decorations, UnderlineBelowStrikeoutAbove) {
  auto f = make("Arial", -100);
  ASSERT_TRUE(f);
  auto d = f->decoration_metrics();
  EXPECT_GT(d.underline_position, 0);
  EXPECT_LT(d.underline_position, f->text_metric().descent);
  EXPECT_LT(d.strikeout_position, 0);
  EXPECT_GT(-d.strikeout_position, f->text_metric().ascent / 5);
  EXPECT_GE(d.underline_thickness, 5);
  EXPECT_GE(d.strikeout_thickness, 5);
}

TEST(GlyphPath, ContoursInDeviceUnits) {
  auto f = make("Arial", -100);
  ASSERT_TRUE(f);
  auto p = f->glyph_path(f->glyph_index('O'));
  ASSERT_TRUE(p);
  int moves = 0, closes = 0;
  double top = 0;
  for (const auto& n : p->nodes) {
    if ((n.kind & ~path_point::closefigure) == path_point::moveto) ++moves;
    if (n.kind & path_point::closefigure) ++closes;
    top = std::min(top, n.y);
  }
  EXPECT_EQ(moves, 2);
  EXPECT_EQ(closes, 2);
  EXPECT_LT(top, -60);  // y grows downwards: the top of the O is above the baseline
  auto space = f->glyph_path(f->glyph_index(' '));
  ASSERT_TRUE(space);
  EXPECT_TRUE(space->nodes.empty());
}

}  // namespace
}  // namespace tessara::gdi
