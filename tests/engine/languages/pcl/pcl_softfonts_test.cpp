// Downloaded PCL fonts: headers and characters as the stream sends them,
// their storage and management, and selection by id and by attributes.
#include "engine/languages/pcl/pcl_softfonts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/languages/pcl/pcl_converter.h"
#include "engine/shell/config.h"
#include "tests/support/test_support.h"
#include "tests/engine/languages/pcl/recording_sink.h"
#include "tests/engine/languages/pcl/softfont_blocks.h"

using namespace tessara::pcl;
using namespace tessara::test;

namespace {

std::vector<std::string> rows_of(const mono_bitmap& b) {
  std::vector<std::string> out;
  for (int y = 0; y < b.height; ++y) {
    std::string r;
    for (int x = 0; x < b.width; ++x) r += b.pixel(x, y) ? '#' : '.';
    out.push_back(r);
  }
  return out;
}

const std::vector<std::string> kShape = {"..##..", ".#..#.", "######", "#....#", "#....#"};

}  // namespace

TEST(PclSoftFonts, BothBitmapClassesGiveTheSameCharacter) {
  pcl_soft_fonts fonts;
  fonts.SoftFontHeaderData(1, bitmap_header({}));
  fonts.SoftFontCharData(1, 'A', bitmap_char(1, kShape, 2, 5, 28));
  fonts.SoftFontCharData(1, 'B', bitmap_char(2, kShape, 2, 5, 28));
  const pcl_soft_font* f = fonts.Find(1);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->chars.size(), 2u);
  EXPECT_EQ(rows_of(f->chars.at('A').bitmap), kShape);
  EXPECT_EQ(rows_of(f->chars.at('B').bitmap), kShape);
  EXPECT_EQ(f->chars.at('B').left, 2);
  EXPECT_EQ(f->chars.at('B').top, 5);
  EXPECT_EQ(f->chars.at('B').advance, 28);
}

TEST(PclSoftFonts, CompressedRowsRepeatAndRunsStayInsideTheRow) {
  pcl_soft_fonts fonts;
  fonts.SoftFontHeaderData(1, bitmap_header({}));
  std::string c = bitmap_char(2, {}, 0, 0, 0);
  put_be16(c, 10, 9);
  put_be16(c, 12, 5);
  c += std::string{2, 2, 5, 2};   // repeated twice: rows 0 to 2
  c += std::string{0, 1, 100};    // a black run far past the width
  c += std::string{0, 0, 2, 7};   // starts black
  c += std::string{0, 9};         // past the height: dropped
  fonts.SoftFontCharData(1, 'x', c);
  const mono_bitmap& b = fonts.Find(1)->chars.at('x').bitmap;
  EXPECT_EQ(b.stride, 2);
  EXPECT_EQ(rows_of(b), (std::vector<std::string>{"..#####..", "..#####..", "..#####..", ".########", "##......."}));
  // Bits past the width stay clear in every row.
  for (int y = 0; y < b.height; ++y) EXPECT_EQ(b.bits[std::size_t(y) * 2 + 1] & 0x7F, 0) << y;
}

TEST(PclSoftFonts, OrientationTurnsTheCharacterAndItsOffsets) {
  const std::vector<std::string> shape = {"#..", "##."};  // 3 wide, 2 high
  struct turn {
    int orientation;
    std::vector<std::string> rows;
    int left, top;
  };
  for (const turn& t : std::vector<turn>{{0, {"#..", "##."}, 4, 10},
                                          {1, {"##", "#.", ".."}, 8, -4},
                                          {2, {".##", "..#"}, -7, -8},
                                          {3, {"..", ".#", "##"}, -10, 7}}) {
    pcl_soft_fonts fonts;
    fonts.SoftFontHeaderData(1, bitmap_header({}));
    fonts.SoftFontCharData(1, 'r', bitmap_char(1, shape, 4, 10, 0, t.orientation));
    const soft_char& c = fonts.Find(1)->chars.at('r');
    EXPECT_EQ(rows_of(c.bitmap), t.rows) << t.orientation;
    EXPECT_EQ(c.left, t.left) << t.orientation;
    EXPECT_EQ(c.top, t.top) << t.orientation;
  }
}

