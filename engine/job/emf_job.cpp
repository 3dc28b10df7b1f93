#include "engine/job/emf_job.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/job/job_factory.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/prepared_outputs.h"
#include "engine/shell/run_outcome.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "platform/files/confined_open.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/emf_record_dc.h"
#include "platform/gdi/emf_turn.h"

namespace tessara::job {

namespace {

// The sheets of the paper codes 1 to 118 in tenths of a millimetre,
// portrait; {0, 0}: the code has no fixed size.  (The media table of the
// spooler layer names more sizes; a metafile frame keeps to these.)
constexpr emf_page_size kPaperSizeTable[118] = {
    {2159, 2794}, {2159, 2794}, {2794, 4318}, {4318, 2794}, {2159, 3556}, {1397, 2159}, {1842, 2667}, {2970, 4200},  // 1-8
    {2100, 2970}, {2100, 2970}, {1480, 2100}, {2500, 3540}, {1820, 2570}, {2159, 3302}, {2150, 2750}, {2540, 3556},  // 9-16
    {2794, 4318}, {2159, 2794}, {984, 2254}, {1048, 2413}, {1143, 2635}, {1206, 2794}, {1270, 2921}, {4318, 5588},  // 17-24
    {5588, 8890}, {8636, 11176}, {1100, 2200}, {1620, 2290}, {3240, 4580}, {2290, 3240}, {1140, 1620}, {1140, 2290},  // 25-32
    {2500, 3530}, {1760, 2500}, {1760, 1250}, {1100, 2300}, {984, 1905}, {921, 1651}, {3778, 2794}, {2159, 3048},  // 33-40
    {2159, 3302}, {2500, 3530}, {1000, 1628}, {2286, 2794}, {2540, 2794}, {3810, 2794}, {2200, 2200}, {0, 0},  // 41-48
    {0, 0}, {2413, 3048}, {2413, 3810}, {2969, 4572}, {2413, 3223}, {2032, 2794}, {2100, 2970}, {2413, 3048},  // 49-56
    {2270, 3560}, {3050, 4870}, {2159, 3223}, {2100, 3300}, {1480, 2100}, {1820, 2570}, {3220, 4450}, {1740, 2350},  // 57-64
    {2010, 2760}, {4200, 5940}, {2970, 4200}, {3220, 4450}, {2000, 1480}, {1050, 1480}, {0, 0}, {0, 0},  // 65-72
    {0, 0}, {0, 0}, {2794, 2159}, {4200, 2970}, {2970, 2100}, {2100, 1480}, {3640, 2570}, {2570, 1820},  // 73-80
    {1480, 1000}, {1480, 2000}, {1480, 1050}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1280, 1820},  // 81-88
    {1820, 1280}, {3048, 2794}, {0, 0}, {0, 0}, {1460, 2150}, {970, 1510}, {970, 1510}, {1020, 1650},  // 89-96
    {1020, 1760}, {1250, 1760}, {1100, 2080}, {1100, 2200}, {1200, 2300}, {1600, 2300}, {1200, 3090}, {2290, 3240},  // 97-104
    {3240, 4580}, {0, 0}, {0, 0}, {0, 0}, {1650, 1020}, {1760, 1020}, {1760, 1250}, {2080, 1100},  // 105-112
    {2200, 1100}, {2300, 1200}, {2300, 1600}, {3090, 1200}, {3240, 2290}, {4580, 3240},  // 113-118
};

// Resolution of the reference context when the DEVMODE names none.
constexpr int32_t kDefaultReferenceDpi = 600;

int32_t reference_dpi(int32_t value) { return value > 0 && value <= 4800 ? value : kDefaultReferenceDpi; }


}  // namespace

emf_page_size EmfPageSizeOf(const spool::DevMode& dm) {
  emf_page_size s{2159, 2794};
  if (dm.dmPaperSize == spool::DMPAPER_USER) {
    s = {dm.dmPaperWidth, dm.dmPaperLength};
  } else if (dm.dmPaperSize >= 1 && dm.dmPaperSize <= 118) {
    if (const emf_page_size& t = kPaperSizeTable[dm.dmPaperSize - 1]; t.width != 0) s = t;
  }
  if (dm.dmOrientation == spool::DMORIENT_LANDSCAPE) std::swap(s.width, s.length);
  return s;
}

