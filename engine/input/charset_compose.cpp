/*
 * Fixed character tables and lookups for the text engine: sorted range lists, base-plus-mark
 * composition and decomposition, spacing diacritic pairs, the Symbol font byte map and ISO 646
 * national variant substitution. Composition checks a small extra list and then binary-searches
 * tables::compositions. Decomposition uses a hash map built from the same table on first use. Keys
 * with no Unicode composition can be given private characters, either from a fixed list in U+E8xx
 * or appended to a process-wide growing list from U+E900 under its mutex, so CharToEntityText can
 * later turn them back into their text.
 */
#include "engine/input/charset_compose.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include "engine/input/charset.h"

namespace tessara::input {

// ---- Range lists ------------------------------------------------------------

void AddToCharRanges(char_range_list& list, char16_t c) {
  // Keeps the list sorted by low and grows a range that c touches. Scanning in order: c just below
  // a range's low lowers that low, c just above a high raises it, and c inside a range returns
  // unchanged. Otherwise a one-character range is inserted before the first range that starts
  // above c, or at the end. Example: with [0x41-0x43], adding 0x44 gives [0x41-0x44], and adding
  // 0x50 appends [0x50-0x50].
  auto& r = list.ranges;
  std::size_t at = r.size();
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (c + 1 == r[i].low) {
      r[i].low = c;
      return;
    }
    if (r[i].high != 0xFFFF && r[i].high + 1 == c) {
      r[i].high = c;
      return;
    }
    if (r[i].low <= c && c <= r[i].high) return;
    if (r[i].low > c) {
      at = i;
      break;
    }
  }
  r.insert(r.begin() + static_cast<std::ptrdiff_t>(at), char_range{c, c});
}

// Needs ranges sorted and not overlapping. lower_bound finds the first range whose high is not
// below c, and c belongs to the list only if it is also at or above that range's low. A null list
// counts as empty.
bool InCharRanges(char32_t c, const char_range_list* list) {
  if (list == nullptr) return false;
  auto it = std::lower_bound(list->ranges.begin(), list->ranges.end(), c,
                             [](const char_range& r, char32_t v) { return r.high < v; });
  return it != list->ranges.end() && c >= it->low;
}

// Built once, on first call, from the generated range table, which must already be sorted for
// InCharRanges to work.
const char_range_list& CombiningMarks() {
  static const char_range_list list{std::vector<char_range>(
      tables::combining_mark_ranges, tables::combining_mark_ranges + tables::combining_mark_range_count)};
  return list;
}

// Kept sorted by low, as InCharRanges requires.
const char_range_list& AboveMarks() {
  static const char_range_list list{{
      {0x0300, 0x0315}, {0x031A, 0x031A}, {0x033D, 0x0344}, {0x0346, 0x0346}, {0x034A, 0x034C},
      {0x0483, 0x0486}, {0x0592, 0x0595}, {0x0597, 0x0599}, {0x059C, 0x05A1}, {0x05A8, 0x05A9},
      {0x05AB, 0x05AC}, {0x05AE, 0x05AF}, {0x05C4, 0x05C4}, {0x0653, 0x0654}, {0x06D6, 0x06DC},
      {0x06DF, 0x06E2}, {0x06E4, 0x06E4}, {0x06E7, 0x06E8}, {0x06EB, 0x06EC}, {0x0730, 0x0730},
      {0x0732, 0x0733}, {0x0735, 0x0736}, {0x073A, 0x073A}, {0x073D, 0x073D}, {0x073F, 0x0741},
      {0x0743, 0x0743}, {0x0745, 0x0745}, {0x0747, 0x0747}, {0x0749, 0x074A}, {0x0951, 0x0951},
      {0x0953, 0x0954}, {0x0F82, 0x0F83}, {0x0F86, 0x0F87}, {0x18A9, 0x18A9}, {0x20D0, 0x20D1},
      {0x20D4, 0x20D7}, {0x20DB, 0x20DC}, {0x20E1, 0x20E1}, {0x302B, 0x302C}, {0xFE20, 0xFE23},
  }};
  return list;
}

// ---- Compositions -----------------------------------------------------------

