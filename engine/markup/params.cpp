// Tag parameters: each "word=value" of a tag changes one job setting.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "engine/job/glyph_fallback.h"
#include "engine/markup/ztml.h"
#include "engine/shell/util.h"
#include "platform/spool/cups_printer.h"
#include "platform/spool/media.h"

namespace tessara::markup {

using job::JobDebugLog;
using job::JobLog;
using job::NearestInt;

namespace {

// Units of MeasureString (the order of its factor table).
constexpr int u_none = 0, u_markup = 1, u_image = 2, u_in = 3, u_pt = 7;

// Point sizes for the SIZE steps 1 to 7. A value with no unit is rounded to a step, and this table
// turns the step into a point size.
constexpr float kFontSizeSteps[] = {6, 8, 10, 12, 16, 20, 24};

// A word of a list, by position; -1 when none matches.
int word_index(std::string_view value, std::initializer_list<std::string_view> words) {
  // Quotes are stripped and the words are compared without regard to case, so "'right'" matches
  // RIGHT in a list of LEFT and RIGHT and gives 1.
  const std::string v = StripQuotes(value);
  int i = 0;
  for (std::string_view w : words) {
    if (shell::iequals(v, w)) return i;
    ++i;
  }
  return -1;
}

// Compares a parameter name with a word without regard to case.
bool is(std::string_view name, std::string_view word) { return shell::iequals(name, word); }

}  // namespace

// Reads an optional opening quote, then an optional sign, then digits up to the first other
// character. Empty or non-numeric text gives 0. For example "12mm" gives 12.
int32_t ParseIntValue(std::string_view value) {
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  int64_t n = 0;
  for (char c : value) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    // Saturates instead of overflowing: "99999999999" gives 2147483647, and with a minus sign it
    // gives -2147483647.
    n = std::min<int64_t>(n * 10 + (c - '0'), INT32_MAX);
  }
  return int32_t(negative ? -n : n);
}

std::string StripQuotes(std::string_view value) {
  // Only text that opens with a quote is changed. The closing character is removed only when it is
  // the same quote, and an unmatched opening quote is still dropped: "'abc" gives abc.
  if (value.empty() || (value.front() != '"' && value.front() != '\'')) return std::string(value);
  const char q = value.front();
  value.remove_prefix(1);
  if (!value.empty() && value.back() == q) value.remove_suffix(1);
  return std::string(value);
}

// Any value except OFF counts as on, including an empty value and a parameter given without "=".
bool IsNotOff(std::string_view value) { return !shell::iequals(StripQuotes(value), "OFF"); }

