// Which face serves a request, the process's private fonts, the family
// enumeration and the search for a face holding a character.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "platform/gdi/font.h"
#include "platform/gdi/font_face.h"

#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H
#include FT_ADVANCES_H
#include "platform/gdi/font_object.h"
#include "platform/gdi/font_registry.h"
#include "tests/support/test_support.h"

namespace tessara::gdi {
namespace {

using tessara::test::fixture_dir;
using tessara::test::run_process;
using tessara::test::TempDir;

FontPtr make(const std::string& face, int weight = 400) {
  LogFont lf;
  lf.face_name = face;
  lf.height = -40;
  lf.weight = weight;
  return Font::create(lf, 300, 300);
}

// The same face opened by FreeType itself, from a copy of the file.
struct FreeTypeDone {
  void operator()(FT_FaceRec_* f) const {
    std::lock_guard lock(freetype_mutex());
    FT_Done_Face(f);
  }
};
using FreeTypeFace = std::unique_ptr<FT_FaceRec_, FreeTypeDone>;

FreeTypeFace freetype_face(const std::string& file, int index) {
  FT_Face f = nullptr;
  std::lock_guard lock(freetype_mutex());
  if (FT_New_Memory_Face(freetype_library(), reinterpret_cast<const FT_Byte*>(file.data()), FT_Long(file.size()),
                         index, &f) != 0)
    return nullptr;
  return FreeTypeFace(f);
}

bool listed(const std::vector<FontFamilyInfo>& list, const std::string& face) {
  return std::any_of(list.begin(), list.end(),
                     [&](const FontFamilyInfo& i) { return i.log_font.face_name == face; });
}

TEST(FaceMatching, WindowsNamesResolveToMetricCompatibleFaces) {
  const std::pair<const char*, const char*> cases[] = {{"Arial", "Liberation Sans"},
                                                       {"arial", "Liberation Sans"},
                                                       {"Times New Roman", "Liberation Serif"},
                                                       {"Courier New", "Liberation Mono"},
                                                       {"Liberation Sans", "Liberation Sans"},
                                                       {"DejaVu Sans Mono", "DejaVu Sans Mono"},
                                                       {"", "Liberation Sans"}};
  for (auto [asked, got] : cases) {
    auto f = make(asked);
    ASSERT_TRUE(f) << asked;
    EXPECT_EQ(f->face_name(), got) << asked;
  }
  // Bold and italic pick the styled faces.
  EXPECT_NE(make("Arial", 700)->file_path(), make("Arial", 400)->file_path());
}

// A request resolves to the face fontconfig binds to it as strongly as the
// request itself (its metric aliases); a name only its generic default
// would serve resolves to nothing, whatever that default is.
TEST(FaceMatching, RequestsResolveToTheMetricCompatibleFaceOrNothing) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Times New Roman", "Liberation Serif"},
      {"times new roman", "Liberation Serif"},
      {"Arial", "Liberation Sans"},
      {"Courier New", "Liberation Mono"},
      {"Symbol", "Standard Symbols PS"},
      {"Liberation Serif", "Liberation Serif"},
      {"CG Times", std::nullopt},
      {"Garamond", std::nullopt},  // fontconfig gives a serif face, but no stand-in
      {"No Such Face Anywhere", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [asked, resolved] : cases) {
    EXPECT_EQ(resolve_face(asked), resolved) << asked;
    // The face a request is made with is the face it resolves to.
    if (resolved) {
      EXPECT_EQ(make(asked)->face_name(), *resolved) << asked;
      EXPECT_TRUE(face_serves(asked, *resolved)) << asked;
    }
    EXPECT_FALSE(face_serves(asked, "DejaVu Sans")) << asked;
  }
}

TEST(FaceMatching, UnknownFaceReportsTheSubstitute) {
  auto f = make("No Such Face Anywhere");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->face_name().empty());
  EXPECT_FALSE(same_face_name(f->face_name(), "No Such Face Anywhere"));
}

TEST(FaceMatching, LongFaceNamesAreCut) {
  LogFont lf;
  lf.face_name = std::string(40, 'x');
  auto h = create_font_indirect(lf);
  LogFont back;
  ASSERT_TRUE(get_font_object(h, back));
  EXPECT_EQ(back.face_name.size(), max_face_name);
  EXPECT_TRUE(delete_object(h));
  EXPECT_FALSE(get_font_object(h, back));
}

