#include "library/library_state.h"

#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/input/charset.h"
#include "engine/input/image/scan_images.h"
#include "engine/input/pcl_commands.h"
#include "engine/job/job_outcome.h"
#include "engine/job/routes.h"
#include "engine/job/zt_job.h"
#include "library/marksense.h"
#include "engine/run/assembly.h"
#include "engine/run/job_options.h"
#include "engine/shell/config.h"
#include "engine/shell/confine.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/job_params.h"
#include "engine/shell/run_outcome.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

// The exit handler is set with this object's own handle, so that an unload
// takes it away with the object.
extern "C" {
extern void* __dso_handle;
int __cxa_atexit(void (*end)(void*), void* object, void* dso) noexcept;
}

namespace tessara::library {

namespace {

bool initialized = false;

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && shell::to_lower(text.substr(0, prefix.size())) == prefix;
}
std::string debug_text;
bool header_collected = false;

void log_display_hook(const std::string& text) {
  const bool debug = shell::ProgramDefaults.general.debug;
  if (!debug && starts_with_nocase(text, "debug: ")) return;
  if (!header_collected && shell::ProgramDefaults.general.logging) {
    header_collected = true;
    CollectDebugText(shell::LogHeaderVersion + ", build " + shell::program_info().version_text);
  }
  CollectDebugText(text);
}

// LibraryLogHook: engine messages reach the log as debug lines.
void library_log_hook(const std::string& message, bool once) {
  std::string m = message;
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  shell::WriteLog("Debug: " + m, once);
}

// All of these are trivially destroyed: they still hold when exit() runs.
constinit std::atomic<bool> ended{false};
using static_ends = void (*)();
constinit static_ends static_ends_runner = nullptr;
// The calls of the library this thread is inside.
constinit thread_local int calls_on_this_thread = 0;
// How long the end waits for a call running in another thread.
constexpr std::chrono::seconds kEndWaitsForACall{60};

bool handler_set = false;
unsigned long long loads_seen = 0;

// How many objects the process has loaded so far.
unsigned long long objects_loaded() {
  unsigned long long adds = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<unsigned long long*>(out) = info->dlpi_adds;
        return 1;
      },
      &adds);
  return adds;
}

// Exit handlers run newest first: the library's is set again after any
// library loaded since, whose own handlers would otherwise run first.
void keep_exit_handler_newest() {
  if (!initialized) return;
  const unsigned long long loads = objects_loaded();
  if (handler_set && loads == loads_seen) return;
  if (::__cxa_atexit(&EndLibraryAtExit, nullptr, &__dso_handle) != 0) return;
  handler_set = true;
  loads_seen = loads;
}

// A child forked after the library started shares the parent's open job
// (and its output file): its end, or its calls, would write or print that
// job a second time.  The job is the parent's alone; in the child the
// library is ended, untouched.
void end_in_forked_child() {
  if (initialized) ended = true;
}

// quick_exit() runs no exit handler but these: the open job is ended there
// as at exit.  An unload takes this handler away with the object.
void end_library_at_quick_exit() { EndLibraryAtExit(nullptr); }

void* end_library_thread(void*) {
  EndLibrary();
  return nullptr;
}

}  // namespace

extern "C" void EndLibraryAtExit(void*) {
  if (LibraryEnded()) return;
  if (calls_on_this_thread > 0) {
    // exit() from inside a call (a callback of the host's): that call never
    // returns, so the job it works on cannot be ended whole.  The library
    // closes, and nothing it holds is touched.
    ended = true;
    return;
  }
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, &end_library_thread, nullptr) == 0)
    ::pthread_join(thread, nullptr);
  else
    EndLibrary();
}

void SetStaticEndsRunner(void (*run)()) { static_ends_runner = run; }

bool LibraryEnded() { return ended.load(std::memory_order_acquire); }

