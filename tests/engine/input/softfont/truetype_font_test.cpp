// Downloaded TrueType pieces assembled into font files, read back with
// FreeType: the character map, the tables, the names, the bounds checks
// and the private file.
#include "engine/input/softfont/truetype_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "engine/shell/config.h"
#include "tests/engine/input/softfont/ttf_pieces.h"

namespace tessara::test {
namespace {

using softfont::soft_font_type;

// Owns a FreeType library and a face read from a copy of the font bytes. `face` is null when
// FreeType rejects the data, so every test checks it before use.
struct ft_face {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  explicit ft_face(const std::string& data) : bytes(data) {
    FT_Init_FreeType(&lib);
    // FreeType reads the face from `bytes` in place. The destructor body frees the face before the
    // members are destroyed, so the buffer outlives every use of it.
    if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()), FT_Long(bytes.size()), 0, &face))
      face = nullptr;
  }
  ~ft_face() {
    if (face) FT_Done_Face(face);
    // The face goes first, then the library it was opened from.
    FT_Done_FreeType(lib);
  }
  std::string bytes;
};

// A font with the glyphs of the given characters under the given codes.
soft_font_type download(const ttf_pieces& src, const std::vector<std::pair<char16_t, uint32_t>>& chars,
                        const std::vector<std::string>& tags) {
  soft_font_type f;
  f.header.font_name = "Test Font      ";
  // The global tables come from the source font, limited to the listed tags and set out as a
  // directory whose offsets count from its own start.
  f.gt = src.gt_segment(tags);
  for (auto [ch, code] : chars) {
    // The glyph is found through the source's own character map but filed under `code`, so the
    // code in the new font can differ from the character drawn.
    const uint16_t id = src.glyph_for(uint16_t(ch));
    f.glyphs.push_back({id, code, src.glyph_data(id)});
  }
  return f;
}

// Lists the tags in a font file's directory. The count is read from offset 4, records are 16 bytes
// each starting at 12, and the tag is each record's first 4 bytes.
std::vector<std::string> tags_of(const std::string& file) {
  std::vector<std::string> tags;
  const uint32_t n = ttf_pieces::be16(file, 4);
  for (uint32_t i = 0; i < n; ++i) tags.push_back(file.substr(12 + i * 16, 4));
  return tags;
}

TEST(TrueTypeFont, AssembledFontMapsItsCodesAndLoads) {
  ttf_pieces src(kDejaVuSans);
  ASSERT_TRUE(src.ok());
  std::vector<std::pair<char16_t, uint32_t>> chars;
  for (char16_t c = u'A'; c <= u'F'; ++c) chars.push_back({c, uint32_t(c)});
  // With the downloaded metrics, and without them (the characters' own).
  for (bool with_hmtx : {true, false}) {
    SCOPED_TRACE(with_hmtx ? "hmtx downloaded" : "metrics from the characters");
    std::vector<std::string> tags = {"head", "maxp", "cvt ", "fpgm", "prep"};
    if (with_hmtx) tags.insert(tags.end(), {"hhea", "hmtx"});
    soft_font_type f = download(src, chars, tags);
    std::vector<softfont::hmtx_type> metrics;
    for (const auto& g : f.glyphs) {
      // The vector is indexed by glyph id and grown to the largest id seen, so ids between
      // downloaded glyphs keep zero metrics.
      if (metrics.size() <= g.id) metrics.resize(g.id + 1u);
      auto [advance, lsb] = src.metrics(g.id);
      metrics[g.id] = {advance, lsb};
    }
    // The metrics are passed only when hmtx was left out; with hmtx downloaded the argument is
    // null.
    const std::string file = softfont::AssembleTrueTypeFont(f, "ZTFACE", with_hmtx ? nullptr : &metrics);
    ASSERT_FALSE(file.empty());
    const auto tags_out = tags_of(file);
    // Each of these ten tables must appear exactly once, whichever tables the download held.
    for (const char* t : {"OS/2", "cmap", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "name", "post"})
      EXPECT_EQ(std::count(tags_out.begin(), tags_out.end(), t), 1) << t;
    EXPECT_TRUE(std::is_sorted(tags_out.begin(), tags_out.end()));
    ft_face ft(file);
    ASSERT_NE(ft.face, nullptr);
    // The family name comes from the face argument, not from `header.font_name`.
    EXPECT_STREQ(ft.face->family_name, "ZTFACE");
    for (auto [ch, code] : chars) {
      const FT_UInt id = FT_Get_Char_Index(ft.face, code);
      EXPECT_EQ(id, src.glyph_for(uint16_t(ch)));
      ASSERT_EQ(FT_Load_Glyph(ft.face, id, FT_LOAD_NO_SCALE), 0);
      EXPECT_GT(ft.face->glyph->outline.n_points, 0);
      // With FT_LOAD_NO_SCALE the advance is in font units, so both paths must reproduce the
      // source advance exactly.
      EXPECT_EQ(ft.face->glyph->metrics.horiAdvance, src.metrics(uint16_t(id)).first);
    }
  }
}