TEST(PclSoftFonts, DamagedOrOversizedBlocksAreRefused) {
  std::vector<std::string> log;
  pcl_soft_fonts fonts;
  fonts.log = [&](const std::string& line) { log.push_back(line); };
  fonts.SoftFontHeaderData(1, bitmap_header({}));
  std::string huge = bitmap_char(1, {"#"}, 0, 0, 0);
  put_be16(huge, 10, 60000);
  put_be16(huge, 12, 60000);
  fonts.SoftFontCharData(1, 'a', huge);                                  // 450 MB asked for
  fonts.SoftFontCharData(1, 'b', bitmap_char(1, square(8), 0, 0, 0).substr(0, 12));  // cut in its descriptor
  fonts.SoftFontCharData(1, 'c', bitmap_char(1, square(8), 0, 0, 0).substr(0, 20));  // cut in its rows
  fonts.SoftFontCharData(2, 'd', bitmap_char(1, square(8), 0, 0, 0));    // no font 2
  fonts.SoftFontCharData(1, 'e', std::string("\x04\x00\x0e\x07", 4));    // class 7
  fonts.SoftFontCharData(1, 'f', bitmap_char(1, square(2), 0, 0, 0, 0));
  fonts.SoftFontCharData(1, 70000, bitmap_char(1, square(2), 0, 0, 0));  // no such code
  const pcl_soft_font& f = *fonts.Find(1);
  EXPECT_EQ(f.chars.count('a'), 0u);
  EXPECT_EQ(f.chars.count('b'), 0u);
  ASSERT_EQ(f.chars.count('c'), 1u);
  EXPECT_EQ(rows_of(f.chars.at('c').bitmap)[3], "########");  // the rows that came
  EXPECT_EQ(rows_of(f.chars.at('c').bitmap)[4], "........");  // the rest blank
  EXPECT_EQ(f.chars.size(), 2u);
  EXPECT_EQ(log, (std::vector<std::string>{"Soft font character too large: 60000 x 60000", "Unknown soft font format"}));

  // Headers: an unknown format stays as an entry without a header, which
  // nothing selects; a header cut short reads as zeros past its end.
  fonts.SoftFontHeaderData(3, std::string("\x00\x40\x07", 3));
  EXPECT_EQ(log.back(), "Unknown soft font format: 7");
  ASSERT_NE(fonts.Find(3), nullptr);
  EXPECT_FALSE(fonts.Find(3)->has_header);
  fonts.SoftFontHeaderData(4, bitmap_header({}).substr(0, 16));
  EXPECT_TRUE(fonts.Find(4)->has_header);
  EXPECT_EQ(fonts.Find(4)->descriptor.height, 0);
}

TEST(PclSoftFonts, ContinuationsJoinTheCharacterBeforeThemWithinTheCaps) {
  std::vector<std::string> log;
  pcl_soft_fonts fonts;
  fonts.log = [&](const std::string& line) { log.push_back(line); };
  fonts.SoftFontHeaderData(1, bitmap_header({}));
  // The rows of a TrueType glyph joined across three blocks.
  std::string glyph("\x0f\x00\x02\x0f\x00\x0a\x00\x24" "ab", 10);
  fonts.SoftFontCharData(1, 'G', glyph);
  fonts.SoftFontCharData(1, 'G', std::string("\x0f\x01" "cd", 4));
  fonts.SoftFontCharData(1, 'G', std::string("\x0f\x01" "ef", 4));
  ASSERT_EQ(fonts.Find(1)->truetype.glyphs.size(), 1u);
  EXPECT_EQ(fonts.Find(1)->truetype.glyphs[0].data, "abcdef");
  // Once the character is stored, a continuation has nothing to join.
  fonts.SoftFontCharData(1, 'G', std::string("\x0f\x01" "gh", 4));
  EXPECT_EQ(fonts.Find(1)->truetype.glyphs[0].data, "abcdef");
  EXPECT_EQ(log, std::vector<std::string>{"Soft font continuation without a character: ignored"});
  // A join past the fonts' memory drops the character.
  fonts.SoftFontCharData(1, 'a', bitmap_char(1, square(8), 0, 0, 0));
  fonts.SoftFontCharData(1, 'a', "\x04\x01" + std::string(kMaxSoftFontBytes, '\xff'));
  EXPECT_EQ(fonts.Find(1)->chars.count('a'), 0u);
  EXPECT_EQ(log.back(), "Soft font limit reached, character 97 dropped");
}

