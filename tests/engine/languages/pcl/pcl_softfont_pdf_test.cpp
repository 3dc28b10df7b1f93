// PCL5 streams with downloaded fonts through the real program into PDF,
// read back with poppler: bitmap characters by their pixels, TrueType
// characters as text.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/languages/pcl/softfont_blocks.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

class PclSoftFontPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qpdf", "pdftotext", "pdftoppm"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  ProcessResult convert(const std::string& stream) {
    write_file(box.work() / "in.pcl", stream);
    return box.run({"-q", "/DEBUG", "-L./log.txt", "/FPDF://./out.pdf", "in.pcl"});
  }
  std::string log() { return read_file(box.work() / "log.txt"); }
  std::string text() { return tp::run({"pdftotext", (box.work() / "out.pdf").string(), "-"}).out; }
  EngineSandbox box;
};

// The dark runs of one pixel row: (start, length).
std::vector<std::pair<int, int>> dark_runs(const tp::image& img, int y) {
  std::vector<std::pair<int, int>> runs;
  for (int x = 0; x < img.width; ++x) {
    if (!img.dark(x, y)) continue;
    const int start = x;
    while (x < img.width && img.dark(x, y)) ++x;
    runs.emplace_back(start, x - start);
  }
  return runs;
}

// The rows holding any dark pixel: first and count.
std::pair<int, int> dark_rows(const tp::image& img) {
  int first = -1, last = -1;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.dark(x, y)) {
        if (first < 0) first = y;
        last = y;
        break;
      }
  return {first, first < 0 ? 0 : last - first + 1};
}

TEST_F(PclSoftFontPdf, BitmapCharactersPrintAsTheirDotsInBothClasses) {
  // A 16 x 16 square standing on the baseline, 32 dots (128 quarter dots)
  // from one character to the next; in a 600-dpi font the same square has
  // 32 x 32 dots.
  font_attrs fine;
  fine.format = 20;
  fine.height = 400;
  fine.x_res = fine.y_res = 600;
  const std::string streams[] = {
      font_header_escape(1, bitmap_header({})) + char_escape('A', bitmap_char(1, square(16), 0, 16, 128)),
      font_header_escape(1, bitmap_header({})) + char_escape('A', bitmap_char(2, square(16), 0, 16, 128)),
      font_header_escape(1, bitmap_header(fine)) + char_escape('A', bitmap_char(2, square(32), 0, 32, 256)),
  };
  tp::image images[3];
  for (int i = 0; i < 3; ++i) {
    auto r = convert("\033E" + streams[i] + "\033(1XAAA\f");
    ASSERT_EQ(r.exit_code, 0) << log();
    tp::expect_qpdf_clean(box.work() / "out.pdf");
    images[i] = tp::render(box.work() / "out.pdf", 1, 300);
  }
  const tp::image& img = images[0];
  const auto [top, rows] = dark_rows(img);
  ASSERT_GE(top, 0) << "nothing printed";
  EXPECT_NEAR(rows, 16, 1);
  // On the baseline of the first line: three quarters of a 6-lpi line
  // below the half-inch top margin.
  EXPECT_NEAR(top + rows, 150 + 50 * 0.75, 1);
  const auto runs = dark_runs(img, top + rows / 2);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_NEAR(runs[0].first, 75, 2);  // the quarter inch of the logical page
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(runs[i].second, 16, 1) << i;
    if (i > 0) {
      EXPECT_NEAR(runs[i].first - runs[i - 1].first, 32, 1) << i;
    }
  }
  // The compressed class and the finer font print the same dots.
  for (int i : {1, 2}) {
    ASSERT_EQ(images[i].width, img.width);
    ASSERT_EQ(images[i].height, img.height);
    EXPECT_TRUE(images[i].data == img.data) << i;
  }
}