namespace {

// Base-and-mark pairs that Unicode has no character for, drawn by the
// engine itself. Only these entries of the fixed private list are known;
// other pairs get characters of the growing list.
struct private_entry {
  char16_t c, base, mark;
};
// Each entry is the private character, then the base and mark it stands for; private_text and
// CharByEntityName search it linearly.
constexpr private_entry fixed_private[] = {
    {0xE801, 0x0073, 0x0300},
    {0xE802, 0x0076, 0x0301},
    {0xE803, 0x0071, 0x0303},
};

constexpr char16_t growing_first = 0xE900;
// The growing list hands out characters from U+E900 and stops before U+F000: 0xF000 - 0xE900 =
// 0x700, so at most 1792 entries.
constexpr std::size_t growing_max = 0xF000 - growing_first;

// Entry i stands for U+E900 + i. Entries are only ever appended, so a character keeps its meaning
// for the life of the program.
struct growing_list {
  std::mutex mutex;
  std::vector<std::u16string> entries;
};
growing_list& grown() {
  static growing_list list;
  return list;
}

// Maps each composed character to its table entry; if a composed character appears twice, emplace
// keeps the first.
const std::unordered_map<char16_t, const tables::composition_entry*>& decompositions() {
  static const auto map = [] {
    std::unordered_map<char16_t, const tables::composition_entry*> m;
    for (std::size_t i = 0; i < tables::composition_count; ++i)
      m.emplace(tables::compositions[i].composed, &tables::compositions[i]);
    return m;
  }();
  return map;
}

// Vietnamese letters with a circumflex and a dot below, also composed in the
// order that MARC-8 and typists use (Unicode decomposes them the other way).
constexpr tables::composition_entry extra_compositions[] = {
    {0x1EC6, 0x00CA, 0x0323},
    {0x1EC7, 0x00EA, 0x0323},
    {0x1ED8, 0x00D4, 0x0323},
    {0x1ED9, 0x00F4, 0x0323},
};

// The extra pairs are checked first, linearly. The main table is then binary-searched on (base,
// mark), so it must be sorted by base and then mark. 0xFFFF means no composition.
char16_t composed_of(char16_t base, char16_t mark) {
  for (const auto& e : extra_compositions)
    if (e.base == base && e.mark == mark) return e.composed;
  const auto* first = tables::compositions;
  const auto* last = first + tables::composition_count;
  auto it = std::lower_bound(first, last, std::pair{base, mark}, [](const tables::composition_entry& e, auto key) {
    return e.base != key.first ? e.base < key.first : e.mark < key.second;
  });
  return it != last && it->base == base && it->mark == mark ? it->composed : char16_t{0xFFFF};
}

// Characters with high byte 0xE8 are looked up only in the fixed list; the rest use c - U+E900 as
// the growing-list index. The c >= growing_first test rejects characters below U+E900, whose
// subtraction would wrap. Returns empty when the character is unknown.
std::u16string private_text(char16_t c) {
  if ((c >> 8) == 0xE8) {
    for (const auto& e : fixed_private)
      if (e.c == c) return {e.base, e.mark};
    return {};
  }
  auto& list = grown();
  std::lock_guard lock(list.mutex);
  std::size_t n = static_cast<std::size_t>(c - growing_first);
  if (c >= growing_first && n < list.entries.size()) return list.entries[n];
  return {};
}

}  // namespace

// A private character gives its stored key, with one level of nesting undone: a leading private
// character in the key is replaced by its own text. Example: if U+E901 stands for {U+E900, U+0301}
// and U+E900 for {a, U+0300}, the result is a, U+0300, U+0301. Unknown private characters and all
// others fall through to the decomposition map, and a character with none comes back alone.
std::u16string CharToEntityText(char16_t c) {
  if (c >= 0xE800 && c <= 0xEFFF) {
    std::u16string text = private_text(c);
    if (!text.empty() && text[0] >= 0xE800 && text[0] <= 0xEFFF && text[0] != c)
      text.replace(0, 1, private_text(text[0]));
    if (!text.empty()) return text;
  }
  const auto& map = decompositions();
  auto it = map.find(c);
  if (it != map.end()) return {it->second->base, it->second->mark};
  return std::u16string(1, c);
}

