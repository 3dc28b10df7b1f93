// Printer set-up (DEVNAMES and DEVMODE from the stored profile values or the
// default printer), the print level, and opening the target of each level.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "engine/job/zt_job.h"
#include "engine/shell/config.h"
#include "engine/shell/display.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/prepared_outputs.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/files/output_file.h"
#include "platform/gui/dialogs.h"

namespace tessara::job {

namespace {

bool is_same_printer_word(std::string_view s) { return shell::to_upper(s) == shell::to_upper(kSamePrinter); }

std::vector<uint8_t> hex_to_bytes(std::string_view hex) {
  std::string bytes = shell::HexPairsToBytes(hex);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The device field of a printer text: after the first comma, up to the next.
std::string device_of(std::string_view printer_text) {
  auto c1 = printer_text.find(',');
  if (c1 == std::string_view::npos) return {};
  auto rest = printer_text.substr(c1 + 1);
  return std::string(rest.substr(0, rest.find(',')));
}

std::string cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// A printer-less set-up: files can be written without any printer.
void printer_less_setup(zt_job& job) {
  job.DevNames = spool::DevNames{};
  spool::DevModeBlock dm;
  spool::PaperSize paper = spool::locale_paper();
  dm.pub.dmFields = spool::DM_PAPERSIZE | spool::DM_ORIENTATION | spool::DM_COPIES;
  dm.pub.dmOrientation = spool::DMORIENT_PORTRAIT;
  dm.pub.dmCopies = 1;
  dm.pub.dmPaperSize = paper.width == 2159 ? 1 : 9;
  job.DevMode = dm;
}

spool::RawPort raw_output_port;

// The time-outs of the settings for the print server and printer ports: a
// stalled printer fails the job instead of holding it for ever.
int timeout_seconds(int32_t v, int32_t fallback) { return v > 0 ? std::min(v, 86400) : fallback; }
int data_timeout_seconds() { return timeout_seconds(shell::ProgramDefaults.general.printertimeout, 300); }

void apply_printer_timeouts() {
  spool::SpoolTimeouts t;
  t.connect = std::chrono::seconds(timeout_seconds(shell::ProgramDefaults.general.printerconnecttimeout, 5));
  t.data = std::chrono::seconds(data_timeout_seconds());
  spool::set_timeouts(t);
  raw_output_port.set_timeouts(PrinterPortTimeouts());
}

}  // namespace

spool::PortTimeouts PrinterPortTimeouts() {
  return {int(std::chrono::milliseconds(std::chrono::seconds(timeout_seconds(
              shell::ProgramDefaults.general.printerconnecttimeout, 5))).count()),
          int(std::chrono::milliseconds(std::chrono::seconds(data_timeout_seconds())).count())};
}

spool::RawPort& RawOutput() { return raw_output_port; }

// ---- set-up ----

void zt_job::BuildDevNames() { DevNames = spool::DevNames::from_text(Settings.printer); }

std::string zt_job::GetDevNamesText() const {
  if (!DevNames || (DevNames->driver.empty() && DevNames->device.empty() && DevNames->port.empty())) return {};
  return DevNames->text();
}

std::optional<spool::DevModeBlock> zt_job::GetDefaultDevMode() {
  std::string device = DevNames ? DevNames->device : std::string();
  Settings.printer = cut("," + device, 99);
  if (device.empty()) {
    setup_error_ = {spool::kErrorInvalidPrinterName, "No printer is named"};
    return std::nullopt;
  }
  auto dm = spool::default_devmode(device, &setup_error_);
  if (!dm) setup_error_.text = "Printer \"" + device + "\": " + setup_error_.text;
  return dm;
}

std::optional<spool::DevModeBlock> zt_job::BuildDevMode() {
  if (!spool::stored_devmode_present(Settings.devmode)) return GetDefaultDevMode();
  spool::DevModeBlock stored = spool::from_stored(Settings.devmode, hex_to_bytes(Settings.devmode_extra));
  auto def = GetDefaultDevMode();
  if (def && def->pub.dmDriverExtra > stored.pub.dmDriverExtra) {
    spool::merge_devmode_fields(stored.pub, def->pub);
    return def;
  }
  return stored;
}

bool zt_job::GetPrinterSetup() {
  if (DevNames) return true;
  apply_printer_timeouts();
  no_printer_ = false;
  if (Settings.use_default_printer || Settings.printer.empty()) {
    spool::SpoolError err;
    auto name = spool::default_printer(&err);
    std::optional<spool::PrinterInfo> info;
    if (name) info = spool::find_printer(*name, &err);
    std::optional<spool::DevModeBlock> def;
    if (info) def = spool::default_devmode(info->name, &err);
    if (!info || !def) {
      // No default printer: jobs that write files still run; opening a
      // printer fails and says why.
      JobDebugLog(*this, "No default printer: " + err.text);
      printer_less_setup(*this);
      no_printer_ = true;
      LastError = err.code;
      setup_error_ = {err.code, "No default printer: " + err.text};
    } else {
      DevNames = spool::devnames_for(*info);
      DevMode = *def;
    }
    if (spool::stored_devmode_present(Settings.devmode)) {
      spool::DevModeBlock stored = spool::from_stored(Settings.devmode, hex_to_bytes(Settings.devmode_extra));
      spool::merge_devmode_fields(stored.pub, DevMode->pub);
    }
  } else {
    BuildDevNames();
    setup_error_ = {};
    DevMode = BuildDevMode();
    if (!DevMode) {
      DevNames.reset();
      // Why the printer cannot be used: no such queue, no server, ...
      if (setup_error_) {
        LastError = setup_error_.code;
        NotePrinterError(LastError, setup_error_.text);
        JobLog(setup_error_.text, true);
      }
      return false;
    }
  }

  // The job's own overrides.
  spool::DevMode& dm = DevMode->pub;
  if (Settings.copies > 0) {
    dm.dmCopies = static_cast<int16_t>(std::min(Settings.copies, 32767));
    dm.dmFields |= spool::DM_COPIES;
  }
  if (Settings.orientation > 0) {
    dm.dmOrientation = static_cast<int16_t>(Settings.orientation);
    dm.dmFields |= spool::DM_ORIENTATION;
  }
  if (Settings.duplex > 0) {
    dm.dmDuplex = spool::duplex_for_binding(Settings.duplex, dm.dmOrientation);
    dm.dmFields |= spool::DM_DUPLEX;
  }
  if (Settings.collate >= 0) {
    dm.dmCollate = static_cast<int16_t>(Settings.collate);
    dm.dmFields |= spool::DM_COLLATE;
  }
  return true;
}

std::string zt_job::GetRawPortName() {
  if (!Settings.raw_output_name.empty() && !is_same_printer_word(Settings.raw_output_name))
    return Settings.raw_output_name;
  if (!GetPrinterSetup()) return {};
  Settings.printer = cut(GetDevNamesText(), 99);
  std::string device = device_of(Settings.printer);
  if (device.empty()) return {};
  auto info = spool::find_printer(device);
  if (!info) return {};
  // A destination's port is its device URI; a local device file or a
  // printer's raw network port can be written directly.
  std::string uri = info->device_uri;
  if (uri.rfind("socket://", 0) == 0) return uri;
  for (const char* scheme : {"serial:", "parallel:", "usb:", "file:"}) {
    if (uri.rfind(scheme, 0) == 0 && uri.find("/dev/") != std::string::npos)
      return uri.substr(uri.find("/dev/"), uri.find('?') == std::string::npos ? std::string::npos
                                                                              : uri.find('?') - uri.find("/dev/"));
  }
  return {};
}

// ---- opening ----

bool zt_job::OpenPrinter() {
  // A job opened again counts its outputs anew.
  committed_at_close_ = 0;
  raw_pages_ = raw_page_count(std::exchange(RawInputKind, input_kind::printer_data));
  range_held_.clear();
  range_reached_ = false;
  apply_printer_timeouts();
  InitRawMode();
  bool ok = false;
  if (PrintLevel == 2 && !Settings.print_to_file)
    ok = open_spooler();
  else if (PrintLevel == 3 || PrintLevel == 2)
    ok = open_port_or_file();
  else
    ok = open_device_context();
  if (ok) {
    PageNumber = 1;
    InitJobSettings();
  }
  return ok;
}

bool zt_job::open_spooler() {
  std::string printer_text;
  if (!Settings.spooler_setup.empty() && !is_same_printer_word(Settings.spooler_setup)) {
    printer_text = "," + Settings.spooler_setup;
  } else {
    if (!GetPrinterSetup()) return false;
    if (no_printer_) {
      // No printer to spool to; the set-up's reason stays in LastError.
      if (LastError == 0) LastError = spool::kErrorSpoolerUnavailable;
      NotePrinterError(LastError, setup_error_.text);
      JobDebugLog(*this, "OpenPrinter failed on (no printer)");
      return false;
    }
    Settings.printer = cut(GetDevNamesText(), 99);
    printer_text = Settings.printer;
  }
  LastError = kErrorPortOpen;
  if (printer_text.find(',') == std::string::npos) return false;
  std::string device = device_of(printer_text);
  spool::SpoolError err;
  // The data carries its own printer settings: a raw job gets no attributes
  // but its owner.
  spool::JobAttributes owner;
  if (!OwnerName.empty()) owner.emplace_back(spool::kJobOwnerAttribute, OwnerName);
  spool_job_ = spool::RawJob::start(device, DocumentName, owner, &err);
  if (!spool_job_) {
    LastError = err.code;
    NotePrinterError(LastError, "Printer \"" + device + "\": " + err.text);
    JobDebugLog(*this, "OpenPrinter failed on " + device);
    return false;
  }
  PrinterHandle = spool_job_->printer();
  SpoolJobId = static_cast<uint32_t>(spool_job_->id());
  OpenState = 1;
  LastError = 0;
  JobDebugLog(*this, "Printer opened in spooler mode: " + device);
  return true;
}

// The Save-As dialog of a print to file that names no file: false, with
// the reason noted, when it is cancelled or cannot be shown.
bool zt_job::ask_print_to_file(std::string& target) {
  if (!shell::dialogs_allowed()) {
    JobLog(shell::have_display() ? "Print to File dialog skipped: quiet" : "Print to File dialog skipped: no display");
    NotePrinterError(LastError, "No file to print to");
    return false;
  }
  gui::file_request request;
  request.title = "Print to File";
  request.filters = gui::file_filters("Printer Files|*.prn");
  request.default_suffix = "prn";
  request.save = true;
  std::string why;
  switch (gui::file_dialog(request, why)) {
    case gui::shown::ok:
      if (!request.chosen.empty()) {
        target = request.chosen.front();
        return true;
      }
      [[fallthrough]];
    case gui::shown::cancelled:
      LastError = kErrorUserCancelled;
      NotePrinterError(LastError, "Print to File cancelled");
      return false;
    case gui::shown::unavailable:
      break;
  }
  JobLog("Print to File dialog skipped: " + why);
  NotePrinterError(LastError, "No file to print to");
  return false;
}

// The file a job that prints to a file writes: the output file name, else
// the one the user names in the "Print to File" dialog, which stays the
// job's output file.  False, with the reason, when no file is named.
bool zt_job::name_print_file() {
  if (!Settings.output_file_name.empty()) return true;
  LastError = kErrorPortOpen;
  std::string chosen;
  if (!ask_print_to_file(chosen)) return false;
  Settings.output_file_name = chosen;
  return true;
}

bool zt_job::open_port_or_file() {
  LastError = kErrorPortOpen;
  std::string target;
  bool expanded = false;
  if (PrintLevel == 2) {
    PrintLevel = 3;
    if (!name_print_file()) return false;
    target = Settings.output_file_name;
    expanded = Settings.output_file_name_final;
  } else if (Settings.print_to_file && !Settings.output_file_name.empty()) {
    target = Settings.output_file_name;
    expanded = Settings.output_file_name_final;
  } else {
    target = GetRawPortName();
  }
  if (target.empty()) {
    NotePrinterError(LastError, "The printer has no port that can be written directly" +
                                    std::string(DevNames && !DevNames->device.empty() ? " (" + DevNames->device + ")"
                                                                                       : std::string()));
    return false;
  }
  if (int rc = OpenRawOutputLogged(*this, target, expanded); rc != 0) {
    NotePrinterError(LastError, target + ": " + std::strerror(rc));
    return false;
  }
  // Serial lines get the job's line settings; other ports and files need none.
  if (RawOutput().is_serial()) {
    spool::SerialSettings s;
    s.baud = Settings.baud_rate;
    s.data_bits = Settings.data_bits;
    s.parity = Settings.parity == 1 ? 'O' : Settings.parity == 2 ? 'E' : 'N';
    s.stop_bits = Settings.stop_bits == 2 ? 2 : 1;
    s.rts_cts = false;
    s.xon_xoff = true;
    if (RawOutput().configure_serial(s) == 0)
      JobDebugLog(*this, "Opened raw print file: " + target + "|Baud rate set to " + std::to_string(s.baud) +
                             " (if applicable)");
    else
      JobDebugLog(*this, "Opened raw print file: " + target + "|Could NOT set baud rate");
  } else {
    JobDebugLog(*this, "Opened raw print file: " + target + "|Could NOT set baud rate");
    if (RawOutput().is_device() && Settings.debug) {
      std::string owners = FindPrintersOnPort(target, false);
      if (!owners.empty()) JobLog("Port is owned by printer: " + owners);
    }
  }
  OpenState = 1;
  LastError = 0;
  return true;
}

bool zt_job::open_device_context() {
  if (!GetPrinterSetup()) return false;
  if (PrintLevel == 1) {
    // No driver of this system takes data past its renderer: the low level
    // fails as with a driver without pass-through.
    LastError = kErrorNoPassThrough;
    return false;
  }
  if (no_printer_) {
    // No printer at all: the reason the set-up found is the error.
    if (LastError == 0) LastError = spool::kErrorSpoolerUnavailable;
    NotePrinterError(LastError, setup_error_.text);
    return false;
  }
  // The document the printer would get goes to a file: it is named before
  // anything is drawn, so that a cancelled dialog prints nothing.
  if (Settings.print_to_file && !name_print_file()) return false;
  DC = CreateJobDC(false);
  JobDebugLog(*this, "Opening printer: " + GetDeviceName());
  if (!DC && RevertToDefaultPrinter && !Settings.use_default_printer) {
    LastError = kErrorNoDC;
    JobLog(PrinterErrorText(kErrorNoDC) + ", reverting to default printer");
    JobDebugLog(*this, "Failed to open printer; reverting to default print setup");
    DevNames.reset();
    DevMode.reset();
    Settings.devmode.fill(0);
    Settings.use_default_printer = true;
    if (GetPrinterSetup() && !no_printer_) DC = CreateJobDC(false);
  }
  if (!DC) {
    JobDebugLog(*this, "Failed to open printer");
    return false;
  }
  LastError = 0;
  SetBkMode(DC, gdi::bk_mode::transparent);
  PageMetrics.dpi_x = GetDeviceCaps(DC, gdi::caps::logpixelsx);
  PageMetrics.dpi_y = GetDeviceCaps(DC, gdi::caps::logpixelsy);
  JobId = StartDocument();
  PageNumber = 1;
  if (JobId <= 0) {
    if (LastError == 0) LastError = kErrorNoDC;
    JobDebugLog(*this, "Unable to access printer: " + PrinterErrorText(LastError));
    DeleteDC(DC);
    DC = {};
    return false;
  }
  OpenState = 1;
  gdi::Point offset;
  if (Escape(DC, 13, {}, &offset) <= 0) offset = {};
  PageMetrics.offset_x = offset.x - PageShift.x;
  PageMetrics.offset_y = offset.y - PageShift.y;
  PageWidthDots = GetDeviceCaps(DC, gdi::caps::horzres);
  PageHeightDots = GetDeviceCaps(DC, gdi::caps::vertres);
  SetTextColor(DC, gdi::black);
  SetBkColor(DC, gdi::white);
  if (InputState != 0) PrintLevel = DetectedPrintLevel;
  return true;
}

// ---- raw output of print level 3 ----

std::string ExpandRawOutputName(const std::string& name) {
  if (name.find('%') == std::string::npos) return name;
  auto now = std::chrono::system_clock::now();
  std::string out;
  int seq_digits = 0;
  size_t seq_at = std::string::npos;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c != '%' || i + 1 >= name.size()) {
      out += c;
      continue;
    }
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i + 1])));
    size_t run = 1;
    while (i + 1 + run < name.size() &&
           std::toupper(static_cast<unsigned char>(name[i + 1 + run])) == letter)
      ++run;
    std::string_view run_text(name.data() + i + 1, run);
    if (letter == 'I') {
      seq_digits = static_cast<int>(run);
      seq_at = out.size();
    } else if (std::strchr("DEGHMNSTYZ", letter)) {
      out += shell::format_date_time(run_text, now);
    } else {
      out += '%';
      out += run_text;
    }
    i += run;
  }
  if (seq_at == std::string::npos) return out;
  // The first free sequence number; the search ends when the digits run out.
  uint64_t limit = 1;
  for (int d = 0; d < seq_digits && limit < 1000000000ULL; ++d) limit *= 10;
  std::string candidate;
  for (uint64_t n = 1; n < limit; ++n) {
    std::string num = std::to_string(n);
    if (static_cast<int>(num.size()) < seq_digits) num.insert(0, seq_digits - num.size(), '0');
    candidate = out.substr(0, seq_at) + num + out.substr(seq_at);
    // Claimed as every name the engine chooses is, so that runs at once
    // never get the same number.
    if (files::choose_name(candidate)) return candidate;
  }
  return candidate;
}

