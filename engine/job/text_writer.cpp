// The text writer: blocks of input text become runs on lines and lines on
// pages.  Markup is not interpreted here: "<" and "&" print as themselves.
#include <algorithm>
#include <cmath>

#include "engine/input/charset.h"
#include "engine/input/charset_compose.h"
#include "engine/input/pcl_commands.h"
#include "engine/input/sfile.h"
#include "engine/job/zt_job.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/objects.h"

namespace tessara::job {

namespace {

constexpr char kBackspace = 8, kTab = 9, kLineFeed = 10, kFormFeed = 12, kReturn = 13, kFieldSep = 28;

bool is_stop(char c) {
  return c == kBackspace || c == kTab || c == kLineFeed || c == kFormFeed || c == kReturn || c == kFieldSep;
}

}  // namespace

void zt_job::StartLine() {
  FlushHeldLine();  // the line ends short of its right bound
  CurrentX = RightToLeft ? MarginRight : MarginLeft;
  ColumnNumber = TabColumn = 1;
}

bool zt_job::NewLine(bool count_input_line) {
  FlushHeldLine();
  CurrentY += LineHeight;
  ++LineNumber;
  if (count_input_line) ++CountedLines;
  // The page ends when the next line would not fit, or when the lines a
  // page holds are written; the next drawing starts the next page.
  if ((LinesPerPageLimit > 0 && CountedLines > LinesPerPageLimit) ||
      CurrentY + LineHeight > MarginBottom + 0.5)
    PageFull = true;
  StartLine();
  return true;
}

void zt_job::BackSpace() {
  const std::u16string last(1, LastCharWritten);
  const int32_t w = TextWidth(last, std::max(1, ColumnNumber - 1), true);
  if (w > 0) CurrentX -= RightToLeft ? -w : w;
  AdvanceColumns(-1);
}

namespace {

// The text area of the label cell whose top-left corner is (left, top).
void set_label_cell(zt_job& job, int32_t left, int32_t top) {
  job.MarginLeft = left;
  job.MarginTop = top;
  job.MarginRight = job.LabelWidth > 0 ? std::min(job.PageRight, left + job.LabelWidth - job.LabelGapX) : job.PageRight;
  job.MarginBottom =
      job.LabelHeight > 0 ? std::min(job.PageBottom, top + job.LabelHeight - job.LabelGapY) : job.PageBottom;
}

}  // namespace

bool zt_job::NextLabel() {
  zt_job& job = *this;
  FlushHeldLine();
  if (LabelWidth <= 0 && LabelHeight <= 0) return NextPage(false);
  const double dx = PageMetrics.dpi_x ? PageMetrics.dpi_x : 300, dy = PageMetrics.dpi_y ? PageMetrics.dpi_y : 300;
  const bool room_below = PageBottom >= MarginTop + LabelHeight + 0.1 * dy;
  const bool room_across = PageRight >= MarginLeft + LabelWidth + 0.1 * dx;
  if (LabelHeight > 0 && !(LabelsAcross && LabelWidth > 0) && room_below) {
    set_label_cell(job, MarginLeft, MarginTop + LabelHeight);
  } else if (LabelWidth > 0 && room_across) {
    set_label_cell(job, MarginLeft + LabelWidth, !LabelsAcross && LabelHeight > 0 ? PageTop : MarginTop);
  } else if (LabelsAcross && LabelHeight > 0 && room_below) {
    set_label_cell(job, PageLeft, MarginTop + LabelHeight);
  } else {
    return NextPage(false);  // the last cell of the page
  }
  PageFull = false;
  CurrentY = MarginTop;
  LineNumber = CountedLines = 1;
  StartLine();
  ApplyClip();
  return true;
}

void zt_job::ApplyClip() {
  if (LabelWidth == 0 && LabelHeight == 0) return;
  // Only an open page has a clip; the next page takes its cell's clip when
  // it starts.  A printer that takes the data as it is has none.
  if (OpenState != 2 || !DC || PrintLevel == 2 || PrintLevel == 3) return;
  const gdi::HRgn cell = gdi::create_rect_rgn(MarginLeft, MarginTop, MarginRight, MarginBottom);
  if (!cell) return;
  SelectClipRgn(DC, cell);
  gdi::delete_object(cell);
}

bool zt_job::NextPage(bool force) {
  zt_job& job = *this;
  const bool ok = job.FinishPage(force);
  job.PageFull = false;
  // The next page starts in its first label cell.
  if (LabelWidth > 0 || LabelHeight > 0) set_label_cell(job, PageLeft, PageTop);
  job.CurrentY = job.MarginTop;
  job.LineNumber = job.CountedLines = 1;
  job.StartLine();
  return ok;
}

bool zt_job::ReadyToDraw() {
  zt_job& job = *this;
  if (job.PageFull && !NextLabel()) return false;
  const bool new_page = job.OpenState != 2;
  if (!job.EnsureOpen()) return false;
  if (new_page) {
    if (job.TextFont && !job.TextFontStale)
      job.SelectObject(job.DC, job.TextFont);
    else
      job.CreateTextFont();
    job.SetBkMode(job.DC, (job.BackColor & 0xFFFFFF) == 0xFFFFFF ? gdi::bk_mode::transparent : gdi::bk_mode::opaque);
    job.SetTextColor(job.DC, job.TextColor);
  }
  return true;
}

// The bytes of a run as UTF-16, by the encoding the text was written in.
static std::u16string to_wide(const zt_job& job, std::string_view bytes, bool utf8) {
  return utf8 ? input::Utf8ToWide(bytes) : job.InputEncoding == 1 ? input::OemToWide(bytes) : input::AnsiToWide(bytes);
}

// Length of the character at `at`: one byte, or a UTF-8 sequence (cut at
// the end of the text).
static size_t char_length(std::string_view text, size_t at, bool utf8) {
  if (!utf8) return 1;
  const size_t n = size_t(input::Utf8SequenceLength(static_cast<unsigned char>(text[at])));
  return std::min(n, text.size() - at);
}

// Start of the last character of the bytes (also of an unfinished UTF-8
// sequence).
static size_t last_char_start(std::string_view bytes, bool utf8) {
  size_t k = bytes.size() - 1;
  if (utf8)
    while (k > 0 && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80 && bytes.size() - k < 4) --k;
  return k;
}

bool zt_job::write_run(std::u16string_view& run, gdi::HFont style_font, size_t held) {
  // Blanks alone where no page has been started yet only move x, so that
  // trailing white space after the last page starts no empty page.
  if (held == 0 && (OpenState != 2 || PageFull) &&
      std::all_of(run.begin(), run.end(), [](char16_t c) { return c == u' ' || c == 0xA0 || c == 0x3000; })) {
    const int32_t w = DC || Pitch > 0 ? alt_GetTextExtentPointW(run.substr(0, 1), Pitch > 0, ColumnNumber) : 0;
    if (w > 0) CurrentX += (RightToLeft ? -w : w) * int32_t(run.size());
    run = {};
    return true;
  }
  while (run.size() > held) {
    if (!ReadyToDraw()) return false;
    if (style_font) SelectObject(DC, style_font);
    const int align = TextAlign == 5 ? (RightToLeft ? 1 : 0) : TextAlign;
    const int32_t n = DrawTextRun(run, MarginLeft, MarginRight + 1, WrapMode, align);
    if (n < 0) return false;
    run.remove_prefix(std::min(run.size(), size_t(n)));
    if (!run.empty()) {
      AtLineStart = true;
      if (!NewLine(false)) return false;
    }
  }
  AtLineStart = false;
  return true;
}

bool zt_job::flush_pending_run() {
  if (PendingRun.empty()) return true;
  const std::u16string run = std::move(PendingRun);
  PendingRun.clear();
  std::u16string_view r = run;
  return write_run(r, {});
}

gdi::HFont zt_job::style_font(bool bold, bool underline) {
  if (!bold && !underline) return {};
  const gdi::HFont base(GetCurrentObject(DC, gdi::ObjType::font));
  if (StyleFontBase != base) {
    FreeStyleFonts();
    StyleFontBase = base;
  }
  gdi::HFont& font = StyleFonts[size_t((bold ? 1 : 0) + (underline ? 2 : 0) - 1)];
  gdi::LogFont lf;
  if (!font && gdi::get_font_object(base, lf)) {
    if (bold) lf.weight = gdi::font_weight::bold;
    if (underline) lf.underline = 1;
    font = CreateFontIndirect(lf);
  }
  return font;
}

void zt_job::FreeStyleFonts() {
  for (auto& f : StyleFonts) {
    if (f) gdi::delete_object(f);
    f = {};
  }
  StyleFontBase = {};
}

// An overstrike group: a character followed by (backspace, character)
// pairs.  "_" underlines, and a second "_" makes bold as well; the first
// other character is the one printed, a repeat of it makes it bold; a
// different character ends the group before its backspace.
struct overstrike_group {
  size_t end = 0;
  std::string_view printed = " ";
  bool bold = false, underline = false;
};

static overstrike_group read_overstrike(std::string_view text, size_t at, bool utf8) {
  overstrike_group g;
  bool have = false;
  int underscores = 0;
  size_t q = at;
  for (;;) {
    const size_t len = char_length(text, q, utf8);
    const std::string_view ch = text.substr(q, len);
    if (ch == "_") {
      g.bold = g.bold || ++underscores > 1;
      g.underline = true;
    } else if (!have) {
      g.printed = ch;
      have = true;
    } else if (ch == g.printed) {
      g.bold = true;
    } else {
      g.end = q - 1;
      break;
    }
    q += len;
    if (q + 1 < text.size() && text[q] == kBackspace && !is_stop(text[q + 1])) {
      ++q;
      continue;
    }
    g.end = q;
    break;
  }
  // Underscores alone are an underscore (bold when struck twice), so that
  // the text reads back as written.
  if (!have) {
    g.printed = "_";
    g.underline = false;
  }
  return g;
}

// True when a character that is not a control character starts at `at`
// and a backspace follows it.
static bool starts_overstrike(std::string_view text, size_t at, bool utf8) {
  if (is_stop(text[at])) return false;
  const size_t len = char_length(text, at, utf8);
  return at + len + 1 < text.size() && text[at + len] == kBackspace && !is_stop(text[at + len + 1]);
}

bool zt_job::WriteText(std::string_view text, bool partial, bool utf8) {
  // A terminal's colour codes, titles and hyperlinks in captured output
  // print nothing.
  std::string plain;
  if (!TerminalCodesHeld.empty() || text.find('\x1b') != std::string_view::npos) {
    pcl::DropTerminalSequences(text, TerminalCodesHeld, plain, !partial, Markup && !TranslatingPCL);
    text = plain;
  }
  if (Markup) return Markup->WriteText(text, partial, utf8);
  // An unfinished line longer than this is laid out as it comes, holding
  // back only what its last line may still need.
  constexpr size_t kKeepLineBytes = 65536;
  constexpr size_t kHeldUnits = 16384;
  std::string combined;
  if (!PendingText.empty() || text.find('\0') != std::string_view::npos) {
    if (!PendingText.empty()) utf8 = PendingUtf8;
    combined = std::move(PendingText);
    PendingText.clear();
    // NUL bytes are no text: they are dropped.
    for (size_t at = 0; at < text.size();) {
      const size_t nul = std::min(text.find('\0', at), text.size());
      combined.append(text.substr(at, nul - at));
      at = nul + 1;
    }
    text = combined;
  }
  const size_t last_line_end = text.find_last_of("\r\n");
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view rest = text.substr(pos);
    const bool unfinished = partial && (last_line_end == std::string_view::npos || pos > last_line_end);
    if (unfinished && PendingRun.empty() && rest.size() <= kKeepLineBytes) {
      PendingText.assign(rest);
      PendingUtf8 = utf8;
      return true;
    }
    if (starts_overstrike(text, pos, utf8)) {
      // Overstruck characters of one style make one run in that style.
      if (!flush_pending_run()) return false;
      overstrike_group g = read_overstrike(text, pos, utf8);
      if (unfinished && g.end == text.size()) {
        PendingText.assign(rest);
        PendingUtf8 = utf8;
        return true;
      }
      std::string printed;
      const bool bold = g.bold, underline = g.underline;
      for (;;) {
        printed.append(g.printed);
        pos = g.end;
        if (pos >= text.size() || !starts_overstrike(text, pos, utf8)) break;
        g = read_overstrike(text, pos, utf8);
        if (g.bold != bold || g.underline != underline || (unfinished && g.end == text.size())) break;
      }
      if (!ReadyToDraw()) return false;
      const std::u16string run = input::ComposeCharPairs(to_wide(*this, printed, utf8));
      std::u16string_view r = run;
      if (!write_run(r, style_font(bold, underline))) return false;
      if (TextFont) SelectObject(DC, TextFont);
      continue;
    }
    size_t stop = 0;
    while (stop < rest.size() && !is_stop(rest[stop])) ++stop;
    // The character before a backspace begins an overstrike group.
    if (stop > 1 && stop < rest.size() && rest[stop] == kBackspace)
      stop = std::max<size_t>(1, last_char_start(rest.substr(0, stop), utf8));
    if (stop > 0) {
      std::string_view bytes = rest.substr(0, stop);
      // A line that goes on in the next block keeps its last character
      // back (it may be overstruck, or an unfinished UTF-8 sequence).
      const bool goes_on = unfinished && stop == rest.size();
      if (goes_on) bytes = bytes.substr(0, last_char_start(bytes, utf8));
      std::u16string fresh = to_wide(*this, bytes, utf8);
      if (!PendingRun.empty()) {
        // A combining mark may follow the last character kept.
        fresh.insert(fresh.begin(), PendingRun.back());
        PendingRun.pop_back();
      }
      PendingRun += input::ComposeCharPairs(fresh);
      std::u16string run = std::move(PendingRun);
      PendingRun.clear();
      std::u16string_view r = run;
      if (goes_on) {
        // Whole lines only: the last kHeldUnits wait for the rest.
        if (!write_run(r, {}, kHeldUnits)) return false;
        PendingRun.assign(r);
        PendingText.assign(rest.substr(bytes.size()));
        PendingUtf8 = utf8;
        return true;
      }
      if (!write_run(r, {})) return false;
      pos += stop;
      continue;
    }
    if (!flush_pending_run()) return false;
    const char c = rest[0];
    ++pos;
    switch (c) {
      case kLineFeed:
        if (!NewLine(true)) return false;
        if (!rule_wrapped_tab_row()) return false;
        AutoTabIndex = 0;
        break;
      case kReturn:
        StartLine();
        AtLineStart = true;
        break;
      case kFormFeed:
        // A form feed right after the page filled up ends that page only.
        if (!NextPage(!PageFull)) return false;
        break;
      case kBackspace:
        BackSpace();
        break;
      case kFieldSep: {
        size_t used = 0;
        if (!WriteFieldSeparator(text.substr(pos), used)) return false;
        pos += used;
        break;
      }
      case kTab: {
        size_t used = 0;
        if (!WriteTab(text.substr(pos), used, utf8)) return false;
        pos += used;
        break;
      }
      default:
        break;
    }
  }
  return partial || flush_pending_run();
}