// Tries Unicode composition first, for two-character keys only. With allow_private it then tries a
// fixed private entry, then an existing growing-list entry, and only then appends one. Searching
// before appending keeps one private character per key.
char16_t CharByEntityName(std::u16string_view key, bool allow_private) {
  if (key.size() == 2) {
    char16_t c = composed_of(key[0], key[1]);
    if (c != 0xFFFF) return c;
  }
  if (!allow_private) return 0xFFFF;
  if (key.size() == 2)
    for (const auto& e : fixed_private)
      if (e.base == key[0] && e.mark == key[1]) return e.c;
  auto& list = grown();
  std::lock_guard lock(list.mutex);
  for (std::size_t i = 0; i < list.entries.size(); ++i)
    if (list.entries[i] == key) return static_cast<char16_t>(growing_first + i);
  if (list.entries.size() >= growing_max) return 0xFFFF;  // the private area is used up
  list.entries.emplace_back(key);
  // The new entry's index is size - 1, so the first key ever added gets U+E900.
  return static_cast<char16_t>(growing_first + list.entries.size() - 1);
}

// Scans left to right. When a combining mark composes with the character before it, the pair
// becomes the composite and i stays put, so a following mark can compose with the new character
// too. Example: e, U+0302, U+0323 gives U+00EA, then U+1EC7 through extra_compositions, if the
// table holds the first pair. Starting at 1 returns empty and one-character text unchanged.
std::u16string ComposeCharPairs(std::u16string_view text) {
  std::u16string out(text);
  std::size_t i = 1;
  while (i < out.size()) {
    if (InCharRanges(out[i], &CombiningMarks())) {
      char16_t c = composed_of(out[i - 1], out[i]);
      if (c != 0xFFFF) {
        out[i - 1] = c;
        out.erase(i, 1);
        continue;
      }
    }
    ++i;
  }
  return out;
}

// One table serves both directions, and the first pair in which c appears in either column
// decides. Example: U+0301 also appears as the spacing form of U+0384, but the earlier pair
// {U+0301, U+00B4} matches first, so U+00B4 is returned. Input 0xFFFF is refused up front, since
// it would otherwise match the many pairs that use it for "no spacing form".
char16_t SpacingDiacriticOf(char16_t c) {
  // Combining mark and its spacing form, in the order that decides ties.
  static constexpr std::array<std::pair<char16_t, char16_t>, 38> pairs{{
      {0x0300, 0x0060}, {0x0301, 0x00B4}, {0x0302, 0x02C6}, {0x0303, 0x007E}, {0x0304, 0x02C9},
      {0x0306, 0x02D8}, {0x0307, 0x02D9}, {0x0308, 0x00A8}, {0x0309, 0x02C0}, {0x030A, 0x02DA},
      {0x030B, 0x02DD}, {0x030C, 0x02C7}, {0x0310, 0xFFFF}, {0x0313, 0x02BC}, {0x0315, 0xFFFF},
      {0x031C, 0xFFFF}, {0x0323, 0xFFFF}, {0x0324, 0xFFFF}, {0x0325, 0xFFFF}, {0x0326, 0xFFFF},
      {0x0327, 0x00B8}, {0x0328, 0x02DB}, {0x032E, 0xFFFF}, {0x0332, 0x005F}, {0x0333, 0x2017},
      {0xFE23, 0xFFFF}, {0xFE22, 0xFFFF}, {0xFE21, 0xFFFF}, {0xFE20, 0xFFFF}, {0x0374, 0x0345},
      {0x0384, 0x0301}, {0x1FBD, 0x0313}, {0x1FBF, 0x0313}, {0x1FFE, 0x0314}, {0x203E, 0x0305},
      {0x309B, 0x3099}, {0x309C, 0x309A}, {0x0338, 0x002F},
  }};
  if (c == 0xFFFF) return 0xFFFF;
  for (const auto& [mark, spacing] : pairs) {
    if (spacing == c) return mark;
    if (mark == c) return spacing;
  }
  return 0xFFFF;
}

// ---- Symbol font ------------------------------------------------------------