TEST(PclSoftFonts, ManagementByIdAndPermanence) {
  pcl_soft_fonts fonts;
  for (int id : {1, 2, 3}) fonts.SoftFontHeaderData(id, bitmap_header({}));
  fonts.SetSoftFontPermanence(2, true);
  fonts.Find(1)->version = 4;
  // A new header for an id replaces its font, keeping the version.
  fonts.SoftFontCharData(1, 'a', bitmap_char(1, square(2), 0, 0, 0));
  fonts.SoftFontHeaderData(1, bitmap_header({}));
  EXPECT_EQ(fonts.Find(1)->version, 4);
  EXPECT_TRUE(fonts.Find(1)->chars.empty());
  EXPECT_EQ(fonts.fonts().size(), 3u);
  fonts.DeleteTemporarySoftFonts();
  ASSERT_EQ(fonts.fonts().size(), 1u);
  EXPECT_EQ(fonts.fonts()[0].id, 2);
  fonts.DeleteSoftFont(2);
  EXPECT_TRUE(fonts.empty());
}

TEST(PclSoftFonts, TrueTypeCharactersTakeTheirCodesFromEachOther) {
  std::vector<std::string> log;
  pcl_soft_fonts fonts;
  fonts.log = [&](const std::string& line) { log.push_back(line); };
  auto glyph = [](std::uint16_t id, const std::string& outline) {
    std::string c(8, '\0');
    c[0] = 15;
    c[3] = 15;
    put_be16(c, 4, std::uint32_t(outline.size() + 4));
    put_be16(c, 6, id);
    return c + outline;
  };
  fonts.SoftFontCharData(9, 'A', glyph(36, "xy"));
  EXPECT_EQ(log, std::vector<std::string>{"Font char 15"});
  font_attrs a;
  a.format = 15;
  fonts.SoftFontHeaderData(9, bitmap_header(a) + std::string(8, '\0'));
  fonts.SoftFontCharData(9, 'A', glyph(36, "abc"));
  fonts.SoftFontCharData(9, 'B', glyph(37, "de"));
  fonts.SoftFontCharData(9, 'A', glyph(37, "fg"));       // A moves to glyph 37
  fonts.SoftFontCharData(9, 0xFFFF, glyph(36, "hijk"));  // by index only: keeps no code
  std::string cut = glyph(38, "lmnop");
  put_be16(cut, 4, 5000);                                // a size past the block
  fonts.SoftFontCharData(9, 'C', cut);
  const pcl_soft_font& f = *fonts.Find(9);
  EXPECT_TRUE(f.is_truetype());
  EXPECT_EQ(f.truetype_state, 3);
  ASSERT_EQ(f.truetype.glyphs.size(), 3u);
  EXPECT_EQ(f.truetype.glyphs[0].code, 0xFFFFu);
  EXPECT_EQ(f.truetype.glyphs[0].data, "hijk");
  EXPECT_EQ(f.truetype.glyphs[1].code, std::uint32_t('A'));
  EXPECT_EQ(f.truetype.glyphs[1].data, "fg");
  EXPECT_EQ(f.truetype.glyphs[2].data, "lmnop");
  EXPECT_EQ(SoftGlyphForCode(f, 'A'), 37);
  EXPECT_EQ(SoftGlyphForCode(f, 'B'), 0);  // B lost its glyph to A
}

TEST(PclSoftFonts, SymbolSetNumbers) {
  EXPECT_EQ(SoftFontSymbolSetNumber("8U"), 8 * 32 + 21);
  EXPECT_EQ(SoftFontSymbolSetNumber("10u"), 10 * 32 + 21);
  EXPECT_EQ(SoftFontSymbolSetNumber("579L"), 579 * 32 + 12);
  for (const char* none : {"", "8", "U", "444444444444444444X", "-1U", "1.5U"})
    EXPECT_EQ(SoftFontSymbolSetNumber(none), 0) << none;
}

