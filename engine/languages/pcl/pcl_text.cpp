/*
 * Turns bytes printed under a PCL symbol set into UTF-8 text, and filters text for markup and
 * attribute values. SymbolSetTable gives each set index its designation, its code pages, what byte
 * 127 prints, whether bytes 128-159 are dropped, how controls print and which mapping map_byte
 * applies. MapPclText picks the entry, treats the pass-through set and two-byte text apart, and
 * otherwise maps byte by byte; anything still a control becomes a space before it is appended.
 * EscapePclMarkupText and SafePclAttributeValue work independently of the mapping.
 */
#include "engine/languages/pcl/pcl_text.h"

#include "engine/input/charset.h"
#include "engine/input/charset_codepage.h"

namespace tessara::pcl {
namespace {

#include "engine/languages/pcl/data/pcl_symbol_tables.inc"

using M = symbol_mapping;
// Candidate values for the char127 column, the character byte 127 prints in each set.
constexpr char16_t kShade = 0x2592, kHouse = 0x2302, kBlock = 0x2588, kSpace = 0x20;

}  // namespace

// Indexed by the numbers DesignatedSymbolSet returns, so its order must match kDesignations. The
// columns are: the designation number and letter, the first and second code page (-1 for none),
// the char127 value, whether C1 bytes are dropped, the control mode (0 hidden or a space, 1
// k_cp437_controls, 2 a space, 3 passed on to the mapping) and the mapping.
const symbol_set_entry SymbolSetTable[kSymbolSetCount] = {
    {8, 'U', -1, -1, kShade, true, 0, M::roman8},             // 0 Roman-8
    {8, 'M', -1, -1, kShade, true, 0, M::table},              // 1 Math-8
    {10, 'U', 437, 437, kHouse, false, 1, M::code_page},      // 2 PC-8
    {1, 'G', -1, -1, kSpace, false, 0, M::table},             // 3 ISO 646 German
    {0, 'U', 0, 0, kSpace, false, 0, M::code_page},           // 4 ASCII
    {0, 'N', 28591, 28591, kShade, true, 0, M::code_page},    // 5 ISO 8859-1
    {0, 'O', -1, -1, kBlock, false, 0, M::ocr_a},             // 6 OCR-A
    {1, 'O', -1, -1, kBlock, false, 0, M::ocr_b},             // 7 OCR-B
    {1, 'E', -1, -1, kSpace, false, 0, M::table},             // 8 ISO 646 UK
    {1, 'U', -1, -1, kShade, true, 0, M::legal},              // 9 Legal
    {19, 'U', 1252, 1252, kShade, false, 2, M::code_page},    // 10 Windows Latin 1
    {2, 'N', 28592, 28592, kShade, true, 0, M::code_page},    // 11 ISO 8859-2
    {5, 'N', 28599, 28599, kShade, true, 0, M::code_page},    // 12 ISO 8859-9
    {5, 'T', 1254, 1254, kShade, false, 2, M::code_page},     // 13 Windows Turkish
    {5, 'M', -1, -1, kSpace, true, 0, M::table},              // 14 PS Math
    {6, 'J', -1, -1, kSpace, false, 0, M::table},             // 15 Microsoft Publishing
    {6, 'N', -1, -1, kShade, true, 0, M::table},              // 16 ISO 8859-10
    {6, 'M', -1, -1, kSpace, true, 0, M::table},              // 17 Ventura Math
    {7, 'J', -1, -1, kShade, true, 0, M::table},              // 18 Desktop
    {9, 'U', 1252, 1252, kShade, false, 2, M::rule_9u},       // 19 Windows 3.0 Latin 1
    {9, 'T', -1, -1, kHouse, false, 1, M::table},             // 20 PC Turkish
    {9, 'E', 1250, 1250, kShade, false, 2, M::code_page},     // 21 Windows Latin 2
    {9, 'J', -1, -1, kShade, true, 3, M::pc1004},             // 22 PC-1004
    {9, 'L', -1, -1, kSpace, false, 1, M::code_page},         // 23
    {10, 'J', -1, -1, kSpace, true, 0, M::roman8},            // 24 PS Text
    {10, 'L', -1, -1, kSpace, false, 0, M::table},            // 25 ITC Zapf Dingbats
    {11, 'U', -1, -1, kHouse, false, 1, M::table},            // 26 PC-8 Danish/Norwegian
    {11, 'L', -1, -1, kSpace, false, 0, M::code_page},        // 27
    {12, 'U', 850, 850, kHouse, false, 1, M::code_page},      // 28 PC-850
    {12, 'J', -1, -1, kSpace, false, 2, M::table},            // 29 Macintosh
    {12, 'L', -1, -1, kSpace, false, 0, M::code_page},        // 30
    {13, 'J', -1, -1, kSpace, true, 0, M::roman8},            // 31 Ventura International
    {13, 'L', -1, -1, kSpace, false, 0, M::code_page},        // 32
    {14, 'J', -1, -1, kSpace, true, 0, M::ventura_us},        // 33 Ventura US
    {15, 'U', -1, -1, kShade, true, 0, M::table},             // 34 Pi font
    {17, 'U', 852, 852, kHouse, false, 1, M::code_page},      // 35 PC-852
    {19, 'L', 1257, 1257, kShade, false, 2, M::rule_19l},     // 36 Windows Baltic
    {19, 'M', -1, -1, kSpace, true, 0, M::symbol},            // 37 Symbol
    {26, 'U', 775, 775, kHouse, false, 1, M::code_page},      // 38 PC-775
    {579, 'L', -1, -1, kSpace, false, 0, M::byte_as_code_point},  // 39 Wingdings
    {0, 'Y', -1, -1, kSpace, false, 0, M::code_page},         // 40 barcode 3 of 9
    {8, 'Y', -1, -1, kSpace, false, 0, M::code_page},         // 41 barcode EAN/UPC
    {15, 'Y', -1, -1, kSpace, false, 0, M::code_page},        // 42 barcode POSTNET
    {0, 'B', -1, -1, kShade, false, 0, M::table},             // 43 Line Draw
    {18, 'C', 20936, 936, kShade, false, 0, M::two_byte},     // 44 Chinese simplified
    {18, 'T', 950, 950, kShade, false, 0, M::two_byte},       // 45 Chinese traditional
    {2, 'K', -1, -1, kSpace, false, 0, M::micr},              // 46 MICR
    {0, 'Q', -1, -1, kSpace, false, 0, M::micr},              // 47 MICR
    {8, 'Q', 0, 0, 0, false, 0, M::unchanged},                // 48 text unchanged
};

namespace {

void put(std::string& out, char32_t c) { input::append_utf8(out, c); }

// Tries code_page1 then code_page2, skipping negative numbers and pages that get does not return,
// and falls back to 1252. The result is nullptr only if 1252 is missing as well.
const input::code_page_table* page_of(const symbol_set_entry& e) {
  for (int cp : {e.code_page1, e.code_page2})
    if (cp >= 0)
      if (const auto* t = input::code_page_table::get(cp)) return t;
  return input::code_page_table::get(1252);
}

// With no table, ASCII bytes stay and high bytes become spaces. A replacement character, C0
// control, DEL or C1 control that the table yields also becomes a space.
char32_t through_page(const symbol_set_entry& e, unsigned char b) {
  const auto* t = page_of(e);
  if (t == nullptr) return b < 0x80 ? b : 0x20;
  const char32_t c = t->byte_char(b);
  return (c == 0xFFFD || c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) ? 0x20 : c;
}

// Line Draw: the line and corner pieces on the letters that terminals
// draw boxes with; bytes 33 to 94 stay as they are.
constexpr char16_t k_line_draw[] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,  // 0x5F-0x69
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD,          // 0x6A-0x73
    0x251C, 0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,  // 0x74-0x7E
};
// The table covers 0x5F to 0x7E exactly, so from_table leaves every other byte unchanged.
constexpr unsigned k_line_draw_first = 0x5F;

// ITC Zapf Dingbats: the Dingbats block follows the set's order, and the
// set's characters that Unicode had elsewhere stand at its gaps.
char32_t zapf_dingbat(unsigned char b) {
  // The listed bytes are settled first and never reach the range offsets below.
  switch (b) {
    case 0x25: return 0x260E;
    case 0x2A: return 0x261B;
    case 0x2B: return 0x261E;
    case 0x48: return 0x2605;
    case 0x6C: return 0x25CF;
    case 0x6E: return 0x25A0;
    case 0x73: return 0x25B2;
    case 0x74: return 0x25BC;
    case 0x75: return 0x25C6;
    case 0x77: return 0x25D7;
    case 0xA8: return 0x2663;
    case 0xA9: return 0x2666;
    case 0xAA: return 0x2665;
    case 0xAB: return 0x2660;
    case 0xD5: return 0x2192;
    case 0xD6: return 0x2194;
    case 0xD7: return 0x2195;
    default: break;
  }
  // Each range is a straight offset: 0x21 gives 0x2701, 0x7E gives 0x275E, and 0xB6 gives 0x2776.
  if (b >= 0x21 && b <= 0x7E) return 0x2700 + (b - 0x20);
  if (b >= 0x80 && b <= 0x8D) return 0x2768 + (b - 0x80);
  if (b >= 0xA1 && b <= 0xA7) return 0x2761 + (b - 0xA1);
  if (b >= 0xAC && b <= 0xB5) return 0x2460 + (b - 0xAC);
  if (b >= 0xB6 && b <= 0xD4) return 0x2776 + (b - 0xB6);
  if (b >= 0xD8 && b <= 0xEF) return 0x2798 + (b - 0xD8);
  if (b >= 0xF1 && b <= 0xFE) return 0x27B1 + (b - 0xF1);
  // Bytes in no range, such as 0x20, 0xF0 and the controls, come back as their own code point.
  return b;
}

// Wingdings: the symbols Unicode has for the face's characters, so that
// they print without the face; bytes not listed stay as they are.
char32_t wingding(unsigned char b) {
  // Each listed byte maps to one fixed code point, and the ranges after the switch cover
  // consecutive runs.
  switch (b) {
    case 0x22: return 0x2702;
    case 0x23: return 0x2701;
    case 0x80: return 0x24EA;
    case 0x8B: return 0x24FF;
    case 0x28: return 0x260E;
    case 0x29: return 0x2706;
    case 0x2A: return 0x2709;
    case 0x36: return 0x231B;
    case 0x37: return 0x2328;
    case 0x3E: return 0x2707;
    case 0x3F: return 0x270D;
    case 0x41: return 0x270C;
    case 0x45: return 0x261C;
    case 0x46: return 0x261E;
    case 0x47: return 0x261D;
    case 0x48: return 0x261F;
    case 0x4A: return 0x263A;
    case 0x4C: return 0x2639;
    case 0x4E: return 0x2620;
    case 0x51: return 0x2708;
    case 0x52: return 0x263C;
    case 0x54: return 0x2744;
    case 0x56: return 0x271E;
    case 0x58: return 0x2720;
    case 0x59: return 0x2721;
    case 0x5A: return 0x262A;
    case 0x5B: return 0x262F;
    case 0x5C: return 0x0950;
    case 0x5D: return 0x2638;
    case 0x6C: return 0x25CF;
    case 0x6D: return 0x274D;
    case 0x6E: return 0x25A0;
    case 0x6F: return 0x25A1;
    case 0x71: return 0x2751;
    case 0x72: return 0x2752;
    case 0x74: return 0x29EB;
    case 0x75: return 0x25C6;
    case 0x76: return 0x2756;
    case 0x78: return 0x2327;
    case 0x7A: return 0x2318;
    case 0x7B: return 0x2740;
    case 0x7C: return 0x273F;
    case 0x7D: return 0x275D;
    case 0x7E: return 0x275E;
    case 0x9F: return 0x2022;
    case 0xA1: return 0x25CB;
    case 0xA4: return 0x25C9;
    case 0xA8: return 0x25FB;
    case 0xAA: return 0x2726;
    case 0xAB: return 0x2605;
    case 0xAC: return 0x2736;
    case 0xAD: return 0x2734;
    case 0xAE: return 0x2739;
    case 0xAF: return 0x2735;
    case 0xB1: return 0x2316;
    case 0xB2: return 0x27E1;
    case 0xB3: return 0x2311;
    case 0xB5: return 0x272A;
    case 0xB6: return 0x2730;
    case 0xD5: return 0x232B;
    case 0xD6: return 0x2326;
    case 0xE8: return 0x2794;
    case 0xEF: return 0x21E6;
    case 0xF0: return 0x21E8;
    case 0xF1: return 0x21E7;
    case 0xF2: return 0x21E9;
    case 0xF3: return 0x2B04;
    case 0xF4: return 0x21F3;
    case 0xFB: return 0x2717;
    case 0xFC: return 0x2714;
    case 0xFD: return 0x2612;
    case 0xFE: return 0x2611;
    default: break;
  }
  // For example, 0x5E gives 0x2648 and 0x69 gives 0x2653; 0x80 and 0x8B are taken by the switch,
  // between the two digit runs.
  if (b >= 0x5E && b <= 0x69) return 0x2648 + (b - 0x5E);  // the zodiac
  if (b >= 0x81 && b <= 0x8A) return 0x2460 + (b - 0x81);  // circled digits 1 to 10
  if (b >= 0x8C && b <= 0x95) return 0x2776 + (b - 0x8C);  // the same, negative
  return b;
}

// Bytes outside first to first + N - 1 keep their own value. The b >= first test comes first, so b
// - first cannot wrap.
template <std::size_t N>
char32_t from_table(const char16_t (&table)[N], unsigned first, unsigned char b) {
  return (b >= first && b - first < N) ? table[b - first] : b;
}

// The charted sets have no character beyond their chart: such a byte
// spaces as the chart's empty positions do.
template <std::size_t N>
char32_t from_chart(const char16_t (&table)[N], unsigned first, unsigned char b) {
  return (b >= first && b - first < N) ? table[b - first] : kSpace;
}

// Receives every byte MapPclText has not already settled: 1-126 and 128-255, less C1 bytes for
// sets that drop them, and controls only when control_mode is 3. index picks among sets that share
// a mapping, and a result of 0 makes the caller drop the byte.
char32_t map_byte(const symbol_set_entry& e, std::int32_t index, unsigned char b, bool show_controls) {
  switch (e.mapping) {
    case M::code_page:
    // A two-byte set reaches this point only when its text did not begin with a high byte, and
    // then it is mapped one byte at a time.
    case M::two_byte: return through_page(e, b);
    case M::roman8:
      // Below 160 the byte stays, except the apostrophe and grave bytes, which become U+2019 and
      // U+2018. PS Text and Ventura International use their own high tables.
      if (b < 160) return b == 0x27 ? 0x2019 : b == 0x60 ? 0x2018 : b;
      if (index == 24) return from_table(k_ps_text_high, k_ps_text_high_first, b);
      if (index == 31) return from_chart(k_ventura_intl_high, k_ventura_intl_high_first, b);
      return from_table(k_roman8_high, k_roman8_high_first, b);
    // The sets are told apart by index. Charted sets print a space outside their chart, the others
    // keep the byte, and an index with no case keeps it too.
    case M::table:
      switch (index) {
        case 3: return from_table(k_iso646_german, k_iso646_german_first, b);
        case 14: return from_table(k_ps_math, k_ps_math_first, b);
        case 1: return from_chart(k_math8, k_math8_first, b);
        case 15: return from_chart(k_ms_publishing, k_ms_publishing_first, b);
        case 17: return from_chart(k_ventura_math, k_ventura_math_first, b);
        case 18: return from_chart(k_desktop, k_desktop_first, b);
        case 34: return from_chart(k_pi_font, k_pi_font_first, b);
        case 8: return from_table(k_iso646_uk, k_iso646_uk_first, b);
        case 16: return from_table(k_iso8859_10_high, k_iso8859_10_high_first, b);
        case 20: return from_table(k_pc_turkish_high, k_pc_turkish_high_first, b);
        case 26: return from_table(k_pc8_dn_high, k_pc8_dn_high_first, b);
        case 29: return from_table(k_macintosh_high, k_macintosh_high_first, b);
        case 25: return zapf_dingbat(b);
        case 43: return from_table(k_line_draw, k_line_draw_first, b);
        default: return b;
      }
    case M::ocr_a:
      if (b == 0x5F) return 0x2442;
      if (b == 0x60) return 0x2441;
      if (b == 0x7E) return 0x2440;
      // Controls reach this point only under control mode 3; they become a space when shown and
      // are dropped (0) otherwise.
      return b >= 32 ? b : (show_controls ? 0x20 : 0);
    case M::ocr_b:
      switch (b) {
        // Bytes 96 and 126 print blank, each listed high byte takes a fixed code point, and every
        // other byte stays.
        case 96: case 126: return 0x20;
        case 168: return 0xB4; case 169: return 0x60; case 170: return 0x2C6; case 171: return 0xA8;
        case 172: return 0x2DC; case 173: return 0xB8; case 182: return 0xD1; case 186: return 0xA4;
        case 187: return 0xA3; case 188: return 0xA5; case 189: return 0xA7; case 201: return 0x132;
        case 208: return 0xC5; case 210: return 0xD8; case 211: return 0xC6; case 212: return 0xE5;
        case 214: return 0xF8; case 215: return 0xE6; case 216: return 0xC4; case 218: return 0xD6;
        case 219: return 0xDC; case 222: return 0xDF; case 233: return 0x133;
        default: return b;
      }
    // Nine ASCII positions are replaced, and every byte from 160 up prints as a space; bytes
    // 128-159 never arrive, because this entry drops C1.
    case M::legal:
      switch (b) {
        case 60: return 0x2017; case 62: return 0xA2; case 92: return 0xAE; case 94: return 0xA9;
        case 96: return 0xB0; case 123: return 0xA7; case 124: return 0xB6; case 125: return 0x2020;
        case 126: return 0x2122;
        default: return b >= 160 ? 0x20 : b;
      }
    case M::rule_9u:
      // Turns most of 0x81-0x9F into spaces before the 1252 lookup, so only 0x80, 0x91 and 0x92 of
      // that range reach the page.
      if ((b >= 0x81 && b <= 0x90) || (b >= 0x93 && b <= 0x9F)) return 0x20;
      return through_page(e, b);
    case M::pc1004:
      // PC-1004 is the only entry with control mode 3, so its control bytes arrive here. Seven of
      // them take fixed code points, and the rest become spaces. From 32 up, page_of falls back to
      // 1252 because both of the entry's pages are -1.
      switch (b) {
        case 4: return 0x2C9; case 5: return 0x2D8; case 6: return 0x2D9; case 8: return 0xB7;
        case 10: return 0x2DD; case 11: return 0x2DB; case 12: return 0x2C7;
        default: return b >= 32 ? through_page(e, b) : 0x20;
      }
    case M::ventura_us:
      switch (b) {
        case 39: return 0x2019; case 96: return 0x2018; case 160: return 0x201E; case 168: return 0xA9;
        case 169: return 0xAE; case 170: return 0x2122; case 176: return 0x2030; case 177: return 0x201C;
        case 178: return 0x201D; case 179: return 0xB0; case 189: return 0xA7; case 191: return 0xA2;
        case 242: return 0xB6; case 243: return 0x2020; case 244: return 0x2021; case 245: return 0x2014;
        case 246: return 0x2013; case 252: return 0x2022; case 255: return 0x2026;
        // Every unlisted byte above 126 prints as a space.
        default: return b > 126 ? 0x20 : b;
      }
    case M::rule_19l:
      // Bytes 161 and 165 print blank; every other byte goes through code page 1257.
      return (b == 161 || b == 165) ? 0x20 : through_page(e, b);
    case M::symbol:
      // Bytes 160 and 255 print blank and 240 becomes U+20AC; every other byte is its own code
      // point.
      if (b == 160 || b == 255) return 0x20;
      return b == 240 ? 0x20AC : b;
    case M::byte_as_code_point: return wingding(b);
    case M::unchanged: return b;
    case M::micr:
      // Indexes 46 and 47 put the same two code points on different bytes: ':' and ';' for 46, 'C'
      // and 'A' for 47.
      if (index == 46) return b == 0x3A ? 0x2448 : b == 0x3B ? 0x2446 : b;
      return b == 'A' ? 0x2446 : b == 'C' ? 0x2448 : b;
  }
  // Reached only for a mapping value that the switch does not list.
  return b;
}

// A code point from the stream that is still a C0/C1 control, DEL or the
// markup's tag marker is never passed on.
bool passes(char32_t c) { return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0); }

}  // namespace

