#include "engine/input/pcl_commands.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tessara::pcl {

const pcl_command_entry PclCommandTable[137] = {
    {"EZ", 1},    {"&lX", 2},   {"&lS", 3},   {"&lU", 4},   {"&lZ", 5},   {"&aG", 6},   {"&lT", 7},
    {"&lG", 8},   {"&uD", 9},   {"&lA", 10},  {"&lH", 11},  {"&lP", 12},  {"&lO", 13},  {"&aP", 14},
    {"&cT", 15},  {"&tP", 16},  {"&aL", 17},  {"&aM", 18},  {"9Z", 19},   {"&lE", 20},  {"&lF", 21},
    {"&lL", 22},  {"&kH", 23},  {"&lC", 24},  {"&lD", 25},  {"&aC", 26},  {"&aH", 27},  {"*pX", 28},
    {"&aR", 29},  {"&aV", 30},  {"*pY", 31},  {"=Z", 32},   {"&kG", 33},  {"&fS", 34},  {"( ", 35},
    {"(sP", 36},  {"(sH", 37},  {"(sV", 38},  {"(sS", 39},  {"(sB", 40},  {"(sT", 41},  {"(X", 42},
    {"(@", 43},   {"&pX", 44},  {"&dD", 45},  {"&d@", 46},  {"*cD", 47},  {"*cF", 48},  {"&nW", 49},
    {"*cR", 50},  {"(fW", 51},  {"*cS", 52},  {")sW", 53},  {"*cE", 54},  {"(sW", 55},  {"&fY", 56},
    {"&fX", 57},  {"*vN", 58},  {"*vO", 59},  {"*cG", 60},  {"*vT", 61},  {"*cW", 62},  {"*pR", 63},
    {"*cQ", 64},  {"*lO", 65},  {"*lR", 66},  {"*cH", 67},  {"*cA", 68},  {"*cV", 69},  {"*cB", 70},
    {"*cG", 71},  {"*cP", 72},  {"*rA", 73},  {"*rB", 74},  {"*bM", 75},  {"*rF", 76},  {"*tR", 77},
    {"*bW", 78},  {"*rT", 79},  {"*rS", 80},  {"*tH", 81},  {"*tV", 82},  {"*tK", 83},  {"*bY", 84},
    {"*bV", 85},  {"*rC", 86},  {"&kS", 87},  {"%B", 88},   {"*cX", 89},  {"*cY", 90},  {"*cT", 91},
    {"*cK", 92},  {"*cL", 93},  {"*pP", 94},  {"&pS", 95},  {"&pI", 96},  {"&pC", 97},  {"*vS", 98},
    {"*vA", 99},  {"*vB", 100}, {"*vC", 101}, {"*vI", 102}, {"*tJ", 103}, {"*mW", 104}, {"*lW", 105},
    {"*tI", 106}, {"*iW", 107}, {"&bM", 108}, {"*oW", 109}, {"*lO", 110}, {"*cG", 111}, {"*cQ", 112},
    {"*cA", 113}, {"*cH", 114}, {"*cB", 115}, {"*cV", 116}, {"*cP", 117}, {"*vW", 118}, {"*rU", 119},
    {"%X", 120},  {"&bF", 121}, {"*oQ", 122}, {"&lM", 123}, {"&aN", 124}, {"&aG", 125}, {"&lT", 126},
    {"*sT", 127}, {"*sU", 128}, {"*sI", 129}, {"*sM", 130}, {"&rF", 131}, {"*sX", 132}, {"&sC", 133},
    {"&fF", 134}, {"&fG", 135}, {"/lO", 136}, {"/bM", 137},
};

std::int32_t LookupPclCommand(std::string_view group, char final_char) {
  const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(final_char)));
  if (group == "(" && up != '@' && up != 'X') return 0;
  std::string key(group);
  key += up;
  for (const auto& e : PclCommandTable)
    if (key == e.key) return e.code;
  return 0;
}

std::int32_t PclCommandCode(std::string_view group, char final_char) {
  const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(final_char)));
  if (group == "(" && up != '@' && up != 'X') return kSymbolSetCommand;
  return LookupPclCommand(group, final_char);
}

