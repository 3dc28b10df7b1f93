// The engine's per-input loop: opens an input, reads it in blocks, hands
// them to the job, ends the job and records the result.
#include "engine/run/job_loop.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "engine/input/image/dib_load.h"
#include "engine/input/sfile.h"
#include "engine/input/text_filter.h"
#include "engine/run/bang_commands.h"
#include "engine/run/pcl_bang.h"
#include "engine/run/received_input.h"
#include "engine/job/routes.h"
#include "engine/job/job_outcome.h"
#include "engine/job/stream_probe.h"
#include "engine/run/job_options.h"
#include "engine/job/metafile_print.h"
#include "engine/job/zt_job.h"
#include "engine/shell/spawn.h"
#include "engine/shell/config.h"
#include "engine/shell/event_log.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/prepared_outputs.h"
#include "engine/shell/run_outcome.h"
#include "engine/shell/file_types.h"
#include "engine/run/job_run.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/util.h"
#include "engine/shell/unique_fd.h"
#include "engine/shell/variables.h"

namespace tessara::job {

std::string LastRunJobFileResult;

namespace {

using input::sfile;
using input::sfile_ptr;

// How deep the run now going is inside others (a file rendered for a fax
// line is 2).
int g_run_depth = 0;

// Whether the input running now delivers its outputs by the mail the run
// sends once every input ran: its "-d" and its outputs' names then wait for
// that mail.  A run inside the input's is the input's own step; a run kept
// alive never comes to its mail, and its inputs are done one by one.
bool input_waits_for_run_mail() {
  return g_run_depth == 1 && !LoopOptions.keep_alive && shell::RunMailFollows() &&
         shell::CurrentProfile.profile.subtype == 1 && !shell::CurrentProfile.email.type.empty();
}

[[maybe_unused]] const bool g_run_mail_deferral_set =
    (shell::SetOutputNamingDeferral(shell::naming_wait::run_mail, &input_waits_for_run_mail), true);

bool exists_file(const std::string& name) {
  struct stat st{};
  return ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The loop's working state for one call.
struct LoopState {
  std::string input_name;
  sfile_ptr source;
  bool input_open = false;
  int result = 0;
  std::string data;
  std::string pending;
  bool end_of_input = false;
  size_t block_size = 16384;
  bool fba_control_next = true;  // the next byte is an IBM FBA control byte
  bool had_bangs = false;        // a "!" command ran in this pass
  int subjobs_before = 0;        // BangSubjobsStarted at the pass's start
  bool job_ran = false;          // data of this pass went to a job
  bool body_start = false;       // the data starts a printing subjob's body
  int call_result = 0;           // the latest failed pass's result, for the call's
};

void close_input(LoopState& st) {
  if (st.input_open) {
    sfile::Close(st.source);
    input::IOResult();
    st.input_open = false;
  }
}

enum { bang_plain, bang_pass_end, bang_read_failed, bang_subjob_failed };

// The "!" commands at the start of the data, one after another, until plain
// data or a printing subjob follows or the input is used up.
int run_leading_bangs(LoopState& st) {
  BangInput in;
  in.data = std::move(st.data);
  in.ended = st.end_of_input;
  in.read = [&st](std::string& data, size_t size) { return ReadInputBlock(st.source, data, size); };
  int outcome = bang_plain;
  for (bool more = true; more;) {
    // A keyword cut by a small block is read whole before it is tested.
    for (;;) {
      size_t bang = 0;
      const bang_line is = JudgeInputStart(in.data, bang);
      bool short_keyword = bang != std::string::npos && in.data.size() - bang < 12 &&
                           in.data.find('\n', bang) == std::string::npos;
      bool only_blanks = is == bang_line::cut && bang == std::string::npos && in.data.size() < 65536;
      if (in.ended || !(short_keyword || only_blanks) || !in.read_more(16)) break;
    }
    if (in.read_error) {
      outcome = bang_read_failed;
      break;
    }
    if (long bang = FindLeadingBang(in.data); bang > 0) in.data.erase(0, static_cast<size_t>(bang - 1));
    // A PCL job may print its command line on the page instead.
    std::string unblanked;
    if (shell::CommandParameters.pcl_bang && shell::ProgramDefaults.general.allowbangs) {
      unblanked = in.data;
      std::string line = CapturePclBangLine(in.data, JobPclBangRegion());
      if (line.empty()) unblanked.clear();
      else in.data.insert(0, line + "\n");
    }
    switch (RunBangCommand(in)) {
      case BangStep::none:
        // A captured line that is not run (a closed gate) prints as it came.
        if (!unblanked.empty()) in.data = std::move(unblanked);
        more = false;
        break;
      case BangStep::print: more = false; break;
      case BangStep::next: st.had_bangs = true; break;
      case BangStep::end:
        st.had_bangs = true;
        outcome = bang_pass_end;
        more = false;
        break;
      case BangStep::failed:
        st.had_bangs = true;
        outcome = in.read_error ? bang_read_failed : bang_subjob_failed;
        more = false;
        break;
    }
    if (Bang.kind != bang_none) st.had_bangs = true;
  }
  st.data = std::move(in.data);
  st.end_of_input = in.ended;
  return outcome;
}

// Inside a printing subjob: cuts the data at the next keyword line.  True
// when a complete keyword ends the subjob (the rest is pending).
bool cut_at_bang_keyword(LoopState& st) {
  int kind = 0;
  if (PclBangMode()) {
    size_t cut = FindPclSubjobEnd(st.data, kind, JobPclBangRegion());
    if (kind == 0 || (kind == 1 && st.end_of_input)) return false;
    st.pending = st.data.substr(cut);
    st.data.resize(cut);
    return kind == 2;
  }
  // The body's first line is judged as every later one: a line feed is put
  // in front of it for the search.
  if (st.data.empty()) return false;
  const bool first_line = st.body_start;
  if (first_line) st.data.insert(st.data.begin(), '\n');
  long at = FindBangKeyword(st.data, kind);
  if (first_line) st.data.erase(0, 1);
  if (at < 0 || (kind == 1 && st.end_of_input)) {
    st.body_start = false;
    return false;
  }
  size_t p = static_cast<size_t>(at);
  if (first_line && p == 0) {
    // A command line at the body's very start: no data.
    st.pending.swap(st.data);
    st.data.clear();
    if (kind == 2) return true;
    st.block_size += 8000;
    return false;
  }
  if (first_line) --p;
  st.body_start = false;
  if (kind == 2) {
    st.pending = st.data.substr(p + 1);
    st.data.resize(p + 1);
    return true;
  }
  if (p > 0) {
    st.pending = st.data.substr(p);
    st.data.resize(p);
  } else {
    st.block_size += 8000;
    st.pending.swap(st.data);
    st.data.clear();
  }
  return false;
}

// A job that failed on its way: inside a "!" subjob that is the subjob's
// failure, whatever its output (a file, a PDF), as a range or a "!FILE" is.
int print_failed_code() { return Bang.kind != bang_none ? shell::exit_subjob_failed : shell::exit_print_failed; }

// A job whose output could not be completed at its end: a fax that could
// not be sent keeps its own code, whatever kind of input made its pages.
int end_failed_code() {
  return shell::CurrentOutcome().last_code() == shell::exit_fax_failed ? shell::exit_fax_failed
                                                                       : shell::exit_print_failed;
}

// PostScript written to a file named ".pdf" is turned into the PDF its name
// promises.  False when that was needed and failed.
bool distill_postscript_pdf(const std::string& name) {
  if (!shell::iends_with(name, ".pdf")) return true;
  if (job::IdentifyInputFile(name, job::no_translators()).form != job::input_form::postscript) return true;
  if (!DistillPostScriptToPdf(name)) return false;
  shell::WriteLog("Debug: PDF file name is " + name);
  return true;
}

}  // namespace

void LoopDebugLog(std::string text) {
  if (!LoopOptions.profile_logging) return;
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") text.resize(text.size() - 2);
  shell::WriteLog("Debug: " + text);
}

int ReadInputBlock(sfile_ptr& source, std::string& data, size_t size) {
  if (data.size() >= size) return 0;
  size_t want = size - data.size();
  size_t old = data.size();
  data.resize(size);
  int32_t got = 0;
  sfile::BlockRead(source, data.data() + old, static_cast<int32_t>(want), got);
  int io = input::IOResult();
  data.resize(old + static_cast<size_t>(std::max(got, 0)));
  if (io == input::io_broken_pipe || io == input::io_pipe_not_connected) return 1;
  if (io != 0) return 2;
  return got == 0 ? 1 : 0;
}

long FindBangKeyword(std::string_view buffer, int& kind) {
  kind = 0;
  for (size_t pos = buffer.find('\n'); pos != std::string_view::npos; pos = buffer.find('\n', pos + 1)) {
    const bang_line is = JudgeBangLine(buffer.substr(pos + 1));
    if (is == bang_line::no) continue;
    kind = is == bang_line::yes ? 2 : 1;
    return static_cast<long>(pos);
  }
  return -1;
}

bang_line JudgeInputStart(std::string_view data, size_t& bang) {
  // Lines of blanks alone come before the first line, which the rule judges.
  bang = std::string_view::npos;
  for (size_t line = 0;;) {
    size_t lead = 0;
    const bang_line is = JudgeBangLine(data.substr(line), &lead);
    const size_t at = line + lead;
    if (is == bang_line::no && at < data.size() && data[at] == '\n') {
      line = at + 1;
      continue;
    }
    if (at < data.size() && data[at] == '!' && is != bang_line::no) bang = at;
    return is;
  }
}

long FindLeadingBang(std::string_view data) {
  size_t bang = 0;
  JudgeInputStart(data, bang);
  return bang == std::string_view::npos ? 0 : static_cast<long>(bang + 1);
}

std::string ConvertIbmFba(std::string_view data, bool& control_next) {
  std::string out;
  out.reserve(data.size() + data.size() / 8);
  for (char c : data) {
    if (c == '\n') {
      control_next = true;
      continue;
    }
    if (!control_next) {
      out += c;
      continue;
    }
    control_next = false;
    switch (c) {
      case '+': out += '\r'; break;
      case '-': out += "\n\n\n"; break;
      case '0': out += "\n\n"; break;
      case '1': out += "\f\r"; break;
      default: out += '\n'; break;
    }
  }
  return out;
}

bool IsMultibyteUtf8(std::string_view data, bool whole_input) {
  bool multibyte = false;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0) return false;
    // The second byte's range rules out overlong forms, surrogates and
    // code points above U+10FFFF.
    unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= n) return !whole_input && multibyte;
      unsigned char b = p[i + k];
      if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return false;
    }
    multibyte = true;
    i += len;
  }
  return multibyte;
}

