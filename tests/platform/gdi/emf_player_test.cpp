// The player against a sink that is not a device context: what reaches the
// sink for text, stock objects, nested metafiles, and how bad records stop
// playback.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/gdi/emf_player.h"
#include "platform/gdi/emf_writer.h"

namespace tessara::gdi {
namespace {

// Writes each call as one line.
class LineSink : public MetafileSink {
 public:
  std::vector<std::string> lines;
  std::int64_t largest = 0;  // the largest coordinate seen
  void save() override { add("save"); }
  void restore() override { add("restore"); }
  void set_pen(const PenSpec& p) override { add("pen style=" + std::to_string(p.style) + " width=" + std::to_string(p.width)); }
  void set_brush(const BrushSpec& b) override { add("brush style=" + std::to_string(b.style) + " color=" + std::to_string(b.color)); }
  void set_font(const LogFont& f) override { add("font " + f.face_name + " height=" + std::to_string(f.height)); }
  void set_text_color(ColorRef) override {}
  void set_bk_color(ColorRef) override {}
  void set_bk_mode(int) override {}
  void set_poly_fill_mode(int) override {}
  void set_text_align(std::uint32_t) override {}
  void set_rop2(int) override {}
  void set_stretch_mode(int) override {}
  void set_miter_limit(float) override {}
  void set_arc_direction(int) override {}
  void intersect_clip_rect(const Rect& r) override { add("clip " + rect(r)); }
  void exclude_clip_rect(const Rect& r) override { add("exclude " + rect(r)); }
  void select_clip_rects(std::span<const Rect> r, int mode) override {
    add("cliprects n=" + std::to_string(r.size()) + " mode=" + std::to_string(mode) + (r.empty() ? "" : " " + rect(r[0])));
  }
  void select_clip_path(int) override { add("clippath"); }
  void move_to(Point p) override { add("move " + pt(p)); }
  void line_to(Point p) override { add("line " + pt(p)); }
  void polyline(std::span<const Point> p) override { add("polyline " + pts(p)); }
  void polyline_to(std::span<const Point> p) override { add("polylineto " + pts(p)); }
  void poly_polyline(std::span<const Point> p, std::span<const std::uint32_t>) override { add("polypolyline " + pts(p)); }
  void polygon(std::span<const Point> p) override { add("polygon " + pts(p)); }
  void poly_polygon(std::span<const Point> p, std::span<const std::int32_t>) override { add("polypolygon " + pts(p)); }
  void poly_bezier(std::span<const Point> p) override { add("bezier " + pts(p)); }
  void poly_bezier_to(std::span<const Point> p) override { add("bezierto " + pts(p)); }
  void rectangle(const Rect& r) override { add("rectangle " + rect(r)); }
  void round_rect(const Rect& r, Size) override { add("roundrect " + rect(r)); }
  void ellipse(const Rect& r) override { add("ellipse " + rect(r)); }
  void arc(std::uint32_t k, const Rect& r, Point, Point) override { add("arc" + std::to_string(k) + " " + rect(r)); }
  void set_pixel(Point p, ColorRef) override { add("pixel " + pt(p)); }
  void begin_path() override { add("beginpath"); }
  void end_path() override { add("endpath"); }
  void abort_path() override { add("abortpath"); }
  void close_figure() override { add("closefigure"); }
  void flatten_path() override {}
  void fill_path() override { add("fillpath"); }
  void stroke_path() override { add("strokepath"); }
  void stroke_and_fill_path() override { add("strokefillpath"); }
  void ext_text_out_w(Point p, std::uint32_t, const Rect*, std::u16string_view t, std::span<const std::int32_t> dx) override {
    std::string s = "text " + pt(p) + " ";
    for (char16_t c : t) s += c < 128 ? char(c) : '?';
    for (auto d : dx) s += " " + std::to_string(d);
    add(s);
  }
  void stretch_dib_bits(const Rect& d, const Rect&, std::span<const std::uint8_t> dib, std::uint32_t) override {
    add("dib " + rect(d) + " bytes=" + std::to_string(dib.size()));
  }
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }

 private:
  void add(std::string s) { lines.push_back(std::move(s)); }
  std::string pt(Point p) {
    largest = std::max({largest, std::abs(std::int64_t(p.x)), std::abs(std::int64_t(p.y))});
    return std::to_string(p.x) + "," + std::to_string(p.y);
  }
  std::string rect(const Rect& r) { return pt({r.left, r.top}) + "-" + pt({r.right, r.bottom}); }
  std::string pts(std::span<const Point> p) {
    std::string s;
    for (auto q : p) s += pt(q) + " ";
    return s;
  }
};

const Rect frame100{0, 0, 2540, 2540};

// A world transform that scales by a large factor.
void xform_record(EmfWriter& w) {
  auto& o = w.begin_record(emr::setworldtransform);
  for (float v : {1e9f, 0.0f, 0.0f, 1e9f, 0.0f, 0.0f}) o.f32(v);
  w.end_record();
}  // 100 x 100 pixels at 100 dots per inch

EmfWriter writer() { return EmfWriter(emf_reference(100, 100, 100, 100), &frame100, u""); }

TEST(EmfPlayer, TextStockObjectsAndScaledAdvances) {
  EmfWriter w = writer();
  w.u32_record(emr::selectobject, emr::stock_bit | 8);  // null pen
  w.rect_record(emr::rectangle, {1, 2, 3, 4});
  const std::int32_t dx[] = {10, 11};
  w.text_record({}, {5, 6}, 0, nullptr, u"Hi", dx);
  // Small text: UTF-16 without the 8-bit flag, no rectangle.
  {
    auto& o = w.begin_record(emr::smalltextout);
    o.i32(7);
    o.i32(8);
    o.u32(2);
    o.u32(0x100);
    o.u32(1);
    o.f32(0);
    o.f32(0);
    o.u16(u'O');
    o.u16(u'K');
    w.end_record();
  }
  // And 8-bit text with a clip rectangle.
  {
    auto& o = w.begin_record(emr::smalltextout);
    o.i32(9);
    o.i32(10);
    o.u32(3);
    o.u32(0x200);
    o.u32(1);
    o.f32(0);
    o.f32(0);
    o.rect({0, 0, 50, 50});
    for (char c : std::string("Caf")) o.u8(std::uint8_t(c));
    w.end_record();
  }
  const auto emf = w.finish();
  LineSink s;
  // Twice the frame's size: points and advances double.
  const PlayResult r = play_emf(emf, s, {0, 0, 200, 200});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(s.has("pen style=5 width=0")) << s.all();
  EXPECT_TRUE(s.has("rectangle 2,4-6,8")) << s.all();
  EXPECT_TRUE(s.has("text 10,12 Hi 20 22")) << s.all();
  EXPECT_TRUE(s.has("text 14,16 OK")) << s.all();
  EXPECT_TRUE(s.has("text 18,20 Caf")) << s.all();
  EXPECT_EQ(s.lines.front(), "save");
  EXPECT_EQ(s.lines.back(), "restore");
}

// A metafile carried in a comment, as some writers embed pictures.
std::vector<std::uint8_t> wrap(const std::vector<std::uint8_t>& inner) {
  EmfWriter w = writer();
  auto& o = w.begin_record(emr::gdicomment);
  o.u32(std::uint32_t(44 + inner.size()));
  o.u32(emr::comment_public);
  o.u32(0x40000004);
  o.rect({0, 0, 50, 50});
  o.u32(1);
  o.u32(emr::signature);
  o.u32(emr::version);
  o.u32(std::uint32_t(inner.size()));
  o.u32(44);  // from the comment's identifier
  o.bytes(inner);
  w.end_record();
  return w.finish();
}

TEST(EmfPlayer, EmbeddedMetafilesPlayToABoundedDepth) {
  EmfWriter w = writer();
  w.rect_record(emr::rectangle, {0, 0, 100, 100});
  auto emf = w.finish();
  auto once = wrap(emf);
  LineSink s;
  ASSERT_TRUE(play_emf(once, s, {0, 0, 100, 100}).ok);
  EXPECT_TRUE(s.has("rectangle 0,0-50,50")) << s.all();  // the inner frame fills the comment's rectangle
  for (int depth = 0; depth < 6; ++depth) emf = wrap(emf);
  LineSink deep;
  const PlayResult r = play_emf(emf, deep, {0, 0, 100, 100});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("nested too deep"), std::string::npos) << r.error;
  EXPECT_EQ(deep.lines.back(), "restore");
}