namespace {

// The page files this process has written: a later input of the run (its
// output name is chosen free of the first page's file, which a page range
// may have skipped) never takes a page name an earlier one wrote.
std::set<std::string>& pages_written() {
  static std::set<std::string> names;
  return names;
}

}  // namespace

std::string EmfPageFileName(const std::string& output_name, int32_t page) {
  if (page <= 1) return output_name;
  auto slash = output_name.find_last_of("/\\");
  auto dot = output_name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = output_name.size();
  char number[16];
  std::snprintf(number, sizeof number, "%3.3d", page);
  return output_name.substr(0, dot) + number + output_name.substr(dot);
}

// ---- emf_job ----

emf_job::emf_job() {
  RevertToDefaultPrinter = false;
  AlwaysTranslatePCL = true;
}

emf_job::~emf_job() {
  if (ReferenceDC) emf_job::DeleteDC(DC);
}

bool emf_job::WantsPreview() { return ShowPreview; }

void emf_job::InitRawMode() {
  PrintLevel = 0;
  if (InputState != 0) PrintLevel = DetectedPrintLevel;
}

void emf_job::InitJobSettings() {
  zt_job::InitJobSettings();
  TranslatePCL = true;
}

std::string emf_job::GetDeviceName() { return "EMF://" + OutputName; }

gdi::Hdc emf_job::CreateJobDC(bool) {
  std::string driver = DevNames ? DevNames->driver : std::string();
  std::string device = DevNames ? DevNames->device : std::string();
  std::string port = DevNames ? DevNames->port : std::string();
  gdi::Hdc dc = CreateDC(driver, device, port, DevMode ? &*DevMode : nullptr);
  if (!dc) LastError = kErrorNoDC;
  return dc;
}

bool emf_job::GetPrinterSetup() {
  zt_job::GetPrinterSetup();
  // The reference context is made from the DEVMODE alone, so a set-up
  // without any printer (the locale's paper) still describes the pages.
  no_printer_ = false;
  LastError = 0;
  if (!DevMode) DevMode = spool::DevModeBlock{};
  return true;
}

void emf_job::take_page_setup(const spool::DevMode& dm) {
  emf_page_size size = EmfPageSizeOf(dm);
  PageWidthTenths = size.width;
  PageHeightTenths = size.length;
  FrameRect = {0, 0, size.width * 10, size.length * 10};
  PageDevMode = dm.to_bytes();
}

gdi::Hdc emf_job::CreateDC(std::string_view, std::string_view, std::string_view,
                           const spool::DevModeBlock* dev_mode) {
  spool::DevMode dm = dev_mode ? dev_mode->pub : spool::DevMode::blank();
  if (ReferenceDC) {
    gdi::delete_dc(ReferenceDC);
    ReferenceDC = {};
  }
  // The printer's information context: its sheet at its resolution.  Our
  // printers are reached through CUPS, which answers for no driver context,
  // so the DEVMODE is what describes the device.
  emf_page_size size = EmfPageSizeOf(dm);
  int32_t dpi_x = reference_dpi(dm.dmPrintQuality);
  int32_t dpi_y = reference_dpi(dm.dmYResolution > 0 ? dm.dmYResolution : dpi_x);
  gdi::DeviceInfo info = gdi::device_for_page(NearestInt(size.width * 1000.0 / 254.0),
                                              NearestInt(size.length * 1000.0 / 254.0), dpi_x, dpi_y,
                                              gdi::PixelFormat::rgb24);
  ReferenceDC = gdi::create_info_dc(info);
  if (ReferenceDC) take_page_setup(dm);
  return ReferenceDC;
}

gdi::Hdc emf_job::ResetDC(gdi::Hdc, const spool::DevModeBlock& dev_mode) {
  if (ReferenceDC) take_page_setup(dev_mode.pub);
  return ReferenceDC;
}

int emf_job::StartDoc(gdi::Hdc) {
  // The output file of the document information: set for print-to-file.
  // A "!" line's "/F" gives the whole print-to name: the file is what
  // follows the scheme.
  if (Settings.print_to_file && !Settings.output_file_name.empty()) {
    std::string_view name = Settings.output_file_name;
    if (shell::istarts_with(name, "emf://")) name.remove_prefix(6);
    OutputName = std::string(name.substr(0, name.find('?')));
  }
  return 1;
}

gdi::Hdc emf_job::start_page_metafile() { return gdi::create_enh_metafile(ReferenceDC, &FrameRect); }

