// The colour, palette and user-pattern state of the PCL5 converter: what
// the commands and their data blocks leave for the drawings to use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/languages/pcl/pcl_converter.h"
#include "engine/languages/pcl/pcl_draw.h"

using namespace tessara::pcl;

namespace {

// Throws away every piece of markup and reports success, so these tests judge the converter only
// by the state it keeps and by its debug log.
class null_sink : public pcl_markup_sink {
 public:
  bool write(std::string_view) override { return true; }
};

// Appends each debug line plus a newline to `log`, which is captured by reference, so the string
// must outlive the returned hooks.
pcl_converter_hooks logging_to(std::string& log) {
  pcl_converter_hooks hooks;
  hooks.debug_log = [&log](const std::string& l) { log += l + "\n"; };
  return hooks;
}

// `conv` is declared after `sink` and `log`, so both already exist when its constructor receives
// them; declaring it first would hand it unbuilt members.
struct converter_fixture {
  converter_fixture() : conv(sink, pcl_settings{}, logging_to(log)) {}
  // One fixture can be fed several times, and its palettes and patterns carry over between calls,
  // as the palette and pattern tests rely on.
  bool feed(const std::string& s) { return conv.Convert(s); }
  null_sink sink;
  std::string log;
  pcl_converter conv;
};

// A user-pattern block: 8-byte header, rows of (w + 7) / 8 bytes.
std::string pattern_block(int w, int h, const std::string& rows) {
  // Height and then width go in big-endian byte pairs after four fixed bytes; for example, a width
  // of 5000 is stored as 0x13 0x88.
  std::string b = {0, 0, 1, 0, char(h >> 8), char(h), char(w >> 8), char(w)};
  return b + rows;
}

// The byte count in the W command is the block's own size, e.g. download(7, checker) gives
// "\033*c7G\033*c10W" followed by 10 bytes.
std::string download(int id, const std::string& block) {
  return "\033*c" + std::to_string(id) + "G\033*c" + std::to_string(block.size()) + "W" + block;
}

}  // namespace

TEST(PclColour, CommandsSetPaletteEntriesAndTheForeground) {
  struct row {
    std::string stream;
    std::vector<std::uint32_t> palette;
    std::uint32_t foreground;
  };
  // Wrapping examples: in the two-entry default palette, index 9 gives 9 mod 2 = 1 (black), and
  // index 2 gives 0, the red written by "255a0I". In the CMY palette from -3U, index 6 is red.
  const std::vector<row> rows = {
      {"\033*v1a2b3c0I", {0x010203, 0x000000}, 0},
      {"\033*r-3U\033*v6S", {0xFFFFFF, 0x00FFFF, 0xFF00FF, 0x0000FF, 0xFFFF00, 0x00FF00, 0xFF0000, 0x000000}, 0xFF0000},
      {"\033*r3U\033*v1S", {0x000000, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF}, 0xFF0000},
      // Past the end: the index wraps around the palette's size.
      {"\033*v9S", {0xFFFFFF, 0x000000}, 0x000000},
      {"\033*v255a0I\033*v2S", {0xFF0000, 0x000000}, 0xFF0000},
      // Configure image data, short form: bits per index 2 gives four colours.
      {std::string("\033*v6W\0\0\2\x08\x08\x08", 11), {}, 0},
  };
  for (const row& r : rows) {
    // A fresh converter for each row keeps one row's palette from leaking into the next.
    converter_fixture f;
    ASSERT_TRUE(f.feed(r.stream));
    // An empty expected palette marks the configure-image-data row: 2 bits per index gives 2^2 = 4
    // default colours.
    if (r.palette.empty()) {
      EXPECT_EQ(f.conv.ActivePalette().bits_per_index(), 2);
      EXPECT_EQ(f.conv.ActivePalette().colors, (std::vector<std::uint32_t>{0x000000, 0xFF0000, 0x00FF00, 0xFFFFFF}));
      EXPECT_EQ(f.conv.current.color_mode, 2);
      continue;
    }
    // substr(1) drops the escape byte so the failure message prints readably.
    EXPECT_EQ(f.conv.ActivePalette().colors, r.palette) << r.stream.substr(1);
    EXPECT_EQ(f.conv.current.foreground, r.foreground) << r.stream.substr(1);
  }
}

