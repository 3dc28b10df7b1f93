// Font selection, metrics and the TrueType tables of the PDF writer.
#include <gtest/gtest.h>

#include <map>

#include <ft2build.h>
#include FT_ADVANCES_H

#include "engine/output/pdf_fonts_gdi.h"
#include "engine/output/pdf_out.h"
#include "platform/gdi/font.h"
#include "tests/engine/output/pdf_ft_font_source.h"

namespace tessara::output {
namespace {

using test::pdf::ft_font_provider;
using test::pdf::ft_font_source;

// Rows are indices into the standard font table, and widths are in thousandths of an em. Each
// average is the mean width of the printable ASCII codes in that row.
TEST(StandardFonts, TableRowsAndWidths) {
  // Averages of codes 32-126 from the generated metrics.
  EXPECT_EQ(standard_font(5).average_width, 526);   // Helvetica
  EXPECT_EQ(standard_font(6).average_width, 551);   // Helvetica-Bold
  EXPECT_EQ(standard_font(9).average_width, 512);   // Times-Roman
  EXPECT_EQ(standard_font(10).average_width, 536);  // Times-Bold
  EXPECT_EQ(standard_font(11).average_width, 505);  // Times-Italic
  EXPECT_EQ(standard_font(12).average_width, 515);  // Times-BoldItalic
  EXPECT_EQ(standard_font(1).average_width, 600);   // Courier
  EXPECT_EQ(standard_font(14).charset, 2);

  struct {
    int row;
    char16_t ch;
    int width;
  } cases[] = {{5, u'A', 667}, {5, u'@', 1015}, {5, u'\'', 191}, {5, u'`', 333},
               {5, 0x20AC, 556}, {6, u'W', 944}, {9, u'A', 722}, {9, 0x2014, 1000},
               {12, u'z', 389}, {13, 0x2701, 974}, {13, u'!', 974}, {1, u'x', 600}};
  // Each case gives a row, a character and its expected width. Row 13 gives U+2701 and '!' the
  // same width, 974, and '!' (33) is the byte that zapf_code gives U+2701 below.
  for (const auto& c : cases)
    EXPECT_EQ(standard_char_width(standard_font(c.row), c.ch), c.width) << c.row << " " << int(c.ch);
  // Helvetica has no Chinese: the run table doesn't cover it.
  EXPECT_FALSE(standard_char_width(standard_font(5), 0x4E2D));
  // Symbol: by the low byte; below 160 outside 32-126 the width of index 45.
  const font_info& symbol = standard_font(14);
  // Only the low byte counts in the Symbol row, so 0xF041 is read as 0x41, which is 'A'.
  EXPECT_EQ(standard_char_width(symbol, 0xF041), standard_char_width(symbol, u'A'));
  // 0x0085 gives byte 133. That is outside 32-126 and below 160, so it takes the width at index
  // 45. The expectation equates that with 'M', code 77 = 32 + 45.
  EXPECT_EQ(standard_char_width(symbol, 0x0085), standard_char_width(symbol, u'M'));
}

TEST(StandardFonts, LookupAliasesAndEncodings) {
  // The name match ignores case.
  EXPECT_EQ(FindStandardFont("times-roman", false), 9);
  // An unknown name still yields a row: 5 when the flag is set and 1 when it is clear.
  EXPECT_EQ(FindStandardFont("Nope", true), 5);
  EXPECT_EQ(FindStandardFont("Nope", false), 1);
  // The Try form takes exact standard names only, so an alias such as "Times" finds nothing here.
  EXPECT_FALSE(TryFindStandardFont("Times"));
  EXPECT_EQ(face_alias("courier new"), "Courier");
  EXPECT_FALSE(face_alias("Verdana"));

  // The code table has 202 entries. Each maps a character to one byte of the font, as the next
  // lines check.
  EXPECT_EQ(zapf_code_table().size(), 202u);
  EXPECT_EQ(zapf_code(0x2701), 33);
  EXPECT_EQ(zapf_code(0x27BE), 254);
  EXPECT_EQ(zapf_code(0x2605), 0x48);
  EXPECT_FALSE(zapf_code(u'A'));

  // U+20AC is outside Latin-1 yet has a code page byte. Latin-1 characters such as U+00E9 keep
  // their own value.
  EXPECT_EQ(cp1252_byte(0x20AC), 0x80);
  EXPECT_EQ(cp1252_byte(0x00E9), 0xE9);
  EXPECT_FALSE(cp1252_byte(0x0100));
  // Going the other way, byte 0x9F reads back as U+0178.
  EXPECT_EQ(cp1252_char(0x9F), 0x0178);
  // Bytes that the code page leaves undefined (0x81) or that are controls (0x7F) are not WinAnsi
  // text.
  EXPECT_FALSE(in_win_ansi(0x81));
  EXPECT_FALSE(in_win_ansi(0x7F));
}

// Each test gets a fresh writer. The provider must be set before any SelectFont, because system
// faces are opened through it.
class SelectFontTest : public ::testing::Test {
 protected:
  pdf_out out;
  ft_font_provider fonts;
  void SetUp() override { out.SetFontProvider(&fonts); }
};

TEST_F(SelectFontTest, AliasesReachStandardFonts) {
  struct {
    const char* face;
    bool bold, italic;
    const char* name;
  } cases[] = {{"Arial", true, true, "Helvetica-BoldOblique"},
               {"Times New Roman", false, false, "Times-Roman"},
               {"times new roman", true, true, "Times-BoldItalic"},
               {"Courier New", false, false, "Courier"},
               {"Helvetica", false, true, "Helvetica-Oblique"},
               {"Symbol", false, false, "Symbol"}};
  for (const auto& c : cases) {
    // The arguments after the face are the charset, bold, italic, a flag, the height and two
    // further numbers. A negative height is an em size and a positive one a cell size, as the
    // tests below show.
    out.SelectFont(c.face, 0, c.bold, c.italic, false, -100, 0, 0);
    EXPECT_EQ(out.GetFaceName(), c.name) << c.face;
    // A standard font is written by name, not embedded as TrueType.
    EXPECT_FALSE(out.Fonts()[std::size_t(out.CurrentFontIndex())].truetype);
  }
  // opened counts every open call on the provider, so zero means that no alias needed a system
  // face.
  EXPECT_EQ(fonts.opened, 0);  // no system font was needed
}

TEST_F(SelectFontTest, SizesFromHeights) {
  // A cell height is the cell of the face the raster outputs draw for the
  // family (here Liberation Sans: ascent 1854, descent 434 of 2048), not
  // the standard font's own 931 + 225: the em 1156 x 2048 / 2288.
  out.SelectFont("Helvetica", 0, false, false, false, 1156, 0, 0);
  // Worked numbers for the 1156 cell. The em is 1156 x 2048 / 2288 = 1034.7, which rounds to 1035.
  // The ascent is 1156 x 1854 / 2288 = 936.7, giving 937, and the descent is 1156 x 434 / 2288 =
  // 219.3, giving 219. The average width is 526 x 1035 / 1000 = 544.4, giving 544.
  auto m = out.GetTextMetrics();
  EXPECT_EQ(m.height, 1035);
  EXPECT_EQ(m.ascent, 937);
  EXPECT_EQ(m.descent, 219);
  EXPECT_EQ(m.ave_char_width, 544);  // 526/1000 em
  out.SelectFont("Helvetica", 0, false, false, false, -100, 0, 0);
  // For a standard font the reported height is the em itself.
  EXPECT_EQ(out.GetTextMetrics().height, 100);
  // Rounding the sum gives 1334 x 100 / 1000 = 133.4, so 133. Rounding each character first would
  // give 67 + 67 = 134.
  EXPECT_EQ(out.TextExtent(u"AV", false).cx, 133);  // 2 x 667/1000 em, rounded once
  EXPECT_EQ(out.TextExtentUnits(u"AV", false).cx, 1334);
  // With 40 in the seventh argument, each Courier character measures 40, so "abc" gives 3 x 40 =
  // 120.
  out.SelectFont("Courier", 0, false, false, false, -100, 40, 0);
  EXPECT_EQ(out.TextExtent(u"abc", true).cx, 120);
  // A fixed-pitch face reports 1 in pitch_and_family.
  EXPECT_EQ(out.GetTextMetrics().pitch_and_family, 1);
}

TEST_F(SelectFontTest, FontListIsDocumentWide) {
  out.SelectFont("Arial", 0, false, false, false, -100, 0, 0);
  out.SelectFont("Helvetica", 0, false, false, false, -50, 0, 0);
  // Arial maps to Helvetica, and a second height does not add an entry. Size is not part of a font
  // entry.
  EXPECT_EQ(out.Fonts().size(), 1u);
  // The test provider opens DejaVu Sans for an unknown face.
  out.SelectFont("Verdana", 0, false, false, false, -100, 0, 0);  // substituted
  out.SelectFont("DejaVu Sans", 0, true, false, false, -100, 0, 0);
  out.SelectFont("DejaVu Sans", 0, false, false, false, -100, 0, 0);
  out.SelectFont("DejaVu Sans", 0, false, false, false, -80, 0, 0);
  // The four entries are Helvetica, the substitute, DejaVu bold and DejaVu regular. The -80
  // selection reuses the regular entry.
  ASSERT_EQ(out.Fonts().size(), 4u);
  EXPECT_EQ(out.Fonts()[1].name, "Arial");  // the substitute is written as Arial
  EXPECT_TRUE(out.Fonts()[1].truetype);
  EXPECT_TRUE(out.Fonts()[2].bold);
  EXPECT_FALSE(out.Fonts()[3].bold);
}

TEST_F(SelectFontTest, SystemFontMetricsFollowTheFontTables) {
  // Liberation Sans: 2048 units per em, Windows ascent 1854, descent 434,
  // average width 1187.
  out.SelectFont("Liberation Sans", 0, false, false, false, -2048, 0, 0);
  EXPECT_EQ(out.GetFaceName(), "Liberation Sans");
  // At an em of -2048, equal to units per em, every metric is the raw table value in font units.
  auto m = out.GetTextMetrics();
  EXPECT_EQ(m.ascent, 1854);
  EXPECT_EQ(m.descent, 434);
  // The height is the ascent plus the descent: 1854 + 434 = 2288. The internal leading is that
  // height less the em: 2288 - 2048 = 240.
  EXPECT_EQ(m.height, 2288);
  EXPECT_EQ(m.internal_leading, 240);
  EXPECT_EQ(m.ave_char_width, 1187);
  // The stored width is in thousandths of an em: 1187 x 1000 / 2048 = 579.6, giving 580.
  EXPECT_EQ(out.Fonts().back().average_width, 580);
  // 'A' is 667/1000 em, so 667 x 2048 / 1000 = 1366.1, giving 1366 at this size.
  EXPECT_EQ(out.TextExtent(u"A", false).cx, 1366);
  EXPECT_EQ(out.TextExtentUnits(u"A", false).cx, 667);
  // A cell height selects the em inside it.
  out.SelectFont("Liberation Sans", 0, false, false, false, 2288, 0, 0);
  EXPECT_EQ(out.GetTextMetrics().height, 2288);
  EXPECT_EQ(out.TextExtent(u"A", false).cx, 1366);
}

TEST_F(SelectFontTest, WhichCharactersAreText) {
  out.SelectFont("Helvetica", 0, false, false, false, -100, 0, 0);
  // MapTextToFont returns the length of the leading run the font can show. The U+20AC is in that
  // run, and U+4E2D ends it at 4.
  EXPECT_EQ(out.MapTextToFont(U"abc\u20AC\u4E2Dd"), 4);
  // Encoding yields code page bytes: 'a', then 0x80 for U+20AC, then 0xE9.
  EXPECT_EQ(out.EncodeForFont(U"a\u20AC\u00E9"), "a\x80\xE9");
  out.SelectFont("ZapfDingbats", 0, false, false, false, -100, 0, 0);
  // U+2701 and the space are in the run, and 'A', which has no code in the table, ends it at 2.
  EXPECT_EQ(out.MapTextToFont(U"\u2701 A"), 2);
  // A character without a byte is written as '?'.
  EXPECT_EQ(out.EncodeForFont(U"\u2701\u27BEA"), "!\xFE?");
  out.SelectFont("Symbol", 2, false, false, false, -100, 0, 0);
  // The Symbol face is addressed by its bytes: other characters are not its own.
  EXPECT_EQ(out.MapTextToFont(U"\uF041a\u00B1\u4E2D"), 3);
  EXPECT_EQ(out.MapTextToFont(U"\u20AC\uF041"), 0);
  // The face's byte is the low byte, so U+F041 is written as "A".
  EXPECT_EQ(out.EncodeForFont(U"\uF041"), "A");
  // A system font shows only the characters it has.
  out.SelectFont("Liberation Sans", 0, false, false, false, -100, 0, 0);
  // The face has U+20AC but not U+4E2D, so the run is 3. The Unicode ranges agree with that.
  EXPECT_EQ(out.MapTextToFont(U"Ab\u20AC\u4E2D"), 3);
  auto ranges = out.GetFontUnicodeRanges();
  EXPECT_TRUE(input::CharInRanges(0x20AC, ranges));
  EXPECT_FALSE(input::CharInRanges(0x4E2D, ranges));
  // Restricted licence: nothing is text.
  out.SelectFont("Restricted Sans", 0, false, false, false, -100, 0, 0);
  EXPECT_EQ(out.MapTextToFont(U"Abc"), 0);
}

// Each selection is compared with a device layer font of the same face and height, made at 600 x
// 600. Ascent, descent, height, average width and a text extent must all match exactly.
TEST(DeviceLayerFonts, MetricsAgreeWithTheDeviceLayer) {
  gdi_font_provider fonts;
  pdf_out out;
  out.SetFontProvider(&fonts);
  for (const char* face : {"Liberation Serif", "DejaVu Sans", "Liberation Mono"}) {
    // These are em heights of 100 and 417, and a cell height of 250.
    for (std::int32_t height : {-100, -417, 250}) {
      out.SelectFont(face, 0, false, false, false, height, 0, 0);
      EXPECT_EQ(out.GetFaceName(), face);
      gdi::LogFont r;
      r.face_name = face;
      r.height = height;
      auto font = gdi::Font::create(r, 600, 600);
      ASSERT_TRUE(font);
      const auto& want = font->text_metric();
      const auto got = out.GetTextMetrics();
      EXPECT_EQ(got.ascent, want.ascent) << face << " " << height;
      EXPECT_EQ(got.descent, want.descent) << face << " " << height;
      EXPECT_EQ(got.height, want.height) << face << " " << height;
      EXPECT_EQ(got.ave_char_width, want.ave_char_width) << face << " " << height;
      EXPECT_EQ(out.TextExtent(u"Width test", false).cx, font->text_extent(u"Width test").cx)
          << face << " " << height;
    }
  }
  // A face the device layer doesn't have is written as Arial.
  out.SelectFont("No Such Face", 0, false, false, false, -100, 0, 0);
  EXPECT_EQ(out.Fonts().back().name, "Arial");
  EXPECT_TRUE(out.Fonts().back().truetype);
}

// The device layer's faces, counting how often each face file's character
// map is read.
class counting_provider : public pdf_font_provider {
 public:
  // This counts character map reads, keyed by the source's identity, so two sources over one face
  // file share a count.
  std::map<std::string, int> cmap_reads;
  // The call opens through the device layer and wraps what it returns. A face the device layer
  // lacks gives null, not an empty wrapper.
  std::unique_ptr<pdf_font_source> open(const std::string& face, bool bold, bool italic,
                                        std::uint8_t charset) override {
    auto inner = gdi_.open(face, bold, italic, charset);
    return inner ? std::make_unique<source>(std::move(inner), cmap_reads) : nullptr;
  }
  std::string family_for_char(char32_t ch, bool fixed) override { return gdi_.family_for_char(ch, fixed); }

