// Page and document control of a job, and the entry of its input data.
#include "engine/job/zt_job.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/input/charset.h"
#include "engine/input/pcl_commands.h"
#include "engine/job/job_outcome.h"
#include "engine/job/pcl_macro_overlay.h"
#include "engine/job/routes.h"
#include "engine/job/stream_probe.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/prepared_outputs.h"
#include "platform/gdi/objects.h"

namespace tessara::job {

namespace {

// A held start of text whose pieces came in encodings of their own
// (`pieces`: where each begins, and its encoding) in the encoding `to`, as
// each piece after the start is read in the job's.
std::string HeldStartInEncoding(std::string_view held, const std::vector<std::pair<size_t, int>>& pieces, int to) {
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const size_t end = i + 1 < pieces.size() ? pieces[i + 1].first : held.size();
    text += input::ConvertTextEncoding(held.substr(pieces[i].first, end - pieces[i].first), pieces[i].second, to);
  }
  return text;
}

}  // namespace

bool zt_job::EnsureOpen() {
  if (OpenState == 0 && !OpenPrinter()) {
    ReportPrinterError(LastError);
    return false;
  }
  if (OpenState == 1 && !BeginPage()) {
    ReportPrinterError(LastError);
    return false;
  }
  return true;
}

bool zt_job::BeginPage() {
  switch (PrintLevel) {
    case 2:  // a CUPS job has no pages of its own: the data is one document
    case 3:
      break;
    default:
      if (PageNumber > 1)
        ResetPageSpecs();
      else
        TakePendingOverlays();
      PageTurned = false;
      if (StartPage(DC) < 1) {
        if (LastError == 0) LastError = kErrorNoDC;
        return false;
      }
      break;
  }
  OpenState = 2;
  if (PrintLevel == 0) DrawPageOverlay();
  ApplyClip();
  return true;
}

// The preview's ink goes on the page after everything else.
void zt_job::DrawPageInk() {
  if (InkStrokes.empty()) return;
  DrawInk(DC);
  if (InkFirstPageOnly) InkStrokes.clear();
}

bool zt_job::FinishPage(bool force) {
  FlushHeldLine();
  if (PrintLevel == 0 && force && !EnsureOpen()) return false;
  if (PageHook && !PageHook()) return false;
  if (OpenState == 2) {
    switch (PrintLevel) {
      case 2:
        PageNumber += 1;
        break;
      case 3:
        break;
      default:
        if (!EnablePageMacroOverlay(*this)) return false;
        DrawPageInk();
        if (EndPage(DC) <= 0) return false;
        // A split job starts a new document after every n pages.
        if (Settings.split_job >= 1 && PageNumber % Settings.split_job == 0) {
          if (EndDoc(DC) <= 0 || StartDocument() <= 0) return false;
        }
        PageNumber += 1;
        break;
    }
    OpenState = 1;
  }
  if (CheckLimits()) return false;
  return LastPage >= PageNumber;
}

void zt_job::CancelJob(bool log_it) {
  raw_held_.clear();
  escape_held_.clear();
  judging_held_.clear();
  release_range_held(false);
  DropHeldLine();
  if ((PrintLevel == 0 || PrintLevel == 1) && DC) DeleteDC(DC);
  // A spooler job or raw output still open is abandoned, not left half done.
  if (spool_job_) {
    spool_job_->cancel();
    spool_job_.reset();
  }
  if (PrintLevel == 3 && OpenState != 0 && postscript_fd_ < 0) AbandonRawOutput();
  // PostScript dropped while it was gathered: the document begun for text,
  // which was to make way for Ghostscript's, goes unwritten too.
  if (postscript_fd_ >= 0 && DC) DeleteDC(DC);
  drop_postscript();
  DC = {};
  OpenState = 0;
  // Whatever the job committed before it was dropped does not make it a
  // job that printed, and the files it finished for its end never take
  // their names.
  committed_ = 0;
  if (!closing_) shell::DropJobOutputs(this);
  if (log_it) JobDebugLog(*this, "Canceled print job");
}

