// Character placement for right-to-left and complex text: the bidi order
// (FriBidi), glyph shaping (HarfBuzz), advances and caret positions, as the
// character-placement call answers them; and the font language info.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gdi/font.h"

namespace tessara::gdi {

struct CharacterPlacement {
  // The characters in display order (mirrored where right-to-left, unless
  // gcp::symswapoff); the text itself without gcp::reorder.
  std::u16string out_string;
  // Per input code unit: its index in out_string.
  std::vector<std::uint32_t> order;
  // Per glyph, display order: glyph index, advance and the offset of a mark
  // from its pen position (device units, y down).
  std::vector<std::uint16_t> glyphs;
  std::vector<std::int32_t> dx;
  std::vector<Point> offsets;
  // Per input code unit: the x where the character starts in its reading
  // direction (left edge left-to-right, right edge right-to-left), from the
  // start of the displayed run.
  std::vector<std::int32_t> caret_pos;
  // Per input code unit: gcpclass value.
  std::vector<std::uint8_t> classes;
  // Code units that fit in the maximum extent (all without gcp::maxextent).
  std::int32_t max_fit = 0;
  // Width of what fits and the font height.
  Size extent;
  // The call's result: width in the low word, height in the high word.
  std::uint32_t result() const {
    return (std::uint32_t(extent.cx) & 0xFFFF) | ((std::uint32_t(extent.cy) & 0xFFFF) << 16);
  }
};

// Places UTF-16 text in the font.  `flags` are gcp:: flags: reorder (bidi
// order; without it the text is taken as already in display order),
// glyphshape and ligate (shaping: contextual forms, ligatures; without both
// glyphs come straight from the character map), usekerning, maxextent and
// justify (with max_extent), symswapoff.  `rtl_reading` makes the paragraph
// right-to-left.  nullopt for text longer than 65535 units.
std::optional<CharacterPlacement> character_placement(const Font& font, std::u16string_view text,
                                                      std::int32_t max_extent, std::uint32_t flags,
                                                      bool rtl_reading);

// gcp:: flags that placement can use with this font: dbcs for CJK charsets,
// reorder when it holds Hebrew or Arabic letters, glyphshape and ligate with
// a substitution table, kashida with an Arabic tatweel, diacritic with
// combining marks, usekerning with kerning data, fli_glyphs when it has
// glyphs no character reaches.
std::uint32_t font_language_info(const Font& font);

}  // namespace tessara::gdi
