/*
 * Converts single characters and byte texts between Unicode and the sets handled by table files
 * rather than code pages: T160E escape sequences, MARC-8 with its leading diacritics, CCCII in raw
 * or digit form, the ISO 8859 part tables and per-job or named tables, with plain numeric
 * identifiers falling back to code pages. DecodeCharInSet is the per-character dispatcher and
 * answers decode_done, decode_more or decode_reject for a byte sequence that grows one byte at a
 * time. DecodeCharInNamedSet picks the G0 or G1 set by the high bit of the first byte and then
 * calls it. named_set_decoder drives that byte by byte and holds an unfinished sequence between
 * calls to decode; DecodeTextInNamedSet uses it only after trying bulk UTF-8 or code-page
 * conversion. Encoding runs the other way through EncodeCharInSet, which splits a character the
 * target lacks into base and marks.
 */
#include "engine/input/charset_sets.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "engine/input/charset_codepage.h"
#include "engine/input/charset_compose.h"
#include "engine/input/charset_internal.h"
#include "engine/input/charset_uni.h"
#include "engine/shell/job_params.h"

namespace tessara::input {

namespace {

// Starts every T160E sequence; it is also the one control byte that named_set_decoder does not
// pass straight through when G0 is T160E.
constexpr unsigned char esc = 0x1B;

// Writes "U+" and then four hex digits, or six above U+FFFF, because the shift then starts at 20.
// For example, 0x20AC gives U+20AC and 0x1F600 gives U+01F600.
std::string format_hex(char32_t c) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s = "U+";
  for (int shift = c > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4) s.push_back(digits[(c >> shift) & 0xF]);
  return s;
}

// Writes upper-case hex pairs separated by single spaces for log lines, so the bytes 0x1B 0x5B
// give "1B 5B"; empty input gives an empty string.
std::string format_bytes(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char b : bytes) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 0xF]);
  }
  return s;
}

// The code page behind an identifier that names no set of its own.
int code_page_of_id(charset_id id) {
  // Identifiers below 0x10000 are code page numbers themselves. The ISO part identifiers that
  // CharsetIdByName builds are multiples of 0x10000 from 0x120000 up, so they never fall in this
  // range.
  if (id >= 0 && id < 0x10000) return id;
  // OEM maps to code page number 1, the same number that OemToWide and WideToOem pass on.
  if (id == charset_oem) return 1;
  if (id == charset_dec) return charset_dec;  // served by the DEC-MCS table
  if (id == charset_ascii) return 20127;
  // -1 means no code page, and every caller tests for a negative number before asking
  // code_page_table::get.
  return -1;
}

// True for the identifiers that CharsetIdByName gives to ISO-8859-2 through -9, which run from
// 0x12 to 0x19 times 0x10000. It is also true for the custom and 8859-15 identifiers, which have
// table files of their own.
bool is_iso_table_id(charset_id id) {
  return (id >= 0x120000 && id <= 0x190000 && (id & 0xFFFF) == 0) || id == charset_custom || id == charset_iso_8859_15;
}

// Reverses that encoding, so 0x150000 gives part 5. The parts 11 and 10 are the numbers that
// iso_table_name turns into the 8859-15 and custom file names.
int iso_part_of_id(charset_id id) {
  if (id == charset_iso_8859_15) return 11;
  if (id == charset_custom) return 10;
  return (id >> 16) - 0x10;
}

}  // namespace

// ---- Names ------------------------------------------------------------------

charset_id CharsetIdByName(std::string_view name_in) {
  std::string name(name_in);
  // Matching ignores ASCII case because the name is upper-cased into a copy first; "iso-8859-3"
  // and "ISO-8859-3" both match.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  if (name == "UTF8") return charset_utf8;
  if (name == "CCCII") return charset_cccii;
  if (name == "T160E") return charset_t160e;
  if (name == "ISO" || name == "ISO-8859-1") return charset_iso;
  if (name == "DEC") return charset_dec;
  if (name == "OEM") return charset_oem;
  if (name == "NONE") return charset_none;
  if (name == "CUSTOM") return charset_custom;
  if (name == "USMARC") return charset_usmarc;
  if (name == "AT386-IE") return charset_at386_ie;
  if (name == "ASCII") return charset_ascii;
  if (name == "ISO-8859-15") return charset_iso_8859_15;
  // Only a single digit from 2 to 9 is accepted here, so ISO-8859-5 gives (0x10 + 5) * 0x10000 =
  // 0x150000. ISO-8859-1 is caught above as charset_iso, and ISO-8859-15 is eleven characters
  // long, so it can only match its own line.
  if (name.size() == 10 && name.starts_with("ISO-8859-") && name[9] >= '2' && name[9] <= '9')
    return (0x10 + (name[9] - '0')) * 0x10000;
  if (name.starts_with("CP-") && name.size() > 3) {
    int cp = 0;
    auto [end, ec] = std::from_chars(name.data() + 3, name.data() + name.size(), cp);
    // Everything after "CP-" must parse as a decimal number below 0x10000 that IsValidCodePage
    // accepts. "CP-1252" gives 1252, while "CP-12x" (trailing text) or a bare "CP-" falls through
    // to charset_unknown.
    if (ec == std::errc{} && end == name.data() + name.size() && cp < 0x10000 && IsValidCodePage(cp)) return cp;
  }
  return charset_unknown;
}