// A StretchDIBits whose bitmap is coded as a JPEG (4) or PNG (5) file.
void jpeg_or_png_picture(EmfWriter& w, std::uint32_t compression) {
  auto& o = w.begin_record(emr::stretchdibits);
  o.zeros(16 + 6 * 4);
  for (std::uint32_t v : {80u, 40u, 120u, 16u, 0u, 0xCC0020u, 20u, 10u}) o.u32(v);
  // The header: size, width, height, one plane of no stated depth, the
  // coding and the bytes it holds, then no densities or colours.
  for (std::uint32_t v : {40u, 20u, 10u, 1u, compression, 16u, 0u, 0u, 0u, 0u}) o.u32(v);
  o.u32(compression == 4 ? 0xE0FFD8FFu : 0x474E5089u);
  o.zeros(12);
  w.end_record();
}

TEST(EmfPlayer, BadRecordsStopPlaybackWithAReason) {
  struct Bad {
    const char* name;
    std::function<void(EmfWriter&)> add;
    const char* error_has;
  };
  const std::vector<Bad> cases = {
      {"points past the record",
       [](EmfWriter& w) {
         auto& o = w.begin_record(emr::polyline16);
         o.rect({});
         o.u32(1000);
         o.u32(0);
         w.end_record();
       },
       "point count"},
      {"polygon counts that do not add up",
       [](EmfWriter& w) {
         auto& o = w.begin_record(emr::polypolygon16);
         o.rect({});
         o.u32(2);
         o.u32(3);
         o.u32(2);
         o.u32(2);
         o.zeros(12);
         w.end_record();
       },
       "do not add up"},
      {"bitmap offsets outside the record",
       [](EmfWriter& w) {
         auto& o = w.begin_record(emr::stretchdibits);
         o.zeros(16 + 6 * 4);
         o.u32(80);
         o.u32(40);
         o.u32(120);
         o.u32(1u << 30);
         o.zeros(16);
         w.end_record();
       },
       "bitmap outside"},
      // A picture left out would leave its page blank where it stood.
      {"a JPEG picture", [](EmfWriter& w) { jpeg_or_png_picture(w, 4); }, "JPEG or PNG"},
      {"a PNG picture", [](EmfWriter& w) { jpeg_or_png_picture(w, 5); }, "JPEG or PNG"},
      {"text longer than its record",
       [](EmfWriter& w) {
         auto& o = w.begin_record(emr::exttextoutw);
         o.zeros(36);
         o.u32(0x10000);
         o.u32(76);
         o.zeros(24);
         w.end_record();
       },
       "text past"},
      {"region rectangles past the data",
       [](EmfWriter& w) {
         auto& o = w.begin_record(emr::extselectcliprgn);
         o.u32(48);
         o.u32(5);
         o.u32(32);
         o.u32(1);
         o.u32(99);
         o.zeros(20 + 16);
         w.end_record();
       },
       "region rectangles"},
      {"record size not a multiple of four",
       [](EmfWriter& w) {
         w.u32_record(emr::setbkmode, 1);
         auto& d = w.begin_record(emr::setbkmode);
         d.u32(1);
         w.end_record();
         // Made one byte longer than its data by hand below.
       },
       "bad record size"},
  };
  for (const Bad& c : cases) {
    EmfWriter w = writer();
    c.add(w);
    auto emf = w.finish();
    if (std::string(c.name).find("multiple of four") != std::string::npos) {
      // The second record's size field.
      const std::size_t at = emr::header_size + 12 + 4;
      emf[at] = 13;
    }
    LineSink s;
    std::string logged;
    set_log_hook([&](std::string_view l) { logged += std::string(l) + "\n"; });
    const PlayResult r = play_emf(emf, s, {0, 0, 100, 100});
    set_log_hook({});
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.error.find(c.error_has), std::string::npos) << c.name << ": " << r.error;
    EXPECT_NE(logged.find("playback stopped"), std::string::npos) << c.name;
    EXPECT_EQ(s.lines.back(), "restore") << c.name;
  }
}