// The code-to-glyph pairs decide the segment count. Codes 65..70 to glyphs 36..41 share delta
// 36-65=-29, giving one run plus the closing 0xFFFF segment: 2. Codes 65 and 66 to glyphs 10 and 5
// are adjacent, but their deltas (-55, -61) differ, so they need a glyph array. Codes 32, 65 and
// 0xFFFF make three separate segments.
TEST(TrueTypeFont, CharacterMapSegments) {
  ttf_pieces src(kDejaVuSans);
  ASSERT_TRUE(src.ok());
  struct Case {
    std::vector<std::pair<uint32_t, uint16_t>> map;  // code, glyph id
    uint32_t segments;
    bool glyph_array;
  } cases[] = {
      {{{65, 36}, {66, 37}, {67, 38}, {68, 39}, {69, 40}, {70, 41}}, 2, false},  // one run, delta -29
      {{{65, 10}, {66, 5}}, 2, true},
      {{{32, 3}, {65, 36}, {0xFFFF, 50}}, 3, false},  // 0xFFFF is drawn by glyph index only
  };
  for (const auto& c : cases) {
    soft_font_type f;
    f.gt = src.gt_segment({"head", "maxp", "hhea", "hmtx"});
    for (auto [code, id] : c.map) f.glyphs.push_back({id, code, src.glyph_data(id)});
    const std::string file = softfont::AssembleTrueTypeFont(f, "ZTMAP", nullptr);
    ASSERT_FALSE(file.empty());
    ft_face ft(file);
    ASSERT_NE(ft.face, nullptr);
    for (auto [code, id] : c.map) {
      // Code 0xFFFF is not looked up through the map.
      if (code != 0xFFFF) {
        EXPECT_EQ(FT_Get_Char_Index(ft.face, code), id) << code;
      }
    }
    // The format-4 subtable's segment count and whether it needs a glyph array.
    std::string cmap;
    for (uint32_t i = 0, n = ttf_pieces::be16(file, 4); i < n; ++i)
      if (file.compare(12 + i * 16, 4, "cmap") == 0)
        cmap = file.substr(ttf_pieces::be32(file, 12 + i * 16 + 8), ttf_pieces::be32(file, 12 + i * 16 + 12));
    // The format-4 subtable is read at offset 20 of cmap, which is the 4-byte header plus two
    // 8-byte encoding records. segCountX2 sits at +6 in the subtable and is halved here.
    const uint32_t segs = ttf_pieces::be16(cmap, 20 + 6) / 2;
    EXPECT_EQ(segs, c.segments);
    bool array = false;
    // idRangeOffset follows a 14-byte header, endCode (segs*2), a 2-byte pad, startCode and
    // idDelta, which puts it at 16 + segs*6. Any nonzero entry means a glyph array is used.
    for (uint32_t s = 0; s < segs; ++s) array |= ttf_pieces::be16(cmap, 20 + 16 + segs * 6 + s * 2) != 0;
    EXPECT_EQ(array, c.glyph_array);
    if (c.segments == 2 && !c.glyph_array) {
      // idDelta starts at 16 + segs*4. The first run's -29 is stored as 16 bits: 65536-29 =
      // 0xFFE3.
      EXPECT_EQ(ttf_pieces::be16(cmap, 20 + 16 + segs * 4), 0xFFE3u);
    }
  }
}

TEST(TrueTypeFont, BrokenPiecesGiveNoFont) {
  ttf_pieces src(kDejaVuSans);
  const std::string good = src.gt_segment({"head", "maxp", "hhea", "hmtx"});
  std::string many = good;  // more records than the directory holds
  // Setting the high byte of numTables makes the count at least 0x4000 records, far more than the
  // data holds.
  many[4] = '\x40';
  const struct {
    const char* what;
    std::string gt;
    int32_t scale_factor;
  } cases[] = {{"empty", "", 2048},
               {"short", good.substr(0, 11), 2048},
               {"count", many, 2048},
               {"no head and no scale factor", src.gt_segment({"maxp", "hhea", "hmtx"}), 0},
               {"no head and a scale factor past any font's", src.gt_segment({"maxp", "hhea", "hmtx"}), 40000}};
  for (const auto& c : cases) {
    soft_font_type f;
    f.gt = c.gt;
    f.header.scale_factor = c.scale_factor;
    // Every case has the same valid glyph, so only the GT data and the scale factor can make
    // assembly fail.
    f.glyphs.push_back({36, 65, src.glyph_data(36)});
    EXPECT_TRUE(softfont::AssembleTrueTypeFont(f, "ZTBAD", nullptr).empty()) << c.what;
  }
}