// ---- T160E ------------------------------------------------------------------

char32_t T160eToUnicode(int n, int m) {
  // n and m are the two numbers of an ESC [ n ; m _ sequence, and the table is indexed as n * 256
  // + m, so n = 1 and m = 65 look up 321. Values outside 0 to 255 give no_char without any lookup.
  if (n < 0 || n > 255 || m < 0 || m > 255) return no_char;
  return UniTableLookup(find_uni_table("t160e.uni"), n * 256 + m);
}

namespace {

// Holds a character with its one or two bytes; a zero second byte marks a one-byte entry.
struct t160e_entry {
  char16_t c;
  unsigned char bytes[2];
};
// Characters the T160E terminal set writes as one or two bytes; the first
// entry for a character wins.
constexpr t160e_entry t160e_table[] = {
    {0x00AC, {0xA1}}, {0x00A8, {0xA2}}, {0x02DD, {0xA3}}, {0x00A3, {0xA4}}, {0x0310, {0xA5}},
    {0xFE20, {0xA8}}, {0xFE21, {0xA9}}, {0x00B7, {0xAA}}, {0x0315, {0xAC}}, {0x0323, {0xAE}},
    {0x00B4, {0xAF}}, {0x031C, {0xB2}}, {0x00B8, {0xB5}}, {0x2113, {0xB6}}, {0x0324, {0xBA}},
    {0x0313, {0xBB}}, {0xFE22, {0xBC}}, {0x2017, {0xBD}}, {0xFE23, {0xBE}}, {0x02C0, {0xBF}},
    {0x03B1, {0xC0}}, {0x00C6, {0xC1}}, {0x03B2, {0xC2}}, {0x00B0, {0xC3}}, {0x02DA, {0xC3}},
    {0x00D0, {0xC4}}, {0x0110, {0xC4}}, {0x00B1, {0xC6}}, {0x0141, {0xCC}}, {0x0152, {0xCF}},
    {0x00D8, {0xD0}}, {0x01A0, {0xD1}}, {0x00AE, {0xD2}}, {0x25A1, {0xD3}}, {0x00DE, {0xD4}},
    {0x01AF, {0xD5}}, {0x032E, {0xD6}}, {0x02BC, {0xDB}}, {0x02D8, {0xDC}}, {0x02BB, {0xDD}},
    {0x00E6, {0xE1}}, {0x266D, {0xE2}}, {0x0325, {0xE3}}, {0x0111, {0xE4}}, {0x00F0, {0xE5}},
    {0x2020, {0xE6}}, {0x03B3, {0xE7}}, {0x0131, {0xE9}}, {0x0142, {0xEC}}, {0x02C9, {0xED}},
    {0x0153, {0xEF}}, {0x00F8, {0xF0}}, {0x01A1, {0xF1}}, {0x02D9, {0xF3}}, {0x00FE, {0xF4}},
    {0x01B0, {0xF5}}, {0x02C7, {0xF6}}, {0x2033, {0xFA}}, {0x0326, {0xFB}}, {0x00A1, {0xFC}},
    {0x02DB, {0xFD}}, {0x02C6, {0xDE}}, {0x007E, {0xFE}}, {0x0300, {0xE0}}, {0x0327, {0xB5}},
    {0x0302, {0xDE}}, {0x0303, {0xFE}}, {0x0304, {0xED}}, {0x0306, {0xDC}}, {0x0307, {0xF3}},
    {0x0308, {0xA2}}, {0x0309, {0xBF}}, {0x030C, {0xF6}}, {0x030A, {0xC3}}, {0x0315, {0xAC}},
    {0x030B, {0xA3}}, {0x0327, {0xB5}}, {0x0328, {0xFD}}, {0x0323, {0xAE}}, {0x0324, {0xBA}},
    {0x0333, {0xBD}}, {0x0332, {0xDF}}, {0x0301, {0xA7}}, {0x2070, {0xAB, 0x30}}, {0x00B9, {0xAB, 0x31}},
    {0x00B2, {0xAB, 0x32}}, {0x00B3, {0xAB, 0x33}}, {0x2074, {0xAB, 0x34}}, {0x2075, {0xAB, 0x35}},
    {0x2076, {0xAB, 0x36}}, {0x2077, {0xAB, 0x37}}, {0x2078, {0xAB, 0x38}}, {0x2079, {0xAB, 0x39}},
    {0x207A, {0xAB, 0x2B}}, {0x207B, {0xAB, 0x2D}}, {0x207D, {0xAB, 0x28}}, {0x207E, {0xAB, 0x29}},
    {0x2080, {0xAD, 0x30}}, {0x2081, {0xAD, 0x31}}, {0x2082, {0xAD, 0x32}}, {0x2083, {0xAD, 0x33}},
    {0x2084, {0xAD, 0x34}}, {0x2085, {0xAD, 0x35}}, {0x2086, {0xAD, 0x36}}, {0x2087, {0xAD, 0x37}},
    {0x2088, {0xAD, 0x38}}, {0x2089, {0xAD, 0x39}}, {0x208A, {0xAD, 0x2B}}, {0x208B, {0xAD, 0x2D}},
    {0x208D, {0xAD, 0x28}}, {0x208E, {0xAD, 0x29}},
};

// Searches t160e_table linearly, appends the bytes of the first match and reports whether one was
// found. On a miss, out is left untouched.
bool t160e_bytes(char32_t c, std::string& out) {
  for (const auto& e : t160e_table) {
    if (e.c != c) continue;
    out.push_back(static_cast<char>(e.bytes[0]));
    if (e.bytes[1] != 0) out.push_back(static_cast<char>(e.bytes[1]));
    return true;
  }
  return false;
}

}  // namespace

