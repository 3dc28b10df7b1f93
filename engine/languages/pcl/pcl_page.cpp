/*
 * Maps PCL page-size codes to paper sizes and job paper numbers, derives page length, width and
 * text length from size, orientation, top margin and VMI, and moves the cursor according to the
 * print direction. The table is in tenths of a millimetre, page geometry in inches and VMI in
 * 48ths of an inch. Cursor setters skip non-finite values and report each move to an optional
 * cursor_marks receiver; the Advance functions move without reporting.
 */
#include "engine/languages/pcl/pcl_page.h"

#include <cmath>

#include "engine/input/pcl_commands.h"

namespace tessara::pcl {
namespace {

// Long side first.  B4 (46) and the double postcard (72) are stored long
// side first as well, so that landscape swaps them the right way.
constexpr pcl_paper kPapers[] = {
    {1, 2667, 1842, 7},    // executive
    {2, 2794, 2159, 1},    // letter
    {3, 3556, 2159, 5},    // legal
    {6, 4318, 2794, 17},   // ledger, 11x17
    {25, 2100, 1480, 11},  // A5
    {26, 2970, 2100, 9},   // A4
    {27, 4200, 2970, 8},   // A3
    {45, 2570, 1820, 13},  // B5 (JIS)
    {46, 3640, 2570, 79},  // B4 (JIS)
    {80, 1905, 984, 37},   // Monarch envelope
    {81, 2413, 1048, 20},  // Com-10 envelope
    {90, 2200, 1100, 27},  // DL envelope
    {91, 2290, 1620, 28},  // C5 envelope
    {100, 2500, 1760, 34}, // B5 envelope
    {71, 1628, 1000, 43},  // postcard (JIS)
    {72, 2000, 1480, 69},  // double postcard (JIS)
};

}  // namespace

// Linear scan of the table; null for a code it does not hold.
const pcl_paper* FindPclPaper(std::int32_t code) {
  for (const auto& p : kPapers)
    if (p.code == code) return &p;
  return nullptr;
}

std::optional<std::string> PclPaperNumber(std::int32_t page_size) {
  const pcl_paper* p = FindPclPaper(page_size);
  if (p == nullptr) return std::nullopt;
  return std::to_string(p->paper_number);
}

std::optional<std::string> PclPaperAttributes(std::int32_t page_size) {
  const pcl_paper* p = FindPclPaper(page_size);
  if (p == nullptr) return std::nullopt;
  if (p->paper_number == 17) return "X=11in Y=17in";
  // JIS B4 and the double postcard have only landscape-shaped numbers.
  if (page_size == 46 || page_size == 72)
    return "X=" + FormatPclNumber(p->short_side / 254.0) + "in Y=" + FormatPclNumber(p->long_side / 254.0) + "in";
  return "PAPER=" + std::to_string(p->paper_number);
}

// Paper sources 1 and 7 share bin 7; any source not listed gives nullopt.
std::optional<std::int32_t> PclBinNumber(std::int32_t source) {
  switch (source) {
    case 1: case 7: return 7;
    case 2: return 4;
    case 3: return 6;
    case 4: return 2;
    case 6: return 5;
    default: return std::nullopt;
  }
}

std::optional<std::int32_t> PclCodeOfPaperNumber(std::int32_t paper_number) {
  switch (paper_number) {
    case 1: return 2;
    case 5: return 3;
    case 7: return 1;
    case 8: return 27;
    case 9: return 26;
    case 17: return 6;
    case 20: return 81;
    case 27: return 90;
    case 28: return 91;
    case 34: return 100;
    case 37: return 80;
    default: return std::nullopt;
  }
}

std::int32_t PaperForPageLength(std::int32_t lines, double vmi, std::int32_t orientation) {
  // Lines times VMI in inches, then in tenths of a millimetre: 66 lines at VMI 8 give 11 inches,
  // 2794, letter's long side, so portrait gives code 2. A strict comparison keeps the first of
  // equally near papers; with zero lines every difference is 1 and executive wins.
  const double length = lines * vmi / 48 * 254;
  std::int32_t best = 2;
  double best_diff = 100;
  for (const auto& p : kPapers) {
    const double side = (orientation & 1) ? p.short_side : p.long_side;
    const double diff = std::fabs(length - side) / side;
    if (diff < best_diff) {
      best_diff = diff;
      best = p.code;
    }
  }
  return best;
}

namespace {

// Fails for a code not in the table, or when a custom side is not positive; an odd orientation
// swaps length and width.
bool page_dimensions(const pcl_type& s, std::int32_t fallback, double& length, double& width) {
  if (s.page_size == 101) {
    // Custom sizes are kept in inches, portrait.
    length = s.custom_length;
    width = s.custom_width;
  } else {
    const pcl_paper* p = FindPclPaper(s.page_size == kPclUnset ? fallback : s.page_size);
    if (p == nullptr) return false;
    length = p->long_side / 254.0;
    width = p->short_side / 254.0;
  }
  if (s.orientation & 1) std::swap(length, width);
  return length > 0 && width > 0;
}

}  // namespace

void ApplyPclPageSize(pcl_type& s, std::int32_t fallback) {
  // A zero VMI leaves the state untouched, which keeps the divisions below from dividing by zero.
  if (s.vmi == 0) return;
  double length, width;
  if (!page_dimensions(s, fallback, length, width)) {
    s.text_length = 60;
    return;
  }
  s.page_length = length;
  s.page_width = width;
  // Half an inch below the top margin is kept free: letter portrait with a 0.5 inch margin and VMI
  // 8 gives (11 - 0.5 - 0.5) * 6 = 60 lines, and text_bottom 10 inches.
  const double lines = std::trunc((s.page_length - s.top_margin - 0.5) * 48 / s.vmi);
  s.text_length = static_cast<std::int32_t>(std::fmax(std::fmin(lines, 1e6), 0));
  s.text_bottom = s.text_length * s.vmi / 48;
}

std::int32_t PclMaxTextLength(const pcl_type& s, std::int32_t fallback) {
  if (s.vmi == 0) return 0;
  double length, width;
  // Unlike ApplyPclPageSize, this keeps no half inch back (letter, margin 0.5, VMI 8 gives 63) and
  // answers 9999 when the size is unknown.
  if (!page_dimensions(s, fallback, length, width)) return 9999;
  const double lines = std::trunc((length - s.top_margin) * 48 / s.vmi);
  return static_cast<std::int32_t>(std::fmax(std::fmin(lines, 1e6), 0));
}

// Three quarters of a line in inches: 0.125 at VMI 8.
double ThreeQuarterLine(const pcl_type& s) { return s.vmi / 48 * 0.75; }

void EnsureCursorY(pcl_type& s) {
  if (s.cursor_y == kPclUnset) s.cursor_y = ThreeQuarterLine(s);
}

void SetCursorX(pcl_type& s, bool relative, double x, cursor_marks* marks) {
  if (!std::isfinite(x)) return;
  double to = relative ? s.cursor_x + x : x;
  // Clamped moves are reported as an absolute 0, so the marker agrees with the state: cursor 0.2
  // moved by -0.5 lands at 0.
  if (to < 0) {
    to = 0;
    relative = false;
    x = 0;
  }
  s.cursor_x = to;
  if (marks != nullptr) marks->mark_x(relative, relative ? x : to);
}

void SetCursorY(pcl_type& s, bool relative, double y, cursor_marks* marks) {
  if (!std::isfinite(y)) return;
  // An unset y is placed first, so a relative move starts from the first line's baseline and not
  // from the unset marker value.
  EnsureCursorY(s);
  s.cursor_y = relative ? s.cursor_y + y : y;
  if (marks != nullptr) marks->mark_y(relative, relative ? y : s.cursor_y);
}

void MoveAlongLine(pcl_type& s, bool relative, double d, cursor_marks* m) {
  switch (s.print_direction) {
    case 0: SetCursorX(s, relative, d, m); break;
    // At 90 the line runs up the page, so a relative move subtracts from y and an absolute one
    // counts back from page_length less y_offset and top_margin.
    case 90: SetCursorY(s, relative, relative ? -d : s.page_length - d - s.y_offset - s.top_margin, m); break;
    case 180: SetCursorX(s, relative, relative ? -d : s.page_width - d - 2 * s.x_offset, m); break;
    case 270: SetCursorY(s, relative, relative ? d : d - s.y_offset - s.top_margin, m); break;
    default: break;
  }
}

void MoveAcrossLines(pcl_type& s, bool relative, double d, cursor_marks* m) {
  switch (s.print_direction) {
    case 0: SetCursorY(s, relative, d, m); break;
    case 90: SetCursorX(s, relative, relative ? d : d + s.left_margin, m); break;
    case 180: SetCursorY(s, relative, relative ? -d : s.text_bottom - d, m); break;
    case 270: SetCursorX(s, relative, relative ? -d : s.page_width - d - 2 * s.x_offset, m); break;
    default: break;
  }
}

// No clamping and no markers; an unknown direction does nothing.
void AdvanceAlongLine(pcl_type& s, double d) {
  switch (s.print_direction) {
    case 0: s.cursor_x += d; break;
    case 180: s.cursor_x -= d; break;
    case 90: EnsureCursorY(s); s.cursor_y -= d; break;
    case 270: EnsureCursorY(s); s.cursor_y += d; break;
    default: break;
  }
}

void AdvanceAcrossLines(pcl_type& s, double d) {
  switch (s.print_direction) {
    case 0: EnsureCursorY(s); s.cursor_y += d; break;
    case 180: EnsureCursorY(s); s.cursor_y -= d; break;
    case 90: s.cursor_x += d; break;
    case 270: s.cursor_x -= d; break;
    default: break;
  }
}

std::int32_t TabColumns(const pcl_type& s) {
  const double col = s.hmi / 120;
  if (!(col > 0)) return 0;
  // Columns are hmi / 120 inches wide; a cursor of 1.25 inches at hmi 12 is column 13, which
  // floors to 8 and gives 3 columns to the stop at 16.
  const double n = std::round(s.cursor_x / col);
  if (!(std::fabs(n) < 1e9)) return 8;
  const auto c = static_cast<std::int64_t>(n);
  // Floor to a multiple of eight for negatives too: column -3 floors to -8 and also gives 3; the
  // result always lies in 1 to 8.
  const std::int64_t floor8 = c >= 0 ? c / 8 * 8 : -((-c + 7) / 8) * 8;
  return static_cast<std::int32_t>(floor8 - c + 8);
}

}  // namespace tessara::pcl