TEST_F(PclSoftFontPdf, ACharacterContinuedInTheNextBlockPrintsAsOneBlock) {
  // An L-shaped character, 40 x 40 dots: sent whole, then cut inside its
  // data (mid-row for the bits, mid-record for the runs) with the rest in a
  // continuation block (format 4, continuation 1, then raw data).  A lone
  // continuation before any character is logged and changes nothing.
  std::vector<std::string> ell(40, std::string(8, '#') + std::string(32, '.'));
  for (int y = 32; y < 40; ++y) ell[std::size_t(y)] = std::string(40, '#');
  for (int klass : {1, 2}) {
    const std::string block = bitmap_char(klass, ell, 0, 40, 200);
    const std::size_t cut = 16 + 37;
    const std::string pieces[] = {
        char_escape('A', block),
        "\033(s3W\x04\x01\xff" + char_escape('A', block.substr(0, cut)) + "\033(s" +
            std::to_string(block.size() - cut + 2) + "W\x04\x01" + block.substr(cut),
    };
    tp::image images[2];
    for (int i = 0; i < 2; ++i) {
      auto r = convert("\033E" + font_header_escape(1, bitmap_header({})) + pieces[i] + "\033(1XAA\f");
      ASSERT_EQ(r.exit_code, 0) << log();
      images[i] = tp::render(box.work() / "out.pdf", 1, 300);
    }
    EXPECT_NE(log().find("PCL error: Soft font continuation without a character: ignored"), std::string::npos)
        << log();
    const auto [top, rows] = dark_rows(images[0]);
    EXPECT_NEAR(rows, 40, 1) << klass;
    EXPECT_EQ(dark_runs(images[0], top + 35).size(), 2u) << klass;  // the foot of each L
    EXPECT_TRUE(images[1].data == images[0].data) << klass;
  }
}

TEST_F(PclSoftFontPdf, ABitmapCharacterTakesTheCurrentPattern) {
  // A 48 x 48 square under a 50% shading: inked and blank dots inside it.
  auto r = convert("\033E" + font_header_escape(1, bitmap_header({})) +
                   char_escape('A', bitmap_char(1, square(48), 0, 48, 200)) + "\033*c50G\033*v2T\033(1XA\f");
  ASSERT_EQ(r.exit_code, 0) << log();
  const tp::image img = tp::render(box.work() / "out.pdf", 1, 300);
  const auto [top, rows] = dark_rows(img);
  ASSERT_GE(top, 0) << "nothing printed";
  int dark = 0;
  for (int y = top + 8; y < top + 40; ++y)
    for (int x = 75 + 8; x < 75 + 40; ++x) dark += img.dark(x, y) ? 1 : 0;
  EXPECT_GT(dark, 32 * 32 / 20);  // the shading's dots, not a blank cell
  EXPECT_LT(dark, 32 * 32 * 4 / 5);  // nor a solid one
}

TEST_F(PclSoftFontPdf, TrueTypeDownloadPrintsExtractableText) {
  const ttf_pieces face(kDejaVuSans);
  ASSERT_TRUE(face.ok());
  auto r = convert("\033E" + truetype_download(face, 1, "ABCDEF") + "\033(s1p12V\033(1XABCDEF\f");
  ASSERT_EQ(r.exit_code, 0) << log();
  tp::expect_qpdf_clean(box.work() / "out.pdf");
  EXPECT_NE(text().find("ABCDEF"), std::string::npos) << text() << log();
  const std::string fonts = tp::run({"pdffonts", (box.work() / "out.pdf").string()}).out;
  EXPECT_NE(fonts.find("+ZT"), std::string::npos) << fonts;
  EXPECT_NE(log().find("Soft font created: ZT"), std::string::npos) << log();
  // Drawn where the cursor stands: the quarter inch of the logical page,
  // standing on the first line's baseline (187.5 px at 300 dpi).
  const tp::image img = tp::render(box.work() / "out.pdf", 1, 300);
  const auto [top, rows] = dark_rows(img);
  ASSERT_GE(top, 0);
  EXPECT_NEAR(top + rows, 188, 2);
  EXPECT_NEAR(rows, 0.729 * 50, 3);  // DejaVu's capitals at 12 pt
  EXPECT_NEAR(dark_runs(img, top + rows - 2).front().first, 75, 2);
  // The assembled font file is the engine's own: gone after the run.
  for (const auto& e : fs::recursive_directory_iterator(box / "tmp"))
    EXPECT_NE(e.path().extension(), ".TTF") << e.path();
}