bool zt_job::WriteFieldSeparator(std::string_view after, size_t& used) {
  // Back onto the column grid; the blanks after it keep their width and a
  // minus sign after them is drawn as a figure dash, as wide as a digit.
  used = 0;
  CurrentX = MarginLeft + NearestInt((TabColumn - 1) * CharWidth);
  while (used < after.size() && after[used] == ' ') {
    const int32_t w = alt_GetTextExtentPointW(u" ", Pitch > 0, ColumnNumber);
    CurrentX += RightToLeft ? -w : w;
    ++ColumnNumber;
    ++TabColumn;
    ++used;
  }
  if (used < after.size() && after[used] == '-') {
    if (!ReadyToDraw() || !WriteWideChar(u"\u2012")) return false;
    ++used;
  }
  return true;
}

bool zt_job::WriteTab(std::string_view after, size_t& used, bool utf8) {
  used = 0;
  const int32_t per_line = CharWidth > 0 ? int32_t((MarginRight - MarginLeft) / CharWidth) : 0;
  if (Settings.auto_tab && AutoTabIndex < int32_t(AutoTabColumns.size()) && per_line > 0) {
    int32_t target = AutoTabColumns[size_t(AutoTabIndex)].start_column;
    if (target > per_line) target = (target - 1) % per_line + 1;
    if (target < ColumnNumber && !NewLine(false)) return false;
    TabColumn += target - ColumnNumber;
    ColumnNumber = target;
    CurrentX = MarginLeft + NearestInt((TabColumn - 1) * CharWidth);
    // A column of numbers: its field ends at the column's right edge.  A
    // markup field with tags or entities in it is left to the markup.
    const size_t next = size_t(AutoTabIndex) + 1;
    const size_t end = std::min(after.find_first_of("\t\r\n"), after.size());
    const std::string_view bytes = after.substr(0, end);
    if (next < AutoTabColumns.size() && !AutoTabColumns[next].text &&
        !(Markup && bytes.find_first_of("<&") != std::string_view::npos)) {
      const std::u16string field = to_wide(*this, bytes, utf8);
      const int32_t widest = std::max(0, AutoTabColumns[next].widest);
      const int32_t right = MarginLeft + NearestInt((target + widest - 1) * CharWidth);
      if (!field.empty()) {
        if (!ReadyToDraw() || DrawTextRun(field, CurrentX, right, 0, 4) < 0) return false;
      }
      TabColumn += target + widest + 1 - ColumnNumber;
      ColumnNumber = target + widest + 1;
      CurrentX = MarginLeft + NearestInt((TabColumn - 1) * CharWidth);
      used = end;
    }
  } else {
    const int32_t target = ((ColumnNumber - 1) / 8) * 8 + 9;
    const std::u16string spaces(size_t(std::max(0, target - ColumnNumber)), u' ');
    const int32_t w = TextWidth(spaces, ColumnNumber, true);
    if (w > 0) CurrentX += RightToLeft ? -w : w;
    TabColumn += target - ColumnNumber;
    ColumnNumber = target;
  }
  ++AutoTabIndex;
  LastCharWritten = u' ';
  return true;
}