 private:
  // This wrapper forwards every call to the inner source. Only its table reads are counted.
  struct source : pdf_font_source {
    source(std::unique_ptr<pdf_font_source> in, std::map<std::string, int>& reads) : in_(std::move(in)), reads_(reads) {}
    std::string face_name() const override { return in_->face_name(); }
    // Both the copying read and the view read are counted, so neither path can hide a second read.
    std::vector<std::uint8_t> table(std::uint32_t tag) const override {
      count(tag);
      return in_->table(tag);
    }
    std::span<const std::uint8_t> table_view(std::uint32_t tag) const override {
      count(tag);
      return in_->table_view(tag);
    }
    std::string identity() const override { return in_->identity(); }
    bool render_glyph(char32_t c, bool g, std::int32_t h, std::int32_t w, pdf_glyph_mask& out) const override {
      return in_->render_glyph(c, g, h, w, out);
    }
    void count(std::uint32_t tag) const {
      // Only reads of the "cmap" table are counted.
      if (tag == sfnt_tag("cmap")) ++reads_[in_->identity()];
    }
    std::unique_ptr<pdf_font_source> in_;
    // This holds a reference to the provider's map, so the provider must outlive every source it
    // opens.
    std::map<std::string, int>& reads_;
  };
  gdi_font_provider gdi_;
};

// Markup that changes weight and slant at every word, in system faces and
// in standard faces whose Cyrillic comes from the device layer's face: each
// face file is read once however often the selection changes.
TEST(DeviceLayerFonts, AFaceFileIsReadOncePerDocument) {
  counting_provider fonts;
  pdf_out out;
  out.SetFontProvider(&fonts);
  for (int word = 0; word < 200; ++word) {
    // Over 200 words, bold alternates and italic is on every third word. Each face is therefore
    // selected in all four weight and slant combinations many times.
    const bool bold = word % 2 == 1, italic = word % 3 == 2;
    for (const char* face : {"Liberation Serif", "DejaVu Sans", "Helvetica", "Times", "No Such Face"}) {
      // Every fifth word uses a cell height of 250 instead of an em of 100, so size changes too.
      out.SelectFont(face, 0, bold, italic, false, word % 5 == 0 ? 250 : -100, 0, 0);
      // Measuring a Cyrillic character makes the standard faces reach the device layer's face for
      // it.
      EXPECT_GT(out.TextExtent(u"w \u0416", false).cx, 0);
    }
  }
  ASSERT_FALSE(fonts.cmap_reads.empty());
  for (const auto& [file, reads] : fonts.cmap_reads) {
    EXPECT_FALSE(file.empty());
    // One read per face file over the whole document, however many selections and sizes used it.
    EXPECT_EQ(reads, 1) << file;
  }
}

TEST(EquivalentFaces, StandardNamesAndAliases) {
  pdf_out out;
  struct {
    const char* requested;
    const char* obtained;
    bool equivalent;
  } cases[] = {{"Arial", "Helvetica-Bold", true},
               {"Helvetica", "Helvetica-Oblique", true},
               {"Times New Roman", "Times-Roman", true},
               {"courier new", "Courier", true},
               {"Verdana", "Helvetica", false},
               {"Arial", "Times-Roman", false},
               {"Liberation Sans", "Liberation Sans", true}};
  // Equivalence accepts a standard name reached through an alias, with any weight or slant suffix.
  // A different family does not count.
  for (const auto& c : cases)
    EXPECT_EQ(out.IsEquivalentFace(c.requested, c.obtained), c.equivalent) << c.requested << " / " << c.obtained;
}

TEST(Sfnt, ParsesLiberationSans) {
  // Face index 0 of the file, opened through FreeType.
  ft_font_source src("Liberation Sans", "/usr/share/fonts/truetype/liberation2/LiberationSans-Italic.ttf");
  ASSERT_TRUE(src.ok());
  auto f = parse_sfnt(src);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->units_per_em, 2048);
  EXPECT_EQ(f->postscript_name, "LiberationSans-Italic");
  EXPECT_TRUE(f->has_outlines);
  EXPECT_FALSE(f->symbol);
  EXPECT_DOUBLE_EQ(f->italic_angle, -12.0);
  // fsType 0 sets no embedding restriction.
  EXPECT_EQ(f->fs_type, 0);
  EXPECT_EQ(f->width_1000(U'A'), 667);
  EXPECT_GT(f->cap_height, 1300);  // the top of "A"
  EXPECT_GT(f->cap_height, f->x_height);
  // A character the face lacks maps to glyph 0.
  EXPECT_EQ(f->glyph_for(0x4E2D), 0);
}

TEST(Sfnt, CharacterMapAndAdvancesAgreeWithFreeType) {
  // Held as runs: every code FreeType maps answers the same glyph, in the
  // same order, and every glyph the advance FreeType reads (a large CJK
  // collection face, and a Latin face with many short runs).
  for (const char* file : {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
                           "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf"}) {
    ft_font_source src("x", file);
    auto face = test::pdf::open_face(file);
    // This is skipped when the font file is not installed, not failed.
    if (!src.ok() || !face) continue;
    auto f = parse_sfnt(src);
    ASSERT_TRUE(f) << file;
    std::vector<std::pair<char32_t, std::uint16_t>> want, got;
    FT_UInt gi = 0;
    // FreeType's walk ends when it returns glyph 0.
    for (FT_ULong c = FT_Get_First_Char(face.get(), &gi); gi != 0; c = FT_Get_Next_Char(face.get(), c, &gi))
      want.emplace_back(char32_t(c), std::uint16_t(gi));
    f->for_each_char([&](char32_t c, std::uint16_t g) {
      // Codes that map to glyph 0 are left out, to match FreeType's walk, which never reports
      // them.
      if (g != 0) got.emplace_back(c, g);
    });
    EXPECT_EQ(got, want) << file;
    for (const auto& [c, g] : want) ASSERT_EQ(f->glyph_for(c), g) << file << " U+" << std::hex << std::uint32_t(c);
    EXPECT_EQ(f->first_char(), want.front().first);
    // The code one past the last mapped character maps to nothing.
    EXPECT_EQ(f->glyph_for(want.back().first + 1), 0);
    // Two indices past the last glyph are also asked. For them the expectation is the last glyph's
    // advance: asked is clamped to num_glyphs - 1.
    for (FT_Long g = 0; g < face->num_glyphs + 2; ++g) {
      FT_Fixed a = 0;
      const FT_UInt asked = FT_UInt(std::min<FT_Long>(g, face->num_glyphs - 1));
      ASSERT_EQ(FT_Get_Advances(face.get(), asked, 1, FT_LOAD_NO_SCALE, &a), 0);
      ASSERT_EQ(f->advance_of(std::uint16_t(g)), std::int32_t(a)) << file << " glyph " << g;
    }
  }
}

TEST(Sfnt, SubsetIsAValidStandaloneFontWithTheGlyphsAsked) {
  // From a collection too: the embedded font must stand on its own.  "Å" is
  // a composite in DejaVu: its parts come along, renumbered.
  for (const char* file : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", test::pdf::k_cjk_file}) {
    ft_font_source src("x", file);
    ASSERT_TRUE(src.ok()) << file;
    auto parsed = parse_sfnt(src);
    ASSERT_TRUE(parsed);
    std::vector<std::pair<char32_t, std::uint16_t>> chars;
    std::set<std::uint16_t> glyphs;
    // Characters the face lacks give glyph 0 and are dropped, so the set varies by file.
    for (char32_t c : {U'A', U'z', char32_t(0xC5), char32_t(0x4E2D), char32_t(0x1D400)}) {
      if (const std::uint16_t g = parsed->glyph_for(c)) {
        chars.emplace_back(c, g);
        glyphs.insert(g);
      }
    }
    const sfnt_subset subset = build_subset_sfnt(src, glyphs, chars, false);
    const auto& bytes = subset.file;
    ASSERT_FALSE(bytes.empty()) << file;
    // The sum below reads 32-bit words, so the length must be a multiple of 4.
    ASSERT_EQ(bytes.size() % 4, 0u);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 4)
      sum += (std::uint32_t(bytes[i]) << 24) | (std::uint32_t(bytes[i + 1]) << 16) |
             (std::uint32_t(bytes[i + 2]) << 8) | bytes[i + 3];
    // The big-endian words are added with wraparound. The total must equal the constant that a
    // complete TrueType file sums to.
    EXPECT_EQ(sum, 0xB1B0AFBAu) << file;  // the whole-font checksum
    EXPECT_LT(bytes.size(), 40000u) << file;

    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Memory_Face(test::pdf::ft(), bytes.data(), FT_Long(bytes.size()), 0, &face), 0);
    test::pdf::ft_face_ptr hold(face);
    auto whole = test::pdf::open_face(file);
    // A subset made from a collection is a single face, not a collection.
    EXPECT_EQ(face->num_faces, 1);
    EXPECT_EQ(std::size_t(face->num_glyphs), subset.glyphs.size());
    EXPECT_LT(face->num_glyphs, 12);
    for (const auto& [c, g] : chars) {
      // Each character finds its glyph, drawn and advanced as in the face.
      const FT_UInt k = FT_Get_Char_Index(face, FT_ULong(c));
      ASSERT_NE(k, 0u) << file << " " << std::uint32_t(c);
      // new_glyph gives the renumbered index that the subset's character map must answer.
      EXPECT_EQ(k, subset.new_glyph(g));
      ASSERT_EQ(FT_Load_Glyph(face, k, FT_LOAD_NO_SCALE), 0);
      ASSERT_EQ(FT_Load_Glyph(whole.get(), FT_UInt(g), FT_LOAD_NO_SCALE), 0);
      // A composite's parts come along, so the outline has as many points as in the whole face.
      EXPECT_EQ(face->glyph->outline.n_points, whole->glyph->outline.n_points) << std::uint32_t(c);
      EXPECT_GT(face->glyph->outline.n_points, 0) << std::uint32_t(c);
      EXPECT_EQ(face->glyph->advance.x, whole->glyph->advance.x) << std::uint32_t(c);
    }
    // A character that was not asked for is absent from the subset's map.
    EXPECT_EQ(FT_Get_Char_Index(face, 'B'), 0u);
  }
}

