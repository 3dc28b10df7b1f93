// Run layout: a run of UTF-16 text placed on the current line in the text
// font, fixed-pitch cells or proportional advances, with fallback faces for
// what the font lacks, built-in box-drawing pictures and right-to-left
// shaping.  Characters no installed face holds print as a visible "¿".
#include <algorithm>
#include <cmath>
#include <numeric>

#include <fribidi.h>

#include "engine/input/charset_compose.h"
#include "engine/job/glyph_fallback.h"
#include "engine/job/line_glyphs.h"
#include "engine/job/zt_job.h"
#include "platform/gdi/font_object.h"

namespace tessara::job {

namespace {

constexpr char16_t kNotFound = 0x00BF;  // "¿"

bool is_blank(char32_t c) {
  if (c < 0x00A0) return false;  // the common case, before the list
  static const char_ranges blanks = {{0x00A0, 0x00A0}, {0x115F, 0x1160}, {0x2000, 0x200B}, {0x202F, 0x202F},
                                     {0x2800, 0x2800}, {0x3000, 0x3000}, {0x3164, 0x3164}, {0xFFA0, 0xFFA0},
                                     {0xFFF9, 0xFFFC}};
  return CharInRanges(c, blanks);
}
bool is_zero_width(char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF; }
bool is_mark(char32_t c) { return input::IsCombiningMark(c); }
bool is_special(char32_t c) { return c >= 0x2500 && (IsSymbolBitmapChar(c) || (c >= 0xE800 && c <= 0xEFFF)); }
bool is_rtl_char(char16_t c) { return c >= 0x0590 && c <= 0x06FF; }

// Characters of a run by code point, decoded only as far as the layout
// looks: a line reads what it holds, not the whole rest of a long run.
struct chars {
  std::u16string_view t;
  std::vector<size_t> at{0};  // at[i]: first unit of character i; one more entry than decoded
  std::vector<char32_t> cp;
  explicit chars(std::u16string_view text) : t(text) {
    // Room for a line's worth at once, not a regrowth every few characters.
    const size_t line = std::min<size_t>(text.size(), 512);
    cp.reserve(line);
    at.reserve(line + 1);
  }
  // True when the run has a character i.  Characters are decoded a block
  // at a time ahead of the caller, so that the common question (one already
  // decoded) is a single comparison, and a very long run is still decoded
  // only as far as a line needs.
  bool has(size_t i) { return i < cp.size() || decode_to(i); }
  bool decode_to(size_t i) {
    const size_t want = std::max(i + 1, cp.size() + 256);
    while (cp.size() < want && at.back() < t.size()) {
      // Units without surrogates are characters one for one: a block of
      // them is copied in one go.
      const size_t have = cp.size(), from = at.back();
      const size_t block = std::min(want - have, t.size() - from);
      cp.resize(have + block);
      at.resize(have + 1 + block);
      size_t k = 0;
      for (; k < block; ++k) {
        const char16_t u = t[from + k];
        if (u >= 0xD800 && u <= 0xDFFF) break;
        cp[have + k] = u;
        at[have + 1 + k] = from + k + 1;
      }
      cp.resize(have + k);
      at.resize(have + 1 + k);
      if (k == block) continue;
      size_t n = 1;
      cp.push_back(FirstCodePoint(t.substr(from + k), &n));
      at.push_back(from + k + std::max<size_t>(n, 1));
    }
    return i < cp.size();
  }
  size_t units(size_t from, size_t n) const { return at[from + n] - at[from]; }
  // Units before character i (the whole run when it has fewer).
  size_t offset(size_t i) { return has(i) ? at[i] : t.size(); }
};

bool has_rtl(std::u16string_view text) {
  return std::any_of(text.begin(), text.end(), [](char16_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFC);
  });
}

// A line's text in display order by FriBidi (mirrored brackets, Arabic
// presentation forms), with the paragraph direction of the line.
std::u16string visual_order(std::u16string_view text, bool rtl_paragraph) {
  std::vector<FriBidiChar> logical;
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    logical.push_back(FirstCodePoint(text.substr(i), &n));
    i += n;
  }
  std::vector<FriBidiChar> visual(logical.size() + 1);
  FriBidiParType base = rtl_paragraph ? FRIBIDI_PAR_RTL : FRIBIDI_PAR_LTR;
  if (logical.empty() ||
      !fribidi_log2vis(logical.data(), FriBidiStrIndex(logical.size()), &base, visual.data(), nullptr, nullptr, nullptr))
    return std::u16string(text);
  std::u16string out;
  for (size_t i = 0; i < logical.size(); ++i) {
    const char32_t c = visual[i];
    if (c > 0xFFFF) {
      out.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

}  // namespace

int32_t zt_job::alt_GetTextExtentPointW(std::u16string_view text, bool fixed, int32_t column) {
  if (fixed && Pitch > 0) {
    const double cell = Pitch * PageMetrics.dpi_x / 72;
    chars cs(text);
    int32_t cells = 0;
    for (size_t i = 0; cs.has(i); ++i) cells += IsWideChar(cs.cp[i], Settings.wide_charset_index) ? 2 : 1;
    return NearestInt((column - 1 + cells) * cell) - NearestInt((column - 1) * cell);
  }
  gdi::Size size;
  if (!TextExtentWithFallback(DC, text, false, 0, kOrderProportionalFirst, FallbackFonts, FontRanges, size)) {
    JobDebugLog(*this, "Error in alt_GetTextExtentPointW");
    return -1;
  }
  return size.cx;
}

int32_t zt_job::FitCount(gdi::Hdc dc, std::u16string_view text, int32_t width) {
  int32_t fit = 0;
  gdi::Size size;
  if (GetTextExtentExPointW(dc, text, std::max(0, width), &fit, nullptr, size)) return fit;
  // A device without the fitting call: the longest prefix that fits, found
  // by halving with plain extents.
  int32_t lo = 0, hi = int32_t(text.size());
  while (lo < hi) {
    const int32_t mid = (lo + hi + 1) / 2;
    if (GetTextExtentPointW(dc, text.substr(0, size_t(mid)), size) && size.cx <= width)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

gdi::HFont zt_job::CreateSqueezedFont(std::u16string_view text, int32_t width, bool fixed) {
  const gdi::Handle start = GetCurrentObject(DC, gdi::ObjType::font);
  gdi::LogFont lf;
  gdi::Size size;
  if (!start || !gdi::get_font_object(start, lf) || !GetTextExtentPointW(DC, text, size) || size.cx <= 0) return {};
  int32_t w0 = size.cx;
  int32_t length = 0;
  for (chars cs(text); cs.has(size_t(length));) ++length;
  lf.height = NearestInt(double(lf.height) * std::max(1, width) / w0);
  if (fixed) lf.width = std::max(1, width / std::max(1, length));
  gdi::HFont made{};
  // Each step lowers the height by one unit; the first guess is already
  // close, so the bound only stops a font that never gets smaller.
  for (int step = 0; step < 512; ++step) {
    const gdi::HFont font = CreateFontIndirect(lf);
    if (!font) break;
    SelectObject(DC, font);
    if (made) gdi::delete_object(made);
    made = font;
    if (fixed) {
      gdi::TextMetric tm;
      if (!GetTextMetrics(DC, tm) || width >= tm.ave_char_width * length) break;
      if (lf.width > 1) --lf.width;
    } else if (GetTextExtentPointW(DC, text, size)) {
      w0 = size.cx;
    }
    if (width >= w0 || std::abs(lf.height) < 3) break;
    lf.height = StepTowardZero(lf.height);
  }
  return made;
}

bool zt_job::DrawCharCluster(gdi::Hdc dc, std::u16string_view cluster, int32_t height, int32_t width, int32_t y,
                             int32_t x) {
  (void)height;
  if (cluster.empty()) return true;
  gdi::TextMetric line_tm;
  GetTextMetrics(dc, line_tm);
  if (TextInRanges(cluster, FontRanges) == cluster.size() && !IsMissingGlyph(dc, cluster))
    return ExtTextOutW(dc, x, y, 0, nullptr, cluster, {});
  const gdi::Handle line_font = GetCurrentObject(dc, gdi::ObjType::font);
  char_ranges ranges;
  const bool fixed = Pitch > 0;
  if (SelectFallbackForRun(dc, cluster, fixed, 0, fixed ? kOrderFixedFirst : kOrderProportionalFirst, ranges,
                           FallbackFonts)) {
    // In fixed-pitch text the base letter is fitted to the cell by the
    // same rule as a run's letters; its marks go with it.
    size_t base = 0;
    FirstCodePoint(cluster, &base);
    const gdi::HFont own = fixed && width > 0 ? SelectLetterFont(dc, cluster.substr(0, std::max<size_t>(base, 1)), width)
                                              : gdi::HFont{};
    gdi::TextMetric tm;
    GetTextMetrics(dc, tm);
    const bool ok = ExtTextOutW(dc, x, y + std::max(line_tm.ascent - tm.ascent, -tm.internal_leading), 0, nullptr,
                                cluster, {});
    JobDebugLog(*this, "Font used: " + GetTextFaceString(dc));
    SelectObject(dc, line_font);
    if (own) gdi::delete_object(own);
    return ok;
  }
  // Nothing holds it: the NOT FOUND picture, a crossed box in the cell,
  // never a silent gap.
  const char32_t c = FirstCodePoint(cluster);
  char hex[16];
  std::snprintf(hex, sizeof hex, "U+%04X", unsigned(c));
  JobLog(std::string("No installed font holds ") + hex + "; printed as the NOT FOUND mark", true);
  JobDebugLog(*this, "Font used: NOT FOUND");
  const int32_t cell_w = width > 2 ? width : std::max(3, line_tm.height / 2);
  const int32_t cell_h = std::max(3, line_tm.ascent);
  if (cell_w < 3) {
    const char16_t stand_in[1] = {kNotFound};
    return ExtTextOutW(dc, x, y, 0, nullptr, std::u16string_view(stand_in, 1), {});
  }
  const int32_t pad = std::max(1, cell_w / 8), stroke = std::max(1, cell_w / 12);
  const int32_t l = x + pad, r = x + cell_w - pad, t = y + std::max(0, line_tm.ascent - cell_h) + pad,
                b = y + line_tm.ascent;
  const gdi::HPen pen = gdi::create_pen(gdi::pen_style::solid, stroke, TextColor);
  const gdi::Handle old_pen = SelectObject(dc, pen);
  const gdi::Handle old_brush = SelectObject(dc, gdi::get_stock_object(gdi::StockObject::null_brush));
  const bool ok = Rectangle(dc, l, t, r, b);
  MoveToEx(dc, l, t, nullptr);
  LineTo(dc, r - 1, b - 1);
  MoveToEx(dc, r - 1, t, nullptr);
  LineTo(dc, l, b - 1);
  SelectObject(dc, old_brush);
  SelectObject(dc, old_pen);
  gdi::delete_object(pen);
  return ok;
}

bool zt_job::WriteWideChar(std::u16string_view cluster) {
  if (cluster.empty()) return true;
  FlushHeldLine();
  const bool fixed = Pitch > 0;
  const int32_t w = alt_GetTextExtentPointW(cluster.substr(0, FirstCodePoint(cluster) > 0xFFFF ? 2 : 1), fixed,
                                            ColumnNumber);
  if (CurrentX + w > MarginRight + 1) {
    StartLine();
    AtLineStart = true;
    if (!NewLine(false)) return false;
  }
  const int32_t y = NearestInt(CurrentY);
  bool ok;
  if (gdi::HBitmap bm = SymbolBitmap(FirstCodePoint(cluster)); bm && cluster.size() == 1) {
    gdi::TextMetric tm;
    GetTextMetrics(DC, tm);
    ok = DrawMonoBitmap(DC, bm, std::max(NearestInt(CurrentY + LineHeight) - y, tm.height), fixed ? w : tm.height, y,
                        CurrentX);
  } else {
    ok = DrawCharCluster(DC, cluster, NearestInt(CurrentY + LineHeight) - y, w, y, CurrentX);
  }
  CurrentX += w;
  AdvanceColumns(1);
  return ok;
}

namespace {

// How many characters a piece of a line looks at: more than fit in the room
// left (characters are at least a quarter of the average width), so that
// fitting sees where the line ends without reading the rest of a long run.
size_t piece_window(int32_t room, double narrowest) {
  return size_t(std::max(0, room) / std::max(1.0, narrowest)) + 2;
}

}  // namespace

namespace {

// `extra` units shared among `spaces` spaces in turn, each taking its part
// of what is still left, so that the parts add up to `extra`.
std::vector<int32_t> share_out(int32_t extra, int32_t spaces) {
  std::vector<int32_t> parts;
  parts.reserve(size_t(std::max(0, spaces)));
  int32_t rest = std::max(0, extra);
  for (int32_t left = spaces; left > 0; --left) {
    const int32_t part = rest > 0 ? std::min(rest, std::max(1, NearestInt(double(rest) / left))) : 0;
    parts.push_back(part);
    rest -= part;
  }
  return parts;
}

}  // namespace

int32_t zt_job::held_line::spaces() const {
  int32_t n = 0;
  for (const held_piece& p : pieces) n += p.spaces;
  return n;
}

void zt_job::DrawHeldLine(int32_t extra, int32_t tail_spaces, int32_t* tail_shift, int32_t* tail_extra) {
  held_line line = std::move(HeldLine);
  HeldLine = {};
  const std::vector<int32_t> parts = share_out(extra, line.spaces() + tail_spaces);
  const gdi::Hdc dc = line.dc;
  const gdi::Handle font = GetCurrentObject(dc, gdi::ObjType::font);
  const gdi::ColorRef text_color = GetTextColor(dc), back_color = GetBkColor(dc);
  const int bk_mode = GetBkMode(dc);
  size_t next = 0;  // the first part not given out yet
  int32_t shift = 0;
  for (held_piece& p : line.pieces) {
    SelectObject(dc, p.font);
    SetTextColor(dc, p.text_color);
    SetBkColor(dc, p.back_color);
    SetBkMode(dc, p.bk_mode);
    int32_t own = 0;
    if (!p.advances.empty()) {
      for (size_t k = 0; k < p.text.size() && next < parts.size(); ++k)
        if (p.text[k] == u' ') {
          p.advances[k] += parts[next];
          own += parts[next++];
        }
      ExtTextOutW(dc, p.x + shift, p.y, p.options, nullptr, p.text, p.advances);
    } else {
      for (int32_t k = 0; k < p.spaces && next < parts.size(); ++k) own += parts[next++];
      if (own > 0) SetTextJustification(dc, own, p.spaces);
      if (p.options != 0)
        ExtTextOutW(dc, p.x + shift, p.y, p.options, nullptr, p.text, {});
      else
        TextOutW(dc, p.x + shift, p.y, p.text);
      if (own > 0) SetTextJustification(dc, 0, 0);
    }
    shift += own;
  }
  SelectObject(dc, font);
  SetTextColor(dc, text_color);
  SetBkColor(dc, back_color);
  SetBkMode(dc, bk_mode);
  for (held_piece& p : line.pieces)
    if (p.font) gdi::delete_object(p.font);
  if (tail_shift) *tail_shift = shift;
  if (tail_extra) {
    int32_t own = 0;
    while (next < parts.size()) own += parts[next++];
    *tail_extra = own;
  }
}

void zt_job::DropHeldLine() {
  for (held_piece& p : HeldLine.pieces)
    if (p.font) gdi::delete_object(p.font);
  HeldLine = {};
}

int32_t zt_job::DrawTextRun(std::u16string_view text, int32_t left, int32_t right, int wrap, int align) {
  if (!EnsureOpen()) return -1;
  // Held justified text goes on only with more of the same line.
  if (!HeldLine.pieces.empty() &&
      (align != 3 || RightToLeft || HeldLine.dc != DC || HeldLine.y_top != NearestInt(CurrentY) ||
       HeldLine.right != right || CurrentX < HeldLine.end_x))
    FlushHeldLine();
  // A line that holds right-to-left text is fitted in logical order, then
  // drawn in display order as a whole, so that its words and runs keep the
  // order of the bidirectional algorithm across fonts and pieces.
  gdi::TextMetric tm;
  GetTextMetrics(DC, tm);
  const double narrowest = Pitch > 0 ? Pitch * PageMetrics.dpi_x / 72 : std::max(1, tm.ave_char_width / 4);
  const size_t look = std::min(text.size(), 2 * piece_window(right - left, narrowest) + 16);
  if (!RightToLeft && !has_rtl(text.substr(0, look))) return LayOutRun(text, left, right, wrap, align, run_pass::draw);
  FlushHeldLine();

  const int32_t column0 = ColumnNumber, tab0 = TabColumn;
  run_extent line;
  const int32_t consumed = LayOutRun(text, left, right, wrap, align, run_pass::measure, &line);
  if (consumed <= 0 || line.drawn == 0 || line.left > line.right) return consumed;
  const int32_t x1 = CurrentX, column1 = ColumnNumber, tab1 = TabColumn;
  const char16_t last1 = LastCharWritten;
  const std::u16string shown = visual_order(text.substr(0, line.drawn), RightToLeft);
  // A full justified line (text is left for the next) reaches from bound
  // to bound: from the left bound on a right-to-left line, to the right
  // bound on a left-to-right one.
  const bool stretch = align == 3 && Escapement == 0 && wrap != 0 && wrap != 4 && size_t(consumed) < text.size();
  const int32_t span_left = stretch && RightToLeft ? std::min(line.left, left) : line.left;
  const int32_t span_right = stretch && !RightToLeft ? std::max(line.right, right) : line.right;
  CurrentX = span_left;
  ColumnNumber = RightToLeft ? column1 : column0;
  TabColumn = RightToLeft ? tab1 : tab0;
  HoldDisplayOrder = stretch;
  LayOutRun(shown, span_left, span_right, 0, 0, run_pass::visual);
  HoldDisplayOrder = false;
  if (!HeldLine.pieces.empty() && HeldLine.spaces() > 0)
    DrawHeldLine(span_right - span_left - (line.right - line.left), 0);
  else
    FlushHeldLine();
  CurrentX = x1;
  ColumnNumber = column1;
  TabColumn = tab1;
  LastCharWritten = last1;
  return consumed;
}

int32_t zt_job::LayOutRun(std::u16string_view text, int32_t left, int32_t right, int wrap, int align, run_pass pass,
                          run_extent* extent) {
  const gdi::Hdc dc = DC;
  const bool draw = pass != run_pass::measure;
  const gdi::Handle entry_font = GetCurrentObject(dc, gdi::ObjType::font);
  if (!FontRangesRead) {
    GetFontRanges(dc, FontRanges);
    FontRangesRead = true;
  }
  const bool fixed = Pitch > 0;
  const double cell = fixed ? Pitch * PageMetrics.dpi_x / 72 : 0;
  gdi::TextMetric line_tm;
  GetTextMetrics(dc, line_tm);
  // Text in display order is drawn left to right whatever the line's direction.
  const bool rtl_line = RightToLeft && pass != run_pass::visual;
  const uint32_t text_options = pass == run_pass::visual ? gdi::eto::ignorelanguage : 0;
  const double narrowest = fixed ? cell : std::max(1, line_tm.ave_char_width / 4);
  const int32_t y_top = NearestInt(CurrentY);
  const int32_t row_height = std::max(NearestInt(CurrentY + LineHeight) - y_top, 1);
  // Turned text runs along its escapement from where it starts: each piece
  // lands that far along the turned line, and the position ends there too.
  const bool turned = Escapement != 0 && pass == run_pass::draw;
  const int32_t x_start = CurrentX;
  const double turn = Escapement * M_PI / 180, turn_cos = std::cos(turn), turn_sin = std::sin(turn);
  auto along_x = [&](int32_t x) { return turned ? x_start + NearestInt(turn_cos * (x - x_start)) : x; };
  auto along_y = [&](int32_t x, int32_t y) { return turned ? NearestInt(y - turn_sin * (x - x_start)) : y; };
  // Justified text that may wrap is held until its line is full.
  const bool hold = (pass == run_pass::draw && align == 3 && !turned && !rtl_line && wrap != 0 && wrap != 4) ||
                    (pass == run_pass::visual && HoldDisplayOrder);
  // The line is full with text left for the next: the held text reaches
  // the right bound.
  auto justify_held = [&] {
    if (HeldLine.pieces.empty()) return;
    if (hold && HeldLine.spaces() > 0 && right - HeldLine.end_x > 0)
      DrawHeldLine(right - HeldLine.end_x, 0);
    else
      FlushHeldLine();
  };
  chars cs(text);
  size_t done = 0;  // characters consumed
  bool line_full = false;
  bool chop = false;        // CHOP: the rest of the run is dropped
  bool other_font = false;  // a fallback face is selected

  auto wide = [&](char32_t c) { return c >= 0x1100 && IsWideChar(c, Settings.wide_charset_index); };
  // Width of n characters from character i, at the current column.
  auto cells_width = [&](size_t i, size_t n, int32_t column) {
    int32_t cells = 0;
    for (size_t k = i; k < i + n; ++k) cells += wide(cs.cp[k]) ? 2 : 1;
    return NearestInt((column - 1 + cells) * cell) - NearestInt((column - 1) * cell);
  };
  auto units_of = [&](size_t i, size_t n) { return text.substr(cs.at[i], cs.units(i, n)); };
  // What was placed: its device span and the units it took from the run.
  auto placed = [&](int32_t x, int32_t w) {
    if (!extent) return;
    extent->left = std::min(extent->left, std::min(x, x + w));
    extent->right = std::max(extent->right, std::max(x, x + w));
    extent->drawn = cs.at[done];
  };

  while (cs.has(done) && !line_full) {
    const char32_t c = cs.cp[done];
    // Width of the first character: does anything fit at all?
    const int32_t first_w = fixed ? cells_width(done, 1, ColumnNumber) : alt_GetTextExtentPointW(units_of(done, 1), false, 0);
    if (wrap != 0 && done > 0 &&
        (rtl_line ? CurrentX - first_w < left : CurrentX + first_w > right)) {
      line_full = true;
      chop = wrap == 3;
      if (draw) justify_held();
      break;
    }
    // What is drawn one character at a time stays where it is drawn: the
    // text held before it is drawn first, as it stands.
    if (draw && (is_special(c) || (cs.has(done + 1) && is_mark(cs.cp[done + 1])))) FlushHeldLine();
    if (is_special(c)) {
      const int32_t adv = fixed ? first_w : line_tm.height;
      const int32_t x = rtl_line ? CurrentX - adv : CurrentX;
      if (!draw) {
      } else if (gdi::HBitmap bm = SymbolBitmap(c)) {
        DrawMonoBitmap(dc, bm, std::max(row_height, line_tm.height), adv, along_y(x, y_top), along_x(x));
      } else {
        DrawCharCluster(dc, units_of(done, 1), row_height, adv, along_y(x, y_top), along_x(x));
      }
      CurrentX += rtl_line ? -adv : adv;
      AdvanceColumns(1);
      LastCharWritten = char16_t(c);
      ++done;
      placed(x, adv);
      continue;
    }
    if (cs.has(done + 1) && is_mark(cs.cp[done + 1])) {
      size_t n = 1;
      while (cs.has(done + n) && is_mark(cs.cp[done + n]) && n < 10) ++n;
      const int32_t x = rtl_line ? CurrentX - first_w : CurrentX;
      if (draw) DrawCharCluster(dc, units_of(done, n), row_height, first_w, along_y(x, y_top), along_x(x));
      CurrentX += rtl_line ? -first_w : first_w;
      AdvanceColumns(1);
      done += n;
      placed(x, first_w);
      continue;
    }
    if (is_zero_width(c)) {
      ++done;
      continue;
    }
    if (is_blank(c)) {
      int32_t adv = first_w;  // on the column grid in fixed pitch
      if (!fixed) {
        gdi::Size sz;
        GetTextExtentPointW(dc, units_of(done, 1), sz);
        adv = sz.cx;
      }
      const int32_t x = rtl_line ? CurrentX - adv : CurrentX;
      CurrentX += rtl_line ? -adv : adv;
      AdvanceColumns(1);
      ++done;
      placed(x, adv);
      continue;
    }
    // The plain run: up to the next special character or cluster, and no
    // further than the room left can hold.
    const size_t window =
        wrap == 0 || wrap == 4 ? size_t(4096) : piece_window(rtl_line ? CurrentX - left : right - CurrentX, narrowest);
    size_t n = 1;
    while (n < window && cs.has(done + n) && !is_special(cs.cp[done + n]) && !is_zero_width(cs.cp[done + n]) &&
           !is_blank(cs.cp[done + n]) && !(cs.has(done + n + 1) && is_mark(cs.cp[done + n + 1])))
      ++n;
    // Coverage by the line's font; what it lacks goes to a fallback face.
    gdi::TextMetric tm = line_tm;
    const bool symbol = line_tm.char_set == gdi::charset::symbol;
    size_t covered = 0;
    while (covered < n && (symbol || CharInRanges(cs.cp[done + covered], FontRanges))) ++covered;
    if (covered == 0) {
      size_t k = 1;
      while (k < n && !CharInRanges(cs.cp[done + k], FontRanges)) ++k;
      n = k;
      bool found = false;
      char_ranges ranges;
      for (size_t m = n; m >= 1 && !found; --m) {
        if (SelectFallbackForRun(dc, units_of(done, m), fixed, first_w, fixed ? kOrderFixedFirst : kOrderProportionalFirst,
                                 ranges, FallbackFonts)) {
          found = true;
          n = m;
        }
      }
      if (!found) {
        if (draw) FlushHeldLine();
        const int32_t adv = fixed ? first_w : line_tm.height / 2;
        const int32_t x = rtl_line ? CurrentX - adv : CurrentX;
        if (draw) DrawCharCluster(dc, units_of(done, 1), row_height, adv, along_y(x, y_top), along_x(x));
        CurrentX += rtl_line ? -adv : adv;
        AdvanceColumns(1);
        ++done;
        placed(x, adv);
        continue;
      }
      if (draw) JobDebugLog(*this, "Font used: " + GetTextFaceString(dc), true);
      GetTextMetrics(dc, tm);
      other_font = true;
    } else {
      n = covered;
    }
    std::u16string_view piece = units_of(done, n);
    const bool shape = pass == run_pass::draw && std::any_of(piece.begin(), piece.end(), is_rtl_char);

    // Fitting.
    size_t take = n;
    gdi::HFont squeezed{};  // SQUEEZE: the piece's own smaller font
    if (wrap != 0) {
      if (fixed) {
        // Cells added one at a time, each edge rounded on the column grid.
        take = 0;
        int32_t cells = 0;
        const int32_t start = NearestInt((ColumnNumber - 1) * cell);
        while (take < n) {
          const int32_t next = cells + (wide(cs.cp[done + take]) ? 2 : 1);
          const int32_t w = NearestInt((ColumnNumber - 1 + next) * cell) - start;
          if (rtl_line ? CurrentX - w < left : CurrentX + w > right) break;
          cells = next;
          ++take;
        }
      } else {
        const int32_t room = rtl_line ? CurrentX - left : right - CurrentX;
        const int32_t fit = FitCount(dc, piece, room);
        size_t units = 0;
        take = 0;
        while (take < n && units + cs.units(done + take, 1) <= size_t(std::max(0, fit))) units += cs.units(done + take++, 1);
      }
      const int32_t room = rtl_line ? CurrentX - left : right - CurrentX;
      if (take < n && wrap == 4 && room > 0) {
        // SQUEEZE: the whole piece, in a font made small enough for the room.
        squeezed = CreateSqueezedFont(units_of(done, n), room, fixed);
        if (squeezed) {
          take = n;
          GetTextMetrics(dc, tm);
        } else if (entry_font) {
          SelectObject(dc, entry_font);
        }
      }
      if (take < n) {
        line_full = true;
        if (wrap == 2) {  // WORD: break at the last space that fits
          size_t k = take;
          while (k > 0 && cs.cp[done + k] != U' ') --k;
          if (k > 0 || cs.cp[done] == U' ') take = k;
          else if (CurrentX != (rtl_line ? right : left)) take = 0;
        } else if (wrap == 3) {
          chop = true;
        }
        if (take == 0 && done == 0 && CurrentX == (rtl_line ? right : left)) take = 1;
      }
    }
    if (take == 0) {
      if (other_font && entry_font) SelectObject(dc, entry_font);
      if (draw && line_full) justify_held();
      break;
    }
    piece = units_of(done, take);
    const int32_t y = y_top + (tm.ascent != line_tm.ascent ? line_tm.ascent - tm.ascent : 0);

    // Width and alignment.  Fixed-pitch characters advance by their cells,
    // or share out the room left evenly when squeezed.
    std::vector<int32_t> advances;
    int32_t width = 0;
    if (fixed && squeezed) {
      advances.reserve(take);
      int32_t rest = rtl_line ? CurrentX - left : right - CurrentX;
      for (size_t k = 0; k < take; ++k) {
        advances.push_back(std::max(1, NearestInt(double(rest) / double(take - k))));
        rest -= advances.back();
      }
      width = std::accumulate(advances.begin(), advances.end(), 0);
    } else if (fixed) {
      // Character k takes its cells from column ColumnNumber + k; the grid
      // edge where a narrow one ends is where the next one starts, so that
      // each edge is rounded once.
      advances.resize(take);
      auto edge = [&](int32_t cells) { return NearestInt((ColumnNumber - 1 + cells) * cell); };
      const int32_t first = edge(0);
      int32_t lo = first, cells = 0;
      for (size_t k = 0; k < take; ++k) {
        const int32_t hi = edge(int32_t(k) + 1);
        if (wide(cs.cp[done + k])) {
          advances[k] = edge(int32_t(k) + 2) - lo;
          cells += 2;
        } else {
          advances[k] = hi - lo;
          ++cells;
        }
        lo = hi;
      }
      width = cells == int32_t(take) ? lo - first : edge(cells) - first;
    }
    if (!fixed) {
      gdi::Size sz;
      GetTextExtentPointW(dc, piece, sz);
      width = sz.cx;
    }
    const int32_t before = CurrentX;
    if (align == 1 && !rtl_line) CurrentX = right - width;
    else if (align == 0 && rtl_line && done == 0 && !cs.has(take)) CurrentX = std::max(CurrentX, left + width);
    else if (align == 2) CurrentX = rtl_line ? right - (right - left - width) / 2 : left + (right - left - width) / 2;
    else if (align == 4) {
      // Numbers end at the right bound; a trailing sign, bracket or blank
      // hangs in the width of "+", so that the digits line up.
      int32_t w = width;
      const char16_t last = piece.empty() ? 0 : piece.back();
      if (!fixed && (last == u' ' || last == u')' || last == u'-')) {
        gdi::Size body{}, plus{};
        GetTextExtentPointW(dc, piece.substr(0, piece.size() - 1), body);
        GetTextExtentPointW(dc, u"+", plus);
        w = body.cx + plus.cx;
      }
      CurrentX = right - w;
    }
    if (CharWidth > 0 && CurrentX != before) AdvanceColumns(NearestInt((CurrentX - before) / CharWidth));
    int32_t x = rtl_line ? CurrentX - width : CurrentX;
    // JUSTIFY: a piece that fills its line and leaves text for the next one
    // reaches the right bound, the space left shared among its spaces.  The
    // last line of a paragraph (the rest of the run taken) stays left.
    int32_t justify_extra = 0, justify_spaces = 0;
    int32_t shift = 0;  // what the stretched text held before moves this piece by
    bool held = false;  // the piece waits to see whether its line fills
    // (Measured for display order, the line is stretched when it is drawn.)
    if (align == 3 && pass == run_pass::draw && line_full && !squeezed && !rtl_line && cs.has(done + take) &&
        right - (x + width) > 0) {
      justify_spaces = int32_t(std::count(piece.begin(), piece.end(), u' '));
      if (draw && !HeldLine.pieces.empty()) {
        // The whole line, held runs and this piece, shares the room left.
        if (justify_spaces + HeldLine.spaces() > 0)
          DrawHeldLine(right - (x + width), justify_spaces, &shift, &justify_extra);
        else
          FlushHeldLine();
      } else if (justify_spaces > 0) {
        justify_extra = right - (x + width);
      }
    } else if (hold && !line_full && !squeezed && !shape && !(fixed && other_font)) {
      held = true;
    } else if (draw) {
      FlushHeldLine();
    }
    const int32_t piece_x = x;
    if (shift != 0) x += shift;
    if (justify_extra > 0 && fixed) {
      const std::vector<int32_t> parts = share_out(justify_extra, justify_spaces);
      size_t next = 0;
      for (size_t k = 0; k < take && next < parts.size(); ++k)
        if (cs.cp[done + k] == U' ') advances[k] += parts[next++];
    } else if (justify_extra > 0 && draw) {
      SetTextJustification(dc, justify_extra, justify_spaces);
    }
    width += justify_extra;

    // Drawing.
    bool drawn = !draw;
    if (held) {
      held_piece p;
      gdi::LogFont lf;
      if (gdi::get_font_object(GetCurrentObject(dc, gdi::ObjType::font), lf)) p.font = CreateFontIndirect(lf);
      if (p.font) {
        p.text.assign(piece);
        p.x = x;
        p.y = y;
        if (fixed) {
          p.advances.assign(piece.size(), 0);
          for (size_t k = 0; k < take; ++k) p.advances[cs.at[done + k] - cs.at[done]] = advances[k];
        }
        p.text_color = GetTextColor(dc);
        p.back_color = GetBkColor(dc);
        p.bk_mode = GetBkMode(dc);
        p.options = text_options;
        p.spaces = int32_t(std::count(piece.begin(), piece.end(), u' '));
        if (HeldLine.pieces.empty()) {
          HeldLine.dc = dc;
          HeldLine.y_top = y_top;
          HeldLine.right = right;
        }
        HeldLine.end_x = x + width;
        HeldLine.pieces.push_back(std::move(p));
        drawn = true;
      }
    }
    if (shape) {
      SetTextAlign(dc, 0);
      gdi::CharacterPlacement cp;
      const uint32_t flags = gdi::gcp::reorder | gdi::gcp::glyphshape | gdi::gcp::ligate | gdi::gcp::diacritic;
      if (GetCharacterPlacementW(dc, piece, 0, cp, flags) != 0 && !cp.glyphs.empty()) {
        std::u16string glyphs(cp.glyphs.begin(), cp.glyphs.end());
        drawn = ExtTextOutW(dc, along_x(x), along_y(x, y), gdi::eto::glyph_index, nullptr, glyphs, cp.dx);
        if (!fixed) width = cp.extent.cx;
      }
    }
    if (!drawn && shape) {
      // The device cannot place the characters: draw them in display order
      // as they are, one cell each in fixed-pitch text.
      const std::u16string shown = visual_order(piece, rtl_line);
      chars vs(shown);
      std::vector<int32_t> dx;
      if (fixed) {
        dx.assign(shown.size(), 0);
        for (size_t k = 0; vs.has(k); ++k) dx[vs.at[k]] = cells_width(done + std::min(k, take - 1), 1, ColumnNumber + int32_t(k));
      }
      drawn = ExtTextOutW(dc, along_x(x), along_y(x, y), gdi::eto::ignorelanguage, nullptr, shown, dx);
    }
    if (!drawn && fixed && other_font && !squeezed) {
      // Letters of a fallback face go into their cells one at a time, each
      // at its own proportions and narrowed to its cell when wider.
      const gdi::Handle face = GetCurrentObject(dc, gdi::ObjType::font);
      int32_t at_x = x;
      for (size_t k = 0; k < take; ++k) {
        const std::u16string_view letter = units_of(done + k, 1);
        const gdi::HFont own = SelectLetterFont(dc, letter, advances[k]);
        const int32_t dx[2] = {advances[k], 0};
        ExtTextOutW(dc, along_x(at_x), along_y(at_x, y), text_options, nullptr, letter,
                    std::span<const int32_t>(dx, letter.size()));
        if (own) {
          SelectObject(dc, face);
          gdi::delete_object(own);
        }
        at_x += advances[k];
      }
      drawn = true;
    }
    if (!drawn) {
      if (fixed && piece.size() == take) {
        ExtTextOutW(dc, along_x(x), along_y(x, y), text_options, nullptr, piece, advances);
      } else if (fixed) {
        // A surrogate pair's advance is on its first unit.
        std::vector<int32_t> dx(piece.size(), 0);
        for (size_t k = 0; k < take; ++k) dx[cs.at[done + k] - cs.at[done]] = advances[k];
        ExtTextOutW(dc, along_x(x), along_y(x, y), text_options, nullptr, piece, dx);
      } else if (text_options != 0) {
        ExtTextOutW(dc, along_x(x), along_y(x, y), text_options, nullptr, piece, {});
      } else {
        TextOutW(dc, along_x(x), along_y(x, y), piece);
      }
    }
    if (justify_extra > 0 && !fixed && draw) SetTextJustification(dc, 0, 0);
    CurrentX += rtl_line ? -width : width;
    AdvanceColumns(int32_t(take));
    LastCharWritten = piece.back();
    // Only a fallback face or a squeezed one needs the line's font back.
    if ((other_font || squeezed) && entry_font) SelectObject(dc, entry_font);
    if (squeezed) gdi::delete_object(squeezed);
    other_font = false;
    done += take;
    placed(piece_x, width);
    if (line_full && wrap == 2 && cs.has(done) && cs.cp[done] == U' ') ++done;  // the break is consumed
  }
  if (turned) {
    const int32_t run = CurrentX - x_start;
    CurrentX = x_start + NearestInt(turn_cos * run);
    CurrentY -= turn_sin * run;
  }
  if (line_full && !rtl_line) CurrentX = right + 1;
  return int32_t(chop ? text.size() : cs.offset(done));
}

}  // namespace tessara::job
