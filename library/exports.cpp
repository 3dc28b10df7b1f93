// The zt_ exports: C functions over the engine's job, for programs that
// load libztdll.so.  No exception leaves an export.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/input/charset.h"
#include "engine/job/job_outcome.h"
#include "engine/job/zt_job.h"
#include "engine/run/assembly.h"
#include "engine/shell/config.h"
#include "engine/shell/job_params.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "library/file_printing.h"
#include "library/library_state.h"
#include "library/ztdll.h"
#include "platform/spool/cups_printer.h"

using namespace tessara;
using library::ApplyOverlayOnce;
using library::state;

namespace {

std::string text_of(const char* data, int32_t length) {
  if (data == nullptr || length <= 0) return {};
  return std::string(data, static_cast<size_t>(length));
}
std::string text_of(const char* data) { return data ? std::string(data) : std::string(); }

job::zt_job& current() {
  library::InitializeLibrary();
  return *state().current_job;
}

// What a call is given: the files and URLs it names, and whether it applies
// the remembered overlay; the call is a received job's when the
// environment or the mark on any of them says so (received_call).
struct given {
  given(std::vector<std::string> f = {}, bool o = false, std::string p = {})
      : files(std::move(f)), overlay(o), printed(std::move(p)) {}
  std::vector<std::string> files;
  bool overlay = false;
  std::string printed;  // a file zt_print_file prints: all it reads count
};

// Runs an export body; an exception becomes the given result and a log line.
// Every export holds the library's lock: calls from several threads wait
// for one another instead of sharing the job half-way.  Once the library
// has ended (the process exits) every call fails and touches nothing.
template <typename R, typename F>
R guarded(R failed, const given& what, F&& body) {
  if (library::LibraryEnded()) return failed;
  library::api_call call;
  if (library::LibraryEnded()) return failed;
  try {
    library::InitializeLibrary();
    std::vector<std::string> files = what.files;
    if (!what.printed.empty())
      for (std::string& input : library::InputsOfFile(what.printed)) files.push_back(std::move(input));
    const library::received_call received(files, what.overlay);
    return body();
  } catch (const std::exception& e) {
    library::LibraryLog(std::string("ZTDLL error: ") + e.what());
  } catch (...) {
    library::LibraryLog("ZTDLL error");
  }
  return failed;
}
template <typename R, typename F>
R guarded(R failed, F&& body) {
  return guarded(failed, given{}, std::forward<F>(body));
}
template <typename F>
void guarded_void(F&& body) {
  guarded(0, [&] {
    body();
    return 0;
  });
}
template <typename F>
void guarded_void(const given& what, F&& body) {
  guarded(0, what, [&] {
    body();
    return 0;
  });
}

// The engine's encoding kind of an argument type.
int encoding_of(int32_t type) {
  switch (type) {
    case 1: return 1;
    case 2: return 4;
    case 3: return 3;
    default: return 0;
  }
}

// A question about the output opens the job only for the time of the
// answer: a job that was idle is dropped again, so the next end of the job
// (a flush, unload) finds nothing to write over a finished file.
class query_scope {
 public:
  explicit query_scope(job::zt_job& job) : job_(job), idle_(job.OpenState == 0 && job.InputState == 0) {}
  ~query_scope() {
    if (idle_ && (job_.OpenState != 0 || job_.InputState != 0)) library::DiscardJob(job_);
  }
  query_scope(const query_scope&) = delete;
  query_scope& operator=(const query_scope&) = delete;

 private:
  job::zt_job& job_;
  bool idle_;
};

bool past_last_page(const job::zt_job& job) {
  return job.PageNumber > job::GivenPageRange(shell::CommandParameters).last;
}

// The file an output target names ("PDF://o.pdf?x" -> "o.pdf").
std::string output_file_of(std::string_view target) {
  const size_t at = target.find("://");
  std::string_view file = at == std::string_view::npos ? target : target.substr(at + 3);
  return std::string(file.substr(0, file.find('?')));
}

std::string scheme_of(std::string_view target) {
  const size_t at = target.find("://");
  return at == std::string_view::npos ? std::string() : shell::to_lower(target.substr(0, at));
}

}  // namespace