TEST(FontObjects, RealizedPerResolution) {
  LogFont lf;
  lf.face_name = "Arial";
  lf.height = -50;
  FontObject obj(lf);
  auto a = obj.realize(300, 300);
  auto b = obj.realize(300, 300);
  auto c = obj.realize(300, 300, 2.0, 2.0);
  ASSERT_TRUE(a && c);
  EXPECT_EQ(a, b);  // cached
  auto em = [](const FontPtr& f) { return f->text_metric().height - f->text_metric().internal_leading; };
  EXPECT_EQ(em(a), 50);
  EXPECT_EQ(em(c), 100);
  // Stock fonts keep their point size at any resolution.
  auto stock = std::dynamic_pointer_cast<FontObject>(make_stock_font(StockObject::device_default_font));
  ASSERT_TRUE(stock);
  EXPECT_TRUE(stock->is_stock());
  EXPECT_EQ(em(stock->realize(600, 600)), 100);  // 12 points
  EXPECT_EQ(em(stock->realize(300, 300)), 50);
  EXPECT_EQ(stock->realize(300, 300)->face_name(), "Liberation Mono");
  EXPECT_FALSE(make_stock_font(StockObject::black_pen));
}

TEST(MissingCharacters, FallbackSearchFindsACjkFace) {
  auto latin = make("Arial");
  ASSERT_TRUE(latin);
  EXPECT_FALSE(latin->has_glyph(U'\u4E2D'));
  auto family = find_family_for_char(U'\u4E2D', PitchOrder::proportional_first);
  ASSERT_TRUE(family);
  auto cjk = make(*family);
  ASSERT_TRUE(cjk);
  EXPECT_TRUE(cjk->has_glyph(U'\u4E2D'));
  EXPECT_GT(cjk->char_advance(U'\u4E2D'), 0);
  // Excluding the family found moves the search on (or ends it).
  auto other = find_family_for_char(U'\u4E2D', PitchOrder::proportional_first, {*family});
  if (other) {
    EXPECT_FALSE(same_face_name(*other, *family));
    EXPECT_TRUE(make(*other)->has_glyph(U'\u4E2D'));
  }
  // No installed CJK face is marked fixed pitch, so fixed-first goes on to
  // the proportional ones; a box-drawing line has monospaced faces.
  EXPECT_TRUE(find_family_for_char(U'\u4E2D', PitchOrder::fixed_first));
  auto mono = find_family_for_char(U'\u2500', PitchOrder::fixed_only);
  ASSERT_TRUE(mono);
  EXPECT_EQ(make(*mono)->text_metric().pitch_and_family & pitch_family::tmpf_fixed_pitch, 0) << *mono;
  // Nothing holds a private-use character of plane 16.
  EXPECT_FALSE(find_family_for_char(U'\U0010FFFD', PitchOrder::fixed_first));
  EXPECT_FALSE(find_family_for_char(0x110000, PitchOrder::fixed_first));
}

// The engine's own search walks a table of Unicode blocks and charsets and
// enumerates the families of each charset; over this layer it finds a face
// for a Han character.
TEST(MissingCharacters, CharsetTableSearchOverTheEnumeration) {
  struct Entry {
    char32_t first, last;
    std::uint8_t cs;
  } table[] = {{0x3000, 0x30FF, charset::shiftjis}, {0x4E00, 0x9FFF, charset::chinesebig5},
               {0x2000, 0xFFEF, charset::gb2312}, {0x0000, 0xFFEF, charset::ansi}};
  const char32_t c = U'\u6587';
  auto latin = make("Arial");
  ASSERT_FALSE(latin->has_glyph(c));
  std::optional<std::string> found;
  for (bool want_fixed : {false, true}) {
    for (const auto& e : table) {
      if (found || c < e.first || c > e.last) continue;
      for (const auto& fam : enumerate_font_families(e.cs)) {
        bool fixed = (fam.log_font.pitch_and_family & pitch_family::pitch_mask) == pitch_family::fixed_pitch;
        if (fixed == want_fixed && fam.log_font.face_name[0] != '@') {
          found = fam.log_font.face_name;
          break;
        }
      }
    }
  }
  ASSERT_TRUE(found);
  // Which CJK face depends on the machine; that it covers the character does not.
  EXPECT_TRUE(make(*found)->has_glyph(c)) << *found;
}

