/*
 * Turns UTF-16 text into code points and builds and queries lists of code-point ranges.
 * TextInRanges walks text with FirstCodePoint and asks CharInRanges about each character.
 * AddToRanges and RangesFromCodePoints keep a list ascending, non-overlapping and merged, which
 * the binary search in CharInRanges depends on.
 */
#include "engine/input/char_ranges.h"

#include <algorithm>

namespace tessara::input {

char32_t FirstCodePoint(std::u16string_view text, std::size_t* units) {
  if (units) *units = text.empty() ? 0 : 1;
  if (text.empty()) return 0;
  const char16_t a = text[0];
  // Only a high surrogate followed by a low one is decoded as a pair: D83D DE00 gives 0x10000 +
  // (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate comes back unchanged as one unit.
  if (a >= 0xD800 && a <= 0xDBFF && text.size() > 1 && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
    if (units) *units = 2;
    return 0x10000 + ((char32_t(a) - 0xD800) << 10) + (char32_t(text[1]) - 0xDC00);
  }
  return a;
}

std::size_t TextInRanges(std::u16string_view text, const char_ranges& ranges) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 0;
    // For non-empty text n is at least 1, so the loop always advances.
    const char32_t c = FirstCodePoint(text.substr(i), &n);
    if (!CharInRanges(c, ranges)) break;
    i += n;
  }
  return i;
}

void AddToRanges(char_ranges& ranges, char32_t c) {
  // Finds the first range whose high is at least c. If c is also at or above that range's low, c
  // is already in the list.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                             [](const char_range& r, char32_t v) { return r.high < v; });
  if (it != ranges.end() && c >= it->low) return;
  // Join the neighbour below or above when c touches it.
  const bool joins_below = it != ranges.begin() && std::prev(it)->high + 1 == c;
  const bool joins_above = it != ranges.end() && it->low == c + 1;
  // Example: adding 5 to [1,4],[6,9] joins both neighbours into [1,9] and removes the upper range.
  if (joins_below && joins_above) {
    std::prev(it)->high = it->high;
    ranges.erase(it);
  } else if (joins_below) {
    std::prev(it)->high = c;
  } else if (joins_above) {
    it->low = c;
  } else {
    ranges.insert(it, {c, c});
  }
}

char_ranges RangesFromCodePoints(const std::vector<char32_t>& points) {
  char_ranges out;
  for (char32_t c : points) {
    // A point at or below the last range's high is dropped, so duplicates do no harm.
    if (!out.empty() && c <= out.back().high) continue;
    if (!out.empty() && out.back().high + 1 == c)
      out.back().high = c;
    else
      out.push_back({c, c});
  }
  return out;
}

}  // namespace tessara::input