void EndLibrary() {
  if (ended.exchange(true)) return;
  std::recursive_timed_mutex& lock = ApiMutex();
  if (!lock.try_lock_for(kEndWaitsForACall)) {
    // A call that never returns: what the library holds stays as it is.
    static constexpr char kNote[] = "ZTDLL: a call still running kept the open job from being ended\n";
    (void)!::write(STDERR_FILENO, kNote, sizeof kNote - 1);
    return;
  }
  if (initialized) {
    // Ends the job once: what is pending is written, nothing is ended
    // twice, and a job with nothing in it leaves every file as it is.
    library_state& s = state();
    try {
      // A received job's end is judged as its calls were.
      std::optional<shell::received_job_marker> mark = shell::ReceivedJobMarkOf({});
      if (!mark && s.current_job && JobHoldsWork(*s.current_job)) mark = s.job_mark;
      const shell::ReceivedJobScope received(mark, s.output);
      if (s.current_job) EndLibraryJob(*s.current_job, true);
    } catch (const std::exception& e) {
      LibraryLog(std::string("ZTDLL error: ") + e.what());
    } catch (...) {
      LibraryLog("ZTDLL error");
    }
    if (s.current_job && s.current_job != &job::DefaultJob()) job::DestroyJob(s.current_job);
    s.current_job = &job::DefaultJob();
    job::CurrentJob = s.current_job;
    shell::SetLogDisplayHook(nullptr);
    job::SetJobLogHook(nullptr);
    initialized = false;
  }
  if (static_ends_runner) static_ends_runner();
  // A call that waited for the lock finds the library ended as it gets it.
  lock.unlock();
}

library_state& state() {
  static library_state& s = *new library_state;
  return s;
}

const std::string& LibraryDebugText() { return debug_text; }

std::recursive_timed_mutex& ApiMutex() {
  static std::recursive_timed_mutex& m = *new std::recursive_timed_mutex;
  return m;
}

api_call::api_call() {
  ApiMutex().lock();
  ++calls_on_this_thread;
}

api_call::~api_call() {
  --calls_on_this_thread;
  if (!LibraryEnded()) keep_exit_handler_newest();
  ApiMutex().unlock();
}

bool JobHoldsWork(const job::zt_job& job) {
  if (job.OpenState == 2 || (job.OpenState != 0 && job.PageNumber > 1)) return true;
  if (job.InputState == 2 || job.Translator || job.PageLanguage || job.Markup || job.JudgingInput()) return true;
  if (job.InputState == 1)
    for (int32_t i = 0; i <= job.LookaheadLast && i < int32_t(job.LookaheadLines.size()); ++i)
      if (!job.LookaheadLines[size_t(i)].empty()) return true;
  return false;
}

void DiscardJob(job::zt_job& job) {
  job.CancelJob(false);
  if (job.InputState != 0) job.EndLookahead();
  // Nothing is open or held any more: this only clears the job's state.
  job.EndJob(true);
}

void ApplyOverlayOnce(job::zt_job& job) {
  if (job.InputState != 0) return;
  if (!job.WriteData({}, 3, 0, true) || state().overlay.empty()) return;
  // The remembered overlay is judged when a call uses it: a received one's
  // fetches nothing, however the call came to be a received one's.
  for (const std::string& name : shell::split_comma_list(state().overlay))
    if (!ReceivedCallMayFetch(name, "Overlay")) return;
  job.SetOverlays(state().overlay, true);
}

namespace {

// Text finds its printer open before its first line reaches the analysis:
// opened late, in the middle of the analysis of the first lines, the
// printer's set-up came after the markup had read its header, and a cut of
// those lines inside a tag drew lines over each other.  `data` is the piece
// coming next (none when the input ends).  PostScript, PDF
// and page languages open their own output as they are found; nor does a
// start open it while its sender's lead (PJL going on) or its first line
// is still to come, unless the input ends with it.  A text start held only
// for a PDF header that may stand on a later line opens it: turned into
// PDF after all, the job's Ghostscript leaves the document begun unwritten.
bool OpenPrinterBeforeText(job::zt_job& job, std::string_view data, bool input_ends) {
  if (job.OpenState != 0 || job.InputState == 2 || !job.ProcessText || job.TranslatingPCL || job.PageLanguage)
    return true;
  if (!input_ends && !job.StartLeadMayBeDecidedWith(data)) return true;
  const std::string start = job.StartJudgedWith(data);
  if (start.empty() || (!input_ends && job::LeadReach(start) > start.size()) || job::OpensAsGhostscriptInput(start))
    return true;
  if (job.OpenPrinter()) return true;
  job::ReportPrinterError(job.LastError);
  return false;
}

}  // namespace

