// Character classes and fixed character tables: range lists, base-and-mark
// compositions, spacing diacritics, the Symbol font map, the ISO 646
// national variants and the engine's private glyph characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/input/char_ranges.h"

namespace tessara::input {

// Combining marks (zero-width characters that attach to the one before).
const char_ranges& CombiningMarks();
// Whether c is a combining mark; text asks for every character, and the
// marks begin at U+0300.
inline bool IsCombiningMark(char32_t c) { return c >= 0x0300 && CharInRanges(c, CombiningMarks()); }
// The same list under the name the PDF writer knows it by.
inline const char_ranges& CombiningCharRanges() { return CombiningMarks(); }
// Combining marks that sit above their base.
const char_ranges& AboveMarks();

// The decomposition of a character (a base and a mark), or the character
// itself. Private characters U+E800-U+EFFF give back what they stand for.
std::u16string CharToEntityText(char16_t c);
// The character whose decomposition is `key`; 0xFFFF when none and private
// characters are not allowed, otherwise a private character (a new one from
// U+E900 for a pair seen for the first time).
char16_t CharByEntityName(std::u16string_view key, bool allow_private);
// Replaces base-and-mark pairs by their precomposed characters.
std::u16string ComposeCharPairs(std::u16string_view text);
// The other member of a combining/spacing diacritic pair, 0xFFFF when none.
char16_t SpacingDiacriticOf(char16_t c);

// Characters the Symbol font shows, and the byte that shows one (32 when none).
char_ranges SymbolFontRanges();
int SymbolFontByteOf(char16_t c);

// Replaces the ISO 646 national-variant characters of row `row` (1-12) in
// place; `out_code_page` is the code page the result is in (1250 or 1252).
// With `to_oem` each replaced byte is converted to the OEM code page.
void ApplyNationalVariant(std::span<char> buffer, int row, int& out_code_page, bool to_oem);

// The eleven private glyph characters U+E8BD-U+E8C7 that the text writer draws itself.
bool PrivateCharFontCode(char16_t c);

namespace tables {
struct composition_entry {
  char16_t composed, base, mark;
};
extern const composition_entry compositions[];
extern const std::size_t composition_count;
extern const char_range combining_mark_ranges[];
extern const std::size_t combining_mark_range_count;
}  // namespace tables

}  // namespace tessara::input