TEST_F(PclSoftFontPdf, ThePrintDirectionTurnsBitmapCharactersAboutTheCursor) {
  // An asymmetric cell, 3 dots right of the cursor and 4 dots up, printed
  // twice 40 dots apart from the cursor at dots (600, 600), device
  // (675, 750): every dot lands where the direction turns it
  // counter-clockwise about the cursor, one pixel per dot.  A cell left
  // upright, turned the wrong way or placed from the unturned offsets misses
  // most of its dots.
  const std::vector<std::string> glyph = {
      "########",
      "#.......",
      "######..",
      "#.......",
      "#.......",
  };
  const int left = 3, top = 4, advance = 40, cx = 675, cy = 750;
  for (int direction : {0, 90, 180, 270}) {
    auto r = convert("\033E\033&l2A" + font_header_escape(1, bitmap_header({})) +
                     char_escape('A', bitmap_char(1, glyph, left, top, advance * 4)) + "\033*p600x600Y\033&a" +
                     std::to_string(direction) + "P\033(1XAA\f");
    ASSERT_EQ(r.exit_code, 0) << log();
    const tp::image img = tp::render(box.work() / "out.pdf", 1, 300);
    std::set<std::pair<int, int>> want;
    for (int n = 0; n < 2; ++n)
      for (int gy = 0; gy < int(glyph.size()); ++gy)
        for (int gx = 0; gx < int(glyph[0].size()); ++gx) {
          if (glyph[std::size_t(gy)][std::size_t(gx)] != '#') continue;
          // The dot's corner along the line and across it from the cursor.
          const int a = n * advance + left + gx, d = gy - top;
          switch (direction) {
            case 90: want.emplace(cx + d, cy - a - 1); break;
            case 180: want.emplace(cx - a - 1, cy - d - 1); break;
            case 270: want.emplace(cx - d - 1, cy + a); break;
            default: want.emplace(cx + a, cy + d); break;
          }
        }
    // Every dot is inked and every inked pixel is a dot, give or take the
    // pixel by which the renderer may shift a scaled image mask.
    const auto near = [](int x, int y, auto hit) {
      for (int ny = y - 1; ny <= y + 1; ++ny)
        for (int nx = x - 1; nx <= x + 1; ++nx)
          if (hit(nx, ny)) return true;
      return false;
    };
    const auto dot = [&](int x, int y) { return want.count({x, y}) > 0; };
    const auto ink = [&](int x, int y) { return x >= 0 && y >= 0 && x < img.width && y < img.height && img.dark(x, y); };
    int missing = 0, stray = 0;
    for (const auto& [x, y] : want) missing += near(x, y, ink) ? 0 : 1;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) stray += img.dark(x, y) && !near(x, y, dot) ? 1 : 0;
    EXPECT_EQ(missing, 0) << direction;
    EXPECT_EQ(stray, 0) << direction;
  }
}

// The words pdftotext reads on each page, with their left and right edges.
struct pdf_word {
  int page = 0;
  std::string text;
  double x0 = 0, x1 = 0;
};
std::vector<pdf_word> words_of(const fs::path& pdf) {
  const std::string xml = tp::run({"pdftotext", "-bbox", pdf.string(), "-"}).out;
  std::vector<pdf_word> out;
  int page = 0;
  std::size_t at = 0;
  while ((at = xml.find('<', at)) != std::string::npos) {
    if (xml.compare(at, 6, "<page ") == 0) ++page;
    if (xml.compare(at, 6, "<word ") == 0) {
      const auto attr = [&](const char* name) {
        const std::size_t v = xml.find(std::string(name) + "=\"", at) + std::strlen(name) + 2;
        return std::stod(xml.substr(v, xml.find('"', v) - v));
      };
      const std::size_t text_at = xml.find('>', at) + 1;
      out.push_back({page, xml.substr(text_at, xml.find('<', text_at) - text_at), attr("xMin"), attr("xMax")});
    }
    ++at;
  }
  return out;
}