std::string NextWildcardMatch(const std::string& pattern, bool first) {
  static std::vector<std::string> matches;
  static size_t next = 0;
  if (first) {
    matches.clear();
    next = 0;
    glob_t g{};
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i)
        if (exists_file(g.gl_pathv[i])) matches.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
    std::sort(matches.begin(), matches.end());
  }
  if (next >= matches.size()) {
    matches.clear();
    return {};
  }
  return matches[next++];
}

bool CanOpenExclusive(const std::string& name) {
  std::string path = shell::InputFilePath(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Nobody else may hold a lock on it: a writer that locks is still busy.
  bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

std::string FirstReadableMatch(const std::string& pattern) {
  for (std::string m = NextWildcardMatch(pattern, true); !m.empty(); m = NextWildcardMatch(pattern, false))
    if (CanOpenExclusive(m)) return m;
  return {};
}

std::string DocumentNameFor(const std::string& input_name, bool socket) {
  std::string name;
  if (socket) {
    name = "Tessara";
  } else if (auto sep = input_name.find("://"); sep != std::string::npos) {
    // The document name is shown by the print server: a URL's password is not.
    const std::string shown = shell::HidePasswords(input_name);
    sep = shown.find("://");
    name = "Tessara:" + shown.substr(0, sep) + "_" + shown.substr(sep + 3);
  } else {
    name = "Tessara:" + input_name;
  }
  if (!LoopOptions.docname.empty()) name = LoopOptions.docname;
  if (name.size() > 255) name.resize(255);
  return name;
}

bool RunInitFile(zt_job& job, const std::string& name) {
  std::string located = name.find("://") != std::string::npos
                            ? name
                            : shell::LocateDataFile(name, shell::ProgramDefaults.general.defaultinitdir);
  sfile_ptr f;
  sfile::Assign(f, located);
  sfile::Reset(f, 1);
  if (input::IOResult() != 0) {
    LoopDebugLog("Init file not found: " + located);
    return false;
  }
  std::string held;  // a line end held back for the next chunk
  for (;;) {
    std::string chunk(250 - held.size(), '\0');
    int32_t got = 0;
    sfile::BlockRead(f, chunk.data(), static_cast<int32_t>(chunk.size()), got);
    if (input::IOResult() != 0) {
      sfile::Close(f);
      input::IOResult();
      LoopDebugLog("Error reading init file: " + located);
      return false;
    }
    if (got == 0) break;
    chunk.resize(static_cast<size_t>(got));
    std::string text = held + chunk;
    held.clear();
    if (!text.empty() && text.back() == '\n') {
      held = "\n";
      text.pop_back();
      if (!text.empty() && text.back() == '\r') {
        held.insert(held.begin(), '\r');
        text.pop_back();
      }
    }
    if (!text.empty() && !job.WriteData(text, LoopOptions.encoding, 0, true)) break;
  }
  sfile::Close(f);
  input::IOResult();
  LoopDebugLog("Init file processed: " + located);
  return true;
}

size_t InputBlockSize() {
  // The setting sizes a buffer per block: a value outside what a block can
  // sensibly be is brought back into range instead of taking the memory.
  constexpr int32_t kDefault = 16384, kSmallest = 1024, kLargest = 16 * 1024 * 1024;
  const int32_t wanted = shell::ProgramDefaults.general.lookaheadbufsize;
  if (wanted <= 0) return kDefault;
  const int32_t used = std::clamp(wanted, kSmallest, kLargest);
  if (used != wanted)
    shell::WriteLog("Debug: lookaheadbufsize " + std::to_string(wanted) + " is out of range; using " +
                        std::to_string(used),
                    true);
  return static_cast<size_t>(used);
}

namespace {

// Copies a file to another (an empty file of our own) and removes the
// original: a move between file systems.  0 or an errno value.
int copy_then_unlink(const std::string& from, const std::string& to) {
  shell::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  shell::UniqueFd out(::open(to.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!out) return errno;
  if (int rc = shell::copy_fd(in.get(), out.get()); rc != 0) return rc;
  // A stranger's file stays the stranger's wherever it is moved.
  if (const auto mark = shell::ReadReceivedJobMarkerFd(in.get()))
    if (!shell::WriteReceivedJobMarkerFd(out.get(), *mark)) return errno ? errno : EIO;
  if (::close(out.release()) != 0) return errno;
  return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

}  // namespace

int MoveInputToTemp(const std::string& name, std::string& moved) {
  std::string temp = shell::TempFolder + "ZTKXXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  int rc = ::rename(name.c_str(), temp.c_str()) == 0 ? 0 : errno;
  if (rc == EXDEV) rc = copy_then_unlink(name, temp);
  if (rc != 0) {
    ::unlink(temp.c_str());
    return rc;
  }
  moved = temp;
  return 0;
}

// ---- the job loop's entry ----

std::optional<job::input_form> StreamPageFileForm(std::string_view name, std::string_view data) {
  const job::input_form form = job::InputFormOf(name, data, job::no_translators());
  if (form == job::input_form::picture || form == job::input_form::tiff || form == job::input_form::emf ||
      form == job::input_form::wmf)
    return form;
  return std::nullopt;
}

namespace {

// A stream (standard input, a pipe, a URL, a "!" subjob's body) that holds a
// picture or a metafile, its first block read: the rest is written, block
// by block as it is read, to a file of the run's own, which is printed as a
// page file.  The pages are read from it one at a time, so the stream is
// never held whole and its size is not bounded.  The input is closed.
int PrintStreamPageFile(zt_job& job, LoopState& st, job::input_form form) {
  const bool picture = form == job::input_form::picture || form == job::input_form::tiff;
  // A picture without a signature was taken for one by its name: the file
  // keeps that name's extension, so that it is read (and fails) as that kind.
  const std::string suffix = form == job::input_form::wmf ? std::string(".wmf")
                             : picture && image::PictureFormatOf(st.data) == image::picture_format::none
                                 ? input::UpperExtensionOfName(st.input_name)
                                 : std::string();
  auto not_gathered = [&] {
    shell::WriteLog(st.input_name == "-" ? std::string("Standard input could not be gathered for printing")
                                         : "Input " + st.input_name + " could not be gathered for printing");
    shell::set_exit_code(shell::exit_print_failed);
    return 2;
  };
  const std::string file = shell::CreateTempFile("stdin", suffix);
  if (file.empty()) {
    close_input(st);
    return not_gathered();
  }
  shell::NoteTemporary(file);
  auto remove_file = [&] {
    ::unlink(file.c_str());
    shell::ForgetTemporary(file);
  };
  bool written = false;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    written = bool(out);
    for (;;) {
      if (written && !st.data.empty()) written = bool(out.write(st.data.data(), std::streamsize(st.data.size())));
      st.data.clear();
      if (!written || st.end_of_input) break;
      const int r = ReadInputBlock(st.source, st.data, 65536);
      if (r == 2) {
        close_input(st);
        remove_file();
        shell::set_exit_code(shell::exit_print_failed);
        return 4;
      }
      if (r == 1) st.end_of_input = true;
    }
    written = written && out.flush();
  }
  close_input(st);
  int result = 2;
  if (written) {
    result = PrintPageFileInput(job, file, picture, false);
    job.DevNames.reset();
    job.DevMode.reset();
  } else {
    not_gathered();
  }
  remove_file();
  return result;
}

}  // namespace

int PrintPageFileInput(zt_job& job, const std::string& name, bool image, bool scan) {
  job.DocumentName = DocumentNameFor(name, false);
  job.OwnerName = LoopOptions.username;
  if (!job.GetPrinterSetup()) {
    shell::set_exit_code(shell::exit_bad_printer);
    return 10;
  }
  if (job.OpenState == 0 && !job.OpenPrinter()) {
    if (job.LastError == job::kErrorUserCancelled) {
      shell::WriteLog("Cancelled by user");
      shell::set_exit_code(shell::exit_cancelled);
      return 3;
    }
    ReportPrinterError(job.LastError);
    shell::set_exit_code(shell::exit_print_failed);
    return 2;
  }
  shell::restore_on_exit<bool> preview(job.Settings.preview, false);
  int detail = 0;
  bool ok = image ? job.PrintGraphicsFile(name, !scan) : job.PrintMetafile(name, detail);
  if (!ok) {
    job.CancelJob(false);
    shell::set_exit_code(shell::exit_print_failed);
    return 2;
  }
  switch (EndJobOutcome(job)) {
    case job_end::written: return 0;
    case job_end::cancelled:
      LoopDebugLog("Print job failed");
      shell::set_exit_code(shell::exit_cancelled);
      return 3;
    default:
      LoopDebugLog("Print job failed");
      shell::set_exit_code(end_failed_code());
      return 2;
  }
}

}  // namespace tessara::job

namespace tessara::shell {

using namespace tessara::job;

bool RunJobFile(run_context& ctx) {
  // How deep this call runs inside others (a file rendered for a fax line).
  const restore_on_exit<int> nested(g_run_depth, g_run_depth + 1);
  const int run_depth = g_run_depth;
  LoopState st;
  st.block_size = InputBlockSize();
  std::string result_text;

  // Messages of the job engine go to the shared log.
  SetJobLogHook([](const std::string& message, bool once) {
    std::string m = message;
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    WriteLog(m, once);
  });
  // The run's printer job carries the run's table, and every job made from
  // a print-to name in the run gets it from there.
  DefaultJob().Parts = &ctx.parts;
  if (!CurrentJob) CurrentJob = &DefaultJob();

  LoopOptions.encoding = 1;
  ApplyJobOptions();
  st.input_name = FileName;

  RegisterProfileExtension();

  const int configured_encoding = LoopOptions.encoding;
  bool decide_encoding_on_filtered = false;
  // Kept alive, every input that arrives gets the output a run of its own
  // would give it: the print-to name completed for it (a new name under
  // "protect") and a job made for that name.
  const std::string given_print_to = PrintToName;
  const bool keep_alive_outputs =
      LoopOptions.keep_alive && (!given_print_to.empty() || !PrintToNames.empty() || CurrentProfile.print.printtofile);
  const std::string pattern = st.input_name;
  // A name the expansion gave, or a received job's, is a file, not a pattern.
  const bool wildcard = shell::InputNameIsPattern(pattern);
  int matches = 0;

  for (;;) {  // one input pass
    st.data.clear();
    st.pending.clear();
    st.end_of_input = false;
    st.fba_control_next = true;
    st.had_bangs = false;
    st.subjobs_before = BangSubjobsStarted();
    st.job_ran = false;
    st.result = 0;
    // Every step of this input's run adds to its outcome; what follows from
    // it (the exit code, "-d", the result lines) is decided at the pass's
    // end from the outcome alone.
    outcome_scope input_outcome;
    ResetPclBang();
    LoopOptions.encoding = configured_encoding;
    zt_job* job = CurrentJob ? CurrentJob : &DefaultJob();
    if (LoopOptions.job_unavailable) {
      // The print-to name asks for an output this build cannot make.
      set_exit_code(exit_print_failed);
      st.result = 2;
      break;
    }
    job->ReplySocket = CurrentService.ReadSocket != 0 ? CurrentService.ReadSocket : -1;

    if (st.input_name.empty() && (CurrentService.Port != 0 || CurrentService.ReadSocket != 0)) {
      WriteLog("Debug: Job type is Listen");
      WriteLog("Jobs from a received socket are not available in this build");
      set_exit_code(exit_print_failed);
      st.result = 2;
      break;
    }
    if (wildcard || LoopOptions.keep_alive) {
      std::string match = LoopOptions.keep_alive ? FirstReadableMatch(pattern) : NextWildcardMatch(pattern, matches == 0);
      if (match.empty()) {
        if (LoopOptions.keep_alive) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1000));
          continue;
        }
        if (matches > 0) {
          set_exit_code(exit_done);
          break;
        }
        set_exit_code(exit_no_files);
        st.result = 1;
        break;
      }
      st.input_name = match;
      ++matches;
      if (keep_alive_outputs) {
        const std::vector<std::string> names = split_lines(PrintToNames);
        PrintToName = GetPrintToName(st.input_name, !given_print_to.empty() ? given_print_to
                                                    : names.empty()         ? std::string()
                                                                            : names.front());
        if (PrintToName.empty()) break;  // the Save dialog was cancelled
        WriteLog("Printing to file " + PrintToName);
        ApplyJobOptions();
        job = CurrentJob ? CurrentJob : &DefaultJob();
        if (LoopOptions.job_unavailable) {
          set_exit_code(exit_print_failed);
          st.result = 2;
          break;
        }
      }
    }

    // An input a stranger's job left (a match of the pattern, a file
    // rendered inside another run) is that job's, as the run's own inputs
    // are (RunJobs).
    const job::received_input received(st.input_name, PrintToName);

    // A step before the jobs that failed for this input (a conversion)
    // failed its run.  A file rendered inside another run is not the input.
    if (run_depth == 1) AdoptNotedFailures(st.input_name);
    const std::string listed_name = run_depth == 1 ? st.input_name : std::string();

    // Rename a plain input out of the way before it is read.
    if (LoopOptions.rename_input && input::SourceKindOfName(st.input_name) == input::sk_file &&
        st.input_name != "-") {
      std::string temp;
      if (int rc = MoveInputToTemp(st.input_name, temp); rc == 0) {
        LoopDebugLog("File " + st.input_name + " moved to " + temp);
        st.input_name = temp;
      } else {
        WriteLog("Could not rename file (" + std::to_string(rc) + "); proceeding");
      }
    }

    // A picture is one by what it holds, whatever its name (a listener's
    // job has none).
    const input_kind kind = job::InputKindOf(st.input_name, job->Parts ? *job->Parts : job::no_translators());
    const bool image = kind == input_kind::picture || kind == input_kind::tiff;
    const bool metafile = kind == input_kind::metafile || kind == input_kind::spool;
    if (CurrentOutcome().failed()) {
      // A step before the job failed for this input (its conversion): it is
      // not printed as it came instead, and no output is made of it.
      WriteLog("Debug: " + st.input_name + " is not printed: a step before its job failed");
      st.result = 2;
      goto end_of_pass;
    }
    if ((image || metafile) && job->ProcessText) {
      // The job reads these files itself, page by page.
      LoopDebugLog("Printing file " + st.input_name);
      st.result = PrintPageFileInput(*job, shell::InputFilePath(st.input_name), image,
                                     input::SourceKindOfName(st.input_name) == input::sk_scan);
      if (st.result == 10) break;
      PrintToName = job->GetDeviceName();
      job->DevNames.reset();
      job->DevMode.reset();
      goto end_of_pass;
    }

    // Open the input.
    LoopDebugLog("Printing file " + st.input_name);
    job->InputName = st.input_name == "-" ? std::string() : st.input_name;
    sfile::Assign(st.source, st.input_name == "-" ? std::string("-") : shell::InputFilePath(st.input_name));
    sfile::Reset(st.source, 1);
    if (input::IOResult() != 0) {
      if (LoopOptions.keep_alive) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        continue;
      }
      set_exit_code(exit_no_files);
      st.result = 1;
      break;
    }
    st.input_open = true;

    // First block.
    switch (ReadInputBlock(st.source, st.data, st.block_size)) {
      case 2:
        set_exit_code(exit_first_block_unreadable);
        st.result = 4;
        close_input(st);
        goto end_of_call;
      case 1:
        close_input(st);
        st.end_of_input = true;
        break;
      default:
        break;
    }
    // What the input is is judged on all of its start that decides it: a
    // sender's PJL header longer than a block is read to its end first.
    while (!st.end_of_input && st.data.size() < job::JudgementReach(st.data)) {
      const int r = ReadInputBlock(st.source, st.data, job::JudgementReach(st.data));
      if (r == 2) {
        set_exit_code(exit_first_block_unreadable);
        st.result = 4;
        close_input(st);
        goto end_of_call;
      }
      if (r == 1) {
        close_input(st);
        st.end_of_input = true;
      }
    }
    // An empty input goes through the job like any other: a drawn output
    // still gets its one empty page, and an output that gets nothing from
    // it is judged at the job's end as any job that wrote nothing.
    // Text in UTF-8 is read as UTF-8 unless a character set was chosen.  An
    // input filter changes the text: its output is what is looked at.
    decide_encoding_on_filtered = !LoopOptions.input_filter.empty();
    if (!decide_encoding_on_filtered && LoopOptions.encoding == 1 && CurrentProfile.print.wprn_charset.empty() &&
        IsMultibyteUtf8(st.data, st.end_of_input))
      LoopOptions.encoding = 3;

    // A picture or a metafile on a stream (standard input, a pipe, a URL) is
    // known by its first bytes, its name deciding only where they have no
    // signature: it is gathered into a file of the run's own and printed as
    // one, not as its bytes.  A plain file was looked at before it was opened.
    if (job->ProcessText && !image && !metafile) {
      if (const auto form = job::StreamPageFileForm(st.input_name == "-" ? "" : st.input_name, st.data)) {
        st.result = job::PrintStreamPageFile(*job, st, *form);
        if (st.result == 10) break;
        goto end_of_pass;
      }
    }

  bang_commands:
    switch (run_leading_bangs(st)) {
      case bang_pass_end:
        close_input(st);
        goto end_of_pass;
      case bang_read_failed:
        // The input could not be read to its end: the job is short.
        set_exit_code(exit_print_failed);
        st.result = 4;
        close_input(st);
        goto end_of_call;
      case bang_subjob_failed:
        // A subjob that could not be written fails the run: no "complete",
        // and the input stays.
        if (!CurrentOutcome().failed()) set_exit_code(exit_subjob_failed);
        st.result = 2;
        close_input(st);
        goto end_of_pass;
      default:
        break;
    }
    job = CurrentJob ? CurrentJob : &DefaultJob();
    st.job_ran = true;
    // A printing subjob's body is a stream too: a picture there prints as one.
    if (Bang.kind != bang_none && job->ProcessText) {
      if (const auto form = job::StreamPageFileForm("", st.data)) {
        st.result = job::PrintStreamPageFile(*job, st, *form);
        if (st.result == 10) break;
        goto end_of_pass;
      }
    }
    st.pending.swap(st.data);
    st.body_start = Bang.kind != bang_none;

    {
      // The input filter is built before anything is printed: a filter text
      // that cannot be built fails the job without an output.
      std::string filtered;
      std::unique_ptr<input::filter_pipeline> filter;
      if (!LoopOptions.input_filter.empty()) {
        try {
          filter = std::make_unique<input::filter_pipeline>(LoopOptions.input_filter, filtered);
        } catch (const input::filter_spec_error& e) {
          // The log breaks its lines at "|", which a pipeline is made of: a
          // quiet run still shows the whole reason in one line.
          const std::string reason = "Input filter \"" + LoopOptions.input_filter + "\" cannot be used: " + e.what();
          WriteLog(reason);
          set_failure_reason(reason);
          set_exit_code(exit_print_failed);
          st.result = 2;
          close_input(st);
          break;
        }
        // A character-set stage writes UTF-8, whatever the input was.
        if (filter && filter->decodes_to_utf8()) {
          LoopOptions.encoding = 3;
          decide_encoding_on_filtered = false;
        }
      }
      // Document name and job start.
      job->DocumentName = DocumentNameFor(st.input_name, false);
      job->OwnerName = LoopOptions.username;
      // The printer dialog (print-interactive, never when quiet).
      if (LoopOptions.print_interactive && !ProgramDefaults.general.quiet && !job->ChoosePrinter()) {
        WriteLog("Cancelled by user");
        set_exit_code(exit_cancelled);
        st.result = 3;
        close_input(st);
        break;
      }
      // Raw data written to a file never uses a printer: no printer set-up
      // (no print server asked for a default printer).
      job->InitRawMode();
      const bool to_file = job->Settings.print_to_file && !job->Settings.output_file_name.empty();
      const bool raw_to_file = (job->PrintLevel == 3 || job->PrintLevel == 2) && to_file;
      // Printer-language data (PostScript, PJL, PCL) switches a text job to
      // a raw level, where it goes to the file as it came: the file is opened
      // once the data has chosen its level, and no printer is set up for it.
      // (Data that draws pages after all sets its printer up when it opens.)
      const uint8_t ps_level = job->Settings.postscript_level;
      const bool postscript_to_file = to_file && job->PrintLevel == 0 && job->ProcessText && !filter &&
                                      !LoopOptions.ibm_fba && LoopOptions.init_file.empty() &&
                                      LoopOptions.overlay.empty() && (ps_level == 2 || ps_level == 3) &&
                                      (job::OpensAsGhostscriptInput(st.pending) ||
                                       (job->Settings.translate_pcl == 0 && IsPrinterLanguageData(st.pending))) &&
                                      // only where the data goes to the output as it came
                                      job::route_for(job::InputFormOf(st.input_name, st.pending,
                                                                      job->Parts ? *job->Parts : job::no_translators()),
                                                     job->OutputForm(), job->Settings.translate_pcl != 0)
                                              .how == job::road::raw;
      if (!raw_to_file && !postscript_to_file && !job->GetPrinterSetup()) {
        set_exit_code(exit_bad_printer);
        st.result = 10;
        close_input(st);
        break;
      }
      // Raw data's pages are those its input's kind has, whatever its bytes.
      job->RawInputKind = kind;
      if (!postscript_to_file && !job->OpenPrinter()) {
        if (job->LastError == job::kErrorUserCancelled) {
          // The user said no in the output's own set-up form.
          WriteLog("Cancelled by user");
          set_exit_code(exit_cancelled);
          st.result = 3;
        } else {
          ReportPrinterError(job->LastError);
          set_exit_code(print_failed_code());
          st.result = 2;
        }
        close_input(st);
        break;
      }
      if (!LoopOptions.init_file.empty()) RunInitFile(*job, LoopOptions.init_file);
      if (!LoopOptions.overlay.empty()) job->SetOverlays(LoopOptions.overlay, true);

      // Write loop.
      bool failed = false;
      bool past_range = false;
      for (;;) {
        if (!st.pending.empty()) {
          st.data.swap(st.pending);
          st.pending.clear();
        }
        if (!st.end_of_input) {
          int r = ReadInputBlock(st.source, st.data, st.block_size);
          if (r == 2) {
            // The output would end short: the job failed.
            set_exit_code(exit_print_failed);
            st.result = 4;
            failed = true;
            break;
          }
          if (r == 1) st.end_of_input = true;
        }
        if (LoopOptions.ibm_fba) st.data = ConvertIbmFba(st.data, st.fba_control_next);
        if (filter) {
          filter->Write(st.data);
          st.data.swap(filtered);
          filtered.clear();
          if (decide_encoding_on_filtered && !st.data.empty()) {
            decide_encoding_on_filtered = false;
            if (LoopOptions.encoding == 1 && CurrentProfile.print.wprn_charset.empty() &&
                IsMultibyteUtf8(st.data, st.end_of_input))
              LoopOptions.encoding = 3;
          }
        }
        const bool subjob_ends = Bang.kind != bang_none && cut_at_bang_keyword(st);
        if (job->CheckLimits()) {
          // Past the most pages or the time a job may take: it fails.
          set_exit_code(print_failed_code());
          st.result = 2;
          failed = true;
          break;
        }
        if (!st.data.empty() && !past_range && !job->WriteData(st.data, LoopOptions.encoding, 0, true)) {
          // Past the page range: a subjob's remaining data is passed over up
          // to the command that follows it; a plain job is done.
          if (job->PageNumber <= job->LastPage || job->PageLimitPassed()) {
            set_exit_code(print_failed_code());
            st.result = 2;
            failed = true;
            break;
          }
          if (Bang.kind == bang_none) break;
          past_range = true;
        }
        st.data.clear();
        if (subjob_ends) {
          past_range = false;
          if (filter) {
            filter->Flush();
            if (!filtered.empty()) job->WriteData(filtered, LoopOptions.encoding, 0, true);
          }
          if (LoopOptions.eject_at_end) job->WriteData("\f", LoopOptions.encoding, 0, true);
          // A subjob stopped by its page range has printed what it was asked
          // to; one that wrote nothing has failed, and the input stays.
          const bool ok = EndJobOutcome(*job) == job_end::written;
          FinishBangSubjob(ok, job->GetDeviceName(), false);
          job = CurrentJob ? CurrentJob : &DefaultJob();
          st.data.swap(st.pending);
          st.pending.clear();
          goto bang_commands;
        }
        if (st.end_of_input) break;
        // A plain file copied unchanged to a file at the raw level: the rest
        // goes across inside the kernel, without passing through blocks.
        // Not under a range that starts after page 1: the data's pages are
        // counted as it passes, to know whether the range holds one.
        if (Bang.kind == bang_none && job->PrintLevel == 3 && !job->ProcessText && job->OpenState != 0 &&
            job->FirstPage <= 1 && !RawOutput().is_device() &&
            job->Replacements.empty() && !LoopOptions.ibm_fba && LoopOptions.input_filter.empty() &&
            st.source && st.source->kind == input::sk_file && RawOutput().drain() == 0) {
          int64_t copied = sfile::CopyRestTo(st.source, RawOutput().fd());
          const int copy_errno = errno;
          if (input::IOResult() != 0 || copied < 0) {
            // A failed read of the input leaves errno as it was: no "Success".
            WriteLog("Raw output could not be completed: " +
                     std::string(copy_errno == 0 ? "the input could not be read" : std::strerror(copy_errno)));
            set_exit_code(exit_print_failed);
            st.result = 2;
            failed = true;
          }
          st.end_of_input = true;
          break;
        }
      }
      if (failed) {
        close_input(st);
        job->CancelJob(false);
        break;
      }

      // End of the job.
      close_input(st);
      if (filter) {
        filter->Flush();
        if (!filtered.empty()) job->WriteData(filtered, LoopOptions.encoding, 0, true);
        filter.reset();
      }
      if (LoopOptions.eject_at_end) job->WriteData("\f", LoopOptions.encoding, 0, true);
      if (const job_end end = EndJobOutcome(*job); end != job_end::written) {
        LoopDebugLog("Print job failed");
        if (end == job_end::cancelled) {
          set_exit_code(exit_cancelled);
          st.result = 3;
        } else {
          // Output that could not be completed at the end is lost as surely
          // as output that could not be written on the way; a fax that could
          // not be sent keeps its own code.
          set_exit_code(end_failed_code());
          st.result = 2;
        }
      }
      {
        // The preview's placement and ink as the user left them: the next
        // run of this process starts from them.
        auto& ts = CurrentProfile.tessara;
        ts.preview_zoom = CommandParameters.preview_maximized;
        ts.preview_org = CommandParameters.preview_origin;
        ts.preview_size = CommandParameters.preview_size;
        ts.ink_enabled = CommandParameters.ink_enabled;
        ts.ink_page1_only = CommandParameters.ink_page1_only;
      }
      std::string devnames = job->GetDevNamesText();
      if (!devnames.empty()) CommandParameters.printer = devnames.substr(0, 99);
      PrintToName = job->GetDeviceName();
      // Raw data written straight to a file has no device: the file is what
      // the run made, for the steps after it (view, e-mail) to take.
      const bool job_ok = !CurrentOutcome().failed();
      if (PrintToName.empty() && job_ok && CommandParameters.print_to_file)
        PrintToName = RawOutput().file_name().empty() ? CommandParameters.output_file_name : RawOutput().file_name();
      if (job_ok) {
        std::string shown = st.input_name == "-" ? "<STDIN>" : st.input_name;
        LoopDebugLog("File " + shown + " printed on \"" + job->GetDeviceName() + "\"" +
                     (CommandParameters.print_to_file ? " (to file)" : ""));
      }
      if (LoopOptions.wait_for_spooler && job_ok && job->PrintLevel == 0 && job->SpoolJobId != 0 &&
          !job->PrinterHandle.empty()) {
        // Drawn pages went to the printer as one CUPS job of known id.
        LoopDebugLog("Waiting for completion");
        if (spool::wait_for_job(job->PrinterHandle, static_cast<int>(job->SpoolJobId), std::chrono::hours(24)))
          LoopDebugLog("Has been despooled");
      } else if (LoopOptions.wait_for_spooler && job_ok && job->PrintLevel == 2 &&
                 !job->PrinterHandle.empty()) {
        LoopDebugLog("Waiting for completion");
        for (;;) {
          spool::SpoolError err;
          auto found = spool::last_job_titled(job->PrinterHandle, job->DocumentName, &err);
          if (!found || err) break;
          if (found->done()) {
            LoopDebugLog("Has been despooled");
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
      }
      job->DevNames.reset();
      job->DevMode.reset();
    }

  end_of_pass:
    if (st.had_bangs) {
      job = CurrentJob ? CurrentJob : &DefaultJob();
      // Settings lines alone (their text is dropped) started no subjob and
      // no job: nothing was written or printed, which is no job done.
      if (st.result == 0 && !st.job_ran && BangSubjobsStarted() == st.subjobs_before) {
        const std::string reason = "Nothing was printed or written: the input holds only settings commands";
        WriteLog(reason);
        set_failure_reason(reason);
        set_exit_code(exit_print_failed);
        st.result = 2;
      }
      // The last subjob's end may still send (a fax line's pages) or mail:
      // those steps add to the outcome too.
      FinishBangSubjob(st.result == 0, job->GetDeviceName(), true);
    } else if (st.result == 0 && CommandParameters.print_to_file &&
               !distill_postscript_pdf(CommandParameters.output_file_name)) {
      set_exit_code(exit_print_failed);
    }
    if (CurrentJob != &DefaultJob()) {
      DestroyJob(CurrentJob);
      CurrentJob = &DefaultJob();
    }
    const outcome_verdict verdict =
        DecideOutcome(CurrentOutcome(), LoopOptions.delete_input &&
                                            input::SourceKindOfName(st.input_name) == input::sk_file &&
                                            st.input_name != "-");
    if (!verdict.succeeded) {
      // Whichever step failed, the input's run failed: "Unable to print",
      // and the process ends with the failure's code.
      if (st.result == 0) st.result = 2;
      set_process_exit_code(verdict.exit_code);
      st.call_result = st.result;
    } else if (!st.had_bangs) {
      std::string line = "Job complete for " + FileName;
      // The name the file got (a numbered one under -protect), not the one asked for.
      if (CommandParameters.print_to_file)
        line += " to file " + (RawOutput().file_name().empty() ? CommandParameters.output_file_name : RawOutput().file_name());
      WriteLog(line);
      LogJobResult(line, true);
    }
    // An input whose files (a PDF's pages) ran in its place goes with the
    // last of them, when every one succeeded.
    if (const std::string made_of = InputDoneWith(listed_name, verdict); !made_of.empty()) {
      if (::unlink(made_of.c_str()) == 0)
        WriteLog("Debug: File " + made_of + " deleted");
      else
        WriteLog("Unable to delete file " + made_of + ": " + std::strerror(errno));
    }
    const bool waits_for_run_mail = input_waits_for_run_mail();
    // Its outputs are mailed when the run's jobs are done: they wait for
    // that mail when the input succeeded, and go now when it failed.
    if (waits_for_run_mail) shell::EndOfInputsOutputs(verdict.succeeded);
    if (verdict.delete_input && waits_for_run_mail) {
      // The input goes once they went.
      DeferInputDelete(st.input_name);
    } else if (verdict.delete_input) {
      if (::unlink(st.input_name.c_str()) != 0) {
        WriteLog("Unable to delete file " + st.input_name + ": " + std::strerror(errno));
        if (LoopOptions.keep_alive) {
          set_exit_code(exit_keep_alive_delete_failed);
          st.result = 8;
          break;
        }
      } else {
        LoopDebugLog("Input file deleted");
      }
    }
    if (InServiceMode() && !CommandParameters.output_file_name.empty()) {
      // The output a service made after its Save dialog was cancelled is
      // thrown away.
      std::string out = CommandParameters.output_file_name;
      if (auto at = out.find("://"); at != std::string::npos) out = out.substr(at + 3);
      if (auto q = out.find('?'); q != std::string::npos) out.resize(q);
      if (std::filesystem::path(out).filename().string().starts_with("tempsvcfile")) {
        ::unlink(out.c_str());
        WriteLog("Debug: Deleted temporary printto file " + out);
        CommandParameters.output_file_name.clear();
        CommandParameters.print_to_file = false;
        PrintToName.clear();
      }
    }
    if (!LoopOptions.keep_alive && !wildcard) break;
    st.input_name = pattern;
  }

end_of_call:
  // A wildcard or kept-alive call answers for its latest failed input.
  if (st.result == 0) st.result = st.call_result;
  switch (st.result) {
    case 1: result_text = "Unable to read file " + st.input_name; break;
    case 2: result_text = "Unable to print: " + st.input_name; break;
    case 3: result_text = "Cancelled by user: " + st.input_name; break;
    case 4: result_text = "I/O error"; break;
    case 8: result_text = "Unable to delete file, in keepalive mode"; break;
    case 10: result_text = "Unable to access printer"; break;
    default: break;
  }
  if (!result_text.empty()) {
    WriteLog(result_text);
    LogJobResult(result_text, false);
  }
  LastRunJobFileResult = result_text;
  return result_text.empty();
}

}  // namespace tessara::shell
