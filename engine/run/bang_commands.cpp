// "!" command lines: parsing, the subjob files, the settings commands and
// the programs they start.
#include "engine/run/bang_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "engine/run/job_loop.h"
#include "engine/run/job_options.h"
#include "engine/run/pcl_bang.h"
#include "engine/run/process_file.h"
#include "engine/run/startup.h"
#include "engine/output/fax/fax32_job.h"
#include "engine/output/fax/fax_send.h"
#include "engine/job/job_factory.h"
#include "engine/job/job_outcome.h"
#include "engine/job/raw_pages.h"
#include "engine/job/routes.h"
#include "engine/job/translators.h"
#include "engine/job/zt_job.h"
#include "engine/output/mail/email_send.h"
#include "engine/shell/confine.h"
#include "engine/shell/config.h"
#include "engine/shell/display.h"
#include "engine/shell/event_log.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/job_params.h"
#include "engine/shell/prepared_outputs.h"
#include "engine/run/job_run.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/run_outcome.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/files/output_file.h"
#include "platform/spool/cups_printer.h"

namespace tessara::job {

bang_state Bang;
// Every subjob a command line started in this process, whatever it did:
// an input whose command lines started none has only changed settings.
static int g_subjobs_started = 0;

namespace {

using shell::WriteLog;

// The state a subjob or a settings command saves and restores.
struct saved_set {
  shell::ProfileRecord profile;
  shell::parameter_type parameters;
  shell::DefaultsRecord defaults;
  std::string attachments;
  std::string file_name;
  std::string overlay;
  bool valid = false;

