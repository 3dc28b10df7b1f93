// The PCL5 command table, command values and the escape-sequence scanner
// that both the converter and the scan-only parser use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessara::pcl {

struct pcl_command_entry {
  const char* key;  // group characters and the upper-case final
  std::int32_t code;
};

// 137 entries; an entry's code is its position.  Later repeats of a key are
// never found, and entry 35 stands for the symbol-set designation.
extern const pcl_command_entry PclCommandTable[137];

inline constexpr std::int32_t kSymbolSetCommand = 35;

// The code of group + final, 0 when none.  "(" with a final other than "@"
// or "X" is a symbol-set designation and answers 0 here.
std::int32_t LookupPclCommand(std::string_view group, char final_char);

// As the command layer dispatches: the symbol-set designation answers 35.
std::int32_t PclCommandCode(std::string_view group, char final_char);

// One command value: relative when signed, read as a whole and as a decimal
// number.
struct pcl_value {
  bool relative = false;
  std::int64_t whole = 0;
  double real = 0;
  std::string text;
};
pcl_value ParsePclValue(std::string_view text);

// Bounds on what the stream can make us hold: the parameters of one
// command, one block of data, and an escape whose commands carry their
// data inside it (a DeskJet sends a whole page of raster rows as one).
inline constexpr std::size_t kMaxPclEscape = 255;
inline constexpr std::int64_t kMaxPclDataBlock = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxPclEscapeWithData = 64 * 1024 * 1024;

// The bytes of data a command carries: its value for a data command, 0
// for any other (and for a value below 1).  Data commands are those ending
// in W (downloads of fonts, characters, symbol sets, patterns, palettes,
// dither matrices, configurations, raster rows), the raster plane *b#V and
// transparent data &p#X; ESC&k#W, a DeskJet's print mode, and ESC(#W /
// ESC)#W, symbol-set designations, carry none.
// The final may be given in either case.  Every reader of PCL skips data
// by this rule.
std::int64_t PclDataBytes(std::string_view group, std::string_view value, char final_char);

// The escape grammar.  After ESC, a byte from "!" to "/" is a group
// character that opens a parameterised escape: parameters, lower-case
// letters that chain commands, and an upper-case final from "@" to "^".  A
// byte from "0" to "~" ends a two-byte escape (ESC E, ESC 9, ESC =), except
// "[", which opens a terminal's control sequence (colours and cursor moves
// in logs captured from terminals): parameter bytes "0" to "?", intermediate
// bytes " " to "/" and one final byte from "@" to "~".  Such a sequence is
// one escape that puts nothing on the page.
inline constexpr bool IsPclFinal(unsigned char c) { return c >= 0x40 && c <= 0x5E; }
inline constexpr bool IsPclParameterFinal(unsigned char c) { return c >= 0x60 && c <= 0x7E; }

// Where the escape at the start of `input` (input[0] == ESC) ends.  Every
// reader of escapes (the converter, the scan, the raw page count, overlay
// macros, plots) cuts them here.
//
// A lower-case data command inside a parameterised escape (ESC*b9m12v<12
// bytes>7w<7 bytes>0M) is followed by its bytes, and the escape goes on
// after them: they belong to the escape, whatever they hold.  The data of
// the escape's last command follows the escape and is counted in `data`.
// A lower-case data command whose block is beyond kMaxPclDataBlock ends the
// escape, its block counted in `data`, as the last command's is.
struct escape_scan {
  enum kind_t { incomplete, bad_second, too_long, sequence, control } kind = incomplete;
  enum form_t { none, two_byte, parameterised } form = none;  // of a sequence
  std::size_t length = 0;  // sequence, control: bytes of the escape; bad_*: 1 (the ESC)
  std::int64_t data = 0;   // sequence: bytes of data that follow it
  // incomplete: where the commands read so far end; a later scan of the
  // same input grown longer may go on from there (`from`).
  std::size_t resume = 0;
};
escape_scan ScanPclEscape(std::string_view input, std::size_t from = 0);

// Who wrote the escape at the start of `input` (input[0] == ESC).  Only
// printer data writes ESC E or a parameterised escape: a group character,
// an optional lower-case second group character, a value and an upper-case
// final (ESC ( s 3 B, ESC & l 0 O, ESC * p 100 X, ESC % -12345 X), lower-case
// finals chaining commands only after a second group character.  A
// terminal's sequences are everything else: ESC 7, ESC =, ESC M, ESC c, the
// character-set designations ESC ( 0, ESC ( B and ESC $ B (one digit or
// none after the intermediate: ESC ( 0 is the line-drawing set), control
// sequences ESC [ and strings ESC ] of any length, and a stray ESC.
// undecided: `input` ends inside what may still be a printer's escape.
enum class escape_writer { printer, terminal, undecided };
escape_writer EscapeWriter(std::string_view input);

// A terminal's sequence at the start of `input` (input[0] == ESC), as text
// captured from terminals and build tools holds them.  kind control: a
// terminal's of `length` bytes (a control sequence; a string of any length
// to ESC \ (device control ESC P, an application's ESC _, a privacy
// message ESC ^, ESC X) or an operating-system command ESC ] ended by BEL
// or ESC \; a designation, a two-byte escape, a stray ESC alone, or a
// broken sequence up to the byte that broke it); incomplete: the input ends
// inside what may still be one, or may still be a printer's escape;
// bad_second: a printer's escape.
escape_scan ScanTerminalSequence(std::string_view input);

// Whether `data` is printer-language (PCL) data rather than text: it holds
// an escape that only printer data writes (EscapeWriter).  Text whose
// escapes are all a terminal's is text.  An escape cut off at the end of
// `data` decides nothing: `undecided`, when given, is set to where it begins
// (npos when none is).
bool HoldsPrinterEscape(std::string_view data, std::size_t* undecided = nullptr);
// Where the first such escape begins, npos when none is.
std::size_t FindPrinterEscape(std::string_view data, std::size_t* undecided = nullptr);

// Copies `text` to `out` without a terminal's sequences.  `held` carries a
// sequence cut off at the end of one piece of text over to the next; with
// `final` set one still cut off is dropped.  With `printer_too` a printer's
// escapes are dropped as well (markup holding them prints no escape).
void DropTerminalSequences(std::string_view text, std::string& held, std::string& out, bool final,
                           bool printer_too = false);

// Cuts one escape (ESC included) into commands and calls `execute` for each
// with (group, value, final).  Errors (the bad second character, a value cut
// off without a final) go to `error` without the "PCL error: " prefix.  The
// bytes a lower-case data command carries inside the escape go to `data`,
// when given, right after that command.
using pcl_execute_fn = std::function<void(std::string_view group, std::string_view value, char final_char)>;
using pcl_error_fn = std::function<void(const std::string& text)>;
using pcl_data_fn = std::function<void(std::string_view bytes)>;
void SplitPclEscape(std::string_view escape, const pcl_execute_fn& execute, const pcl_error_fn& error,
                    const pcl_data_fn& data = {});

// "Bad code: " text of a command the table does not know or rejects.
std::string BadCodeText(std::string_view group, std::string_view value, char final_char, std::int32_t code);

// x with four decimals, trailing zeros and point dropped (72, 1.5, 0.3333).
std::string FormatPclNumber(double x);

}  // namespace tessara::pcl
