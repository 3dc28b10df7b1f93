// The standard 14 PDF fonts: names, metrics and widths, the face aliases
// that lead to them, and the single-byte encodings the writer uses
// (Windows code page 1252, ZapfDingbats, Symbol).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tessara::output {

// A character's width in 1/1000 em, by Unicode code point.
struct std_width_entry {
  std::uint16_t code;
  std::uint16_t width;
};

// A ZapfDingbats code and the Unicode character it shows.
struct zapf_code_entry {
  std::uint16_t code;
  std::uint16_t unicode;
};

// Encoding kinds of a PDF font.
namespace font_encoding {
constexpr std::uint8_t win_ansi = 1;
constexpr std::uint8_t zapf_dingbats = 2;
constexpr std::uint8_t symbol = 3;
// Two-byte glyph numbers of an embedded TrueType face (Identity-H): the
// characters of a system font beyond its single-byte encoding.
constexpr std::uint8_t identity = 4;
// Never shown: the codes of invisible text over characters drawn as
// pictures, read back as U+2500 + code through the font's ToUnicode map.
constexpr std::uint8_t hidden_text = 5;
}  // namespace font_encoding

// One row of the standard-font table.
struct font_info {
  std::string_view name;
  std::int32_t ascent;         // 1/1000 em
  std::int32_t descent;        // 1/1000 em, positive
  std::int32_t average_width;  // 1/1000 em
  std::int32_t charset;        // 0, or 2 for Symbol
  std::uint8_t encoding;
  bool fixed_pitch;
  std::span<const std_width_entry> runs;  // ascending by code; empty: none
  bool per_character;                     // Symbol's table by code
};

constexpr int k_standard_font_count = 14;
constexpr int k_courier_row = 1;
constexpr int k_helvetica_row = 5;

// Row 1-14.
const font_info& standard_font(int row);
// The row whose name equals `name` in any case; otherwise Helvetica when
// `variable_default` is set, else Courier.
int FindStandardFont(std::string_view name, bool variable_default);
// The matching row, or nullopt.
std::optional<int> TryFindStandardFont(std::string_view name);

// Width of one character in 1/1000 em from the row's tables; nullopt when
// the tables don't cover it (fonts with run tables only).  Courier rows and
// rows without tables answer their average width.
std::optional<std::int32_t> standard_char_width(const font_info& row, char32_t ch);

// Whether two face names name one family as fontconfig compares them:
// blanks and case aside ("TimesNewRoman", " Symbol").
bool same_family(std::string_view a, std::string_view b);
// The standard family a Windows face stands for ("Arial" -> "Helvetica"),
// compared as same_family compares.
std::optional<std::string_view> face_alias(std::string_view face);
// True when some alias row has `face` as its face and `target` as target.
bool is_alias_of(std::string_view face, std::string_view target);

// Windows code page 1252: byte for a character (nullopt when none) and the
// character of a byte (U+FFFD for the five unassigned bytes).
std::optional<std::uint8_t> cp1252_byte(char32_t ch);
char16_t cp1252_char(std::uint8_t byte);
// True for the characters that have a code page 1252 byte in 32-126 or 128-255.
bool in_win_ansi(char32_t ch);

// ZapfDingbats: the code of a character, nullopt when the font has none.
std::optional<std::uint8_t> zapf_code(char32_t ch);
// The 202 (code, Unicode) pairs, by code.
std::span<const zapf_code_entry> zapf_code_table();

// Combining marks (measured as zero by the single-character extents).
bool is_combining(char32_t ch);

bool equal_ignore_case(std::string_view a, std::string_view b);

}  // namespace tessara::output