int OpenRawOutput(const std::string& name, bool expanded) {
  apply_printer_timeouts();
  if (spool::port_output_path(name) == "/dev/stdout") return RawOutput().open(name);
  const std::string patterned = ExpandRawOutputName(name);
  std::string path = shell::LocateOutputName(expanded ? patterned : shell::ExpandVariables(patterned), "", false);
  // Opening truncates: an output that is this run's own input would be lost
  // before it is read.
  if (std::string input = shell::InputReplacedBy(path); !input.empty()) {
    JobLog("Output " + path + " is the input " + input + " itself: it is not written over");
    return EEXIST;
  }
  const files::collision policy = files::collision_of(shell::CurrentProfile.profile.overwrite);
  // An earlier output of the run waiting for its mail under this name is
  // replaced, as its file would be without the mail.
  if (policy == files::collision::replace && shell::DropWaitingOutput(path))
    shell::WriteLog("Debug: Output waiting for " + path + " is replaced");
  return RawOutput().open(spool::port_device_path(path), policy);
}

int OpenRawOutputLogged(const zt_job& job, const std::string& name, bool expanded) {
  int rc = OpenRawOutput(name, expanded);
  if (rc != 0) {
    JobDebugLog(job, "Error on rawprint_open of " + name + ": " + std::to_string(rc));
    JobLog("Raw output could not be opened: " + name + ": " + std::strerror(rc));
  }
  return rc;
}

