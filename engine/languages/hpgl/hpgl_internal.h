// Helpers shared by the plot interpreter's source files.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gdi/types.h"

namespace tessara::hpgl {

// Plotter units per inch.
inline constexpr double kPlu = 1016;
inline constexpr double kRad = std::numbers::pi / 180;

// Nearest integer, halves away from zero; what is not a finite number in
// range is kept in range.
inline int32_t rnd(double x) {
  if (!std::isfinite(x)) return 0;
  x = std::clamp(x, -1e9, 1e9);
  return int32_t(x >= 0 ? x + 0.5 : x - 0.5);
}

// A colour lightened towards white: `level` percent of it is left.
inline gdi::ColorRef shade(gdi::ColorRef c, int32_t level) {
  const double l = std::clamp(level, 0, 100);
  auto one = [&](int v) { return uint8_t(rnd(255 - (255 - v) / 100.0 * l)); };
  return gdi::rgb(one(gdi::red_of(c)), one(gdi::green_of(c)), one(gdi::blue_of(c)));
}

// What the parameter scan of an instruction steps over: numbers, their
// signs and points, and the commas, blanks and line ends between them.
inline bool number_char(char c) {
  return c == '\n' || c == '\r' || c == ' ' || c == '+' || c == ',' || c == '-' || c == '.' ||
         (c >= '0' && c <= '9');
}

inline bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Parameters of a command from its numeric text: commas and white space
// separate them, and a sign after a number starts the next one.
std::vector<double> ParseNumbers(std::string_view text);

// One instruction of a plot stream as the interpreter reads it.  Every
// reader of a plot (the interpreter, the recognizer of plot files) takes its
// instructions from `ReadInstruction`, so they agree on where each begins
// and ends.
struct instruction {
  enum class kind {
    none,            // nothing but bytes the interpreter steps over, to the end
    incomplete,      // the text ends inside the instruction at `start`
    mnemonic,        // a two-letter instruction
    escape,          // ESC and its characters up to a capital letter (`name`)
    device_control,  // a plotter's ESC . instruction
    stray_escape,    // an ESC that starts no sequence: it alone is dropped
  };
  kind what = kind::none;
  size_t start = 0;  // its first byte; the bytes before it are stepped over
  size_t stop = 0;   // where its parameters end: at ";" or at what follows
  size_t end = 0;    // past it and the ";" that ends it (an escape: past its data, perhaps beyond the text)
  std::string name;  // the mnemonic, upper-cased, or the escape's characters
  size_t numbers = 0, numbers_end = 0;  // parameter text
  size_t data = 0, data_end = 0;        // a label with its terminator, PE data, a comment's text
  bool terminator_given = false;        // DT: a terminator character follows
  uint8_t terminator = 3;
  bool loose_comment = false;  // CO followed by text without quotes, to ";" or the line's end
};

// The instruction that starts at or after `at`, read with the label
// terminator and label mode in force.
instruction ReadInstruction(std::string_view text, size_t at, uint8_t label_terminator, int32_t label_mode);

}  // namespace tessara::hpgl