int zt_job::CloseJob(bool release, bool form_feed, int* detail) {
  if (detail) *detail = 0;
  // A job stopped at its bounds is a failed job: its output is dropped, not
  // finished (the bound may be met here, writing the last lines).
  // A job closed again without being opened since keeps the count of its
  // first close.
  const bool was_open = OpenState != 0;
  auto stopped_at_bounds = [&] {
    if (!limit_passed_) return false;
    CancelJob(false);
    committed_at_close_ = 0;
    return true;
  };
  if (stopped_at_bounds()) return 0;
  int result = -1;
  bool cancel_logged = false;

  // Output that stopped because the page range ended is a job done, not a
  // failed one: detail 2 says why it stopped.
  auto range_ended = [&] {
    if (PageNumber <= LastPage || PageLimitPassed()) return false;
    if (detail) *detail = 2;
    return true;
  };
  if (!judging_held_.empty() && !judge_held_start() && !range_ended()) result = 0;
  if (form_feed && !DC && InputState == 0 && ProcessText) {
    if (!WriteData("\f", 4, 0, true)) result = 0;
  }
  if (!escape_held_.empty()) {
    // The input ended inside an escape: what it holds goes on as it is.
    const std::string held = std::exchange(escape_held_, {});
    input_ending_ = true;
    const bool written = WriteData(held, escape_held_encoding_, 0, true);
    input_ending_ = false;
    if (!written && !range_ended()) result = 0;
  }
  if (Translator && !Translator->Finish() && !range_ended()) result = 0;
  if (InputState == 1 && !FinishInput() && !range_ended()) {
    result = 0;
    if (detail && LastError == kErrorUserCancelled) *detail = 1;  // the preview was cancelled
  }
  if (PageLanguage && !FinishPageLanguage() && !range_ended()) result = 0;
  if (InputState == 2 && PrintLevel == 0 && (!PendingText.empty() || !PendingRun.empty()) && !range_ended()) {
    // The last line may have no line end: it is written now.
    if (!WriteText({}, false, PendingUtf8) && !range_ended()) result = 0;
  }
  if (InputState == 2 && PrintLevel == 0 && Markup && result != 0 && !Markup->WriteTail() && !range_ended())
    result = 0;
  if (!flush_held_raw()) result = 0;
  // Content that its header says is longer than what came (an EPS's
  // PostScript past the end of its file) is a damaged input: nothing of it
  // is printed.  (Input left unread once the page range has ended is no
  // such fault.)
  const bool content_cut = content_.cut() && PageNumber <= LastPage;
  if (content_cut) {
    const std::string reason = "damaged EPS: the file ends before the PostScript its DOS header names does";
    JobLog(reason);
    shell::set_failure_reason(reason);
    LastError = kErrorPortOpen;
    CancelJob(false);
    result = 0;
  }
  if (form_feed && !content_cut && (!DC || PrintLevel == 2 || PrintLevel == 3)) {
    if (!WriteData("\f", 4, 0, false)) result = 0;
  }
  if (stopped_at_bounds()) return 0;

  bool gdi_level = PrintLevel == 0 || PrintLevel == 1;
  int committed = 0;
  if (!content_cut && !(gdi_level && !DC)) {
    if (OpenState == 2) {
      if (gdi_level) {
        FlushHeldLine();  // the document's last line
        if (!EnablePageMacroOverlay(*this)) result = 0;
        DrawPageInk();
        // The last page is written here: one that cannot be fails the job.
        if (EndPage(DC) > 0)
          PageNumber += 1;
        else if (PageNumber >= FirstPage && PageNumber <= LastPage)
          result = 0;
      }
      OpenState = 1;
    }
    if (OpenState != 0) {
      switch (PrintLevel) {
        case 2: {
          spool::SpoolError err;
          const int pages = RawPagesInRange();
          if (pages == 0) {
            // No page of the range in the data: the queue gets nothing.
            if (spool_job_) spool_job_->cancel();
          } else if (!spool_job_ || !spool_job_->finish(&err)) {
            if (err) {
              LastError = err.code;
              JobLog("The print job could not be completed: " + err.text);
            }
            result = 0;
          } else {
            NoteCommitted(pages);
          }
          spool_job_.reset();
          JobDebugLog(*this, "Closed spooler print job");
          break;
        }
        case 3: {
          if (postscript_fd_ >= 0) {
            // PostScript turned into the job's own output: that output's
            // document, begun for text, makes way for Ghostscript's.
            if (!finish_postscript()) result = 0;
            DeleteDC(DC);
            DC = {};
            break;
          }
          // The last data reaches the file only now: a failure here is a
          // failed job, not a closed one.  A port that was given no byte
          // has printed nothing: no empty file is left as if it had.
          const int pages = RawPagesInRange();
          // Data held back for a range that holds a page goes now; for a
          // range that holds none it is dropped, unsent.
          if (!release_range_held(pages > 0)) {
            AbandonRawOutput();
            result = 0;
          } else if (RawOutput().accepted() == 0 || pages == 0) {
            AbandonRawOutput();
          } else if (!turn_raw_postscript_pdf()) {
            AbandonRawOutput();
            result = 0;
          } else if (int rc = CloseRawOutput(OutputsWaitFor()); rc != 0) {
            JobLog("Raw output could not be completed: " + std::string(std::strerror(rc)) +
                   (rc == ETIMEDOUT ? " (the printer stopped taking data)" : ""));
            LastError = kErrorPortOpen;
            result = 0;
          } else {
            NoteCommitted(pages);
          }
          JobDebugLog(*this, "Closed raw print job");
          break;
        }
        default:
          if (PrintLevel == 0 && FirstPage > 1 && FirstPage >= PageNumber) {
            // The range starts past the document's end, or holds no page:
            // not one page was printed, so no document is made (the cancel
            // below drops it) and the job has failed.
            const std::string reason = PageRangeReason(*this);
            JobLog(reason);
            shell::set_failure_reason(reason);
            result = 0;
            break;
          }
          // The document is complete only when its end could be written.
          if (EndDoc(DC) <= 0) result = 0;
          if (PrintLevel == 0) {
            if (FirstPage != 1 || LastPage < PageNumber) {
              JobDebugLog(*this, "Printed pages " + std::to_string(FirstPage) + " through " +
                                     std::to_string(PageNumber - 1));
            } else {
              JobDebugLog(*this, "Printed " + std::to_string(PageNumber - 1) + " page(s)");
            }
          }
          JobDebugLog(*this, "Closed print job");
          break;
      }
    }
    committed = committed_;
    closing_ = true;
    CancelJob(cancel_logged);
    closing_ = false;
  }
  if (const int total = committed + std::exchange(committed_, 0); was_open || total > 0) committed_at_close_ = total;
  if (InputState != 0) EndLookahead();
  content_ = {};
  judging_held_.clear();
  judged_input_.reset();
  input_judged_ = false;
  PendingText.clear();
  TerminalCodesHeld.clear();
  escape_held_.clear();
  PendingRun.clear();
  Markup.reset();
  Translator.reset();
  TranslatingPCL = false;
  own_page_setup_.reset();
  DropDrawings();
  PageFull = false;
  FreeStyleFonts();
  if (TextFont) gdi::delete_object(TextFont);
  TextFont = {};
  if (release) {
    DevNames.reset();
    DevMode.reset();
  }
  return result;
}

