// Fonts a PCL5 stream downloads: a font header (ESC)s#W), then character
// after character (ESC(s#W), each under the font id of ESC*c#D.  Bitmap
// fonts keep one monochrome bitmap per character; TrueType fonts keep their
// global tables and glyph outlines, assembled into a private font file when
// text first needs them.
//
// All numbers in the stream are big-endian; every read is bounds-checked
// (a field past the end of a block reads as 0) and what a stream can make
// us hold is capped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/pcl/pcl_types.h"
#include "engine/input/softfont/truetype_font.h"

namespace tessara::pcl {

// Bounds on what downloads can make us hold.
inline constexpr std::size_t kMaxSoftFonts = 512;
inline constexpr std::int32_t kMaxSoftCharSide = 8192;              // dots, width or height
inline constexpr std::size_t kMaxSoftFontBytes = 64u * 1024 * 1024;  // all fonts together

// A monochrome bitmap, rows of `stride` bytes, bit 7 of a row's first byte
// leftmost, 1 = black (PCL's sense).
struct mono_bitmap {
  std::int32_t width = 0, height = 0, stride = 0;
  std::vector<std::uint8_t> bits;
  bool pixel(std::int32_t x, std::int32_t y) const {
    return (bits[std::size_t(y) * std::size_t(stride) + std::size_t(x >> 3)] >> (7 - (x & 7))) & 1;
  }
};

struct pcl_source;

struct soft_char {
  mono_bitmap bitmap;
  // The bitmap as drawings take it, one for each print direction (0, 90,
  // 180, 270), made at its first use and shared by every drawing of the
  // character that waits to be played.
  mutable std::shared_ptr<const pcl_source> drawn[4];
  std::int32_t advance = 0;  // delta X, quarter dots
  std::int32_t left = 0;     // left offset, dots
  std::int32_t top = 0;      // top offset, dots
};

// The header fields selection and drawing use, read from the header block.
struct soft_font_descriptor {
  std::uint8_t format = 0;  // 0, 20 bitmap; 15 TrueType; 16 universal
  std::uint8_t spacing = 0; // 0 fixed, 1 proportional
  std::uint16_t symbol_set = 0;  // value * 32 + letter - 64
  std::uint16_t pitch = 0;       // quarter dots
  std::uint16_t height = 0;      // quarter dots
  std::uint8_t pitch_extended = 0, height_extended = 0;
  std::uint8_t style = 0;
  std::int8_t stroke_weight = 0;
  std::uint16_t typeface = 0;
  std::uint16_t x_resolution = 300, y_resolution = 300;
  std::uint8_t scaling_technology = 0;
};

struct pcl_soft_font {
  std::int32_t id = 0;
  bool permanent = false;
  // 0 no TrueType glyphs; 3 glyphs changed since the last build; 1 built;
  // 2 the build failed.
  std::uint8_t truetype_state = 0;
  std::string header;  // the header block as downloaded
  soft_font_descriptor descriptor;
  bool has_header = false;  // a header of a known format arrived
  std::map<std::uint32_t, soft_char> chars;  // bitmap characters by code
  softfont::soft_font_type truetype;         // segments and glyphs
  std::int32_t installed = 0;
  std::int32_t version = 0;
  std::string face;  // the private face of the last build
  // The downloaded tables with those the download left out built in, as
  // the last build used them (empty before it).
  std::string tables;
  bool stand_in_logged = false;  // the substitute face was named in the log
  std::string file_name;
  bool placeholder = false;  // made by assigning the current font an id