int EndLibraryJob(job::zt_job& job, bool release, int* detail) {
  if (detail) *detail = 0;
  if (state().failed_input_job == &job) {
    state().failed_input_job = nullptr;
    DiscardJob(job);
    return 0;
  }
  if (JobHoldsWork(job)) {
    // A start still held is judged as the job ends: text in it finds its
    // printer open, as it would had it come in more pieces.
    if (job.JudgingInput() && !OpenPrinterBeforeText(job, {}, true)) {
      DiscardJob(job);
      return 0;
    }
    return job::EndJobOutcome(job, release, detail) == job::job_end::written ? -1 : 0;
  }
  DiscardJob(job);
  return -1;
}

bool AnswerFromOutcome(const std::function<bool()>& call) {
  shell::outcome_scope scope;
  if (!call()) scope.outcome().add_failure(shell::exit_print_failed, "library call");
  return shell::DecideOutcome(scope.outcome()).succeeded;
}

void CollectDebugText(std::string_view text) {
  std::string line(text);
  // The log writer hands multi-line messages with "\n" between the lines.
  for (size_t at = 0; (at = line.find('\n', at)) != std::string::npos; ++at)
    if (at == 0 || line[at - 1] != '\r') line.insert(at++, "\r");
  debug_text += line;
  debug_text += "\r\n";
  if (debug_text.size() > kLibraryDebugTextLimit) {
    size_t cut = debug_text.size() - kLibraryDebugTextLimit;
    size_t line_start = debug_text.find("\r\n", cut);
    cut = line_start == std::string::npos ? cut : line_start + 2;
    debug_text.erase(0, cut);
  }
}

int32_t CopyOut(const std::string& text, char* buffer, int32_t size) {
  const int64_t needed = static_cast<int64_t>(text.size()) + 1;
  if (needed > INT32_MAX) return -1;
  if (buffer == nullptr || size <= 0) return static_cast<int32_t>(needed);
  if (size < needed) return -1;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return static_cast<int32_t>(needed);
}

int EncodingInJob(const job::zt_job& job, int encoding) {
  if (job.InputState == 0 || encoding == input::kind_unchanged || job.InputEncoding == input::kind_unchanged)
    return encoding;
  return job.InputEncoding;
}

std::string InJobEncoding(const job::zt_job& job, std::string_view text, int encoding) {
  if (EncodingInJob(job, encoding) == encoding) return std::string(text);
  return input::ConvertTextEncoding(text, encoding, job.InputEncoding);
}

bool WriteJobInput(job::zt_job& job, std::string_view data, int encoding) {
  // What follows a failed piece is the rest of the same input: printed, it
  // would be a job of its own made of the failed one's remains.
  if (state().failed_input_job == &job) return false;
  if (data.empty()) return true;
  // A failed piece fails the job to its end, whose answer says so: its
  // output not opened, or the piece not written.
  auto failed = [&] {
    // A job stopped after the last page asked for has not failed.
    if (&job == state().current_job && job.PageNumber <= job::GivenPageRange(shell::CommandParameters).last)
      state().failed_input_job = &job;
    return false;
  };
  if (!OpenPrinterBeforeText(job, data, false)) return failed();
  // PostScript, PDF and an EPS behind its DOS header are known by their
  // bytes as they came: they reach Ghostscript or the printer unconverted.
  // So do the bytes of a start the job still judges (a sender's PJL going
  // on): what follows them is judged on them as they came.
  const bool judging = job.JudgingInput() || (job.JudgesNextPiece() && job::JudgementReach(data) > data.size());
  const bool ghostscript = job.HoldsNoInput() ? job::OpensAsGhostscriptInput(data) : job.GhostscriptStream();
  // So is PCL, from the piece that shows it on (its raster bytes are no
  // text), and another printer language PJL chose.
  const bool as_came =
      judging || ghostscript || job.TranslatingPCL || job.PageLanguage ||
      (pcl::HoldsPrinterEscape(data) && !job.ReadsAsMarkup(data));
  // Text converted to the job's encoding is handed on as in that encoding:
  // a start the job holds is read in the encoding each piece says it is in.
  if (as_came ? job.WriteData(data, encoding, 0, true)
              : job.WriteData(InJobEncoding(job, data, encoding), EncodingInJob(job, encoding), 0, true))
    return true;
  return failed();
}