int emf_job::StartPage(gdi::Hdc) {
  // Each page of the range is a file named for its page number.  A page
  // outside the range is drawn (the page breaks fall where they would) and
  // thrown away: a page not asked for is no output, and a metafile's or a
  // picture's pages before the range are not even drawn.
  if (PageNumber < FirstPage || PageNumber > LastPage) {
    page_file_.clear();
    gdi::Hdc page = start_page_metafile();
    if (!page) return -1;
    DC = page;
    return 1;
  }
  // Standard output, a device or a FIFO named as the output takes every
  // page in turn; a file name gives each page a file of its own.
  std::string port = spool::port_output_path(OutputName);
  page_file_ = port.empty() ? EmfPageFileName(OutputName, PageNumber) : OutputName;
  if (port.empty() && staged_.empty() && pages_written().contains(page_file_)) {
    // The document's first page written: its names move on to the next
    // number none of this run's pages has (o.emf, then o0001.emf).
    const std::string base = OutputName;
    for (int n = 1; n <= 9999 && pages_written().contains(page_file_); ++n) {
      OutputName = files::numbered_name(base, n);
      page_file_ = EmfPageFileName(OutputName, PageNumber);
    }
  }
  page_port_.set_timeouts(PrinterPortTimeouts());
  int rc = 0;
  if (!port.empty()) {
    if (!page_port_.is_open()) rc = page_port_.open(port);
  } else if (!staging_) {
    // The first page's name is judged now, so that a document whose files
    // cannot be written fails at its start and nothing is drawn for nothing;
    // its staging file goes beside them, under a name of its own (the
    // pages' names may be claims the pages are to take).
    int folder = -1;
    rc = files::output_gate(page_file_, &folder);
    if (folder >= 0) ::close(folder);
    const auto slash = page_file_.find_last_of('/');
    if (rc == 0) {
      staging_ = std::make_unique<files::output_file>();
      rc = staging_->open(page_file_.substr(0, slash == std::string::npos ? 0 : slash + 1) + "emf-pages",
                          files::collision::replace);
      if (rc == 0 && staging_->direct()) rc = EINVAL;
      if (rc != 0) staging_.reset();
    }
  }
  if (rc != 0) {
    const std::string why = page_file_ + ": " + (port.empty() ? std::strerror(rc) : page_port_.failure_text(rc));
    JobLog("EMF file could not be created: " + why);
    page_failed_ = true;
    page_file_.clear();
    LastError = kErrorPortOpen;
    NotePrinterError(LastError, why);
    return -1;
  }
  gdi::Hdc page = start_page_metafile();
  if (!page) return -1;
  DC = page;
  return 1;
}

int emf_job::EndPage(gdi::Hdc dc) {
  if (!dc || dc == ReferenceDC) return 0;
  std::vector<uint8_t> emf = gdi::close_enh_metafile(dc);
  DC = ReferenceDC;
  if (emf.empty()) {
    // The recording broke off: the page is lost, and the job with it.
    if (!page_file_.empty()) JobLog("EMF page " + std::to_string(PageNumber) + " could not be recorded: " + page_file_);
    page_failed_ = true;
    page_port_.abandon();
    page_file_.clear();
    LastError = kErrorPortOpen;
    return 0;
  }
  if (page_file_.empty()) return 1;  // a page past the range
  if (PageTurned) {
    // Reverse orientations: the page comes out turned a half turn.
    std::vector<uint8_t> turned = gdi::turn_emf_half(emf);
    if (turned.empty()) JobLog("EMF page " + std::to_string(PageNumber) + " could not be turned: " + page_file_);
    else emf = std::move(turned);
  }
  // A port takes each page as it comes; a file's page takes its name with
  // the others when the document ends.
  std::string why;
  if (page_port_.is_open()) {
    int rc = page_port_.write(std::span<const uint8_t>(emf));
    if (rc != 0) {
      why = page_port_.failure_text(rc);
      page_port_.abandon();
    }
  } else if (!shell::write_all(staging_->fd(), std::string_view(reinterpret_cast<const char*>(emf.data()), emf.size()))) {
    why = std::strerror(errno);
  }
  if (!why.empty()) {
    JobLog("EMF file could not be written: " + page_file_ + ": " + why);
    page_failed_ = true;
    LastError = kErrorPortOpen;
    NotePrinterError(LastError, page_file_ + ": " + why);
    page_file_.clear();
    return 0;
  }
  if (page_port_.is_open()) {
    ++port_pages_;
    JobDebugLog(*this, "Wrote EMF page " + page_file_);
  } else {
    staged_.push_back({page_file_, staged_end_, emf.size()});
    staged_end_ += off_t(emf.size());
  }
  page_file_.clear();
  return 1;
}