  bool is_truetype() const {
    return has_header && (descriptor.format == 15 || (descriptor.format == 16 && descriptor.scaling_technology == 1));
  }
  // Dots per inch of the font's bitmaps and advances.
  std::uint16_t x_dpi() const { return descriptor.x_resolution ? descriptor.x_resolution : 300; }
  std::uint16_t y_dpi() const { return descriptor.y_resolution ? descriptor.y_resolution : 300; }
  // Bytes of downloaded data the font holds (header, tables, bitmaps and
  // outlines), kept as they arrive.
  std::size_t held = 0;
};

// value * 32 + upper-cased letter - 64 of a designation such as "8U" or
// "10u"; 0 when it has no letter.
std::uint16_t SoftFontSymbolSetNumber(std::string_view designation);

// Sets (on) or clears `count` bits from bit number `start` of a row (bit 0
// is the top bit of the first byte); bits past `row_bytes` are left alone.
void SetBitRun(std::uint8_t* row, std::size_t row_bytes, std::int64_t start, std::int64_t count, bool on);

// A bitmap turned `turns` quarter turns clockwise on the page (y down).
mono_bitmap TurnBitmap(const mono_bitmap& in, int turns);

// TrueType metrics from the downloaded tables, as fractions of the em: a
// glyph's advance ("hmtx"; negative when the font has none) and the line's
// ascender less descender ("hhea"; 0 when unknown).
double TrueTypeAdvanceEm(const pcl_soft_font& f, std::uint16_t glyph);
double TrueTypeCellEm(const pcl_soft_font& f);
// The glyph a character code draws: the first glyph of that code, else
// glyph 0 (the font's missing-character glyph).
std::uint16_t SoftGlyphForCode(const pcl_soft_font& f, std::uint32_t code);

class pcl_soft_fonts {
 public:
  // Lines for the log ("Unknown soft font format: 7").
  std::function<void(const std::string&)> log;

  // The header block of ESC)s#W for `font_id`; a font of that id is
  // replaced, keeping its version so that a rebuilt file gets a new face.
  void SoftFontHeaderData(std::int32_t font_id, std::string_view data);
  // A character block of ESC(s#W for `font_id` and `char_code`.  A block
  // whose continuation byte (1) is set carries more data, from byte 2, for
  // the character of the block before it: the character is kept open and
  // stored when anything else touches the fonts.
  void SoftFontCharData(std::int32_t font_id, std::int32_t char_code, std::string_view data);

  void DeleteSoftFont(std::int32_t id);
  void DeleteTemporarySoftFonts();
  void DeleteAllSoftFonts() {
    settle();
    fonts_.clear();
  }
  void SetSoftFontPermanence(std::int32_t id, bool permanent);
  // An empty font standing for the slot's attributes under `id`; nothing
  // when the slot is itself selected by id.
  void AssignCurrentFontAsSoftFont(std::int32_t id, const font_slot& slot, double horizontal_dpi);

  // The id of the first font matching the slot's attributes; false when
  // none matches or the match is a placeholder.
  bool FindSoftFontForSelection(const font_slot& slot, std::int32_t& id) const;

  pcl_soft_font* Find(std::int32_t id);
  const std::vector<pcl_soft_font>& fonts() {
    settle();
    return fonts_;
  }
  bool empty() const { return fonts_.empty(); }
  void swap(pcl_soft_fonts& other) {
    settle();
    other.settle();
    fonts_.swap(other.fonts_);
  }

 private:
  void say(const std::string& line) const {
    if (log) log(line);
  }
  std::size_t total_bytes() const;
  void store_bitmap(std::int32_t font_id, std::int32_t char_code, std::string_view data, std::uint8_t klass);
  void store_glyph(std::int32_t font_id, std::int32_t char_code, std::string_view data);
  void store_char(std::int32_t font_id, std::int32_t char_code, std::string_view data);
  // Stores the open character, if any.
  void settle();
  pcl_soft_font* find_font(std::int32_t id);

  std::vector<pcl_soft_font> fonts_;
  // The last character block with the continuations joined to it so far.
  struct open_char {
    std::int32_t font_id = 0, char_code = 0;
    std::string data;
  };
  std::optional<open_char> open_;
};

}  // namespace tessara::pcl