bool TextStillAhead(const job::zt_job& job) {
  return job.JudgingInput() || (job.InputState == 1 && !job.HoldsNoInput() && !job.PageLanguage &&
                                !job.TranslatingPCL && !job.GhostscriptStream());
}

size_t Utf8PieceEnd(std::string_view rest, size_t limit) {
  if (rest.size() <= limit) return rest.size();
  size_t end = limit;
  for (int back = 0; back < 3 && end > 1 && (static_cast<uint8_t>(rest[end]) & 0xC0) == 0x80; ++back) --end;
  return (static_cast<uint8_t>(rest[end]) & 0xC0) == 0x80 ? limit : end;
}

void LibraryLog(const std::string& text) { shell::WriteLog(text); }

namespace {

std::optional<shell::received_job_marker> mark_of_call(std::vector<std::string> files, bool applies_overlay) {
  library_state& s = state();
  if (applies_overlay && !s.overlay.empty())
    for (const std::string& name : shell::split_comma_list(s.overlay)) files.push_back(name.substr(0, name.find('?')));
  if (auto mark = shell::ReceivedJobMarkOf(files)) return mark;
  // The open job a received call started is still the received one's.
  if (s.job_mark && s.current_job && JobHoldsWork(*s.current_job)) return s.job_mark;
  return std::nullopt;
}

}  // namespace

received_call::received_call(const std::vector<std::string>& files, bool applies_overlay)
    : mark_(mark_of_call(files, applies_overlay)), scope_(mark_, state().output) {}

received_call::~received_call() {
  library_state& s = state();
  if (!s.current_job || !JobHoldsWork(*s.current_job))
    s.job_mark.reset();
  else if (mark_)
    s.job_mark = mark_;
}

std::string RefusedInputOfReceivedCall(const std::string& name) {
  if (!shell::CommandParameters.from_outside) return {};
  std::string why;
  if (name.find("://") != std::string::npos)
    why = shell::ReceivedJobMay(shell::capability::fetch_url).why;
  else if (!name.empty() && shell::IsEngineNamedFile(name))
    why = "one of the engine's own files";
  if (!why.empty()) {
    shell::WriteLog("Input refused for a job from outside the machine: " + shell::MakePrintable(name) + ": " + why);
    shell::set_failure_reason("Input refused for a job from outside the machine");
  }
  return why;
}

input_folder::input_folder(const std::string& file) {
  if (!shell::CommandParameters.from_outside) return;
  saved_ = shell::FileName;
  set_ = true;
  // A call with no file of its own (its text, standard input, a URL) has
  // no folder: its markup reads nothing, as a received run reads nothing
  // for standard input.
  shell::FileName.clear();
  if (file.empty() || file.find("://") != std::string::npos) return;
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(file, ec);
  if (!ec) shell::FileName = path.lexically_normal().string();
}

input_folder::~input_folder() {
  if (set_) shell::FileName = saved_;
}

std::vector<std::string> DocumentFiles(std::string_view text) {
  std::vector<std::string> files;
  for (const auto& [key, value] : SplitItems(text))
    if (key == "mainurl" || key == "initfile" || key == "overlay") {
      const std::string& name = value;
      files.push_back(shell::LocalSourceName(name));
    }
  return files;
}

std::vector<std::string> EmailAttachments(std::string_view text) {
  std::vector<std::string> files;
  for (const auto& [key, value] : SplitItems(text))
    if (key == "emailattachments")
      for (std::string& name : shell::split_comma_list(value)) files.push_back(std::move(name));
  return files;
}

