// A label sheet whose every label overruns its cell, and the check that
// each cell kept its text to itself: the second label of the page and the
// first of the next page too, not only the first cell.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/output/pdf_test_util.h"

namespace tessara::test::label_clip {

// Cells 2.5 inches wide and 1.5 tall, 1 inch from the paper's top-left
// corner, with half an inch between them, filled down the column; lines
// that do not wrap run on far past the cell.
inline std::string document() {
  const std::string wide(60, 'M');
  const std::string label = "<FONT SIZE=14>" + wide + "<BR>" + wide + "<BR>" + wide + "</FONT>";
  return "<ZTML><BODY WRAP=NONE LEFTMARGIN=1in TOPMARGIN=1in COLUMNOFFSET=3in COLUMNGUTTER=0.5in "
         "ROWOFFSET=2in ROWGUTTER=0.5in>" +
         label + "<LABELFEED>" + label + "<FORMFEED>" + label + "\r\n";
}

// Dark pixels of the page in the box given in inches.
inline int dark_in(const pdf::image& page, double dpi, double x0, double y0, double x1, double y1) {
  int n = 0;
  for (int y = int(y0 * dpi); y < int(y1 * dpi) && y < page.height; ++y)
    for (int x = int(x0 * dpi); x < int(x1 * dpi) && x < page.width; ++x) n += page.dark(x, y);
  return n;
}

// The cells that carry text: top edges in inches, on pages 1 (two cells)
// and 2 (one).  The text fills its cell up to the cell's right edge at
// 3.5 inches and nothing shows in the gap or the next column.
inline void expect_cells_clipped(const pdf::image& page, double dpi, int page_number, const std::string& what) {
  const double tops[2][2] = {{1, 3}, {1, -1}};
  for (double top : tops[page_number - 1]) {
    if (top < 0) continue;
    const std::string where = what + " page " + std::to_string(page_number) + " cell at " + std::to_string(top) + "in";
    EXPECT_GT(dark_in(page, dpi, 1.1, top, 3.4, top + 0.7), 0) << where;
    EXPECT_GT(dark_in(page, dpi, 3.3, top, 3.48, top + 0.7), 0) << where << ": the text reaches the cell's edge";
    EXPECT_EQ(dark_in(page, dpi, 3.52, top - 0.2, 8, top + 1.7), 0) << where << ": the text left its cell";
  }
}

}  // namespace tessara::test::label_clip
