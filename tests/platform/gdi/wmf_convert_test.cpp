// WMF files: a placeable picture maps its box onto the target, its text
// (bytes in the font's code page) reaches an independent EMF reader, and
// damaged records end the conversion with a reason.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/gdi/emf_format.h"
#include "platform/gdi/metafile_dc_sink.h"
#include "platform/gdi/wmf_convert.h"
#include "tests/platform/gdi/gdi_test_util.h"
#include "tests/support/test_support.h"

namespace tessara::gdi {
namespace {

using testing::DcGuard;

// WMF records: size in 16-bit words, function, parameters.
class Wmf {
 public:
  Wmf(bool placeable, Rect box, std::uint16_t per_inch) {
    if (placeable) {
      o_.u32(placeable_wmf_key);
      o_.u16(0);
      for (auto v : {box.left, box.top, box.right, box.bottom}) o_.i16(std::int16_t(v));
      o_.u16(per_inch);
      o_.u32(0);
      o_.u16(0);  // checksum, not checked by readers
    }
    o_.u16(1);
    o_.u16(9);
    o_.u16(0x0300);
    o_.u32(0);
    o_.u16(4);  // objects
    o_.u32(0);
    o_.u16(0);
  }
  Wmf& rec(std::uint16_t fn, std::vector<std::int16_t> words, std::span<const std::uint8_t> bytes = {}) {
    const std::size_t n = 3 + words.size() + (bytes.size() + 1) / 2;
    o_.u32(std::uint32_t(n));
    o_.u16(fn);
    for (auto w : words) o_.i16(w);
    o_.bytes(bytes);
    if (bytes.size() % 2) o_.u8(0);
    return *this;
  }
  std::vector<std::uint8_t> done() {
    rec(0, {});
    return o_.data();
  }

