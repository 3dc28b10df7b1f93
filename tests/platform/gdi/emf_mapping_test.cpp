// The playback mapping: map modes, window and viewport, world transforms,
// saved states and the frame onto the target, as a table of small
// metafiles each filling one rectangle, probed at chosen pixels.
#include <gtest/gtest.h>

#include <functional>

#include "platform/gdi/emf_writer.h"
#include "platform/gdi/metafile_dc_sink.h"
#include "tests/platform/gdi/gdi_test_util.h"

namespace tessara::gdi {
namespace {

using testing::DcGuard;

// Writes one world-transform record as the six floats in the order given; only a modify record
// gets the trailing mode word, so a set record is six floats long.
void xform(EmfWriter& w, std::uint32_t type, std::array<float, 6> m, std::uint32_t mode = 0) {
  auto& o = w.begin_record(type);
  for (float v : m) o.f32(v);
  if (type == emr::modifyworldtransform) o.u32(mode);
  w.end_record();
}

// One row of the table: the mapping records to run, a black rectangle in logical units, pixels
// that must come out black or white, and the playback target, which defaults to the frame's own
// 100 x 100 pixels.
struct Case {
  const char* name;
  std::function<void(EmfWriter&)> setup;
  Rect shape;                       // logical units, filled black
  std::vector<Point> black_at, white_at;
  Rect target{0, 0, 100, 100};
};

// A 100 x 100 pixel reference at 100 dots per inch: the frame maps one to
// one onto the default target.
std::vector<std::uint8_t> make(const Case& c) {
  // 2540 hundredths of a millimetre is one inch, which is 100 pixels at 100 dots per inch.
  const Rect frame{0, 0, 2540, 2540};
  EmfWriter w(emf_reference(100, 100, 100, 100), &frame, u"");
  w.u32_record(emr::selectobject, emr::stock_bit | 4);  // black brush
  w.u32_record(emr::selectobject, emr::stock_bit | 8);  // no pen
  // Setup runs after the stock brush and pen are chosen and before the rectangle, so every mapping
  // record it writes applies to the shape.
  c.setup(w);
  w.rect_record(emr::rectangle, c.shape);
  return w.finish();
}

TEST(EmfMapping, ModesExtentsOriginsTransformsAndTarget) {
  auto mode = [](std::uint32_t m) { return [m](EmfWriter& w) { w.u32_record(emr::setmapmode, m); }; };
  // Example, lometric: 127 tenths of a millimetre is half an inch, or 50 pixels, and y is negated,
  // so {127, -127, 254, -254} lands on 50..100 in both axes and 75,75 is black.
  const std::vector<Case> cases = {
      {"text", mode(1), {10, 10, 30, 30}, {{20, 20}}, {{35, 20}, {5, 5}}},
      {"lometric", mode(2), {127, -127, 254, -254}, {{75, 75}}, {{25, 25}, {75, 40}}},
      {"himetric", mode(3), {1270, -1270, 2540, -2540}, {{75, 75}}, {{25, 25}}},
      {"loenglish", mode(4), {50, -50, 100, -100}, {{75, 75}}, {{25, 25}, {45, 75}}},
      {"hienglish", mode(5), {500, -500, 1000, -1000}, {{75, 75}}, {{25, 25}}},
      {"twips", mode(6), {720, -720, 1440, -1440}, {{75, 75}}, {{25, 25}}},
      {"anisotropic",
       [](EmfWriter& w) {
         // Window 10 x 20 onto viewport 100 x 100 scales x by 10 and y by 5, so {1, 1, 5, 5}
         // covers x 10..50 and y 5..25.
         w.u32_record(emr::setmapmode, 8);
         w.pair_record(emr::setwindowextex, 10, 20);
         w.pair_record(emr::setviewportextex, 100, 100);
       },
       {1, 1, 5, 5}, {{30, 15}, {12, 7}}, {{30, 40}, {55, 15}}},
      {"isotropic takes the smaller scale",
       [](EmfWriter& w) {
         // The same extents with the smaller scale, 5, on both axes: {2, 2, 6, 6} becomes 10..30
         // square, leaving 40,20 and 20,40 white.
         w.u32_record(emr::setmapmode, 7);
         w.pair_record(emr::setwindowextex, 10, 20);
         w.pair_record(emr::setviewportextex, 100, 100);
       },
       {2, 2, 6, 6}, {{20, 20}}, {{40, 20}, {20, 40}}},
      {"extents are ignored in text mode",
       [](EmfWriter& w) {
         // Without an anisotropic or isotropic mode these extents have no effect, so the shape
         // stays at 10..30 pixels.
         w.pair_record(emr::setwindowextex, 10, 20);
         w.pair_record(emr::setviewportextex, 100, 100);
       },
       {10, 10, 30, 30}, {{20, 20}}, {{40, 40}}},
      {"window and viewport origins",
       [](EmfWriter& w) {
         // Logical 10 less the window origin plus the viewport origin gives 50, so the shape spans
         // 50..70.
         w.pair_record(emr::setwindoworgex, 10, 10);
         w.pair_record(emr::setviewportorgex, 50, 50);
       },
       {10, 10, 30, 30}, {{60, 60}}, {{20, 20}, {75, 75}}},
      {"world transform: scale and offset",
       [](EmfWriter& w) { xform(w, emr::setworldtransform, {2, 0, 0, 2, 5, 5}); },
       {10, 10, 20, 20}, {{35, 35}, {26, 26}}, {{15, 15}, {50, 50}}},
      {"world transform: a quarter turn",
       [](EmfWriter& w) { xform(w, emr::setworldtransform, {0, 1, -1, 0, 100, 0}); },
       {10, 60, 40, 90}, {{25, 25}}, {{25, 75}, {75, 25}}},
      {"modified transform: scale applied before the offset",
       [](EmfWriter& w) {
         // Scale first, then offset: x becomes 2x + 50, so 0..10 lands on 50..70.
         xform(w, emr::setworldtransform, {1, 0, 0, 1, 50, 0});
         xform(w, emr::modifyworldtransform, {2, 0, 0, 2, 0, 0}, 2);
       },
       {0, 0, 10, 10}, {{60, 10}}, {{5, 5}, {75, 10}}},
      {"modified transform: offset then scale",
       [](EmfWriter& w) {
         // Offset first, then scale: x becomes 2(x + 20), so 0..10 lands on 40..60.
         xform(w, emr::setworldtransform, {1, 0, 0, 1, 20, 0});
         xform(w, emr::modifyworldtransform, {2, 0, 0, 2, 0, 0}, 3);
       },
       {0, 0, 10, 10}, {{45, 10}}, {{30, 10}, {65, 10}}},
      {"restored state brings the mapping back",
       [](EmfWriter& w) {
         w.u32_record(emr::setmapmode, 8);
         w.pair_record(emr::setwindowextex, 10, 10);
         w.pair_record(emr::setviewportextex, 100, 100);
         // Everything after this save is undone by the restore below, leaving the scale of 10: {1,
         // 1, 3, 3} fills 10..30.
         w.empty_record(emr::savedc);
         w.pair_record(emr::setviewportextex, 20, 20);
         xform(w, emr::setworldtransform, {3, 0, 0, 3, 0, 0});
         w.begin_record(emr::restoredc).i32(-1);
         w.end_record();
       },
       {1, 1, 3, 3}, {{20, 20}}, {{5, 5}, {45, 45}}},
      {"frame onto a smaller target", mode(1), {20, 20, 60, 60}, {{120, 120}}, {{105, 105}, {140, 140}},
       {100, 100, 150, 150}},
  };
  // Each case gets a fresh device context, so no mapping or object carries from one case to the
  // next.
  for (const Case& c : cases) {
    DcGuard dc{create_raster_dc(device_for_page(2000, 2000, 100, 100, PixelFormat::rgb24), PixelFormat::rgb24)};
    const auto emf = make(c);
    const PlayResult r = play_enh_metafile(dc.h, emf, c.target);
    // A failed playback stops the whole test at that case.
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    for (Point p : c.black_at) EXPECT_EQ(dc->get_pixel(p.x, p.y), black) << c.name << " at " << p.x << "," << p.y;
    for (Point p : c.white_at) EXPECT_EQ(dc->get_pixel(p.x, p.y), white) << c.name << " at " << p.x << "," << p.y;
  }
}

// The target's own state comes back after playback: mapping, clip, objects.
TEST(EmfMapping, PlaybackLeavesTheTargetAsItWas) {
  DcGuard dc{create_raster_dc(device_for_page(2000, 2000, 100, 100, PixelFormat::rgb24), PixelFormat::rgb24)};
  // The caller's clip keeps only x 0..50, so anything drawn further right must stay white.
  dc->intersect_clip_rect(0, 0, 50, 200);
  const Handle pen = dc->get_current_object(ObjType::pen);
  const Case c{"clip", [](EmfWriter& w) {
                 w.clip_rects_record(nullptr, region::rgn_copy);  // back to the caller's clip, no wider
                 // This save has no matching restore, yet the map mode checked below must still
                 // come back as text.
                 w.empty_record(emr::savedc);
                 w.u32_record(emr::setmapmode, 2);
               },
               {0, 0, 10, 10}, {}, {}};
  // A second metafile filling the whole target shows that the first one left the caller's clip
  // unchanged: only the left half turns black.
  const Case fill{"fill", [](EmfWriter&) {}, {0, 0, 100, 100}, {}, {}};
  ASSERT_TRUE(play_enh_metafile(dc.h, make(c), {0, 0, 100, 100}).ok);
  ASSERT_TRUE(play_enh_metafile(dc.h, make(fill), {0, 0, 100, 100}).ok);
  EXPECT_EQ(dc->get_pixel(25, 25), black);
  EXPECT_EQ(dc->get_pixel(75, 25), white);  // outside the caller's clip
  EXPECT_EQ(dc->get_map_mode(), map_mode::text);
  EXPECT_EQ(dc->get_current_object(ObjType::pen), pen);
  Rect box;
  dc->get_clip_box(box);
  // The clip box after both playbacks must equal the rectangle set before them.
  EXPECT_EQ(box, (Rect{0, 0, 50, 200}));
}

}  // namespace
}  // namespace tessara::gdi
