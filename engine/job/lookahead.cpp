// The look-ahead of text input: the first lines are held back and analysed
// once (printer-language data, page length, longest line, tab columns, page
// geometry and text font), then replayed through the text writer.
#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/input/charset.h"
#include "engine/input/charset_compose.h"
#include "engine/input/pcl_commands.h"
#include "engine/job/glyph_fallback.h"
#include "engine/job/routes.h"
#include "engine/job/stream_probe.h"
#include "engine/job/zt_job.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/util.h"
#include "platform/spool/media.h"

namespace tessara::job {

namespace {

constexpr char kFormFeed = 12;

const char* level_name(int level) {
  static const char* names[] = {"HI", "LOW", "SPOOLER", "RAW", "FILE:"};
  return level >= 0 && level <= 4 ? names[level] : "?";
}

// Zero-width characters and combining marks take no column; East Asian
// wide characters two.
bool is_combining_mark(char32_t c) { return input::IsCombiningMark(c); }

bool is_zero_width(char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF; }

}  // namespace

namespace {
// Where the text of `head` begins: past a UTF-8 byte order mark and the
// line ends and page feeds before it.
size_t text_start(std::string_view head) {
  const size_t bom = head.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  return head.find_first_not_of("\n\f\r", bom);
}

bool opens_as_markup(std::string_view head) {
  return shell::istarts_with(head, "<!DOCTYPE") || shell::istarts_with(head, "<HTML") ||
         shell::istarts_with(head, "<ZTML");
}
}  // namespace

bool zt_job::ReadsAsMarkup(std::string_view data) const {
  if (TranslatingPCL || PageLanguage || !ProcessText) return false;
  if (InputState == 2) return Markup != nullptr && PrintLevel == 0;
  if (!Settings.markup || !Parts || !Parts->markup) return false;
  // The lines held, then `data`, up to the first text and as far as the
  // longest opening reaches.
  std::string head;
  if (InputState == 1)
    for (int32_t i = 0; i <= LookaheadLast && i < int32_t(LookaheadLines.size()); ++i) {
      head += LookaheadLines[size_t(i)];
      const size_t at = text_start(head);
      if (at != std::string::npos && head.size() - at >= 9) break;
    }
  head.append(data.substr(0, 16));
  const size_t at = text_start(head);
  return at != std::string::npos && opens_as_markup(std::string_view(head).substr(at));
}

bool zt_job::BeginInput(int encoding, int national_variant) {
  // New input is a new job: the count of the last close is not its own.
  committed_at_close_ = 0;
  LookaheadLines.assign(size_t(kLookaheadLines) + 1, std::string());
  LookaheadLast = 0;
  PrintLevel = 0;
  DetectedPrintLevel = 0;
  content_ = {};
  InputEncoding = uint8_t(encoding);
  NationalVariant = uint8_t(national_variant);
  Markup.reset();
  PageLanguage.reset();
  ResetSettings();
  return true;
}

bool zt_job::AppendLookaheadLine(std::string_view text) {
  std::string& line = LookaheadLines[size_t(LookaheadLast)];
  line.append(text);
  if (!text.empty() && text.back() == '\n' && LookaheadLast < kLookaheadLines) ++LookaheadLast;
  return true;
}

bool zt_job::PutText(std::string_view text, int encoding, int national_variant) {
  if (InputState == 2) return write_streamed(text);
  if (InputState == 0 && !BeginInput(encoding, national_variant)) return false;
  while (!text.empty()) {
    const size_t lf = text.find('\n'), ff = text.find(kFormFeed);
    size_t n;
    if (lf != std::string_view::npos && (ff == std::string_view::npos || lf < ff))
      n = lf + 1;
    else
      n = ff == std::string_view::npos ? text.size() : ff;
    // A line longer than the analysis needs ends the look-ahead: the text
    // writer takes it on as it comes.
    const size_t line_so_far = LookaheadLines[size_t(LookaheadLast)].size();
    const bool too_long = line_so_far + n > kLookaheadLineBytes;
    if (too_long) n = kLookaheadLineBytes > line_so_far ? kLookaheadLineBytes - line_so_far : 0;
    if (n > 0) {
      if (!AppendLookaheadLine(text.substr(0, n))) return false;
      text.remove_prefix(n);
    }
    if (too_long) break;
    if (n > 0) {
      if (LookaheadLast >= kLookaheadLines) break;
    } else {
      // A form feed stands alone in an entry of its own.
      if (!LookaheadLines[size_t(LookaheadLast)].empty()) {
        if (LookaheadLast >= kLookaheadLines) break;
        ++LookaheadLast;
      }
      LookaheadLines[size_t(LookaheadLast)] = std::string(1, kFormFeed);
      text.remove_prefix(1);
      if (LookaheadLast >= kLookaheadLines) break;
      ++LookaheadLast;
    }
  }
  InputState = 1;
  if (LookaheadLast < kLookaheadLines && text.empty()) return true;
  if (!FinishInput()) return false;
  // The rest of the block follows the lines held back, at the level the
  // analysis chose: printer-language data must reach the printer whole.
  return text.empty() || write_streamed(text);
}

bool zt_job::write_streamed(std::string_view text) {
  if (PageLanguage) return PageLanguage->Feed(text);
  if (PrintLevel == 0) return WriteText(text, true, InputEncoding == 3);
  return WriteData(text, InputEncoding, NationalVariant, false);
}

bool zt_job::FinishInput() {
  if (!judging_held_.empty()) return judge_held_start() && (InputState != 1 || FinishInput());
  if (InputState == 1) {
    if (!InterpretStream()) {
      EndLookahead();
      CancelJob(true);
      return false;
    }
    InputState = 2;
    if (WantsPreview() && PrintLevel == 0 && !Preview()) {
      EndLookahead();
      CancelJob(true);
      return false;
    }
    if (!ReplayLookahead()) {
      if (PageNumber > LastPage) return false;
      EndLookahead();
      CancelJob(true);
      return false;
    }
  }
  return true;
}

bool zt_job::ReplayLookahead() {
  if (PageLanguage) {
    for (int32_t i = 0; i <= LookaheadLast && i < int32_t(LookaheadLines.size()); ++i)
      if (!LookaheadLines[size_t(i)].empty() && !PageLanguage->Feed(LookaheadLines[size_t(i)])) return false;
    return true;
  }
  if (Markup) Markup->BeginReplay();
  int32_t line = ReplayLine, offset = ReplayOffset;
  // A form feed before any text would print a blank first page; data for
  // the printer's own language passes as it is.
  int32_t skip_to = -1;
  for (int32_t i = line; PrintLevel == 0 && i <= LookaheadLast && i < int32_t(LookaheadLines.size()); ++i) {
    std::string_view s = LookaheadLines[size_t(i)];
    if (i == line) s = s.substr(std::min(s.size(), size_t(offset)));
    if (s.empty()) continue;
    if (s[0] == kFormFeed) {
      skip_to = i;
      JobDebugLog(*this, "Wasted page at beginning eliminated");
      continue;
    }
    if (s.find_first_not_of("\n\f\r ") != std::string_view::npos) break;
  }
  if (skip_to >= 0) {
    line = skip_to + 1;
    offset = 0;
  }
  const bool utf8 = InputEncoding == 3;
  for (int32_t i = line; i <= LookaheadLast && i < int32_t(LookaheadLines.size()); ++i) {
    std::string_view s = LookaheadLines[size_t(i)];
    if (i == line) s = s.substr(std::min(s.size(), size_t(offset)));
    if (s.empty()) continue;
    if (PrintLevel == 0 ? !WriteText(s, true, utf8) : !WriteData(s, InputEncoding, NationalVariant, false))
      return false;
  }
  return true;
}

void zt_job::EndLookahead() {
  LookaheadLines.clear();
  LookaheadLines.shrink_to_fit();
  LookaheadLast = 0;
  InputState = 0;
}

bool zt_job::TakePageLanguage(std::string_view head) {
  if (PageLanguage) return true;
  PageLanguage = Parts->read_page_language(*this, head.substr(0, std::min(head.size(), kPageLanguageHead)));
  return PageLanguage != nullptr;
}

bool zt_job::FeedPcl(std::string_view data) {
  if (!TranslatingPCL) {
    // Text held back before the first escape belongs to the stream.
    std::string held;
    if (InputState == 1) {
      for (int32_t i = 0; i <= LookaheadLast && i < int32_t(LookaheadLines.size()); ++i)
        held += LookaheadLines[size_t(i)];
      EndLookahead();
    }
    held.append(data);
    if (TakePageLanguage(held)) return (OpenState != 0 || OpenPrinter()) && FeedPageLanguage(held);
    if (!Parts->pcl) {
      JobLog("PCL translation is not available in this build");
      return false;
    }
    Translator = Parts->pcl(*this);
    note_own_page_setup();
    TranslatingPCL = true;
    JobDebugLog(*this, "Translating PCL codes");
    data = held;
    if (!Translator->Feed(data)) return false;
  } else if (!Translator->Feed(data)) {
    return false;
  }
  if (!PageLanguage) return true;
  // PJL chose another language: the rest of the stream is read in it.
  const std::string rest = Translator->TakeHandedOver();
  Translator.reset();
  TranslatingPCL = false;
  return hand_over_language(rest);
}

bool zt_job::hand_over_language(std::string_view rest) {
  restore_own_page_setup();
  if (PageLanguage) return (OpenState != 0 || OpenPrinter()) && FeedPageLanguage(rest);
  EndLookahead();
  return FeedPcl(rest);
}

bool zt_job::FeedPageLanguage(std::string_view data) {
  note_own_page_setup();
  if (!PageLanguage->Feed(data)) return false;
  std::string rest;
  if (!PageLanguage->TakeHandBack(rest)) return true;
  // The stream went back to PCL: the reader's pages end, and the PCL job
  // that follows is laid out as a document of its own after them.
  const bool ended = PageLanguage->Finish();
  PageLanguage.reset();
  if (!ended || !FinishMarkupPages()) return false;
  return hand_over_language(rest);
}

bool zt_job::FinishPageLanguage() {
  const bool ended = PageLanguage->Finish();
  std::string text;
  const bool as_text = PageLanguage->TakeText(text);
  PageLanguage.reset();
  if (!as_text) return ended;
  JobDebugLog(*this, "Print stream draws nothing and holds text: printing it as text");
  EndLookahead();
  ReadingGivenBackText = true;
  const bool ok = PutText(text, InputEncoding, NationalVariant) && FinishInput();
  ReadingGivenBackText = false;
  return ok;
}

bool zt_job::FinishMarkupPages() {
  if (InputState == 1 && !FinishInput()) return false;
  if (InputState == 2 && PrintLevel == 0) {
    // The last line may have no line end: it is written now.
    if ((!PendingText.empty() || !PendingRun.empty()) && !WriteText({}, false, PendingUtf8)) return false;
    if (Markup && !Markup->WriteTail()) return false;
  }
  return OpenState != 2 || FinishPage(false);
}


int32_t zt_job::MiniPageTopOffset(int32_t lines) {
  if (!GetPrinterSetup() || !DevMode) return -1;
  const spool::DevModeBlock before = *DevMode;
  spool::DevMode& dm = DevMode->pub;
  if (dm.dmPaperSize != spool::DMPAPER_USER) {
    int32_t width = 2159;
    if (dm.dmPaperSize >= 1 && dm.dmPaperSize <= 118)
      if (auto size = spool::paper_size_of_code(dm.dmPaperSize); size && size->width > 0) width = size->width;
    dm.dmPaperWidth = int16_t(width);
  }
  dm.dmPaperSize = spool::DMPAPER_USER;
  dm.dmPaperLength = int16_t(NearestInt(lines / 6.0 * 254));
  dm.dmFields |= spool::DM_PAPERSIZE | spool::DM_PAPERWIDTH | spool::DM_PAPERLENGTH;
  // An information context of the printer's own geometry: an output job's
  // context is its document, which a test must not touch.
  int32_t top = -1;
  if (gdi::Hdc dc = zt_job::CreateJobDC(true)) {
    gdi::Point offset{};
    if (zt_job::Escape(dc, 13, {}, &offset) > 0) top = offset.y;
    zt_job::DeleteDC(dc);
  }
  DevMode = before;
  return top;
}

int32_t zt_job::MiniPageLength(int32_t lines, int32_t tenths) {
  if (!GetPrinterSetup() || !DevMode) return -1;
  const spool::DevMode& dm = DevMode->pub;
  constexpr int16_t kAuto = 7, kTractor = 8, kFormSource = 15;
  const usage_pattern& bins = PendingPageSpecs.bins;
  const bool continuous = bins.values.empty() ? dm.dmDefaultSource == kAuto || dm.dmDefaultSource == kTractor ||
                                                    dm.dmDefaultSource == kFormSource
                                              : bins.values.front() == kTractor;
  const bool sheet_free = PendingPageSpecs.papers.values.empty() && RequestedPaper <= 0 &&
                          PendingPageSpecs.custom_length == -1 && RequestedPaperLength == -1 &&
                          (PageOrientation == -1 || PageOrientation == 2);
  if (!continuous || !sheet_free) return -1;
  if (lines >= 52) {
    JobDebugLog(*this, "Mini-page rejected: too many lines");
    return -1;
  }
  if (MiniPageTopOffset(lines) != 0) {
    JobDebugLog(*this, "Mini-page rejected: top offset not zero");
    return -1;
  }
  return tenths;
}

bool zt_job::InterpretStream() {
  AutoTabColumns.clear();
  ReplayLine = ReplayOffset = 0;
  const std::vector<std::string>& lines = LookaheadLines;
  auto close_for_new_level = [&](const char* what) {
    PrintLevel = DetectedPrintLevel = Settings.postscript_level;
    ReplayOffset = 0;  // the bytes go out as they came, a byte order mark too
    JobDebugLog(*this, std::string("Print stream contains ") + what + ", switching to " +
                           level_name(PrintLevel) + " mode");
    if (OpenState != 0 && DC) {
      EndDoc(DC);
      DeleteDC(DC);
      if (TextFont) gdi::delete_object(TextFont);
      TextFont = {};
      DC = {};
      OpenState = 0;
    }
  };
  if (lines.empty() || lines[0].empty()) return OpenState != 0 || OpenPrinter();
  // A print level chosen by setting is kept: only text analysis looks for
  // printer-language data.
  const bool detect_language = ProcessText;
  // PostScript and PDF, from the first byte or behind what their senders
  // put first.
  std::optional<input_identity> ghostscript_input;
  // Input that came through WriteData was judged there, on all of its
  // start that decides it (more than the look-ahead may hold).
  if (detect_language && input_judged_) {
    ghostscript_input = judged_input_;
  } else if (detect_language) {
    std::string head;
    for (int32_t i = 0; i <= LookaheadLast && i < int32_t(lines.size()) && head.size() < kJudgementReach; ++i)
      head += lines[size_t(i)];
    ghostscript_input = GhostscriptInputOf(head);
  }
  if (ghostscript_input) {
    const input_form form = ghostscript_input->form;
    const bool postscript = form == input_form::postscript;
    const route way = route_for(form, OutputForm(), TranslatePCL || AlwaysTranslatePCL);
    // A file that goes as it came (to a raw file) is not read; any other
    // road reads its content where its header says.
    const bool as_it_came = OutputForm() == output_form::raw_file;
    if (!ghostscript_input->damage.empty() && !as_it_came) {
      const std::string& reason = ghostscript_input->damage;
      JobLog(reason);
      shell::set_failure_reason(reason);
      LastError = kErrorPortOpen;
      NotePrinterError(LastError, reason);
      return false;
    }
    // Content with a length of its own (an EPS's PostScript between its DOS
    // header and its preview) is passed from the input's first byte through
    // a window; the rest of the input is no part of it.
    const bool bounded = ghostscript_input->length != input_identity::npos && !as_it_came;
    if (bounded) content_ = content_window(ghostscript_input->body, ghostscript_input->length);
    if (way.how == road::ghostscript && !PostScriptDevice().empty()) {
      // Ghostscript turns it into this job's output at the job's end; the
      // document begun for text stays, unwritten, until then.  It is handed
      // the content from its own first byte, through the window also when
      // what its sender put first runs past the lines held here.  (A job
      // handed the whole input before anything opened it, as the library
      // may, begins that document here.)
      if (OpenState == 0 && !OpenPrinter()) return false;
      PrintLevel = DetectedPrintLevel = 3;
      ReplayLine = ReplayOffset = 0;
      content_ = content_window::of(*ghostscript_input);
      JobDebugLog(*this, std::string("Print stream contains ") + std::string(form_name(form)) +
                             ", turning it through Ghostscript");
      return start_postscript();
    }
    if (way.how == road::raw) {
      close_for_new_level(postscript ? "PostScript" : "PDF");
      return true;
    }
    // No road to this output: nothing is written, and nothing goes to a
    // printer in its place.
    const std::string reason = way.how == road::refused
                                   ? way.reason
                                   : std::string(form_name(form)) + " cannot reach " + std::string(form_name(OutputForm()));
    JobLog(reason);
    shell::set_failure_reason(reason);
    LastError = kErrorPortOpen;
    NotePrinterError(LastError, reason);
    return false;
  }
  // A page-description language with an interpreter of its own is drawn
  // by it, where PCL is to be translated.  For a printer too when the data
  // does not open as a printer job (an escape, PJL): a printer reads
  // HP-GL/2 only inside PCL, and a bare plot file sent as it is would print
  // its commands as text.
  // The markup a PCL translation writes is never another language (a plot
  // file's name would otherwise claim it).
  if (detect_language && !TranslatingPCL && !ReadingGivenBackText) {
    std::string head;
    for (int32_t i = 0; i <= LookaheadLast && i < int32_t(lines.size()) && head.size() < kPageLanguageHead; ++i)
      head += lines[size_t(i)];
    const size_t start = head.find_first_not_of("\n\f\r");
    const bool printer_job = start != std::string::npos && OpensPrinterJob(std::string_view(head).substr(start));
    if ((TranslatePCL || AlwaysTranslatePCL || !printer_job) && TakePageLanguage(head))
      return OpenState != 0 || OpenPrinter();
  }
  // Start of the data: a UTF-8 byte order mark sets the encoding.
  if (lines[0].rfind("\xEF\xBB\xBF", 0) == 0) {
    ReplayOffset = 3;
    InputEncoding = 3;
  }
  bool markup = false;
  {
    int32_t l = 0;
    size_t at = size_t(ReplayOffset);
    while (l <= LookaheadLast && l < int32_t(lines.size())) {
      at = lines[size_t(l)].find_first_not_of("\n\f\r", at);
      if (at != std::string::npos) break;
      ++l;
      at = 0;
    }
    const markup_maker maker = Parts->markup;
    if ((Settings.markup || TranslatingPCL) && maker && l < int32_t(lines.size()) && at != std::string::npos) {
      if (opens_as_markup(std::string_view(lines[size_t(l)]).substr(at))) {
        markup = true;
        Markup = maker(*this);
        int32_t offset = int32_t(at);
        Markup->HeaderPass(l, offset);
        ReplayLine = l;
        ReplayOffset = offset;
      }
    }
  }
  // Printer escapes anywhere in the window; a terminal's colour codes
  // leave text text.
  if (detect_language && !markup) {
    std::string window;
    for (int32_t i = 0; i <= LookaheadLast && i < int32_t(lines.size()); ++i) window += lines[size_t(i)];
    if (pcl::HoldsPrinterEscape(window)) {
      close_for_new_level("escape sequences");
      return true;
    }
  }

  // Page feeds: the longest stretch of lines between two of them.
  int32_t breaks = 0, longest_stretch = 0, since = 0, last_text = -1;
  bool content_after_break = false;
  for (int32_t i = ReplayLine; i <= LookaheadLast && i < int32_t(lines.size()); ++i) {
    const std::string& s = lines[size_t(i)];
    if (!s.empty() && s[0] == kFormFeed) {
      ++breaks;
      longest_stretch = std::max(longest_stretch, since);
      since = 0;
      content_after_break = false;
      continue;
    }
    if (!s.empty()) {
      ++since;
      last_text = i;
      if (s[0] != '\n' && s[0] != '\r') content_after_break = true;
    }
  }
  int32_t page_length = -1, line_count;
  if (breaks == 0) {
    line_count = std::max(1, last_text - ReplayLine + 1);
    JobDebugLog(*this, "Data contains no pagefeeds; processed " + std::to_string(line_count) + " lines");
  } else {
    line_count = page_length = longest_stretch;
  }
  // Page set-up the markup asked for before its first text.
  if (Markup) Markup->TakePageChanges(PendingPageSpecs);
  // A page just as tall as the text: asked for by the markup ("AUTO"), or
  // a short text on continuous forms (a mini-page).
  auto text_height = [&](int32_t lines_of_text) {
    const double D = MarkupResolution > 0 ? MarkupResolution : 120;
    int32_t tenths = LineSpacingDots > 0 ? NearestInt(lines_of_text * LineSpacingDots * 254 / D)
                                         : NearestInt(lines_of_text / 6.0 * 254);
    const double top = Markup ? Markup->DocumentTopMargin() : -32000;
    if (top > -32000) tenths += NearestInt(top * 254 / D);
    return tenths;
  };
  auto inches = [](int32_t tenths) { return shell::FloatToTextTrim(tenths / 254.0, 4, 2); };
  const std::string auto_length = Markup ? Markup->TakeAutoPageLength() : std::string();
  if (!auto_length.empty()) {
    int64_t tenths = text_height(line_count);
    if (auto_length.size() >= 6 && auto_length[4] == '+') {
      const double D = MarkupResolution > 0 ? MarkupResolution : 120;
      int cell = 0;
      constexpr int kMarkupDots = 1;
      const double extra = MeasureString(std::string_view(auto_length).substr(5), kMarkupDots, 0, cell, tenths * D / 254);
      tenths += NearestInt(extra * 254 / D);
    }
    if (tenths > kLargestSheetTenths) {
      // As for a plain length: the sheet keeps its own.
      JobLog("PAGESIZE Y=" + auto_length + " ignored: larger than 200 inches");
    } else if (tenths >= 1) {
      PendingPageSpecs.custom_length = int32_t(tenths);
      page_length = line_count;
      JobDebugLog(*this, "Auto page height set to " + inches(int32_t(tenths)) + " inches");
    }
  } else if (breaks == 0 && Settings.mini_page) {
    if (const int32_t tenths = MiniPageLength(line_count, text_height(line_count)); tenths > 0) {
      PendingPageSpecs.custom_length = tenths;
      page_length = line_count;
      JobDebugLog(*this, "Mini-page height set to " + inches(tenths) + " inches");
    }
  }
  if (breaks == 1 && !content_after_break) page_length = -1;
  if (PageLengthLines > 0) page_length = PageLengthLines;

  // Longest line in columns, and the cells of tab-separated lines.
  int32_t longest = 0;
  const bool utf8 = InputEncoding == 3;
  bool had_tab_line = false;
  for (int32_t i = ReplayLine; i <= LookaheadLast && i < int32_t(lines.size()); ++i) {
    std::string_view s = lines[size_t(i)];
    if (i == ReplayLine) s = s.substr(std::min(s.size(), size_t(ReplayOffset)));
    if (s.empty() || s[0] == kFormFeed) continue;
    if (s.back() == '\n') s.remove_suffix(1);
    int32_t column = 0, cell = 0, cell_width = 0;
    std::string cell_text;
    bool line_has_tab = false;
    for (size_t k = 0; k < s.size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(s[k]);
      if (c == 0 || c == 28) continue;
      if (c == 27) {
        // A terminal's colour code takes no column.
        const pcl::escape_scan terminal = pcl::ScanTerminalSequence(s.substr(k));
        if (terminal.kind == pcl::escape_scan::control) {
          k += terminal.length - 1;
          continue;
        }
      }
      if (c == 8) {
        --column;
        --cell_width;
      } else if (c == 9) {
        line_has_tab = true;
        if (Settings.auto_tab) {
          NoteTabColumn(AutoTabColumns, cell, cell_width, input::Utf8ToWide(cell_text));
          cell_text.clear();
          cell_width = 0;
          ++cell;
        } else {
          column = ((column - 1) / 8 + 1) * 8 + 1;
        }
      } else if (c == 13) {
        longest = std::max(longest, column);
        column = 0;
      } else if (utf8 && c >= 192) {
        const int n = input::Utf8SequenceLength(c);
        auto step = input::decode_utf8(s.substr(k));
        int width = 1;
        if (step.length > 0 && step.c != 0xFFFD) {
          width = IsWideChar(step.c, Settings.wide_charset_index) ? 2
                  : (is_combining_mark(step.c) || is_zero_width(step.c)) ? 0
                                                                                           : 1;
          if (had_tab_line) cell_text.append(s.substr(k, size_t(step.length)));
          k += size_t(step.length) - 1;
        } else {
          width = 0;
          (void)n;
        }
        column += width;
        cell_width += width;
      } else {
        ++column;
        ++cell_width;
        if (Settings.auto_tab && had_tab_line) cell_text.push_back(char(c));
      }
    }
    if (!AutoTabColumns.empty() && Settings.auto_tab && (line_has_tab || cell > 0))
      NoteTabColumn(AutoTabColumns, cell, cell_width, input::Utf8ToWide(cell_text));
    if (line_has_tab) had_tab_line = true;
    longest = std::max(longest, column);
  }
  if (Settings.auto_tab && !AutoTabColumns.empty()) {
    JobDebugLog(*this, "Tab characters detected; using autotab logic");
    int32_t sum = 0;
    for (auto& col : AutoTabColumns) {
      sum += col.widest + 1;
      col.start_column = sum + 1;
    }
    if (sum - 1 > longest) {
      longest = sum - 1;
      JobDebugLog(*this, "Autotab is setting longest line size");
    }
  }
  LongestLine = longest;
  JobDebugLog(*this, "Longest line is " + std::to_string(longest) + " columns");
  JobDebugLog(*this, page_length < 0 ? std::string("Maximum page size unknown (no pagefeeds in data)")
                                     : "Maximum page size = " + std::to_string(page_length) + " lines");

  // Landscape by line length, asked for before the page opens.
  const bool auto_orientation = PageOrientation == 2;
  if (auto_orientation && longest >= RotateWidth) {
    PageOrientation = 1;
    JobDebugLog(*this, "Switching to landscape due to line length");
  }
  if ((RequestedPaper > 0 || (RequestedPaperWidth > 0 && RequestedPaperLength > 0)) && GetPrinterSetup() &&
      DevMode) {
    spool::DevMode& dm = DevMode->pub;
    dm.dmFields |= spool::DM_PAPERSIZE;
    if (RequestedPaper > 0) {
      dm.dmPaperSize = int16_t(RequestedPaper);
    } else {
      dm.dmPaperSize = spool::DMPAPER_USER;
      dm.dmPaperWidth = uint16_t(std::min(RequestedPaperWidth, kLargestSheetTenths));
      dm.dmPaperLength = uint16_t(std::min(RequestedPaperLength, kLargestSheetTenths));
      dm.dmFields |= spool::DM_PAPERWIDTH | spool::DM_PAPERLENGTH;
    }
    // An open document takes the new sheet at once.
    if (OpenState != 0 && DC && !TurnSheet(dm.dmOrientation)) return false;
  }
  // Landscape by pitch: a portrait page whose longest line would need at
  // least RotatePitch characters per inch turns.  Told before the page
  // opens, so that no page is started on the portrait sheet.
  if (auto_orientation && PageOrientation == 2 && RequestedPitch < 0 && RequestedFontSize <= 0 && longest > 0 &&
      GetPrinterSetup() && DevMode && DevMode->pub.dmOrientation != spool::DMORIENT_LANDSCAPE) {
    // The open page, or else an information context of the sheet.
    const bool open = OpenState != 0 && DC;
    gdi::Hdc dc = open ? DC : zt_job::CreateJobDC(true);
    if (dc) {
      const int32_t dots = open ? GetDeviceCaps(dc, gdi::caps::logpixelsx) : zt_job::GetDeviceCaps(dc, gdi::caps::logpixelsx);
      const double dpi = dots > 0 ? dots : 300;
      double width = open ? GetDeviceCaps(dc, gdi::caps::horzres) : zt_job::GetDeviceCaps(dc, gdi::caps::horzres);
      gdi::Point offset{};
      if ((open ? Escape(dc, 13, {}, &offset) : zt_job::Escape(dc, 13, {}, &offset)) <= 0) offset = {};
      if (!open) zt_job::DeleteDC(dc);
      if (!Settings.nice_margins)
        width -= std::max(0, NearestInt(dpi * Settings.printer_margin_left / 72) - offset.x);
      if (width <= 0) width = 2400;
      if (longest / 10.0 > width / dpi && longest / (width / dpi) >= RotatePitch) {
        PageOrientation = 1;
        JobDebugLog(*this, "Switching to landscape due to pitch");
      }
    }
  }
  if (PageOrientation == 1 && GetPrinterSetup() && DevMode &&
      !(DevMode->pub.has(spool::DM_ORIENTATION) && DevMode->pub.dmOrientation == 2)) {
    if (TextFont && OpenState != 0 && DC) {
      gdi::delete_object(TextFont);
      TextFont = {};
    }
    // A document already open takes the turned sheet for its pages.
    if (!TurnSheet(spool::DMORIENT_LANDSCAPE)) {
      JobDebugLog(*this, "Failed to reset page specs");
      return false;
    }
  }
  // The first page's set-up is taken; later changes apply from page 2 on.
  PageOrientation = -1;
  ApplyPageSpecs();
  if (OpenState == 0 && !OpenPrinter()) return false;
  if (!EnsureOpen()) return false;

  // Page geometry.
  int32_t H = GetDeviceCaps(DC, gdi::caps::vertres), W = GetDeviceCaps(DC, gdi::caps::horzres);
  MarginRight = W;
  MarginBottom = H;
  PageMetrics.dpi_x = GetDeviceCaps(DC, gdi::caps::logpixelsx);
  PageMetrics.dpi_y = GetDeviceCaps(DC, gdi::caps::logpixelsy);
  gdi::Point offset{};
  if (Escape(DC, 13, {}, &offset) <= 0) offset = {};
  // A page offset moves the page's content: what is placed from the paper's
  // edge lands that much further right and down.
  if (PageOffsetX > -32000) PageShift.x = NearestInt(PageOffsetX / MarkupResolution * PageMetrics.dpi_x);
  if (PageOffsetY > -32000) PageShift.y = NearestInt(PageOffsetY / MarkupResolution * PageMetrics.dpi_y);
  PageOffsetX = PageOffsetY = -32000;
  offset.x -= PageShift.x;
  offset.y -= PageShift.y;
  PageMetrics.offset_x = offset.x;
  PageMetrics.offset_y = offset.y;

  {
    auto inches = [](double dots, double dpi) { return shell::FloatToTextTrim(dpi ? dots / dpi : 0, 4, 2); };
    const int dx = PageMetrics.dpi_x, dy = PageMetrics.dpi_y;
    JobDebugLog(*this, "Printable page height = " + std::to_string(H) + " dots at " + std::to_string(dy) +
                           " dots per inch (" + inches(H, dy) + " inches)|   top offset = " +
                           std::to_string(offset.y) + " dots (" + inches(offset.y, dy) +
                           " inches)|Printable page width = " + std::to_string(W) + " dots at " +
                           std::to_string(dx) + " dots per inch (" + inches(W, dx) + " inches)|   left offset = " +
                           std::to_string(offset.x) + " dots (" + inches(offset.x, dx) + " inches)");
  }
  if (page_length < 0 && Settings.guess_page_length && LineSpacingDots < 0) {
    std::string why;
    int32_t blank = 0;
    lookahead_view view{&LookaheadLines, LookaheadLast, ReplayLine, ReplayOffset};
    page_length = GuessPageLength(view, blank, &why);
    if (!why.empty()) JobDebugLog(*this, why);
    JobDebugLog(*this, page_length < 1 ? std::string("Couldn't guess page length")
                                       : "Blank lines at end of page: " + std::to_string(blank));
    if (page_length >= 1) PageLengthLines = page_length;
  }
  {
    lookahead_view view{&LookaheadLines, LookaheadLast, ReplayLine, ReplayOffset};
    double likeness = 0;
    int32_t blank = 0;
    LabelLength = GuessLabelLength(view, likeness, blank);
    if (LabelLength > 0)
      JobDebugLog(*this, "Possible label length: " + std::to_string(LabelLength) + "   including " +
                             std::to_string(blank) + " line(s) at end of each label");
  }
  LinesPerPageLimit = page_length > 0 ? page_length : -1;

  double dpi_x = PageMetrics.dpi_x ? PageMetrics.dpi_x : 300, dpi_y = PageMetrics.dpi_y ? PageMetrics.dpi_y : 300;
  if (W == 0) W = 2400;
  if (!Settings.nice_margins) {
    MarginLeft = std::max(0, NearestInt(dpi_x * Settings.printer_margin_left / 72) - offset.x);
    W -= MarginLeft;
  } else {
    MarginLeft = -32000;
  }
  double char_width;
  if (RequestedPitch >= 0) {
    char_width = dpi_x * RequestedPitch / 72;
  } else if (RequestedFontSize > 0) {
    char_width = 0;
  } else if (longest == 0 || longest / 10.0 <= W / dpi_x) {
    char_width = std::trunc(dpi_x / 10);
  } else {
    const double cpi = longest / (W / dpi_x);
    char_width = cpi > 30 ? std::trunc(dpi_x / 10) : std::trunc(double(W) / longest);
  }
  if (MarginLeft == -32000) {
    MarginLeft = std::max(0, (W - NearestInt(longest * char_width)) / 2);
    MarginLeft = std::min(MarginLeft, std::max(0, NearestInt(dpi_x * 0.5 - offset.x)));
  }
  if (!Settings.nice_margins) {
    MarginTop = std::max(0, NearestInt(dpi_y * Settings.printer_margin_top / 72) - offset.y);
    H -= MarginTop;
  } else {
    MarginTop = -32000;
  }
  int32_t L = page_length;
  double spacing;
  bool half_inch = false;
  CellSizeFont = true;
  if (RequestedFontSize > 0) {
    spacing = dpi_y * RequestedFontSize / 72;
  } else if (L >= 1 && H / dpi_y >= L / 6.0) {
    spacing = dpi_y / 6;
  } else if (H < 1) {
    spacing = dpi_y / 6;
  } else if (L < 1 && 66 / (H / dpi_y) >= 6 && 66 / (H / dpi_y) <= 12) {
    spacing = double(H) / 66;
    L = PageLengthLines = LinesPerPageLimit = 66;
  } else if (L >= 1 && L / (H / dpi_y) >= 6 && L / (H / dpi_y) <= 12) {
    spacing = double(H) / L;
  } else {
    spacing = dpi_y / 6;
    half_inch = true;
  }
  if (MarginTop == -32000) {
    if (half_inch || L < 1)
      MarginTop = std::max(0, NearestInt(dpi_y * 0.5 - offset.y));
    else
      MarginTop = std::min(std::max(0, (H - NearestInt(L * spacing)) / 2),
                           std::max(0, NearestInt(dpi_y * 0.5 - offset.y)));
  }
  PageLeft = MarginLeft;
  PageRight = MarginRight;
  PageTop = MarginTop;
  PageBottom = MarginBottom;
  FontPointSize = float(spacing * 72 / dpi_y);
  Pitch = char_width * 72 / dpi_x;
  if (InputEncoding == 1) FontCharSet = gdi::charset::oem;
  CreateTextFont();
  LineHeight = spacing;
  JobDebugLog(*this, "Line spacing = " + std::to_string(LineHeight) + " dots");
  CharWidth = char_width != 0 ? char_width : std::trunc(dpi_x / 10);
  SetTabStops(AutoTabColumns, int32_t(W / CharWidth));
  if (Markup) Markup->ApplyPageSetup();
  CurrentY = MarginTop;
  LineNumber = CountedLines = 1;
  StartLine();
  return true;
}

}  // namespace tessara::job