TEST(PclColour, PalettesAreCopiedSelectedAndBounded) {
  converter_fixture f;
  // An eight-colour palette copied to id 5; the one in force then changes.
  ASSERT_TRUE(f.feed("\033*r3U\033&p5i6C\033*r1U"));
  // After "\033*r1U" the palette in force has two colours, while the copy under id 5 keeps all
  // eight.
  EXPECT_EQ(f.conv.ActivePalette().colors.size(), 2u);
  ASSERT_TRUE(f.feed("\033&p5S"));
  EXPECT_EQ(f.conv.ActivePalette().id, 5);
  EXPECT_EQ(f.conv.ActivePalette().colors.size(), 8u);
  // A palette that is not there selects palette 0.
  ASSERT_TRUE(f.feed("\033&p9S"));
  EXPECT_EQ(f.conv.ActivePalette().id, 0);
  // Copies to ever new ids stop at a bound.
  std::string many;
  // The copies go to ids 100 through 1099, each one new.
  for (int i = 0; i < 1000; ++i) many += "\033&p" + std::to_string(100 + i) + "i6C";
  ASSERT_TRUE(f.feed(many));
  // The cap counts every stored palette, including 0 and 5 from earlier.
  EXPECT_LE(f.conv.palettes.size(), 64u);
  EXPECT_NE(f.log.find("Too many palettes"), std::string::npos);
}

TEST(PclPatterns, DownloadsAreCheckedStoredAndControlled) {
  converter_fixture f;
  const std::string checker = pattern_block(8, 2, "\xAA\x55");
  // "\033*c8g5Q" makes pattern 8 permanent, which is why the reset below keeps 8 and drops 7.
  ASSERT_TRUE(f.feed(download(7, checker) + download(8, checker) + "\033*c8g5Q"));
  const pcl_user_pattern* p = f.conv.FindPattern(7);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->width, 8);
  EXPECT_EQ(p->height, 2);
  EXPECT_EQ(p->rows, (std::vector<std::uint8_t>{0xAA, 0x55}));
  // Damaged blocks are refused whole, the stored pattern stays.
  struct bad {
    const char* why;
    std::string block;
  };
  // A 5-byte header is shorter than 8. A 16 x 16 pattern needs (16 + 7) / 8 * 16 = 32 row bytes
  // but gets 31. Width 5000 has all 625 bytes it needs, so it is refused for its size alone.
  for (const bad& b : {bad{"short header", std::string("\0\0\1\0\0", 5)}, bad{"zero width", pattern_block(0, 2, "xx")},
                       bad{"rows missing", pattern_block(16, 16, std::string(31, '\xFF'))},
                       bad{"too large", pattern_block(5000, 1, std::string(625, '\xFF'))}}) {
    // Clearing the log means each search finds only this block's message.
    f.log.clear();
    ASSERT_TRUE(f.feed(download(7, b.block)));
    EXPECT_NE(f.log.find("Bad user pattern: 7"), std::string::npos) << b.why;
    ASSERT_NE(f.conv.FindPattern(7), nullptr) << b.why;
    EXPECT_EQ(f.conv.FindPattern(7)->width, 8) << b.why;
  }
  // A reset drops the temporary pattern and keeps the permanent one.
  ASSERT_TRUE(f.feed("\033E"));
  EXPECT_EQ(f.conv.FindPattern(7), nullptr);
  EXPECT_NE(f.conv.FindPattern(8), nullptr);
  // Mode 2 removes pattern 8 even though it was made permanent.
  ASSERT_TRUE(f.feed("\033*c8g2Q"));
  EXPECT_EQ(f.conv.FindPattern(8), nullptr);
}

