// Character coverage of fonts and the job's list of fallback faces.
//
// A range list holds ascending, non-overlapping closed ranges of code points
// (whole Unicode, not only the basic plane, so that characters above U+FFFF
// can find a face that has them).  An empty list covers nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gdi/types.h"

namespace tessara::job {

struct char_range {
  char32_t low = 0;
  char32_t high = 0;
  friend bool operator==(const char_range&, const char_range&) = default;
};
using char_ranges = std::vector<char_range>;

// Whether c lies in the list.
bool CharInRanges(char32_t c, const char_ranges& ranges);
// How many leading characters (code points) of the UTF-16 text lie in the
// list; counts code units, a surrogate pair counting two.
std::size_t TextInRanges(std::u16string_view text, const char_ranges& ranges);
// Adds a code point to a list, keeping it sorted and merged.
void AddToRanges(char_ranges& ranges, char32_t c);
// Ranges from ascending code points (neighbours merge into one range).
char_ranges RangesFromCodePoints(const std::vector<char32_t>& sorted_points);

// The first code point of UTF-16 text (a surrogate pair decoded), and the
// number of code units it takes.  0 for empty text.
char32_t FirstCodePoint(std::u16string_view text, std::size_t* units = nullptr);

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
