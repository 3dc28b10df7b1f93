// Text metrics against an outside oracle: a fontTools script computes the
// expected values from the fonts' own tables.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "platform/gdi/font.h"
#include "tests/support/test_support.h"

namespace tessara::gdi {
namespace {

using tessara::test::fixture_dir;
using tessara::test::run_process;

struct Expected {
  int em, height, ascent, descent, internal, external, ave, max, weight, pf, first, last, def, brk, sample;
};

// Runs the oracle for one face and the em heights; empty when it cannot run.
std::vector<Expected> oracle(const std::string& family, const std::string& style, const std::vector<int>& ems) {
  std::vector<std::string> argv{"/usr/bin/python3", (fixture_dir() / "gdi" / "text_metrics_oracle.py").string(),
                                family, style};
  for (int em : ems) argv.push_back(std::to_string(em));
  auto r = run_process(argv);
  std::vector<Expected> out;
  if (r.exit_code != 0) {
    ADD_FAILURE() << "oracle failed: " << r.err;
    return out;
  }
  std::istringstream in(r.out);
  Expected e{};
  while (in >> e.em >> e.height >> e.ascent >> e.descent >> e.internal >> e.external >> e.ave >> e.max >>
         e.weight >> e.pf >> e.first >> e.last >> e.def >> e.brk >> e.sample)
    out.push_back(e);
  return out;
}

int em_pixels(double points, int dpi) { return int(std::floor(points * dpi / 72.0 + 0.5)); }

struct FaceCase {
  const char* requested;  // the name an application asks for
  bool bold;
  bool italic;
  const char* family;     // what it resolves to
  const char* style;
};

class TextMetricsOracle : public ::testing::TestWithParam<FaceCase> {};

TEST_P(TextMetricsOracle, MatchesFontTablesAtPrintSizes) {
  const FaceCase& fc = GetParam();
  const std::vector<double> points{8, 10, 12, 72};
  const std::vector<int> dpis{300, 600};
  std::vector<int> ems;
  for (int dpi : dpis)
    for (double pt : points) ems.push_back(em_pixels(pt, dpi));
  auto expected = oracle(fc.family, fc.style, ems);
  ASSERT_EQ(expected.size(), ems.size());
  std::size_t k = 0;
  for (int dpi : dpis)
    for (double pt : points) {
      const Expected& e = expected[k++];
      LogFont lf;
      lf.height = -e.em;
      lf.face_name = fc.requested;
      lf.weight = fc.bold ? 700 : 400;
      lf.italic = fc.italic;
      auto font = Font::create(lf, dpi, dpi);
      ASSERT_TRUE(font) << fc.requested;
      SCOPED_TRACE(std::string(fc.requested) + " " + std::to_string(pt) + "pt " + std::to_string(dpi) + "dpi");
      EXPECT_EQ(font->face_name(), fc.family);
      const TextMetric& tm = font->text_metric();
      EXPECT_EQ(tm.height, e.height);
      EXPECT_EQ(tm.ascent, e.ascent);
      EXPECT_EQ(tm.descent, e.descent);
      EXPECT_EQ(tm.internal_leading, e.internal);
      EXPECT_EQ(tm.external_leading, e.external);
      EXPECT_EQ(tm.ave_char_width, e.ave);
      EXPECT_EQ(tm.max_char_width, e.max);
      EXPECT_EQ(tm.weight, e.weight);
      EXPECT_EQ(tm.pitch_and_family, e.pf);
      EXPECT_EQ(tm.first_char, e.first);
      EXPECT_EQ(tm.last_char, e.last);
      EXPECT_EQ(tm.default_char, e.def);
      EXPECT_EQ(tm.break_char, e.brk);
      EXPECT_EQ(tm.italic, fc.italic ? 1 : 0);
      EXPECT_EQ(tm.char_set, charset::ansi);
      EXPECT_EQ(tm.digitized_aspect_x, dpi);
      EXPECT_FALSE(font->synthetic_bold());
      EXPECT_EQ(font->text_extent(u"The quick brown fox jumps over the lazy dog. 0123456789 \u00C9t\u00E9 \u20AC").cx,
                e.sample);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Liberation, TextMetricsOracle,
    ::testing::Values(FaceCase{"Liberation Sans", false, false, "Liberation Sans", "Regular"},
                      FaceCase{"Liberation Serif", false, false, "Liberation Serif", "Regular"},
                      FaceCase{"Liberation Mono", false, false, "Liberation Mono", "Regular"},
                      FaceCase{"Arial", true, false, "Liberation Sans", "Bold"},
                      FaceCase{"Times New Roman", false, true, "Liberation Serif", "Italic"},
                      FaceCase{"Courier New", true, true, "Liberation Mono", "Bold Italic"}));

// The pitch bit is inverted and the family follows the PANOSE class.
TEST(TextMetrics, PitchAndFamilyBits) {
  struct Case {
    const char* face;
    std::uint8_t family;
    bool fixed;
  } cases[] = {{"Arial", pitch_family::ff_swiss, false},
               {"Times New Roman", pitch_family::ff_roman, false},
               {"Courier New", pitch_family::ff_modern, true}};
  for (const auto& c : cases) {
    LogFont lf;
    lf.height = -50;
    lf.face_name = c.face;
    auto f = Font::create(lf, 300, 300);
    ASSERT_TRUE(f);
    const auto pf = f->text_metric().pitch_and_family;
    EXPECT_EQ(pf & pitch_family::family_mask, c.family) << c.face;
    EXPECT_EQ((pf & pitch_family::tmpf_fixed_pitch) == 0, c.fixed) << c.face;
    EXPECT_NE(pf & pitch_family::tmpf_truetype, 0) << c.face;
  }
}

// A positive height asks for the cell: the font is exactly that high and the
// em is what remains after the internal leading.
TEST(TextMetrics, CellHeightRequest) {
  for (int h : {10, 42, 44, 100, 1156}) {
    LogFont lf;
    lf.height = h;
    lf.face_name = "Arial";
    auto f = Font::create(lf, 300, 300);
    ASSERT_TRUE(f);
    const auto& tm = f->text_metric();
    EXPECT_EQ(tm.height, h);
    EXPECT_EQ(tm.ascent + tm.descent, h);
    // Liberation Sans: win ascent + descent = 2288 units of a 2048 em.
    EXPECT_EQ(tm.internal_leading, h - int(std::floor(h * 2048.0 / 2288.0 + 0.5))) << h;
  }
}

// The width field scales the glyphs so that the average width matches.
TEST(TextMetrics, WidthScalesAverageCharWidth) {
  LogFont lf;
  lf.height = -100;
  lf.face_name = "Courier New";
  auto natural = Font::create(lf, 300, 300);
  lf.width = 30;
  auto narrow = Font::create(lf, 300, 300);
  ASSERT_TRUE(natural && narrow);
  EXPECT_EQ(narrow->text_metric().ave_char_width, 30);
  EXPECT_EQ(narrow->text_metric().height, natural->text_metric().height);
  // A monospaced face: every advance is the average width.
  EXPECT_EQ(narrow->char_advance(U'M'), 30);
  EXPECT_EQ(narrow->text_extent(u"Hello").cx, 150);
}

// Outline metrics carry what embedding needs.
TEST(OutlineTextMetrics, EmbeddingFields) {
  LogFont lf;
  lf.height = -1000;
  lf.face_name = "Liberation Serif";
  lf.italic = 1;
  auto f = Font::create(lf, 72, 72);
  ASSERT_TRUE(f);
  const auto& om = f->outline_text_metric();
  EXPECT_EQ(om.em_square, 2048u);
  EXPECT_EQ(om.postscript_name, "LiberationSerif-Italic");
  EXPECT_EQ(om.family_name, "Liberation Serif");
  EXPECT_LT(om.italic_angle, 0);          // leaning right: a negative angle
  EXPECT_GT(om.mac_ascent, 0);
  EXPECT_LT(om.mac_descent, 0);
  EXPECT_GT(om.font_box.top, om.font_box.bottom);
  EXPECT_LT(om.underscore_position, 0);
  EXPECT_GT(om.x_height, 0u);
  EXPECT_GT(om.cap_em_height, om.x_height);
  EXPECT_EQ(om.text_metric, f->text_metric());
}

TEST(FontCreate, BadRequestsFail) {
  LogFont lf;
  lf.face_name = "Arial";
  lf.height = -12;
  EXPECT_FALSE(Font::create(lf, 0, 300));
  EXPECT_FALSE(Font::create(lf, 300, -1));
  lf.height = 2000000000;
  EXPECT_FALSE(Font::create(lf, 300, 300));
  lf.height = INT32_MIN;
  EXPECT_FALSE(Font::create(lf, 300, 300));
  lf.height = -12;
  lf.width = INT32_MIN;
  EXPECT_FALSE(Font::create(lf, 300, 300));
  // A face name that is not UTF-8 still gets some face.
  lf.height = -12;
  lf.width = 0;
  lf.face_name = std::string("\xFF\xFE\x80 bad", 7);
  EXPECT_TRUE(Font::create(lf, 300, 300));
  lf.face_name = "Arial";
  // Height 0 is the default size, not an error.
  lf.width = 0;
  lf.height = 0;
  auto f = Font::create(lf, 300, 300);
  ASSERT_TRUE(f);
  EXPECT_GT(f->text_metric().height, 0);
}

}  // namespace
}  // namespace tessara::gdi
