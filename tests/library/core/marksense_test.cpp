// Separator sheets of the scan control, on pages drawn here: the dark
// square that marks a sheet, the mark fields, the flags and colour mode a
// sheet sets, and the page kinds the image printer takes from them.
#include <gtest/gtest.h>

#include "engine/shell/job_params.h"
#include "library/marksense.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/objects.h"

namespace tessara::library {
namespace {

// A white page of inches at dpi with grey rectangles drawn on it.
struct page_maker {
  int dpi = 100;
  std::shared_ptr<gdi::Bitmap> bm;
  page_maker(double w_in, double h_in, int dots = 100) : dpi(dots) {
    bm = gdi::make_bitmap(int32_t(w_in * dpi), int32_t(h_in * dpi), 24);
    std::fill(bm->bits.begin(), bm->bits.end(), 255);
  }
  // Rectangle in inches; `pick(x, y)` gives the grey value of a pixel.
  template <typename F>
  page_maker& fill(double x0, double y0, double x1, double y1, F pick) {
    for (int32_t y = int32_t(y0 * dpi); y < int32_t(y1 * dpi) && y < bm->height; ++y)
      for (int32_t x = int32_t(x0 * dpi); x < int32_t(x1 * dpi) && x < bm->width; ++x) {
        uint8_t g = pick(x, y);
        uint8_t* p = bm->row(y) + 3 * x;
        p[0] = p[1] = p[2] = g;
      }
    return *this;
  }
  page_maker& grey(double x0, double y0, double x1, double y1, uint8_t g) {
    return fill(x0, y0, x1, y1, [g](int32_t, int32_t) { return g; });
  }
  // The separator square, uniformly black.
  page_maker& square() { return grey(0.6, 0.6, 1.4, 1.4, 0); }
  // Mark field n (1 to 6) with a mark of the given darkness.
  page_maker& mark(int n, double darkness) {
    return grey(1.0, n + 1.0, 1.25, n + 1.25, uint8_t((1 - darkness) * 255 + 0.5));
  }
  std::vector<uint8_t> dib() const { return gdi::packed_dib_from_bitmap(*bm, dpi, dpi); }
};

TEST(MarkSense, SeparatorSquareAndMarks) {
  // Square of alternating greys: mean 0.2 deviation 0.05, or mean 0.3.
  auto checker = [](uint8_t a, uint8_t b) { return [=](int32_t x, int32_t y) { return (x + y) % 2 ? a : b; }; };
  struct Case {
    const char* what;
    page_maker page;
    bool separator;
    mark_array marks;  // checked when a separator
  } cases[] = {
      {"a plain white page", page_maker(8.5, 11), false, {}},
      {"2.5 inches wide, square and all", page_maker(2.5, 11).square().mark(1, 1), false, {}},
      {"mean 0.2, deviation 0.05", page_maker(8.5, 11, 200).fill(0.6, 0.6, 1.4, 1.4, checker(38, 64)), true,
       {-1, -1, -1, -1, -1, -1}},
      {"mean 0.3", page_maker(8.5, 11, 200).fill(0.6, 0.6, 1.4, 1.4, checker(64, 89)), false, {}},
      {"light mark 1, mark 3 at 0.8", page_maker(8.5, 11).square().mark(3, 0.8), true, {-1, -1, 0.8, -1, -1, -1}},
      {"dark mark 1 alone", page_maker(8.5, 11).square().mark(1, 1), true, {1, -1, -1, -1, -1, -1}},
      {"fields past a 5-inch sheet stay 0", page_maker(5, 5).square().mark(1, 1).mark(2, 0.9), true,
       {1, 0.9, -1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    mark_array marks{};
    EXPECT_EQ(MarkSenseTest(c.page.dib(), marks), c.separator) << c.what;
    if (!c.separator) continue;
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(marks[i], c.marks[i], 0.01) << c.what << ", mark " << i + 1;
  }
}

TEST(MarkSense, ASheetSetsItsFlagsAndTheFollowingMode) {
  struct Case {
    const char* what;
    page_maker sheet;
    std::array<uint8_t, 3> flags;  // colour mode, separator, skip
    int next_format;
  } cases[] = {
      {"light mark 1, dark mark 3: new job, colour", page_maker(8.5, 11).square().mark(3, 0.8), {2, 1, 0}, 2},
      {"dark mark 1 only: skipped, mode kept", page_maker(8.5, 11).square().mark(1, 1), {0, 0, 1}, -1},
      {"mark 2 darkest: black and white", page_maker(8.5, 11).square().mark(2, 0.9).mark(4, 0.6), {1, 1, 0}, 0},
      {"mark 4 darkest: grey", page_maker(8.5, 11).square().mark(4, 0.9), {3, 1, 0}, 1},
      {"equal marks: the first wins", page_maker(8.5, 11).square().mark(3, 0.9).mark(4, 0.9), {2, 1, 0}, 2},
  };
  for (const auto& c : cases) {
    // Two ordinary pages came before the sheet.
    std::vector<std::vector<uint8_t>> pages = {page_maker(8.5, 11).dib(), page_maker(8.5, 11).dib(), c.sheet.dib()};
    input::scan_param_type params;
    params.filter = "ScanControl";
    EXPECT_EQ(ScanMarkSense(pages, params), c.next_format) << c.what;
    ASSERT_EQ(params.separators.size(), 3u) << c.what;
    EXPECT_EQ(params.separators[2], c.flags) << c.what;
    EXPECT_EQ(params.separators[0], (std::array<uint8_t, 3>{0, 0, 0})) << c.what;
  }
  // Without the scan control filter nothing is looked at.
  std::vector<std::vector<uint8_t>> pages = {page_maker(8.5, 11).square().mark(1, 1).dib()};
  input::scan_param_type params;
  EXPECT_EQ(ScanMarkSense(pages, params), -1);
  EXPECT_TRUE(params.separators.empty());
}

TEST(MarkSense, PageKindsFromTheFlags) {
  using flags = std::vector<std::array<uint8_t, 3>>;
  struct Case {
    const char* what;
    flags set;
    uint8_t duplex;
    size_t pages;
    std::vector<int> kinds;
  } cases[] = {
      {"five sheets, the third a separator", {{0, 0, 0}, {0, 0, 0}, {0, 1, 0}}, 0, 5, {0, 0, 1, 0, 0}},
      {"a skipped sheet", {{0, 0, 0}, {0, 0, 1}}, 0, 3, {0, 2, 0}},
      {"duplex: the separator's back is skipped", {{0, 0, 0}, {0, 0, 0}, {0, 1, 0}}, 1, 6, {0, 0, 1, 3, 0, 0}},
      {"duplex: the back just past the flags", {{0, 0, 0}, {0, 0, 0}, {0, 0, 1}}, 1, 4, {0, 0, 2, 3}},
      {"duplex: a front is never a back", {{0, 1, 0}, {0, 0, 0}, {0, 1, 0}}, 1, 4, {1, 3, 1, 3}},
      {"no flags", {}, 0, 3, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    input::scan_param_type params;
    params.separators = c.set;
    params.duplex = c.duplex;
    EXPECT_EQ(PageKinds(params, c.pages), c.kinds) << c.what;
  }
}

TEST(MarkSense, Deviation) {
  stdv s;
  for (double x : {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}) s.add(x);
  EXPECT_EQ(s.count(), 8);
  EXPECT_DOUBLE_EQ(s.mean(), 5.0);
  EXPECT_DOUBLE_EQ(s.deviation(), 2.0);
}

}  // namespace
}  // namespace tessara::library