// A record that names an object outside the table is left out with a log
// line; the records after it still play.
TEST(EmfPlayer, ObjectIndexOutsideTheTableSkipsOnlyThatRecord) {
  EmfWriter w = writer();
  w.use_object_index(1);
  w.brush_record(1, brush_style::solid, rgb(255, 0, 0), 0);
  w.u32_record(emr::selectobject, 1);
  w.brush_record(400, brush_style::solid, rgb(0, 0, 255), 0);  // made past the table
  w.u32_record(emr::selectobject, 500);
  w.u32_record(emr::deleteobject, 600);
  w.rect_record(emr::rectangle, {10, 10, 20, 20});
  auto emf = w.finish();
  LineSink s;
  std::string logged;
  set_log_hook([&](std::string_view l) { logged += std::string(l) + "\n"; });
  const PlayResult r = play_emf(emf, s, {0, 0, 100, 100});
  set_log_hook({});
  EXPECT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.skipped.size(), 3u);
  EXPECT_NE(r.skipped[1].find("object index 500 outside the table (record 5 at offset"), std::string::npos)
      << r.skipped[1];
  EXPECT_NE(logged.find("record skipped: object index 600"), std::string::npos) << logged;
  // The red brush chosen before the bad records stays, and the rectangle is drawn.
  EXPECT_TRUE(s.has("brush style=0 color=255")) << s.all();
  EXPECT_FALSE(s.has("brush style=0 color=16711680")) << s.all();
  EXPECT_TRUE(s.has("rectangle 10,10-20,20")) << s.all();
}

// Coordinates at the ends of the 32-bit range: what reaches the sink stays
// small enough that a size or a sum of two still fits.
TEST(EmfPlayer, ExtremeCoordinatesStayInRange) {
  EmfWriter w = writer();
  const std::int32_t big = INT32_MAX - 5, small = INT32_MIN + 5;
  w.arc_record(emr::arcto, {small, small, big, big}, {big, 0}, {0, big});
  w.rect_record(emr::ellipse, {small, 0, big, 10});
  w.pair_record(emr::lineto, big, small);
  w.bit_blt_record({}, {big - 10, 0, big, 10}, rop::patcopy, {}, white, {}, 0);
  {
    auto& o = w.begin_record(emr::bitblt);  // a size that runs past the range
    o.zeros(16);
    o.i32(big);
    o.i32(big);
    o.i32(big);
    o.i32(big);
    o.u32(rop::patcopy);
    o.zeros(100 - 44);
    w.end_record();
  }
  xform_record(w);
  w.rect_record(emr::rectangle, {0, 0, big, big});
  const auto emf = w.finish();
  LineSink s;
  ASSERT_TRUE(play_emf(emf, s, {0, 0, 100, 100}).ok);
  EXPECT_LE(s.largest, std::int64_t(1) << 29) << s.all();
  EXPECT_GT(s.largest, std::int64_t(1) << 28);
}

}  // namespace
}  // namespace tessara::gdi

namespace tessara::gdi {
namespace {

// A recording fed as it grows: objects made and a mapping set in one feed
// serve the records of the next (the table grows past what the header
// would have counted), and a bad record ends the feed for good.
TEST(EmfFeed, StateCarriesFromFeedToFeedAndABadRecordEndsIt) {
  EmfWriter w = writer();
  const EmfHeader reference = *read_emf_header(writer().finish());
  LineSink s;
  std::size_t fed = 0;
  auto next = [&] {
    const auto records = w.records_from(fed);
    fed += records.size();
    return records;
  };
  {
    EmfFeed feed(s, reference, 2, 2);
    w.use_object_index(40);
    w.brush_record(40, brush_style::solid, rgb(255, 0, 0), 0);
    w.u32_record(emr::selectobject, 40);
    w.u32_record(emr::setmapmode, map_mode::anisotropic);
    w.pair_record(emr::setwindowextex, 10, 10);
    w.pair_record(emr::setviewportextex, 30, 30);
    EXPECT_TRUE(feed.feed(next()));
    w.rect_record(emr::rectangle, {1, 1, 2, 2});
    EXPECT_TRUE(feed.feed(next()));
    // Window 10 -> viewport 30, then the feed's scale 2.
    EXPECT_TRUE(s.has("rectangle 6,6-12,12")) << s.all();
    EXPECT_TRUE(s.has("brush style=0 color=255")) << s.all();
    EXPECT_TRUE(feed.result().skipped.empty());
    auto& o = w.begin_record(emr::polyline16);
    o.rect({});
    o.u32(1000);
    w.end_record();
    EXPECT_FALSE(feed.feed(next()));
    EXPECT_NE(feed.result().error.find("point count"), std::string::npos) << feed.result().error;
    const std::size_t lines = s.lines.size();
    w.rect_record(emr::rectangle, {3, 3, 4, 4});
    EXPECT_FALSE(feed.feed(next()));
    EXPECT_EQ(s.lines.size(), lines);
  }
  EXPECT_EQ(s.lines.back(), "restore");
}

}  // namespace
}  // namespace tessara::gdi