pcl_value ParsePclValue(std::string_view text) {
  pcl_value v;
  v.text = std::string(text);
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) v.relative = true;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Saturate rather than overflow: values far beyond any page are clamped by
  // the commands that use them.
  constexpr std::int64_t kLimit = 1LL << 40;
  std::int64_t n = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int d;
    if (std::isdigit(c)) d = c - '0';
    else if (base == 16 && std::isxdigit(c)) d = std::tolower(c) - 'a' + 10;
    else break;
    if (n < kLimit) n = n * base + d;
  }
  // The sign stays with the digits read before a decimal point: "-2.5" is -2.
  v.whole = negative ? -n : n;
  const std::string s(text);
  const double r = std::strtod(s.c_str(), nullptr);
  v.real = std::isfinite(r) ? r : 0;
  return v;
}

namespace {
// An operating-system command's text is bounded: a hyperlink's address
// fits many times over.  A longer one is no terminal's.
constexpr std::size_t kMaxTerminalCommand = 8192;

// A terminal's operating-system command (a window title, a hyperlink):
// ESC ], its text, then BEL or ESC \.  kind control when whole; bad_second
// when it holds another control byte or runs past its bound, so that it is
// an ordinary two-byte escape as before; incomplete while it may still end.
escape_scan ScanOperatingSystemCommand(std::string_view in) {
  escape_scan r;
  auto no = [&r] {
    r.kind = escape_scan::bad_second;
    r.length = 1;
    return r;
  };
  for (std::size_t i = 2; i < in.size() && i < kMaxTerminalCommand; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == 0x07) {
      r.kind = escape_scan::control;
      r.length = i + 1;
      return r;
    }
    if (c == 0x1B) {
      if (i + 1 == in.size()) return r;
      if (in[i + 1] != '\\') return no();
      r.kind = escape_scan::control;
      r.length = i + 2;
      return r;
    }
    if (c < 0x20 || c == 0x7F) return no();
  }
  return in.size() < kMaxTerminalCommand ? r : no();
}
}  // namespace

std::int64_t PclDataBytes(std::string_view group, std::string_view value, char final_char) {
  const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(final_char)));
  // ESC(#W and ESC)#W would designate symbol sets, not download them.
  const bool carries = (up == 'W' && group != "&k" && group != "(" && group != ")") ||
                       (up == 'V' && group == "*b") || (up == 'X' && group == "&p");
  if (!carries) return 0;
  const std::int64_t n = ParsePclValue(value).whole;
  return n > 0 ? n : 0;
}

namespace {
// The group of a parameterised escape: its group character, and a
// lower-case parameter character after it.
std::size_t GroupLength(std::string_view esc) {
  return esc.size() > 2 && IsPclParameterFinal(static_cast<unsigned char>(esc[2])) ? 2 : 1;
}
}  // namespace

