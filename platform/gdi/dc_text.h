// The font calls of a device context: metrics, measuring, glyphs, tables and
// placement of the font selected into it.  Sizes are in the context's
// logical units; the context's justification and character extra apply to
// the extents as they apply to text output.  Every call answers its failure
// value for a null or unknown context handle or when no font is selected.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gdi/dc.h"
#include "platform/gdi/font.h"
#include "platform/gdi/placement.h"

namespace tessara::gdi {

// The selected font realized for the context's resolution and mapping;
// null when none is selected or it cannot be made.
FontPtr selected_font(const Dc& dc);

bool get_text_metrics(Hdc dc, TextMetric& out);
// The outline metrics; false for a font without outlines.
bool get_outline_text_metrics(Hdc dc, OutlineTextMetric& out);
// The face name of the font obtained (the family matched); empty on failure.
std::string get_text_face(Hdc dc);
// The charset of the font obtained; charset::default_ on failure.
std::uint8_t get_text_charset(Hdc dc);

bool get_text_extent_point32_w(Hdc dc, std::u16string_view text, Size& out);
// Single-byte text in the code page of the font's charset.
bool get_text_extent_point32_a(Hdc dc, std::string_view text, Size& out);
// Extent, the count of characters within max_extent (max_extent < 0: all),
// and the partial extents.
bool get_text_extent_ex_point_w(Hdc dc, std::u16string_view text, std::int32_t max_extent,
                                std::int32_t* fit, std::vector<std::int32_t>* partial, Size& out);
// Extent of glyph indices.
bool get_text_extent_point_i(Hdc dc, std::span<const std::uint16_t> glyphs, Size& out);

// Advances / ABC widths of the characters first..last (out holds at least
// last - first + 1 entries); false for a reversed range or a short buffer.
bool get_char_width32_w(Hdc dc, std::uint32_t first, std::uint32_t last, std::span<std::int32_t> out);
bool get_char_abc_widths_w(Hdc dc, std::uint32_t first, std::uint32_t last, std::span<AbcWidth> out);
// Advances of the single-byte codes first..last in the font charset's code
// page (the widths a font resource of a document lists).
bool get_char_width32_a(Hdc dc, std::uint32_t first, std::uint32_t last, std::span<std::int32_t> out);
// ABC widths of the single-byte codes first..last in the font charset's
// code page.
bool get_char_abc_widths_a(Hdc dc, std::uint32_t first, std::uint32_t last, std::span<AbcWidth> out);
// ABC widths of glyph indices.
bool get_char_abc_widths_i(Hdc dc, std::span<const std::uint16_t> glyphs, std::span<AbcWidth> out);

// Glyph indices of text, one per code unit; with `mark_missing` (the flag
// value 1 of the call) a missing character gives 0xFFFF, else 0.  Answers
// the count, or ggo::gdi_error.
std::uint32_t get_glyph_indices_w(Hdc dc, std::u16string_view text, std::span<std::uint16_t> out,
                                  std::uint32_t flags);

// The glyph-outline call (see Font::glyph_outline); ggo::gdi_error on failure.
std::uint32_t get_glyph_outline_w(Hdc dc, std::uint32_t code, std::uint32_t format, GlyphMetrics& metrics,
                                  std::vector<std::uint8_t>* buffer, const Mat2& transform);

// The same for a character code of the font charset's code page: a byte, or
// a double-byte character as lead byte * 256 + trail byte.
std::uint32_t get_glyph_outline_a(Hdc dc, std::uint32_t code, std::uint32_t format, GlyphMetrics& metrics,
                                  std::vector<std::uint8_t>* buffer, const Mat2& transform);

// Raw font data: with an empty `out`, the size from offset to the table's
// end; else copies up to out.size() bytes and answers the count.
// ggo::gdi_error (all ones) for a missing table or an offset past its end.
std::uint32_t get_font_data(Hdc dc, std::uint32_t table, std::uint32_t offset, std::span<std::uint8_t> out);

// Unicode coverage; answers the byte size of the coverage record (16 + 4
// per range), 0 on failure.
std::uint32_t get_font_unicode_ranges(Hdc dc, GlyphSet* out);

// Character placement (see character_placement); the result packs width and
// height, 0 on failure.  Right-to-left reading comes from the text
// alignment's rtlreading flag.
std::uint32_t get_character_placement_w(Hdc dc, std::u16string_view text, std::int32_t max_extent,
                                        CharacterPlacement& out, std::uint32_t flags);
// Single-byte text in the font charset's code page.
std::uint32_t get_character_placement_a(Hdc dc, std::string_view text, std::int32_t max_extent,
                                        CharacterPlacement& out, std::uint32_t flags);
// The families a context can use, filtered by the request's charset and
// face name (see enumerate_font_families); empty for an unknown context.
std::vector<FontFamilyInfo> enum_font_families_ex(Hdc dc, const LogFont& filter);

// gcp:: flags of the selected font; gcp::error on failure.
std::uint32_t get_font_language_info(Hdc dc);

}  // namespace tessara::gdi