TEST_F(PclSoftFontPdf, AHeaderWithoutItsMetricTablesStillMakesAFontOnEveryPage) {
  // The header's tables leave out "hhea" and "hmtx": they are built from the
  // outlines, and the text prints in the downloaded outlines on page 1 and
  // again on page 2, spaced as the complete font spaces it.
  const ttf_pieces face(kDejaVuSans);
  ASSERT_TRUE(face.ok());
  const std::string pages = "\033(s1p12V\033(1X\033*p300x300YABCDEF\f\033*p300x300YABCDEF\f";
  auto r = convert("\033E" + truetype_download(face, 1, "ABCDEF") + pages);
  ASSERT_EQ(r.exit_code, 0) << log();
  const std::vector<pdf_word> complete = words_of(box.work() / "out.pdf");
  ASSERT_EQ(complete.size(), 2u) << text();
  r = convert("\033E" + truetype_download(face, 1, "ABCDEF", 16, {"head", "maxp", "cvt ", "fpgm", "prep"}) + pages);
  ASSERT_EQ(r.exit_code, 0) << log();
  tp::expect_qpdf_clean(box.work() / "out.pdf");
  EXPECT_NE(log().find("Soft font created: ZT"), std::string::npos) << log();
  EXPECT_EQ(log().find("Unable to create soft font"), std::string::npos) << log();
  const std::string fonts = tp::run({"pdffonts", (box.work() / "out.pdf").string()}).out;
  EXPECT_NE(fonts.find("+ZT"), std::string::npos) << fonts;
  const std::vector<pdf_word> built = words_of(box.work() / "out.pdf");
  ASSERT_EQ(built.size(), 2u) << text();
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    EXPECT_EQ(built[i].page, int(i + 1));
    EXPECT_EQ(built[i].text, "ABCDEF");
    EXPECT_NEAR(built[i].x0, complete[i].x0, 0.5);
    const double width = complete[i].x1 - complete[i].x0;
    EXPECT_NEAR(built[i].x1 - built[i].x0, width, width / 10);
  }
}