  void save() {
    profile = shell::CurrentProfile;
    parameters = shell::CommandParameters;
    defaults = shell::ProgramDefaults;
    attachments = shell::AttachmentsEx;
    file_name = shell::FileName;
    overlay = LoopOptions.overlay;
    valid = true;
  }
  void restore(bool with_file_name) {
    if (!valid) return;
    shell::CurrentProfile = profile;
    shell::CommandParameters = parameters;
    shell::ProgramDefaults = defaults;
    shell::AttachmentsEx = attachments;
    if (with_file_name) shell::FileName = file_name;
    LoopOptions.overlay = overlay;
  }
};
saved_set g_subjob_saved;
saved_set g_settings_saved;
zt_job* g_subjob_job = nullptr;  // the job the input printed through before the subjob

struct keyword_entry {
  const char* word;
  int kind;
  const char* debug;  // the "encountered" line, or nullptr
};
// The order of the start-of-data test: "!FAX32" before "!FAX", "!RUNWAIT"
// before "!RUN".
constexpr std::array<keyword_entry, 15> kCommands{{
    {"!WINFAX", bang_winfax, "Debug: Bang-Winfax encountered"},
    {"!ACROBAT", bang_acrobat, "Debug: Bang-Acrobat encountered"},
    {"!EMAIL", bang_email, nullptr},
    {"!FAX32", bang_fax32, "Debug: Bang-Fax32 encountered"},
    {"!FAX", bang_fax, nullptr},
    {"!FILE", bang_file, "Debug: Bang-File encountered"},
    {"!PDF", bang_pdf, "Debug: Bang-Pdf encountered"},
    {"!PRINT", bang_print, "Debug: Bang-Print encountered"},
    {"!PREVIEW", bang_preview, "Debug: Bang-Preview encountered"},
    {"!COURLANE", bang_courlane, "Debug: Bang-Courlane encountered"},
    {"!RUNWAIT", bang_runwait, "Debug: Bang-RunWait encountered"},
    {"!RUN", bang_run, "Debug: Bang-Run encountered"},
    {"!PARAMS", -1, "Debug: Bang-Params encountered"},
    {"!SET", -2, "Debug: Bang-Set encountered"},
    {"!RESET", -3, "Debug: Bang-Reset encountered"},
}};

bool is_blank_byte(unsigned char c) { return c == 0 || c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

void add_line(std::string& list, const std::string& item) {
  if (item.empty()) return;
  if (!list.empty()) list += "\n";
  list += item;
}

// The comma-delimited form of the tokens, quoted where they hold a comma,
// a blank or a quote.
std::string comma_text(const std::vector<std::string>& tokens, size_t from) {
  std::string out;
  for (size_t i = from; i < tokens.size(); ++i) {
    if (i > from) out += ",";
    const std::string& t = tokens[i];
    if (t.find_first_of(", \"") == std::string::npos) {
      out += t;
    } else {
      out += '"';
      for (char c : t) out += c == '"' ? std::string("\"\"") : std::string(1, c);
      out += '"';
    }
  }
  return out;
}

// Settings that only shape the printed result.  Everything else (program
// names and parameters, the gates of the "!" commands, folders, services,
// input filters, raw ports) stays as the administrator set it.
constexpr std::array<std::string_view, 75> kSettableKeys{
    "print-name", "printfont-height", "printfont-width", "ptr-margin-x", "ptr-margin-y",
    "printfont-name", "default-printer", "printtofile", "print-level", "pdf-compress",
    "pdf-ascii85", "tessara", "wprn-charset", "wprn-bold", "debug-print",
    "logging", "printfont-alt", "print-bidi-rtl", "print-bidi-flags", "flush-spooler",
    "flush-raw-print", "auto-tab", "nice-margins", "zt-html", "mini-pages",
    "zt-switch-to", "guess-linage", "print-preview", "auto-orientation", "pclbang",
    "pclbang-left", "pclbang-top", "pclbang-right", "pclbang-bottom", "pclbang-typeface",
    "splitjob", "chain-bangprint", "eject-at-end", "format", "duplex",
    "overlay", "delete", "docname", "overwrite", "psbinname",
    "pspapername", "pspapersize", "pspaperlength", "pspaperwidth", "psscale",
    "pscopies", "pscollate", "psfirstpage", "pslastpage", "psprintquality",
    "psorientation", "pscolor", "psduplex", "pstruetypeoption", "psmarginbottom",
    "psmarginleft", "psmarginright", "psmargintop", "symbol-set", "typeface-variable",
    "typeface-fixed", "ignore-bin", "vmi", "pitch", "pointsize",
    "line_term", "usedevfont", "subject", "notes", "debug",
};

// "!SET key=value" for one key: the profile first, then the settings.
void bang_set_key(const std::string& key, const std::string& value) {
  if (!IsBangSettableKey(key)) {
    WriteLog("!SET refused for key " + key + ": it cannot be changed from a job");
    return;
  }
  if (shell::iequals(key, "overlay") && shell::CommandParameters.from_outside) {
    if (std::string why = shell::OutsideOverlayRefusal(value, shell::CommandParameters.base_folder); !why.empty()) {
      WriteLog("!SET overlay refused for a job from outside the machine: " + why);
      return;
    }
  }
  // A value may be the rest of a long input: the log shows its start.
  constexpr size_t kShown = 1000;
  const std::string shown = value.size() > kShown ? value.substr(0, kShown) + "..." : value;
  if (shell::SetProfileKey(key, value) == shell::SetKeyResult::set) {
    WriteLog("Debug: !SET " + key + "=" + shown + " (profile)");
  } else if (shell::SetDefaultsKey(key, value) == shell::SetKeyResult::set) {
    WriteLog("Debug: !SET " + key + "=" + shown + " (default)");
  } else {
    WriteLog("Debug: !SET failed, invalid key, " + key);
  }
}

// Where the subjob files on their way to a program, mail or fax wait: a
// folder of this process's own in the temporary folder, so that each keeps
// its input's name and all carry the process mark (a run killed while it
// mails leaves nothing that the next start does not remove).
struct {
  std::string folder;
  pid_t made_by = 0;
} g_subjobs;

std::string subjob_folder() {
  if (g_subjobs.folder.empty() || g_subjobs.made_by != ::getpid()) {
    g_subjobs.folder = shell::CreateTempFolder("subjobs");
    g_subjobs.made_by = ::getpid();
    if (g_subjobs.folder.empty()) return shell::TempFolder;
    g_subjobs.folder += '/';
  }
  return g_subjobs.folder;
}

// A received job's "/F" name, whatever output its line makes (a file, a
// PDF, a TIFF or EMF, a printer's file): its file's own name is kept as a
// client's name with a meaning is, as the name of that file only to a later
// run in its folder ("p.manifest" is written "_p.manifest_").  Its
// variables are the output's to expand, and the output gate judges what
// they make.  A fax number stays.
std::string received_output_name(const std::string& name) {
  std::size_t scheme = name.find("://");
  const std::size_t q = name.find('?');
  if (q != std::string::npos && scheme != std::string::npos && scheme > q) scheme = std::string::npos;
  if (scheme != std::string::npos && shell::iequals(name.substr(0, scheme), "fax32")) return name;
  const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t to = q == std::string::npos ? name.size() : q;
  const std::size_t part = std::max(name.rfind('/', to == 0 ? 0 : to - 1) + 1, from);
  if (part >= to) return name;
  std::string last = name.substr(part, to - part);
  shell::KeepWithoutMeaning(last);
  return name.substr(0, part) + last + name.substr(to);
}

// The name of a received job's output that "/F" did not name: in its
// service's output folder, as every output of a received job, under a name
// of its own, numbered when taken as every received output is: never the
// name of the service's work file (an LPD data file's "ztlpdfile...", a
// spool name) nor of the engine's temporaries, which look like the engine's.
std::string received_unnamed_output(const std::string& ext) {
  return shell::ReceivedOutputFolder() + "Tessara_Output" +
         (ext.size() > 1 && ext.size() <= 8 ? ext : std::string(".txt"));
}

// The subjob file name when "/F" named none.
std::string subjob_file_name() {
  // A received job's "!FILE" output is kept in its service's output folder;
  // other subjob files are only on their way to a program, mail or fax.
  const std::string& input = shell::FileName;
  if (shell::CommandParameters.from_outside && Bang.kind == bang_file)
    return received_unnamed_output(std::filesystem::path(input).extension().string());
  const std::string folder = subjob_folder();
  if (input.empty() || input == "-") return folder + "tessara.ztf";
  std::string base = std::filesystem::path(input).filename().string();
  std::string name = folder + base;
  std::error_code ec;
  if (std::filesystem::equivalent(name, input, ec)) name = folder + "_" + base;
  return name;
}

void record_success(const std::string& line) {
  WriteLog(line);
  shell::ForgetQuietReason();
  shell::LogJobResult(line, true);
}

// A subjob that failed, in the log and the event log.
void record_failure(const std::string& line) {
  WriteLog(line);
  shell::LogJobResult(line, false);
}

std::string subjob_result_line(bool pass_end) {
  const auto& prof = shell::CurrentProfile;
  const std::string atts = shell::LinesToCommaList(Bang.attachments);
  switch (Bang.kind) {
    case bang_acrobat: return "Bang subjob Acrobat succeeded for " + atts;
    case bang_fax:
    case bang_fax32: return "Bang subjob faxed to " + prof.fax.to + " with files " + atts;
    case bang_file: return "Bang subjob print-to-file " + Bang.subjob_file;
    case bang_courlane: return pass_end ? std::string() : "Bang subjob Courlane complete " + Bang.subjob_file + "   " + atts;
    case bang_pdf: return "Bang subjob PDF " + Bang.subjob_file;
    case bang_preview:
    case bang_print: {
      const std::string& out = shell::CommandParameters.output_file_name;
      if (pass_end) return "Bang subjob printed " + (out.empty() ? atts : out);
      return "Bang subjob printed " + Bang.subjob_file + (out.empty() ? "" : " to " + out);
    }
    case bang_run:
    case bang_runwait: return "Bang subjob Run of " + Bang.program + "  " + Bang.subjob_file;
    case bang_winfax: return "Bang subjob Winfax faxed to " + prof.fax.to;
    default: return "Bang subjob email to " + prof.email.to + " with files " + atts;
  }
}

// The profile and the job lists of the run in hand, put back when a run of
// its own started from a subjob (a custom program, an attachment) ends.
class saved_run_state {
 public:
  saved_run_state()
      : profile_(shell::CurrentProfile), files_(shell::FileNamesEx), atts_(shell::AttachmentsEx),
        name_(shell::FileName), print_to_(shell::PrintToName), outputs_(shell::PrintToNamesEx) {}
  ~saved_run_state() {
    shell::FileNamesEx = files_;
    shell::AttachmentsEx = atts_;
    shell::FileName = name_;
    shell::PrintToName = print_to_;
    shell::PrintToNamesEx = outputs_;
    shell::CurrentProfile = profile_;
  }
  saved_run_state(const saved_run_state&) = delete;
  saved_run_state& operator=(const saved_run_state&) = delete;

 private:
  const decltype(shell::CurrentProfile) profile_;
  const std::string files_, atts_, name_, print_to_, outputs_;
};

// One custom-program run with the subjob file as its input.  A program
// waited for that failed (WaitedProgramFailed) fails the subjob, with
// `failure_code` unless the run failed with a code of its own: false then.
bool run_custom(const std::string& file, const std::string& program, const std::string& params, bool wait,
                int failure_code) {
  const saved_run_state saved;
  auto& prof = shell::CurrentProfile;
  prof.profile.type = 7;
  prof.by_custom.program = program;
  prof.by_custom.params = params;
  prof.profile.waitforit = wait;
  shell::FileNamesEx = file;
  shell::AttachmentsEx.clear();
  // The custom run belongs to the run of the input: its jobs carry its table.
  run::run_context ctx{*DefaultJob().Parts};
  CustomProgramFailed = false;
  const size_t failures_before = shell::CurrentOutcome().failures().size();
  shell::RunJobs(ctx);
  if (!CustomProgramFailed) return true;
  // A program that could not start failed the run with the code it has
  // always had; one that ended with a failure adds its kind's.
  if (shell::CurrentOutcome().failures().size() == failures_before) shell::set_exit_code(failure_code);
  return false;
}

// "!RUN" / "!RUNWAIT": false when the program waited for failed.
bool RunBangProgram(const std::string& file, const std::string& arguments, bool wait) {
  // The program is the first token (quotes allowed); the rest, after one
  // blank, are its parameters.
  std::string program, params;
  size_t i = 0;
  bool quoted = false;
  for (; i < arguments.size(); ++i) {
    char c = arguments[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == ' ' && !quoted) break;
    program += c;
  }
  if (i < arguments.size()) params = arguments.substr(i + 1);
  // The file goes in as one argument of its own, whatever it holds.
  if (params.find("%1") == std::string::npos && !file.empty()) params += (params.empty() ? "\"" : " \"") + file + "\"";
  Bang.program = program;
  return run_custom(file, program, params, wait, shell::exit_subjob_failed);
}

// One argument in the quoting that SplitCommandLine reads back.
std::string quoted_argument(const std::string& text) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// The console mail sender: the "objcourlane" setting, beside the engine or
// in PATH; the Windows name of the default ("courlane.exe") names it too.
std::string courlane_program() {
  std::string name = shell::ProgramDefaults.externals.objcourlane;
  if (name.empty()) name = "courlane";
  if (shell::iends_with(name, ".exe") && !shell::is_file(name)) name.resize(name.size() - 4);
  if (name.find('/') == std::string::npos && shell::is_file(shell::ProgramFolder + name)) return shell::ProgramFolder + name;
  return name;
}

// "!COURLANE": false when the mail was not sent (the sender was refused,
// could not start or ended with a failure).
bool RunBangCourlane(const std::string& file) {
  if (!shell::ReceivedJobMayOrSay(shell::capability::start_program, "!COURLANE")) {
    shell::LogJobResult("Failed Bang subjob Courlane refused for a job from outside the machine", false);
    shell::set_exit_code(shell::exit_subjob_failed);
    return false;
  }
  // Every attachment and the subjob file are arguments of their own.
  std::string params;
  for (const auto& a : shell::split_lines(shell::AttachmentsEx))
    if (!a.empty()) params += " " + quoted_argument(a);
  params += " " + Bang.arguments;
  if (!file.empty()) params += (shell::iends_with(Bang.arguments, "/i") ? "" : " ") + quoted_argument(file);
  Bang.program = courlane_program();
  // The mail sender's failure is a mail that failed.
  if (run_custom(file, Bang.program, params, true, shell::exit_email_failed)) return true;
  record_failure("Failed Bang subjob Courlane mail not sent for " + file);
  return false;
}

void remove_subjob_file(const std::string& file) {
  if (::unlink(file.c_str()) == 0)
    WriteLog("Debug: Subjob file " + file + " deleted");
  else if (errno != ENOENT)
    WriteLog("Unable to delete subjob file " + file + ": " + std::strerror(errno));
  // The folder goes with its last file: a received job's process ends
  // without the clean-up at exit.
  if (!g_subjobs.folder.empty() && g_subjobs.made_by == ::getpid() && file.starts_with(g_subjobs.folder) &&
      ::rmdir(g_subjobs.folder.c_str()) == 0)
    g_subjobs.folder.clear();
}

// Takes the command line at the start of the data, with the lines a
// trailing backslash continues it onto, off the data.  False on a read error.
bool take_command_line(BangInput& in, std::string& line) {
  line.clear();
  for (;;) {
    size_t lf = in.data.find('\n');
    if (lf == std::string::npos) {
      if (in.read_more(1024)) continue;
      if (in.read_error) return false;
      line += in.data;
      in.data.clear();
      return true;
    }
    std::string part = in.data.substr(0, lf);
    in.data.erase(0, lf + 1);
    if (!part.empty() && part.back() == '\r') part.pop_back();
    if (!part.empty() && part.back() == '\\') {
      part.pop_back();
      line += part + " ";
      continue;
    }
    line += part;
    return true;
  }
}

// The subjob end shared by the file subjobs: post actions, restore.
void after_file_subjob(bool with_file_name) {
  shell::FileName = g_subjob_saved.file_name;
  g_subjob_saved.restore(with_file_name);
}

void log_file_failure(int result, const char* which) {
  if (!LoopOptions.profile_logging) return;
  if (result == 3) WriteLog(std::string("Create of unique temp file failed for bang ") + which);
  if (result == 4) WriteLog(std::string("Write to temp file failed for bang ") + which);
}

// The profile's e-mail to the recipient, with the files of a comma list
// (and `body`, when given, as its text); the error text, empty when sent.
std::string SendBangEmail(const std::string& files, const std::string* body = nullptr) {
  // Every mail a "!" line asks for passes here, whichever switch asked.
  if (!shell::ReceivedJobMayOrSay(shell::capability::send_mail, "E-mail to " + shell::CurrentProfile.email.to)) {
    shell::set_exit_code(shell::exit_email_failed);
    return "refused for a job from outside the machine";
  }
  output::EmailRecord request = output::EmailRecordFromProfile(false);
  if (body) {
    request.notes = *body;
    request.notes_as_they_stand = true;
  }
  request.attachments = shell::CommaListToLines(files);
  std::string error;
  output::SendEmail(request, error);
  output::LogEmailOutcome(error);
  if (!error.empty()) shell::set_exit_code(output::EmailExitCode(error));
  return error;
}

// "!EMAIL": the subjob file (or, with "/i", its text as the note) to the
// profile's recipient.
void bang_email_subjob(const std::string& file) {
  auto& prof = shell::CurrentProfile;
  std::string attach = file;
  // "/i": the subjob's data is the message's text.  Read here, as the
  // engine's own file: a received job's notes may name no file of the
  // engine's, and this one is.
  std::optional<std::string> body;
  if (!file.empty() && shell::iends_with(Bang.arguments, "/i")) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
      WriteLog("Email failed for file \"" + file + "\": it cannot be read");
      shell::set_exit_code(shell::exit_email_failed);
      return;
    }
    prof.email.notes = file;
    body = text.str();
    attach.clear();
  }
  const std::string method = prof.email.type.empty() ? shell::ProgramDefaults.email.defaulttype : prof.email.type;
  const std::string& to = prof.email.to;
  const std::string missing = shell::EmailTypeMissing(shell::ProgramDefaults.email.defaulttype);
  if (to.empty() || !missing.empty()) {
    // Said whatever the logging: a mail that is not sent never goes unexplained.
    WriteLog("!email settings for " + method +
             (to.empty() ? " requires a valid MailTo address." : " not properly configured: " + missing));
    WriteLog("Email failed for file \"" + file + "\" to " + to);
    shell::set_exit_code(shell::exit_email_failed);
    return;
  }
  const std::string saved_file = shell::FileName, saved_atts = shell::AttachmentsEx;
  prof.profile.type = 3;
  shell::FileName = file;
  std::string list = shell::LinesToCommaList(attach);
  if (!Bang.attachments.empty()) list += (list.empty() ? "" : ",") + shell::LinesToCommaList(Bang.attachments);
  const std::string error = SendBangEmail(list, body ? &*body : nullptr);
  if (!error.empty())
    shell::LogJobResult("Failed Bang subjob email failed to send to " + to + ": \"" + error + "\"", false);
  else
    record_success("Bang subjob email sent to " + to + (list.empty() ? "" : " with files " + list));
  shell::FileName = saved_file;
  shell::AttachmentsEx = saved_atts;
}

// "!FAX": the subjob file and attachments by the fax method, when it is
// ready and a number is known.
void bang_fax_subjob(const std::string& file) {
  auto& prof = shell::CurrentProfile;
  const std::string method = prof.fax.type.empty() ? shell::ProgramDefaults.fax.defaulttype : prof.fax.type;
  const std::string to = prof.fax.to;
  if (to.empty() || !shell::FaxTypeReady(method)) {
    LoopDebugLog("!fax settings for " + method + (to.empty() ? " requires a valid FaxTo #." : " not properly configured."));
    LoopDebugLog(to.empty() ? "Fax failed for fax # " + to : "Fax failed for file \"" + file + "\" to " + to);
    shell::set_exit_code(shell::exit_fax_failed);
    return;
  }
  const std::string saved_file = shell::FileName, saved_atts = shell::AttachmentsEx;
  const int saved_type = prof.profile.type;
  prof.profile.type = 4;
  if (prof.fax.type.empty()) prof.fax.type = method;
  shell::FileName = file;
  shell::AttachmentsEx = Bang.attachments;
  std::string error;
  fax::SendFax(error);
  if (!error.empty()) {
    shell::LogJobResult("Failed Bang subjob fax failed to send to " + to + ": \"" + error + "\"", false);
    shell::set_exit_code(shell::exit_fax_failed);
  } else {
    record_success(subjob_result_line(false));
  }
  prof.profile.type = saved_type;
  shell::FileName = saved_file;
  shell::AttachmentsEx = saved_atts;
}

// True when a "!FAX32" subjob prints into a fax file of its own (sent with
// its attachments when it ends).
bool fax_subjob_has_file() {
  return (Bang.kind == bang_fax32 || Bang.kind == bang_fax) &&
         (!Bang.attachments.empty() || shell::ProgramDefaults.fax32.avoiddc);
}

// The pages a fax subjob's attachments add to its fax, at least one each (a
// text attachment fills its pages only when the fax is sent, and one that
// fills none fails the fax then).  The subjob's job counts them with the
// pages of its text: a line whose text makes no page still has its
// attachments to send, and one with neither has nothing.
int fax_attachment_pages() {
  if (!fax_subjob_has_file()) return 0;
  int pages = 0;
  for (const std::string& name : shell::split_lines(Bang.attachments))
    if (!name.empty()) pages += 1;
  return pages;
}

// A failed "!FAX32" subjob's fax file goes unsent.
void drop_subjob_fax_file() {
  if (!fax_subjob_has_file()) return;
  std::error_code ec;
  std::filesystem::remove(shell::CommandParameters.output_file_name, ec);
}

// After a "!FAX32" subjob printed into a fax file: that file and the
// subjob's attachments by the FAX32 method; the fax file goes afterwards.
void run_post_subjob_fax() {
  if (!fax_subjob_has_file()) return;
  auto& prof = shell::CurrentProfile;
  const std::string file = shell::CommandParameters.output_file_name;
  const std::string saved_file = shell::FileName, saved_atts = shell::AttachmentsEx, saved_type = prof.fax.type;
  prof.fax.type = "Fax32";
  std::error_code ec;
  // The fax file holds the pages of the subjob's text: none when the text
  // made no page, and then the attachments go alone.
  const auto size = std::filesystem::is_regular_file(file, ec) ? std::filesystem::file_size(file, ec) : 0;
  shell::AttachmentsEx = Bang.attachments;
  shell::FileName.clear();
  std::string error;
  fax::SendFax(error, !ec && size > 0 ? file : std::string());
  if (!error.empty()) {
    WriteLog("Debug: !Fax32 failed for files " + shell::LinesToCommaList(shell::AttachmentsEx) + " : " + error);
    shell::set_exit_code(shell::exit_fax_failed);
  }
  std::filesystem::remove(file, ec);
  prof.fax.type = saved_type;
  shell::FileName = saved_file;
  shell::AttachmentsEx = saved_atts;
}

// The subjob's file as a plain file name: without its scheme and options,
// made full.
std::string subjob_file_path() {
  std::string file = Bang.subjob_file;
  if (auto at = file.find("://"); at != std::string::npos) file = file.substr(at + 3);
  if (auto q = file.find('?'); q != std::string::npos) file.resize(q);
  if (!file.empty()) {
    std::error_code ec;
    auto full = std::filesystem::absolute(file, ec);
    if (!ec) file = full.string();
  }
  return file;
}

// A subjob inside a run that mails its outputs once every input ran, with no
// recipient of its own: its file goes with the run's mail, under the name it
// takes, not in a mail of its own.
bool mail_is_the_runs() { return !Bang.own_mail && shell::RunMailFollows(); }

// A subjob's output name that a kept file must never give up (the policy
// protects), or that moves the file there aside (it renames), is chosen now
// through the claim every chosen name takes, as the run's own outputs are:
// the names the file and the one moved aside get are known before it is
// written, for the run's mail to attach them by.
std::string claimed_output_name(const std::string& print_to) {
  const std::string policy = shell::MadeNamePolicy();
  if (files::collision_of(policy) == files::collision::replace) return print_to;
  const size_t scheme = print_to.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t options = print_to.find('?', start);
  const std::string name = print_to.substr(start, options == std::string::npos ? std::string::npos : options - start);
  // Bare names and names of variables are placed by the job itself.
  if (name.find('/') == std::string::npos || name.find('$') != std::string::npos || shell::is_dir(name)) return print_to;
  const std::string chosen = shell::MakeUniqueFileName(policy, name);
  if (chosen.empty()) return print_to;
  return print_to.substr(0, start) + chosen + (options == std::string::npos ? "" : print_to.substr(options));
}

// "/POSTVIEW": the finished file opened in the program the desktop has for
// its type.  The name is one argument; no shell sees it.
void run_post_subjob_view() {
  if (shell::CurrentProfile.profile.subtype != 3 || shell::ProgramDefaults.general.quiet) return;
  const std::string file = subjob_file_path();
  if (file.empty() || !shell::is_file(file)) return;
  job::OpenInViewer(file, "Bang subjob");
}

// "!PRINT /A": each attachment printed by its file type on the subjob's
// printer, as a run of its own.
void print_attachments_by_type() {
  for (const std::string& name : shell::split_lines(Bang.attachments)) {
    if (name.empty()) continue;
    const saved_run_state saved;
    const BangSubjobAside aside;  // each attachment is a run of its own
    auto& prof = shell::CurrentProfile;
    shell::AttachmentsEx.clear();
    shell::FileName.clear();
    shell::FileNamesEx = shell::ExpandFileList(name);
    prof.by_type.type = "printto";
    prof.profile.type = 6;
    // What follows a run (e-mail, view) belongs to the subjob, not to each
    // attachment.
    prof.profile.subtype = 0;
    if (shell::FileNamesEx.empty()) {
      WriteLog("Bang attachment cannot be printed: " + name);
      shell::set_exit_code(shell::exit_subjob_failed);
    } else {
      run::run_context ctx{*DefaultJob().Parts};
      shell::RunJobs(ctx);
    }
  }
}

// After a subjob that made a file: the file by e-mail when a recipient
// switch asked for it.
void run_post_subjob_email() {
  auto& prof = shell::CurrentProfile;
  if (prof.profile.subtype != 1 || prof.email.to.empty() || mail_is_the_runs()) return;
  std::string file = subjob_file_path();
  if (file.empty() && Bang.attachments.empty()) return;
  if (prof.email.type.empty()) shell::ChooseDefaultEmailType();
  std::string files = shell::LinesToCommaList(file);
  if (!Bang.attachments.empty()) files += (files.empty() ? "" : ",") + shell::LinesToCommaList(Bang.attachments);
  const std::string saved_file = shell::FileName;
  shell::FileName = files;
  const std::string error = SendBangEmail(files);
  if (!error.empty()) {
    WriteLog("Bang post-subjob email failed for " + files + ": " + error);
    shell::LogJobResult("Bang post-subjob for email failed: " + error, false);
  } else {
    WriteLog("Debug: Bang post-subjob email succeeded emailed to " + prof.email.to + " with files " + files);
    record_success("Bang post-subjob email sent to " + prof.email.to + " with files " + files);
  }
  shell::FileName = saved_file;
}

}  // namespace