escape_scan ScanPclEscape(std::string_view in, std::size_t from) {
  escape_scan r;
  if (in.size() < 2) return r;
  const unsigned char second = static_cast<unsigned char>(in[1]);
  if (second < 0x21 || second > 0x7E) {
    r.kind = escape_scan::bad_second;
    r.length = 1;
    return r;
  }
  if (second == '[') {
    // A terminal's control sequence: parameter bytes, then intermediate
    // bytes, then one final byte.  A byte out of that order ends a broken
    // one before it, and that byte is read again.
    bool intermediate = false;
    for (std::size_t i = 2; i < in.size(); ++i) {
      if (i >= kMaxPclEscape) {
        r.kind = escape_scan::too_long;
        r.length = 1;
        return r;
      }
      const unsigned char c = static_cast<unsigned char>(in[i]);
      if (c >= 0x30 && c <= 0x3F && !intermediate) continue;
      if (c >= 0x20 && c <= 0x2F) {
        intermediate = true;
        continue;
      }
      r.kind = escape_scan::control;
      r.length = c >= 0x40 && c <= 0x7E ? i + 1 : i;
      return r;
    }
    return r;
  }
  if (second == ']') {
    const escape_scan osc = ScanOperatingSystemCommand(in);
    if (osc.kind != escape_scan::bad_second) return osc;
  }
  r.form = second >= 0x30 ? escape_scan::two_byte : escape_scan::parameterised;
  if (r.form == escape_scan::two_byte) {
    r.kind = escape_scan::sequence;
    r.length = 2;
    return r;
  }
  // A group character: commands (a value, then a letter; lower-case letters
  // chain them) up to an upper-case final.  A lower-case data command's
  // bytes follow its letter inside the escape.  Until the first such block
  // the parameters together are bounded, after it each command's.
  if (in.size() < 3) return r;
  const std::string_view group = in.substr(1, GroupLength(in));
  std::size_t value = 1 + group.size();  // where the command being read begins
  bool carried = false;                  // a block came inside the escape
  if (from > value && from < in.size()) {
    value = from;
    carried = true;
  }
  auto too_long = [&r] {
    r.kind = escape_scan::too_long;
    r.length = 1;
    return r;
  };
  for (std::size_t i = value; i < in.size(); ++i) {
    if ((carried ? i - value : i) >= kMaxPclEscape) return too_long();
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (IsPclFinal(c)) {
      r.kind = escape_scan::sequence;
      r.length = i + 1;
      r.data = PclDataBytes(group, in.substr(value, i - value), static_cast<char>(c));
      return r;
    }
    if (c < 32) {  // a control byte ends a broken escape before it
      r.kind = escape_scan::sequence;
      r.length = i;
      return r;
    }
    if (!IsPclParameterFinal(c)) continue;
    const std::int64_t n = PclDataBytes(group, in.substr(value, i - value), static_cast<char>(c));
    if (n > kMaxPclDataBlock) {
      // A block not held: the escape ends with it, as with a last command.
      r.kind = escape_scan::sequence;
      r.length = i + 1;
      r.data = n;
      return r;
    }
    if (n > 0) {
      if (in.size() - (i + 1) < static_cast<std::size_t>(n)) {
        r.resume = carried ? value : 0;
        return r;
      }
      i += static_cast<std::size_t>(n);
      if (i + 1 > kMaxPclEscapeWithData) return too_long();
      carried = true;
    }
    value = i + 1;
  }
  r.resume = carried ? value : 0;
  return r;
}


escape_writer EscapeWriter(std::string_view in) {
  if (in.size() < 2) return escape_writer::undecided;
  const unsigned char second = static_cast<unsigned char>(in[1]);
  if (second == 'E') return escape_writer::printer;
  if (second < 0x21 || second > 0x2F) return escape_writer::terminal;
  std::size_t i = 2;
  const bool second_group = i < in.size() && IsPclParameterFinal(static_cast<unsigned char>(in[i]));
  if (second_group) ++i;
  std::size_t value = 0;  // bytes of the value before the final
  bool number = true;     // the value is a number as a symbol set's or font's is
  for (; i < in.size(); ++i) {
    if (i >= kMaxPclEscape) return escape_writer::terminal;
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (!std::isdigit(c) || (value == 1 && in[i - 1] == '0')) number = false;
      ++value;
      continue;
    }
    if (second_group && IsPclParameterFinal(c)) {  // a chained command
      value = 0;
      continue;
    }
    if (!IsPclFinal(c)) return escape_writer::terminal;
    if (second_group) return escape_writer::printer;
    // A designation of a terminal's character set: the intermediate, then
    // one byte (ESC ( B, ESC ( 0, ESC # 8); ESC % 0 B enters a plot.
    if (value == 0 || (value == 1 && second != '%')) return escape_writer::terminal;
    // A symbol set or font is chosen by a number of up to five digits, no
    // sign, point or leading zero: a designation followed by a date or a
    // figure (ESC ( 0 2024-01-05T, ESC ) 0 12345A) is a terminal's.  No
    // printer command opens with "#" (ESC # 8 is a terminal's test).
    if (second == '#') return escape_writer::terminal;
    if ((second == '(' || second == ')') && (!number || value > 5)) return escape_writer::terminal;
    return escape_writer::printer;
  }
  return escape_writer::undecided;
}

