// Built-in character tables, used when no `.uni` file of the same name lies
// in the table folder (a file there always wins: the tables are the user's).
//
// MARC-8 sets are keyed as the decoders look them up: G0 bytes plus 0x80
// (a 94-character set may be designated to either half), diacritics of
// "usmarc.uni" as byte * 256 + 0x20.
#include <array>
#include <string>

#include "engine/input/charset.h"
#include "engine/input/charset_codepage.h"
#include "engine/input/charset_uni.h"

namespace tessara::input {

namespace {

struct code_value {
  std::uint16_t code;
  char32_t value;
};

// Library of Congress, "MARC 21 Specifications for Record Structure,
// Character Sets, and Exchange Media", code table Extended Latin (ANSEL),
// ISO-IR 231: the spacing graphic characters 0xA1-0xC8.
constexpr code_value ansel_graphics[] = {
    {0x88, 0x0098}, {0x89, 0x009C}, {0x8D, 0x200D}, {0x8E, 0x200C},
    {0xA1, 0x0141}, {0xA2, 0x00D8}, {0xA3, 0x0110}, {0xA4, 0x00DE}, {0xA5, 0x00C6}, {0xA6, 0x0152},
    {0xA7, 0x02B9}, {0xA8, 0x00B7}, {0xA9, 0x266D}, {0xAA, 0x00AE}, {0xAB, 0x00B1}, {0xAC, 0x01A0},
    {0xAD, 0x01AF}, {0xAE, 0x02BC}, {0xB0, 0x02BB}, {0xB1, 0x0142}, {0xB2, 0x00F8}, {0xB3, 0x0111},
    {0xB4, 0x00FE}, {0xB5, 0x00E6}, {0xB6, 0x0153}, {0xB7, 0x02BA}, {0xB8, 0x0131}, {0xB9, 0x00A3},
    {0xBA, 0x00F0}, {0xBC, 0x01A1}, {0xBD, 0x01B0}, {0xC0, 0x00B0}, {0xC1, 0x2113}, {0xC2, 0x2117},
    {0xC3, 0x00A9}, {0xC4, 0x266F}, {0xC5, 0x00BF}, {0xC6, 0x00A1}, {0xC7, 0x00DF}, {0xC8, 0x20AC},
};

// The same code table: the combining diacritics 0xE0-0xFE (written before
// their base character in MARC-8).
constexpr code_value ansel_diacritics[] = {
    {0xE0, 0x0309}, {0xE1, 0x0300}, {0xE2, 0x0301}, {0xE3, 0x0302}, {0xE4, 0x0303}, {0xE5, 0x0304},
    {0xE6, 0x0306}, {0xE7, 0x0307}, {0xE8, 0x0308}, {0xE9, 0x030C}, {0xEA, 0x030A}, {0xEB, 0xFE20},
    {0xEC, 0xFE21}, {0xED, 0x0315}, {0xEE, 0x030B}, {0xEF, 0x0310}, {0xF0, 0x0327}, {0xF1, 0x0328},
    {0xF2, 0x0323}, {0xF3, 0x0324}, {0xF4, 0x0325}, {0xF5, 0x0333}, {0xF6, 0x0332}, {0xF7, 0x0326},
    {0xF8, 0x031C}, {0xF9, 0x032E}, {0xFA, 0xFE22}, {0xFB, 0xFE23}, {0xFE, 0x0313},
};

// LoC code table Greek Symbols (ESC g): alpha, beta, gamma at 0x61-0x63.
constexpr code_value ansel_greek_symbols[] = {{0xE1, 0x03B1}, {0xE2, 0x03B2}, {0xE3, 0x03B3}};

// LoC code table Subscripts (ESC b).
constexpr code_value ansel_subscripts[] = {
    {0xA8, 0x208D}, {0xA9, 0x208E}, {0xAB, 0x208A}, {0xAD, 0x208B}, {0xB0, 0x2080}, {0xB1, 0x2081},
    {0xB2, 0x2082}, {0xB3, 0x2083}, {0xB4, 0x2084}, {0xB5, 0x2085}, {0xB6, 0x2086}, {0xB7, 0x2087},
    {0xB8, 0x2088}, {0xB9, 0x2089},
};

// LoC code table Superscripts (ESC p).
constexpr code_value ansel_superscripts[] = {
    {0xA8, 0x207D}, {0xA9, 0x207E}, {0xAB, 0x207A}, {0xAD, 0x207B}, {0xB0, 0x2070}, {0xB1, 0x00B9},
    {0xB2, 0x00B2}, {0xB3, 0x00B3}, {0xB4, 0x2074}, {0xB5, 0x2075}, {0xB6, 0x2076}, {0xB7, 0x2077},
    {0xB8, 0x2078}, {0xB9, 0x2079},
};

template <std::size_t N>
void add_all(uni_table& t, const code_value (&values)[N], int shift = 0, int low = 0) {
  for (const auto& v : values) t.add(v.code << shift | low, v.value);
}

// Digits and punctuation 0x21-0x3F that the MARC-8 basic Cyrillic and
// Hebrew sets share with ASCII.
void add_ascii_punctuation(uni_table& t) {
  for (int b = 0x21; b <= 0x3F; ++b) t.add(b + 0x80, static_cast<char32_t>(b));
}

// The letters of a 94-character set that follow, byte for byte, the upper
// half of a code page (their common ISO 2022 ancestor).
void add_from_code_page(uni_table& t, int code_page, int first, int last) {
  const code_page_table* cp = code_page_table::get(code_page);
  if (cp == nullptr) return;
  for (int b = first; b <= last; ++b) {
    char32_t c = cp->byte_char(static_cast<unsigned char>(b + 0x80));
    if (c != replacement_char && c != no_char && c >= 0xA0) t.add(b + 0x80, c);
  }
}

}  // namespace

std::optional<uni_table> builtin_uni_table(std::string_view name) {
  uni_table t;
  if (name == "usmarc.uni") {
    add_all(t, ansel_graphics);
    add_all(t, ansel_diacritics, 8, 0x20);
    return t;
  }
  if (name == "ansel_greek.uni") {
    add_all(t, ansel_greek_symbols);
    return t;
  }
  if (name == "ansel_subscript.uni") {
    add_all(t, ansel_subscripts);
    return t;
  }
  if (name == "ansel_superscript.uni") {
    add_all(t, ansel_superscripts);
    return t;
  }
  if (name == "ansel_cyrillic.uni") {
    // LoC code table Basic Cyrillic (ESC ( N, ISO-IR 111): the letters
    // 0x40-0x7E lie as in the upper half of KOI8-R (lower case, then upper).
    add_ascii_punctuation(t);
    add_from_code_page(t, 20866, 0x40, 0x7E);
    return t;
  }
  if (name == "ansel_hebrew.uni") {
    // LoC code table Basic Hebrew (ESC ( 2), letters only: alef to tav at
    // 0x60-0x7A, in the order of ISO 8859-8 0xE0-0xFA.
    add_ascii_punctuation(t);
    add_from_code_page(t, 28598, 0x60, 0x7A);
    return t;
  }
  if (name == "ansel_arabic.uni") {
    // LoC code table Basic Arabic (ESC ( 3, ASMO 449 / ISO-IR 89): the
    // letters and vowel marks lie as in ISO 8859-6 0xC1-0xF2.
    // Arabic comma, semicolon and question mark first: the first entry of a
    // code wins.
    t.add(0xAC, 0x060C);
    t.add(0xBB, 0x061B);
    t.add(0xBF, 0x061F);
    add_ascii_punctuation(t);
    add_from_code_page(t, 28596, 0x41, 0x72);
    return t;
  }
  // ISO 8859 parts from the system's own tables.
  static constexpr std::pair<std::string_view, int> iso_parts[] = {
      {"i-8859-2.uni", 28592}, {"i-8859-3.uni", 28593}, {"i-8859-4.uni", 28594},
      {"i-8859-5.uni", 28595}, {"i-8859-6.uni", 28596}, {"i-8859-7.uni", 28597},
      {"i-8859-8.uni", 28598}, {"i-8859-9.uni", 28599}, {"i-885915.uni", 28605},
  };
  for (const auto& [file, cp_number] : iso_parts) {
    if (name != file) continue;
    const code_page_table* cp = code_page_table::get(cp_number);
    if (cp == nullptr) return std::nullopt;
    for (int b = 0x80; b <= 0xFF; ++b) {
      char32_t c = cp->byte_char(static_cast<unsigned char>(b));
      if (c != replacement_char) t.add(b, c);
    }
    return t;
  }
  return std::nullopt;
}

}  // namespace tessara::input
