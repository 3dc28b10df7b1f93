// What the PDF writer needs of the device layer's fonts: the raw TrueType
// tables of a face (for metrics, widths and embedding) and single glyphs
// rendered as one-bit images (for characters the PDF font can't show).
// Everything else -- Windows-style metrics at a given height, widths,
// character coverage -- the writer works out from the tables itself, so the
// interface stays narrow and the numbers match what gets embedded.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tessara::output {

// Four-character table tag, as stored in the font file.
constexpr std::uint32_t sfnt_tag(const char (&t)[5]) {
  return (std::uint32_t(std::uint8_t(t[0])) << 24) | (std::uint32_t(std::uint8_t(t[1])) << 16) |
         (std::uint32_t(std::uint8_t(t[2])) << 8) | std::uint32_t(std::uint8_t(t[3]));
}

// One glyph as a one-bit image: `height` rows of `(width + 7) / 8` bytes,
// top row first, most significant bit leftmost, 1 = ink.
struct pdf_glyph_mask {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t left = 0;     // pen position to the image's left edge
  std::int32_t top = 0;      // baseline up to the image's top row
  std::int32_t advance = 0;  // horizontal advance, device units
  std::vector<std::uint8_t> bits;
};

// One face of the device layer (a family in one weight and slant).
class pdf_font_source {
 public:
  virtual ~pdf_font_source() = default;

  // The family the device layer actually matched, which may differ from
  // the one asked for.
  virtual std::string face_name() const = 0;

  // The raw bytes of one table of the font ('head', 'glyf', 'cmap', ...);
  // empty when the font has no such table (or no tables: not an sfnt).
  virtual std::vector<std::uint8_t> table(std::uint32_t tag) const = 0;
  // The same bytes where the device layer holds them, valid while this
  // source lives, for reading without a copy; empty when it holds none so
  // (table() then gives them).
  virtual std::span<const std::uint8_t> table_view(std::uint32_t) const { return {}; }
  // The face file and the face in it, the same for every source of that
  // face whatever the weight or size asked: what the writer reads of a face
  // is read once under this name.  Empty when the source can't tell.
  virtual std::string identity() const { return {}; }

  // Renders a character (or, with `is_glyph_index`, a glyph of this face)
  // unrotated with an em of `em_height` device units, stretched to an em
  // width of `em_width` (0: the same as the height).  The device layer may
  // draw a character from a fallback face when this one lacks it.  False
  // when nothing can be rendered.
  virtual bool render_glyph(char32_t code, bool is_glyph_index, std::int32_t em_height,
                            std::int32_t em_width, pdf_glyph_mask& out) const = 0;
};

// Opens faces by Windows face name, weight and slant.
class pdf_font_provider {
 public:
  virtual ~pdf_font_provider() = default;
  // nullptr when no face at all can be found.
  virtual std::unique_ptr<pdf_font_source> open(const std::string& face, bool bold, bool italic,
                                                std::uint8_t charset) = 0;
  // A family that has the character, TrueType faces first (fixed-pitch
  // ones first with `fixed`); empty when no face has it.
  virtual std::string family_for_char(char32_t, bool /*fixed*/) { return {}; }
  // The face that stands in for a printer face nothing answers to (CG
  // Times: Times New Roman), as on every other output; empty for others.
  virtual std::string stand_in(const std::string& /*face*/) { return {}; }
};

}  // namespace tessara::output
