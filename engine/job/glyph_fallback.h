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

}  // namespace tessara::job