// ASCII passes as one byte, and a character listed in the table takes its table bytes. Otherwise,
// a character that CharToEntityText splits into exactly two parts is written as its mark followed
// by its encoded base; anything else falls back to its low byte.
std::string EncodeT160e(char32_t c) {
  std::string out;
  if (c <= 127) {
    out.push_back(static_cast<char>(c));
    return out;
  }
  if (t160e_bytes(c, out)) return out;
  if (c <= 0xFFFF) {
    std::u16string parts = CharToEntityText(static_cast<char16_t>(c));
    if (parts.size() == 2) {
      // The terminal writes the mark before its base.
      if (!t160e_bytes(parts[1], out)) out.push_back(static_cast<char>(parts[1] & 0xFF));
      // The base goes through the same rules, so a base that splits again expands further before
      // its bytes are written.
      out += EncodeT160e(parts[0]);
      return out;
    }
  }
  // As a last resort only the low byte is kept, so the upper bits of the character are lost.
  out.push_back(static_cast<char>(c & 0xFF));
  return out;
}

// ---- MARC-8 -----------------------------------------------------------------

char32_t DecodeUsmarcSequence(std::string_view seq) {
  const uni_table* table = find_uni_table("usmarc.uni");
  if (table == nullptr || seq.empty()) return no_char;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(seq[i]); };
  // A single byte is looked up directly, whether it is ASCII or not.
  if (seq.size() == 1) return table->lookup(byte(0));
  unsigned char last = byte(seq.size() - 1);
  // The last byte is the base: ASCII stands for itself and a byte above 126 is looked up. A base
  // above U+FFFF cannot be composed, because the keys below are char16_t.
  char32_t base = last > 126 ? table->lookup(last) : last;
  if (base == no_char || base > 0xFFFF) return no_char;
  std::u16string marks;
  for (std::size_t i = 0; i + 1 < seq.size(); ++i) {
    // Each leading byte is looked up with that byte as the high half and 0x20 as the low half, so
    // byte 0xE1 looks up 0xE120. A result that is not a combining mark is replaced by
    // SpacingDiacriticOf of it.
    char32_t m = table->lookup(byte(i) * 256 + 0x20);
    if (m != no_char && m <= 0xFFFF && !IsCombiningMark(m))
      m = SpacingDiacriticOf(static_cast<char16_t>(m));
    // A single mark byte that maps to nothing makes the whole sequence no_char.
    if (m == no_char || m > 0xFFFF) return no_char;
    marks.push_back(static_cast<char16_t>(m));
  }
  // Leading marks that sit above go, in reverse order, next to the base.
  std::size_t lead = 0;
  while (lead + 1 < marks.size() && CharInRanges(marks[lead], AboveMarks())) ++lead;
  // The marks after the leading run of above-marks keep their order, and the run follows them
  // reversed. Marks A1 A2 B, where the A marks sit above and B does not, become B A2 A1; the lead
  // + 1 test always leaves the last mark out of the run.
  std::u16string ordered = marks.substr(lead);
  for (std::size_t i = lead; i-- > 0;) ordered.push_back(marks[i]);
  // Compose onto the base, mark by mark in that order (the order that
  // EncodeUsmarc writes).
  char16_t result = static_cast<char16_t>(base);
  for (char16_t mark : ordered) {
    char16_t key[2] = {result, mark};
    // Each step looks up the pair {current result, mark} by entity name. 0xFFFF means the pair has
    // no composed form, and the whole sequence then becomes no_char.
    result = CharByEntityName(std::u16string_view(key, 2), true);
    if (result == 0xFFFF) return no_char;
  }
  // The result is char16_t, so a decoded MARC-8 character always lies in the basic plane.
  return result;
}