bool ReceivedCallMayFetch(const std::string& name, std::string_view what) {
  if (name.find("://") == std::string::npos) return true;
  return shell::ReceivedJobMayOrSay(shell::capability::fetch_url, std::string(what) + " " + shell::MakePrintable(name));
}

void InitializeLibrary() {
  if (initialized || LibraryEnded()) return;
  initialized = true;
  auto& info = shell::program_info();
  info.title = "Tessara";
  info.major_version = "3";
  info.short_name = "ZTDLL";
  shell::LogHeaderVersion = "ZTDLL version 3.3";
  shell::LogHeaderNotice = "ztdll.dll";
  shell::LoadConfiguration();
  shell::RemoveLeftoversOfEndedRuns();
  info.version_text = shell::GetFileVersionText();
  shell::ResetProfile();
  if (std::error_code ec; std::filesystem::exists(shell::MasterProfileFile, ec)) shell::LoadProfile(shell::MasterProfileFile, false);
  run::install_parts();
  job::DefaultJob().Parts = &run::assembly();
  state().current_job = &job::DefaultJob();
  job::CurrentJob = state().current_job;
  state().page_counts.clear();
  // What the settings say already reaches the debug text.
  shell::SetLogDisplayHook(&log_display_hook);
  job::SetJobLogHook(&library_log_hook);
  ApplyLibrarySettings();
  image::SetScanPageHook(&ScanMarkSense);
  static const bool fork_handler_set = ::pthread_atfork(nullptr, nullptr, &end_in_forked_child) == 0;
  static const bool quick_exit_handler_set = std::at_quick_exit(&end_library_at_quick_exit) == 0;
  (void)fork_handler_set;
  (void)quick_exit_handler_set;
  keep_exit_handler_newest();
}


int ApplyLibrarySettings() {
  // The library never names an output file of its own: "printtofile" in
  // its profile would print to a file without a name.
  shell::PrintToName.clear();
  job::ApplyJobOptions();
  auto& p = shell::CommandParameters;
  if (p.print_to_file && p.output_file_name.empty()) {
    p.print_to_file = false;
    LibraryLog("printtofile is set but the library names no output file: printing to the printer");
  }
  if (job::CurrentJob && job::CurrentJob != state().current_job) {
    if (state().current_job && state().current_job != &job::DefaultJob()) job::DestroyJob(state().current_job);
    state().current_job = job::CurrentJob;
  }
  if (!shell::CurrentProfile.print.print_name.empty() &&
      shell::to_lower(shell::CurrentProfile.print.print_name) != "default") {
    std::string name = MatchPrinterName(shell::CurrentProfile.print.print_name);
    if (shell::to_lower(name).rfind("winspool,", 0) != 0) name = "," + name;
    p.printer = name.substr(0, 99);
    p.use_default_printer = false;
  }
  return 1;
}

std::vector<std::string> ListPrinterNames() { return job::EnumPrinterNames(); }

std::string MatchPrinterName(std::string_view name) {
  std::string rest(name);
  if (!rest.empty() && rest.front() == ',')
    rest.erase(0, 1);
  else if (starts_with_nocase(rest, "winspool,"))
    rest.erase(0, 9);
  const auto printers = ListPrinterNames();
  const std::string lower = shell::to_lower(rest);
  for (const auto& p : printers)
    if (shell::to_lower(p) == lower) return p;
  if (const size_t star = rest.find('*'); star != std::string::npos) {
    const std::string prefix = shell::to_lower(rest.substr(0, star));
    for (const auto& p : printers)
      if (shell::to_lower(p).rfind(prefix, 0) == 0) return p;
  }
  return std::string(name);
}

std::vector<std::pair<std::string, std::string>> SplitItems(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> items;
  size_t at = text.find('?');
  while (at != std::string_view::npos) {
    const size_t next = text.find('?', at + 1);
    std::string_view item = text.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    at = next;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    std::string key(item.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    if (key.size() > 255) key.resize(255);
    if (value.size() > 255) value.resize(255);
    items.emplace_back(shell::to_lower(key), value);
  }
  return items;
}

bool ItemFlag(std::string_view value) {
  const std::string v = shell::to_lower(value);
  return !(v == "off" || v == "false");
}

}  // namespace tessara::library