namespace {

// "Printer Busy", Retry or Cancel: true to go on trying.  A run that may
// show no dialog (quiet, no display), or whose dialog cannot be shown,
// gives up.
bool retry_busy_printer() {
  if (!shell::dialogs_allowed()) return false;
  std::string why;
  const gui::shown answer = gui::question_dialog("Tessara", "Printer Busy", "Retry", "Cancel", why);
  if (answer == gui::shown::unavailable) JobLog("Printer Busy could not be asked: " + why, true);
  return answer == gui::shown::ok;
}

}  // namespace

bool WriteRawOutput(const zt_job& job, std::string_view data) {
  // A busy device is retried for 10 seconds, the time starting again
  // whenever it takes some of the data; then the user is asked whether to
  // go on trying, and without a user the write fails.
  constexpr auto kBusyTime = std::chrono::seconds(10);
  auto deadline = std::chrono::steady_clock::now() + kBusyTime;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  for (;;) {
    size_t taken = 0;
    int rc = RawOutput().write(bytes, &taken);
    if (rc == 0) break;
    bytes = bytes.subspan(std::min(taken, bytes.size()));
    if (rc == EAGAIN || rc == EBUSY) {
      const auto now = std::chrono::steady_clock::now();
      if (taken > 0) deadline = now + kBusyTime;
      if (now < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (retry_busy_printer()) {
        deadline = std::chrono::steady_clock::now() + kBusyTime;
        continue;
      }
    }
    std::string why = std::strerror(rc);
    if (rc == ETIMEDOUT)
      why = "the printer took no data for " + std::to_string(data_timeout_seconds()) + " seconds (" + why + ")";
    else if (rc == EAGAIN || rc == EBUSY)
      why = "the printer stayed busy (" + why + ")";
    JobLog("Raw output write failed: " + why);
    return false;
  }
  if (job.Settings.flush_raw_print) RawOutput().flush();
  return true;
}

int CloseRawOutput(const zt_job* job) {
  if (!job) return RawOutput().close();
  // A file is left whole under its hidden name: it takes its name at the
  // job's end, when the job has not failed by then.
  files::output_file aside;
  const int rc = RawOutput().close(&aside);
  if (rc != 0 || !aside.is_set_aside()) return rc;
  RawOutput().set_file_name(aside.name());
  shell::HoldForJobEnd(aside, job, [](const std::string& name) { RawOutput().set_file_name(name); });
  return 0;
}

void AbandonRawOutput() { RawOutput().abandon(); }

}  // namespace tessara::job
