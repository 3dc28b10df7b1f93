// The engine's character-set library: bytes in the sets that hosts and
// terminals send (UTF-8, Windows ANSI/OEM and other code pages, ISO 8859
// parts, MARC-8, CCCII, T160E, custom `.uni` tables) to Unicode and back.
//
// Texts are byte strings (std::string) or UTF-16 strings (std::u16string).
// Characters outside the basic plane travel as surrogate pairs in UTF-16
// and as four-byte sequences in UTF-8; they are never dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessara::input {

// High 16 bits choose the set, low 16 bits carry a code page number.
using charset_id = std::int32_t;

inline constexpr charset_id charset_iso = 0;           // ISO-8859-1 / the ANSI code page
inline constexpr charset_id charset_none = 0x10000;
inline constexpr charset_id charset_t160e = 0x20000;
inline constexpr charset_id charset_cccii = 0x30000;
inline constexpr charset_id charset_utf8 = 0x40000;
inline constexpr charset_id charset_dec = 0x50000;
inline constexpr charset_id charset_usmarc = 0x60000;
inline constexpr charset_id charset_oem = 0x70000;
inline constexpr charset_id charset_job_table1 = 0x80000;
inline constexpr charset_id charset_named_table = 0x90000;  // job table 2, or a named table of a G0/G1 set
inline constexpr charset_id charset_cccii_raw = 0xA0000;
inline constexpr charset_id charset_at386_ie = 0xB0000;
inline constexpr charset_id charset_custom = 0x1A0000;
inline constexpr charset_id charset_iso_8859_15 = 0x1B0000;
inline constexpr charset_id charset_ascii = 0x1C0000;
// MARC-8's East Asian set (EACC): three bytes a character, from "eacc.uni".
inline constexpr charset_id charset_eacc = 0x1D0000;
inline constexpr charset_id charset_unknown = -1;

// Results of the one-character decoders.
inline constexpr int decode_done = 0;      // the sequence is one character
inline constexpr int decode_reject = 1;    // not a character of the set
inline constexpr int decode_more = 2;      // more bytes are needed

// "No character" as the lookup routines answer it.
inline constexpr char32_t no_char = 0xFFFF;
// What text conversions write where a byte sequence has no character.
inline constexpr char32_t replacement_char = 0xFFFD;

// A set given by an identifier and, for `charset_named_table`, a table name.
struct cp_named_type {
  charset_id id = charset_iso;
  std::string table;
};

// Process-wide settings of the character sets. Linux has no system ANSI or
// OEM code page, so they are settings here. The job's euro byte and named
// translation tables are read from the job parameters (`CommandParameters`).
struct charset_settings_type {
  int ansi_code_page = 1252;
  int oem_code_page = 437;
  // Folder of the `.uni` files; empty: the program's folder, then the shared
  // data folder.
  std::string table_folder;
  // Where debug lines go; empty: the engine's log, when debug is on.
  std::function<void(const std::string&)> debug_log;
};
charset_settings_type& charset_settings();

// Writes a debug line through the installed sink, at most once per key.
void charset_log_once(const std::string& key, const std::string& line);

// ---- UTF-8 and UTF-16 -------------------------------------------------------

// Appends one code point as UTF-8 (a surrogate or a value above U+10FFFF as U+FFFD).
void append_utf8(std::string& out, char32_t c);
// Appends one code point as UTF-16 (a surrogate pair above U+FFFF).
void append_utf16(std::u16string& out, char32_t c);

// UTF-16 to UTF-8; a surrogate pair becomes one four-byte sequence and an
// unpaired surrogate U+FFFD.
std::string WideToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; malformed bytes become U+FFFD (one per maximal invalid
// subsequence), an incomplete sequence at the end too.
std::u16string Utf8ToWide(std::string_view text);
// Replaces malformed UTF-8 by U+FFFD; valid text comes back unchanged.
std::string SanitizeUtf8(std::string_view text);

// 1 below 0x80, 2 for 110xxxxx, 3 for 1110xxxx, otherwise 4.
int Utf8SequenceLength(unsigned char lead);

// Decodes one UTF-8 sequence at the start of `text`: the code point and the
// number of bytes used (at least 1). Malformed input gives U+FFFD.
struct utf8_step {
  char32_t c;
  std::size_t length;
};
utf8_step decode_utf8(std::string_view text);

// ---- Code pages -------------------------------------------------------------

// True when the number is a code page this system converts (Windows numbering).
bool IsValidCodePage(int code_page);

// The code page of a font character set (ANSI_CHARSET 0, SHIFTJIS_CHARSET
// 128, ...); OEM_CHARSET 255 gives the OEM code page of the settings,
// SYMBOL_CHARSET 2 gives 42; 0 when the set has none.
int code_page_of_charset(int font_charset);

std::u16string CodePageToWide(std::string_view text, int code_page);
// Characters the code page lacks become "?".
std::string WideToCodePage(std::u16string_view text, int code_page);
std::u16string AnsiToWide(std::string_view text);
std::u16string OemToWide(std::string_view text);
std::string WideToOem(std::u16string_view text);
std::string AnsiToUtf8(std::string_view text);
// Bytes in a code page straight to UTF-8.
std::string CodePageToUtf8(std::string_view text, int code_page);

// Encoding kinds of input data.
inline constexpr int kind_ansi = 0;
inline constexpr int kind_oem = 1;
inline constexpr int kind_utf8 = 3;
inline constexpr int kind_unchanged = 4;
std::string ConvertTextEncoding(std::string_view text, int from_kind, int to_kind);

bool IsAsciiText(std::string_view text);
// Case-insensitive comparison of two UTF-8 texts: <0, 0 or >0.
int CompareTextUtf8(std::string_view a, std::string_view b);

// ---- Sets -------------------------------------------------------------------

// Identifier of a set name (see the name table); -1 when unknown.
charset_id CharsetIdByName(std::string_view name);

// Decodes a byte sequence that grows by one byte per call. `out` is written
// for decode_done. UTF-8: a single ASCII byte is a character; four-byte
// sequences give code points above U+FFFF; on decode_reject `out` holds
// U+FFFD so that a caller can show the broken sequence. A character that a
// set or its table lacks is decode_done with 0xFFFF (`no_char`).
int DecodeCharInSet(std::string_view sequence, charset_id set, char32_t& out, bool complete);
int DecodeCharInNamedSet(std::string_view sequence, const cp_named_type& g0, const cp_named_type& g1,
                         bool complete, char32_t& out);
// Decodes a whole text through a G0/G1 pair into UTF-8.
std::string DecodeTextInNamedSet(std::string_view bytes, const cp_named_type& g0, const cp_named_type& g1);
// Encodes one character in a set (at most 255 bytes).
std::string EncodeCharInSet(char32_t c, charset_id set, bool eight_bit);

}  // namespace tessara::input