TEST(PclSoftFonts, SelectionByAttributes) {
  font_slot slot;
  slot.symbol_set_name = "8U";
  slot.spacing = 1;
  slot.height = 12;
  slot.typeface = 4101;
  struct row {
    const char* what;
    font_attrs attrs;
    bool placeholder;
    bool found;
  };
  font_attrs base;
  auto with = [&](auto change) {
    font_attrs a = base;
    change(a);
    return a;
  };
  const std::vector<row> rows = {
      {"12.0 points", base, false, true},
      {"12.3 points", with([](font_attrs& a) { a.height = 205; }), false, false},
      {"600 dpi, 12 points", with([](font_attrs& a) { a.format = 20, a.height = 400, a.x_res = a.y_res = 600; }),
       false, true},
      {"another set", with([](font_attrs& a) { a.symbol_set = 10 * 32 + 'U' - 64; }), false, false},
      {"fixed", with([](font_attrs& a) { a.spacing = 0; }), false, false},
      {"italic", with([](font_attrs& a) { a.style = 1; }), false, false},
      {"upper style bits ignored", with([](font_attrs& a) { a.style = 4; }), false, true},
      {"bold", with([](font_attrs& a) { a.weight = 3; }), false, false},
      {"another typeface", with([](font_attrs& a) { a.typeface = 4102; }), false, false},
      {"scalable, any size", with([](font_attrs& a) { a.format = 16, a.height = 1; }), false, true},
      {"placeholder", base, true, false},
  };
  for (const row& r : rows) {
    pcl_soft_fonts fonts;
    fonts.SoftFontHeaderData(7, bitmap_header(r.attrs));
    fonts.Find(7)->placeholder = r.placeholder;
    std::int32_t id = -1;
    EXPECT_EQ(fonts.FindSoftFontForSelection(slot, id), r.found) << r.what;
    if (r.found) {
      EXPECT_EQ(id, 7) << r.what;
    }
  }
  // Fixed fonts match on pitch: 120 quarter dots at 300 dpi is 10 cpi.
  font_slot fixed = slot;
  fixed.spacing = 0;
  fixed.pitch = 10;
  pcl_soft_fonts fonts;
  fonts.SoftFontHeaderData(1, bitmap_header(with([](font_attrs& a) { a.spacing = 0, a.pitch = 130; })));
  fonts.SoftFontHeaderData(2, bitmap_header(with([](font_attrs& a) { a.spacing = 0, a.pitch = 120; })));
  std::int32_t id = -1;
  ASSERT_TRUE(fonts.FindSoftFontForSelection(fixed, id));
  EXPECT_EQ(id, 2);
  // A placeholder for the current font answers for it, so it ends the search.
  fonts.AssignCurrentFontAsSoftFont(3, fixed, 300);
  fonts.DeleteSoftFont(2);
  fonts.SoftFontHeaderData(4, bitmap_header(with([](font_attrs& a) { a.spacing = 0, a.pitch = 120; })));
  EXPECT_FALSE(fonts.FindSoftFontForSelection(fixed, id));
  EXPECT_EQ(fonts.Find(3)->descriptor.pitch, 120);
}

// ---- through the converter ----

namespace {

using test::recording_sink;

struct converted {
  std::string markup;
  std::vector<std::string> log;
  int drawings = 0;
};

converted convert(const std::string& stream) {
  converted r;
  recording_sink sink;
  pcl_converter_hooks hooks;
  hooks.debug_log = [&](const std::string& line) { r.log.push_back(line); };
  pcl_converter c(sink, {}, hooks);
  EXPECT_TRUE(c.Convert(stream));
  r.markup = sink.out;
  r.drawings = int(sink.drawings.size());
  return r;
}

// The text of the page, without its tags.
std::string text_of(const converted& r) {
  std::string out;
  bool in_tag = false;
  for (char c : r.markup.substr(r.markup.find("<LEGACY>"))) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag && c != '\x1a') out += c;
  }
  return out;
}

bool logged(const converted& r, const std::string& line) {
  for (const auto& l : r.log)
    if (l == line) return true;
  return false;
}

std::string bitmap_font(int id, int advance) {
  return font_header_escape(id, bitmap_header({})) + char_escape('A', bitmap_char(1, square(16), 0, 16, advance));
}

}  // namespace

TEST(PclSoftFontText, SelectedByIdTheTextIsDrawnNotWritten) {
  // 64 quarter dots at 300 dpi: 16 dots, 3.84 pt a character; B is not in
  // the font and does not move a proportional font on.
  const converted r = convert("\x1b" "E" + bitmap_font(1, 64) + "\x1b(1XABA");
  EXPECT_EQ(text_of(r), "") << r.markup;
  EXPECT_EQ(r.drawings, 2);
  EXPECT_NE(r.markup.find("\x1a<GOTO x=18pt>\x1a<GOTO y=45pt align=base>\x1a<DRAW id=1>\x1a<GOTO x=+3.84pt>"
                          "\x1a<GOTO x=21.84pt>\x1a<GOTO y=45pt align=base>\x1a<DRAW id=2>\x1a<GOTO x=+3.84pt>"),
            std::string::npos)
      << r.markup;
}

