// Character sets of logical fonts and the code pages of the single-byte
// text calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessara::gdi {

// The code page that stands for a symbol font: bytes map to U+F000 + byte.
constexpr int cp_symbol = 42;

// The code page of a charset: 0 -> 1252, 128 -> 932, 129 -> 949, 134 -> 936,
// 136 -> 950, 161 -> 1253, 162 -> 1254, 163 -> 1258, 177 -> 1255, 178 ->
// 1256, 186 -> 1257, 204 -> 1251, 222 -> 874, 238 -> 1250, 130 -> 1361,
// 77 -> 10000, 2 -> cp_symbol, 255 -> the OEM code page, others (1, default)
// -> 1252.
int code_page_of_charset(std::uint8_t charset);

// The OEM code page (437 unless set).
int oem_code_page();
void set_oem_code_page(int code_page);

// Bytes in a code page to UTF-16.  Single-byte pages map every byte (an
// unassigned byte becomes the code point of the same value); double-byte
// pages take lead and trail bytes, and a byte sequence the page lacks
// becomes U+FFFD.  An unknown code page decodes as 1252.
std::u16string decode_bytes(std::string_view bytes, int code_page);

// UTF-16 to bytes in a code page; characters the page lacks become '?'
// (counted in *lost when given).
std::string encode_bytes(std::u16string_view text, int code_page, std::size_t* lost = nullptr);

}  // namespace tessara::gdi
