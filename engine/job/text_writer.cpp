// The text writer: blocks of input text become runs on lines and lines on
// pages.  Markup is not interpreted here: "<" and "&" print as themselves.
#include <algorithm>
#include <cmath>

#include "engine/input/charset.h"
#include "engine/input/charset_compose.h"
#include "engine/input/sfile.h"
#include "engine/job/zt_job.h"

namespace tessara::job {

namespace {

constexpr char kBackspace = 8, kTab = 9, kLineFeed = 10, kFormFeed = 12, kReturn = 13, kFieldSep = 28;

bool is_stop(char c) {
  return c == kBackspace || c == kTab || c == kLineFeed || c == kFormFeed || c == kReturn || c == kFieldSep;
}

}  // namespace

void zt_job::StartLine() {
  CurrentX = RightToLeft ? MarginRight : MarginLeft;
  ColumnNumber = TabColumn = 1;
}

bool zt_job::NewLine(bool count_input_line) {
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

bool zt_job::NextPage(bool force) {
  zt_job& job = *this;
  const bool ok = job.FinishPage(force);
  job.PageFull = false;
  job.CurrentY = job.MarginTop;
  job.LineNumber = job.CountedLines = 1;
  job.StartLine();
  return ok;
}

bool zt_job::ReadyToDraw() {
  zt_job& job = *this;
  if (job.PageFull && !NextPage(false)) return false;
  const bool new_page = job.OpenState != 2;
  if (!job.EnsureOpen()) return false;
  if (new_page) {
    if (job.TextFont)
      job.SelectObject(job.DC, job.TextFont);
    else
      job.CreateTextFont();
    job.SetBkMode(job.DC, (job.BackColor & 0xFFFFFF) == 0xFFFFFF ? gdi::bk_mode::transparent : gdi::bk_mode::opaque);
    job.SetTextColor(job.DC, job.TextColor);
  }
  return true;
}

bool zt_job::WriteText(std::string_view text, bool partial, bool utf8) {
  if (Markup) return Markup->WriteText(text, partial, utf8);
  std::string combined;
  if (!PendingText.empty()) {
    combined = std::move(PendingText);
    combined.append(text);
    PendingText.clear();
    utf8 = PendingUtf8;
    text = combined;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view rest = text.substr(pos);
    if (partial && rest.find_first_of("\r\n") == std::string_view::npos) {
      PendingText.assign(rest);
      PendingUtf8 = utf8;
      return true;
    }
    size_t stop = 0;
    while (stop < rest.size() && !is_stop(rest[stop])) ++stop;
    if (stop > 0) {
      std::string_view bytes = rest.substr(0, stop);
      std::u16string run = utf8                ? input::Utf8ToWide(bytes)
                           : InputEncoding == 1 ? input::OemToWide(bytes)
                                                : input::AnsiToWide(bytes);
      run = input::ComposeCharPairs(run);
      std::u16string_view r = run;
      while (!r.empty()) {
        if (!ReadyToDraw()) return false;
        const int align = TextAlign == 5 ? (RightToLeft ? 1 : 0) : TextAlign;
        const int32_t n = DrawTextRun(r, MarginLeft, MarginRight + 1, WrapMode, align);
        if (n < 0) return false;
        r.remove_prefix(std::min(r.size(), size_t(n)));
        if (!r.empty()) {
          AtLineStart = true;
          if (!NewLine(false)) return false;
        }
      }
      AtLineStart = false;
      pos += stop;
      continue;
    }
    const char c = rest[0];
    ++pos;
    switch (c) {
      case kLineFeed:
        if (!NewLine(true)) return false;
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
      case kFieldSep:
        CurrentX = MarginLeft + NearestInt((TabColumn - 1) * CharWidth);
        break;
      case kTab: {
        const int32_t per_line = CharWidth > 0 ? int32_t((MarginRight - MarginLeft) / CharWidth) : 0;
        if (Settings.auto_tab && AutoTabIndex < int32_t(AutoTabColumns.size()) && per_line > 0) {
          int32_t target = AutoTabColumns[size_t(AutoTabIndex)].start_column;
          if (target > per_line) target = (target - 1) % per_line + 1;
          if (target < ColumnNumber && !NewLine(false)) return false;
          TabColumn += target - ColumnNumber;
          ColumnNumber = target;
          CurrentX = MarginLeft + NearestInt((TabColumn - 1) * CharWidth);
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
        break;
      }
      default:
        break;
    }
  }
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
