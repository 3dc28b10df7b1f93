/*
 * Answers the PDF writer's questions about the standard fonts from fixed tables: fourteen font
 * rows, five alias pairs and the code page 1252 characters of bytes 0x80-0x9F. Every name lookup
 * goes through same_family, which skips blanks and folds ASCII case, so row search, alias lookup
 * and is_alias_of all accept "TimesNewRoman" for "Times New Roman". Rows are numbered from 1: the
 * search functions return index + 1 and standard_font subtracts it again.
 */
#include "engine/output/pdf_fonts_std.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tessara::output {

namespace {

#include "engine/output/data/pdf_std_metrics.inc"

using namespace font_encoding;

// Rows with this empty span answer their average width for every character in standard_char_width.
constexpr std::span<const std_width_entry> none{};

// Position fixes the row number (index + 1): Courier is row 1 and Helvetica row 5, as
// k_courier_row and k_helvetica_row expect. Only Symbol sets per_character and charset 2.
const std::array<font_info, k_standard_font_count> k_rows = {{
    {"Courier", 805, 250, 600, 0, win_ansi, true, none, false},
    {"Courier-Bold", 801, 250, 600, 0, win_ansi, true, none, false},
    {"Courier-Oblique", 805, 250, 600, 0, win_ansi, true, none, false},
    {"Courier-BoldOblique", 801, 250, 600, 0, win_ansi, true, none, false},
    {"Helvetica", 931, 225, k_helvetica_average, 0, win_ansi, false, k_helvetica, false},
    {"Helvetica-Bold", 962, 228, k_helvetica_bold_average, 0, win_ansi, false, k_helvetica_bold, false},
    {"Helvetica-Oblique", 931, 225, k_helvetica_oblique_average, 0, win_ansi, false,
     k_helvetica_oblique, false},
    {"Helvetica-BoldOblique", 962, 228, k_helvetica_bold_oblique_average, 0, win_ansi, false,
     k_helvetica_bold_oblique, false},
    {"Times-Roman", 898, 218, k_times_roman_average, 0, win_ansi, false, k_times_roman, false},
    {"Times-Bold", 935, 218, k_times_bold_average, 0, win_ansi, false, k_times_bold, false},
    {"Times-Italic", 883, 217, k_times_italic_average, 0, win_ansi, false, k_times_italic, false},
    {"Times-BoldItalic", 921, 218, k_times_bold_italic_average, 0, win_ansi, false,
     k_times_bold_italic, false},
    {"ZapfDingbats", 921, 218, 600, 0, zapf_dingbats, false, k_zapf_dingbats, false},
    {"Symbol", 921, 218, 600, 2, symbol, false, none, true},
}};

struct alias {
  std::string_view face, target;
};
// Targets are family names such as "Times", which same_family does not equate with any row name
// such as "Times-Roman".
constexpr std::array<alias, 5> k_aliases = {{{"Arial", "Helvetica"},
                                             {"Times New Roman", "Times"},
                                             {"Lineprinter", "Courier"},
                                             {"Courier New", "Courier"},
                                             {"System", "Helvetica"}}};

// Code page 1252, bytes 0x80-0x9F (0xFFFD: unassigned).
constexpr std::array<char16_t, 32> k_cp1252_high = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Face names compare in ASCII case only, as std::tolower does in the
// locales the engine runs in, without the locale's cost: fonts are selected
// at every change of weight.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

}  // namespace