std::string MapPclText(std::string_view bytes, std::int32_t index, bool show_controls) {
  // An index out of range falls back to Roman-8.
  if (index < 0 || index >= kSymbolSetCount) index = 0;
  const symbol_set_entry& e = SymbolSetTable[index];
  std::string out;
  // The bytes are copied raw, not re-encoded as UTF-8: only bytes below 0x20 and DEL are removed,
  // and bytes 128-255 pass unchanged.
  if (index == 48) {
    // Passed through, less what could act as markup control.
    for (char c : bytes)
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    return out;
  }
  // The first byte alone decides the route, so text that opens with an ASCII byte is mapped singly
  // below, even when later bytes are lead bytes.
  if (e.mapping == M::two_byte && !bytes.empty() && static_cast<unsigned char>(bytes[0]) >= 128) {
    const auto* t = page_of(e);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      char32_t c = 0x20;
      // ++i consumes the trail byte. A lead byte at the very end, or any byte on a page that is
      // not double-byte, is looked up on its own.
      if (t != nullptr && t->double_byte() && t->is_lead(b) && i + 1 < bytes.size()) {
        c = t->pair_char(b, static_cast<unsigned char>(bytes[++i]));
      } else if (t != nullptr) {
        c = t->byte_char(b);
      }
      // A pair that cannot be decoded, or one that yields a control, becomes a single space.
      if (c == 0xFFFD || !passes(c)) c = 0x20;
      put(out, c);
    }
    return out;
  }
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    char32_t c;
    if (b == 127) {
      // Byte 127 prints the entry's char127, and is dropped when that value is 0.
      c = e.char127;
      if (c == 0) continue;
    } else if (b == 0) {
      // NUL always prints a space, whatever the control mode.
      c = 0x20;
    } else if (b < 32 && e.control_mode != 3) {
      if (e.control_mode == 0) {
        if (!show_controls) continue;
        c = 0x20;
      } else {
        c = e.control_mode == 1 ? k_cp437_controls[b] : 0x20;
      }
    } else if (e.c1_dropped && b >= 128 && b <= 159) {
      continue;
    } else {
      c = map_byte(e, index, b, show_controls);
      if (c == 0) continue;
    }
    // Catches code points from a table or page that are still controls, so that none reaches the
    // output.
    if (!passes(c)) c = 0x20;
    put(out, c);
  }
  return out;
}

// Replaces the five markup-significant characters with entities and drops controls and DEL. Bytes
// from 0x80 up are copied unchanged, so UTF-8 input stays UTF-8.
std::string EscapePclMarkupText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if (b >= 0x20 && b != 0x7F) out += ch;
        break;
    }
  }
  return out;
}

std::string SafePclAttributeValue(std::string_view s, std::size_t max_length) {
  std::string out;
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    // Unlike EscapePclMarkupText, quotes, the backtick and the markup characters are removed
    // instead of escaped.
    if (b < 0x20 || b == 0x7F || ch == '"' || ch == '\'' || ch == '`' || ch == '<' || ch == '>' || ch == '&')
      continue;
    out += ch;
  }
  if (out.size() > max_length) {
    std::size_t cut = max_length;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace tessara::pcl