std::string EncodeUsmarc(char32_t c) {
  std::string out;
  if (c <= 127) {
    out.push_back(static_cast<char>(c));
    return out;
  }
  const uni_table* table = find_uni_table("usmarc.uni");
  // Without the usmarc table only the low byte can be written.
  if (table == nullptr) {
    out.push_back(static_cast<char>(c & 0xFF));
    return out;
  }
  auto write_code = [&](std::int32_t code) {
    // A code above 255 is written as its high byte only. A mark stored at 0xE120, the form
    // DecodeUsmarcSequence looks marks up by, therefore comes out as the single byte 0xE1.
    out.push_back(static_cast<char>(code <= 255 ? code : (code >> 8) & 0xFF));
  };
  if (std::int32_t code = table->reverse_lookup(c); code >= 0) {
    write_code(code);
    return out;
  }
  // CharToEntityText takes a char16_t, so characters beyond U+FFFF keep only their low byte.
  if (c > 0xFFFF) {
    out.push_back(static_cast<char>(c & 0xFF));
    return out;
  }
  std::u16string parts = CharToEntityText(static_cast<char16_t>(c));
  // Expands the first part again for as long as it still splits, at most eight times. With X = Y +
  // m1 and c = X + m2, the parts [X, m2] become [Y, m1, m2], so the innermost mark comes first.
  for (int guard = 0; guard < 8 && parts.size() > 1; ++guard) {
    std::u16string first = CharToEntityText(parts[0]);
    // A first part that does not split is the plain base, so expansion stops there.
    if (first.size() < 2) break;
    parts.replace(0, 1, first);
  }
  // MARC-8 writes the marks before the base; marks above the base lead.
  std::u16string ordered = parts.substr(1);
  // Rotates the base to the end, so [Y, m1, m2] becomes [m1, m2, Y].
  ordered.push_back(parts[0]);
  std::u16string above, rest;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    // Above-marks move to the front, except the first element (because i > 0 is required) and the
    // base. For [m1, m2, m3, Y] with only m2 above, the output order is m2, m1, m3, Y.
    if (i > 0 && i + 1 < ordered.size() && CharInRanges(ordered[i], AboveMarks()))
      above.push_back(ordered[i]);
    else
      rest.push_back(ordered[i]);
  }
  for (char16_t ch : above + rest) {
    // Parts up to 126 are ASCII and are written unchanged.
    if (ch <= 126) {
      out.push_back(static_cast<char>(ch));
      continue;
    }
    std::int32_t code = table->reverse_lookup(ch);
    if (code < 0) {
      // A part with no code is retried in its SpacingDiacriticOf form. If that also fails, its low
      // byte is written.
      char16_t spacing = SpacingDiacriticOf(ch);
      if (spacing != 0xFFFF) code = table->reverse_lookup(spacing);
    }
    if (code < 0)
      out.push_back(static_cast<char>(ch & 0xFF));
    else
      write_code(code);
  }
  return out;
}

// ---- CCCII ------------------------------------------------------------------

int CcciiDigitValue(unsigned char c) {
  // In digit form, '0'-'9' map to 0x21-0x2A, 'A'-'Z' to 0x2B-0x44 and 'a'-'z' to 0x45-0x5E, so '5'
  // gives 0x26. Any other byte gives c - 65, which is negative below 65 and makes CcciiToUnicode
  // reject the triple.
  if (c >= '0' && c <= '9') return 0x21 + (c - '0');
  if (c >= 'A' && c <= 'Z') return 0x2B + (c - 'A');
  if (c >= 'a' && c <= 'z') return 0x45 + (c - 'a');
  return c - 65;
}

unsigned char CcciiDigitChar(int v) {
  // Maps each of the three value ranges back to its digit or letter; values outside them become v
  // + 65, which undoes the c - 65 of CcciiDigitValue.
  if (v >= 0x21 && v <= 0x2A) return static_cast<unsigned char>('0' + v - 0x21);
  if (v >= 0x2B && v <= 0x44) return static_cast<unsigned char>('A' + v - 0x2B);
  if (v >= 0x45 && v <= 0x5E) return static_cast<unsigned char>('a' + v - 0x45);
  return static_cast<unsigned char>(v + 65);
}