bool equal_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Out-of-range rows clamp: 0 or a negative row gives Courier (row 1), and 20 gives Symbol (row
// 14).
const font_info& standard_font(int row) {
  return k_rows[static_cast<std::size_t>(std::clamp(row, 1, k_standard_font_count) - 1)];
}

// Face names compare as fontconfig compares families, blanks and case
// aside: "TimesNewRoman" and " Symbol" name the faces the other outputs
// draw for them.
bool same_family(std::string_view a, std::string_view b) {
  // Yields the next non-blank character, lowered, or -1 at the end. The cast to unsigned char
  // keeps bytes above 127 non-negative, so they can't be taken for the end.
  auto next = [](std::string_view s, std::size_t& i) {
    while (i < s.size() && s[i] == ' ') ++i;
    return i < s.size() ? static_cast<unsigned char>(ascii_lower(s[i++])) : -1;
  };
  std::size_t i = 0, j = 0;
  // Both names advance one significant character at a time; they match only when both run out on
  // the same step, as with "Times New Roman" and "timesnewroman".
  for (;;) {
    const int x = next(a, i), y = next(b, j);
    if (x != y) return false;
    if (x < 0) return true;
  }
}

std::optional<int> TryFindStandardFont(std::string_view name) {
  for (int i = 0; i < k_standard_font_count; ++i)
    if (same_family(k_rows[i].name, name)) return i + 1;
  return std::nullopt;
}

int FindStandardFont(std::string_view name, bool variable_default) {
  return TryFindStandardFont(name).value_or(variable_default ? k_helvetica_row : k_courier_row);
}

std::optional<std::int32_t> standard_char_width(const font_info& row, char32_t ch) {
  if (row.per_character) {
    // Symbol: the low byte by code; codes outside the table take index 45.
    const unsigned code = ch <= 0xFFFF ? ch & 0xFF : 0;
    std::size_t index = 45;
    // Codes 32-126 fill indices 0-94 and codes 160-254 fill 95-189 (200 gives 135); 0-31, 127-159
    // and 255 keep index 45.
    if (code >= 32 && code <= 126) index = code - 32;
    else if (code >= 160 && code <= 254) index = code - 65;
    return k_symbol_widths[index];
  }
  if (row.runs.empty()) return row.average_width;
  // The binary search needs the runs in ascending code order. A code between two entries gives
  // nullopt, not a neighbour's width.
  auto it = std::lower_bound(row.runs.begin(), row.runs.end(), ch,
                             [](const std_width_entry& e, char32_t c) { return e.code < c; });
  if (it == row.runs.end() || it->code != ch) return std::nullopt;
  return it->width;
}

std::optional<std::string_view> face_alias(std::string_view face) {
  for (const auto& a : k_aliases)
    if (same_family(a.face, face)) return a.target;
  return std::nullopt;
}

bool is_alias_of(std::string_view face, std::string_view target) {
  for (const auto& a : k_aliases)
    if (same_family(a.face, face) && equal_ignore_case(a.target, target)) return true;
  return false;
}

std::optional<std::uint8_t> cp1252_byte(char32_t ch) {
  // ASCII and 0xA0-0xFF share their byte values with Unicode.
  if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF)) return static_cast<std::uint8_t>(ch);
  // Without this check, U+FFFD would match the first unassigned slot and return 0x81.
  if (ch == 0xFFFD) return std::nullopt;
  for (std::size_t i = 0; i < k_cp1252_high.size(); ++i)
    if (k_cp1252_high[i] == ch) return static_cast<std::uint8_t>(0x80 + i);
  return std::nullopt;
}

char16_t cp1252_char(std::uint8_t byte) {
  // Only 0x80-0x9F need the table; every other byte is its own code point.
  return byte >= 0x80 && byte < 0xA0 ? k_cp1252_high[byte - 0x80] : char16_t(byte);
}

bool in_win_ansi(char32_t ch) {
  if (ch >= 32 && ch <= 126) return true;
  const auto b = cp1252_byte(ch);
  // Control characters and 0x7F have a byte but fail both tests, so they are never counted as
  // WinAnsi.
  return b && *b >= 128;
}

std::optional<std::uint8_t> zapf_code(char32_t ch) {
  for (const auto& e : k_zapf_codes)
    if (e.unicode == ch) return static_cast<std::uint8_t>(e.code);
  return std::nullopt;
}

std::span<const zapf_code_entry> zapf_code_table() { return k_zapf_codes; }

bool is_combining(char32_t ch) {
  return (ch >= 0x0300 && ch <= 0x036F) || (ch >= 0x0483 && ch <= 0x0489) ||
         (ch >= 0x0591 && ch <= 0x05BD) || (ch >= 0x064B && ch <= 0x065F) ||
         (ch >= 0x1AB0 && ch <= 0x1AFF) || (ch >= 0x1DC0 && ch <= 0x1DFF) ||
         (ch >= 0x20D0 && ch <= 0x20FF) || (ch >= 0xFE20 && ch <= 0xFE2F);
}

}  // namespace tessara::output