namespace {
// The strings a terminal reads to their end: an operating-system command
// (ESC ], titles and hyperlinks), device control (ESC P, sixel pictures),
// an application's command (ESC _, kitty's pictures), a privacy message
// (ESC ^) and a string (ESC X).
constexpr bool IsTerminalString(unsigned char second) {
  return second == ']' || second == 'P' || second == '_' || second == '^' || second == 'X';
}
}  // namespace

escape_scan ScanTerminalSequence(std::string_view in) {
  escape_scan r;
  switch (EscapeWriter(in)) {
    case escape_writer::undecided: return r;
    case escape_writer::printer:
      r.kind = escape_scan::bad_second;
      r.length = 1;
      return r;
    case escape_writer::terminal: break;
  }
  auto ends = [&r](std::size_t length) {
    r.kind = escape_scan::control;
    r.length = length;
    return r;
  };
  const unsigned char second = static_cast<unsigned char>(in[1]);
  auto control_byte = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  if (second == '[') {
    // Parameter bytes, intermediate bytes, one final byte; a byte out of
    // that order ends a broken one before it, and is read again.
    bool intermediate = false;
    for (std::size_t i = 2; i < in.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(in[i]);
      if (c >= 0x30 && c <= 0x3F && !intermediate) continue;
      if (c >= 0x20 && c <= 0x2F) {
        intermediate = true;
        continue;
      }
      return ends(c >= 0x40 && c <= 0x7E ? i + 1 : i);
    }
    return r;
  }
  if (IsTerminalString(second)) {
    // A terminal's string, however long (a picture a terminal shows is
    // megabytes of it), to ESC \; a title or hyperlink ends at BEL too.
    // Another control byte breaks it.
    for (std::size_t i = 2; i < in.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(in[i]);
      if (c == 0x07 && second == ']') return ends(i + 1);
      if (c == 0x1B) {
        if (i + 1 == in.size()) return r;
        return ends(in[i + 1] == '\\' ? i + 2 : i);
      }
      if (control_byte(c)) return ends(i);
    }
    return r;
  }
  if (second >= 0x21 && second <= 0x2F) {
    // Intermediate bytes and one final byte: a character set's designation.
    for (std::size_t i = 2; i < in.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(in[i]);
      if (c >= 0x20 && c <= 0x2F) continue;
      return ends(c >= 0x30 && c <= 0x7E ? i + 1 : i);
    }
    return r;
  }
  // ESC 7, ESC =, ESC M, ESC c and the like; an ESC before a control byte,
  // a blank or a byte above "~" stands alone.
  return ends(second >= 0x30 && second <= 0x7E ? 2 : 1);
}

std::size_t FindPrinterEscape(std::string_view data, std::size_t* undecided) {
  if (undecided) *undecided = std::string_view::npos;
  // Not any escape: captured terminal output holds a terminal's own codes,
  // and read as PCL its long lines lost their ends at the margin.
  for (std::size_t at = data.find('\x1b'); at != std::string_view::npos; at = data.find('\x1b', at + 1)) {
    switch (EscapeWriter(data.substr(at))) {
      case escape_writer::printer: return at;
      case escape_writer::undecided:
        if (undecided) *undecided = at;
        return std::string_view::npos;
      case escape_writer::terminal: break;
    }
  }
  return std::string_view::npos;
}

bool HoldsPrinterEscape(std::string_view data, std::size_t* undecided) {
  return FindPrinterEscape(data, undecided) != std::string_view::npos;
}