namespace {

// Adobe's Symbol encoding (the Symbol font's byte to Unicode map, as Adobe
// publishes it in symbol.txt), bytes 0x20-0xFE, with 0xA0 as the euro sign
// and 0x27 as U+220B. 0xFFFF marks bytes the font leaves empty.
constexpr std::array<char16_t, 223> symbol_font = {
    // 0x20
    0x0020, 0x0021, 0x2200, 0x0023, 0x2203, 0x0025, 0x0026, 0x220B,
    0x0028, 0x0029, 0x2217, 0x002B, 0x002C, 0x2212, 0x002E, 0x002F,
    // 0x30
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    // 0x40
    0x2245, 0x0391, 0x0392, 0x03A7, 0x0394, 0x0395, 0x03A6, 0x0393,
    0x0397, 0x0399, 0x03D1, 0x039A, 0x039B, 0x039C, 0x039D, 0x039F,
    // 0x50
    0x03A0, 0x0398, 0x03A1, 0x03A3, 0x03A4, 0x03A5, 0x03C2, 0x03A9,
    0x039E, 0x03A8, 0x0396, 0x005B, 0x2234, 0x005D, 0x22A5, 0x005F,
    // 0x60
    0xF8E5, 0x03B1, 0x03B2, 0x03C7, 0x03B4, 0x03B5, 0x03C6, 0x03B3,
    0x03B7, 0x03B9, 0x03D5, 0x03BA, 0x03BB, 0x03BC, 0x03BD, 0x03BF,
    // 0x70
    0x03C0, 0x03B8, 0x03C1, 0x03C3, 0x03C4, 0x03C5, 0x03D6, 0x03C9,
    0x03BE, 0x03C8, 0x03B6, 0x007B, 0x007C, 0x007D, 0x223C, 0xFFFF,
    // 0x80
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    // 0x90
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    // 0xA0
    0x20AC, 0x03D2, 0x2032, 0x2264, 0x2044, 0x221E, 0x0192, 0x2663,
    0x2666, 0x2665, 0x2660, 0x2194, 0x2190, 0x2191, 0x2192, 0x2193,
    // 0xB0
    0x00B0, 0x00B1, 0x2033, 0x2265, 0x00D7, 0x221D, 0x2202, 0x2022,
    0x00F7, 0x2260, 0x2261, 0x2248, 0x2026, 0xF8E6, 0xF8E7, 0x21B5,
    // 0xC0
    0x2135, 0x2111, 0x211C, 0x2118, 0x2297, 0x2295, 0x2205, 0x2229,
    0x222A, 0x2283, 0x2287, 0x2284, 0x2282, 0x2286, 0x2208, 0x2209,
    // 0xD0
    0x2220, 0x2207, 0xF6DA, 0xF6D9, 0xF6DB, 0x220F, 0x221A, 0x22C5,
    0x00AC, 0x2227, 0x2228, 0x21D4, 0x21D0, 0x21D1, 0x21D2, 0x21D3,
    // 0xE0
    0x25CA, 0x2329, 0xF8E8, 0xF8E9, 0xF8EA, 0x2211, 0xF8EB, 0xF8EC,
    0xF8ED, 0xF8EE, 0xF8EF, 0xF8F0, 0xF8F1, 0xF8F2, 0xF8F3, 0xF8F4,
    // 0xF0
    0xFFFF, 0x232A, 0x222B, 0x2320, 0xF8F5, 0x2321, 0xF8F6, 0xF8F7,
    0xF8F8, 0xF8F9, 0xF8FA, 0xF8FB, 0xF8FC, 0xF8FD, 0xF8FE,
};

// Characters that other fonts use for the same glyphs.
constexpr std::pair<char16_t, int> symbol_aliases[] = {
    {0x220B, 39}, {0x2206, 68}, {0x2126, 87}, {0x2215, 164}, {0x25CA, 224}, {0x3008, 225}, {0x3009, 241},
};

}  // namespace

// Every non-empty byte's character plus the aliases. Inserting through AddToCharRanges keeps the
// list sorted for InCharRanges.
char_range_list SymbolFontRanges() {
  char_range_list list;
  for (char16_t c : symbol_font)
    if (c != 0xFFFF) AddToCharRanges(list, c);
  for (const auto& [c, byte] : symbol_aliases) AddToCharRanges(list, c);
  return list;
}