TEST(Sfnt, RejectsTruncatedTables) {
  struct broken : ft_font_source {
    using ft_font_source::ft_font_source;
    std::vector<std::uint8_t> table(std::uint32_t tag) const override {
      auto t = ft_font_source::table(tag);
      // head and cmap are cut to at most 20 bytes, and parsing must then fail, not yield a font.
      if (tag == sfnt_tag("head") || tag == sfnt_tag("cmap")) t.resize(std::min<std::size_t>(t.size(), 20));
      return t;
    }
  } src("x", "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf");
  EXPECT_FALSE(parse_sfnt(src));
}

TEST(Sfnt, SurvivesDamagedTables) {
  // Every table cut short or scribbled over in turn: reading, measuring and
  // embedding must stay inside the bytes given (run under ASan to see it).
  struct damaged : ft_font_source {
    using ft_font_source::ft_font_source;
    std::uint32_t victim = 0;
    unsigned seed = 0;
    std::vector<std::uint8_t> table(std::uint32_t tag) const override {
      auto t = ft_font_source::table(tag);
      // Only the chosen table is damaged. An empty table is returned unchanged, which also keeps
      // the modulo below away from zero.
      if (tag != victim || t.empty()) return t;
      // r is a simple generator seeded from the seed, so each run damages the same way.
      unsigned r = seed * 2654435761u + 12345u;
      auto next = [&] { return r = r * 1103515245u + 12345u; };
      // Even seeds truncate the table to a random length below its size. Odd seeds overwrite 64
      // random bytes.
      if (seed % 2 == 0) {
        t.resize(next() % t.size());
      } else {
        for (int k = 0; k < 64; ++k) t[next() % t.size()] = std::uint8_t(next() >> 16);
      }
      return t;
    }
  } src("x", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_TRUE(src.ok());
  for (std::uint32_t tag : {sfnt_tag("head"), sfnt_tag("hhea"), sfnt_tag("hmtx"), sfnt_tag("maxp"),
                            sfnt_tag("cmap"), sfnt_tag("loca"), sfnt_tag("glyf"), sfnt_tag("name"),
                            sfnt_tag("OS/2"), sfnt_tag("post")}) {
    src.victim = tag;
    for (src.seed = 0; src.seed < 12; ++src.seed) {
      // The results are not checked: each call only has to finish without reading outside the
      // damaged bytes.
      auto f = parse_sfnt(src);
      if (f) {
        for (char32_t c : {U'A', U'x', U' ', char32_t(0x4E2D)}) (void)f->width_1000(c);
      }
      (void)build_subset_sfnt(src, {1, 2, 3, 36, 500, 60000}, {{U'A', 36}, {char32_t(0x1D400), 500}}, false);
    }
  }
}

}  // namespace
}  // namespace tessara::output
