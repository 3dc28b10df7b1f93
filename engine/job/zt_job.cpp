#include "engine/job/zt_job.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "engine/job/job_factory.h"
#include "engine/job/job_outcome.h"
#include "engine/job/printer_pages.h"
#include "engine/shell/settings.h"
#include "engine/shell/prepared_outputs.h"
#include "engine/shell/shared_log.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/objects.h"
#include "engine/shell/util.h"

namespace tessara::job {

namespace {

job_log_hook& log_hook() {
  static job_log_hook hook;
  return hook;
}

// The reason noted with the last printer failure, for its report.
struct noted_error {
  uint32_t code = 0;
  std::string reason;
};
noted_error& last_noted_error() {
  static noted_error noted;
  return noted;
}

// Operations whose Parts are not built yet answer false and say so once.
bool not_built(const char* what) {
  JobLog(std::string(what) + " is not available in this build", true);
  return false;
}

}  // namespace

void SetJobLogHook(job_log_hook hook) { log_hook() = std::move(hook); }

void JobLog(std::string message, bool once) {
  if (!log_hook()) return;
  if (message.empty() || message.back() != '\n') message += '\n';
  log_hook()(message, once);
}

void JobDebugLog(const zt_job& job, std::string message, bool once) {
  if (!job.Settings.debug) return;
  shell::DebugLines debug;
  JobLog(std::move(message), once);
}

zt_job* CurrentJob = nullptr;

zt_job& DefaultJob() {
  static zt_job job;
  if (!CurrentJob) CurrentJob = &job;
  return job;
}

zt_job::zt_job() : Settings(shell::CommandParameters) { ProcessText = Settings.interpret; }

zt_job::~zt_job() {
  FreeFallbackFonts(FallbackFonts);
  FreeStyleFonts();
  if (spool_job_) spool_job_->cancel();
  // A job gone before its end was decided named none of its files.
  shell::DropJobOutputs(this);
}

// ---- job-level operations ----

std::string zt_job::DefaultFixedFace() { return "Courier New"; }
std::string zt_job::DefaultProportionalFace() { return "Arial"; }

gdi::Hdc zt_job::CreateJobDC(bool information_only) {
  if (!GetPrinterSetup()) {
    if (LastError == 0) LastError = kErrorNoDC;
    return {};
  }
  // An information context with the printer's geometry: its resolution,
  // page and printable area (600 dpi and the locale's paper when the
  // printer says nothing, or when there is no printer).
  std::string device = no_printer_ || !DevNames ? std::string() : DevNames->device;
  spool::DeviceGeometry g = spool::device_geometry(device, DevMode ? &DevMode->pub : nullptr);
  gdi::Hdc dc = printer_info_dc(g, DevMode ? &DevMode->pub : nullptr);
  if (!dc) {
    LastError = kErrorNoDC;
    return dc;
  }
  // A printer context records its pages against this one.
  if (!information_only) drawn_ = std::make_unique<printer_pages>(dc, g, DevMode);
  return dc;
}

void zt_job::InitRawMode() {
  PrintLevel = Settings.print_level;
  if (InputState != 0)
    PrintLevel = DetectedPrintLevel;
  else if (ProcessText)
    PrintLevel = 0;
}

void zt_job::InitJobSettings() {
  FontCharSet = Settings.charset;
  TranslatePCL = Settings.translate_pcl != 0;
  PageLimit = Settings.page_limit;
  SetPageRange();
  limit_passed_ = false;
}

void zt_job::SetPageRange() {
  const page_range range = GivenPageRange(Settings);
  FirstPage = range.first;
  LastPage = std::min(range.last, Settings.page_limit);
  EmptyRange = {};
  if (range.first > range.last && PrintLevel == 0) {
    // No page is in the range: none is kept, and the job does not stop at
    // the range's end, so that its end knows how many pages there were
    // (the most pages a job may have still end it).  Raw data keeps the
    // range's end as it is: its pages are not drawn.
    EmptyRange = {range.first, range.last};
    FirstPage = Settings.page_limit + 1;
    LastPage = Settings.page_limit;
  }
}

bool zt_job::CheckLimits() {
  if (limit_passed_) return true;
  if (PageNumber > LastPage && PageNumber > PageLimit) {
    limit_passed_ = true;
    JobLog("Job stopped: more than " + std::to_string(PageLimit) + " pages");
  } else if (Settings.deadline_ns > 0 &&
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                     .count() > Settings.deadline_ns) {
    limit_passed_ = true;
    JobLog("Job stopped: it took more than " + std::to_string(Settings.time_limit_s) + " seconds");
  }
  return limit_passed_;
}

bool zt_job::DrawImageByNumber(int, const gdi::Rect&) { return not_built("Drawing images"); }
bool zt_job::DrawBarcode(gdi::Hdc) { return not_built("Barcodes"); }
// A palette bitmap with one entry (`color` is its index) left out.
bool zt_job::DrawBitmapColorMask(gdi::Hdc dc, gdi::HBitmap bitmap, gdi::ColorRef color, const gdi::Rect& where) {
  auto bm = gdi::object_as<gdi::Bitmap>(bitmap);
  if (!bm || color >= bm->palette.size()) return false;
  return DrawTransparentBitmap(dc, bitmap, bm->palette[color], where);
}

// A bitmap with the pixels of one colour left out, stretched into `where`.
bool zt_job::DrawTransparentBitmap(gdi::Hdc dc, gdi::HBitmap bitmap, gdi::ColorRef transparent,
                                   const gdi::Rect& where) {
  auto bm = gdi::object_as<gdi::Bitmap>(bitmap);
  if (!bm) return false;
  const gdi::Hdc memory = CreateCompatibleDC(dc);
  if (!memory) return false;
  const gdi::Handle old = SelectObject(memory, bitmap);
  const bool ok = TransparentBlt(dc, where.left, where.top, where.width(), where.height(), memory, 0, 0, bm->width,
                                 bm->height, transparent);
  SelectObject(memory, old);
  DeleteDC(memory);
  return ok;
}

int zt_job::RawPagesInRange() {
  const int pages = raw_pages_.pages();
  const int in_range = job::RawPagesInRange(raw_pages_, FirstPage, LastPage);
  if (in_range == 0 && pages > 0) {
    if (FirstPage > LastPage) EmptyRange = {FirstPage, LastPage};
    PageNumber = pages + 1;
  }
  return in_range;
}

bool zt_job::WriteRaw(std::string_view data) {
  if (data.empty()) return true;
  if (PrintLevel != 0 && postscript_fd_ < 0) raw_pages_.add(data);
  if (postscript_fd_ >= 0) {
    if (shell::write_all(postscript_fd_, data)) return true;
    JobLog("PostScript could not be gathered: " + std::string(std::strerror(errno)));
    LastError = kErrorPortOpen;
    return false;
  }
  switch (PrintLevel) {
    case 2: {
      if (!spool_job_) return false;
      spool::SpoolError err;
      if (spool_job_->write(data, &err)) return true;
      LastError = err.code;
      JobLog("The data could not be sent to " + spool_job_->printer() + ": " + err.text);
      return false;
    }
    case 1:
    case 3:
      return write_raw_in_range(data);
    default:
      return not_built("Pass-through data on a drawn page");
  }
}

bool zt_job::write_raw_in_range(std::string_view data) {
  // A range from the first page holds a page of any data; a file is only
  // named when its range held one.  A device gets nothing before the data
  // is known to hold a page of the range.
  const bool may_hold_none = FirstPage > 1 || LastPage < FirstPage;
  if (PrintLevel != 3 || range_reached_ || !may_hold_none || !RawOutput().is_device())
    return WriteRawOutput(*this, data);
  if (!range_held_.add(data)) {
    JobLog("Raw data could not be held until its page range is known: " + std::string(std::strerror(errno)));
    LastError = kErrorPortOpen;
    return false;
  }
  // A PDF's count may still fall with an update at its end: it goes only
  // once it has ended.
  if (raw_pages_.may_fall() || job::RawPagesInRange(raw_pages_, FirstPage, LastPage) == 0) return true;
  range_reached_ = true;
  return release_range_held(true);
}

bool zt_job::release_range_held(bool send) {
  if (!send) {
    range_held_.clear();
    return true;
  }
  range_reached_ = true;
  return range_held_.release([this](std::string_view held) { return WriteRawOutput(*this, held); });
}

bool zt_job::WriteImageFile(const std::string&, std::size_t&, std::string&) { return false; }
bool zt_job::DrawsCompressedImages() { return false; }
bool zt_job::DrawCompressedImage(gdi::Hdc, const gdi::Rect&, image::compressed_page&) { return false; }
std::string zt_job::ExpandPageNumber(std::string_view text) { return std::string(text); }
int zt_job::StartDocument() { return StartDoc(DC); }

std::string zt_job::GetDeviceName() { return DevNames ? DevNames->device : std::string(); }

// ---- job choice ----

zt_job* CreateJobForPrintTo(std::string_view name, const translators& parts) {
  auto sep = name.find("://");
  zt_job* job = &DefaultJob();
  if (sep != std::string_view::npos) {
    std::string scheme = shell::to_upper(name.substr(0, sep));
    if (job_maker maker = parts.find_output(scheme)) {
      job = maker(name.substr(sep + 3)).release();
    } else if (scheme == "PDF" || scheme == "FAX32" || scheme == "EMF" || scheme == "TIF") {
      JobLog(scheme + " output is not available in this build");
      return nullptr;
    } else if (scheme != "FILE") {
      // A misspelt scheme fails the job rather than printing on the default printer.
      JobLog("unknown print-to type " + scheme);
      return nullptr;
    }
  }
  if (job) job->Parts = &parts;
  return job;
}

void DestroyJob(zt_job* job) {
  if (job && job != &DefaultJob()) delete job;
}

// ---- printer errors ----

void NotePrinterError(uint32_t code, std::string reason) { last_noted_error() = {code, std::move(reason)}; }

std::string PrinterErrorText(uint32_t code) {
  const noted_error& noted = last_noted_error();
  const std::string* reason = noted.code == code && !noted.reason.empty() ? &noted.reason : nullptr;
  auto hex4 = [](uint32_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
    return std::string(buf);
  };
  if (code != 0 && (code & kEngineCodeBit) == 0)
    return "Printer error " + std::to_string(code) + ": " + (reason ? *reason : spool::spool_error_text(code));
  std::string text;
  switch (code & ~kEngineCodeBit) {
    case kErrorNoDC & ~kEngineCodeBit: text = "Can't open display context"; break;
    case kErrorUserCancelled & ~kEngineCodeBit: text = "User cancelled"; break;
    default: break;
  }
  if (reason) text = text.empty() ? *reason : text + " (" + *reason + ")";
  return "Printer error " + hex4(code & ~kEngineCodeBit) + ": " + text;
}

void ReportPrinterError(uint32_t code) {
  // The console is the engine's window. Only the fall-back of the opening
  // names a reverted printer: nothing else changes the printer.
  JobLog(PrinterErrorText(code));
  last_noted_error() = {};
}

void ReportPrinterDialogError(uint32_t code) {
  if (shell::ProgramDefaults.general.quiet) return;
  std::string text;
  if (code == 4103) text = "No printers are installed";
  if (code == 4104) text = "No default printer is assigned";
  if (code == kErrorPortOpen) text = "Fax printer driver not installed";
  JobLog("Printer dialog error " + std::to_string(code) + ": " + text);
}

// ---- printer names ----

std::vector<std::string> EnumPrinterNames() { return spool::list_printers(); }

std::string ResolvePrinterName(std::string_view name) {
  if (name.find('*') == std::string_view::npos) return std::string(name);
  std::string n(name);
  if (!n.empty() && n[0] == ',')
    n.erase(0, 1);
  else if (shell::to_upper(n).rfind("WINSPOOL,", 0) == 0)
    n.erase(0, 9);
  auto printers = EnumPrinterNames();
  if (std::find(printers.begin(), printers.end(), n) != printers.end()) return n;
  std::string prefix = shell::to_upper(n.substr(0, n.find('*')));
  for (const auto& p : printers)
    if (shell::to_upper(p).rfind(prefix, 0) == 0) return p;
  return std::string(name);
}

std::string FindPrintersOnPort(std::string_view port, bool last_only) {
  std::string wanted = shell::to_upper(port), names;
  for (const auto& name : EnumPrinterNames()) {
    auto info = spool::find_printer(name);
    if (!info || shell::to_upper(info->device_uri) != wanted) continue;
    if (last_only || names.empty())
      names = name;
    else
      names += ", " + name;
  }
  return names;
}

// ---- shared routines ----

// Half away from zero; truncating x +/- 0.5 gives the same as flooring it
// without a library call (layout asks this twice a character).
int32_t StepTowardZero(int32_t n) { return n > 0 ? n - 1 : (n < 0 ? n + 1 : 0); }

}  // namespace tessara::job