TEST(TrueTypeFont, TablesTheDownloadLeftOutAreBuiltFromTheHeaderAndTheGlyphs) {
  ttf_pieces src(kDejaVuSans);
  ASSERT_TRUE(src.ok());
  std::string far = src.gt_segment({"head", "maxp", "hhea", "hmtx"});  // "head" points past the data
  // The offset field of the first directory record (head) is set to 0x7FFFFFF0, far beyond the
  // segment's end.
  far.replace(12 + 8, 4, "\x7F\xFF\xFF\xF0", 4);
  const struct {
    const char* what;
    std::string gt;
    bool downloaded_advances;
  } cases[] = {{"no hhea, no hmtx", src.gt_segment({"head", "maxp", "cvt ", "fpgm", "prep"}), false},
               {"no hmtx", src.gt_segment({"head", "maxp", "hhea"}), false},
               {"no hhea", src.gt_segment({"head", "maxp", "hmtx"}), true},
               {"no maxp", src.gt_segment({"head", "hhea", "hmtx"}), true},
               {"no head", src.gt_segment({"maxp", "hhea", "hmtx"}), true},
               {"head outside the data", far, true},
               {"no table at all", src.gt_segment({}), false}};
  // "g" and "j" reach below the baseline and "." is small, so the bounds and advances are checked
  // against varied outlines.
  const std::u16string text = u"AHgjl.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    soft_font_type f;
    f.header.scale_factor = 2048;
    f.gt = c.gt;
    for (char16_t ch : text) {
      const uint16_t id = src.glyph_for(uint16_t(ch));
      f.glyphs.push_back({id, uint32_t(ch), src.glyph_data(id)});
    }
    const std::string file = softfont::AssembleTrueTypeFont(f, "ZTMEND", nullptr);
    ASSERT_FALSE(file.empty());
    ft_face ft(file);
    ASSERT_NE(ft.face, nullptr);
    EXPECT_EQ(ft.face->units_per_EM, 2048);
    // The box holds every outline: "g" and "j" go below the baseline.
    EXPECT_LT(ft.face->bbox.yMin, -300);
    EXPECT_GT(ft.face->bbox.yMax, 1400);
    EXPECT_GT(ft.face->ascender, 1000);
    EXPECT_LT(ft.face->descender, 0);
    for (char16_t ch : text) {
      const FT_UInt id = FT_Get_Char_Index(ft.face, ch);
      ASSERT_EQ(id, src.glyph_for(uint16_t(ch)));
      ASSERT_EQ(FT_Load_Glyph(ft.face, id, FT_LOAD_NO_SCALE), 0);
      EXPECT_GT(ft.face->glyph->outline.n_points, 0);
      const long advance = ft.face->glyph->metrics.horiAdvance, real = src.metrics(uint16_t(id)).first;
      if (c.downloaded_advances) {
        EXPECT_EQ(advance, real) << char(ch);
      } else {
        // Built from the outline with equal side bearings: near the real one.
        EXPECT_NEAR(advance, real, real / 4 + 60) << char(ch);
        // A built advance must at least cover the ink: left bearing plus outline width.
        EXPECT_GE(advance, ft.face->glyph->metrics.horiBearingX + ft.face->glyph->metrics.width) << char(ch);
      }
    }
  }
}

TEST(TrueTypeFont, SegmentsAreWalkedWithinTheData) {
  std::string segs;
  // Each segment is a 2-byte tag, a 4-byte big-endian length and that many bytes. "PA" carries 10
  // bytes and goes to `panose`.
  ttf_pieces::put16(segs, ('P' << 8) | 'A');
  ttf_pieces::put32(segs, 10);
  segs += "0123456789";
  ttf_pieces::put16(segs, ('G' << 8) | 'T');
  ttf_pieces::put32(segs, 1000);  // longer than what is left: cut
  segs += "abc";
  soft_font_type f;
  EXPECT_TRUE(softfont::ReadFontSegments(segs, true, f));
  EXPECT_EQ(f.panose, "0123456789");
  EXPECT_EQ(f.gt, "abc");
  soft_font_type none;
  // The first 16 bytes hold only the "PA" segment (6 header bytes plus 10 data bytes), and the
  // read reports false.
  EXPECT_FALSE(softfont::ReadFontSegments(segs.substr(0, 16), true, none));
}

TEST(TrueTypeFont, FilesArePrivateAndNamedByOurFaceOnly) {
  TempDir tmp;
  shell::TempFolder = tmp.path().string() + "/";
  ttf_pieces src(kDejaVuSans);
  soft_font_type f = download(src, {{u'A', 65}}, {"head", "maxp", "hhea", "hmtx"});
  const std::string face = softfont::NewSoftFontFaceName();
  ASSERT_EQ(face.size(), 18u);
  // The name is 18 characters, and everything after the first two is upper-case hex.
  EXPECT_EQ(face.find_first_not_of("0123456789ABCDEF", 2), std::string::npos);
  EXPECT_NE(face, softfont::NewSoftFontFaceName());
  std::string file;
  // A return of 1 means the file was written, and its path is put in `file`.
  EXPECT_EQ(softfont::BuildTrueTypeFont(f, face, file, nullptr), 1);
  EXPECT_EQ(file, shell::TempFolder + face + ".TTF");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The font file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A name that is not one of ours never becomes a file.
  for (const char* bad : {"../x", "ZT/../../etc", "Arial", ""}) {
    std::string other;
    EXPECT_EQ(softfont::BuildTrueTypeFont(f, bad, other, nullptr), 0) << bad;
    EXPECT_TRUE(other.empty() || !fs::exists(other)) << bad;
  }
}

}  // namespace
}  // namespace tessara::test
