// Character coverage of fonts (range lists of code points, see
// engine/input/char_ranges.h) and the job's list of fallback faces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/input/char_ranges.h"
#include "platform/gdi/types.h"

namespace tessara::job {

using input::AddToRanges;
using input::char_range;
using input::char_ranges;
using input::CharInRanges;
using input::FirstCodePoint;
using input::RangesFromCodePoints;
using input::TextInRanges;

// One fallback face.  The font and the range list are made on first use and
// kept for the job; the job deletes the fonts when it frees the list.
struct fontitem {
  fontitem() = default;
  explicit fontitem(std::string face_name) : face(std::move(face_name)) {}
  std::string face;       // "AUTO" (any case): search an installed face here
  bool unusable = false;  // the face could not be made or was substituted
  gdi::HFont font{};
  bool has_ranges = false;
  char_ranges ranges;
  bool is_auto() const;
};
using fontbank_type = std::vector<fontitem>;

// Pitch orders of the fallback search: fixed pitch only, fixed then
// proportional, proportional only, proportional then fixed.
inline constexpr int kOrderFixedOnly = 0;
inline constexpr int kOrderFixedFirst = 1;
inline constexpr int kOrderProportionalOnly = 2;
inline constexpr int kOrderProportionalFirst = 3;

// The list from the profile's "printfont-alt" text (faces separated by "|").
fontbank_type ParseFallbackFaces(std::string_view text);
// Deletes the fonts of the list and empties it.
void FreeFallbackFonts(fontbank_type& list);

}  // namespace tessara::job