TEST(Enumeration, FilteredByCharset) {
  auto big5 = enumerate_font_families(charset::chinesebig5);
  // A Big5 face is one that covers Chinese text, whichever is installed.
  ASSERT_FALSE(big5.empty());
  for (const auto& i : big5)
    if (i.log_font.face_name[0] != '@') {
      EXPECT_TRUE(make(i.log_font.face_name)->has_glyph(U'\u6587')) << i.log_font.face_name;
    }
  EXPECT_FALSE(listed(big5, "Liberation Sans"));
  for (const auto& i : big5) EXPECT_EQ(i.log_font.char_set, charset::chinesebig5);
  auto ansi = enumerate_font_families(charset::ansi);
  EXPECT_TRUE(listed(ansi, "Liberation Sans"));
  EXPECT_TRUE(listed(ansi, "Liberation Mono"));
  auto all = enumerate_font_families(charset::default_);
  EXPECT_GE(all.size(), ansi.size());
  // Families appear once, in name order, with the pitch bits of the record.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i - 1].log_font.face_name, all[i].log_font.face_name);
  auto mono = enumerate_font_families(charset::default_, "liberation mono");
  ASSERT_EQ(mono.size(), 1u);
  EXPECT_EQ(mono[0].log_font.pitch_and_family & pitch_family::pitch_mask, pitch_family::fixed_pitch);
  EXPECT_EQ(mono[0].text_metric.pitch_and_family & pitch_family::tmpf_fixed_pitch, 0);
  EXPECT_EQ(mono[0].font_type, font_type::truetype);
}

// A face's tables are read where they lie in the mapped file: the same
// bytes FreeType loads, for a font file of its own and for a member of a
// collection; the whole file only where the face is the file.
TEST(FontFiles, TablesAreReadWhereTheyLieInTheFile) {
  std::vector<FontPtr> fonts = {make("Liberation Serif"), make("Liberation Mono")};
  if (auto cjk = find_family_for_char(U'\u4E2D', PitchOrder::proportional_first)) fonts.push_back(make(*cjk));
  bool collection_seen = false;
  for (const auto& font : fonts) {
    ASSERT_TRUE(font);
    auto face = FaceData::load(font->file_path(), font->face_index());
    ASSERT_TRUE(face);
    const std::string file = tessara::test::read_file(font->file_path());
    const FreeTypeFace held = freetype_face(file, font->face_index());
    ASSERT_TRUE(held) << font->file_path();
    FT_Face ft = held.get();
    const bool in_collection = ft->num_faces > 1;
    collection_seen = collection_seen || in_collection;
    for (const char* name : {"head", "cmap", "hmtx", "name", "OS/2", "glyf", "loca", "post"}) {
      const std::string_view n(name);
      const std::uint32_t tag = std::uint32_t(std::uint8_t(n[0])) << 24 | std::uint32_t(std::uint8_t(n[1])) << 16 |
                                std::uint32_t(std::uint8_t(n[2])) << 8 | std::uint8_t(n[3]);
      FT_ULong length = 0;
      std::vector<std::uint8_t> expected;
      if (FT_Load_Sfnt_Table(ft, tag, 0, nullptr, &length) == 0) {
        expected.resize(length);
        ASSERT_EQ(FT_Load_Sfnt_Table(ft, tag, 0, expected.data(), &length), 0);
      }
      const auto view = font->font_table_view(tag);
      EXPECT_EQ(std::vector<std::uint8_t>(view.begin(), view.end()), expected) << font->file_path() << " " << name;
      EXPECT_EQ(font->font_data(tag).value_or(std::vector<std::uint8_t>{}), expected) << name;
      if (expected.size() > 10) {
        EXPECT_EQ(font->font_data(tag, 4, 6), std::vector<std::uint8_t>(expected.begin() + 4, expected.begin() + 10));
      }
    }
    const auto whole = font->font_table_view(0);
    if (in_collection) {
      EXPECT_TRUE(whole.empty());
      // A member of a collection comes out as a font file of its own.
      const auto own = font->font_data(0);
      ASSERT_TRUE(own && own->size() > 12);
      EXPECT_LT(own->size(), file.size());
    } else {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole.data()), whole.size()), file);
    }
  }
  if (!collection_seen) std::cout << "no font collection installed: members not checked\n";
}

