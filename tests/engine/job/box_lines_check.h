// A box of double lines and a row with a single horizontal between double
// verticals, and the check that a rendered page shows them so.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/output/pdf_test_util.h"

namespace tessara::test {

// ╔═╗ / ║ ║ / ╚═╝ / ╓─╖ in UTF-8.
inline const std::string kDoubleBoxText =
    "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97\n\xE2\x95\x91 \xE2\x95\x91\n\xE2\x95\x9A\xE2\x95\x90\xE2\x95\x9D\n"
    "\xE2\x95\x93\xE2\x94\x80\xE2\x95\x96\n";

// `page` is the box printed at the top left in 10 columns and 6 lines an
// inch, rendered at 300 dpi.
inline void ExpectDoubleBoxLines(const pdf::image& page) {
  // Dark runs met going down a column or across a row.
  auto runs = [&](int x0, int y0, int x1, int y1) {
    int n = 0;
    bool in = false;
    for (int x = x0, y = y0; x <= x1 && y <= y1; x += x0 == x1 ? 0 : 1, y += y0 == y1 ? 0 : 1) {
      if (page.dark(x, y) && !in) ++n;
      in = page.dark(x, y);
    }
    return n;
  };
  // The first ink is the outer line of the top left corner.
  int left = -1, top = -1;
  for (int y = 0; y < page.height && top < 0; ++y)
    for (int x = 0; x < page.width / 2; ++x)
      if (page.dark(x, y)) {
        left = x;
        top = y;
        break;
      }
  ASSERT_GE(top, 0);
  const int line = 300 / 6, cell = 300 / 10;
  // Down through the top edge's middle cell, across the left edge's middle.
  EXPECT_EQ(runs(left + cell + cell / 2, top - 2, left + cell + cell / 2, top + line / 2), 2);
  EXPECT_EQ(runs(left - 2, top + line + line / 2, left + cell / 2, top + line + line / 2), 2);
  // The mixed row: single horizontal, double vertical.
  EXPECT_EQ(runs(left + cell + cell / 2, top + 3 * line - 2, left + cell + cell / 2, top + 3 * line + line / 2), 1);
  EXPECT_EQ(runs(left - 2, top + 3 * line + line * 2 / 5, left + cell / 2, top + 3 * line + line * 2 / 5), 2);
}

}  // namespace tessara::test
