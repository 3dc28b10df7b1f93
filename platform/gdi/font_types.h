// The records of the font half of the device layer: the logical-font request
// that goes in, the text metrics that come out, and the glyph records of the
// measuring and outline calls.  The numeric values are those stored in
// metafiles and spool data, so they must not change.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gdi/types.h"

namespace tessara::gdi {

// Character sets of a logical font.
namespace charset {
constexpr std::uint8_t ansi = 0;
constexpr std::uint8_t default_ = 1;
constexpr std::uint8_t symbol = 2;
constexpr std::uint8_t mac = 77;
constexpr std::uint8_t shiftjis = 128;
constexpr std::uint8_t hangul = 129;
constexpr std::uint8_t johab = 130;
constexpr std::uint8_t gb2312 = 134;
constexpr std::uint8_t chinesebig5 = 136;
constexpr std::uint8_t greek = 161;
constexpr std::uint8_t turkish = 162;
constexpr std::uint8_t vietnamese = 163;
constexpr std::uint8_t hebrew = 177;
constexpr std::uint8_t arabic = 178;
constexpr std::uint8_t baltic = 186;
constexpr std::uint8_t russian = 204;
constexpr std::uint8_t thai = 222;
constexpr std::uint8_t easteurope = 238;
constexpr std::uint8_t oem = 255;
}  // namespace charset

// Pitch (low two bits) and family (bits 4-7) of a logical font.
namespace pitch_family {
constexpr std::uint8_t default_pitch = 0;
constexpr std::uint8_t fixed_pitch = 1;
constexpr std::uint8_t variable_pitch = 2;
constexpr std::uint8_t pitch_mask = 3;
constexpr std::uint8_t ff_dontcare = 0x00;
constexpr std::uint8_t ff_roman = 0x10;
constexpr std::uint8_t ff_swiss = 0x20;
constexpr std::uint8_t ff_modern = 0x30;
constexpr std::uint8_t ff_script = 0x40;
constexpr std::uint8_t ff_decorative = 0x50;
constexpr std::uint8_t family_mask = 0xF0;
// Bits of the text-metric pitch-and-family.  Note the fixed-pitch bit: it is
// SET for variable-pitch fonts (the name is historic).
constexpr std::uint8_t tmpf_fixed_pitch = 0x01;
constexpr std::uint8_t tmpf_vector = 0x02;
constexpr std::uint8_t tmpf_truetype = 0x04;
constexpr std::uint8_t tmpf_device = 0x08;
}  // namespace pitch_family

namespace font_weight {
constexpr std::int32_t dontcare = 0;
constexpr std::int32_t normal = 400;
constexpr std::int32_t bold = 700;
}  // namespace font_weight

// Font types reported by the family enumeration.
namespace font_type {
constexpr std::uint32_t raster = 0x0001;
constexpr std::uint32_t device = 0x0002;
constexpr std::uint32_t truetype = 0x0004;
}  // namespace font_type

// Longest face name a logical font holds (the record keeps 32 with the NUL).
constexpr std::size_t max_face_name = 31;

// The logical-font request.  height < 0: em height; height > 0: cell height
// (em + internal leading); 0: a default size.  width 0: natural widths, else
// the glyphs are scaled so that the average character width is this value.
// escapement and orientation are in tenths of a degree, counter-clockwise.
struct LogFont {
  std::int32_t height = 0;
  std::int32_t width = 0;
  std::int32_t escapement = 0;
  std::int32_t orientation = 0;
  std::int32_t weight = font_weight::normal;
  std::uint8_t italic = 0;
  std::uint8_t underline = 0;
  std::uint8_t strike_out = 0;
  std::uint8_t char_set = charset::default_;
  std::uint8_t out_precision = 0;
  std::uint8_t clip_precision = 0;
  std::uint8_t quality = 0;
  std::uint8_t pitch_and_family = 0;
  std::string face_name;  // UTF-8; longer than max_face_name is cut
  // The height before it was rounded to whole device units (0: none).  Not
  // part of the Windows record: metafiles keep only `height`.
  double exact_height = 0;
  friend bool operator==(const LogFont&, const LogFont&) = default;
};

// Text metrics in device units at the font's resolution.  Characters are
// UTF-16 code units (the wide form of the record).
struct TextMetric {
  std::int32_t height = 0;
  std::int32_t ascent = 0;
  std::int32_t descent = 0;
  std::int32_t internal_leading = 0;
  std::int32_t external_leading = 0;
  std::int32_t ave_char_width = 0;
  std::int32_t max_char_width = 0;
  std::int32_t weight = 0;
  std::int32_t overhang = 0;
  std::int32_t digitized_aspect_x = 0;
  std::int32_t digitized_aspect_y = 0;
  char16_t first_char = 0;
  char16_t last_char = 0;
  char16_t default_char = 0;
  char16_t break_char = 0;
  std::uint8_t italic = 0;
  std::uint8_t underlined = 0;
  std::uint8_t struck_out = 0;
  std::uint8_t pitch_and_family = 0;
  std::uint8_t char_set = 0;
  friend bool operator==(const TextMetric&, const TextMetric&) = default;
};

// The ten PANOSE classification bytes of the OS/2 table.
using Panose = std::array<std::uint8_t, 10>;

// Outline text metrics (scaled to the font's size, device units; the y axis
// points up as in the font).
struct OutlineTextMetric {
  TextMetric text_metric;
  std::uint8_t filler = 0;
  Panose panose{};
  std::uint32_t selection = 0;       // fsSelection of the OS/2 table
  std::uint32_t type = 0;            // embedding permissions (fsType)
  std::int32_t char_slope_rise = 0;
  std::int32_t char_slope_run = 0;
  std::int32_t italic_angle = 0;     // tenths of a degree, counter-clockwise
  std::uint32_t em_square = 0;       // font units per em
  std::int32_t ascent = 0;           // typographic (OS/2 sTypo*)
  std::int32_t descent = 0;
  std::uint32_t line_gap = 0;
  std::uint32_t cap_em_height = 0;
  std::uint32_t x_height = 0;
  Rect font_box;                     // head bounding box; top > bottom (y up)
  std::int32_t mac_ascent = 0;       // hhea
  std::int32_t mac_descent = 0;
  std::uint32_t mac_line_gap = 0;
  std::uint32_t min_ppem = 0;
  Point subscript_size, subscript_offset;
  Point superscript_size, superscript_offset;
  std::uint32_t strikeout_size = 0;
  std::int32_t strikeout_position = 0;   // above the baseline
  std::int32_t underscore_size = 0;
  std::int32_t underscore_position = 0;  // negative: below the baseline
  std::string family_name;
  std::string face_name;   // full name
  std::string style_name;
  std::string full_name;   // unique name
  std::string postscript_name;
};

// ABC widths: a = space before the black box, b = its width, c = space after.
struct AbcWidth {
  std::int32_t a = 0;
  std::uint32_t b = 0;
  std::int32_t c = 0;
  friend bool operator==(const AbcWidth&, const AbcWidth&) = default;
};

// A 16.16 fixed-point number.
using Fixed = std::int32_t;
constexpr Fixed fixed_from(double v) { return Fixed(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }
constexpr double fixed_to_double(Fixed f) { return f / 65536.0; }

// The 2x2 transform of the glyph-outline call (row vectors: x' = x*m11 + y*m21).
struct Mat2 {
  Fixed m11 = 0x10000;
  Fixed m12 = 0;
  Fixed m21 = 0;
  Fixed m22 = 0x10000;
  friend bool operator==(const Mat2&, const Mat2&) = default;
};

// Glyph metrics: the black box and where it lies relative to the origin
// (origin.y is the top of the box, measured upwards from the baseline), and
// the advance vector.
struct GlyphMetrics {
  std::uint32_t black_box_x = 0;
  std::uint32_t black_box_y = 0;
  Point glyph_origin;
  std::int16_t cell_inc_x = 0;
  std::int16_t cell_inc_y = 0;
  friend bool operator==(const GlyphMetrics&, const GlyphMetrics&) = default;
};

// Formats of the glyph-outline call.
namespace ggo {
constexpr std::uint32_t metrics = 0;
constexpr std::uint32_t bitmap = 1;   // 1 bit, rows padded to 32 bits, top row first
constexpr std::uint32_t native = 2;   // quadratic outline records in 16.16 fixed
constexpr std::uint32_t bezier = 3;   // cubic outline records
constexpr std::uint32_t gray2_bitmap = 4;
constexpr std::uint32_t gray4_bitmap = 5;
constexpr std::uint32_t gray8_bitmap = 6;
constexpr std::uint32_t glyph_index = 0x0080;
constexpr std::uint32_t unhinted = 0x0100;
constexpr std::uint32_t gdi_error = 0xFFFFFFFFu;
}  // namespace ggo

// Record kinds inside a native/bezier outline buffer.  The buffer is a
// sequence of polygon headers {u32 cb, u32 type=tt_polygon_type, fixed x,
// fixed y} each followed by curves {u16 type, u16 count, count x (fixed x,
// fixed y)}, all little-endian.
namespace tt_prim {
constexpr std::uint32_t polygon_type = 24;
constexpr std::uint16_t line = 1;
constexpr std::uint16_t qspline = 2;
constexpr std::uint16_t cspline = 3;
}  // namespace tt_prim

// Unicode coverage of a font: BMP ranges of consecutive supported code units.
struct WcRange {
  char16_t low = 0;
  std::uint16_t glyphs = 0;  // count of code points from low
  friend bool operator==(const WcRange&, const WcRange&) = default;
};
struct GlyphSet {
  std::uint32_t flags = 0;             // 1 = glyph indices equal the code points
  std::uint32_t glyphs_supported = 0;  // sum of the range counts
  std::vector<WcRange> ranges;         // ascending, not overlapping
};

// Flags of the character-placement call and of the font language info.
namespace gcp {
constexpr std::uint32_t dbcs = 0x0001;
constexpr std::uint32_t reorder = 0x0002;
constexpr std::uint32_t usekerning = 0x0008;
constexpr std::uint32_t glyphshape = 0x0010;
constexpr std::uint32_t ligate = 0x0020;
constexpr std::uint32_t diacritic = 0x0100;
constexpr std::uint32_t kashida = 0x0400;
constexpr std::uint32_t error = 0x8000;
constexpr std::uint32_t justify = 0x00010000;
constexpr std::uint32_t classin = 0x00080000;
constexpr std::uint32_t maxextent = 0x00100000;
constexpr std::uint32_t justifyin = 0x00200000;
constexpr std::uint32_t displayzwg = 0x00400000;
constexpr std::uint32_t symswapoff = 0x00800000;
constexpr std::uint32_t numericoverride = 0x01000000;
constexpr std::uint32_t neutraloverride = 0x02000000;
constexpr std::uint32_t numericslatin = 0x04000000;
constexpr std::uint32_t numericslocal = 0x08000000;
constexpr std::uint32_t fli_glyphs = 0x00040000;
constexpr std::uint32_t fli_mask = 0x103B;
}  // namespace gcp

// Character classes of the placement results.
namespace gcpclass {
constexpr std::uint8_t latin = 1;
constexpr std::uint8_t hebrew = 2;
constexpr std::uint8_t arabic = 2;
constexpr std::uint8_t neutral = 3;
constexpr std::uint8_t localnumber = 4;
constexpr std::uint8_t latinnumber = 5;
constexpr std::uint8_t latinnumericterminator = 6;
constexpr std::uint8_t latinnumericseparator = 7;
constexpr std::uint8_t numericseparator = 8;
}  // namespace gcpclass

// One family found by the enumeration: a request that selects it (face
// name, charset, pitch and family: fixed_pitch or variable_pitch, weight,
// italic) and the text-metric fields that do not depend on a size
// (pitch_and_family with the inverted pitch bit, char_set, weight, italic;
// the sizes are 0 for these scalable fonts).
struct FontFamilyInfo {
  LogFont log_font;
  TextMetric text_metric;
  std::uint32_t font_type = font_type::truetype;
  std::string style;       // "Regular", "Bold", ...
  std::string script;      // the charset's script name ("Western", "Greek", ...)
};

}  // namespace tessara::gdi