bool BangInput::read_more(size_t more) {
  if (ended || read_error || !read) return false;
  int r = read(data, data.size() + more);
  if (r == 2) {
    read_error = true;
    return false;
  }
  if (r == 1) ended = true;
  return true;
}

bang_line JudgeBangLine(std::string_view line, size_t* lead) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  size_t i = 0;
  if (const size_t n = std::min(line.size(), bom.size()); line.substr(0, n) == bom.substr(0, n)) {
    if (n < bom.size()) {
      if (lead) *lead = line.size();
      return bang_line::cut;
    }
    i = n;
  }
  while (i < line.size() && i <= kBangLeadMax && line[i] != '\n' && is_blank_byte(static_cast<unsigned char>(line[i]))) ++i;
  if (lead) *lead = i;
  if (i > kBangLeadMax) return bang_line::no;
  if (i == line.size()) return bang_line::cut;
  if (line[i] != '!') return bang_line::no;
  const std::string_view rest = line.substr(i);
  bool cut = false;
  for (const keyword_entry& k : kCommands) {
    const std::string_view word = k.word;
    if (rest.size() >= word.size() && shell::istarts_with(rest, word)) return bang_line::yes;
    cut = cut || (rest.size() < word.size() && shell::istarts_with(word, rest));
  }
  return cut ? bang_line::cut : bang_line::no;
}

