// Regions: combining, polygon regions, and clipping by regions and paths.
#include <gtest/gtest.h>

#include "tests/platform/gdi/gdi_test_util.h"

namespace tessara::gdi {
namespace {

using testing::MemDc;

// The destination d is overwritten by every combine, so each case reads a fresh result. Rectangle
// right and bottom edges are exclusive: a covers 0..9 and b covers 5..14, so they overlap in the
// square 5..9, which is why 10,10 is outside the copy of a.
TEST(Region, CombineModes) {
  const Handle a = create_rect_rgn(0, 0, 10, 10), b = create_rect_rgn(5, 5, 15, 15), d = create_rect_rgn(0, 0, 0, 0);
  struct Case {
    int op;
    int kind;
    Rect box;
    Point in, out;
  };
  // Each row gives the operation, the complexity it should answer, the bounding box, and one point
  // that must be inside and one that must be outside. Xor keeps 2,2, which lies only in a, and
  // drops 7,7, which lies in both. The difference is an L shape that still spans all of a's box.
  const Case cases[] = {
      {region::rgn_and, region::simpleregion, {5, 5, 10, 10}, {7, 7}, {2, 2}},
      {region::rgn_or, region::complexregion, {0, 0, 15, 15}, {12, 12}, {12, 2}},
      {region::rgn_xor, region::complexregion, {0, 0, 15, 15}, {2, 2}, {7, 7}},
      {region::rgn_diff, region::complexregion, {0, 0, 10, 10}, {2, 7}, {7, 7}},
      {region::rgn_copy, region::simpleregion, {0, 0, 10, 10}, {9, 9}, {10, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(combine_rgn(d, a, b, c.op), c.kind) << c.op;
    Rect box;
    get_rgn_box(d, box);
    EXPECT_EQ(box, c.box) << c.op;
    EXPECT_TRUE(pt_in_region(d, c.in.x, c.in.y)) << c.op;
    EXPECT_FALSE(pt_in_region(d, c.out.x, c.out.y)) << c.op;
  }
  // A region minus itself is empty. A null operand or an unknown mode such as 9 is answered with
  // region::error, not a region kind.
  EXPECT_EQ(combine_rgn(d, a, a, region::rgn_diff), region::nullregion);
  EXPECT_EQ(combine_rgn(d, a, Handle{}, region::rgn_and), region::error);
  EXPECT_EQ(combine_rgn(d, a, b, 9), region::error);
  // Offsetting moves a in place, so its old point 5,5 now reads as 105,5.
  EXPECT_EQ(offset_rgn(a, 100, 0), region::simpleregion);
  EXPECT_TRUE(pt_in_region(a, 105, 5));
  for (Handle h : {a, b, d}) EXPECT_TRUE(delete_object(h));
}

// The figure closes the first square and then draws a second one turning the same way. Their
// overlap, 10..20, is crossed twice: alternate fill counts it as outside, while winding fill sees
// a winding number of two and keeps it.
TEST(Region, PolygonRegionsFollowTheFillMode) {
  // Two overlapping squares in one outline turning the same way.
  const Point p[] = {{0, 0}, {20, 0}, {20, 20}, {0, 20}, {0, 0}, {10, 10}, {30, 10}, {30, 30}, {10, 30}, {10, 10}};
  const Handle alt = create_polygon_rgn(p, poly_fill::alternate);
  const Handle wind = create_polygon_rgn(p, poly_fill::winding);
  ASSERT_TRUE(alt && wind);
  EXPECT_FALSE(pt_in_region(alt, 15, 15));
  EXPECT_TRUE(pt_in_region(wind, 15, 15));
  EXPECT_TRUE(pt_in_region(alt, 5, 5));
  // Two points enclose no area, so no region handle is made.
  EXPECT_FALSE(create_polygon_rgn(std::span(p, 2), poly_fill::alternate));
  delete_object(alt);
  delete_object(wind);
}

// The 20x20 bitmap is 1-bit, so get_pixel can read only black or white.
TEST(Region, ClipByPathAndRectangles) {
  MemDc m(20, 20, 1);
  m.dc->begin_path();
  const Point tri[] = {{0, 0}, {20, 0}, {0, 20}};
  m.dc->polygon(tri);
  m.dc->end_path();
  // The closed triangle path becomes the clip. Whiteness then reaches only pixels on the near side
  // of the hypotenuse x + y = 20, so 18,18 keeps its black.
  ASSERT_TRUE(m.dc->select_clip_path(region::rgn_copy));
  m.dc->pat_blt(0, 0, 20, 20, rop::whiteness);
  EXPECT_EQ(m.dc->get_pixel(2, 2), white);
  EXPECT_EQ(m.dc->get_pixel(18, 18), black);
  // Cutting the 5x5 corner out of the triangle leaves a shape no single rectangle can describe.
  // The rest of the triangle still reaches both far edges, so the box keeps its extent.
  EXPECT_EQ(m.dc->exclude_clip_rect(0, 0, 5, 5), region::complexregion);
  Rect box;
  m.dc->get_clip_box(box);
  EXPECT_EQ(box, (Rect{0, 0, 19, 19}));  // pixel centres inside the triangle
  // Selecting a null region drops the clip, so the next intersection yields exactly the given
  // rectangle.
  m.dc->select_clip_rgn({});
  EXPECT_EQ(m.dc->intersect_clip_rect(5, 5, 8, 9), region::simpleregion);
  m.dc->get_clip_box(box);
  EXPECT_EQ(box, (Rect{5, 5, 8, 9}));
  // Selecting a region through the object call answers its complexity.
  const Handle r = create_rect_rgn(1, 1, 3, 3);
  // Selecting a region through select_object answers its complexity in value, not a previously
  // selected handle.
  EXPECT_EQ(m.dc->select_object(r).value, std::uint32_t(region::simpleregion));
  delete_object(r);
}

}  // namespace
}  // namespace tessara::gdi