extern "C" {

int32_t zt_get_page_counts(char* buffer, int32_t size) {
  return guarded(-1, [&] {
    std::string text;
    for (int32_t n : state().page_counts) text += (text.empty() ? "" : ",") + std::to_string(n);
    return library::CopyOut(text, buffer, size);
  });
}

int32_t zt_get_debug(char* buffer, int32_t size) {
  return guarded(-1, [&] { return library::CopyOut(library::LibraryDebugText(), buffer, size); });
}

int32_t zt_extended_result(int32_t selector) {
  return guarded(-1, [&] {
    if (selector != 1) return -1;
    return std::max<int32_t>(1, static_cast<int32_t>(state().page_counts.size()));
  });
}

int32_t zt_get_version(char* buffer, int32_t size) {
  return guarded(-1, [&] { return library::CopyOut("3.3", buffer, size); });
}

int32_t zt_get_printer(char* buffer, int32_t size) {
  return guarded(-1, [&] { return library::CopyOut(library::JobPrinterName(current()), buffer, size); });
}

void zt_set_debug(int32_t level) {
  guarded_void([&] {
    shell::CommandParameters.debug = level != 0;
    shell::ProgramDefaults.general.debug = level != 0;
  });
}

void zt_set_logging(const char* file_name, int32_t length) {
  const std::string given_name = text_of(file_name, length);
  guarded_void(given{{given_name}}, [&] {
    std::string name = given_name;
    if (!name.empty()) shell::LogFile = name;
    shell::ProgramDefaults.general.logging = true;
    shell::CurrentProfile.print.logging = true;
    shell::CommandParameters.debug = true;
    // The first line written carries the log's header.
    shell::WriteLog("Logging to " + shell::LogFile);
  });
}

void zt_set_program_title(const char* text, int32_t length) {
  guarded_void([&] { shell::program_info().title = text_of(text, length); });
}

int32_t zt_set_output(const char* target_text, int32_t length) {
  const std::string target = text_of(target_text, length);
  return guarded(0, given{{output_file_of(target)}}, [&] {
    state().output = target;
    job::zt_job* old = state().current_job;
    if (old != &job::DefaultJob()) {
      // What the replaced job holds is written before it goes.
      library::EndLibraryJob(*old, true);
      job::DestroyJob(old);
      state().current_job = &job::DefaultJob();
      job::CurrentJob = state().current_job;
    }
    if (target.empty()) return 1;
    const std::string scheme = scheme_of(target);
    if (scheme != "pdf" && scheme != "emf" && scheme != "tif" && scheme != "fax32") return 0;
    const job::translators& parts = *job::DefaultJob().Parts;
    if (!parts.find_output(scheme)) {
      library::LibraryLog(shell::to_upper(scheme) + ":// output is not available in this build");
      return 0;
    }
    job::zt_job* made = job::CreateJobForPrintTo(target, parts);
    if (!made || made == &job::DefaultJob()) return 0;
    state().current_job = made;
    job::CurrentJob = made;
    return 1;
  });
}

void zt_set_printer(const char* name) {
  guarded_void([&] {
    std::string matched = library::MatchPrinterName(text_of(name));
    std::string text = "," + matched;
    if (text.size() > 100) text.resize(100);
    shell::CommandParameters.printer = text;
    shell::CommandParameters.use_default_printer = false;
  });
}

int32_t zt_configure_printer(int32_t flag) {
  return guarded(0, [&] {
    (void)flag;
    return current().ChoosePrinter() ? 1 : 0;
  });
}

int32_t zt_flush(void) {
  return guarded(0, [&] {
    return library::AnswerFromOutcome([&] { return library::EndLibraryJob(current(), true) == -1; }) ? -1 : 0;
  });
}

int32_t zt_eject_page(void) {
  return guarded(0, [&] {
    job::zt_job& job = current();
    // No job, no page to end: an eject starts no document of its own.
    if (!library::JobHoldsWork(job)) return 1;
    // Text still read ahead (or held while its start is judged) is on no
    // page yet: the eject follows it, as a form feed in the text does.
    if (library::TextStillAhead(job)) return library::WriteJobInput(job, "\f", 3) ? 1 : 0;
    return job.FinishPage(true) ? 1 : 0;
  });
}

int32_t zt_device_caps(int32_t index) {
  return guarded(0, [&] {
    job::zt_job& job = current();
    query_scope query(job);
    if (job.OpenState == 0 && !job.OpenPrinter()) return 0;
    return job.GetDeviceCaps(job.DC, index);
  });
}

int32_t zt_set_preview(int32_t flag) {
  return guarded(flag, [&] {
    shell::CommandParameters.preview = flag != 0 && !shell::ProgramDefaults.general.quiet;
    return flag;
  });
}

void zt_set_orientation(int32_t value) {
  guarded_void([&] {
    job::zt_job& job = current();
    job.PageOrientation = value == 1 ? 1 : -1;
    if (value == 0) shell::CommandParameters.orientation = 1;
    if (value == 1) shell::CommandParameters.orientation = 2;
  });
}

void zt_set_font(const char* face) {
  guarded_void([&] {
    std::string name = text_of(face);
    if (name.size() > 80) name.resize(80);
    shell::CommandParameters.font_face = name;
    current().FaceName = name;
  });
}

void zt_set_copies(int32_t copies) {
  guarded_void([&] { shell::CommandParameters.copies = copies; });
}
void zt_set_first_page(int32_t page) {
  guarded_void([&] { shell::CommandParameters.first_page = page; });
}
void zt_set_last_page(int32_t page) {
  guarded_void([&] { shell::CommandParameters.last_page = page; });
}

int32_t zt_translate_pcl(int32_t flag) {
  return guarded(flag, [&] {
    shell::CommandParameters.translate_pcl = flag != 0 ? 1 : 0;
    return flag;
  });
}
int32_t zt_set_autotab(int32_t flag) {
  return guarded(flag, [&] {
    shell::CommandParameters.auto_tab = flag != 0;
    return flag;
  });
}
int32_t zt_set_nicemargins(int32_t flag) {
  return guarded(flag, [&] {
    shell::CommandParameters.nice_margins = flag != 0;
    return flag;
  });
}

void zt_set_html_base(const char* text) {
  std::string base = text_of(text);
  if (base.size() > 255) base.resize(255);
  guarded_void(given{{base}}, [&] {
    // Markup of a received job's reads nothing through a URL.
    if (!library::ReceivedCallMayFetch(base, "Base")) return;
    state().html_base = base;
    // Relative names of markup resolve against the input's folder.
    if (!base.empty()) shell::FileName = base.back() == '/' ? base : base + "/";
  });
}

void zt_image_filter(const char* text, int32_t length) {
  guarded_void([&] { shell::CurrentProfile.profile.imagefilter = text_of(text, length); });
}

void zt_set_overlay(const char* file_name) {
  const std::string name = text_of(file_name);
  guarded_void(given{{name}}, [&] {
    if (!library::ReceivedCallMayFetch(name, "Overlay")) return;
    state().overlay = name;
    if (!state().overlay.empty()) current().SetOverlays(state().overlay, true);
  });
}

int32_t zt_print_text(const char* data, int32_t length, int32_t type) {
  return guarded(0, given{{}, true}, [&] {
    if (length <= 0 || data == nullptr) return 1;
    const library::input_folder no_folder{std::string()};
    job::zt_job& job = current();
    ApplyOverlayOnce(job);
    std::string_view rest(data, static_cast<size_t>(length));
    const int encoding = encoding_of(type);
    while (!rest.empty()) {
      const size_t n = library::Utf8PieceEnd(rest, 255);
      if (!library::WriteJobInput(job, rest.substr(0, n), encoding))
        return past_last_page(job) ? 1 : 0;
      rest.remove_prefix(n);
    }
    return 1;
  });
}

int32_t zt_print_text_w(const uint16_t* text, int32_t count) {
  return guarded(0, given{{}, true}, [&] {
    if (count <= 0 || text == nullptr) return 1;
    const library::input_folder no_folder{std::string()};
    job::zt_job& job = current();
    ApplyOverlayOnce(job);
    const std::string utf8 =
        input::WideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), static_cast<size_t>(count)));
    if (!library::WriteJobInput(job, utf8, 3)) return past_last_page(job) ? 1 : 0;
    return 1;
  });
}

