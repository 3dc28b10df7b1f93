#include "library/library_state.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/input/charset.h"
#include "engine/input/image/scan_images.h"
#include "engine/job/job_outcome.h"
#include "engine/job/zt_job.h"
#include "library/marksense.h"
#include "engine/run/assembly.h"
#include "engine/run/job_options.h"
#include "engine/shell/config.h"
#include "engine/shell/job_params.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::library {
namespace {
std::atomic<unsigned> exit_registrations{0};
}  // namespace
}  // namespace tessara::library

// Every static of the library's code, and every atexit of it, registers its
// end here: counted, then handed on to the C library's own.
extern "C" [[gnu::visibility("hidden")]] int __cxa_atexit(void (*end)(void*), void* object, void* dso) noexcept {
  using registrar = int (*)(void (*)(void*), void*, void*);
  static const registrar next = reinterpret_cast<registrar>(::dlsym(RTLD_NEXT, "__cxa_atexit"));
  ++tessara::library::exit_registrations;
  return next ? next(end, object, dso) : -1;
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

void finalize_at_exit() { FinalizeLibrary(); }

// exit() ends the calling thread's thread-local objects before it runs any
// exit handler or static destructor.  The engine's statics made after the
// library's exit handler was set (a later job's) are destroyed before that
// handler runs; a job still open then would be ended over them.  Ended
// from here, it finds them all still there.
struct end_at_exit {
  ~end_at_exit() { FinalizeLibrary(); }
};

// Only on the main thread: another thread's objects go when that thread
// ends, which is no end of the library.
void arm_end_at_exit() {
  if (::gettid() != ::getpid()) return;
  thread_local end_at_exit armed;
  (void)&armed;
}

// Armed as the library is loaded, too: a host that prints only from other
// threads still exits through its main thread, and a job one of them left
// open is then ended before anything it needs is gone.
bool armed_at_load = false;
[[gnu::constructor]] void arm_end_at_exit_at_load() {
  arm_end_at_exit();
  armed_at_load = ::gettid() == ::getpid();
}

// A host that loads the library from another thread leaves the main thread
// unarmed: there the exit handler is kept the newest one, set again after
// any of the library's own statics was made (each registers its end with
// __cxa_atexit, counted above), so that it still runs before they go.
unsigned registrations_seen = 0;
bool handler_set = false;

void keep_exit_handler_newest() {
  if (armed_at_load || !initialized) return;
  const unsigned now = exit_registrations.load();
  if (handler_set && now == registrations_seen) return;
  std::atexit(&finalize_at_exit);
  handler_set = true;
  registrations_seen = exit_registrations.load();
}

}  // namespace

library_state& state() {
  static library_state s;
  return s;
}

const std::string& LibraryDebugText() { return debug_text; }

std::recursive_mutex& ApiMutex() {
  static std::recursive_mutex m;
  return m;
}

bool JobHoldsWork(const job::zt_job& job) {
  if (job.OpenState == 2 || (job.OpenState != 0 && job.PageNumber > 1)) return true;
  if (job.InputState == 2 || job.Translator || job.PageLanguage || job.Markup) return true;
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

int EndLibraryJob(job::zt_job& job, bool release, int* detail) {
  if (detail) *detail = 0;
  if (JobHoldsWork(job)) return job::EndJobOutcome(job, release, detail) == job::job_end::written ? -1 : 0;
  DiscardJob(job);
  return -1;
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

std::string InJobEncoding(const job::zt_job& job, std::string_view text, int encoding) {
  if (job.InputState == 0 || encoding == job.InputEncoding || encoding == input::kind_unchanged ||
      job.InputEncoding == input::kind_unchanged)
    return std::string(text);
  return input::ConvertTextEncoding(text, encoding, job.InputEncoding);
}

size_t Utf8PieceEnd(std::string_view rest, size_t limit) {
  if (rest.size() <= limit) return rest.size();
  size_t end = limit;
  for (int back = 0; back < 3 && end > 1 && (static_cast<uint8_t>(rest[end]) & 0xC0) == 0x80; ++back) --end;
  return (static_cast<uint8_t>(rest[end]) & 0xC0) == 0x80 ? limit : end;
}

void LibraryLog(const std::string& text) { shell::WriteLog(text); }

void InitializeLibrary() {
  arm_end_at_exit();
  if (initialized) return;
  initialized = true;
  // Whatever exists when the exit handler is registered outlives it: the
  // default job and the table must still be there when the job is ended.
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
  handler_set = false;
  keep_exit_handler_newest();
  if (armed_at_load) std::atexit(&finalize_at_exit);
}

void KeepExitHandlerNewest() {
  std::lock_guard lock(ApiMutex());
  keep_exit_handler_newest();
}

void FinalizeLibrary() {
  std::lock_guard lock(ApiMutex());
  if (!initialized) return;
  // Ends the job once: what is pending is written, nothing is ended twice,
  // and a job with nothing in it leaves every file as it is.
  library_state& s = state();
  if (s.current_job) EndLibraryJob(*s.current_job, true);
  if (s.current_job && s.current_job != &job::DefaultJob()) job::DestroyJob(s.current_job);
  s.current_job = &job::DefaultJob();
  job::CurrentJob = s.current_job;
  shell::SetLogDisplayHook(nullptr);
  job::SetJobLogHook(nullptr);
  initialized = false;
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