char32_t CcciiToUnicode(unsigned char b1, unsigned char b2, unsigned char b3, bool digits) {
  int v1 = b1, v2 = b2, v3 = b3;
  if (digits) {
    v1 = CcciiDigitValue(b1);
    v2 = CcciiDigitValue(b2);
    v3 = CcciiDigitValue(b3);
    // Every digit value must fit in one byte.
    if (v1 < 0 || v1 > 255 || v2 < 0 || v2 > 255 || v3 < 0 || v3 > 255) return no_char;
  }
  const uni_table* table = find_uni_table("cccii.uni");
  if (table == nullptr) return no_char;
  // The three bytes form one code, so 0x21 0x30 0x21 gives 0x213021.
  std::int32_t code = v1 << 16 | v2 << 8 | v3;
  char32_t c = table->lookup(code);
  // A direct hit, or a code whose first byte is above 0x68, ends the search. Otherwise other
  // layers with the same second and third bytes are tried.
  if (c != no_char || code > 0x68FFFF) return c;
  // The variant layers of a character lie six first-byte values apart.
  for (int f = v1 - 6; f >= 0x21; f -= 6)
    if ((c = table->lookup(f << 16 | v2 << 8 | v3)) != no_char) return c;
  // The downward layers come first; for a first byte of 0x2D these are 0x27 and 0x21. The upward
  // layers 0x33, 0x39 and so on up to 0x68 follow, and the first hit wins.
  for (int f = v1 + 6; f <= 0x68; f += 6)
    if ((c = table->lookup(f << 16 | v2 << 8 | v3)) != no_char) return c;
  return no_char;
}

std::string EncodeCccii(char32_t c, bool eight_bit) {
  std::string out;
  const uni_table* table = find_uni_table("cccii.uni");
  if (table == nullptr) {
    // Without the cccii table only the low byte can be written.
    out.push_back(static_cast<char>(c & 0xFF));
    return out;
  }
  std::int32_t code = table->reverse_lookup(c);
  if (code < 0) {
    std::u16string one;
    append_utf16(one, c);
    // A character with no CCCII code is written in code page 437 instead. This matches how
    // DecodeCharInSet reads a single high byte in this set.
    return WideToCodePage(one, 437);
  }
  unsigned char b[3] = {static_cast<unsigned char>(code >> 16), static_cast<unsigned char>(code >> 8),
                        static_cast<unsigned char>(code)};
  // The eight-bit form writes the three code bytes as they are. The seven-bit form writes 0xC0
  // followed by each byte as a digit character, which is the form DecodeCharInSet reads with
  // digits set. For example, code 0x213021 becomes 0xC0 '0' 'F' '0'.
  if (eight_bit) {
    out.append(reinterpret_cast<const char*>(b), 3);
  } else {
    out.push_back(static_cast<char>(0xC0));
    for (unsigned char v : b) out.push_back(static_cast<char>(CcciiDigitChar(v)));
  }
  return out;
}

// ---- ISO tables -------------------------------------------------------------

namespace {
std::string iso_table_name(int part) {
  // Parts 10 and 11 name the custom and 8859-15 files; every other part follows the i-8859-N
  // pattern, so part 5 reads i-8859-5.uni.
  if (part == 10) return "custom.uni";
  if (part == 11) return "i-885915.uni";
  return "i-8859-" + std::to_string(part) + ".uni";
}
}  // namespace

char32_t IsoTableToUnicode(int part, unsigned char byte) {
  // The lower half is ASCII in every part and is never looked up.
  if (byte < 0x80) return byte;
  return UniTableLookup(find_uni_table(iso_table_name(part)), byte);
}

std::string EncodeIsoTable(int part, char32_t c) {
  std::string out;
  if (c < 128) {
    out.push_back(static_cast<char>(c));
    return out;
  }
  const uni_table* table = find_uni_table(iso_table_name(part));
  // Without the table, the whole character becomes one question mark.
  if (table == nullptr) return "?";
  // This recursive lambda writes a character that has a one-byte code. Otherwise it splits the
  // character into parts and retries each part, up to four levels deep; whatever still fails
  // becomes '?'.
  auto put = [&](auto&& self, char32_t ch, int depth) -> void {
    std::int32_t code = table->reverse_lookup(ch);
    // A code above 255 cannot be a single byte, so it falls through to splitting.
    if (code >= 0 && code <= 255) {
      out.push_back(static_cast<char>(code));
    } else if (ch < 128) {
      out.push_back(static_cast<char>(ch));
    } else if (ch <= 0xFFFF && depth < 4) {
      std::u16string parts = CharToEntityText(static_cast<char16_t>(ch));
      // A character that does not split at all cannot be written in this part.
      if (parts.size() < 2) {
        out.push_back('?');
        return;
      }
      for (char16_t p : parts) self(self, p, depth + 1);
    } else {
      out.push_back('?');
    }
  };
  put(put, c, 0);
  return out;
}

// ---- Table decoders ---------------------------------------------------------

namespace {

int decode_in_table(const uni_table* table, std::string_view seq, char32_t& out) {
  // When the table has lead bytes, a lead waits for one more byte and the pair is looked up as
  // lead * 256 + trail, so 0x81 0x40 becomes 0x8140. Any other byte is looked up alone. The answer
  // is decode_done even when the lookup gives no_char.
  if (table == nullptr || seq.empty()) return decode_reject;
  auto first = static_cast<unsigned char>(seq[0]);
  if (table->is_lead(first)) {
    // decode_more makes the caller append the next byte and call again.
    if (seq.size() < 2) return decode_more;
    out = table->lookup(first << 8 | static_cast<unsigned char>(seq[1]));
    return decode_done;
  }
  out = table->lookup(first);
  return decode_done;
}

}  // namespace