// Each face the tests' fonts offer (TrueType, CFF and Type 1 outlines,
// collections): what the font layer reads from it, from its own tables where
// it is a plain TrueType face, is what FreeType reads.
TEST(FontFiles, FacesAgreeWithFreeType) {
  std::set<std::pair<std::string, int>> seen;
  int compared = 0;
  for (const auto& family : enumerate_font_families(charset::default_)) {
    for (int weight : {400, 700}) {
      const FontPtr font = make(family.log_font.face_name, weight);
      if (!font || !seen.emplace(font->file_path(), font->face_index()).second) continue;
      const auto face = FaceData::load(font->file_path(), font->face_index());
      ASSERT_TRUE(face) << font->file_path();
      const std::string file = tessara::test::read_file(font->file_path());
      const FreeTypeFace held = freetype_face(file, font->face_index());
      ASSERT_TRUE(held) << font->file_path();
      FT_Face ft = held.get();
      const std::string where = font->file_path() + " #" + std::to_string(font->face_index());
      const FaceTables& t = face->tables();
      EXPECT_EQ(t.units_per_em, ft->units_per_EM) << where;
      EXPECT_EQ(face->glyph_count(), std::uint32_t(ft->num_glyphs)) << where;
      EXPECT_EQ(face->family_name(), ft->family_name) << where;
      EXPECT_EQ(face->style_name(), ft->style_name) << where;
      const char* ps = FT_Get_Postscript_Name(ft);
      EXPECT_EQ(face->postscript_name(), ps ? ps : "") << where;
      EXPECT_EQ(t.sfnt, FT_IS_SFNT(ft) != 0) << where;
      if (auto* hh = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(ft, FT_SFNT_HHEA))) {
        EXPECT_EQ(std::vector<std::int32_t>({t.hhea_ascender, t.hhea_descender, t.hhea_line_gap, t.advance_width_max,
                                             t.caret_slope_rise, t.caret_slope_run}),
                  std::vector<std::int32_t>({hh->Ascender, hh->Descender, hh->Line_Gap, hh->advance_Width_Max,
                                             hh->caret_Slope_Rise, hh->caret_Slope_Run}))
            << where;
      }
      if (auto* head = static_cast<TT_Header*>(FT_Get_Sfnt_Table(ft, FT_SFNT_HEAD))) {
        EXPECT_EQ(std::vector<std::int32_t>({t.x_min, t.y_min, t.x_max, t.y_max, std::int32_t(t.lowest_rec_ppem)}),
                  std::vector<std::int32_t>({head->xMin, head->yMin, head->xMax, head->yMax, head->Lowest_Rec_PPEM}))
            << where;
      }
      if (auto* post = static_cast<TT_Postscript*>(FT_Get_Sfnt_Table(ft, FT_SFNT_POST))) {
        EXPECT_EQ(t.italic_angle, post->italicAngle / 65536.0) << where;
        EXPECT_EQ(t.underline_position, post->underlinePosition) << where;
        EXPECT_EQ(t.underline_thickness, post->underlineThickness) << where;
      }
      auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2));
      if (os2 && os2->version != 0xFFFF) {
        EXPECT_EQ(t.os2_version, os2->version) << where;
        EXPECT_EQ(std::vector<std::int64_t>({t.win_ascent, t.win_descent, t.typo_ascender, t.typo_descender,
                                             t.typo_line_gap, t.x_avg_char_width, t.weight_class, t.fs_type,
                                             t.fs_selection, t.first_char, t.last_char, t.family_class,
                                             t.strikeout_size, t.strikeout_position, t.sub_x_size, t.sub_y_size,
                                             t.sub_x_offset, t.sub_y_offset, t.sup_x_size, t.sup_y_size,
                                             t.sup_x_offset, t.sup_y_offset}),
                  std::vector<std::int64_t>({os2->usWinAscent, os2->usWinDescent, os2->sTypoAscender,
                                             os2->sTypoDescender, os2->sTypoLineGap, os2->xAvgCharWidth,
                                             os2->usWeightClass, os2->fsType, os2->fsSelection,
                                             os2->usFirstCharIndex, os2->usLastCharIndex, os2->sFamilyClass,
                                             os2->yStrikeoutSize, os2->yStrikeoutPosition, os2->ySubscriptXSize,
                                             os2->ySubscriptYSize, os2->ySubscriptXOffset, os2->ySubscriptYOffset,
                                             os2->ySuperscriptXSize, os2->ySuperscriptYSize,
                                             os2->ySuperscriptXOffset, os2->ySuperscriptYOffset}))
            << where;
        EXPECT_TRUE(std::equal(t.panose.begin(), t.panose.end(), os2->panose)) << where;
        if (os2->version >= 1) {
          EXPECT_EQ(t.code_page_range1, os2->ulCodePageRange1) << where;
          EXPECT_EQ(t.code_page_range2, os2->ulCodePageRange2) << where;
        }
        if (os2->version >= 2) {
          EXPECT_EQ(std::vector<std::int64_t>({t.x_height, t.cap_height, t.default_char, t.break_char}),
                    std::vector<std::int64_t>({os2->sxHeight, os2->sCapHeight, os2->usDefaultChar, os2->usBreakChar}))
              << where;
        }
      } else {
        EXPECT_EQ(t.os2_version, -1) << where;
        EXPECT_EQ(t.weight_class, (ft->style_flags & FT_STYLE_FLAG_BOLD) ? 700u : 400u) << where;
      }
      EXPECT_EQ(t.italic, (ft->style_flags & FT_STYLE_FLAG_ITALIC) != 0) << where;
      FT_ULong glyf = 0;
      EXPECT_EQ(t.truetype_outlines, FT_IS_SFNT(ft) && FT_Load_Sfnt_Table(ft, TTAG_glyf, 0, nullptr, &glyf) == 0)
          << where;
      for (FT_Long g = 0; g < ft->num_glyphs; ++g) {
        FT_Fixed a = 0;
        ASSERT_EQ(FT_Get_Advances(ft, FT_UInt(g), 1, FT_LOAD_NO_SCALE, &a), 0);
        ASSERT_EQ(face->advance_units(std::uint32_t(g)), a) << where << " glyph " << g;
      }
      // The map FreeType chose for the face, code for code.
      if (FT_Select_Charmap(ft, FT_ENCODING_UNICODE) != 0 && FT_Select_Charmap(ft, FT_ENCODING_MS_SYMBOL) != 0 &&
          ft->num_charmaps > 0)
        FT_Set_Charmap(ft, ft->charmaps[0]);
      std::uint32_t codes = 0;
      FT_UInt gi = 0;
      for (FT_ULong c = FT_Get_First_Char(ft, &gi); gi != 0; c = FT_Get_Next_Char(ft, c, &gi)) {
        if (c >= 0x10000) continue;
        ++codes;
        ASSERT_EQ(face->glyph_of(char32_t(c)), gi) << where << " U+" << std::hex << c;
      }
      EXPECT_EQ(face->glyph_set().glyphs_supported, codes) << where;
      ++compared;
    }
  }
  EXPECT_GT(compared, 10);
}

