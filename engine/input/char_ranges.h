// Range lists of code points: ascending, non-overlapping, merged closed
// ranges over the whole of Unicode (not only the basic plane, so that
// characters above U+FFFF find the fonts and classes that hold them).  The
// one list type that fonts, character classes and the PDF writer share.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tessara::input {

struct char_range {
  char32_t low = 0;
  char32_t high = 0;
  friend bool operator==(const char_range&, const char_range&) = default;
};
using char_ranges = std::vector<char_range>;

// Whether c lies in the list.  Text runs ask this for every character:
// characters below the first range (most of ASCII, for mark and class
// lists) or inside it (ASCII, for a font's coverage) answer without a search.
inline bool CharInRanges(char32_t c, const char_ranges& ranges) {
  if (ranges.empty() || c < ranges.front().low) return false;
  if (c <= ranges.front().high) return true;  // a font's first range usually holds ASCII
  std::size_t lo = 0, hi = ranges.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (ranges[mid].high < c) lo = mid + 1;
    else hi = mid;
  }
  return lo < ranges.size() && c >= ranges[lo].low;
}

// The first code point of UTF-16 text (a surrogate pair decoded), and the
// number of code units it takes.  0 for empty text.
char32_t FirstCodePoint(std::u16string_view text, std::size_t* units = nullptr);
// How many leading code units of the UTF-16 text hold characters of the
// list, a surrogate pair counting two.
std::size_t TextInRanges(std::u16string_view text, const char_ranges& ranges);
// Adds a code point, keeping the list ascending and merged.
void AddToRanges(char_ranges& ranges, char32_t c);
// Ranges from ascending code points (neighbours merge into one range).
char_ranges RangesFromCodePoints(const std::vector<char32_t>& sorted_points);

}  // namespace tessara::input