bool zt_job::flush_held_raw() {
  if (raw_held_.empty()) return true;
  std::string rest = Replacements.apply_raw(raw_held_);
  raw_held_.clear();
  return OpenState == 0 || WriteRaw(rest);
}

bool zt_job::JudgesNextPiece() const {
  return !judging_held_.empty() || (HoldsNoInput() && !TranslatingPCL && escape_held_.empty());
}

bool zt_job::judge_held_start() {
  // The input ended before its start decided what it is: it is judged on
  // all it holds.
  input_ending_ = true;
  const bool written = WriteData({}, judging_held_encoding_, 0, true);
  input_ending_ = false;
  return written;
}

bool zt_job::StartLeadMayBeDecidedWith(std::string_view data) const {
  return !JudgingInput() || judging_held_.size() + data.size() >= judging_lead_reach_;
}

std::string zt_job::StartJudgedWith(std::string_view data) const {
  if (!JudgesNextPiece()) return std::string(data);
  std::string start = judging_held_;
  start.append(data);
  return start;
}

bool zt_job::WriteData(std::string_view data, int encoding, int, bool interpret) {
  if (interpret && ProcessText) {
    if (PageLanguage) return FeedPageLanguage(data);
    const bool translate = AlwaysTranslatePCL || (OpenState != 0 ? TranslatePCL : Settings.translate_pcl != 0);
    // PostScript and PDF go to Ghostscript whole: an escape byte in their
    // binary data is theirs, not the start of PCL.
    // Asked once, of all of the input's start that decides it: its first
    // bytes wait while they do not (a PJL header going on past them), on
    // every road alike, whatever pieces the input comes in.  An empty
    // write (the library starts its jobs so) begins the input without
    // holding any.
    std::string judged;
    if (JudgesNextPiece()) {
      if (!data.empty() || !judging_held_.empty()) {
        if (judging_held_.empty()) {
          judging_held_encoding_ = encoding;
          judging_held_pieces_.clear();
          judging_reach_ = judging_lead_reach_ = 0;
        }
        if (!data.empty() && (judging_held_pieces_.empty() || judging_held_pieces_.back().second != encoding))
          judging_held_pieces_.emplace_back(judging_held_.size(), encoding);
        judging_held_.append(data);
        // Asked again only once the start holds what the last answer asked
        // for: pieces of a byte cost no rescan of all that is held each.
        if (judging_held_.size() >= judging_reach_) {
          judging_reach_ = JudgementReach(judging_held_);
          judging_lead_reach_ = LeadReach(judging_held_);
        }
        if (!input_ending_ && judging_held_.size() < judging_reach_) return true;
        judged = std::exchange(judging_held_, {});
        data = judged;
        encoding = judging_held_encoding_;
        // Text held in pieces of encodings of their own is read in the
        // job's, as pieces after the start are; PostScript, PDF and a
        // printer's data stay the bytes they came as.
        if (!judging_held_pieces_.empty() && !GhostscriptInputOf(judged) && !IsPrinterLanguageData(judged)) {
          encoding = InputState != 0 ? InputEncoding : judging_held_pieces_.front().second;
          judged = HeldStartInEncoding(judged, judging_held_pieces_, encoding);
          data = judged;
        }
        judging_held_pieces_.clear();
      }
      judged_input_ = GhostscriptInputOf(data);
      input_judged_ = !data.empty();
      ghostscript_stream_ = judged_input_.has_value();
    }
    // A job that opens with a PJL line is a printer job even without an
    // escape in it (PJL choosing HP-GL/2, say).  (Of a start held, all of
    // it.)
    const bool pjl_first = HoldsNoInput() && data.starts_with("@PJL");
    std::string joined;
    if (translate && !ghostscript_stream_ && !ReadsAsMarkup(data)) {
      if (TranslatingPCL || pjl_first) return FeedPcl(data);
      // Printer escapes make the data PCL; a terminal's colour codes and
      // titles leave it text.  An escape cut off at the block's end waits
      // for the next block to tell which.
      if (!escape_held_.empty()) {
        joined = std::exchange(escape_held_, {});
        joined.append(data);
        data = joined;
      }
      size_t undecided = std::string_view::npos;
      if (size_t first = pcl::FindPrinterEscape(data, &undecided); first != std::string_view::npos) {
        // The look-ahead judges its own lines only: the lines before the
        // escape's go to it first, and when they fill it the text was text
        // and the escape switches late.  A block reaches past the look-ahead.
        if (InputState != 2) {
          const size_t line_end = first == 0 ? std::string_view::npos : data.find_last_of("\n\f", first - 1);
          const size_t line_start = line_end == std::string_view::npos ? 0 : line_end + 1;
          if (line_start > 0 && !PutText(data.substr(0, line_start), encoding, 0)) return false;
          data.remove_prefix(line_start);
          first -= line_start;
        }
        return InputState == 2 && PrintLevel == 0 ? SwitchToPclLate(data, first, encoding) : FeedPcl(data);
      }
      if (undecided != std::string_view::npos && !input_ending_) {
        escape_held_.assign(data.substr(undecided));
        escape_held_encoding_ = encoding;
        data = data.substr(0, undecided);
        if (data.empty()) return true;
      }
    }
    // Text goes through the look-ahead and the text writer; once the
    // analysis chose a raw level the data passes through unchanged.
    if (InputState != 2 || PrintLevel == 0) return PutText(data, encoding, 0);
  }
  return write_device_level(data, encoding);
}

