// Pages scaled into black and white at the fax's width: thin rules are all
// kept and greys keep their tone, from sources at, below and above the fax
// resolution.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "engine/output/bilevel_scale.h"
#include "platform/gdi/raster.h"

namespace tessara::job {
namespace {

constexpr std::int32_t kFaxWidth = 1728;

struct source {
  int dpi;
  std::int32_t width() const { return std::int32_t(8.27 * dpi); }
  std::int32_t height() const { return std::int32_t(11.69 * dpi); }
  // The fax page's height for this sheet at 204 x 196 dpi.
  std::int32_t fax_height() const { return std::int32_t(double(height()) * kFaxWidth / width() * 196 / 204); }
};

// A 1-bit page (palette black, white) inked where `ink` says.
std::shared_ptr<gdi::Bitmap> bilevel(const source& s, const std::function<bool(std::int32_t, std::int32_t)>& ink) {
  auto bm = gdi::make_bitmap(s.width(), s.height(), 1);
  EXPECT_EQ(bm->palette, gdi::mono_palette());
  for (std::int32_t y = 0; y < bm->height; ++y)
    for (std::int32_t x = 0; x < bm->width; ++x)
      if (!ink(x, y)) bm->row(y)[x / 8] |= std::uint8_t(0x80 >> (x % 8));  // 1: white
  return bm;
}

// The scaled pages are 1-bit, palette black and white.
bool inked(const gdi::Bitmap& bm, std::int32_t x, std::int32_t y) { return !((bm.row(y)[x / 8] >> (7 - x % 8)) & 1); }

double ink_share(const gdi::Bitmap& bm, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
  std::int64_t n = 0;
  for (std::int32_t y = y0; y < y1; ++y)
    for (std::int32_t x = x0; x < x1; ++x) n += inked(bm, x, y);
  return double(n) / (double(x1 - x0) * (y1 - y0));
}

// Runs of rows (or columns) more than half inked along the band given.
int rules_across(const gdi::Bitmap& bm, bool rows) {
  int runs = 0;
  bool in_run = false;
  const std::int32_t along = rows ? bm.height : bm.width;
  for (std::int32_t i = 0; i < along; ++i) {
    // Rows are judged across the middle of the page, columns down it.
    const double share = rows ? ink_share(bm, bm.width / 4, i, 3 * bm.width / 4, i + 1)
                              : ink_share(bm, i, bm.height / 4, i + 1, 3 * bm.height / 4);
    const bool rule = share > 0.5;
    runs += rule && !in_run;
    in_run = rule;
  }
  return runs;
}

TEST(BilevelScale, EveryThinRuleIsKeptFromEveryResolution) {
  for (const source s : {source{200}, source{300}, source{600}}) {
    SCOPED_TRACE(std::to_string(s.dpi) + " dpi");
    // Forty 1-pixel rules across, forty down, each on its own.
    const std::int32_t row_step = s.height() / 42, column_step = s.width() / 42;
    const auto across = bilevel(s, [&](std::int32_t, std::int32_t y) { return y % row_step == 0 && y / row_step >= 1 && y / row_step <= 40; });
    const auto down = bilevel(s, [&](std::int32_t x, std::int32_t) {
      return x % column_step == 0 && x / column_step >= 1 && x / column_step <= 40;
    });
    const auto fax_across = ScaleToBilevel(*across, kFaxWidth, s.fax_height());
    const auto fax_down = ScaleToBilevel(*down, kFaxWidth, s.fax_height());
    ASSERT_TRUE(fax_across && fax_down);
    ASSERT_EQ(fax_across->palette, gdi::mono_palette());
    EXPECT_EQ(fax_across->width, kFaxWidth);
    EXPECT_EQ(fax_across->height, s.fax_height());
    EXPECT_EQ(rules_across(*fax_across, true), 40);
    EXPECT_EQ(rules_across(*fax_down, false), 40);
    // A rule is a line, not a band: the pages stay almost white.
    EXPECT_LT(ink_share(*fax_across, 0, 0, kFaxWidth, s.fax_height()), 0.04);
  }
}

TEST(BilevelScale, DithersAndGreysKeepTheirTone) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> noise;
  for (const source s : {source{200}, source{300}, source{600}}) {
    SCOPED_TRACE(std::to_string(s.dpi) + " dpi");
    noise.resize(std::size_t(s.width()) * std::size_t(s.height()));
    for (auto& n : noise) n = std::uint8_t(random() & 1);
    struct pattern {
      const char* name;
      std::shared_ptr<gdi::Bitmap> page;
      double share;
    };
    // An 8-bit photograph-like sweep from white to black, left to right.
    auto sweep = gdi::make_bitmap(s.width(), s.height(), 8);
    for (std::int32_t y = 0; y < sweep->height; ++y)
      for (std::int32_t x = 0; x < sweep->width; ++x)
        sweep->row(y)[x] = std::uint8_t(255 - 255 * x / (sweep->width - 1));
    const pattern patterns[] = {
        {"checkerboard", bilevel(s, [](std::int32_t x, std::int32_t y) { return (x + y) % 2 == 0; }), 0.5},
        {"random dither", bilevel(s, [&](std::int32_t x, std::int32_t y) { return noise[std::size_t(y) * std::size_t(s.width()) + std::size_t(x)] != 0; }), 0.5},
        {"two-by-two dither", bilevel(s, [](std::int32_t x, std::int32_t y) { return (x / 2 + y / 2) % 2 == 0; }), 0.5},
        {"grey sweep", sweep, 0.5},
    };
    for (const auto& p : patterns) {
      SCOPED_TRACE(p.name);
      const auto fax = ScaleToBilevel(*p.page, kFaxWidth, s.fax_height());
      ASSERT_TRUE(fax);
      ASSERT_EQ(fax->palette, gdi::mono_palette());
      EXPECT_NEAR(ink_share(*fax, 0, 0, kFaxWidth, s.fax_height()), p.share, 0.05);
      if (p.page == sweep) {
        // Each tenth of the sweep keeps its own grey.
        for (int band = 0; band < 10; ++band) {
          const double expected = (band + 0.5) / 10;
          EXPECT_NEAR(ink_share(*fax, kFaxWidth * band / 10, 0, kFaxWidth * (band + 1) / 10, s.fax_height()), expected, 0.05)
              << "band " << band;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessara::job
