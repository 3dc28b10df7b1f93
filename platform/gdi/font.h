// A realized font: a logical-font request bound to one installed face at one
// device resolution.  Faces are found through the private fonts of the
// process first, then fontconfig; FreeType reads them.
//
// Widths are integers in device units.  Advances are the font's unhinted
// advance widths scaled to the size and rounded to the nearest integer (half
// away from zero); text extents are sums of those integers, so measuring a
// run piecewise or whole gives the same width.  Printer resolutions make
// hinting differences invisible, and unhinted advances keep a layout the same
// at every resolution.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gdi/font_types.h"
#include "platform/gdi/types.h"

namespace tessara::gdi {

class FaceData;  // a loaded face file, shared by the fonts made from it

// A glyph rendered for drawing: one bit per pixel, most significant bit
// first, rows top-down, `pitch` bytes a row.  (left, top) is the offset of the
// first pixel from the pen position at the baseline, in device pixels, y down.
// The bitmap is already turned by the font's escapement.
struct GlyphImage {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t pitch = 0;
  std::vector<std::uint8_t> bits;
  bool pixel(int x, int y) const {
    return (bits[std::size_t(y) * std::size_t(pitch) + std::size_t(x >> 3)] >> (7 - (x & 7))) & 1;
  }
};

// A glyph outline for paths: device units, y down, relative to the pen
// position at the baseline, turned by the escapement.  Each contour starts
// with a move; the kinds follow path_point (lineto, bezierto for cubic
// control points in threes); every contour is closed.
struct GlyphPath {
  struct Node {
    double x = 0, y = 0;
    std::uint8_t kind = 0;  // path_point::moveto / lineto / bezierto
  };
  std::vector<Node> nodes;
};

// Where the font's lines go: offsets from the baseline in device units,
// positive downwards, and thicknesses (at least 1).
struct DecorationMetrics {
  std::int32_t underline_position = 0;
  std::int32_t underline_thickness = 1;
  std::int32_t strikeout_position = 0;   // negative: above the baseline
  std::int32_t strikeout_thickness = 1;
};

// Spacing a device context adds to text: extra space spread over the break
// characters (justification) and extra space after every character.
struct Justification {
  std::int32_t break_extra = 0;
  std::int32_t break_count = 0;
  std::int32_t char_extra = 0;
};

// Spreads a justification's extra space over break characters in turn: each
// gets extra / count, the first extra % count one unit more (one less when
// the extra is negative); break characters beyond the count get nothing.
class JustifySpread {
 public:
  explicit JustifySpread(const Justification& j) : j_(j) {}
  std::int32_t next() {
    if (j_.break_count <= 0 || k_ >= j_.break_count) return 0;
    std::int32_t q = j_.break_extra / j_.break_count;
    std::int32_t r = j_.break_extra % j_.break_count;
    std::int32_t extra = q + (k_ < (r < 0 ? -r : r) ? (r < 0 ? -1 : 1) : 0);
    ++k_;
    return extra;
  }

 private:
  Justification j_;
  std::int32_t k_ = 0;
};

// The em, in the height's units, of a face asked for at `height`:
// negative the em itself, positive the whole character cell, which the
// face's Windows ascent and descent (font units) span.  Every output that
// turns a requested height into a size asks this, so a face named at one
// height is drawn at one size on paper, in a PDF and in a picture.
double em_for_height(double height, double win_ascent, double win_descent, double units_per_em);

class Font {
 public:
  // Realizes the request at the resolution (dots per inch).  Null when no
  // face can be loaded or the resolution is not in 1..10000.
  static std::shared_ptr<const Font> create(const LogFont& request, int dpi_x, int dpi_y);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  const LogFont& request() const { return request_; }
  int dpi_x() const { return dpi_x_; }
  int dpi_y() const { return dpi_y_; }

  // The family actually matched ("Liberation Sans" for a request of Arial).
  const std::string& face_name() const { return face_name_; }
  // The file and face index the font was made from.
  const std::string& file_path() const;
  int face_index() const;

  const TextMetric& text_metric() const { return metric_; }
  const OutlineTextMetric& outline_text_metric() const { return outline_; }
  DecorationMetrics decoration_metrics() const;

  // Glyph of a character (a code point); 0 when the face has none.  A face
  // with a symbol character map answers 0x20-0xFF as U+F020-U+F0FF, and a
  // symbol-charset request on a face without one answers U+F020-U+F0FF as
  // the codes 0x20-0xFF.
  std::uint32_t glyph_index(char32_t c) const;
  bool has_glyph(char32_t c) const { return glyph_index(c) != 0; }
  // Glyph indices of UTF-16 text, one per code unit (0 where missing, as the
  // glyph-index call does without its mark-missing flag).
  std::vector<std::uint16_t> glyph_indices(std::u16string_view text) const;
  std::uint32_t glyph_count() const;