int32_t zt_measure_text_w(const uint16_t* text, int32_t count) {
  return guarded(0, [&] {
    job::zt_job& job = current();
    if (count <= 0 || text == nullptr) return 0;
    query_scope query(job);
    if (!job.ReadyToDraw()) return 0;
    return job.alt_GetTextExtentPointW(
        std::u16string_view(reinterpret_cast<const char16_t*>(text), static_cast<size_t>(count)), false, 0);
  });
}

int32_t zt_print_file(const char* name, int32_t length, int32_t type) {
  const std::string file = text_of(name, length);
  return guarded(0, given{{}, true, file}, [&] {
    return library::AnswerFromOutcome([&] {
      // A received job's names in its markup are read from its own folder.
      const library::input_folder folder(file);
      job::zt_job& job = current();
      if (!library::RefusedInputOfReceivedCall(file).empty()) return false;
      ApplyOverlayOnce(job);
      return library::PrintFileExport(job, file, encoding_of(type));
    }) ? 1 : 0;
  });
}

int32_t zt_print_emf(const uint8_t* emf, int32_t length) {
  return guarded(0, given{{}, true}, [&] {
    if (emf == nullptr || length <= 0) return 0;
    const library::input_folder no_folder{std::string()};
    job::zt_job& job = current();
    ApplyOverlayOnce(job);
    return library::PlayEmfPage(job, std::span<const uint8_t>(emf, static_cast<size_t>(length))) ? 1 : 0;
  });
}

int32_t zt_print_document(const char* text, int32_t length) {
  const std::string document = text_of(text, length);
  return guarded(0, given{library::DocumentFiles(document)}, [&] {
    return library::AnswerFromOutcome([&] { return library::PrintControlDocument(document) != 0; }) ? 1 : 0;
  });
}

int32_t zt_set_email(const char* text, int32_t length) {
  return guarded(0, [&] { return library::SetEmailSettings(text_of(text, length)) ? 1 : 0; });
}

int32_t zt_send_email(const char* text, int32_t length) {
  const std::string request = text_of(text, length);
  return guarded(0, given{library::EmailAttachments(request)}, [&] { return library::SendEmailNow(request) ? 1 : 0; });
}

}  // extern "C"