int DecodeInJobTable(const std::string& table_name, int slot, std::string_view seq, char32_t& out) {
  (void)slot;  // each job table is cached under its own name
  // An empty name means no table, which decode_in_table rejects. Otherwise the table file is the
  // name with .uni appended.
  return decode_in_table(table_name.empty() ? nullptr : find_uni_table(table_name + ".uni"), seq, out);
}

// Takes the same path as DecodeInJobTable, without the slot.
int DecodeInNamedTable(const std::string& table_name, std::string_view seq, char32_t& out) {
  return decode_in_table(table_name.empty() ? nullptr : find_uni_table(table_name + ".uni"), seq, out);
}

// ---- One character ----------------------------------------------------------

namespace {

int decode_code_page_char(std::string_view seq, int cp_number, char32_t& out, bool complete) {
  // A cp_number of -1 comes from code_page_of_id or from DecodeCharInNamedSet for job table 1, and
  // it means there is no table.
  const code_page_table* cp = cp_number < 0 ? nullptr : code_page_table::get(cp_number);
  if (cp == nullptr) {
    out = no_char;  // a code page the system does not have
    // When complete is set, the byte is consumed as one undecodable character; otherwise the
    // sequence is rejected.
    return complete ? decode_done : decode_reject;
  }
  // seq must not be empty; DecodeCharInSet checks this before any path leads here.
  auto first = static_cast<unsigned char>(seq[0]);
  if (cp->is_lead(first)) {
    if (seq.size() < 2) return decode_more;
    out = cp->pair_char(first, static_cast<unsigned char>(seq[1]));
    return decode_done;
  }
  out = cp->byte_char(first);
  if (first >= 0x80 && first <= 0x9F) return decode_done;
  // Bytes 0x80 to 0x9F are always done. Any other single byte is done only when complete is set or
  // when it decodes to a combining mark.
  return (complete || IsCombiningMark(out)) ? decode_done : decode_reject;
}

int decode_t160e(std::string_view seq, char32_t& out) {
  // Reads ESC [ n ; m _ incrementally: every valid prefix answers decode_more, anything else is
  // rejected, and the final '_' must be the last byte of seq. ESC [ 1 ; 6 5 _ yields
  // T160eToUnicode(1, 65).
  if (static_cast<unsigned char>(seq[0]) != esc) return decode_reject;
  if (seq.size() == 1) return decode_more;
  if (seq[1] != '[') return decode_reject;
  // ESC [ n ; m _
  std::size_t i = 2;
  int n = -1, m = -1, value = -1;
  for (; i < seq.size(); ++i) {
    char ch = seq[i];
    if (ch >= '0' && ch <= '9') {
      // value stays -1 until the first digit, so a ';' or '_' with no digits before it is
      // rejected. A number above 0xFFFF is rejected at once, which keeps the int from overflowing
      // on long digit runs.
      value = (value < 0 ? 0 : value) * 10 + (ch - '0');
      if (value > 0xFFFF) return decode_reject;
    } else if (ch == ';' && n < 0 && value >= 0) {
      // Only one ';' is allowed, because n must still be unset.
      n = value;
      value = -1;
    } else if (ch == '_' && n >= 0 && value >= 0 && i + 1 == seq.size()) {
      m = value;
      out = T160eToUnicode(n, m);
      return decode_done;
    } else {
      return decode_reject;
    }
  }
  // Every byte so far belongs to a valid prefix.
  return decode_more;
}

}  // namespace