TEST_F(PclSoftFontPdf, ATrueTypeFontNoFileCanBeMadeOfPrintsInASubstituteFace) {
  // A TrueType header without its tables and without a scale factor: no
  // file can be built.  The text prints in the face the header's typeface
  // chooses, on every page, with one line in the log; no other face's
  // glyphs print at the download's glyph indices.
  font_attrs a;
  a.format = 16;
  std::string h = bitmap_header(a);
  h.resize(72, '\0');
  put_be16(h, 0, 72);
  h[70] = 1;
  h += std::string("\xff\xff\0\0\0\0", 6);
  std::string glyph(8, '\0');
  glyph[0] = 15;
  glyph[2] = 2;
  glyph[3] = 15;
  put_be16(glyph, 4, 4 + 10);
  put_be16(glyph, 6, 36);
  glyph += std::string(10, '\0');
  auto r = convert("\033E" + font_header_escape(1, h) + char_escape('A', glyph) +
                   "\033(s1p12V\033(1XAAA\033(3@Z\f\033(1XBAA\f");
  ASSERT_EQ(r.exit_code, 0) << log();
  const std::string lines = log();
  EXPECT_NE(lines.find("PCL error: Unable to create soft font: ZT"), std::string::npos) << lines;
  const std::string substitute = "PCL error: Soft font 1 printed in a substitute face: ";
  const std::size_t at = lines.find(substitute);
  ASSERT_NE(at, std::string::npos) << lines;
  EXPECT_NE(lines.find_first_not_of(" \r\n", at + substitute.size()), lines.find('\n', at)) << "no face named";
  // Once for the font, not for every run of text.
  EXPECT_EQ(lines.find(substitute, at + 1), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Requested TT font"), std::string::npos) << lines;
  const std::vector<pdf_word> words = words_of(box.work() / "out.pdf");
  ASSERT_EQ(words.size(), 2u) << text();
  EXPECT_EQ(words[0].page, 1);
  EXPECT_EQ(words[0].text, "AAAZ");
  EXPECT_EQ(words[1].page, 2);
  EXPECT_EQ(words[1].text, "BAA");
  const std::string fonts = tp::run({"pdffonts", (box.work() / "out.pdf").string()}).out;
  EXPECT_EQ(fonts.find("+ZT"), std::string::npos) << fonts;
}

TEST_F(PclSoftFontPdf, ThePrintDirectionTurnsTrueTypeCharactersAboutTheCursor) {
  // "LF" in a downloaded DejaVu at 36 pt from the cursor at dots (600, 600),
  // device (675, 750): in each direction the ink is the upright ink turned
  // counter-clockwise about the cursor, and the text stays text.  Lopsided
  // letters show a cell left upright, turned the wrong way or standing off
  // the turned baseline.
  const ttf_pieces face(kDejaVuSans);
  ASSERT_TRUE(face.ok());
  const int cx = 675, cy = 750;
  std::set<std::pair<int, int>> upright;  // ink of direction 0, from the cursor
  for (int direction : {0, 90, 180, 270}) {
    auto r = convert("\033E\033&l2A" + truetype_download(face, 1, "LF") + "\033(s1p36V\033(1X\033*p600x600Y\033&a" +
                     std::to_string(direction) + "PLF\f");
    ASSERT_EQ(r.exit_code, 0) << log();
    EXPECT_NE(text().find("LF"), std::string::npos) << direction << text();
    const tp::image img = tp::render(box.work() / "out.pdf", 1, 300);
    std::set<std::pair<int, int>> ink;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x)
        if (img.dark(x, y)) ink.emplace(x - cx, y - cy);
    ASSERT_GT(ink.size(), 500u) << direction;
    if (direction == 0) {
      upright = ink;
      continue;
    }
    // (dx, dy) turned a quarter turn counter-clockwise on the page is (dy, -dx).
    const auto turn = [direction](std::pair<int, int> p) {
      for (int q = 0; q < direction / 90; ++q) p = {p.second, -p.first};
      return p;
    };
    // Within two pixels: turned outlines are hinted and rounded afresh.
    const auto near = [](const std::set<std::pair<int, int>>& in, std::pair<int, int> p) {
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          if (in.count({p.first + dx, p.second + dy})) return true;
      return false;
    };
    std::size_t missing = 0, stray = 0;
    std::set<std::pair<int, int>> want;
    for (const auto& p : upright) want.insert(turn(p));
    for (const auto& p : want) missing += near(ink, p) ? 0 : 1;
    for (const auto& p : ink) stray += near(want, p) ? 0 : 1;
    EXPECT_LT(missing, want.size() / 50) << direction;
    EXPECT_LT(stray, ink.size() / 50) << direction;
  }
  // Upright, the letters stand on the baseline right of the cursor.
  int top = 0, bottom = -1000, left = 1000;
  for (const auto& [x, y] : upright) {
    top = std::min(top, y);
    bottom = std::max(bottom, y);
    left = std::min(left, x);
  }
  EXPECT_NEAR(bottom, 0, 1);
  EXPECT_NEAR(top, -0.729 * 150, 3);  // DejaVu's capitals at 36 pt
  EXPECT_NEAR(left, 0.098 * 150, 3);  // the L's left side bearing
}

TEST_F(PclSoftFontPdf, AnUndefinedFontIsLoggedAndTheTextPrintsInTheOrdinaryFont) {
  auto r = convert("\033E\033(1XHello\f");
  ASSERT_EQ(r.exit_code, 0) << log();
  EXPECT_NE(log().find("Soft font undefined: 1"), std::string::npos) << log();
  EXPECT_NE(text().find("Hello"), std::string::npos);
}

}  // namespace
}  // namespace tessara::test