void emf_job::drop_staged() {
  staging_.reset();
  staged_.clear();
  staged_end_ = 0;
}

int emf_job::EndDoc(gdi::Hdc) {
  DC = ReferenceDC;
  int committed = port_pages_;
  port_pages_ = 0;
  if (page_port_.is_open()) {
    // The port had every page as it came; the end of the document closes it.
    if (int rc = page_port_.close(); rc != 0 && !page_failed_) {
      JobLog("EMF file could not be written: " + page_port_.failure_text(rc));
      NotePrinterError(kErrorPortOpen, page_port_.failure_text(rc));
      page_port_.abandon();
      page_failed_ = true;
    }
  }
  if (std::exchange(page_failed_, false)) {
    // A document with a page lost is a failed job: none of its files takes
    // its name, so the files of those names stay as they were.
    drop_staged();
    LastError = kErrorPortOpen;
    return 0;
  }
  // The run's mail after its inputs is refused the same way as ?email=.
  const bool run_mail = shell::OutputNamingWait() == shell::naming_wait::run_mail;
  if (MailAsked || run_mail) {
    // The mail asked for is the step that fails: the input's outcome says
    // so, and no page takes its name.
    JobLog(run_mail && !MailAsked ? "EMF pages cannot be sent by e-mail (/EMAIL=): no page is written"
                                  : "EMF pages cannot be sent by e-mail (?email=): no page is written");
    shell::set_exit_code(shell::exit_email_failed);
  }
  // Every page's name is looked at before any takes it: a name that cannot
  // be given (a folder has it, or it is too long) fails the job while the
  // files of the other names are still as they were.
  for (const staged_page& page : staged_) {
    const std::string leaf = page.name.substr(page.name.find_last_of('/') + 1);
    struct stat st{};
    const int rc = leaf.size() > NAME_MAX                                                ? ENAMETOOLONG
                   : ::lstat(page.name.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR
                                                                                         : 0;
    if (rc != 0) {
      JobLog("EMF file could not be written: " + page.name + ": " + std::strerror(rc));
      NotePrinterError(kErrorPortOpen, page.name + ": " + std::strerror(rc));
      drop_staged();
      LastError = kErrorPortOpen;
      return 0;
    }
  }
  {
    // The pages take their names together, in two steps: each is first
    // written whole beside its name under a hidden one, and only when every
    // one of them is on the disk do they take their names, which needs no
    // room.  A disk that fills, or any other failure, on the way leaves
    // every file of those names as it was.  A signal that would end the run
    // waits: while the pages are written it gives the set up (the hidden
    // copies go, the old files stay) and then ends the run; once the names
    // are being given it waits until the last has its name.
    files::block_ending_signals whole;
    const files::collision policy = files::collision_of(shell::CurrentProfile.profile.overwrite);
    std::vector<std::unique_ptr<files::output_file>> ready;
    ready.reserve(staged_.size());
    std::vector<char> buffer;
    auto fail = [&](const std::string& name, int rc) {
      JobLog("EMF file could not be written: " + name + ": " + std::strerror(rc));
      NotePrinterError(kErrorPortOpen, name + ": " + std::strerror(rc));
      LastError = kErrorPortOpen;
      drop_staged();
      return 0;  // the pages written so far go with `ready`
    };
    for (const staged_page& page : staged_) {
      if (files::block_ending_signals::signal_waiting()) return fail(page.name, EINTR);
      auto out = std::make_unique<files::output_file>();
      int rc = out->open(page.name, policy);
      if (rc == 0) {
        buffer.resize(page.size);
        const ssize_t got = ::pread(staging_->fd(), buffer.data(), page.size, page.offset);
        if (got != ssize_t(page.size)) rc = got < 0 ? errno : EIO;
        else if (!shell::write_all(out->fd(), std::string_view(buffer.data(), page.size))) rc = errno;
      }
      if (rc == 0) rc = out->set_aside();
      if (rc != 0) return fail(page.name, rc);
      // The staged copy's room is given back as its page is written, so
      // the set needs little more room than its pages.
      static_cast<void>(::fallocate(staging_->fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, page.offset, off_t(page.size)));
      ready.push_back(std::move(out));
    }
    drop_staged();
    // A set that a step after the job delivers (the run's mail) waits for
    // it, whole, and takes its names after it; any other waits for the
    // job's end, and takes them only when the job has not failed by then.
    std::vector<std::string> waiting_names;
    for (const auto& out : ready) waiting_names.push_back(out->name());
    if (shell::HoldPreparedOutputs(ready, OutputsWaitFor())) {
      for (const std::string& name : waiting_names) pages_written().insert(name);
      JobDebugLog(*this, "EMF pages wait for their names: " + std::to_string(waiting_names.size()));
      NoteCommitted(committed + int(waiting_names.size()));
      return 1;
    }
    // The set takes its names only when the input's run has not failed
    // (a post step before it, say): a failed run replaces no file.
    std::vector<files::output_file*> set;
    for (auto& out : ready) set.push_back(out.get());
    std::string failed_name;
    std::vector<std::string> named;
    const int rc = shell::NamePreparedOutputs(set, shell::InputOutcome(), &failed_name, &named);
    for (const std::string& name : named) {
      ++committed;
      pages_written().insert(name);
      JobDebugLog(*this, "Wrote EMF page " + name);
    }
    if (rc == ECANCELED) {
      // The job did its part; the step that failed is the outcome's already.
      JobLog("EMF files not named: the job failed, the files of those names stay as they were");
      NoteCommitted(committed + int(set.size() - named.size()));
      return 1;
    }
    if (rc != 0) return fail(failed_name, rc);
  }
  NoteCommitted(committed);
  return 1;
}

bool emf_job::DeleteDC(gdi::Hdc dc) {
  // A context of the drawing's own (a memory context for a bitmap) is only
  // deleted: the page and the file stay.
  if (dc && dc != ReferenceDC && dc != DC) return gdi::delete_dc(dc);
  // A page still recording is abandoned with the reference context, and
  // its unfinished file goes too.
  if (dc && dc != ReferenceDC) gdi::close_enh_metafile(dc);
  page_port_.abandon();
  // Pages of a document that did not end are dropped.
  drop_staged();
  page_failed_ = false;
  page_file_.clear();
  bool ok = ReferenceDC && gdi::delete_dc(ReferenceDC);
  ReferenceDC = {};
  return ok;
}

// ---- emf_mem_job ----

emf_mem_job::emf_mem_job() = default;

std::string emf_mem_job::GetDeviceName() { return "EMF in memory"; }

gdi::Hdc emf_mem_job::CreateDC(std::string_view driver, std::string_view device, std::string_view output,
                               const spool::DevModeBlock* dev_mode) {
  if (dev_mode) {
    const spool::DevMode& dm = dev_mode->pub;
    PageDevMode = dm.to_bytes();
    PageWidthTenths = dm.dmPaperWidth;
    PageHeightTenths = dm.dmPaperLength;
    if (dm.dmOrientation == spool::DMORIENT_LANDSCAPE) std::swap(PageWidthTenths, PageHeightTenths);
  }
  return emf_job::CreateDC(driver, device, output, dev_mode);
}

int emf_mem_job::StartPage(gdi::Hdc) {
  gdi::Hdc page = start_page_metafile();
  if (!page) return -1;
  DC = page;
  return 1;
}

int emf_mem_job::EndPage(gdi::Hdc dc) {
  std::vector<uint8_t> emf = dc && dc != ReferenceDC ? gdi::close_enh_metafile(dc) : std::vector<uint8_t>{};
  DC = ReferenceDC;
  if (emf.empty()) return 0;
  Pages.push_back(std::move(emf));
  return 1;
}

bool emf_mem_job::CreateTextFont() {
  std::string face = shell::to_upper(FaceName);
  if (face == "COURIER" || face == "COURIERPS") FaceName = "Courier New";
  return zt_job::CreateTextFont();
}

// ---- print-to scheme ----

std::unique_ptr<zt_job> MakeEmfJob(std::string_view target) {
  auto job = std::make_unique<emf_job>();
  // Options after "?" belong to the print-to name, not to the file's.
  const size_t options = target.find('?');
  for (size_t at = options; at != std::string_view::npos;) {
    const size_t next = target.find('?', at + 1);
    const std::string_view option = target.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (shell::iequals(option.substr(0, option.find('=')), "email")) job->MailAsked = true;
    at = next;
  }
  target = target.substr(0, options);
  if (!target.empty()) job->OutputName = std::string(target);
  return job;
}

}  // namespace tessara::job
