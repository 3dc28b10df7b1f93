// Text runs of the PDF writer, read back with qpdf and poppler.
#include <gtest/gtest.h>

#include "engine/output/pdf_fonts_gdi.h"
#include "engine/output/pdf_out.h"
#include "tests/engine/output/pdf_ft_font_source.h"
#include "tests/engine/output/pdf_test_util.h"

namespace tessara::output {
namespace {

using test::TempDir;
using test::pdf::expect_qpdf_clean;
using test::pdf::ft_font_provider;
using test::pdf::render;
using test::pdf::run;

constexpr rgb_color k_yellow = make_rgb(255, 255, 0);

class TextDoc : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir / "text.pdf";
  ft_font_provider fonts;
  pdf_out out;

  void begin(bool compress = true, const std::string& password = {}) {
    out.SetFileName(file.string());
    out.SetCompression(compress);
    out.SetFontProvider(&fonts);
    if (!password.empty()) out.SetUserPassword(password);
    ASSERT_TRUE(out.BeginDocument());
    out.StartPage();
  }
  void finish() {
    out.EndPage();
    ASSERT_EQ(out.EndDocument(), 0);
  }
  void text(const char* face, std::u16string_view s, std::int32_t x, std::int32_t y,
            std::int32_t height = -100, bool bold = false, bool italic = false) {
    out.SelectFont(face, 0, bold, italic, false, height, 0, 0);
    out.TextOut(s, x, y);
  }
  std::string tool(std::vector<std::string> argv, const std::string& password = {}) {
    if (!password.empty()) {
      argv.insert(argv.begin() + 1, password);
      argv.insert(argv.begin() + 1, "-upw");
    }
    argv.push_back(file.string());
    if (argv[0] == "pdftotext") argv.push_back("-");
    auto r = run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // The page content as written (documents made with compression off).
  std::string content() { return test::read_file(file); }
};

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST_F(TextDoc, StandardFontsAreListedAndReadBackInOrder) {
  begin();
  text("Arial", u"Hello (World) \\ caf\u00E9 \u20AC5", 600, 600);
  text("Times New Roman", u"Second line", 600, 900, -120, true);
  text("Courier New", u"Third line", 600, 1200);
  out.SelectFont("Symbol", 2, false, false, false, -100, 0, 0);
  std::int32_t x = 600;
  out.TextOut(u"\uF061\uF062", x, 1500);  // alpha beta
  text("ZapfDingbats", u"\u2701", 600, 1800);
  finish();

  expect_qpdf_clean(file);
  const std::string txt = tool({"pdftotext"});
  const auto a = txt.find("Hello (World) \\ caf\u00E9 \u20AC5");
  const auto b = txt.find("Second line"), c = txt.find("Third line");
  const auto d = txt.find("\u03B1\u03B2");
  ASSERT_NE(a, std::string::npos) << txt;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d) << txt;
  const std::string fonts_out = tool({"pdffonts"});
  for (const char* name : {"Helvetica ", "Times-Bold ", "Courier ", "Symbol ", "ZapfDingbats "})
    EXPECT_NE(fonts_out.find(name), std::string::npos) << name << "\n" << fonts_out;
  EXPECT_EQ(count(fonts_out, "Type 1"), 5u) << fonts_out;
}

TEST_F(TextDoc, TrueTypeFontsAreEmbedded) {
  begin(true, "secret");
  text("Liberation Serif", u"Serif caf\u00E9 \u20AC", 600, 600);
  text("DejaVu Sans", u"Sans bold", 600, 900, -100, true);
  text("DejaVu Sans", u"Sans plain", 600, 1200);
  finish();

  expect_qpdf_clean(file, "secret");
  const std::string txt = tool({"pdftotext"}, "secret");
  EXPECT_NE(txt.find("Serif caf\u00E9 \u20AC"), std::string::npos) << txt;
  EXPECT_LT(txt.find("Sans bold"), txt.find("Sans plain")) << txt;
  const std::string fonts_out = tool({"pdffonts"}, "secret");
  EXPECT_NE(fonts_out.find("LiberationSerif "), std::string::npos) << fonts_out;
  EXPECT_NE(fonts_out.find("DejaVuSans-Bold,Bold"), std::string::npos) << fonts_out;
  EXPECT_NE(fonts_out.find("DejaVuSans "), std::string::npos) << fonts_out;
  EXPECT_EQ(count(fonts_out, "TrueType"), 3u) << fonts_out;
  // name, type, encoding, emb, sub, uni: every TrueType line says "yes" for emb.
  for (std::size_t p = fonts_out.find("TrueType"); p != std::string::npos; p = fonts_out.find("TrueType", p + 1))
    EXPECT_NE(fonts_out.substr(p, 40).find("yes"), std::string::npos) << fonts_out;
  // Without the password the document doesn't open.
  auto r = run({"pdftotext", file.string(), "-"});
  EXPECT_NE(r.exit_code, 0);
}

TEST_F(TextDoc, CharactersTheFontLacksBecomeImageMasks) {
  begin(false);
  // 中文 is neither in code page 1252 nor in Liberation Sans.
  text("Liberation Sans", u"Latin \u4E2D\u6587 end", 600, 600, -300);
  finish();

  expect_qpdf_clean(file);
  const std::string c = content();
  EXPECT_EQ(count(c, "/IM true"), 2u);
  const std::string txt = tool({"pdftotext"});
  EXPECT_NE(txt.find("Latin"), std::string::npos) << txt;
  EXPECT_NE(txt.find("end"), std::string::npos) << txt;
  EXPECT_EQ(txt.find("\u4E2D"), std::string::npos) << txt;

  // The glyph images are visible right after "Latin ", in the text's cell.
  pdf_out m;
  m.SetFontProvider(&fonts);
  m.SelectFont("Liberation Sans", 0, false, false, false, -300, 0, 0);
  const int left = (600 + m.TextExtent(u"Latin ", false).cx) / 6;
  const int right = left + 2 * 300 / 6;
  const auto img = render(file);
  int dark = 0;
  for (int y = 100; y < 100 + 340 / 6; ++y)
    for (int x = left; x < right; ++x) dark += img.dark(x, y);
  EXPECT_GT(dark, 100);
}

TEST_F(TextDoc, OtherScriptsOfAnEmbeddedFaceStayText) {
  begin(true, "pw");
  // Greek and Cyrillic are in Liberation Sans but not in code page 1252.
  text("Liberation Sans", u"Greek \u03B1\u03B2\u03B3 Cyrillic \u041F\u0440\u0438 end", 600, 600);
  text("WenQuanYi Micro Hei", u"\u4E2D\u6587", 600, 900);
  // Glyph numbers (as shaping hands them over) read back as their characters.
  out.SelectFont("DejaVu Sans", 0, false, false, false, -100, 0, 0);
  test::pdf::ft_font_source dejavu("DejaVu Sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  const auto face = parse_sfnt(dejavu);
  ASSERT_TRUE(face);
  const std::u16string glyphs = {char16_t(face->glyph_for(U'O')), char16_t(face->glyph_for(U'K'))};
  std::int32_t x = 600;
  out.ExtTextOut(glyphs, x, 1200, 0, 0, {}, 0x10);
  EXPECT_EQ(x, 600 + out.TextExtent(u"OK", false).cx);
  finish();

  expect_qpdf_clean(file, "pw");
  const std::string txt = tool({"pdftotext"}, "pw");
  EXPECT_NE(txt.find("Greek \u03B1\u03B2\u03B3 Cyrillic \u041F\u0440\u0438 end"), std::string::npos) << txt;
  EXPECT_NE(txt.find("\u4E2D\u6587"), std::string::npos) << txt;
  EXPECT_NE(txt.find("OK"), std::string::npos) << txt;
  const std::string fonts_out = tool({"pdffonts"}, "pw");
  EXPECT_EQ(count(fonts_out, "CID TrueType"), 3u) << fonts_out;
  // Embedded, subset, ToUnicode: the simple Liberation Sans font as well.
  EXPECT_EQ(count(fonts_out, "yes yes yes"), 4u) << fonts_out;
  EXPECT_NE(fonts_out.find("+WenQuanYiMicroHei"), std::string::npos) << fonts_out;
  // The CJK face goes in as a subset: a few glyphs, not its 2.5 MB.
  EXPECT_LT(std::filesystem::file_size(file), 1000000u);
}

TEST_F(TextDoc, ACharacterBeyondTheBasicPlaneIsOneCharacterWithTheAdvancesOfItsUnits) {
  begin(false);
  out.SelectFont("DejaVu Math TeX Gyre", 0, false, false, false, -100, 0, 0);
  std::int32_t x = 600;
  const std::int32_t advances[] = {80, 0, 80};  // U+1D400 is two units, "A" one
  out.ExtTextOut(u"\U0001D400A", x, 600, 0, 0, advances, 0);
  EXPECT_EQ(x, 760);
  finish();

  expect_qpdf_clean(file);
  EXPECT_EQ(count(content(), "/IM true"), 0u) << "drawn as text, not as images";
  EXPECT_NE(tool({"pdftotext"}).find("\xF0\x9D\x90\x80" "A"), std::string::npos) << tool({"pdftotext"});
}

TEST_F(TextDoc, RestrictedFontIsDrawnOnlyAsImages) {
  begin(false);
  text("Restricted Sans", u"Hidden", 600, 600, -300);
  finish();

  expect_qpdf_clean(file);
  EXPECT_EQ(count(content(), "/IM true"), 6u);
  EXPECT_EQ(count(tool({"pdffonts"}), "TrueType"), 0u);
  EXPECT_EQ(tool({"pdftotext"}).find("Hidden"), std::string::npos);
  const auto img = render(file);
  int dark = 0;
  for (int y = 100; y < 160; ++y)
    for (int x = 100; x < 300; ++x) dark += img.dark(x, y);
  EXPECT_GT(dark, 200);
}

TEST_F(TextDoc, RunOperators) {
  begin(false);
  // A parenthesis alone needs no array form.
  text("Helvetica", u"f(x)", 600, 600);
  // Justification: two breaks share 30 extra units, 15 each.
  out.SelectFont("Helvetica", 0, false, false, false, -100, 0, 0);
  std::int32_t x = 600;
  out.ExtTextOut(u"a b c", x, 900, 2, 30, {}, 0);
  EXPECT_EQ(x, 600 + out.TextExtent(u"a b c", false).cx + 30);
  // Given advances give kerning values in the array form.
  x = 600;
  const std::int32_t adv[] = {100, 100};
  out.ExtTextOut(u"ii", x, 1200, 0, 0, adv, 0);
  EXPECT_EQ(x, 800);
  // A requested width scales horizontally.
  out.SelectFont("Courier", 0, false, false, false, -100, 30, 0);
  x = 600;
  out.TextOut(u"wide", x, 1500);
  finish();

  expect_qpdf_clean(file);
  const std::string c = content();
  EXPECT_NE(c.find("(f\\(x\\)) Tj"), std::string::npos);
  EXPECT_NE(c.find("[(a ) -150 (b ) -150 (c)] TJ"), std::string::npos);
  // "i" is 22 units wide at size 100 = 222/1000 em; an advance of 100
  // units is 1000/1000 em, so each "i" is followed by 1000 - 222, the same
  // for both: character spacing of 0.778 em instead of an array.
  EXPECT_NE(c.find("77.800 Tc\r\n"), std::string::npos) << c;
  EXPECT_NE(c.find("(ii) Tj"), std::string::npos) << c;
  EXPECT_EQ(count(c, " Tc"), 3u) << "0 first, 77.8 for the advances, 0 again after them";
  EXPECT_NE(c.find("50.00 Tz"), std::string::npos);
  EXPECT_EQ(count(c, " Tf"), 2u) << "one Tf per font and size";
  const std::string txt = tool({"pdftotext"});
  EXPECT_NE(txt.find("f(x)"), std::string::npos);
  EXPECT_NE(txt.find("a b c"), std::string::npos);
}

TEST_F(TextDoc, EscapedCharactersKeepTheirKerningInTheArrayForm) {
  begin(false);
  out.SelectFont("Helvetica", 0, false, false, false, -100, 0, 0);
  // Widths 556, 333, 278, 333 (1/1000 em) against advances of 1000, 500,
  // 1000, 1000: a different shift after each character, so an array, with
  // every escape before its own number and none split from its character.
  std::int32_t x = 600;
  const std::int32_t adv[] = {100, 50, 100, 100, 50};
  out.ExtTextOut(u"a(\\)(", x, 600, 0, 0, adv, 0);
  EXPECT_EQ(x, 1000);
  // Runs of plain characters between the escapes stay whole.
  out.SelectFont("Courier", 0, false, false, false, -100, 0, 0);
  x = 600;
  out.TextOut(u"x(y)z\\w((", x, 900);
  finish();

  expect_qpdf_clean(file);
  const std::string c = content();
  EXPECT_NE(c.find("[(a) -444 (\\() -167 (\\\\) -722 (\\)) -667 (\\() -167 ()] TJ"), std::string::npos) << c;
  EXPECT_NE(c.find("(x\\(y\\)z\\\\w\\(\\() Tj"), std::string::npos) << c;
  // The wide advances read back with gaps between the characters.
  std::string txt = tool({"pdftotext"});
  std::erase(txt, ' ');
  EXPECT_NE(txt.find("a(\\)("), std::string::npos) << txt;
  EXPECT_NE(txt.find("x(y)z\\w(("), std::string::npos) << txt;
}

TEST_F(TextDoc, BackgroundUnderlineAndRotationRenderWhereExpected) {
  begin();
  // Opaque yellow background behind "MMMM", 1/3 inch high, and on under a
  // glyph drawn as an image.
  out.SetBkMode(true);
  out.SetBkColor(k_yellow);
  text("Helvetica", u"MMMM", 600, 600, -200);
  text("Liberation Sans", u"M\u4E2D", 3000, 600, -200);
  out.SetBkMode(false);
  // Underlined run with spaces: the line runs under the gaps too.
  out.SelectFont("Helvetica", 0, false, false, true, -600, 0, 0);
  std::int32_t x = 600;
  out.TextOut(u"a   b", x, 1200);
  // Rotated by 90 degrees: the run goes up the page from its origin.
  out.SelectFont("Helvetica", 0, false, false, false, -300, 0, 90);
  x = 1800;
  out.TextOut(u"HHHHHH", x, 4800);
  finish();

  expect_qpdf_clean(file);
  const auto img = render(file);  // 100 dpi: 6 device units per pixel
  // Background: the top of the cell above the capitals is yellow.
  const auto bg = img.at(102, 102);
  EXPECT_TRUE(bg.r > 200 && bg.g > 200 && bg.b < 80) << bg.r << " " << bg.g << " " << bg.b;
  EXPECT_TRUE(img.white(95, 102));
  pdf_out m;
  m.SetFontProvider(&fonts);
  m.SelectFont("Liberation Sans", 0, false, false, false, -200, 0, 0);
  const int image_glyph_x = (3000 + m.TextExtent(u"M", false).cx) / 6 + 2;
  const auto under_image = img.at(image_glyph_x, 101);
  EXPECT_TRUE(under_image.r > 200 && under_image.g > 200 && under_image.b < 80)
      << under_image.r << " " << under_image.g << " " << under_image.b;

  // Underline: baseline at 1200 + ascent (931/1000 of 600 = 559) = 1759;
  // the line covers 1789-1819 device units, rows 298-303.
  const int gap_x = (600 + 600 * 556 / 1000 + 600 * 278 / 1000) / 6;  // inside the spaces
  EXPECT_TRUE(img.dark(gap_x, 300));
  EXPECT_TRUE(img.white(gap_x, 290));

  // Rotation: ink right of the origin and above it, none to the right of the
  // origin below it (where the unrotated run would be).
  int up = 0, flat = 0;
  for (int y = 800 - 60; y < 800; ++y)
    for (int xx = 300; xx < 300 + 55; ++xx) up += img.dark(xx, y);
  for (int y = 800; y < 800 + 55; ++y)
    for (int xx = 360; xx < 500; ++xx) flat += img.dark(xx, y);
  EXPECT_GT(up, 100);
  EXPECT_EQ(flat, 0);
}

TEST_F(TextDoc, DeviceLayerFontsEmbedAndDrawWhatTheyLack) {
  gdi_font_provider gdi_fonts;
  begin(false);
  out.SetFontProvider(&gdi_fonts);
  text("Arial", u"Standard", 600, 600, -300);
  text("DejaVu Sans", u"Embedded \u4E2D end", 600, 1200, -300);
  finish();

  expect_qpdf_clean(file);
  // The CJK character the face lacks is text too, in an embedded face
  // that has it: no picture of a glyph.
  EXPECT_EQ(count(content(), "/IM true"), 0u);
  const std::string fonts_out = tool({"pdffonts"});
  EXPECT_NE(fonts_out.find("Helvetica "), std::string::npos) << fonts_out;
  EXPECT_NE(fonts_out.find("DejaVuSans "), std::string::npos) << fonts_out;
  EXPECT_NE(fonts_out.find("WenQuanYi"), std::string::npos) << fonts_out;
  const std::string txt = tool({"pdftotext"});
  EXPECT_LT(txt.find("Standard"), txt.find("Embedded")) << txt;
  EXPECT_NE(txt.find("\u4E2D end"), std::string::npos) << txt;
  // The CJK glyph came from a fallback face: ink after "Embedded ".
  out.SelectFont("DejaVu Sans", 0, false, false, false, -300, 0, 0);
  const int left = (600 + out.TextExtent(u"Embedded ", false).cx) / 6;
  const auto img = render(file);
  int dark = 0;
  for (int y = 200; y < 200 + 340 / 6; ++y)
    for (int x = left; x < left + 50; ++x) dark += img.dark(x, y);
  EXPECT_GT(dark, 50);
}

TEST_F(TextDoc, ClippedTextShowsOnlyInsideTheClip) {
  begin();
  // Clip to the left half of a row of capitals, 1/2 inch high.
  const std::vector<device_rect> clip = {{600, 600, 1200, 1000}};
  out.SetClipRect(&clip);
  text("Helvetica", u"HHHHHHHHHH", 600, 600, -300);
  out.SetClipRect(nullptr);
  text("Helvetica", u"HHHHHHHHHH", 600, 1200, -300);
  finish();

  expect_qpdf_clean(file);
  const auto img = render(file);
  auto ink = [&](int x0, int x1, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += img.dark(x, y);
    return n;
  };
  EXPECT_GT(ink(100, 200, 100, 160), 100);  // inside the clip
  EXPECT_EQ(ink(205, 400, 100, 160), 0);    // clipped away
  EXPECT_GT(ink(205, 400, 200, 260), 100);  // the same run unclipped
}

TEST_F(TextDoc, RotatedTextWritesItsMatrixAndLinesUpWithGlyphImages) {
  begin(false);
  out.SelectFont("Liberation Sans", 0, false, false, false, -300, 0, 90);
  std::int32_t x = 1800;
  out.TextOut(u"AB\u4E2D", x, 4800);
  finish();
  expect_qpdf_clean(file);
  const std::string c = content();
  EXPECT_NE(c.find("0.00 1.00 -1.00 0.00 1800 "), std::string::npos);
  EXPECT_EQ(count(c, "/IM true"), 1u);
  // The glyph image continues the run upwards: ink above "AB" in the same column.
  const auto img = render(file);
  pdf_out m;
  m.SetFontProvider(&fonts);
  m.SelectFont("Liberation Sans", 0, false, false, false, -300, 0, 0);
  const int ab = m.TextExtent(u"AB", false).cx / 6;
  int ink = 0;
  for (int y = 800 - ab - 50; y < 800 - ab; ++y)
    for (int xx = 300; xx < 360; ++xx) ink += img.dark(xx, y);
  EXPECT_GT(ink, 50);
}

}  // namespace
}  // namespace tessara::output