namespace {
// What of a terminal's sequence cut off by the end of a piece of text the
// next piece needs: its body prints nothing whatever follows, so a string
// or control sequence keeps only its opening and the state its scan stood
// in (a control sequence's intermediate bytes begun, a string's last ESC).
// Holding the body would scan it again with every piece: a picture of
// megabytes took minutes.
std::string HeldTerminalSequence(std::string_view seq) {
  const unsigned char second = seq.size() < 2 ? 0 : static_cast<unsigned char>(seq[1]);
  if (second != '[' && !IsTerminalString(second)) return std::string(seq);
  std::string held(seq.substr(0, 2));
  if (second == '[') {
    if (seq.find_first_of(" !\"#$%&'()*+,-./", 2) != std::string_view::npos) held += ' ';
  } else if (seq.size() > 2 && seq.back() == '\x1b') {
    held += '\x1b';
  }
  return held;
}
}  // namespace

void DropTerminalSequences(std::string_view text, std::string& held, std::string& out, bool final, bool printer_too) {
  std::string joined;
  if (!held.empty()) {
    joined = std::move(held);
    held.clear();
    joined.append(text);
    text = joined;
  }
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t esc = text.find('\x1b', at);
    out.append(text.substr(at, esc == std::string_view::npos ? std::string_view::npos : esc - at));
    if (esc == std::string_view::npos) break;
    const escape_scan sc = ScanTerminalSequence(text.substr(esc));
    if (sc.kind == escape_scan::incomplete) {
      // Cut off by the end of the input, it is dropped as a whole.
      if (!final) held.assign(HeldTerminalSequence(text.substr(esc)));
      break;
    }
    const escape_scan printer = printer_too && sc.kind == escape_scan::bad_second ? ScanPclEscape(text.substr(esc))
                                                                                  : escape_scan{};
    if (printer_too && printer.kind == escape_scan::incomplete && sc.kind == escape_scan::bad_second) {
      if (!final) held.assign(text.substr(esc));
      break;
    }
    if (sc.kind == escape_scan::control) {
      at = esc + sc.length;
    } else if (printer.kind == escape_scan::sequence) {
      at = esc + printer.length;
    } else {
      out.push_back('\x1b');
      at = esc + 1;
    }
  }
}

std::string BadCodeText(std::string_view group, std::string_view value, char final_char, std::int32_t code) {
  std::string t = "Bad code: ";
  t += group;
  t += value;
  if (final_char != 0) t += final_char;
  t += "(" + std::to_string(code) + ")";
  return t;
}

void SplitPclEscape(std::string_view esc, const pcl_execute_fn& execute, const pcl_error_fn& error,
                    const pcl_data_fn& data) {
  if (esc.size() < 2) return;
  const escape_scan sc = ScanPclEscape(esc);
  if (sc.kind == escape_scan::control) return;  // a terminal's, nothing for the page
  if (esc.size() == 2) {
    execute(esc.substr(1, 1), std::string_view{}, 'Z');
    return;
  }
  if (sc.form != escape_scan::parameterised) error(std::string("Bad code: second char is ") + esc[1]);
  const std::string_view group = esc.substr(1, GroupLength(esc));
  std::size_t i = 1 + group.size();
  while (i < esc.size() && esc[i] == ' ') ++i;
  while (i < esc.size()) {
    std::size_t j = i;
    while (j < esc.size() && !IsPclFinal(static_cast<unsigned char>(esc[j])) &&
           !IsPclParameterFinal(static_cast<unsigned char>(esc[j])))
      ++j;
    if (j >= esc.size()) {
      error(BadCodeText(group, esc.substr(i), 0, -1));
      return;
    }
    const std::string_view value = esc.substr(i, j - i);
    execute(group, value, esc[j]);
    i = j + 1;
    // A lower-case data command's block follows it inside the escape,
    // unless the scan ended the escape there (a block it does not hold).
    if (IsPclParameterFinal(static_cast<unsigned char>(esc[j])) && i < esc.size()) {
      const std::int64_t n = PclDataBytes(group, value, esc[j]);
      if (n > 0) {
        const std::string_view bytes = esc.substr(i, static_cast<std::size_t>(std::min<std::int64_t>(n, esc.size() - i)));
        if (data) data(bytes);
        i += bytes.size();
      }
    }
  }
}

std::string FormatPclNumber(double x) {
  if (!std::isfinite(x)) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", x);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

}  // namespace tessara::pcl