int DecodeCharInSet(std::string_view seq, charset_id set, char32_t& out, bool complete) {
  if (seq.empty()) return decode_reject;
  if (set == 65001) set = charset_utf8;  // the UTF-8 code page by its number
  const int euro = shell::CommandParameters.euro_byte;
  // A configured euro byte overrides every set, but only as a one-byte sequence. With euro_byte
  // set to 0x80, the byte 0x80 alone decodes to U+20AC.
  if (euro != 0 && seq.size() == 1 && static_cast<unsigned char>(seq[0]) == euro) {
    out = 0x20AC;
    return decode_done;
  }
  auto first = static_cast<unsigned char>(seq[0]);
  switch (set) {
    case charset_none: return decode_reject;
    case charset_t160e: return decode_t160e(seq, out);
    case charset_cccii:
      // In this set 0xC0 introduces three digit characters, the form EncodeCccii writes when
      // eight_bit is false. Any other high byte is a single code page 437 character, and ASCII is
      // rejected, which named_set_decoder turns back into the byte itself.
      if (first == 0xC0) {
        if (seq.size() < 4) return decode_more;
        out = CcciiToUnicode(static_cast<unsigned char>(seq[1]), static_cast<unsigned char>(seq[2]),
                             static_cast<unsigned char>(seq[3]), true);
        return decode_done;
      }
      if (first >= 0x80) return decode_code_page_char(seq.substr(0, 1), 437, out, true);
      return decode_reject;
    case charset_utf8: return decode_utf8_sequence(seq, out);
    case charset_usmarc: {
      if (first < 0x80) return decode_reject;
      // A sequence keeps growing while its last byte is 0xE0 or above, and a lower last byte
      // completes it as the base. A fifth byte of 0xE0 or above is rejected.
      if (static_cast<unsigned char>(seq.back()) < 0xE0) {
        out = DecodeUsmarcSequence(seq);
        return decode_done;
      }
      return seq.size() < 5 ? decode_more : decode_reject;
    }
    case charset_job_table1:
    case charset_named_table:
      if (first < 0x80) return decode_reject;
      // Job table 1 reads translation_table1 and the named-table identifier reads
      // translation_table2; ASCII is rejected for both.
      return DecodeInJobTable(set == charset_job_table1 ? shell::CommandParameters.translation_table1
                                                        : shell::CommandParameters.translation_table2,
                              set == charset_job_table1 ? 1 : 2, seq, out);
    case charset_eacc: {
      // EACC uses three bytes with their high bits cleared, so 0xA1 0xB0 0xC2 forms 0x213042. A
      // first byte below 0x21 after clearing is rejected.
      if ((first & 0x7F) < 0x21) return decode_reject;
      if (seq.size() < 3) return decode_more;
      std::int32_t code = 0;
      for (int i = 0; i < 3; ++i) code = code << 8 | (static_cast<unsigned char>(seq[i]) & 0x7F);
      out = UniTableLookup(find_uni_table("eacc.uni"), code);
      return decode_done;
    }
    case charset_cccii_raw:
      // Raw CCCII takes three bytes as they are; a first byte below 32 is rejected.
      if (first < 32) return decode_reject;
      if (seq.size() < 3) return decode_more;
      out = CcciiToUnicode(first, static_cast<unsigned char>(seq[1]), static_cast<unsigned char>(seq[2]), false);
      return decode_done;
    default: break;
  }
  // The ISO tables take one high byte each.
  if (is_iso_table_id(set)) {
    if (first < 0x80) return decode_reject;
    out = IsoTableToUnicode(iso_part_of_id(set), first);
    return decode_done;
  }
  // Every remaining identifier is treated as a code page, or as -1 when it names none.
  return decode_code_page_char(seq, code_page_of_id(set), out, complete);
}

int DecodeCharInNamedSet(std::string_view seq, const cp_named_type& g0, const cp_named_type& g1, bool complete,
                         char32_t& out) {
  if (seq.empty()) return decode_reject;
  auto first = static_cast<unsigned char>(seq[0]);
  // A set high bit on the first byte picks G1; otherwise G0 is used.
  const cp_named_type& g = first >= 0x80 ? g1 : g0;
  if (g.id == charset_named_table) {
    // Space and delete are the same in every 94-character set.
    if (first == 0x20 || first == 0x7F) {
      out = first;
      return decode_done;
    }
    if (find_uni_table(g.table + ".uni") == nullptr) {
      out = no_char;  // a set without a table: shown, not passed as ASCII
      return decode_done;
    }
    std::string shifted(seq);
    // A named table holds only the high half, so a G0 byte is shifted up by 0x80 before the
    // lookup; 0x41 is looked up as 0xC1. Only the first byte is shifted.
    if (first < 0x80) shifted[0] = static_cast<char>(first + 0x80);
    return DecodeInNamedTable(g.table, shifted, out);
  }
  // USMARC in G0 passes ASCII through unchanged, whereas DecodeCharInSet would reject it.
  if (g.id == charset_usmarc && first < 0x80) {
    out = first;
    return decode_done;
  }
  // Job table 1 inside a named set goes through the no-table path: no_char when complete is set,
  // reject otherwise.
  if (g.id == charset_job_table1) return decode_code_page_char(seq, -1, out, complete);
  return DecodeCharInSet(seq, g.id, out, complete);
}

// ---- Whole texts ------------------------------------------------------------

void named_set_decoder::emit(char32_t c, std::string& out) {
  if (c == no_char) {
    // No table, or no entry in it: shown as the replacement character.
    // One line per pair of sets: a long text in a set without its table
    // would otherwise log every character.
    charset_log_once("nochar:" + std::to_string(g0_.id) + g0_.table + "/" + std::to_string(g1_.id) + g1_.table,
                     "Character not translated: " + format_bytes(sequence_) + " (G0 " + std::to_string(g0_.id) +
                         (g0_.table.empty() ? "" : " " + g0_.table) + ", G1 " + std::to_string(g1_.id) +
                         (g1_.table.empty() ? "" : " " + g1_.table) + "), shown as " + format_hex(replacement_char));
    c = replacement_char;
  }
  // append_utf8 also turns surrogates and values above U+10FFFF into the replacement character.
  append_utf8(out, c);
}