// Index i of symbol_font is byte i + 32, and the first match wins; aliases are tried afterwards.
// Anything unmapped gives 32, the space byte. That includes 0xFFFF, which would otherwise match
// the empty slots and give 0x7F.
int SymbolFontByteOf(char16_t c) {
  if (c == 0xFFFF) return 32;
  for (std::size_t i = 0; i < symbol_font.size(); ++i)
    if (symbol_font[i] == c) return static_cast<int>(i) + 32;
  for (const auto& [alias, byte] : symbol_aliases)
    if (alias == c) return byte;
  return 32;
}

// ---- National variants ------------------------------------------------------

void ApplyNationalVariant(std::span<char> buffer, int row, int& out_code_page, bool to_oem) {
  // Row 0: the ASCII characters ISO 646 lets a country replace; rows 1-12:
  // what replaces them, in code page 1252 (row 11 in 1250).
  static constexpr unsigned char variants[13][12] = {
      {0x23, 0x40, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60, 0x7B, 0x7C, 0x7D, 0x7E},
      {0xA3, 0x40, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60, 0x7B, 0x7C, 0x7D, 0x7E},
      {0x23, 0x40, 0xC4, 0xD6, 0xC5, 0xDC, 0x5F, 0xE9, 0xE4, 0xF6, 0xE5, 0xFC},
      {0xA3, 0xE0, 0xBA, 0xE7, 0xA7, 0x5E, 0x5F, 0x60, 0xE9, 0xF9, 0xE8, 0xA8},
      {0x23, 0xE0, 0xE2, 0xE7, 0xEA, 0xEE, 0x5F, 0xF4, 0xE9, 0xF9, 0xE8, 0xFB},
      {0x23, 0xA7, 0xC4, 0xD6, 0xDC, 0x5E, 0x5F, 0x60, 0xE4, 0xF6, 0xFC, 0xDF},
      {0xA3, 0xA7, 0xBA, 0xE7, 0xE9, 0x5E, 0x5F, 0xF9, 0xE0, 0xF2, 0xE8, 0xEC},
      {0x23, 0xC9, 0xC4, 0xD6, 0xC5, 0xDC, 0x5F, 0xE9, 0xE4, 0xF6, 0xE5, 0xFC},
      {0xA3, 0xA7, 0xA1, 0xD1, 0xBF, 0x5E, 0x5F, 0x60, 0xBA, 0xF1, 0xE7, 0x7E},
      {0x23, 0x40, 0xC6, 0xD8, 0xC5, 0x5E, 0x5F, 0x60, 0xE6, 0xF8, 0xE5, 0x7E},
      {0xF9, 0xE0, 0xE9, 0xE7, 0xEA, 0xEE, 0xE8, 0xF4, 0xE4, 0xF6, 0xFC, 0xFB},
      {0x23, 0x8E, 0x8A, 0xD0, 0xC6, 0xC8, 0x5F, 0x9E, 0x9A, 0xF0, 0xE6, 0xE8},
      {0x23, 0x40, 0x5B, 0xA5, 0x5D, 0x5E, 0x5F, 0x60, 0x7B, 0x7C, 0x7D, 0x7E},
  };
  // out_code_page is set even when row is out of range and the buffer is left unchanged.
  out_code_page = row == 11 ? 1250 : 1252;
  if (row < 1 || row > 12) return;
  // Each byte equal to a row-0 character is replaced by the same column of the chosen row; any
  // other byte is left as it is.
  for (char& ch : buffer) {
    auto b = static_cast<unsigned char>(ch);
    for (int col = 0; col < 12; ++col) {
      if (variants[0][col] != b) continue;
      char replaced = static_cast<char>(variants[row][col]);
      // The replacement goes through wide text into the OEM page; if that does not give exactly
      // one byte, the code page byte is kept.
      if (to_oem) {
        std::string oem = WideToOem(CodePageToWide(std::string_view(&replaced, 1), out_code_page));
        if (oem.size() == 1) replaced = oem[0];
      }
      ch = replaced;
      break;
    }
  }
}

bool PrivateCharFontCode(char16_t c) { return c >= 0xE8BD && c <= 0xE8C7; }

}  // namespace tessara::input