 private:
  ByteWriter o_;
};

std::int16_t lo(std::uint32_t v) { return std::int16_t(v & 0xFFFF); }
std::int16_t hi(std::uint32_t v) { return std::int16_t(v >> 16); }

std::vector<std::uint8_t> picture() {
  Wmf w(true, {0, 0, 1440, 720}, 1440);
  const ColorRef red = rgb(255, 0, 0);
  std::vector<std::uint8_t> font(18 + 32, 0);
  font[0] = 0x38;  // height -200 (two bytes), the rest zero but the face
  font[1] = 0xFF;
  const std::string face = "Arial";
  std::copy(face.begin(), face.end(), font.begin() + 18);
  const std::string text = "Caf\xE9";
  w.rec(0x020B, {0, 0})                        // window org
      .rec(0x020C, {720, 1440})                // window ext
      .rec(0x02FC, {0, lo(red), hi(red), 0})   // solid red brush -> slot 0
      .rec(0x012D, {0})
      .rec(0x041B, {720, 720, 0, 0})           // rectangle: the left half
      .rec(0x02FB, {}, font)                   // font -> slot 1
      .rec(0x012D, {1})
      .rec(0x0102, {1})                        // transparent
      .rec(0x0521, {4}, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // TEXTOUT's position follows its string.
  auto d = w.done();
  const std::size_t end = d.size() - 6;
  const std::int16_t pos[2] = {300, 800};  // y, x
  std::vector<std::uint8_t> tail(d.begin() + std::ptrdiff_t(end), d.end());
  d.resize(end);
  for (auto v : pos) {
    d.push_back(std::uint8_t(v));
    d.push_back(std::uint8_t(std::uint16_t(v) >> 8));
  }
  // The TEXTOUT record grew by two words.
  const std::size_t text_rec = end - (3 + 1 + 2) * 2;
  d[text_rec] = std::uint8_t(d[text_rec] + 2);
  d.insert(d.end(), tail.begin(), tail.end());
  return d;
}

TEST(WmfConvert, PlaceablePictureFillsTheTarget) {
  const WmfConversion c = wmf_to_emf(picture());
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_TRUE(c.placeable);
  EXPECT_EQ(c.box, (Rect{0, 0, 1440, 720}));
  EXPECT_EQ(c.units_per_inch, 1440);
  const auto h = read_emf_header(c.emf);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->frame, (Rect{0, 0, 2540, 1270}));  // one inch by half an inch
  DcGuard dc{create_raster_dc(device_for_page(2000, 1000, 100, 100, PixelFormat::rgb24), PixelFormat::rgb24)};
  const PlayResult r = play_enh_metafile(dc.h, c.emf, {0, 0, 200, 100});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(dc->get_pixel(50, 50), rgb(255, 0, 0));
  EXPECT_EQ(dc->get_pixel(5, 5), rgb(255, 0, 0));
  EXPECT_EQ(dc->get_pixel(150, 90), white);
}

TEST(WmfConvert, TextReachesAnIndependentReader) {
  if (!test::have_program("emf2svg-conv")) GTEST_SKIP() << "emf2svg-conv not installed";
  const WmfConversion c = wmf_to_emf(picture());
  ASSERT_TRUE(c.ok) << c.error;
  test::TempDir dir;
  test::write_file(dir / "p.emf", std::string(c.emf.begin(), c.emf.end()));
  const auto res = test::run_process({"emf2svg-conv", "-i", (dir / "p.emf").string(), "-o", (dir / "p.svg").string()});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_NE(test::read_file(dir / "p.svg").find("Caf\xC3\xA9"), std::string::npos);
}

// A SELECTOBJECT naming a slot the table doesn't have is left out; the
// records after it still convert and play.
TEST(WmfConvert, ObjectIndexOutsideTheTableSkipsOnlyThatRecord) {
  auto d = picture();
  // The first SELECTOBJECT's index (after window org, window ext and the brush).
  d[22 + 18 + 10 + 10 + 14 + 6] = 0x40;
  const WmfConversion c = wmf_to_emf(d);
  ASSERT_TRUE(c.ok) << c.error;
  ASSERT_EQ(c.skipped.size(), 1u);
  EXPECT_NE(c.skipped[0].find("object index 64 outside the table"), std::string::npos) << c.skipped[0];
  DcGuard dc{create_raster_dc(device_for_page(2000, 1000, 100, 100, PixelFormat::rgb24), PixelFormat::rgb24)};
  const PlayResult r = play_enh_metafile(dc.h, c.emf, {0, 0, 200, 100});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(dc->get_pixel(50, 50), white);  // the red brush was never selected
  int text_ink = 0;
  for (int y = 30; y < 90; ++y)
    for (int x = 105; x < 200; ++x) text_ink += dc->get_pixel(x, y) != white;
  EXPECT_GT(text_ink, 20);  // the text after the bad record is drawn
}

TEST(WmfConvert, DamagedFilesFailWithAReason) {
  const auto good = picture();
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    const char* error_has;
  };
  const std::vector<Case> cases = {
      {"header", [](auto& d) { d[22] = 7; }, "bad header"},
      {"record size past the end", [](auto& d) { d[22 + 18 + 2] = 0x7F; }, "bad record size"},
      {"record size below its head", [](auto& d) { d[22 + 18] = 2; }, "bad record size"},
      {"cut short", [](auto& d) { d.resize(d.size() - 9); }, "bad record size"},
  };
  for (const Case& c : cases) {
    auto d = good;
    c.spoil(d);
    const WmfConversion r = wmf_to_emf(d);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_TRUE(r.emf.empty()) << c.name;
    EXPECT_NE(r.error.find(c.error_has), std::string::npos) << c.name << ": " << r.error;
  }
  EXPECT_FALSE(looks_like_wmf(std::vector<std::uint8_t>{1, 0, 8, 0}));
  EXPECT_TRUE(looks_like_wmf(good));
}

// A picture coded as a JPEG (4) or PNG (5) file goes into the EMF as it
// is, for the player to decode.
TEST(WmfConvert, AJpegOrPngPictureGoesIntoTheEmfAsItIs) {
  for (const std::uint32_t compression : {4u, 5u}) {
    ByteWriter dib;
    for (std::uint32_t v : {40u, 20u, 10u, 1u, compression, 16u, 0u, 0u, 0u, 0u}) dib.u32(v);
    dib.u32(compression == 4 ? 0xE0FFD8FFu : 0x474E5089u);
    dib.zeros(12);
    const auto bytes = dib.data();
    const std::uint32_t rop = 0xCC0020;
    const auto d = Wmf(false, {}, 0).rec(0x0F43, {lo(rop), hi(rop), 0, 10, 20, 0, 0, 10, 20, 0, 0}, bytes).done();
    const WmfConversion r = wmf_to_emf(d);
    ASSERT_TRUE(r.ok) << compression << ": " << r.error;
    EXPECT_NE(std::search(r.emf.begin(), r.emf.end(), bytes.begin(), bytes.end()), r.emf.end()) << compression;
  }
}

}  // namespace
}  // namespace tessara::gdi