void named_set_decoder::decode(std::string_view bytes, std::string& out, bool final) {
  // Caps an unfinished sequence: one that reaches 16 bytes is treated like a rejected one.
  constexpr std::size_t max_sequence = 16;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // Control bytes pass as themselves, except the escape that starts a
    // T160E sequence; a sequence they interrupt is broken.
    bool t160e_escape = b == esc && g0_.id == charset_t160e;
    if (b < 32 && !t160e_escape) {
      if (!sequence_.empty()) {
        emit(no_char, out);
        sequence_.clear();
      }
      out.push_back(static_cast<char>(b));
      continue;
    }
    // An ESC in a T160E G0 always starts a fresh sequence, so any pending bytes are first emitted
    // as one undecodable character.
    if (t160e_escape && !sequence_.empty()) {
      emit(no_char, out);
      sequence_.clear();
    }
    sequence_.push_back(static_cast<char>(b));
    char32_t c = no_char;
    // Each new byte re-decodes the whole pending sequence with complete set.
    int r = DecodeCharInNamedSet(sequence_, g0_, g1_, true, c);
    if (r == decode_done) {
      emit(c, out);
      sequence_.clear();
    } else if (r == decode_reject || sequence_.size() >= max_sequence) {
      if (sequence_.size() == 1 && b < 0x80) {
        out.push_back(static_cast<char>(b));  // ASCII is common to every set
        sequence_.clear();
        continue;
      }
      // A single rejected high byte becomes one replacement character.
      if (sequence_.size() == 1) {
        emit(no_char, out);
        sequence_.clear();
        continue;
      }
      // The sequence broke at this byte: show what came before, and read
      // this byte afresh.
      sequence_.pop_back();
      emit(no_char, out);
      sequence_.clear();
      // --i cancels the loop's ++i, so the breaking byte is read again as the start of a new
      // sequence. The sequence is empty at that point, so each byte is retried at most once.
      --i;
    }
  }
  // Without final, a pending sequence stays for the next call, and pending() reports it.
  if (final && !sequence_.empty()) {
    emit(no_char, out);
    sequence_.clear();
  }
}

std::string DecodeTextInNamedSet(std::string_view bytes, const cp_named_type& g0, const cp_named_type& g1) {
  std::string out;
  out.reserve(bytes.size());
  // A plain code page or UTF-8 on both halves: straight through the tables.
  if (g0.id == g1.id && g0.id != charset_named_table && shell::CommandParameters.euro_byte == 0) {
    if (g0.id == charset_utf8 || g0.id == 65001) return SanitizeUtf8(bytes);
    int cp = code_page_of_id(g0.id);
    const code_page_table* table = cp < 0 ? nullptr : code_page_table::get(cp);
    // Double-byte code pages, and sets that code_page_of_id maps to no table, fall through to the
    // per-byte decoder.
    if (table != nullptr && !table->double_byte()) return CodePageToUtf8(bytes, cp);
  }
  named_set_decoder decoder(g0, g1);
  decoder.decode(bytes, out, true);
  return out;
}

// ---- Encoding ---------------------------------------------------------------

std::string EncodeCharInSet(char32_t c, charset_id set, bool eight_bit) {
  std::string out;
  // UTF-8 is recognized by its identifier or by its code page number.
  if (set == charset_utf8 || set == 65001) {
    append_utf8(out, c);
    return out;
  }
  if (set == charset_usmarc) return EncodeUsmarc(c);
  if (set == charset_t160e) return EncodeT160e(c);
  if (set == charset_cccii) {
    // CCCII keeps ASCII as one byte.
    if (c < 0x80) return std::string(1, static_cast<char>(c));
    return EncodeCccii(c, eight_bit);
  }
  if (is_iso_table_id(set)) return EncodeIsoTable(iso_part_of_id(set), c);
  int cp_number = code_page_of_id(set);
  const code_page_table* cp = cp_number < 0 ? nullptr : code_page_table::get(cp_number);
  if (cp != nullptr) {
    // encode appends the bytes of the character and reports whether the code page has it.
    if (cp->encode(c, out)) return out;
    // Not in the code page: try its base and mark.
    if (c <= 0xFFFF) {
      std::u16string parts = CharToEntityText(static_cast<char16_t>(c));
      // WideToCodePage writes each part of the split, putting '?' for any part it cannot encode.
      if (parts.size() > 1) return WideToCodePage(parts, cp_number);
    }
    // A character that does not split becomes a single '?'.
    return "?";
  }
  // An identifier with no code page table gets only the low byte.
  out.push_back(static_cast<char>(c & 0xFF));
  return out;
}

}  // namespace tessara::input