bool zt_job::SwitchToPclLate(std::string_view data, size_t first, int encoding) {
  // The text before the escape's line printed as text and stays so; the
  // PCL job from that line on is a document of its own after it, whose
  // markup is read as markup.
  const size_t line_end = first == 0 ? std::string_view::npos : data.find_last_of("\n\f", first - 1);
  const size_t line_start = line_end == std::string_view::npos ? 0 : line_end + 1;
  if (line_start > 0 && !PutText(data.substr(0, line_start), encoding, 0)) return false;
  std::string pcl;
  // The escape's line begun in an earlier block is the PCL job's too.
  if (line_start == 0 && PendingRun.empty() && TerminalCodesHeld.empty()) pcl = std::exchange(PendingText, {});
  pcl.append(data.substr(line_start));
  if (!FinishMarkupPages()) return false;
  EndLookahead();
  return FeedPcl(pcl);
}

bool zt_job::write_device_level(std::string_view data, int encoding) {
  if (OpenState == 0) {
    if (!OpenPrinter()) {
      ReportPrinterError(LastError);
      return false;
    }
    if (encoding == 1) FontCharSet = 255;
  }
  if (PrintLevel != 0 && !content_.whole()) {
    data = content_.take(data);
    // An EPS's section is PostScript from its first byte, wherever its
    // header put it.
    if (content_.bounded() && !std::string_view("%!").starts_with(content_.opening())) {
      const std::string reason = "damaged EPS: the section its DOS header names is no PostScript";
      JobLog(reason);
      shell::set_failure_reason(reason);
      LastError = kErrorPortOpen;
      NotePrinterError(LastError, reason);
      return false;
    }
    if (data.empty()) return true;
  }
  std::string rewritten;
  if (PrintLevel >= 1 && PrintLevel <= 3 && !Replacements.empty()) {
    // Whole lines are rewritten; the partial last line waits for the next
    // block (up to a bound, for data without line feeds).
    std::string joined = raw_held_ + std::string(data);
    raw_held_.clear();
    size_t last_lf = joined.rfind('\n');
    constexpr size_t kMaxHeld = 65536;
    if (last_lf != std::string::npos && joined.size() - last_lf - 1 <= kMaxHeld) {
      raw_held_ = joined.substr(last_lf + 1);
      joined.resize(last_lf + 1);
    }
    rewritten = Replacements.apply_raw(joined);
    data = rewritten;
  }
  switch (PrintLevel) {
    case 2:
    case 3:
      if (!EnsureOpen()) return false;
      return WriteRaw(data);
    case 1:
      if (!EnsureOpen()) return false;
      return WriteRaw(data);
    default:
      // A drawing level chosen by setting still lays text out as the
      // analysis sizes it; only the search for printer languages is off.
      return PutText(data, encoding, 0);
  }
}

}  // namespace tessara::job