// Starts from an empty pattern and appends one number for each comma-separated item. A trailing
// quote needs no handling because ParseIntValue stops at it. An empty item such as the middle one
// in "1,,2" adds 0.
void ParseNumberPattern(usage_pattern& pattern, std::string_view value, bool on_off) {
  pattern = usage_pattern{};
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    // CONTINUE ends the list and clears repeat. Items after it are ignored, so "1,2,CONTINUE,5"
    // keeps only 1 and 2.
    if (shell::istarts_with(item, "CONTINUE")) {
      pattern.repeat = false;
      break;
    }
    // With on_off set, an item starting with ON stores 1 and one starting with OFF stores 0. The
    // test is on the prefix only, so "ONCE" also stores 1.
    if (on_off && shell::istarts_with(item, "ON"))
      pattern.values.push_back(1);
    else if (on_off && shell::istarts_with(item, "OFF"))
      pattern.values.push_back(0);
    else
      pattern.values.push_back(ParseIntValue(item));
    // A trailing comma, as in "3,", leaves nothing after it, so the loop ends with the single
    // value 3.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Like ParseNumberPattern, except that items which do not start with a digit or a sign are looked
// up in the list and replaced by their code.
void ParseNamedPattern(usage_pattern& pattern, std::string_view value, const named_codes& list,
                       std::vector<std::string>* unknown) {
  pattern = usage_pattern{};
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    // Only the last item can carry the closing quote of a quoted value, so only that item is
    // trimmed here.
    if (comma == std::string_view::npos && !item.empty() && item.back() == '"') item.remove_suffix(1);
    if (shell::istarts_with(item, "CONTINUE")) {
      pattern.repeat = false;
      break;
    }
    if (!item.empty() && (std::isdigit(static_cast<unsigned char>(item.front())) || item.front() == '+' ||
                          item.front() == '-')) {
      pattern.values.push_back(ParseIntValue(item));
    } else {
      // The search runs from the end of the list toward the start, so when a name appears twice,
      // the later entry's code is used. Names added for a CUPS printer come after the built-in
      // names.
      size_t i = list.names.size();
      while (i > 0 && !shell::iequals(list.names[i - 1], item)) --i;
      if (i == 0 && unknown) unknown->emplace_back(item);
      // An unknown name is still stored so the list keeps its positions. It takes the first code
      // of the list, or 1 when the list is empty, and it is reported through unknown when that
      // pointer is given.
      pattern.values.push_back(i > 0 ? list.codes[i - 1] : list.codes.empty() ? 1 : list.codes.front());
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Kind 0 is paper, 1 is bin and 2 is media type. The list is built on the first call for each kind
// and kept, so every later call returns the same list unchanged.
const named_codes& ztml::NameList(int kind) {
  auto& slot = name_lists_[size_t(kind)];
  if (slot) return *slot;
  static const named_codes kBuiltIn[3] = {
      {{"LETTER", "LETTERSMALL", "TABLOID", "LEDGER", "LEGAL", "STATEMENT", "EXECUTIVE", "A3", "A4", "A4SMALL", "A5",
        "B4", "B5", "FOLIO", "QUARTO"},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {{"UPPER", "LOWER", "MIDDLE", "MANUAL", "ENVELOPE", "ENVELOPE MANUAL", "AUTO", "TRACTOR FEED", "SMALL FORMAT",
        "LARGE FORMAT", "LARGE CAPACITY", "CASSETTE", "FORM"},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15}},
      {{"STANDARD", "TRANSPARENCY", "GLOSSY"}, {1, 2, 3}}};
  // The built-in names are copied into the slot first, so printer names are appended after them
  // and win in ParseNamedPattern's backward search.
  slot = kBuiltIn[kind];
  // A CUPS destination adds the names it states, each with the code that
  // selects it in the job's settings.
  if (!job.DevNames) job.GetPrinterSetup();  // the header pass may run before the printer is set up
  // A CUPS destination is assumed when a device is named and its driver is either empty or CUPS.
  const bool cups = job.DevNames && !job.DevNames->device.empty() &&
                    (job.DevNames->driver.empty() || shell::iequals(job.DevNames->driver, "CUPS"));
  if (cups) {
    static constexpr const char* kAttributes[] = {"media", "media-source", "media-type"};
    for (const std::string& name : spool::supported_values(job.DevNames->device, kAttributes[kind])) {
      // Each attribute's names are turned into codes by a different converter. Kind 2 casts the
      // result of the media-type converter to int32_t.
      const int32_t code = kind == 0   ? spool::paper_code_for_pwg(name)
                           : kind == 1 ? spool::bin_for_media_source(name)
                                       : int32_t(spool::media_type_code_for(name));
      if (code <= 0) continue;  // a name the settings cannot select
      slot->names.push_back(name);
      slot->codes.push_back(code);
    }
  }
  return *slot;
}

// A parameter whose name contains PASS or PWD, in any case (for example UserPassword), is logged
// as asterisks so its value stays out of the log.
std::string MaskedValue(std::string_view name, std::string_view value) {
  const std::string upper = shell::to_upper(name);
  if (upper.find("PASS") != std::string::npos || upper.find("PWD") != std::string::npos) return "********";
  return std::string(value);
}

// The tag is named from TagNames only when its number is below kUnknownTag. Otherwise "?" is
// logged.
void ztml::report_unknown(std::string_view name, std::string_view value, int number) {
  JobDebugLog(job,
              "Unknown parameter: " + std::string(name) + "=" + MaskedValue(name, value) + "|   in tag: " +
                  std::string(number < kUnknownTag ? TagNames[size_t(number)] : "?"),
              true);
}

// Splits the parameter at the first "=". When there is no "=", the value is empty and given is
// false, which need() and ParseColor check for. Parameters that only some tags share are handled
// before the switch, and each case then returns.
void ztml::ProcessTagParameters(std::string_view parameter, int number) {
  const size_t eq = parameter.find('=');
  const std::string_view name = parameter.substr(0, eq);
  const bool given = eq != std::string_view::npos;
  const std::string_view value = given ? parameter.substr(eq + 1) : std::string_view();
  auto& pm = job.PageMetrics;
  // A zero resolution is replaced by 300 dots per inch in the job itself, before any conversion
  // divides by it.
  if (pm.dpi_x == 0) pm.dpi_x = 300;
  if (pm.dpi_y == 0) pm.dpi_y = 300;
  // D is the markup resolution, Rx and Ry are the device resolutions, and Ox and Oy are the
  // offsets of the printable area. The lambdas below convert between these systems.
  const double D = job.MarkupResolution, Rx = pm.dpi_x, Ry = pm.dpi_y, Ox = pm.offset_x, Oy = pm.offset_y;
  int cell = 0;
  auto measure = [&](int unit, double base) { return job.MeasureString(value, unit, 0, cell, base); };
  // The current device length is converted to markup units to serve as the base, and the result is
  // converted back. For example, with D=100 and Rx=300, 30 dots gives a base of 10, and a result
  // of 20 gives 60 dots.
  auto h_length = [&](double current) { return NearestInt(measure(u_markup, current * D / Rx) * Rx / D); };
  auto v_length = [&](double current) { return NearestInt(measure(u_markup, current * D / Ry) * Ry / D); };
  // Ox is added before measuring and subtracted after, so a markup X counts from a point Ox dots
  // before the origin of CurrentX.
  auto x_position = [&]() { return NearestInt(measure(u_markup, (job.CurrentX + Ox) * D / Rx) * Rx / D - Ox); };
  // The base is the current baseline (the top plus the ascent), not the top of the line, so a Y
  // value names where the text's baseline goes.
  auto y_baseline = [&]() {
    return NearestInt(measure(u_markup, (Oy + job.CurrentY + ascent()) * D / Ry) * Ry / D - Oy);
  };
  auto color = [&](int64_t fallback) { return gdi::ColorRef(ParseColor(value, fallback, given)); };
  // The cap keeps the first characters after the quotes are stripped. For example, text(256) keeps
  // at most 256 of them.
  auto text = [&](size_t cap = std::string::npos) { return StripQuotes(value).substr(0, cap); };
  auto unknown = [&]() { report_unknown(name, value, number); };
  // A value that a parameter cannot do without.
  auto failed = [&]() {
    // Logs the tag's name and the job's counted line number, so the faulty tag can be found in the
    // input.
    JobDebugLog(job, "Error in processing tag " + std::string(TagNames[size_t(number)]) + " in line " +
                         std::to_string(job.CountedLines));
  };
  auto need = [&]() {
    if (given) return true;
    failed();
    return false;
  };
  // Resolutions below one dot per inch would divide by zero.
  auto resolution = [&](int32_t& field) {
    // A value below 1, including non-numeric text that reads as 0, is reported as unknown and
    // leaves the field unchanged.
    const int32_t v = ParseIntValue(value);
    if (v < 1)
      unknown();
    else
      field = v;
  };
  // Returns true for WRAP and ALIGN even when the word is not in the list, so such a word is
  // ignored silently instead of being reported. The setting found goes into both the job and the
  // default used later.
  auto wrap_align = [&]() {
    if (is(name, "WRAP")) {
      const int w = word_index(value, {"NONE", "CHAR", "WORD", "CHOP", "SQUEEZE"});
      if (w >= 0) job.WrapMode = DefaultWrapMode = uint8_t(w);
      return true;
    }
    if (is(name, "ALIGN")) {
      int a = word_index(value, {"LEFT", "RIGHT", "CENTER", "JUSTIFY", "FILL"});
      // FILL is treated as JUSTIFY (3).
      if (a == 4) a = 3;
      if (a >= 0) job.TextAlign = DefaultTextAlign = uint8_t(a);
      return true;
    }
    return false;
  };
  // A list of names or codes; all digits need no names.
  auto named = [&](usage_pattern& pattern, int kind) {
    const std::string v = text();
    // Only digits and commas, after the quotes are stripped, go to ParseNumberPattern. An empty
    // value passes this test too and leaves the pattern empty.
    if (std::all_of(v.begin(), v.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == ','; })) {
      ParseNumberPattern(pattern, value);
      return;
    }
    std::vector<std::string> unknown_names;
    ParseNamedPattern(pattern, value, NameList(kind), &unknown_names);
    for (const std::string& n : unknown_names) JobDebugLog(job, "Named parameter not found: " + n);
  };
  // DocumentMargins holds the margins in markup units, where -32000 means unset and is measured
  // from a base of 0. The device margin subtracts the offset. For example, with D=300, Rx=600 and
  // Ox=50, a margin of 300 gives 550 dots.
  auto margin = [&](int side) {  // 0 left, 1 right, 2 top, 3 bottom
    const bool horizontal = side < 2;
    const double base = DocumentMargins[size_t(side)] == -32000 ? 0 : DocumentMargins[size_t(side)];
    DocumentMargins[size_t(side)] = NearestInt(measure(u_markup, base));
    const double m = DocumentMargins[size_t(side)];
    const int32_t device = horizontal ? NearestInt(m * Rx / D - Ox) : NearestInt(m * Ry / D - Oy);
    (side == 0 ? job.MarginLeft : side == 1 ? job.MarginRight : side == 2 ? job.MarginTop : job.MarginBottom) = device;
  };

  // This is checked before the switch, so WIDTH on these tags sets a column count instead of
  // reaching the tag's own case.
  if (is(name, "WIDTH") && (number == t_listing || number == t_plaintext || number == t_pre)) {
    PageWidthColumns = ParseIntValue(value);
    return;
  }
  // Inside a table, DIR goes on to the switch, where TR and TD keep it as row or cell text. RTL
  // sets TextDirection to 1 and LTR sets it to 2.
  if (is(name, "DIR") && TableLevel < 0 && number != t_arctext) {
    const int d = word_index(value, {"RTL", "LTR"});
    if (d >= 0) {
      TextDirection = uint8_t(d + 1);
      job.RightToLeft = d == 0;
    }
    return;
  }

  // Each case handles its own names and returns. Names that no case accepts are logged through
  // unknown().
  switch (number) {
    case t_pagesize:
      if (is(name, "LENGTH")) {
        job.PageLengthLines = ParseIntValue(value);
      } else if (is(name, "LINESPACING")) {
        job.LineSpacingDots = measure(u_markup, 0);
      } else if (is(name, "ORIENTATION")) {
        const int o = word_index(value, {"PORTRAIT", "LANDSCAPE", "AUTO"});
        // A digit is compared with the raw value, while a word is compared after quotes are
        // stripped. Anything else keeps the orientation already set.
        if (value == "1" || o == 1) job.PageOrientation = 1;
        else if (value == "0" || o == 0) job.PageOrientation = 0;
        else if (value == "2" || o == 2) job.PageOrientation = 2;
      } else if (is(name, "ROTATEWIDTH")) {
        job.RotateWidth = ParseIntValue(value);
      } else if (is(name, "ROTATEPITCH")) {
        // The pitch is turned into a markup length to serve as the base. Only a positive result is
        // turned back, which keeps out division by zero. For example, with D=300, a result of 30
        // gives a pitch of 10.
        const double r = measure(u_markup, D / job.RotatePitch);
        if (r > 0) job.RotatePitch = D / r;
      } else if (is(name, "DUPLEX")) {
        // The index of the word gives the duplex code: VERTICAL 2, HORIZONTAL 3, OFF 1, LEFT 4,
        // TOP 5. The code waits in DuplexMode until TakePageChanges hands it to the job.
        static constexpr int kCodes[] = {2, 3, 1, 4, 5};
        const int d = word_index(value, {"VERTICAL", "HORIZONTAL", "OFF", "LEFT", "TOP"});
        if (d >= 0) DuplexMode = kCodes[d];
      } else if (is(name, "BIN")) {
        named(BinPattern, 1);
      } else if (is(name, "MEDIA")) {
        named(MediaPattern, 2);
        MediaText = text();
      } else if (is(name, "COPIES")) {
        ParseNumberPattern(CopiesPattern, value);
      } else if (is(name, "COLLATE")) {
        ParseNumberPattern(CollatePattern, value, true);
      } else if (is(name, "PAPER")) {
        named(PaperPattern, 0);
        PaperText = text();
        // Only a first value from 1 to 118 becomes the requested paper. Other values stay in the
        // pattern only.
        if (!PaperPattern.values.empty() && PaperPattern.values.front() > 0 && PaperPattern.values.front() <= 118)
          job.RequestedPaper = PaperPattern.values.front();
      } else if (is(name, "X") || is(name, "Y")) {
        const bool y = is(name, "Y");
        // Y=AUTO keeps only the text, which TakeAutoPageLength later takes, and the custom length
        // is left as it is.
        if (y && shell::istarts_with(text(), "AUTO")) {
          // The height is worked out from the text's lines.
          PaperLengthText = text();
          return;
        }
        int32_t& side = y ? CustomPaperLength : CustomPaperWidth;
        // Custom sizes are kept in tenths of a millimetre, at 254 per inch. For example, with
        // D=300, 2100 tenths gives a base of about 2480 markup units.
        const double tenths_mm = measure(u_markup, side * D / 254) * 254 / D;
        // Written as a negated less-than-or-equal, so a NaN result is also refused.
        if (!(tenths_mm <= job::kLargestSheetTenths)) {
          JobLog("PAGESIZE " + std::string(y ? "Y" : "X") + "=" + std::string(value) + " ignored: larger than 200 inches");
          return;
        }
        const int32_t tenths = NearestInt(tenths_mm);
        // A sheet without length or width cannot be printed on: the size
        // in force stays.
        if (tenths < 1) {
          failed();
          return;
        }
        // The Y text is kept only after the length has passed both checks.
        if (y) PaperLengthText = text();
        side = tenths;
        (y ? job.RequestedPaperLength : job.RequestedPaperWidth) = tenths;
      } else if (is(name, "DOTSPERINCH")) {
        resolution(job.MarkupResolution);
      } else if (is(name, "IMGDOTSPERINCH")) {
        resolution(job.ImageResolution);
      } else if (is(name, "OVERLAY") || is(name, "PREVIEWOVERLAY")) {
        // PREVIEWOVERLAY takes the same file but clears OverlayPrinted.
        ImageFileName = text(256);
        OverlayRequested = true;
        OverlayPrinted = is(name, "OVERLAY");
      } else if (is(name, "USEOVERLAY")) {
        ParseNumberPattern(OverlayPattern, value);
      } else if (is(name, "PRELOAD")) {
        PreloadSetting = ParseIntValue(value);
      } else if (is(name, "OFFSETX")) {
        PageOffsetX = job.PageOffsetX = measure(u_markup, 0);
      } else if (is(name, "OFFSETY")) {
        PageOffsetY = job.PageOffsetY = measure(u_markup, 0);
      } else if (is(name, "JOBOPTIONS")) {
        JobOptionsText = job.JobOptionsText = text();
      } else {
        unknown();
      }
      return;
    case t_goto:
      if (is(name, "X")) {
        if (job.Escapement != 0) {
          // While the text is rotated, the move is stored as text and applied later instead of
          // being measured now.
          PendingGotoX = std::string(value);
          GotoXSet = true;
          return;
        }
        job.UpdateColumn(true);
        // GotoXRemainder carries the part lost to rounding by the last move, so a series of
        // fractional moves adds up without drift.
        double base = (job.CurrentX + GotoXRemainder + Ox) * D / Rx;
        // For a relative move, when CurrentX is within one dot of the current column's grid
        // position, that position becomes the base. For example, column 3 with pitch 7.2 and Rx
        // 300 gives 60 dots plus the left margin.
        if (job.Pitch > 0 && !value.empty() && (value.front() == '+' || value.front() == '-')) {
          const double grid = (job.ColumnNumber - 1) * job.Pitch * Rx / 72 + job.MarginLeft;
          if (std::abs(grid - job.CurrentX) <= 1) base = (grid + Ox) * D / Rx;
        }
        const double exact = measure(u_markup, base) * Rx / D - Ox;
        job.CurrentX = NearestInt(exact);
        // The remainder is kept after rounding: an exact 100.4 gives CurrentX 100 and a remainder
        // of 0.4.
        GotoXRemainder = std::clamp(exact - job.CurrentX, -0.5, 0.5);
        job.UpdateColumn(true);
      } else if (is(name, "Y")) {
        // Y is always deferred as text, whether or not the text is rotated.
        PendingGotoY = std::string(value);
        GotoYSet = true;
      } else if (is(name, "ALIGN")) {
        const int a = word_index(value, {"TOP", "BASE", "BOTTOM"});
        if (a >= 0) GotoAlign = uint8_t(a);
      } else if (is(name, "SAVE") || is(name, "RESTORE")) {
        // X is 0, Y is 1, and XY or YX is 2 or 3, which do both. An unknown word does nothing.
        // SAVE does nothing before the job can draw.
        const int w = word_index(value, {"X", "Y", "XY", "YX"});
        const bool save = is(name, "SAVE");
        if (save && !job.ReadyToDraw()) return;
        if (w == 0 || w >= 2) {
          if (save) {
            XPositionStack.push_back({job.CurrentX, job.ColumnNumber, job.TabColumn});
          } else if (!XPositionStack.empty()) {
            const x_entry e = XPositionStack.back();
            job.CurrentX = e.x;
            job.ColumnNumber = e.column;
            job.TabColumn = e.tab_column;
            // The bottom entry is never popped, so every RESTORE after the last SAVE returns to
            // the same place.
            if (XPositionStack.size() > 1) XPositionStack.pop_back();
          }
        }
        if (w == 1 || w >= 2) {
          if (save) {
            // Y is kept as a baseline, so a restore after a change of font uses the new ascent to
            // keep the text on the same baseline.
            YPositionStack.push_back({float(job.CurrentY + ascent()), job.LineNumber});
          } else if (!YPositionStack.empty()) {
            const y_entry e = YPositionStack.back();
            job.CurrentY = e.baseline - ascent();
            job.LineNumber = e.line;
            if (YPositionStack.size() > 1) YPositionStack.pop_back();
          }
        }
      } else {
        unknown();
      }
      return;
    case t_hr:
      // Before the job can draw, any HR parameter is ignored.
      if (!job.ReadyToDraw()) return;
      if (is(name, "SIZE")) RuleSettings.thickness = v_length(RuleSettings.thickness);
      else if (is(name, "WIDTH")) RuleSettings.width = h_length(RuleSettings.width);
      else if (is(name, "COLOR")) RuleSettings.color = color(gdi::black);
      else if (is(name, "OUTLINE")) RuleSettings.outline = std::max(1, h_length(std::max(0, RuleSettings.outline)));
      else if (is(name, "X")) RuleSettings.x = x_position();
      else if (is(name, "Y")) RuleSettings.y = y_baseline();
      else unknown();
      return;
    case t_font:
      if (is(name, "FACE")) {
        if (!need()) return;
        const std::string v = text();
        // The face ends at the first comma, and at most 256 characters are kept. The whole value,
        // with the names after the comma, goes to SetFallbacksAfterComma.
        job.FaceName = v.substr(0, std::min<size_t>(v.find(','), 256));
        SetFallbacksAfterComma(v);
        RequestedFace = job.FaceName;
      } else if (is(name, "SIZE")) {
        if (!need()) return;
        job.SetPitch(0);
        int step = 1;
        while (step <= 7 && kFontSizeSteps[step - 1] < job.FontPointSize) ++step;
        cell = u_pt;
        const double r = job.MeasureString(value, u_none, 0, cell, step);
        std::string unit = StripQuotes(value);
        while (!unit.empty() && (std::isdigit(static_cast<unsigned char>(unit.back())) || unit.back() == '.'))
          unit.pop_back();
        // Trailing digits and dots are removed first. For example "12pt" keeps its letter and
        // counts as a size with a unit, "150%" counts as a percentage, and "+2" or "5" count as
        // steps.
        const bool has_unit = !unit.empty() && std::isalpha(static_cast<unsigned char>(unit.back()));
        if (has_unit || (!unit.empty() && unit.back() == '%')) {
          job.FontPointSize = float(r);
        } else {
          // A step is rounded and clamped to the range 1 to 7, so SIZE=5 gives 16 points and
          // SIZE=9 gives 24.
          job.FontPointSize = kFontSizeSteps[std::clamp(NearestInt(r), 1, 7) - 1];
        }
        job.CellSizeFont = false;
        job.RequestedFontSize = job.FontPointSize;
      } else if (is(name, "POINTSIZE") || is(name, "CELLSIZE")) {
        if (!need()) return;
        job.FontPointSize = float(measure(u_pt, job.FontPointSize));
        job.CellSizeFont = is(name, "CELLSIZE");
        job.RequestedFontSize = job.FontPointSize;
        job.SetPitch(0);
      } else if (is(name, "PITCH")) {
        if (!need()) return;
        // The pitch is measured as a markup length of D/72 per unit. For example, with D=720, a
        // pitch of 10 gives a base of 100, and the result is divided by 10 again.
        const double r = measure(u_markup, D / 72 * job.Pitch);
        job.SetPitch(r / (D / 72));
        job.RequestedPitch = job.Pitch;
        PitchGiven = true;
      } else if (is(name, "COLOR")) {
        job.TextColor = DefaultTextColor = color(gdi::black);
      } else if (is(name, "BACKGROUND")) {
        job.BackColor = DefaultBackColor = color(gdi::white);
      } else if (is(name, "CHARSET")) {
      } else if (is(name, "LINESPACING")) {
        if (!need()) return;
        // Converts LineHeight from device dots to markup units to serve as the base. For example,
        // with D=300 and Ry=600, 100 dots gives a base of 50, and a result of 60 gives a
        // LineHeight of 120.
        const double r = measure(u_markup, D * job.LineHeight / Ry);
        job.LineSpacingDots = r;
        job.LineHeight = Ry * r / D;
        LineSpacingGiven = true;
      } else if (is(name, "ROTATION")) {
        job.Escapement = DefaultEscapement = ParseIntValue(value);
      } else if (is(name, "I")) {
        // Only the low byte counts: "256" and "ON" both read as 0, so both turn italic off. The
        // same holds for B and U.
        job.FontItalic = (ParseIntValue(value) & 0xFF) != 0;
      } else if (is(name, "B")) {
        job.FontBold = (ParseIntValue(value) & 0xFF) != 0;
      } else if (is(name, "U")) {
        job.FontUnderline = (ParseIntValue(value) & 0xFF) != 0;
      } else {
        unknown();
      }
      return;
    case t_body:
      if (wrap_align()) return;
      if (is(name, "LEFTMARGIN") || is(name, "RIGHTMARGIN")) {
        margin(is(name, "LEFTMARGIN") ? 0 : 1);
        // Only the left and right margins change the page edges.
        SetPageEdgesFromMargins();
      } else if (is(name, "TOPMARGIN")) {
        margin(2);
      } else if (is(name, "BOTTOMMARGIN")) {
        margin(3);
      } else if (is(name, "GUTTER")) {
        LabelGrid[0] = NearestInt(measure(u_markup, LabelGrid[0]));
        // The gutter is kept in markup units in LabelGrid[0] and converted to device dots at the
        // vertical resolution Ry.
        Gutter = NearestInt(LabelGrid[0] * Ry / D);
      } else if (is(name, "COLUMNOFFSET") || is(name, "COLUMNGUTTER") || is(name, "ROWOFFSET") ||
                 is(name, "ROWGUTTER")) {
        const size_t i = is(name, "COLUMNOFFSET") ? 1 : is(name, "COLUMNGUTTER") ? 2 : is(name, "ROWOFFSET") ? 3 : 4;
        LabelGrid[i] = NearestInt(measure(u_markup, LabelGrid[i]));
      } else if (is(name, "LABELORDER")) {
        // Only an unquoted ROW sets row order, and no value clears it again.
        if (shell::iequals(value, "ROW")) LabelsByRow = true;
      } else if (is(name, "DOTSPERINCH")) {
        resolution(job.MarkupResolution);
      } else if (is(name, "IMGDOTSPERINCH")) {
        resolution(job.ImageResolution);
      } else if (is(name, "LINESPACING")) {
        job.LineSpacingDots = measure(u_markup, 0);
      } else {
        unknown();
      }
      return;
    case t_p:
    case t_div:
      if (wrap_align()) return;
      if (is(name, "LEFTMARGIN") || is(name, "RIGHTMARGIN")) {
        const bool left = is(name, "LEFTMARGIN");
        // margin() records the new document margin but also overwrites the device margins, so both
        // are restored. The paragraph margin is then measured from the margin now in force.
        const int32_t saved_left = job.MarginLeft, saved_right = job.MarginRight;
        margin(left ? 0 : 1);
        job.MarginLeft = saved_left;
        job.MarginRight = saved_right;
        const double current = left ? job.MarginLeft : job.MarginRight;
        (left ? job.MarginLeft : job.MarginRight) = NearestInt(measure(u_markup, (current + Ox) * D / Rx) * Rx / D - Ox);
        SetPageEdgesFromMargins();
      } else {
        unknown();
      }
      return;
    case t_span:
      if (wrap_align()) return;
      if (is(name, "WIDTH")) SpanWidth = NearestInt(measure(u_markup, 0) * Rx / D);
      else unknown();
      return;
    case t_xmp:
    case t_listing:
    case t_plaintext:
    case t_pre:
      if (!wrap_align()) unknown();
      return;
    case t_legacy:
      // Only the low byte of the number is kept as the escape character.
      if (is(name, "TRIGGER")) LegacyEscape = uint8_t(ParseIntValue(value) & 0xFF);
      else if (!wrap_align()) unknown();
      return;
    case t_meta:
      if (is(name, "CONTENT")) {
        // Finds CHARSET= anywhere in the content, such as "text/html; charset=utf-8", and reads
        // letters, digits and hyphens after it. Only UTF-8 sets an encoding (3), and any other
        // value leaves it unchanged.
        const std::string upper = shell::to_upper(text());
        const size_t at = upper.find("CHARSET=");
        if (at != std::string::npos) {
          size_t e = at + 8;
          while (e < upper.size() && (std::isalnum(static_cast<unsigned char>(upper[e])) || upper[e] == '-')) ++e;
          if (upper.substr(at + 8, e - at - 8) == "UTF-8") job.InputEncoding = 3;
        }
      } else {
        unknown();
      }
      return;
    case t_base:
      if (is(name, "HREF")) {
        BaseAddress = text();
        // A slash is added at the end, so ResolveJobPath can join the base and a relative name
        // directly.
        if (!BaseAddress.empty() && BaseAddress.back() != '/' && BaseAddress.back() != '\\') BaseAddress += '/';
      } else if (is(name, "EXT")) {
        BaseExtension = text();
      } else {
        unknown();
      }
      return;
    case t_replace:
      // These parameters change the most recent replacement. Without one, they are ignored.
      if (job.Replacements.empty()) return;
      if (is(name, "IN")) job.Replacements.last().pattern = text();
      else if (is(name, "OUT")) job.Replacements.last().text = text();
      else if (is(name, "LINE")) job.Replacements.last().line = ParseIntValue(value);
      else unknown();
      return;
    case t_line:
      if (is(name, "WIDTH")) LineSettings.thickness = v_length(LineSettings.thickness);
      else if (is(name, "COLOR")) LineSettings.color = color(gdi::black);
      else if (is(name, "X")) LineSettings.x = x_position();
      else if (is(name, "X2")) LineSettings.x2 = x_position();
      else if (is(name, "Y")) LineSettings.y = y_baseline();
      else if (is(name, "Y2")) LineSettings.y2 = y_baseline();
      else unknown();
      return;
    case t_table:
    case t_tr:
    case t_td:
    case t_th: {
      // Table parameters are stored as text in the innermost open table and read later. Outside a
      // table they are ignored.
      if (TableLevel < 0) return;
      table_type& table = Tables[size_t(TableLevel)];
      // NOWRAP is stored as "true" whatever its value.
      const std::string v = is(name, "NOWRAP") ? std::string("true") : text();
      // Stores the value in the field of the first matching word, and reports the name as unknown
      // when no word matches.
      auto store = [&](std::initializer_list<std::pair<std::string_view, opt_text*>> fields) {
        for (const auto& [word, field] : fields)
          if (is(name, word)) {
            *field = v;
            return;
          }
        unknown();
      };
      if (number == t_table) {
        store({{"X", &table.X}, {"Y", &table.Y}, {"HEIGHT", &table.HEIGHT}, {"WIDTH", &table.WIDTH},
               {"ALIGN", &table.ALIGN}, {"CELLSPACING", &table.CELLSPACING}, {"CELLPADDING", &table.CELLPADDING},
               {"BORDER", &table.BORDER}, {"RULES", &table.RULES}, {"FRAME", &table.FRAME},
               {"BORDERCOLOR", &table.BORDERCOLOR}, {"BGCOLOR", &table.BGCOLOR}, {"VALIGN", &table.VALIGN},
               {"BACKGROUND", &table.BACKGROUND}, {"NOWRAP", &table.NOWRAP}});
      } else if (number == t_tr) {
        // A row parameter needs a row to be open, and a cell parameter needs a cell in the last
        // row. Otherwise the parameter is dropped.
        if (table.rows.empty()) return;
        table_row_type& row = table.rows.back();
        store({{"HEIGHT", &row.HEIGHT}, {"ALIGN", &row.ALIGN}, {"VALIGN", &row.VALIGN}, {"BGCOLOR", &row.BGCOLOR},
               {"BORDERCOLOR", &row.BORDERCOLOR}, {"BACKGROUND", &row.BACKGROUND}, {"DIR", &row.DIR},
               {"NOWRAP", &row.NOWRAP}});
      } else {
        if (table.rows.empty() || table.rows.back().cells.empty()) return;
        table_data_type& c = table.rows.back().cells.back();
        store({{"VALIGN", &c.VALIGN}, {"ALIGN", &c.ALIGN}, {"WIDTH", &c.WIDTH}, {"BACKGROUND", &c.BACKGROUND},
               {"HEIGHT", &c.HEIGHT}, {"BGCOLOR", &c.BGCOLOR}, {"BORDERCOLOR", &c.BORDERCOLOR},
               {"COLSPAN", &c.COLSPAN}, {"ROWSPAN", &c.ROWSPAN}, {"DIR", &c.DIR}, {"NOWRAP", &c.NOWRAP}});
      }
      return;
    }
    case t_tbody:
      // TBODY takes no parameters, so every one it has is logged.
      unknown();
      return;
    case t_index:
      if (is(name, "TEXT")) {
        IndexSettings.text = text();
      } else if (is(name, "ACTION")) {
        // The index of the action word plus one is stored, so search is 1 and URI is 8. An unknown
        // action is logged under the name Action.
        const int a = word_index(value, {"search", "GoTo", "GoToE", "GoToR", "Launch", "LaunchPrint", "LaunchE", "URI"});
        if (a >= 0) IndexSettings.action = uint8_t(a + 1);
        else report_unknown("Action", value, number);
      } else if (is(name, "ARG1")) {
        IndexSettings.arg1 = text();
      } else {
        unknown();
      }
      return;
    case t_attach:
      if (is(name, "SRC")) AttachSettings.src = text();
      else if (is(name, "DESC")) AttachSettings.desc = text();
      else unknown();
      return;
    case t_passthru:
      if (is(name, "SRC")) PassThroughFile = text();
      else unknown();
      return;
    case t_a:
      if (is(name, "HREF")) LinkTarget = text();
      else if (is(name, "NAME")) LinkName = text();
      else unknown();
      return;
    case t_env:
      if (is(name, "SRC")) EnvFile = text();
      else unknown();
      return;
    case t_draw:
      // A negative ID is stored as 0.
      if (is(name, "ID")) DrawNumber = uint32_t(std::max(0, ParseIntValue(value)));
      else if (is(name, "KEY")) DrawKey = text(64);
      else unknown();
      return;
    case t_img:
    case t_signature: {
      image_settings& im = ImageSettings;
      if (is(name, "SRC")) ImageFileName = text(256);
      else if (is(name, "WIDTH")) im.width_text = text();
      else if (is(name, "HEIGHT")) im.height_text = text();
      else if (is(name, "X")) im.x = x_position();
      else if (is(name, "Y")) im.y = NearestInt(measure(u_markup, (Oy + job.CurrentY) * D / Ry) * Ry / D - Oy);
      else if (is(name, "ALIGN")) {
        const int a = word_index(value, {"TOP", "MIDDLE", "BOTTOM"});
        if (a >= 0) im.align = uint8_t(a);
      } else if (is(name, "BORDER")) im.border = h_length(im.border);
      else if (is(name, "HSPACE")) im.hspace = h_length(im.hspace);
      else if (is(name, "VSPACE")) im.vspace = v_length(im.vspace);
      else if (number == t_img || !signature_parameter(name, value)) unknown();
      return;
    }
    case t_barcode: {
      barcode_settings& bc = BarcodeSettings;
      if (is(name, "FACE")) bc.face = text(256);
      else if (is(name, "POINTSIZE")) bc.point_size = measure(u_pt, bc.point_size);
      else if (is(name, "SIZE")) bc.point_size = NearestInt(measure(u_pt, bc.point_size));
      else if (is(name, "LEADIN")) bc.lead_in = text(256);
      else if (is(name, "LEADOUT")) bc.lead_out = text(256);
      else if (is(name, "SRC")) bc.src = text(256);
      else if (is(name, "TRANSLATION")) bc.translation = text(256);
      else if (is(name, "SUPPLEMENT")) bc.supplement = text(256);
      else if (is(name, "STYLE")) {
        const int s = word_index(value, {"UPCA", "UPCE", "EAN8", "EAN13", "2OF5", "CODABAR", "CODE11", "CODE39",
                                         "CODE93", "CODE128", "POSTNET", "PDF417", "MAXICODE", "CODE128B", "CODE128C"});
        if (s >= 0) {
          // CODE128B and CODE128C become style 9 with subset 1 or 2, and plain CODE128 sets subset
          // 0. When CODE39 (7) is chosen with check mode 2, the mode becomes 3.
          bc.style = uint8_t(s >= 13 ? 9 : s);
          bc.subset = uint8_t(s == 13 ? 1 : s == 14 ? 2 : s == 9 ? 0 : bc.subset);
          if (s == 7 && bc.check_mode == 2) bc.check_mode = 3;
        }
      } else if (is(name, "X")) {
        // The barcode's X and Y move the current position at once instead of being stored with the
        // settings.
        job.CurrentX = x_position();
        job.UpdateColumn(true);
      } else if (is(name, "Y")) {
        // Unlike X, this Y is not rounded.
        job.CurrentY = measure(u_markup, (Oy + job.CurrentY) * D / Ry) * Ry / D - Oy;
      } else if (is(name, "BARWIDTH")) {
        bc.bar_width = float(measure(u_in, bc.bar_width));
      } else if (is(name, "BEARERBARS")) bc.bearer_bars = IsNotOff(value);
      else if (is(name, "TALLGUARDBARS")) bc.tall_guard_bars = IsNotOff(value);
      else if (is(name, "CAPTION")) bc.caption = IsNotOff(value);
      else if (is(name, "SHOWGUARDCHARS")) bc.guard_chars = IsNotOff(value);
      else if (is(name, "ADDCHECKCHAR")) bc.check_mode = IsNotOff(value) ? 1 : 0;
      else if (is(name, "ROTATION")) bc.rotation = ParseIntValue(value);
      else if (is(name, "ALIGN")) {
        const int a = word_index(value, {"TOP", "BASE", "BOTTOM"});
        if (a >= 0) bc.align = uint8_t(a);
      } else if (is(name, "WIDTHRATIO")) {
        bc.width_ratio = NearestInt(measure(u_in, bc.width_ratio));
      } else {
        unknown();
      }
      return;
    }
    case t_arctext:
      // The arc's end points are kept in LineSettings, the same fields that LINE uses.
      if (is(name, "SRC")) ArcTextSettings.text = text();
      else if (is(name, "X")) LineSettings.x = x_position();
      else if (is(name, "X2")) LineSettings.x2 = x_position();
      else if (is(name, "Y")) LineSettings.y = y_baseline();
      else if (is(name, "Y2")) LineSettings.y2 = y_baseline();
      else if (is(name, "DIR")) {
        const int d = word_index(value, {"CW", "CCW"});
        if (d >= 0) ArcTextSettings.counter_clockwise = d == 1;
        else unknown();
      } else if (is(name, "ALIGN")) {
        const int a = word_index(value, {"LEFT", "RIGHT", "CENTER"});
        if (a >= 0) ArcTextSettings.align = uint8_t(a);
        else unknown();
      } else {
        unknown();
      }
      return;
    default:
      return;  // tags without parameters accept and ignore any
  }
}

}  // namespace tessara::markup