TEST(PclSoftFontText, AnUndefinedFontIsLoggedAndTheTextGoesTheOrdinaryWay) {
  const converted r = convert("\x1b" "E\x1b(1XHello");
  EXPECT_TRUE(logged(r, "PCL error: Soft font undefined: 1"));
  EXPECT_EQ(text_of(r), "Hello");
}

TEST(PclSoftFontText, FontControlAndSymbolSets) {
  // Deleted by ESC*c2F: the text is ordinary again.
  converted r = convert("\x1b" "E" + bitmap_font(1, 64) + "\x1b*c1d2F\x1b(1XAB");
  EXPECT_TRUE(logged(r, "PCL error: Soft font undefined: 1"));
  // A permanent font outlives a printer reset, a temporary one does not.
  r = convert("\x1b" "E" + bitmap_font(1, 64) + "\x1b*c1d5F" + bitmap_font(2, 64) + "\x1b" "E\x1b(1XA\x1b(2XA");
  EXPECT_FALSE(logged(r, "PCL error: Soft font undefined: 1"));
  EXPECT_TRUE(logged(r, "PCL error: Soft font undefined: 2"));
  // The font's own symbol set keeps it selected; another set ends the
  // selection by id.
  r = convert("\x1b" "E" + bitmap_font(1, 64) + "\x1b(1X\x1b(8UA\x1b(0NA");
  EXPECT_EQ(text_of(r), "A") << r.markup;
  EXPECT_EQ(r.drawings, 1);
  // Selected by attributes: the header's symbol set, spacing, height (200
  // quarter dots: 12 pt), style, weight and typeface.
  r = convert("\x1b" "E" + bitmap_font(5, 64) + "\x1b(8U\x1b(s1p12v0s0b4101TA");
  EXPECT_EQ(text_of(r), "") << r.markup;
  EXPECT_EQ(r.drawings, 1);
}

TEST(PclSoftFontText, APlaceholderDrawsNothingAndMovesByItsPitch) {
  // The current font (10 cpi fixed) copied as font 3, then selected by id.
  const converted r = convert("\x1b" "E\x1b*c3d6F\x1b(3XAB");
  EXPECT_FALSE(logged(r, "PCL error: Soft font undefined: 3"));
  EXPECT_EQ(text_of(r), "") << r.markup;
  EXPECT_EQ(r.drawings, 0);
  EXPECT_NE(r.markup.find("\x1a<GOTO x=+7.2pt>\x1a<GOTO x=+7.2pt>"), std::string::npos) << r.markup;
}

TEST(PclSoftFontText, TrueTypeDownloadBecomesAPrivateFontFile) {
  const ttf_pieces face(kDejaVuSans);
  ASSERT_TRUE(face.ok());
  for (int format : {16, 15}) {
    SCOPED_TRACE(format);
    TempDir dir;
    const std::string saved = tessara::shell::TempFolder;
    tessara::shell::TempFolder = dir.path().string() + "/";
    recording_sink sink;
    std::vector<std::string> log;
    pcl_converter_hooks hooks;
    hooks.debug_log = [&](const std::string& line) { log.push_back(line); };
    pcl_converter c(sink, {}, hooks);
    ASSERT_TRUE(c.Convert("\x1b" "E" + truetype_download(face, 1, "ABCDEF", format) + "\x1b(1XABCDEF"));
    tessara::shell::TempFolder = saved;
    const pcl_soft_font* f = c.soft_fonts().Find(1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->truetype_state, 1) << ::testing::PrintToString(log);
    ASSERT_FALSE(f->file_name.empty());
    EXPECT_EQ(fs::path(f->file_name).parent_path(), dir.path());
    EXPECT_EQ(fs::status(f->file_name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The file's table directory.
    const std::string ttf = read_file(f->file_name);
    std::vector<std::string> tags;
    for (std::uint32_t i = 0; i < ttf_pieces::be16(ttf, 4); ++i) tags.push_back(ttf.substr(12 + i * 16, 4));
    for (const char* tag : {"cmap", "glyf", "head", "loca", "maxp", "name", "OS/2", "post"})
      EXPECT_NE(std::find(tags.begin(), tags.end(), tag), tags.end()) << tag;
    EXPECT_EQ(std::count(log.begin(), log.end(), "Soft font created: " + f->face), 1);
    // Six characters of DejaVu Sans at 12 pt: A is 1401 units of 2048 wide.
    EXPECT_NE(sink.out.find("\x1a<DRAW id=1>\x1a<GOTO x=+8.209pt>"), std::string::npos) << sink.out;
    EXPECT_EQ(sink.drawings.size(), 6u);
  }
}