  // Integer advance of a character / a glyph; -1 for a glyph index out of range.
  std::int32_t char_advance(char32_t c) const;
  std::int32_t glyph_advance(std::uint32_t glyph) const;
  // ABC widths of a character / a glyph; nullopt for a bad glyph index.
  std::optional<AbcWidth> char_abc(char32_t c) const;
  std::optional<AbcWidth> glyph_abc(std::uint32_t glyph) const;

  // Extent of UTF-16 text: width = sum of advances (+ justification), height
  // = the font height.  Surrogate pairs count as one character placed at the
  // first unit (the second advances 0).
  Size text_extent(std::u16string_view text, const Justification& j = {}) const;
  Size glyph_extent(std::span<const std::uint16_t> glyphs, const Justification& j = {}) const;
  // Extent of the whole text, the number of leading characters (code units)
  // whose cumulative width does not pass max_extent (max_extent < 0: no
  // limit, fit = size), and the cumulative width after each code unit.
  struct ExtentEx {
    Size size;
    std::int32_t fit = 0;
    std::vector<std::int32_t> partial;
  };
  ExtentEx text_extent_ex(std::u16string_view text, std::int32_t max_extent,
                          const Justification& j = {}) const;
  // Per-code-unit advances of a text with the justification applied (what a
  // text call without an advance array places).
  std::vector<std::int32_t> advances(std::u16string_view text, const Justification& j = {}) const;

  // The glyph-outline call.  `code` is a character, or a glyph index with
  // ggo::glyph_index in the format.  A character the face lacks answers as
  // an empty glyph (a 1x1 box at the origin), so that callers can tell it is
  // missing.  Bitmaps and metrics are hinted unless ggo::unhinted is given.  The result is the byte size the format
  // needs (buffer null or empty: only the size and metrics), 0 for an empty
  // glyph in a bitmap format, or ggo::gdi_error.  The buffer is resized to
  // the byte size.  The transform applies after the font's own escapement.
  std::uint32_t glyph_outline(std::uint32_t code, std::uint32_t format, GlyphMetrics& metrics,
                              const Mat2& transform, std::vector<std::uint8_t>* buffer) const;

  // Raw font data: a table by its tag ('cmap' = 0x636D6170, big-endian tag
  // as a number), or the whole font file for tag 0.  From offset, at most
  // length bytes (length < 0: to the end).  nullopt when the table is absent
  // or the offset lies past its end.
  std::optional<std::vector<std::uint8_t>> font_data(std::uint32_t table_tag, std::size_t offset = 0,
                                                     std::int64_t length = -1) const;
  // Size of a table (0 when absent).
  std::size_t font_data_size(std::uint32_t table_tag) const;
  // A table (tag 0: the whole file) where it lies in the font file, valid
  // while the font lives; empty when it is absent or not stored as it is
  // read (a compressed file, a member of a collection asked for whole).
  std::span<const std::uint8_t> font_table_view(std::uint32_t table_tag) const;

  // The BMP code points the face maps to a glyph.
  const GlyphSet& unicode_ranges() const;

  // Drawing: the glyph as a 1-bit bitmap turned by the escapement (no
  // antialiasing; synthetic bold and italic applied); nullptr on failure.
  // Cached.
  std::shared_ptr<const GlyphImage> render_glyph(std::uint32_t glyph) const;
  // Drawing into paths: the glyph outline.  Empty for a blank glyph;
  // nullopt on failure.
  std::optional<GlyphPath> glyph_path(std::uint32_t glyph) const;
  // The escapement as an angle in radians, counter-clockwise: a text call
  // advances along (cos, -sin) in device space (y down).
  double escapement_radians() const;

  // Device units per font unit (horizontal, vertical) and the font's em.
  double units_to_device_x() const;
  double units_to_device_y() const;
  std::uint32_t units_per_em() const { return outline_.em_square; }

  // True when weight or italic had to be simulated.
  bool synthetic_bold() const { return synthetic_bold_; }
  bool synthetic_italic() const { return synthetic_italic_; }

  struct Impl;

 private:
  Font();
  LogFont request_;
  int dpi_x_ = 0;
  int dpi_y_ = 0;
  std::string face_name_;
  TextMetric metric_;
  OutlineTextMetric outline_;
  bool synthetic_bold_ = false;
  bool synthetic_italic_ = false;
  std::unique_ptr<Impl> impl_;
};

using FontPtr = std::shared_ptr<const Font>;

// Four-character table tag as a number ("cmap" -> 0x636D6170).
constexpr std::uint32_t table_tag(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

}  // namespace tessara::gdi
