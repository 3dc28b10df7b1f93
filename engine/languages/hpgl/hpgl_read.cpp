// Reading a plot stream into instructions, and telling plots from text by
// reading their start with that same reader.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "engine/input/pcl_commands.h"
#include "engine/languages/hpgl/hpgl.h"
#include "engine/languages/hpgl/hpgl_internal.h"
#include "engine/job/translators.h"

namespace tessara::hpgl {

instruction ReadInstruction(std::string_view text, size_t at, uint8_t label_terminator, int32_t label_mode) {
  using kind = instruction::kind;
  instruction in;
  while (at < text.size() && !letter(text[at]) && text[at] != '\033') ++at;
  in.start = at;
  auto finish = [&](kind what, size_t stop, size_t end) {
    in.what = what;
    in.stop = stop;
    in.end = end;
    return in;
  };
  auto incomplete = [&] { return finish(kind::incomplete, text.size(), text.size()); };
  if (at >= text.size()) return finish(kind::none, text.size(), text.size());
  if (text[at] == '\033') {
    if (at + 1 < text.size() && text[at + 1] == '.') {
      const size_t n = DeviceControlEnd(text.substr(at));
      if (n == 0) return incomplete();
      return finish(kind::device_control, at + n, at + n);
    }
    const pcl::escape_scan sc = pcl::ScanPclEscape(text.substr(at));
    switch (sc.kind) {
      case pcl::escape_scan::incomplete: return incomplete();
      case pcl::escape_scan::bad_second:
      case pcl::escape_scan::too_long: return finish(kind::stray_escape, at + 1, at + 1);
      case pcl::escape_scan::sequence:
      case pcl::escape_scan::control: break;
    }
    in.name = std::string(text.substr(at + 1, sc.length - 1));
    // The data a command carries is no plot's: the instruction ends past
    // it, which may lie beyond the text.
    const size_t end = at + sc.length + static_cast<size_t>(sc.data);
    return finish(kind::escape, end, end);
  }
  if (at + 1 >= text.size()) return incomplete();
  in.name = {char(std::toupper(uint8_t(text[at]))), char(std::toupper(uint8_t(text[at + 1])))};
  const std::string& m = in.name;
  size_t e = at + 2;
  if (m == "LB") {
    size_t end = std::string_view::npos;
    if (label_mode == 1 || label_mode == 3) {
      for (size_t i = e; i + 1 < text.size(); i += 2)
        if (uint8_t(text[i]) == 0 && uint8_t(text[i + 1]) == label_terminator) {
          end = i + 1;
          break;
        }
    } else {
      end = text.find(char(label_terminator), e);
    }
    if (end == std::string_view::npos) return incomplete();
    in.data = e, in.data_end = end + 1;
    in.numbers = in.numbers_end = e;
    return finish(kind::mnemonic, end + 1, end + 1);
  }
  if (m == "PE") {
    const size_t end = text.find(';', e);
    if (end == std::string_view::npos) return incomplete();
    in.data = e, in.data_end = end;
    in.numbers = in.numbers_end = e;
    return finish(kind::mnemonic, end, end + 1);
  }
  if (m == "DT") {
    if (e >= text.size()) return incomplete();
    const char c = text[e];
    if (c != 0 && c != 5 && c != '\033' && c != ';') {
      in.terminator = uint8_t(c);
      in.terminator_given = true;
      ++e;
    }
  }
  if (m == "SM") {
    // The symbol character is the parameter; ";" right away has none.
    if (e >= text.size()) return incomplete();
    if (text[e] != ';' && uint8_t(text[e]) > ' ') ++e;
  }
  // Comments, plot names and messages carry quoted texts among their numbers.
  const bool quoted = m == "CO" || m == "BP" || m == "MG" || m == "WD";
  bool had_quote = false;
  in.numbers = e;
  for (;;) {
    while (e < text.size() && number_char(text[e])) ++e;
    if (e >= text.size()) return incomplete();
    if (!quoted || text[e] != '"') break;
    const size_t q = text.find('"', e + 1);
    if (q == std::string_view::npos) return incomplete();
    if (!had_quote) in.data = e + 1, in.data_end = q;
    had_quote = true;
    e = q + 1;
  }
  in.numbers_end = e;
  // A comment written without quotes ("CO 1st quadrant;") runs to its ";"
  // or the end of its line, so that its words are not taken for
  // instructions.  "CO" alone on a line is an empty comment.
  const std::string_view scanned = text.substr(in.numbers, e - in.numbers);
  if (m == "CO" && !had_quote && text[e] != ';' && text[e] != '\033' &&
      scanned.find_first_of("\r\n") == std::string_view::npos) {
    const size_t end = text.find_first_of(std::string_view(";\r\n\033", 4), e);
    if (end == std::string_view::npos) return incomplete();
    in.loose_comment = true;
    in.data = e, in.data_end = end;
    e = end;
  }
  return finish(kind::mnemonic, e, e < text.size() && text[e] == ';' ? e + 1 : e);
}

namespace {

// The instructions a plot may hold: those of HP-GL/2 and its kernel, and the
// older HP-GL ones that CAD programs still write.
bool IsPlotMnemonic(std::string_view m) {
  static constexpr std::string_view kMnemonics[] = {
      "AA", "AC", "AD", "AF", "AH", "AP", "AR", "AT", "BF", "BL", "BP", "BR", "BZ", "CA", "CC", "CF", "CI",
      "CM", "CO", "CP", "CR", "CS", "CT", "CV", "DC", "DF", "DI", "DL", "DP", "DR", "DS", "DT", "DV", "EA",
      "EC", "EP", "ER", "ES", "EW", "FI", "FN", "FP", "FR", "FS", "FT", "GC", "GM", "GP", "IM", "IN", "IP",
      "IR", "IV", "IW", "KY", "LA", "LB", "LM", "LO", "LT", "MC", "MG", "MT", "NP", "NR", "OA", "OC", "OD",
      "OE", "OF", "OG", "OH", "OI", "OL", "OO", "OP", "OS", "OT", "OW", "PA", "PB", "PC", "PD", "PE", "PG",
      "PM", "PP", "PR", "PS", "PT", "PU", "PW", "QL", "RA", "RF", "RO", "RP", "RQ", "RR", "RT", "SA", "SB",
      "SC", "SD", "SG", "SI", "SL", "SM", "SP", "SR", "SS", "ST", "SV", "TD", "TL", "TR", "UC", "UF", "UL",
      "VS", "WD", "WG", "WU", "XT", "YT"};
  return std::find(std::begin(kMnemonics), std::end(kMnemonics), m) != std::end(kMnemonics);
}

// Instructions that put something on the page: vectors, arcs, shapes,
// fills and labels.
bool IsDrawingMnemonic(std::string_view m) {
  static constexpr std::string_view kDrawing[] = {"AA", "AR", "AT", "BR", "BZ", "CI", "EA", "EP", "ER", "EW", "FP",
                                                  "LB", "PA", "PD", "PE", "PR", "RA", "RQ", "RR", "RT", "WG"};
  return std::find(std::begin(kDrawing), std::end(kDrawing), m) != std::end(kDrawing);
}

// Whether a drawing instruction given `count` numbers draws: points come in
// pairs, arcs and wedges with their angles, a circle with its radius.  "PD1"
// is a word of text as often as a plot's instruction, and draws nothing.
bool DrawsWith(std::string_view m, size_t count) {
  if (m == "PA" || m == "PD" || m == "PR") return count >= 2 && count % 2 == 0;
  if (m == "CI") return count >= 1;
  if (m == "AA" || m == "AR" || m == "EW" || m == "WG") return count >= 3;
  if (m == "AT" || m == "RT") return count >= 4;
  if (m == "BR" || m == "BZ") return count >= 6;
  if (m == "EA" || m == "ER" || m == "RA" || m == "RR" || m == "RQ") return count >= 2;
  return count >= 1;
}

// PE data: encoded numbers (bytes 63 to 126, or 191 to 254 in eight-bit
// mode) and the flags 7 : < = >.  A blank or a comma is no part of it:
// "percent of trials" after "CI 95 " is a sentence, not encoded vectors.
bool encoded_data(std::string_view data) {
  return std::all_of(data.begin(), data.end(), [](char ch) {
    const uint8_t c = uint8_t(ch);
    return (c >= 63 && c <= 126) || (c >= 191 && c <= 254) || c == '7' || (c >= ':' && c <= '>') || c == '\r' ||
           c == '\n';
  });
}

// The pen as the instructions at the start of a text move it, to tell
// whether they leave a mark on the page.
struct pen_track {
  bool down = false, relative = false, symbols = false;
  int32_t pen = 1;  // pen 0 is white: it leaves no mark
  double x = 0, y = 0;
  // Where the marks lie, and whether one came from an instruction written
  // as plots write them rather than as a word with numbers ("ER 12, 14").
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool inked = false, plain_mark = false;
  void ink(double px, double py) {
    if (!inked) x0 = x1 = px, y0 = y1 = py;
    x0 = std::min(x0, px), x1 = std::max(x1, px), y0 = std::min(y0, py), y1 = std::max(y1, py);
    inked = true;
  }
};

bool printable_label(std::string_view label) {
  return std::any_of(label.begin(), label.end(), [](char c) { return uint8_t(c) > ' ' && c != '\x7f'; });
}

// Moves the tracked pen by instruction `m` with numbers `p`; true when the
// instruction leaves a mark: a line or a dot of a pen that is down, a
// shape of some size, all of it in a pen that is not white.
bool leaves_mark(pen_track& t, std::string_view m, const std::vector<double>& p) {
  const size_t n = p.size();
  const bool ink = t.pen != 0;
  if (m == "IN") {
    // A reset keeps the marks made before it.
    pen_track reset;
    reset.x0 = t.x0, reset.y0 = t.y0, reset.x1 = t.x1, reset.y1 = t.y1;
    reset.inked = t.inked, reset.plain_mark = t.plain_mark;
    t = reset;
  } else if (m == "SP") {
    t.pen = n > 0 ? int32_t(std::lround(std::clamp(p[0], -1e6, 1e6))) : 0;
  } else if (m == "PU" || m == "PD" || m == "PA" || m == "PR") {
    if (m == "PU") t.down = false;
    if (m == "PD") t.down = true;
    if (m == "PA") t.relative = false;
    if (m == "PR") t.relative = true;
    bool mark = false;
    for (size_t i = 0; i + 1 < n; i += 2) {
      // Every point a pen that is down reaches is inked, the first one a
      // dot; in symbol mode every point gets its character.
      const bool here = ink && (t.down || t.symbols);
      if (here && t.down) t.ink(t.x, t.y);
      t.x = t.relative ? t.x + p[i] : p[i];
      t.y = t.relative ? t.y + p[i + 1] : p[i + 1];
      if (here) t.ink(t.x, t.y);
      mark = mark || here;
    }
    return mark;
  } else if (m == "CI") {
    if (!(ink && n >= 1 && p[0] != 0)) return false;
    t.ink(t.x - std::abs(p[0]), t.y - std::abs(p[0]));
    t.ink(t.x + std::abs(p[0]), t.y + std::abs(p[0]));
    return true;
  } else if (m == "EA" || m == "RA") {
    if (n < 2) return false;
    const bool wide = p[0] != t.x, tall = p[1] != t.y;
    if (!(ink && (m == "EA" ? wide || tall : wide && tall))) return false;
    t.ink(t.x, t.y);
    t.ink(p[0], p[1]);
    return true;
  } else if (m == "ER" || m == "RR") {
    if (n < 2) return false;
    const bool wide = p[0] != 0, tall = p[1] != 0;
    if (!(ink && (m == "ER" ? wide || tall : wide && tall))) return false;
    t.ink(t.x, t.y);
    t.ink(t.x + p[0], t.y + p[1]);
    return true;
  } else if (m == "EW" || m == "WG") {
    if (!(ink && n >= 3 && p[0] != 0 && p[2] != 0)) return false;
    t.ink(t.x - std::abs(p[0]), t.y - std::abs(p[0]));
    t.ink(t.x + std::abs(p[0]), t.y + std::abs(p[0]));
    return true;
  } else if (m == "AA" || m == "AR") {
    if (n < 3) return false;
    const double cx = m == "AR" ? t.x + p[0] : p[0], cy = m == "AR" ? t.y + p[1] : p[1];
    if (!(ink && t.down && (cx != t.x || cy != t.y) && p[2] != 0)) return false;
    const double r = std::hypot(t.x - cx, t.y - cy);
    t.ink(cx - r, cy - r);
    t.ink(cx + r, cy + r);
    return true;
  } else if (m == "AT" || m == "RT" || m == "BR" || m == "BZ") {
    const size_t points = m == "AT" || m == "RT" ? 2 : 3;
    if (n < 2 * points) return false;
    const bool rel = m == "RT" || m == "BR";
    bool moves = false;
    for (size_t i = 0; i < 2 * points; ++i) moves = moves || (rel ? p[i] != 0 : p[i] != (i % 2 ? t.y : t.x));
    const bool mark = ink && t.down && moves;
    const double ox = t.x, oy = t.y;
    if (mark) {
      t.ink(ox, oy);
      for (size_t i = 0; i < points; ++i) t.ink(rel ? ox + p[2 * i] : p[2 * i], rel ? oy + p[2 * i + 1] : p[2 * i + 1]);
    }
    t.x = rel ? t.x + p[2 * points - 2] : p[2 * points - 2];
    t.y = rel ? t.y + p[2 * points - 1] : p[2 * points - 1];
    return mark;
  }
  return false;
}

// The most numbers an instruction takes.  An input not named as a plot
// whose instruction carries more ("IN 46001 47997", "OH 292") is a list of
// codes, not a plot.
size_t MaxNumbers(std::string_view m) {
  static constexpr std::pair<std::string_view, size_t> kMax[] = {
      {"IN", 1}, {"DF", 0}, {"SP", 1}, {"SC", 7}, {"IP", 4}, {"IR", 4}, {"IW", 4}, {"RO", 1}, {"CI", 2},
      {"EA", 2}, {"ER", 2}, {"RA", 2}, {"RR", 2}, {"EW", 4}, {"WG", 4}, {"AA", 4}, {"AR", 4}, {"AT", 5},
      {"RT", 5}, {"EP", 0}, {"FP", 1}, {"LT", 3}, {"PW", 2}, {"MT", 1}, {"PS", 3}, {"PM", 1}, {"SS", 0},
      {"SA", 0}, {"SI", 2}, {"SR", 2}, {"DI", 2}, {"DR", 2}, {"CP", 2}, {"FT", 3}, {"LO", 1}, {"NP", 1},
      {"OA", 0}, {"OC", 0}, {"OD", 0}, {"OE", 0}, {"OF", 0}, {"OG", 0}, {"OH", 0}, {"OI", 0}, {"OL", 0},
      {"OO", 0}, {"OP", 0}, {"OS", 0}, {"OT", 0}, {"OW", 0}, {"PG", 1}, {"TR", 1}, {"TD", 1}};
  for (const auto& [name, most] : kMax)
    if (name == m) return most;
  return size_t(-1);
}

bool text_byte(char c) { return std::isalnum(uint8_t(c)) || uint8_t(c) >= 0x80; }

// What separates the instructions of any plot: blanks, line ends, NULs,
// empty instructions and the ETX that plot senders put first to end a
// label left open.
bool separator(char c) { return std::isspace(uint8_t(c)) || c == ';' || c == '\0' || c == '\003'; }

// How the start of a text reads as a plot.
struct plot_reading {
  bool marked = false;     // an instruction left a mark on the page
  bool drawn = false;      // a drawing instruction with what it draws with
  bool to_end = false;     // read to the end of the text (the text may end in an instruction)
  bool words = false;      // bytes that belong to no instruction hold letters, digits or other text
  size_t length = 0;       // bytes read as whole instructions
  std::string first;       // the first instruction's mnemonic ("\033." for device control)
  double ink_width = 0, ink_height = 0;  // the extent of the marks, in plotter units
  bool plain_mark = false;               // a mark made by an instruction written as plots write it
};

// Reads the start of `text` with the interpreter's reader.  Instructions
// that follow one another without a ";" (or a blank a number does not
// take) form a chain: "IN SP1 PA0,0" or one instruction a line.  A chain
// counts only when every instruction in it is whole; one that is a word
// of text ("ER 12, 14 patients": PA, then "TI") makes the whole chain
// text, since its instructions were ended by that word.
//
// `loose` reads a file named as a plot: punctuation and control bytes
// may stand between instructions and after their numbers ("PD:"), and
// comments may go without quotes, and escapes (a PCL reset) are stepped
// over.  Otherwise only separators may, and a PCL escape ends the plot.
plot_reading read_plot(std::string_view text, bool loose, bool cut = false) {
  using kind = instruction::kind;
  plot_reading r;
  pen_track pen;
  uint8_t terminator = 3;
  int32_t label_mode = 0;
  // The open chain: its tracked pen, what it drew, its first instruction.
  pen_track chain_pen;
  bool chain_marked = false, chain_drawn = false, chain_open = false;
  std::string chain_first;
  auto commit = [&](size_t upto) {
    if (chain_open) {
      r.marked = r.marked || chain_marked;
      r.drawn = r.drawn || chain_drawn;
      pen = chain_pen;
      if (r.first.empty()) r.first = chain_first;
      r.ink_width = pen.inked ? pen.x1 - pen.x0 : 0;
      r.ink_height = pen.inked ? pen.y1 - pen.y0 : 0;
      r.plain_mark = pen.plain_mark;
    }
    chain_open = chain_marked = chain_drawn = false;
    chain_first.clear();
    r.length = upto;
  };
  auto word = [&] {
    r.words = true;
    return r;
  };
  size_t at = 0;
  std::string tail;  // the last instruction, ended for it as the end of the input ends it
  for (;;) {
    // Bytes the reader steps over before the next instruction.
    if (!chain_open) {
      size_t k = at;
      for (; k < text.size() && !letter(text[k]) && text[k] != '\033'; ++k) {
        const char c = text[k];
        if (separator(c)) continue;
        if (text_byte(c)) {
          commit(at);
          return word();
        }
        if (!loose) {
          commit(at);
          return r;
        }
      }
    }
    instruction in = ReadInstruction(text, at, terminator, label_mode);
    std::string_view source = text;
    if (in.what == kind::none) {
      commit(text.size());
      r.to_end = true;
      return r;
    }
    if (in.what == kind::incomplete) {
      // The input ends inside an instruction: one that waits only for the
      // end of its numbers is read as the end of the input ends it; a
      // label, encoded data or a comment cut off is read no further.
      const std::string_view rest = text.substr(in.start);
      const std::string m = rest.size() >= 2 ? std::string{char(std::toupper(uint8_t(rest[0]))),
                                                            char(std::toupper(uint8_t(rest[1])))}
                                             : std::string();
      // Encoded data that holds what no encoded number does, and a comment
      // without quotes outside a plot file, are words whether or not they end.
      if (m == "PE" && !encoded_data(rest.substr(2))) return word();
      if (m == "CO" && !loose && !cut) {
        const size_t q = rest.find_first_not_of("0123456789+-., \r\n", 2);
        if (q != std::string_view::npos && rest[q] != '"') return word();
      }
      if (rest[0] == '\033' || m.empty() || m == "LB" || m == "PE" || m == "CO") {
        // A label or comment cut off by the end holds its words; a lone
        // letter is one.
        // One that the end of a start read from a longer input cut is
        // whole as far as it goes.
        if (!cut && rest[0] != '\033' && std::any_of(rest.begin() + (m.empty() ? 0 : 2), rest.end(), text_byte))
          r.words = true;
        commit(in.start);
        if (!r.words && (m == "LB" || m == "PE")) r.drawn = true;  // a label or polyline the head's end cut off
        r.to_end = true;
        return r;
      }
      tail = std::string(rest) + ";";
      source = tail;
      in = ReadInstruction(source, 0, terminator, label_mode);
      if (in.what != kind::mnemonic) {
        commit(in.start);
        r.to_end = true;
        return r;
      }
    }
    const bool last = !tail.empty();
    auto next = [&](size_t end) {
      if (last) {
        commit(text.size());
        r.to_end = true;
        return false;
      }
      at = end;
      return true;
    };
    if (in.what == kind::device_control || in.what == kind::stray_escape) {
      commit(in.end);
      if (in.what == kind::device_control && r.first.empty()) r.first = "\033.";
      if (!next(in.end)) return r;
      continue;
    }
    if (in.what == kind::escape) {
      // Any other escape (PCL) ends a plot's start, unless the file is
      // named as a plot.
      commit(in.start);
      if (!loose) return r;
      at = in.end;
      continue;
    }
    const std::string& m = in.name;
    const bool semicolon = in.end > in.stop;
    const char stop = in.stop < source.size() ? source[in.stop] : '\0';
    // An unknown instruction stands in a plot as any other does, with its
    // numbers and its ";"; otherwise it is a word.
    bool whole = IsPlotMnemonic(m) || semicolon;
    if (m == "PE") whole = whole && encoded_data(source.substr(in.data, in.data_end - in.data));
    if (in.loose_comment) whole = whole && loose;
    // What ends the instruction: ";", the next instruction, an escape, a
    // label's terminator, a separator; in a plot file also punctuation.
    if (!semicolon && m != "LB" && stop != '\033' && !letter(stop) && !separator(stop) && in.stop < source.size() &&
        (!loose || text_byte(stop)))
      whole = false;
    if (!whole) return word();
    if (!chain_open) {
      chain_open = true;
      chain_pen = pen;
      chain_first = r.first.empty() ? m : r.first;
    }
    const bool quoted = m == "CO" || m == "BP" || m == "MG" || m == "WD";
    const std::vector<double> params =
        quoted ? std::vector<double>{} : ParseNumbers(source.substr(in.numbers, in.numbers_end - in.numbers));
    if (!loose && params.size() > MaxNumbers(m)) return word();
    if (m == "DT") terminator = in.terminator_given ? in.terminator : 3;
    if (m == "LM") label_mode = params.empty() ? 0 : rnd(params[0]);
    if (m == "SM") chain_pen.symbols = in.numbers > in.start + 2;
    if (m == "LB") {
      chain_drawn = true;
      if (chain_pen.pen != 0 && printable_label(source.substr(in.data, in.data_end - in.data - 1)))
        chain_marked = chain_pen.plain_mark = true;
    } else if (m == "PE") {
      chain_drawn = true;
      if (chain_pen.pen != 0 && in.data_end > in.data) chain_marked = chain_pen.plain_mark = true;
    } else {
      // PA, PD and their kind set a mode or lower the pen without numbers;
      // with them, or as EP and FP, they draw.
      // PA and PR move a pen that is up without drawing; a plot file may
      // still lower it further on.
      const bool lifted = !loose && (m == "PA" || m == "PR") && !chain_pen.down && !chain_pen.symbols;
      if (IsDrawingMnemonic(m) && !lifted &&
          (DrawsWith(m, params.size()) || (semicolon && (m == "EP" || m == "FP"))))
        chain_drawn = true;
      if (!quoted && leaves_mark(chain_pen, m, params)) {
        chain_marked = true;
        // "ER 12, 14": a word, a blank, then numbers, as sentences write them.
        if (in.numbers >= source.size() || source[in.numbers] != ' ') chain_pen.plain_mark = true;
      }
    }
    // A chain ends where an instruction does not run straight into the next.
    if (semicolon || m == "LB" || m == "PE" || !letter(stop)) commit(in.end);
    if (!next(in.end)) return r;
  }
}

// Kilobytes of nothing but instructions are a plot's setup even before it
// draws.
constexpr size_t kSetupOnlyPlot = 4096;


// A quarter of an inch in plotter units.
constexpr double kSpeck = 254;

std::string_view without_bom(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}

}  // namespace

bool ReadsAsPlot(std::string_view head, bool named) {
  // A start as long as the recognizer reads may end inside an instruction.
  const bool cut = head.size() >= job::kPageLanguageHead;
  // What comes before the first instruction counts for nothing, also not
  // towards kilobytes of set-up.
  head = without_bom(head);
  head.remove_prefix(std::min(head.size(), size_t(std::find_if_not(head.begin(), head.end(), separator) - head.begin())));
  const plot_reading r = read_plot(head, named, cut);
  if (r.first.empty()) return false;
  if (!named) {
    // Outside a plot file every byte of the start belongs to an instruction:
    // a word after one, at whatever separator, makes the input text.
    if (r.words) return false;
    // A speck drawn by words with numbers ("In CI 95", "In ER 12, 14") is
    // a sentence's, not a plot's.
    if (r.marked && !r.plain_mark && r.ink_width < kSpeck && r.ink_height < kSpeck) return false;
  }
  // A file not named as a plot opens as CAD programs open theirs: with IN,
  // BP or device-control instructions.
  if (!named && r.first != "IN" && r.first != "BP" && r.first != "\033.") return false;
  // A plot marks its page: a start that leaves no mark before its
  // instructions give way to other text is a text that happens to begin
  // like one.  A start made of instructions alone is a plot's when one of
  // them draws (its mark may come further on), or when it is kilobytes of
  // set-up.
  if (r.marked) return true;
  return r.to_end && (r.drawn || r.length >= kSetupOnlyPlot);
}

bool LooksLikeHpgl(std::string_view head) { return ReadsAsPlot(head, false); }

bool PrintsAsText(bool marked, std::string_view input, bool named) {
  if (marked) return false;
  // Outside a plot file a start that left no ink is a list of codes or a
  // text: its bytes are what there is to print.
  if (!named) return std::any_of(input.begin(), input.end(), [](char c) { return uint8_t(c) > ' '; });
  // Printable text: letters or digits that belong to no instruction, nor to
  // an escape sequence (a printer reset, device control).
  return read_plot(without_bom(input), true).words;
}

bool IsPlotFileName(std::string_view name) {
  // A URL's extension is its path's, without its query or fragment.
  if (name.find("://") != std::string_view::npos) name = name.substr(0, name.find_first_of("?#"));
  std::string ext = std::filesystem::path(name).extension().string();
  for (char& c : ext) c = char(std::tolower(uint8_t(c)));
  return ext == ".plt" || ext == ".hpgl" || ext == ".hpg" || ext == ".hp";
}

size_t PrinterPreambleLength(std::string_view data) {
  size_t at = 0;
  for (;;) {
    const std::string_view rest = data.substr(at);
    if (rest.starts_with("\033E")) {
      at += 2;
    } else if (rest.starts_with("\033%-12345X")) {
      at += 9;
    } else if (rest.starts_with("@PJL")) {
      const size_t end = rest.find('\n');
      if (end == std::string_view::npos) return 0;
      std::string line(rest.substr(0, end));
      for (char& c : line) c = char(std::toupper(uint8_t(c)));
      // PJL that enters a language hands the job to that language's reader.
      if (line.find("ENTER") != std::string::npos) return 0;
      at += end + 1;
    } else if (at > 0 && (rest.starts_with("\r") || rest.starts_with("\n"))) {
      ++at;
    } else {
      return at;
    }
  }
}

bool SniffHpgl(std::string_view name, std::string_view head) {
  // A plot file by its name starts with any command, also after a printer
  // reset or PJL that enters no language; one that starts with any other
  // escape or PJL is a PCL job and goes to the PCL reader.
  if (IsPlotFileName(name)) head.remove_prefix(PrinterPreambleLength(head));
  const bool named = IsPlotFileName(name) && !head.empty() && head[0] != '\033' &&
                     head.rfind("@PJL", 0) != 0 && head.rfind("%!", 0) != 0;
  return ReadsAsPlot(head, named);
}

}  // namespace tessara::hpgl