TEST(PclPatterns, ShadesGrowDenserAndHatchesRunTheirWay) {
  auto count = [](const std::vector<std::uint8_t>& rows) {
    int n = 0;
    for (auto b : rows) n += __builtin_popcount(b);
    return n;
  };
  int last = 0;
  for (int percent : {2, 10, 20, 35, 55, 80, 99}) {
    // The shade bitmap has 256 bits (16 x 16), so n / 256 * 100 is its coverage in percent.
    const int n = count(ShadeBitmap(percent));
    EXPECT_GT(n, last) << percent;
    EXPECT_NEAR(n / 256.0 * 100, percent, percent < 20 ? 8 : 12) << percent;
    last = n;
  }
  EXPECT_TRUE(ShadeBitmap(0).empty());
  EXPECT_TRUE(ShadeBitmap(101).empty());
  // Rows are 16 bits, two bytes each, with the most significant bit leftmost; e.g. (9, 0) is byte
  // 1, bit 6.
  auto pixel = [](const std::vector<std::uint8_t>& rows, int x, int y) { return (rows[y * 2 + x / 8] >> (7 - x % 8)) & 1; };
  const auto horizontal = HatchBitmap(1), vertical = HatchBitmap(2), rising = HatchBitmap(3), falling = HatchBitmap(4);
  EXPECT_TRUE(pixel(horizontal, 9, 0) && !pixel(horizontal, 0, 8));
  EXPECT_TRUE(pixel(vertical, 0, 9) && !pixel(vertical, 8, 0));
  EXPECT_TRUE(pixel(rising, 15, 1) && !pixel(rising, 1, 1));   // x + y constant: rises to the right
  EXPECT_TRUE(pixel(falling, 7, 7) && !pixel(falling, 15, 1));
  // Pattern 5 is the union of the horizontal and vertical hatches, so the 4 dots where their lines
  // cross are counted once, not twice.
  EXPECT_EQ(count(HatchBitmap(5)), count(horizontal) + count(vertical) - 4);
  EXPECT_TRUE(HatchBitmap(0).empty() && HatchBitmap(7).empty());
}

TEST(PclPatterns, TransparencyModesAndLogicalOperationsDecideEachPixel) {
  constexpr std::uint32_t W = 0xFFFFFF, K = 0, R = 0xFF0000;
  struct row {
    const char* what;
    bool source_transparent, pattern_transparent;
    int rop;
    std::uint32_t t, s;
    bool keep;
    std::uint32_t color;
    bool over_paper;
  };
  for (const row& r : {
           row{"white source, transparent: the page shows", true, true, 252, K, W, true, 0, false},
           row{"black source, white pattern, transparent pattern: the page shows", true, true, 252, W, K, true, 0, false},
           row{"black source, red pattern: red", true, true, 252, R, K, false, R, false},
           row{"opaque source: its white is painted (T or S)", false, true, 252, K, W, false, W, false},
           row{"both opaque: the operation alone (T or S is white)", false, false, 252, W, K, false, W, false},
           row{"both opaque, source copy: black", false, false, 204, W, K, false, K, false},
           row{"D alone keeps the page", false, false, 170, R, K, true, 0, false},
           row{"DSTINVERT needs the page: white paper becomes black", false, false, 85, R, K, false, K, true},
           row{"S and D over paper gives S", false, false, 136, W, K, false, K, false},
       }) {
    // A new paint per row leaves every other field at its default.
    pcl_paint paint;
    paint.source_transparent = r.source_transparent;
    paint.pattern_transparent = r.pattern_transparent;
    // 252 is T or S, 204 is S, 170 is D, 85 is not D, and 136 is S and D. For example, T or S with
    // a red pattern and a black source gives 0xFF0000.
    paint.rop = std::uint8_t(r.rop);
    const pixel_outcome o = PixelOutcome(paint, r.t, r.s);
    EXPECT_EQ(o.keep, r.keep) << r.what;
    // A kept pixel leaves the page as it is, so its colour is checked only when it is painted.
    if (!r.keep) {
      EXPECT_EQ(o.color, r.color) << r.what;
    }
    // Only the DSTINVERT row needs the page; the outcome is worked out over white paper, so not D
    // gives black.
    EXPECT_EQ(o.over_paper, r.over_paper) << r.what;
  }
}