bool zt_job::rule_wrapped_tab_row() {
  if (!Settings.auto_tab || AutoTabColumns.empty() || AutoTabIndex <= 0 || CharWidth <= 0) return true;
  const int32_t per_line = int32_t((MarginRight - MarginLeft) / CharWidth);
  if (per_line <= 0) return true;
  const int32_t rows = (AutoTabColumns.back().start_column - 2) / per_line + 1;
  if (rows <= 1) return true;
  // A row of columns that wraps over several lines is set apart by a rule.
  if (OpenState == 2 && !PageFull && DC) {
    const int32_t dpi_y = PageMetrics.dpi_y > 0 ? PageMetrics.dpi_y : 300;
    const gdi::HPen pen = gdi::ext_create_pen(gdi::pen_style::geometric | gdi::pen_style::endcap_flat,
                                              uint32_t(std::max(1, dpi_y / 144)), TextColor, {});
    const gdi::Handle old = SelectObject(DC, pen);
    const int32_t y = NearestInt(CurrentY);
    MoveToEx(DC, MarginLeft, y, nullptr);
    LineTo(DC, MarginRight, y);
    SelectObject(DC, old);
    gdi::delete_object(pen);
  }
  if (LinesPerPageLimit > 0 && LinesPerPageLimit < LineNumber + rows - 1) return FinishPage(false);
  return true;
}

bool zt_job::PrintTextFile(const std::string& name) {
  using input::sfile;
  input::sfile_ptr f;
  sfile::Assign(f, name);
  sfile::Reset(f, 1);
  if (input::IOResult() != 0) return false;
  std::string block(8192, '\0');
  for (;;) {
    int32_t got = 0;
    sfile::BlockRead(f, block.data(), int32_t(block.size()), got);
    if (input::IOResult() != 0) {
      sfile::Close(f);
      input::IOResult();
      return false;
    }
    if (got <= 0) break;
    if (!WriteData(std::string_view(block.data(), size_t(got)), InputEncoding, NationalVariant, true)) {
      sfile::Close(f);
      input::IOResult();
      return false;
    }
  }
  sfile::Close(f);
  return input::IOResult() == 0;
}

}  // namespace tessara::job
