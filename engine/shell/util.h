// Small shared routines of the engine shell: separated-field lists, hexadecimal
// and octal conversion, byte searches, the tick clock and a few system
// questions.  Texts are std::string; "short strings" are cut to 255 characters
// by the callers that store them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::shell {

// Longest text a short-string field keeps.
inline constexpr std::size_t kShortStringMax = 255;

// Cuts a text to what a short-string field holds.
std::string ShortString(std::string_view text);

// The name of the local file the input sources open for a source name:
// "FILE://x" (in any case) is x, every other name is itself.  Whatever
// judges a local input judges this name, the one that is read.
std::string LocalSourceName(std::string_view name);

// --- Text fields and lists -------------------------------------------------

// 0 for an empty text, else the number of separators + 1.
int CountFields(std::string_view text, char separator);
// Field n counted from 1; empty when the text has fewer fields.
std::string ExtractField(std::string_view text, int n, char separator);
// Finds the field "key=value" (key without regard to case) and returns the
// part after the first "=" up to a second "=".
bool GetListValue(std::string_view key, std::string_view list, std::string& value, char separator);
// Removes leading UTF-8 byte-order marks and leading 0, 8, 9, 10, 12, 13, 32.
std::string TrimLeadingBlanks(std::string_view text);
// True when "*" + name (lower case) is one of the patterns of a dialog
// filter ("description|pattern;pattern|...").
bool ExtensionInFilter(std::string_view name, std::string_view filter);
// Every byte outside 32..126 written as "[XX]".
std::string MakePrintable(std::string_view text);
bool AllCharsInSet(std::string_view text, std::string_view set);
bool IsHexText(std::string_view text);       // even length, hex digits only
bool IsAllDigits(std::string_view text);     // true for an empty text
bool IsBlankShortString(std::string_view text);
std::string UpperShortString(std::string_view text);

// Splits at every comma outside double quotes and removes the double
// quotes; an empty text gives no entries.
std::vector<std::string> split_comma_list(std::string_view list);

// ASCII case helpers used wherever keys and names are compared.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
bool iends_with(std::string_view text, std::string_view suffix);
// Every occurrence of `from` replaced by `to` (case-sensitive).
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// --- Numbers ---------------------------------------------------------------

char HexDigitChar(int n);
std::string ByteToHex(std::uint8_t b);
// The bytes as hexadecimal, last byte first, at most 8 characters kept.
std::string BytesToHex(std::span<const std::uint8_t> bytes);
// "0".."9" give 0..9; any other character upper-cased minus 55.
std::uint8_t HexDigitValue(char c);
// Hexadecimal pairs to bytes, decoded digit by digit as HexDigitValue does;
// a trailing single digit is ignored.
std::string HexPairsToBytes(std::string_view hex);
// Bytes as two upper-case hexadecimal digits each, first byte first.
std::string BytesToHexText(std::string_view bytes);
std::int64_t HexToInt(std::string_view text);     // no validation
std::int64_t OctalToInt(std::string_view text);   // low three bits of each char
std::string NumberToText(std::uint32_t value);
std::string FloatToTextTrim(double value, int width, int decimals);
inline int IntMin(int a, int b) { return a < b ? a : b; }
inline int IntMax(int a, int b) { return a > b ? a : b; }
int CompareBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t count);
std::size_t IndexOfByte(std::span<const std::uint8_t> buffer, std::uint8_t b);
// Index of the first byte greater than b; size + 1 when there is none.
std::size_t IndexOfByteAbove(std::span<const std::uint8_t> buffer, std::uint8_t b);

// Whole number in the forms the settings files and switches use: optional
// blanks, optional sign, decimal digits, or hexadecimal after "$" or "0x".
// nullopt for anything else (including trailing garbage and overflow of
// 64 bits), so that callers report a bad value instead of failing.
std::optional<std::int64_t> parse_integer(std::string_view text);
// parse_integer limited to the 32-bit range (values above 2^31-1 up to 2^32-1
// wrap as the 32-bit fields of the settings do).
std::optional<std::int32_t> parse_int32(std::string_view text);
// Decimal number with "." as separator, optionally with an exponent (also
// accepts a whole number); nullopt for anything else, infinities and NaN.
std::optional<double> parse_real(std::string_view text);
// The number as decimal digits, zero-padded to at least `width` digits.
std::string zero_padded(std::int64_t value, int width);

// --- Clock -----------------------------------------------------------------

// Ticks at 18.2 per second, wrapping at 1573040 like the old timer count.
std::int32_t BiosTicks();
bool TicksPassed(std::int32_t deadline);
// Minutes to add to UTC for local time now; with use_daylight false the
// standard (non-daylight) offset.
std::int32_t GetUtcOffsetMinutes(bool use_daylight);

// --- System ----------------------------------------------------------------

std::string GetEnvVar(const std::string& name);   // empty when unset
bool IsUserAdmin();                               // effective user is root
// File-system questions that never throw (symbolic links followed).
bool path_exists(const std::string& path);
bool is_dir(const std::string& path);
bool is_file(const std::string& path);  // exists and is no folder

// Folder, name without extension and extension (with its dot) of a path.
void SplitPath(std::string_view path, std::string* folder, std::string* name, std::string* extension);
// The Windows version and edition questions of callers that choose a fax or
// printing method by them; this system is no Windows.
std::string GetWindowsVersionName();   // "Unknown"
std::string GetWindowsEditionName();   // "Not Windows Vista"
bool HasProductInfoApi();              // false

// The user's private folder for sockets, pipes and lock files:
// "$XDG_RUNTIME_DIR/tessara" when that folder exists, else
// "$TMPDIR/tessara-<uid>" (made 0700, and refused unless it is ours and
// private).  Empty when none can be had.
std::string PrivateRuntimeFolder();

// Path of the running program file; empty when it cannot be read.
std::string program_path();

// Puts a setting back on every way out of a scope.
template <class T>
class restore_on_exit {
 public:
  restore_on_exit(T& place, T value) : place_(place), saved_(place) { place_ = value; }
  ~restore_on_exit() { place_ = saved_; }
  restore_on_exit(const restore_on_exit&) = delete;
  restore_on_exit& operator=(const restore_on_exit&) = delete;

 private:
  T& place_;
  T saved_;
};

}  // namespace tessara::shell