// Faces of a family of many sizes or widths carry two names: the legacy
// family and style ("LM Mono 10" / "Regular") and the typographic ones
// ("Latin Modern Mono" / "10 Regular").  A face is named by its typographic
// names where it has them, as FreeType names it, from its own tables
// (TrueType) as from a CFF face's; weight-width-slope names do not take
// their place.
TEST(FontFiles, TypographicNamesNameTheFace) {
  TempDir tmp;
  struct Case {
    const char* source;
    bool wws;
    const char* family;
    const char* style;
  };
  const Case cases[] = {
      {"Liberation Sans", false, "Tessara Typo", "10 Regular"},
      {"Liberation Sans", true, "Tessara Typo", "10 Regular"},
      {"Nimbus Roman", false, "Tessara Typo", "10 Regular"},
      {"Nimbus Roman", true, "Tessara Typo", "10 Regular"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = (tmp / ("typo" + std::to_string(n++) + ".font")).string();
    const auto source = make(c.source);
    ASSERT_TRUE(source);
    auto r = run_process({"/usr/bin/python3", (fixture_dir() / "gdi" / "typographic_font.py").string(),
                          source->file_path(), path, "Tessara Typo 10", "Regular", "Tessara Typo", "10 Regular",
                          c.wws ? "wws" : ""});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto face = FaceData::load(path, 0);
    ASSERT_TRUE(face) << path;
    const FreeTypeFace held = freetype_face(tessara::test::read_file(path), 0);
    ASSERT_TRUE(held) << path;
    const std::string where = std::string(c.source) + (c.wws ? " wws" : "");
    EXPECT_EQ(face->family_name(), c.family) << where;
    EXPECT_EQ(face->style_name(), c.style) << where;
    EXPECT_EQ(face->family_name(), held->family_name) << where;
    EXPECT_EQ(face->style_name(), held->style_name) << where;
  }
}

TEST(PrivateFonts, ConsultedBeforeInstalledFonts) {
  TempDir tmp;
  const auto path = (tmp / "private.ttf").string();
  auto src = make("Liberation Serif")->file_path();
  auto r = run_process({"/usr/bin/python3", (fixture_dir() / "gdi" / "rename_font.py").string(), src, path,
                        "Tessara Private Serif"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(make("Tessara Private Serif")->face_name(), "Tessara Private Serif");

  ASSERT_EQ(add_private_font(path), 1);
  auto f = make("tessara private serif");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->face_name(), "Tessara Private Serif");
  EXPECT_EQ(f->file_path(), path);
  EXPECT_EQ(resolve_face("tessara private serif"), "Tessara Private Serif");
  EXPECT_TRUE(listed(enumerate_font_families(charset::ansi), "Tessara Private Serif"));
  EXPECT_EQ(enumerate_font_families(charset::default_).front().log_font.face_name, "Tessara Private Serif");

  f.reset();
  EXPECT_TRUE(remove_private_font(path));
  EXPECT_FALSE(remove_private_font(path));
  EXPECT_NE(make("Tessara Private Serif")->face_name(), "Tessara Private Serif");
  EXPECT_EQ(resolve_face("Tessara Private Serif"), std::nullopt);

  // Another font written to the same path is read afresh.
  auto mono = make("Liberation Mono")->file_path();
  r = run_process({"/usr/bin/python3", (fixture_dir() / "gdi" / "rename_font.py").string(), mono, path,
                   "Tessara Private Mono"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(add_private_font(path), 1);
  auto m = make("Tessara Private Mono");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->file_path(), path);
  EXPECT_EQ(m->text_metric().pitch_and_family & pitch_family::tmpf_fixed_pitch, 0);  // the mono metrics
  m.reset();
  EXPECT_TRUE(remove_private_font(path));
}

// A face read from its tables is opened in FreeType by whichever thread
// first wants a glyph's shape: threads drawing at once from fonts of a face
// nobody has drawn yet all get the same shapes.
TEST(PrivateFonts, ThreadsDrawingAtOnceFromAFreshFaceAgree) {
  TempDir tmp;
  const auto path = (tmp / "fresh.ttf").string();
  auto r = run_process({"/usr/bin/python3", (fixture_dir() / "gdi" / "rename_font.py").string(),
                        make("Liberation Sans")->file_path(), path, "Tessara Fresh Sans"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(add_private_font(path), 1);
  std::vector<FontPtr> fonts;
  for (int i = 0; i < 8; ++i) fonts.push_back(make("Tessara Fresh Sans", i % 2 ? 700 : 400));
  for (const auto& f : fonts) ASSERT_EQ(f->file_path(), path);
  std::vector<std::vector<std::string>> drawn(fonts.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < fonts.size(); ++i)
      threads.emplace_back([&, i] {
        for (std::uint32_t g = 1; g < 40; ++g) {
          const auto image = fonts[i]->render_glyph(g);
          drawn[i].push_back(image ? std::to_string(image->width) + "x" + std::to_string(image->height) + ":" +
                                         std::string(image->bits.begin(), image->bits.end())
                                   : std::string());
        }
      });
    for (auto& t : threads) t.join();
  }
  for (std::size_t i = 0; i < fonts.size(); ++i) {
    EXPECT_EQ(drawn[i], drawn[i % 2]) << "font " << i;
    EXPECT_GT(std::count_if(drawn[i].begin(), drawn[i].end(), [](const std::string& d) { return d.size() > 8; }), 30);
  }
  EXPECT_NE(drawn[0], drawn[1]);  // the bold ones are drawn bolder
  fonts.clear();
  EXPECT_TRUE(remove_private_font(path));
}

TEST(PrivateFonts, RejectedFilesFailCleanly) {
  TempDir tmp;
  tessara::test::write_file(tmp / "junk.ttf", std::string(4000, 'x'));
  EXPECT_EQ(add_private_font((tmp / "junk.ttf").string()), 0);
  EXPECT_EQ(add_private_font((tmp / "absent.ttf").string()), 0);
  // A font cut short: rejected, or at worst usable without a crash.
  auto whole = tessara::test::read_file(make("Arial")->file_path());
  tessara::test::write_file(tmp / "cut.ttf", whole.substr(0, 2000));
  if (add_private_font((tmp / "cut.ttf").string()) > 0) {
    if (auto f = make("Liberation Sans")) f->text_extent(u"abc");
    remove_private_font((tmp / "cut.ttf").string());
  }
  std::vector<std::string> lines;
  set_log_hook([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(add_private_font((tmp / "junk.ttf").string()), 0);
  set_log_hook(nullptr);
  EXPECT_FALSE(lines.empty());
}

// Damaged copies of a real font: whatever FreeType accepts must measure,
// render and hand out its tables without a crash or a read past a buffer.
TEST(PrivateFonts, DamagedFontsNeverCrash) {
  TempDir tmp;
  const std::string original = tessara::test::read_file(make("Liberation Mono")->file_path());
  ASSERT_GT(original.size(), 10000u);
  int accepted = 0;
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFFFF; };
  for (int round = 0; round < 12; ++round) {
    std::string bytes = original;
    // Damage the table directory and header in early rounds, the glyph data later.
    const std::size_t span = round < 6 ? 400 : bytes.size();
    for (int k = 0; k < 20; ++k) bytes[next() % span] = char(next());
    const auto path = (tmp / ("damaged" + std::to_string(round) + ".ttf")).string();
    tessara::test::write_file(path, bytes);
    if (add_private_font(path) == 0) continue;
    ++accepted;
    auto fams = enumerate_font_families(charset::default_);
    if (!fams.empty()) {
      auto f = make(fams.front().log_font.face_name);
      if (f && f->file_path() == path) {
        f->text_extent(u"Hello \u00E9\u20AC");
        f->unicode_ranges();
        f->font_data(0);
        GlyphMetrics gm;
        std::vector<std::uint8_t> buf;
        for (std::uint32_t g = 0; g < std::min(f->glyph_count(), 300u); ++g) {
          f->render_glyph(g);
          f->glyph_outline(g, ggo::native | ggo::glyph_index, gm, Mat2{}, &buf);
          f->glyph_abc(g);
        }
      }
    }
    remove_private_font(path);
  }
  EXPECT_GT(accepted, 3);  // the damage must leave something to exercise
}

TEST(Charsets, ReportedFromTheFace) {
  LogFont lf;
  lf.face_name = "Arial";
  lf.height = -40;
  lf.char_set = charset::greek;
  EXPECT_EQ(Font::create(lf, 300, 300)->text_metric().char_set, charset::greek);
  lf.char_set = charset::chinesebig5;  // Liberation has no Big5 code page
  EXPECT_EQ(Font::create(lf, 300, 300)->text_metric().char_set, charset::ansi);
  auto cs = charsets_of_face(make("WenQuanYi Micro Hei")->file_path(), 0);
  EXPECT_NE(std::find(cs.begin(), cs.end(), charset::gb2312), cs.end());
}

}  // namespace
}  // namespace tessara::gdi
