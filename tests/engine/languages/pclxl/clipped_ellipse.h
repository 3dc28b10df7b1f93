// An ellipse clipped by another, on two pages: the PCL XL job that shows
// whether a clip made from a path stays a path, and where its ink must be.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/engine/languages/pclxl/pxl_writer.h"
#include "tests/engine/output/pdf_test_util.h"

namespace tessara::test {

// Each page: a circle 2 in across at (1.5, 1.5) in made the clip, then the
// same circle 2 in right of it filled five times under that clip.
inline std::string clipped_ellipse_job() {
  pxl_writer w;
  w.job_start().session(600);
  for (int page = 0; page < 2; ++page) {
    w.begin_page();
    w.ubyte(0, 9).op(0x63).ubyte(0, 5).op(0x79);
    w.op(0x85).uint16_box(600, 600, 3000, 3000, 66).op(0x99);  // the circle path
    w.ubyte(0, 83).op(0x62);                                   // SetClipReplace, inside
    for (int i = 0; i < 5; ++i) w.uint16_box(1800, 600, 4200, 3000, 66).op(0x98);
    w.end_page();
  }
  w.end_session().job_end();
  return w.out;
}

// Ink only where both circles are, on `img` rendered at 100 dpi: the clip's
// centre (300, 300), the fill's (500, 300), radius 200 each.
inline void expect_ellipse_clipped(const pdf::image& img) {
  for (auto [x, y] : {std::pair{400, 300}, {400, 150}, {400, 450}, {320, 300}, {480, 300}})
    EXPECT_TRUE(img.dark(x, y)) << x << "," << y;
  for (auto [x, y] : {std::pair{250, 300}, {550, 300}, {400, 80}, {400, 520}, {290, 300}, {510, 300}})
    EXPECT_TRUE(img.white(x, y)) << x << "," << y;
}

}  // namespace tessara::test
