// Built-in pictures of the box-drawing and block characters (U+2500-U+2592),
// drawn in the text colour and stretched to the character cell, because
// many printer fonts lack them or leave gaps between cells.
#pragma once

#include <array>
#include <cstdint>

#include "platform/gdi/types.h"

namespace tessara::job {

inline constexpr int kSymbolBitmapWidth = 16;
inline constexpr int kSymbolBitmapHeight = 17;

// The 17 rows of a character's picture (bit 15 the leftmost pixel, 0 bits
// are ink); false when the character has none.
bool SymbolBitmapRows(char32_t c, std::array<uint16_t, kSymbolBitmapHeight>& rows);
// True when c has a built-in picture.
bool IsSymbolBitmapChar(char32_t c);
// The picture as a monochrome bitmap, made on first use and kept for the
// process; null when c has none.
gdi::HBitmap SymbolBitmap(char32_t c);
// The character whose picture `bitmap` is (made by SymbolBitmap); 0 for
// any other bitmap.  Outputs that keep text find the character again here.
char32_t SymbolBitmapChar(gdi::HBitmap bitmap);
void CreateSymbolBitmaps();
void FreeSymbolBitmaps();

}  // namespace tessara::job
