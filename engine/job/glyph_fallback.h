// Process-wide glyph tables of the text path.
#pragma once

#include <cstdint>

#include "engine/job/glyph_ranges.h"

namespace tessara::job {

// Characters for which no installed face was found; they are drawn through
// look-alikes or a visible replacement without searching again.
char_ranges& NoFallbackChars();
// The characters of a font character set's code page (OEM for 255).
char_ranges CharSetRanges(uint8_t charset);
// Whether c takes two cells in fixed-pitch text under wide-character set 0 or 1.
bool IsWideChar(char32_t c, int set);
// How a letter drawn in a face other than its line's is narrowed to its
// cell: the horizontal scale (1 = the face's own proportions) for letter c,
// `natural` wide, in a cell `cell` wide.  Each letter fills its own cell,
// narrowed when wider and widened when narrower, as the line's own face
// fills it: a letter left narrower opens a gap that readers of the text
// take for a word break.  1 without a cell.
double LetterScaleInCell(char32_t c, double natural, double cell);

}  // namespace tessara::job
