// The private state of a Font, shared by the files that implement it.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/gdi/font.h"
#include "platform/gdi/font_face.h"

namespace tessara::gdi {

struct Font::Impl {
  std::shared_ptr<FaceData> face;
  // This font's size on the shared face, made when the first glyph shape
  // is loaded (under the face's lock).
  mutable FT_Size size = nullptr;
  double em_x = 0, em_y = 0;       // pixels per em
  double scale_x = 0, scale_y = 0; // pixels per font unit
  double angle = 0;                // escapement, radians counter-clockwise
  double bold_strength = 0;        // synthetic bold: pixels added to each stem
  std::int32_t bold_extra = 0;     // and to each advance
  // A symbol-charset request on a face whose character map is not a symbol
  // map: the symbol area U+F020-U+F0FF reaches the face's codes 0x20-0xFF.
  bool symbol_bytes = false;
  mutable std::mutex image_mutex;
  mutable std::unordered_map<std::uint32_t, std::shared_ptr<const GlyphImage>> images;
  ~Impl();

  // A glyph's advance in device units: the face's advance scaled and
  // rounded.  Worked out when asked: a font is often made for a few
  // characters of a face with tens of thousands of glyphs.
  std::int32_t advance(std::uint32_t glyph) const {
    return glyph < face->glyph_count() ? round_half_away(face->advance_units(glyph) * scale_x) + bold_extra : 0;
  }

  // A glyph's advance unrounded, bold included.
  double exact_advance(std::uint32_t glyph) const {
    return glyph < face->glyph_count() ? face->advance_units(glyph) * scale_x + bold_extra : 0;
  }

  std::uint32_t glyph_for(char32_t c) const {
    std::uint32_t g = face->glyph_of(c);
    if (g == 0 && symbol_bytes && c >= 0xF020 && c <= 0xF0FF) g = face->glyph_of(c & 0xFF);
    return g;
  }
};

// Counts the changes of the faces requests can match (private fonts added
// or removed): a font matched before a change may not be the match now.
std::uint64_t font_registry_changes();

// Lets go the kept fonts made from a file's faces (a private font removed:
// a new file at the same path is a new face).
void forget_made_fonts(const std::string& path);

}  // namespace tessara::gdi