bool IsBangLine(std::string_view text) {
  size_t lead = 0;
  if (JudgeBangLine(text, &lead) != bang_line::yes) return false;
  text.remove_prefix(lead);
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return false;
  std::string_view word = text.substr(0, blank);
  return std::any_of(kCommands.begin(), kCommands.end(), [&](const keyword_entry& k) { return shell::iequals(word, k.word); });
}

int BangSubjobsStarted() { return g_subjobs_started; }

size_t SkipLeadingBlanks(std::string_view text) {
  size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  while (i < text.size() && is_blank_byte(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

std::string CopyBangArguments(std::string_view text, size_t from) {
  if (from >= text.size()) return {};
  size_t end = text.find_first_of("\n\r\f", from);
  return std::string(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

std::span<const std::string_view> BangSettableKeys() { return kSettableKeys; }

bool IsBangSettableKey(std::string_view key) {
  return std::any_of(kSettableKeys.begin(), kSettableKeys.end(), [&](std::string_view k) { return shell::iequals(k, key); });
}

bool ParseBangLine(BangInput& in) {
  auto& p = shell::CommandParameters;
  auto& prof = shell::CurrentProfile;
  if (shell::istarts_with(in.data, "!set ")) {
    // The value runs to the line end before the next keyword line, or to
    // the end of the input when none follows.
    // Each search starts where the last one left off (at a keyword cut by
    // the end of the data, or at the end): the value may be the rest of a
    // long input, and it is read through once.
    long at = -1;
    size_t searched = 0;
    for (;;) {
      int kind = 0;
      at = FindBangKeyword(std::string_view(in.data).substr(searched), kind);
      if (at >= 0) at += static_cast<long>(searched);
      if (at >= 0 && kind == 2) break;
      searched = at >= 0 ? static_cast<size_t>(at) : in.data.size();
      if (!in.read_more(std::max<size_t>(16384, in.data.size() / 4))) {
        if (in.read_error) return false;
        if (at >= 0 && kind == 1) at = -1;  // cut by the end of the input: not a keyword
        break;
      }
    }
    std::string_view line = at >= 0 ? std::string_view(in.data).substr(0, static_cast<size_t>(at)) : in.data;
    size_t eq = line.find('=');
    std::string key = trim(line.substr(5, eq == std::string_view::npos ? std::string_view::npos : eq - 5));
    std::string value = eq == std::string_view::npos ? std::string() : trim(line.substr(eq + 1));
    bang_set_key(key, value);
    in.data = at >= 0 ? in.data.substr(static_cast<size_t>(at) + 1) : std::string();
    return true;
  }

  std::string line;
  if (!take_command_line(in, line)) return false;
  WriteLog("Debug: Bang = " + line);

  std::string upper_word = shell::to_upper(line.substr(0, line.find(' ')));
  if (upper_word == "!COURLANE" || upper_word == "!RUN" || upper_word == "!RUNWAIT") {
    size_t blank = line.find(' ');
    Bang.arguments = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    return true;
  }

  std::vector<std::string> tokens = SplitBangTokens(line);
  p.output_file_name.clear();
  p.output_file_name_final = false;
  p.print_to_file = false;
  Bang.last_output_name.clear();
  Bang.attachments.clear();
  Bang.own_range = false;
  Bang.own_mail = false;
  const bool quiet = shell::ProgramDefaults.general.quiet;
  for (size_t i = 1; i < tokens.size(); ++i) {
    // Prefixes are matched on the upper-cased token; values keep their case.
    const std::string& token = tokens[i];
    std::string upper = shell::to_upper(token.substr(0, 255));
    auto starts = [&](std::string_view prefix) { return upper.rfind(prefix, 0) == 0; };
    auto value_of = [&](std::string_view prefix, bool takes_next) {
      if (takes_next && upper.size() == prefix.size() && i + 1 < tokens.size()) return tokens[++i];
      return token.substr(prefix.size());
    };
    // A switch that mails, faxes, picks a sender or starts a program is the
    // received-job rule's to allow; a refused one is skipped with its value.
    auto refused = [&](shell::capability what, std::string_view prefix, bool takes_next) {
      if (shell::ReceivedJobMayOrSay(what, upper_word + " " + std::string(prefix))) return false;
      value_of(prefix, takes_next);
      return true;
    };
    using shell::capability;
    if (starts("/A")) {
      add_line(Bang.attachments, value_of("/A", true));
    } else if (starts("/COPIES=")) {
      int v = 0;
      std::string s = value_of("/COPIES=", false);
      if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc()) prof.profile.pscopies = p.copies = v;
    } else if (starts("/COLLATE=")) {
      prof.profile.pscollate = p.collate = shell::iequals(value_of("/COLLATE=", false), "OFF") ? 0 : 1;
    } else if (starts("/C") && !starts("/CO")) {
      std::string v = value_of("/C", true);
      prof.fax.coverpage = v == "-" ? std::string() : v;
    } else if (starts("/DELAY=")) {
      int v = 0;
      std::string s = value_of("/DELAY=", false);
      if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc() && v >= 1 && v <= 99) {
        // A received job's pauses hold every job after it: they come to a
        // few seconds in all, whatever it asks.
        constexpr int kOutsideDelays = 10;
        static int outside_delayed = 0;
        if (shell::CommandParameters.from_outside) {
          const int allowed = std::min(v, kOutsideDelays - outside_delayed);
          if (allowed < v)
            WriteLog("Delay of " + std::to_string(v) + " s cut to " + std::to_string(std::max(allowed, 0)) +
                     " s for a job from outside the machine: its delays come to " + std::to_string(kOutsideDelays) +
                     " s at most");
          v = std::max(allowed, 0);
          outside_delayed += v;
        }
        std::this_thread::sleep_for(std::chrono::seconds(v));
      }
    } else if (starts("/EMAILBCC=")) {
      if (refused(capability::send_mail, "/EMAILBCC=", false)) continue;
      prof.email.bcc = value_of("/EMAILBCC=", false);
    } else if (starts("/EMAILCC=")) {
      if (refused(capability::send_mail, "/EMAILCC=", false)) continue;
      prof.email.cc = value_of("/EMAILCC=", false);
    } else if (starts("/EMAILFROMADDRESS=")) {
      if (refused(capability::choose_mail_sender, "/EMAILFROMADDRESS=", false)) continue;
      prof.email.fromaddress = value_of("/EMAILFROMADDRESS=", false);
    } else if (starts("/EMAILFROM=")) {
      if (refused(capability::choose_mail_sender, "/EMAILFROM=", false)) continue;
      prof.email.from = value_of("/EMAILFROM=", false);
    } else if (starts("/EMAILHTML=")) {
      std::string v = shell::to_lower(value_of("/EMAILHTML=", false));
      prof.email.html = !(v == "off" || v == "false");
    } else if (upper == "/EMAILHTML") {
      prof.email.html = true;
    } else if (starts("/EMAIL=") || starts("/E")) {
      if (refused(capability::send_mail, starts("/EMAIL=") ? "/EMAIL=" : "/E", !starts("/EMAIL="))) continue;
      prof.email.to = starts("/EMAIL=") ? value_of("/EMAIL=", false) : value_of("/E", true);
      if (Bang.kind == bang_pdf) prof.profile.subtype = 1;
      Bang.own_mail = true;
    } else if (starts("/FIRSTPAGE=") || starts("/LASTPAGE=")) {
      // A page range for the subjob, as the command line gives one; before
      // "/F", which would take the word for a file name.
      const bool first = starts("/FIRSTPAGE=");
      int v = 0;
      std::string s = value_of(first ? "/FIRSTPAGE=" : "/LASTPAGE=", false);
      if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc() && v > 0) {
        Bang.own_range = true;
        if (first) prof.profile.psfirstpage = p.first_page = v;
        else prof.profile.pslastpage = p.last_page = v;
      }
    } else if (starts("/FAXCOVERPG=")) {
      prof.fax.coverpage = value_of("/FAXCOVERPG=", false);
    } else if (starts("/FAXFROMNUM=")) {
      if (refused(capability::choose_fax_sender, "/FAXFROMNUM=", false)) continue;
      prof.fax.fromnumber = value_of("/FAXFROMNUM=", false);
    } else if (starts("/FAXFROM=")) {
      if (refused(capability::choose_fax_sender, "/FAXFROM=", false)) continue;
      prof.fax.from = value_of("/FAXFROM=", false);
    } else if (starts("/F")) {
      std::string name(WithoutFileScheme(unquote(value_of("/F", true))));
      if (p.from_outside) {
        // Its outputs stay in the output folder: the name is refused and the
        // subjob writes under a name of the engine's making there.
        if (std::string why = shell::OutsideOutputRefusal(name); !why.empty()) {
          WriteLog(upper_word + " /F refused for a job from outside the machine: " + why);
          continue;
        }
        name = received_output_name(shell::OutsideOutputName(name));
      }
      // Kept whole: a name the system cannot take fails, never a cut one.
      p.output_file_name = name;
      p.print_to_file = true;
      Bang.last_output_name = name;
    } else if (starts("/J")) {
      prof.email.subject = prof.fax.subject = value_of("/J", true);
    } else if (starts("/N")) {
      prof.email.notes = prof.fax.notes = value_of("/N", true);
    } else if (starts("/OVERLAY=")) {
      std::string list = unquote(value_of("/OVERLAY=", false));
      if (p.from_outside) {
        if (std::string why = shell::OutsideOverlayRefusal(list, p.base_folder); !why.empty()) {
          WriteLog(upper_word + " /OVERLAY= refused for a job from outside the machine: " + why);
          continue;
        }
      }
      LoopOptions.overlay = list;
    } else if (upper == "/PREVIEW") {
      if (quiet) WriteLog("Debug: Quiet on, cannot preview");
      else prof.tessara.print_preview = true;
    } else if (upper == "/POSTVIEW") {
      if (refused(capability::start_program, "/POSTVIEW", false)) continue;
      if (quiet) WriteLog("Debug: Quiet on, cannot post view file");
      else prof.profile.subtype = 3;
    } else if (starts("/P")) {
      std::string v = value_of("/P", true);
      if (Bang.kind == bang_acrobat) {
        prof.email.type = "MAPI";
        prof.email.profile = v;
      } else {
        std::string name = ResolvePrinterName(v);
        p.printer = ("," + name).substr(0, shell::kPrinterTextMax);
        p.use_default_printer = false;
        prof.print.print_name = name;
      }
    } else if (starts("/T")) {
      prof.email.toname = prof.fax.name = value_of("/T", true);
    } else if (upper == "/VIEW") {
      if (quiet) WriteLog("Debug: Quiet on, cannot preview file");
      else prof.tessara.print_preview = true;
    } else if (starts("/X")) {
      if (refused(capability::send_fax, "/X", true)) continue;
      prof.fax.to = value_of("/X", true);
    } else if (!token.empty()) {
      WriteLog("Debug: Bang parameter invalid, processing anyway: " + token);
    }
  }
  Bang.arguments = comma_text(tokens, 1);
  Bang.named_attachments = Bang.attachments;
  if (!Bang.attachments.empty()) Bang.attachments = shell::ExpandAttachmentList(Bang.attachments, true, nullptr);
  return true;
}

namespace {

// A subjob's file appears whole or not at all: written under a temporary
// name beside it and moved into place, synced, when complete.  A device, a
// FIFO or standard output is written as a printer's port is, so that one
// that stops taking data fails the subjob after the printer time-out.
// `name` becomes the name it got.
int open_bang_file(spool::RawPort& out, std::string& name) {
  // A bare name goes into the profile's output folder; a name with a folder
  // is used as it stands (a missing folder fails the subjob, never sends the
  // file into a data folder instead).
  const std::string& folder = shell::CurrentProfile.profile.outputdir;
  // Standard output, a device or a FIFO is written where it is, as a port.
  std::string path = spool::port_output_path(name);
  if (path.empty())
    path = name.find('/') == std::string::npos && !folder.empty() ? folder + (folder.back() == '/' ? "" : "/") + name
                                                                  : name;
  out.set_timeouts(job::PrinterPortTimeouts());
  if (int rc = out.open(path, files::collision::protect); rc != 0) {
    WriteLog("Bang file " + path + " could not be opened: " + out.failure_text(rc));
    return 3;
  }
  name = path;
  return 0;
}

int close_bang_file(spool::RawPort& out, std::string& name) {
  if (int rc = out.close(); rc != 0) {
    WriteLog("Bang file " + name + " could not be finished: " + out.failure_text(rc));
    return 4;
  }
  if (!out.file_name().empty()) name = out.file_name();
  WriteLog("Debug: Bang file created " + name);
  return 0;
}

// The subjob's file: the "/F" name or a made one; false for a name that is
// not a plain file's.
bool bang_subjob_file_name(std::string& name) {
  name = shell::CommandParameters.output_file_name;
  if (name.empty()) name = subjob_file_name();
  if (name.find("://") == std::string::npos) {
    // A received job's subjob file is written under its name as it stands:
    // a "${" in it is written "_{", so that no later run reads the name it
    // is kept under as variables.
    if (shell::CommandParameters.from_outside) {
      const std::size_t slash = name.rfind('/') + 1;
      std::string file = name.substr(slash);
      shell::KeepAsReceivedName(file);
      name = name.substr(0, slash) + file;
    }
    return true;
  }
  WriteLog("Bang print to name of " + name + " is not a valid file name");
  return false;
}

// Where a subjob's data goes: its file, or nowhere when the subjob is
// dropped with its refused line.  The file is opened only once the subjob
// is known to have data.
class subjob_sink {
 public:
  explicit subjob_sink(bool keep) : keep_(keep) {}
  bool name_ok() { return !keep_ || bang_subjob_file_name(name_); }
  int open() {
    if (!keep_) return 0;
    if (!bang_subjob_file_name(name_)) return 3;
    return open_bang_file(out_, name_) != 0 ? 3 : 0;
  }
  bool put(std::string_view bytes) {
    if (!keep_) return true;
    pages_.add(bytes);
    if (holding()) {
      // A device takes nothing back: it gets the data only once the data
      // holds a page of the line's range.
      if (!held_.add(bytes)) {
        WriteLog("Bang file " + name_ + " could not be held until its page range is known: " + std::strerror(errno));
        return false;
      }
      if (pages_.may_fall() || in_range() == 0) return true;
      reached_ = true;
      return held_.release([this](std::string_view held) { return write(held); });
    }
    return write(bytes);
  }
  // 0, with the name the file got in `file`; 4 when it could not be
  // completed; 5, with no file, when its data holds no page of the range
  // its line gave it (the run's own range is the run's pages').
  int close(std::string& file) {
    if (!keep_) return 0;
    const auto& p = shell::CommandParameters;
    if (Bang.own_range && RawPagesInRange(pages_, p.first_page, p.last_page) == 0) {
      held_.clear();
      out_.abandon();
      const std::string reason = PageRangeReason(p.first_page, p.last_page, pages_.pages());
      WriteLog(reason);
      shell::set_failure_reason(reason);
      return 5;
    }
    if (!held_.release([this](std::string_view held) { return write(held); })) {
      out_.abandon();
      return 4;
    }
    const int r = close_bang_file(out_, name_);
    if (r == 0) file = name_;
    return r;
  }

 private:
  bool holding() const { return Bang.own_range && !reached_ && out_.is_device(); }
  int in_range() const {
    const auto& p = shell::CommandParameters;
    return RawPagesInRange(pages_, p.first_page, p.last_page);
  }
  bool write(std::string_view bytes) {
    const int rc = out_.write(bytes);
    if (rc != 0) WriteLog("Bang file " + name_ + " could not be written: " + out_.failure_text(rc));
    return rc == 0;
  }
  held_raw_data held_;
  bool reached_ = false;
  bool keep_;
  std::string name_;
  spool::RawPort out_;
  raw_page_count pages_;
};

// A subjob of a PCL job in PCL bang mode ends at the page on which the next
// command text is printed.
int take_pcl_bang_subjob(BangInput& in, subjob_sink& sink) {
  const pcl_bang_region region = JobPclBangRegion();
  int kind = 0;
  size_t cut = FindPclSubjobEnd(in.data, kind, region);
  if (kind == 2 && cut == 0) return 1;
  if (sink.open() != 0) return 3;
  for (;;) {
    if (in.ended && kind == 1) cut = in.data.size();
    if (!sink.put(std::string_view(in.data).substr(0, cut))) return 4;
    in.data.erase(0, cut);
    if (kind == 2 || in.ended) break;
    if (!in.read_more(16384) && in.read_error) return 4;
    cut = FindPclSubjobEnd(in.data, kind, region);
  }
  return 0;
}

// Any other subjob's data ends at the next keyword line; blanks alone are
// no data.
int take_plain_subjob(BangInput& in, subjob_sink& sink) {
  for (;;) {
    int kind = 0;
    long at = FindBangKeyword("\n" + in.data, kind);
    if (at == 0 && (kind == 2 || in.ended)) return 1;
    size_t data_end = at < 0 ? in.data.size() : static_cast<size_t>(at);
    if (at != 0 && SkipLeadingBlanks(std::string_view(in.data).substr(0, data_end)) < data_end) break;
    if (at > 0 && kind == 2) {
      in.data.erase(0, data_end);
      return 1;
    }
    if (in.ended) {
      in.data.clear();
      return 1;
    }
    // Blanks (or a line that may still be a command's) are read on in
    // steps that grow with them, each step judging them all again.
    if (!in.read_more(std::max<size_t>(1024, in.data.size())) && in.read_error) return 4;
  }
  if (sink.open() != 0) return 3;
  for (;;) {
    int kind = 0;
    long at = FindBangKeyword(in.data, kind);
    if (at < 0) {
      if (!sink.put(in.data)) return 4;
      in.data.clear();
    } else {
      // A complete keyword (or one at the very end of the input) ends the
      // data after its line feed; a cut one waits for more input.
      size_t upto = static_cast<size_t>(at) + ((kind == 2 || in.ended) ? 1 : 0);
      if (!sink.put(std::string_view(in.data).substr(0, upto))) return 4;
      in.data.erase(0, upto);
      if (kind == 2) break;
    }
    if (in.ended) break;
    if (!in.read_more(std::max<size_t>(1024, in.data.size()))) {
      if (in.read_error) return 4;
    }
    if (in.ended && in.data.empty()) break;
  }
  return 0;
}

int take_subjob(BangInput& in, subjob_sink& sink) {
  return PclBangMode() ? take_pcl_bang_subjob(in, sink) : take_plain_subjob(in, sink);
}

}  // namespace

int WriteBangSubjob(BangInput& in, std::string& file) {
  file.clear();
  subjob_sink sink(true);
  if (PclBangMode() && !sink.name_ok()) return 3;
  const int r = take_subjob(in, sink);
  return r == 0 ? sink.close(file) : r;
}

bool DropBangSubjob(BangInput& in) {
  subjob_sink none(false);
  return take_subjob(in, none) != 4;
}

namespace {

// What a subjob command causes beyond printing and writing its file.
std::optional<shell::capability> command_capability(int kind) {
  switch (kind) {
    case bang_run:
    case bang_runwait:
    case bang_courlane: return shell::capability::start_program;
    case bang_fax:
    case bang_fax32:
    case bang_winfax: return shell::capability::send_fax;
    case bang_email: return shell::capability::send_mail;
    default: return std::nullopt;
  }
}

}  // namespace

BangStep RunBangCommand(BangInput& in) {
  const auto& general = shell::ProgramDefaults.general;
  if (!general.allowbangs) return BangStep::none;
  const keyword_entry* cmd = nullptr;
  for (const auto& k : kCommands) {
    if (!shell::istarts_with(in.data, k.word)) continue;
    // What a command causes beyond printing is the received-job rule's to
    // allow.  A refused line is dropped with its subjob (its data up to the
    // next command line), which the command would have taken: neither shows
    // on a page, and the lines after them split the job as they would any
    // other.
    const std::optional<shell::capability> causes = command_capability(k.kind);
    if (causes && !shell::ReceivedJobMayOrSay(*causes, k.word)) {
      std::string line;
      if (!take_command_line(in, line) || !DropBangSubjob(in)) return BangStep::failed;
      return in.data.empty() && in.ended ? BangStep::end : BangStep::next;
    }
    if ((k.kind == bang_run || k.kind == bang_runwait) && !general.allowbangrun) continue;
    cmd = &k;
    break;
  }
  if (!cmd) return BangStep::none;
  if (cmd->debug) WriteLog(cmd->debug);
  auto more_or_end = [&] { return in.data.empty() && in.ended ? BangStep::end : BangStep::next; };

  if (cmd->kind < 0) {
    // The settings commands: the changes stay for the rest of the input.
    if (cmd->kind == -3) {
      g_settings_saved.restore(false);
      in.data.erase(0, 6);
      ApplyJobOptions();
      return more_or_end();
    }
    g_settings_saved.save();
    if (!ParseBangLine(in)) return BangStep::failed;
    ApplyJobOptions();
    return more_or_end();
  }

  g_subjob_saved.save();
  ++g_subjobs_started;
  Bang.kind = cmd->kind;
  Bang.keyword = cmd->word;
  Bang.subjob_file.clear();
  Bang.program.clear();
  if (!ParseBangLine(in)) return BangStep::failed;
  auto& p = shell::CommandParameters;
  if (const std::string why = cmd->kind == bang_fax || cmd->kind == bang_fax32
                                  ? fax::FaxAttachmentsRefusal(Bang.named_attachments, shell::FileName)
                                  : std::string();
      !why.empty()) {
    // A fax without part of its content is not sent: the subjob fails.
    WriteLog(why);
    shell::set_failure_reason(why);
    shell::LogJobResult("Failed " + subjob_result_line(false), false);
    shell::set_exit_code(shell::exit_subjob_failed);
    // As any subjob that could not be made: the run fails and its input stays.
    g_subjob_saved.restore(true);
    Bang.kind = bang_none;
    return BangStep::failed;
  }

  switch (cmd->kind) {
    case bang_file:
    case bang_email:
    case bang_fax:
    case bang_courlane:
    case bang_run:
    case bang_runwait: {
      if (cmd->kind == bang_fax && shell::iequals(shell::ProgramDefaults.fax.defaulttype, "fax32")) {
        Bang.kind = bang_fax32;
        break;
      }
      if (cmd->kind == bang_run || cmd->kind == bang_runwait) shell::FileName.clear();
      std::string file;
      // A file the engine named (no "/F") is only the subjob's way to the
      // mail or the mail sender: it goes once they are done with it.
      const bool engine_named = p.output_file_name.empty();
      int r = WriteBangSubjob(in, file);
      Bang.subjob_file = file;
      const char* which = cmd->word + 1;
      if (r == 3 || r == 4) log_file_failure(r, which);
      if (in.read_error) return BangStep::failed;
      if (cmd->kind == bang_file) {
        if (r == 3 || r == 4 || r == 5) {
          // Whole or nothing: no file under the name, the run fails.
          shell::set_exit_code(shell::exit_subjob_failed);
          return BangStep::failed;
        }
        if (r == 1) {
          // No data, so no file: a subjob that wrote nothing has failed.
          WriteLog("Nothing was printed or written: the " + std::string(which) + " subjob has no data");
          shell::LogJobResult("Failed " + subjob_result_line(false), false);
          shell::set_exit_code(shell::exit_subjob_failed);
          return BangStep::failed;
        }
        if (r == 0) record_success(subjob_result_line(false));
        Bang.last_output_name = file;
        if (r == 0) run_post_subjob_email();
        if (r == 0) run_post_subjob_view();
      } else if (cmd->kind == bang_run || cmd->kind == bang_runwait) {
        if (r == 0) shell::FileName = file;
        if (RunBangProgram(r == 0 ? file : std::string(), Bang.arguments,
                           cmd->kind == bang_runwait || shell::CurrentProfile.profile.waitforit))
          record_success(subjob_result_line(false));
        else
          record_failure("Failed " + subjob_result_line(false));
      } else if (cmd->kind == bang_email || cmd->kind == bang_courlane) {
        if (cmd->kind == bang_email) {
          bang_email_subjob(r == 0 ? file : std::string());
        } else {
          CustomProgramMayRun = false;
          RunBangCourlane(r == 0 ? file : std::string());
        }
        if (r == 0 && engine_named && !CustomProgramMayRun) remove_subjob_file(file);
      } else {
        bang_fax_subjob(r == 0 ? file : std::string());
      }
      after_file_subjob(true);
      Bang.kind = bang_none;
      return more_or_end();
    }
    default:
      break;
  }

  std::string print_to;
  // A "!FAX32" subjob with attachments prints into a fax file of its own.
  std::string fax_file;
  switch (Bang.kind) {
    case bang_winfax:
      WriteLog("WinFax is not available on this system");
      shell::LogJobResult("Failed Bang subjob Winfax", false);
      shell::set_exit_code(shell::exit_subjob_failed);
      g_subjob_saved.restore(true);
      Bang.kind = bang_none;
      return BangStep::failed;
    case bang_acrobat: {
      // A PostScript printer file distilled to PDF by Ghostscript.
      Bang.attachments = shell::AttachmentsEx;
      std::string out = p.output_file_name;
      // Unnamed, a received job's PDF is its output, as its "!FILE" is: in its
      // output folder, never left in the engine's temporary folder.
      if (out.empty())
        out = shell::CommandParameters.from_outside ? received_unnamed_output(".pdf")
                                                    : shell::TempFolder + "ZTKPDF" + std::to_string(::getpid()) + ".pdf";
      out = shell::MakeUniqueFileName(shell::CurrentProfile.profile.overwrite, out);
      p.output_file_name = out.substr(0, shell::kParameterTextMax);
      p.print_to_file = true;
      print_to = "";
      WriteLog("Generating PDF via Acrobat");
      break;
    }
    case bang_fax32:
      shell::ProgramDefaults.fax.defaulttype = "fax32";
      if (!Bang.attachments.empty() || shell::ProgramDefaults.fax32.avoiddc) {
        // The pages go into a fax file of this run's own (subjobs faxing at
        // once never send each other's pages) that is sent with the
        // attachments when the subjob ends.
        const std::string& name = general.defaultfaxname;
        const std::filesystem::path base(name.empty() ? "Tessara_Output.tif" : name);
        std::string out = shell::CreateTempFile(base.stem().string(), ".tif");
        if (out.empty()) {
          WriteLog("Bang subjob cannot make its fax file in " + shell::TempFolder + ": " + std::strerror(errno));
          shell::LogJobResult("Failed Bang subjob Fax32", false);
          shell::set_exit_code(shell::exit_subjob_failed);
          g_subjob_saved.restore(true);
          Bang.kind = bang_none;
          return BangStep::failed;
        }
        p.output_file_name = out.substr(0, shell::kParameterTextMax);
        shell::PrintToName.clear();
        fax_file = out;
        print_to = "tif://" + out;
      } else {
        print_to = "fax32://" + shell::CurrentProfile.fax.to;
      }
      break;
    case bang_pdf:
      Bang.pdf_subjob = true;
      // "/FTIF://" and "/FEMF://" make the subjob's pages a TIFF or EMF
      // files, as on the command line (never a PDF under a name that holds
      // the scheme).
      print_to = shell::istarts_with(Bang.last_output_name, "pdf://") ||
                         shell::istarts_with(Bang.last_output_name, "tif://") ||
                         shell::istarts_with(Bang.last_output_name, "emf://")
                     ? Bang.last_output_name
                     : "pdf://" + Bang.last_output_name;
      print_to = claimed_output_name(print_to);
      break;
    case bang_preview:
      if (general.quiet) WriteLog("Debug: Quiet on, cannot change to !PREVIEW mode");
      else p.preview = true;
      print_to = p.output_file_name;
      break;
    case bang_print:
      if (p.chain) {
        WriteLog("Debug: Jobs are being chained");
        spool::begin_job_chain();
      }
      print_to = p.output_file_name;
      break;
    default:
      break;
  }
  g_subjob_job = CurrentJob;
  // The subjob's own pages are in the form of its attachments' fax pages.
  zt_job* made = fax_file.empty() ? CreateJobForPrintTo(print_to, *DefaultJob().Parts) : new fax::fax_tif_job(fax_file);
  if (made && !fax_file.empty()) made->Parts = DefaultJob().Parts;
  if (!made) {
    WriteLog("Bang subjob cannot print to " + print_to);
    g_subjob_saved.restore(true);
    Bang.kind = bang_none;
    Bang.pdf_subjob = false;
    shell::set_exit_code(shell::exit_subjob_failed);
    return BangStep::failed;
  }
  made->NoteCommitted(fax_attachment_pages());
  // A PDF can only draw its pages: its body's kind (PostScript, PDF, an
  // EPS, PCL, text) is judged as it is without a print level, whatever
  // print level the run set for its own output.
  if (Bang.kind == bang_pdf) made->ProcessText = true;
  CurrentJob = made;
  return BangStep::print;
}

bool DistillPostScriptToPdf(const std::string& name) {
  // The PostScript is copied aside and Ghostscript writes the PDF in its
  // place.  The copy is a file of this run's own: never a ".ps" beside the
  // output, which may be the user's, nor one another run distills too.
  const std::string ps = shell::CreateTempFile("distill", ".ps");
  std::error_code ec;
  if (ps.empty()) {
    WriteLog("PostScript to PDF failed for " + name + ": no file could be made in " + shell::TempFolder);
    return false;
  }
  // An EPS behind its DOS header gives its PostScript section alone.
  const job::input_identity eps = job::IdentifyInputFile(name, job::no_translators());
  // The bytes as they came (header and preview too) go back if Ghostscript
  // fails: kept aside when the copy for Ghostscript is a section of them.
  std::string kept;
  if (eps.form == job::input_form::postscript && eps.length != job::input_identity::npos) {
    if (eps.damage.empty()) {
      kept = shell::CreateTempFile("distill", ".eps");
      if (kept.empty() || !std::filesystem::copy_file(name, kept, std::filesystem::copy_options::overwrite_existing, ec)) {
        WriteLog("PostScript to PDF failed for " + name + ": no file could be made in " + shell::TempFolder);
        if (!kept.empty()) std::filesystem::remove(kept, ec);
        std::filesystem::remove(ps, ec);
        return false;
      }
    }
    if (!eps.damage.empty()) {
      WriteLog("PostScript to PDF failed for " + name + ": " + eps.damage);
      std::filesystem::remove(ps, ec);
      return false;
    }
    const int from = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = from >= 0 ? ::open(ps.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC) : -1;
    int rc = to >= 0 ? job::CopyInputContent(from, to, eps) : errno;
    if (from >= 0) ::close(from);
    if (to >= 0 && ::close(to) != 0 && rc == 0) rc = errno;
    if (rc != 0) ec = std::error_code(rc, std::generic_category());
  } else {
    std::filesystem::copy_file(name, ps, std::filesystem::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    std::filesystem::remove(ps, ec);
    if (!kept.empty()) std::filesystem::remove(kept, ec);
    return false;
  }
  WriteLog("Debug: Converting PostScript file to PDF");
  // Ghostscript reads "%" in an output name as a page-number format and a
  // leading "|" as a command to pipe into: the name is only ever a file.
  std::string output = name.starts_with('/') ? name : "./" + name;
  for (size_t at = output.find('%'); at != std::string::npos; at = output.find('%', at + 2)) output.insert(at, 1, '%');
  spawn_result r = SpawnProgram({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                 "-sOutputFile=" + output, "--", ps},
                                true, 120000);
  if (!r.started || !r.ended || r.exit_code != 0) {
    // The input as it came goes back in place of whatever Ghostscript left.
    std::filesystem::copy_file(kept.empty() ? ps : kept, name, std::filesystem::copy_options::overwrite_existing, ec);
    std::filesystem::remove(ps, ec);
    if (!kept.empty()) std::filesystem::remove(kept, ec);
    WriteLog("PostScript to PDF failed for " + name +
             (!r.started ? ": Ghostscript could not be started" : ": Ghostscript exit code " + std::to_string(r.exit_code)));
    return false;
  }
  std::filesystem::remove(ps, ec);
  if (!kept.empty()) std::filesystem::remove(kept, ec);
  return true;
}

struct BangSubjobAside::saved {
  bang_state bang;
  saved_set subjob, settings;
  zt_job* subjob_job;
};

struct InputSettingsKept::saved {
  saved_set settings;
  saved_set subjob, bang_settings;
};

InputSettingsKept::InputSettingsKept() : saved_(new saved{}) {
  saved_->settings.save();
  saved_->subjob = g_subjob_saved;
  saved_->bang_settings = g_settings_saved;
}

InputSettingsKept::~InputSettingsKept() {
  saved_->settings.restore(false);
  g_subjob_saved = std::move(saved_->subjob);
  g_settings_saved = std::move(saved_->bang_settings);
  ApplyJobOptions();
}

BangSubjobAside::BangSubjobAside()
    : saved_(new saved{std::exchange(Bang, bang_state{}), g_subjob_saved, g_settings_saved, g_subjob_job}) {}

BangSubjobAside::~BangSubjobAside() {
  Bang = std::move(saved_->bang);
  g_subjob_saved = std::move(saved_->subjob);
  g_settings_saved = std::move(saved_->settings);
  g_subjob_job = saved_->subjob_job;
}

namespace {

// A subjob whose file the "!" line mails after the subjob's end: its file
// waits for its name until the mail went.
bool subjob_mails_its_file() {
  const auto& prof = shell::CurrentProfile;
  return Bang.kind != bang_none && prof.profile.subtype == 1 && !prof.email.to.empty() && !mail_is_the_runs();
}

[[maybe_unused]] const bool g_naming_deferral_set = (shell::SetOutputNamingDeferral(shell::naming_wait::subjob_mail, &subjob_mails_its_file), true);

}  // namespace

void FinishBangSubjob(bool ok, const std::string& device_name, bool pass_end) {
  // A subjob ends once: what its end runs (a fax sent, a file e-mailed) may
  // run jobs of its own, and their ends are never this one again.
  static bool finishing = false;
  if (finishing) {
    WriteLog("Debug: A subjob's end was reached again from inside it: passed over");
    return;
  }
  shell::restore_on_exit<bool> guard(finishing, true);
  if (Bang.kind != bang_none) {
    if (LoopOptions.profile_logging && !pass_end)
      LoopDebugLog((ok ? "Subjob printed on " : "Subjob failed on ") + device_name);
    if (!ok) shell::set_exit_code(shell::exit_subjob_failed);
    if (Bang.subjob_file.empty()) Bang.subjob_file = device_name;
    if (ok && Bang.kind == bang_acrobat) {
      std::string pdf = shell::CommandParameters.output_file_name;
      ok = DistillPostScriptToPdf(pdf);
      if (ok) WriteLog("Debug: PDF file name is " + pdf);
      else shell::set_exit_code(shell::exit_subjob_failed);
    }
    std::string line = subjob_result_line(pass_end);
    if (!ok) shell::LogJobResult("Failed " + line, false);
    else if (!line.empty()) record_success(line);
    if (!Bang.subjob_file.empty()) WriteLog("Debug: Subjob file is " + Bang.subjob_file);
    if (ok && Bang.kind == bang_print && !Bang.attachments.empty()) print_attachments_by_type();
    if (ok) run_post_subjob_email();
    if (ok) run_post_subjob_fax();
    else drop_subjob_fax_file();
    // The subjob's file waited for its mail: it takes its name now, or
    // goes, as the input's outcome says.
    if (const int rc = shell::NameWaitingOutputs(shell::InputOutcome(), shell::naming_wait::subjob_mail); rc != 0 && rc != ECANCELED) {
      WriteLog("Bang subjob file could not be named: " + subjob_file_path() + ": " + std::strerror(rc));
      shell::set_exit_code(shell::exit_print_failed);
    }
    if (ok) run_post_subjob_view();
    if (CurrentJob != g_subjob_job) {
      DestroyJob(CurrentJob);
      CurrentJob = g_subjob_job ? g_subjob_job : &DefaultJob();
    }
    g_subjob_saved.restore(true);
    Bang.kind = bang_none;
    Bang.pdf_subjob = false;
    Bang.subjob_file.clear();
  }
  if (pass_end && ok && !shell::CurrentOutcome().failed())
    record_success("Job with bang commands complete " + shell::FileName);
}

}  // namespace tessara::job
