#include "engine/run/startup.h"

#include <unistd.h>

#include <signal.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/input/sfile.h"
#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "engine/shell/confine.h"
#include "engine/shell/event_log.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/file_types.h"
#include "engine/shell/help_text.h"
#include "engine/output/tif_job.h"
#include "engine/run/assembly.h"
#include "engine/run/bang_commands.h"
#include "engine/run/job_loop.h"
#include "engine/run/job_options.h"
#include "engine/input/softfont/truetype_font.h"
#include "engine/run/job_run.h"
#include "engine/shell/job_params.h"
#include "engine/shell/received_jobs.h"
#include "engine/shell/display.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/services_file.h"
#include "engine/shell/services_writer.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/spawn.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "engine/output/fax/fax_send.h"
#include "platform/files/output_file.h"
#include "platform/gui/dialogs.h"
#include "platform/spool/cups_printer.h"

namespace tessara::shell {

namespace {

constexpr std::string_view kNotice = "Tessara print-job engine";

// --- Console -----------------------------------------------------------------

struct Console {
  std::mutex mutex;
  bool first_line_done = false;
  bool held = true;  // until the quiet switches are known
  std::vector<std::string> pending;
  std::string reason;        // the first line that is not a progress line
  bool help_shown = false;   // help is an answer, not a failure
};

Console& console() {
  static Console c;
  return c;
}

// One write per line, so lines of engines sharing a console stay whole.
void write_stderr(const std::string& text) { write_all(STDERR_FILENO, text + "\n"); }

// One line of the window; held or written (caller holds the mutex).
void console_add_locked(Console& c, std::string text) {
  if (c.held)
    c.pending.push_back(std::move(text));
  else if (!ProgramDefaults.general.quiet)
    write_stderr(text);
}

// Lines every run shows on its way; the reason of a failure is none of them.
bool is_progress_line(std::string_view line) {
  static constexpr std::string_view progress[] = {
      "Default file ", "Processing file", "Processing temp file", "Printing to ", "Printed ", "Job complete", "Done",
      "Listen service running", "Despool service running", "Waiting for the file"};
  if (line.empty()) return true;
  for (std::string_view p : progress)
    if (line.starts_with(p)) return true;
  return false;
}

// Appends text to the window without going through the log.
void console_append(const std::string& text) {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  console_add_locked(c, text);
}

// Logs a failure, records its event and sets the code.  Returns false so that
// a check can end the start-up with `return fail(...)`.
bool fail(int code, std::string_view log_text, std::string_view event_text) {
  set_exit_code(code);
  if (!log_text.empty()) WriteLog(log_text);
  if (!event_text.empty()) LogJobResult(event_text, false);
  return false;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

std::vector<std::string> read_text_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  // Every line counts: a list cut short would leave inputs unprinted
  // without a word.
  while (std::getline(in, line)) {
    std::size_t b = line.find_first_not_of(" \t\r");
    std::size_t e = line.find_last_not_of(" \t\r");
    lines.push_back(b == std::string::npos ? std::string() : line.substr(b, e - b + 1));
  }
  return lines;
}

}  // namespace

// --- Display hook ----------------------------------------------------------------

void ShowLogLine(const std::string& text) {
  try {
    Console& c = console();
    std::lock_guard lock(c.mutex);
    if (!c.first_line_done) {
      c.first_line_done = true;
      console_add_locked(c, "Tessara version 3, build " + program_info().version_text);
      console_add_locked(c, std::string(kNotice));
      console_add_locked(c, "Command line: " + ShowControlCharacters(program_info().command_line));
    }
    if (istarts_with(text, "debug: ") && !ProgramDefaults.general.debug) return;
    for (auto& line : split_lines(text)) {
      if (c.reason.empty() && !is_progress_line(line) && !istarts_with(line, "debug: ") && !writing_debug_lines())
        c.reason = line;
      console_add_locked(c, line);
    }
    if (text.empty()) console_add_locked(c, "");
  } catch (...) {
    // The display never stops the engine.
  }
}

void ForgetQuietReason() {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  // A failure before the success keeps its reason.
  if (current_exit_code() == exit_done) c.reason.clear();
}

namespace {

void ShowHelpLine(const std::string& text) {
  {
    Console& c = console();
    std::lock_guard lock(c.mutex);
    c.help_shown = true;
  }
  ShowLogLine(text);
}

void say_failure_when_quiet() {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  // Quiet means no progress and no dialogs; a failure still says why, in one line.
  if (!ProgramDefaults.general.quiet || current_exit_code() == exit_done || c.help_shown) return;
  // A step that knows why the run failed better than its first line says so.
  const std::string reason = failure_reason().empty() ? c.reason : failure_reason();
  write_stderr(reason.empty() ? "Failed with exit code " + std::to_string(current_exit_code())
                              : ShowControlCharacters(reason));
}

}  // namespace

void release_console() {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  if (!c.held) return;
  c.held = false;
  if (!ProgramDefaults.general.quiet)
    for (const auto& line : c.pending) write_stderr(line);
  c.pending.clear();
}

void AppExceptionHandler(std::string_view message) {
  set_exit_code(exit_unhandled_error);
  std::string text = "Unknown application exception: " + std::string(message);
  WriteLog(text);
  LogJobResult(text, false);
}

// --- Start-up --------------------------------------------------------------------

namespace {

// A run starts from nothing the run before it in this process left: its
// names, switches, "!" state and result.  (The engine as a library runs
// one job after another in one process.)
void reset_run_state() {
  FileName.clear();
  FileNames.clear();
  FileNamesEx.clear();
  Attachments.clear();
  AttachmentNames.clear();
  AttachmentsEx.clear();
  PrintToName.clear();
  PrintToNames.clear();
  PrintToNamesEx.clear();
  CommandParameters = parameter_type{};
  CurrentQueue = QueueRecord{};
  job::Bang = job::bang_state{};
  job::LoopOptions = job::job_loop_options{};
  job::LastRunJobFileResult.clear();
  job::SaveDialogCancelled = false;
  ChainSpoolerJobs = false;
  set_exit_code(exit_done);
}

}  // namespace

void TZTMainFrm::FormCreate() {
  reset_run_state();
  // 1. Product texts.
  LogHeaderVersion = "Tessara version 3";
  LogHeaderNotice = std::string(kNotice);
  program_info().title = "Tessara";
  program_info().version_text = GetFileVersionText();

  // 2. Folders, settings file, settings.
  LoadConfiguration();
  if (!RefusedTempFolder.empty()) {
    if (TempFolder.empty()) {
      fail(exit_unhandled_error,
           "No private temporary folder: " + RefusedTempFolder + " is not a folder of this user's own, and no other could be made",
           "No private temporary folder");
      return;
    }
    WriteLog("Temporary folder " + RefusedTempFolder + " is not a folder of this user's own; using " + TempFolder);
  }
  // Font files of runs that ended without removing theirs (killed) go at
  // start, not when some later run happens to build a font; so do the job
  // files such runs left.
  softfont::DeleteTempFonts();
  RemoveLeftoversOfEndedRuns();

  // 3. Profile and service start from their defaults, then the master profile.
  InteractiveLevel = ProgramDefaults.general.interactive;
  ResetProfile();
  ClearServiceRecord();
  if (file_exists(MasterProfileFile)) LoadProfile(MasterProfileFile, false);

  // 4. Nothing to do.
  if (ProgramArguments().empty()) {
    WriteLog("No parameters provided");
    console_append("Please provide at least a file to print");
    console_append("Format is   Tessara [<options>] [<filename> or <filenamelist>]");
    console_append("or for help do   Tessara /help    or     Tessara /?");
    set_exit_code(exit_no_files);
    return;
  }

  // 5. The command line.
  ResetCommandLineState();
  bool parsed = ParseCommandLine();
  release_console();
  if (!parsed) {
    fail(exit_bad_command_line, "Bad command-line parameters", "Bad command-line parameters");
    return;
  }
  if (HelpShown) {
    set_exit_code(exit_bad_command_line);
    return;
  }
  WriteLog("Debug: Defaults file: " + SettingsFile);
  if (ProgramDefaults.general.logging) WriteLog("Debug: Log file: " + LogFile);
  if (file_exists(MasterProfileFile)) WriteLog("Debug: Master profile: " + MasterProfileFile);

  if (!profile_by_url()) return;
  if (!interactive_dialog()) return;
  expand_inputs();
  if (!outside_inputs()) return;
  // One PDF print-to name per input: made now that the inputs are known.
  // (Wait-for-file mode makes them when its inputs appear.)
  const auto& mode = CurrentProfile.profile;
  if (!mode.listen && !mode.despool && !mode.waitforfile) MakePdfPrintToNames();

  // 9. Several fax32 inputs become one fax document in the fax sender,
  // which renders them in fax form and removes what it made once sent.
  // 10. Post steps.
  if (!MergeSpec.empty() || !ConvertSpec.empty()) {
    if (!RunPostSteps(ctx)) return;
  }

  if (!email_check()) return;
  if (!fax_check()) return;
  if (!window_and_title()) return;
  select_mode();
}

namespace {

// A profile or list file named by URL, read whole through the URL reader.
// Empty `why` on success.  A job from outside the machine fetches nothing.
bool fetch_url_text(const std::string& url, std::string& text, std::string& why) {
  text.clear();
  if (const capability_verdict v = ReceivedJobMay(capability::fetch_url); !v.allowed) {
    why = "refused for a job from outside the machine: " + v.why;
    return false;
  }
  // A settings or list file is small; anything larger is not one.
  constexpr std::size_t kLimit = 4 * 1024 * 1024;
  const bool ok = input::ReadSourceBlocks(url, 257, [&](std::string_view block) {
    text.append(block);
    if (text.size() <= kLimit) return true;
    why = "is larger than a settings or list file can be";
    return false;
  }, why);
  if (!ok) text.clear();
  return ok;
}

// A profile is an ini text: at least one "[section]" line.
bool has_ini_section(const std::string& text) {
  for (const std::string& raw : split_lines(text)) {
    const size_t b = raw.find_first_not_of(" \t\r"), e = raw.find_last_not_of(" \t\r");
    if (b != std::string::npos && raw[b] == '[' && raw[e] == ']' && e > b + 1) return true;
  }
  return false;
}

}  // namespace

// 6. A profile named by URL is fetched into the temporary folder and loaded
// from there; one that cannot be fetched leaves the profile as it is.
bool TZTMainFrm::profile_by_url() {
  if (ProfileName.find("://") == std::string::npos) return true;
  const std::string url = ProfileName;
  std::string text, why;
  if (!fetch_url_text(url, text, why)) {
    WriteLog("Profile " + HidePasswords(url) + " " + why + "; going on with the profile loaded so far");
    ProfileName.clear();
    return true;
  }
  // A copy of this run's own, there for the whole run (the profile may be
  // read again): runs fetching profiles at once never load each other's.
  const std::string copy = CreateTempFile("tempprofile", ".profile");
  if (copy.empty())
    return fail(exit_bad_command_line, "Profile " + HidePasswords(url) + " cannot be copied to " + TempFolder, "");
  RemoveAtExit(copy);
  files::output_file out;
  if (int rc = out.open(copy, files::collision::replace); rc != 0 || !files::write_all(out.fd(), text) ||
                                                          out.commit() != 0) {
    out.abandon();
    return fail(exit_bad_command_line, "Profile " + HidePasswords(url) + " cannot be copied to " + copy, "");
  }
  // A profile that names nothing to load ends the run as a profile not found
  // on the command line does: no run, and a code that says so.
  if (!has_ini_section(text) || !LoadProfile(copy, true))
    return fail(exit_bad_command_line, "Profile \"" + HidePasswords(url) + "\" not found", "Bad command-line parameters");
  WriteLog("Debug: Profile loaded from " + HidePasswords(url));
  return true;
}

interactive_answer (*InteractiveDialog)(std::string& why) = nullptr;

// 7. The interactive job dialog, when asked for and possible.
bool TZTMainFrm::interactive_dialog() {
  if (ProgramDefaults.general.quiet || InteractiveLevel <= 0) return true;
  if (FileNames.empty() && Attachments.empty()) return true;
  if (!have_display()) {
    WriteLog("Interactive job dialog skipped: no display");
    return true;
  }
  if (!InteractiveDialog) {
    WriteLog("Interactive job dialog skipped: not available in this build");
    return true;
  }
  std::string why;
  switch (InteractiveDialog(why)) {
    case interactive_answer::cancelled:
      return fail(exit_cancelled, "Cancelled by user", "Cancelled by user");
    case interactive_answer::not_shown:
      WriteLog("Interactive job dialog skipped: " + why);
      return true;
    case interactive_answer::ok:
      return true;
  }
  return true;
}

// 8. Attachments and inputs to existing files; list files replaced by their lines.
void TZTMainFrm::expand_inputs() {
  AttachmentsEx = ExpandFileList(Attachments);
  // Each name with whether it may be a list: one a wildcard matched is a
  // file whatever its name ("x.manifest" dropped in the folder).
  std::vector<std::pair<std::string, bool>> before;
  for (const std::string& typed : split_lines(FileNames)) {
    const bool matched = typed.find_first_of("*?") != std::string::npos && typed.find("://") == std::string::npos;
    for (std::string& entry : split_lines(ExpandInputList(typed))) before.emplace_back(std::move(entry), !matched);
  }
  // A received job's input is its file: no list of other names.
  if (InputNamesLiteral()) {
    std::vector<std::string> files;
    for (auto& b : before) files.push_back(std::move(b.first));
    FileNamesEx = join_lines(files);
    before.clear();
  }
  std::vector<std::string> kept, appended;
  for (const auto& [entry, may_be_list] : before) {
    if (!may_be_list) {
      kept.push_back(entry);
      continue;
    }
    bool at = !entry.empty() && entry[0] == '@';
    bool manifest = iends_with(entry, ".manifest");
    bool manilink = iends_with(entry, ".manilink");
    if (!at && !manifest && !manilink) {
      kept.push_back(entry);
      continue;
    }
    std::string name = at ? entry.substr(1) : entry;
    if (manilink) ChainSpoolerJobs = true;
    if (name.find("://") != std::string::npos) {
      std::string text, why;
      if (!fetch_url_text(name, text, why)) {
        WriteLog("List file " + HidePasswords(name) + " " + why);
        continue;
      }
      for (const std::string& raw : split_lines(text)) {
        const size_t b = raw.find_first_not_of(" \t\r"), e = raw.find_last_not_of(" \t\r");
        if (b == std::string::npos) continue;
        std::string line = raw.substr(b, e - b + 1);
        if (line.find("://") != std::string::npos || file_exists(LocateDataFile(line, "")))
          appended.push_back(std::move(line));
      }
      continue;
    }
    std::string path = LocateDataFile(name, "");
    if (!file_exists(path)) continue;
    // A received job's file is the one file it is, whatever its name: the
    // names a stranger wrote in it are no list of the owner's.
    if (ReceivedMarkOfInput(path)) {
      WriteLog("List file " + MakePrintable(name) + " is a received job's file: printed as that file");
      kept.push_back(path);
      continue;
    }
    for (const std::string& line : read_text_lines(path)) {
      if (line.empty()) continue;
      if (line.find("://") != std::string::npos || file_exists(ExpandVariables(line)))
        appended.push_back(line);
    }
  }
  // The names found above are final; only a list's lines are expanded.
  if (!InputNamesLiteral()) {
    const std::string listed = ExpandFileList(join_lines(appended));
    for (auto& a : split_lines(listed)) kept.push_back(std::move(a));
    FileNamesEx = join_lines(kept);
  }
  // An input named beside others that is not there is said, not skipped
  // silently (alone, the run ends with "No files found to process").
  if (FileNamesEx.empty()) return;
  for (const std::string& name : split_lines(FileNames)) {
    if (name.empty() || name == "-" || name[0] == '@' || name.find("://") != std::string::npos ||
        name.find_first_of("*?") != std::string::npos || is_dir(name))
      continue;
    if (split_lines(ExpandInputList(name)).empty()) {
      WriteLog("Unable to read file " + name);
      set_exit_code(exit_no_files);
    }
  }
}

// A job from outside the machine prints the file its feeder received: never
// one of the engine's own files, and nothing fetched.
bool TZTMainFrm::outside_inputs() {
  if (!CommandParameters.from_outside) return true;
  for (const std::string& name : split_lines(FileNamesEx)) {
    std::string why;
    if (name.find("://") != std::string::npos)
      why = ReceivedJobMay(capability::fetch_url).why;
    else if (name != "-" && IsEngineNamedFile(name))
      why = "one of the engine's own files";
    if (!why.empty())
      return fail(exit_print_failed, "Input refused for a job from outside the machine: " + name + ": " + why,
                  "Input refused for a job from outside the machine");
  }
  return true;
}

// 11. An e-mail job needs a method and, when quiet, a recipient.
bool TZTMainFrm::email_check() {
  if (CurrentProfile.email.type.empty()) ChooseDefaultEmailType();
  if (CurrentProfile.profile.type != 3) return true;
  if (CurrentProfile.email.type.empty())
    return fail(exit_email_failed, "Email failed, missing email server information",
                "Email not properly set up");
  if (CurrentProfile.email.to.empty() && ProgramDefaults.general.quiet)
    return fail(exit_email_failed, "Email failed, TO information missing in quiet mode",
                "Email missing TO information");
  return true;
}

// 12. A fax job needs a method and a number.
bool TZTMainFrm::fax_check() {
  if (CurrentProfile.fax.type.empty()) ChooseDefaultFaxType();
  if (CurrentProfile.profile.type != 4) return true;
  if (CurrentProfile.fax.type.empty()) return fail(exit_fax_failed, "", "Fax not properly set up");
  if (CurrentProfile.fax.to.empty() && !ProgramDefaults.general.quiet) {
    std::string why = "no display";
    fax::compose_answer answer = fax::compose_answer::unavailable;
    if (have_display()) answer = fax::ComposeFax(why);
    if (answer == fax::compose_answer::cancelled)
      return fail(exit_fax_cancelled, "Fax failed, cancelled by user", "Fax cancelled by user");
    if (answer == fax::compose_answer::unavailable) WriteLog("Fax dialog skipped: " + why);
  }
  if (CurrentProfile.fax.to.empty()) return fail(exit_fax_failed, "", "Fax missing fax to number");
  return true;
}

// 13. Titles, the input-file dialog and extension registration.
bool TZTMainFrm::window_and_title() {
  if (ProgramDefaults.general.smartprint) WriteLog("Debug: SmartPrint is on");
  const bool listen = CurrentProfile.profile.listen;
  const bool despool = CurrentProfile.profile.despool;
  if (listen || despool) {
    if (!CurrentService.Name.empty())
      program_info().title = "Tessara Service: " + CurrentService.Name;
    else
      program_info().title = listen ? "Tessara Listen Service" : "Tessara Despool Service";
  }
  if (!ProgramDefaults.general.quiet && CurrentProfile.profile.askforfiles && !AskForFiles()) return false;
  if (!CurrentProfile.profile.exttoreg.empty()) {
    // Registered here, before any input is read; the job loop does not
    // register it a second time.
    RegisterProfileExtension();
    if (FileNames.empty() && !ProgramDefaults.general.debug && !listen && !despool) return false;
  }
  return true;
}

// The open dialog: the inputs of the run, chosen by the user.  False when
// the user cancelled (the run ends with 1).
bool TZTMainFrm::AskForFiles() {
  if (!have_display()) {
    WriteLog("Input file dialog skipped: no display");
    return true;
  }
  gui::file_request request;
  request.title = "Open";
  request.folder = AskFolder.empty() ? CurrentFolder : AskFolder;
  request.multiple = true;
  request.filters = ProgramDefaults.general.smartprint ? std::vector<std::string>{"All files (*)"}
                                                       : gui::file_filters(ProgramDefaults.general.fileext);
  std::string why;
  switch (gui::file_dialog(request, why)) {
    case gui::shown::unavailable:
      WriteLog("Input file dialog skipped: " + why);
      return true;
    case gui::shown::cancelled:
      fail(exit_no_files, "Debug: User cancelled OpenFile dialog", "");
      return false;
    case gui::shown::ok:
      break;
  }
  FileNames = join_lines(request.chosen);
  FileNamesEx = ExpandFileList(FileNames);
  AskFolder = std::filesystem::path(request.chosen.front()).parent_path().string() + "/";
  // The inputs are known only now: their PDF names too.
  const auto& mode = CurrentProfile.profile;
  if (!mode.listen && !mode.despool && !mode.waitforfile) MakePdfPrintToNames();
  return true;
}

// 14. Exactly one run or mode.
void TZTMainFrm::select_mode() {
  const auto& p = CurrentProfile.profile;
  if (p.keepalive && !p.delete_) {
    fail(exit_bad_command_line,
         "Illegal combination, must also use /d (delete file) when using /k (keep alive)",
         "Must use a /d (delete file) when using a /k (keep alive)");
    return;
  }
  if (p.listen) {
    if (CurrentService.Port == 0) {
      fail(exit_listen_failed, "Listen failed with no port", "Listen service failed with no port");
      return;
    }
    WriteLog("Listen service running on port " + std::to_string(CurrentService.Port) + "...");
    RunListenMode(ctx);
    return;
  }
  if (p.despool) {
    WriteLog("Despool service running for " + LinesToCommaList(FileNames) + " ...");
    if (split_lines(FileNames).empty()) {
      fail(exit_despool_failed, "Despool failed with no directory to watch",
           "Despool failed with bad directory");
      return;
    }
    RunDespoolMode(ctx);
    return;
  }
  if (p.waitforfile) {
    WriteLog("Waiting for the file(s) " + LinesToCommaList(FileNames));
    if (split_lines(FileNames).empty()) {
      fail(exit_despool_failed, "WaitFor failed with no files to watch for",
           "Waitfor failed with no file name");
      return;
    }
    RunWaitForFileMode(ctx);
    return;
  }
  single_run();
}

void TZTMainFrm::single_run() {
  if (CurrentService.ReadSocket != 0) {
    RunSocketHandOver(ctx);
    return;
  }
  const auto& p = CurrentProfile.profile;
  if (p.keepalive) {
    std::string name = FileNames;
    std::size_t b = name.find_first_not_of(" \t\r\n");
    std::size_t e = name.find_last_not_of(" \t\r\n");
    FileName = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
    RunJobFile(ctx);
  } else if (!FileNamesEx.empty() || !AttachmentsEx.empty()) {
    WriteLog("Processing file " + LinesToCommaList(FileNamesEx));
    RunJobs(ctx);
  } else if (p.type == 3 && FileNames.find_first_not_of(" \t\r\n") == std::string::npos) {
    // An e-mail profile named no input: the message goes with its notes
    // alone.  Inputs named and none found is no message to send.
    ProcessFile(ctx);
  } else {
    fail(exit_no_files, "No files found to process: " + LinesToCommaList(FileNames),
         "No files to process");
    return;
  }
  // A failed run does not end with "Done": its last lines say why it failed.
  if ((ProgramDefaults.general.quiet || !ProgramDefaults.general.debug) && current_exit_code() == exit_done)
    WriteLog("Done");
}

// --- Program body ------------------------------------------------------------------

namespace {

// A run ended from outside leaves no half-written output behind; the
// process then ends by the signal, as it would have without us.  Every
// ending signal waits while the clean-up runs (a second one, as a service
// manager or an impatient user sends, would otherwise end the process
// half way through it); the signal itself is delivered again, with its
// default action, when the handler returns.
void on_ending_signal(int sig) {
  files::remove_unfinished_outputs();
  // The programs the run started, and the files it gave them, go with it.
  EndRunningChildren();
  RemoveNotedTemporaries();
  // Queue jobs a chain holds are let go by a helper, once we are gone.
  spool::release_chain_after_signal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void handle_ending_signals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&ending, sig);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction old{};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // ignored by our starter
    struct sigaction sa{};
    sa.sa_handler = on_ending_signal;
    sa.sa_mask = ending;
    ::sigaction(sig, &sa, nullptr);
  }
}

// "--help" and "--version", as every command-line program answers them: on
// standard output, exit code 0.  They count only before a "--".
std::optional<int> answer_gnu_switches(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "--help") {
      std::string text;
      for (std::string_view line : command_line_help_lines()) (text += line) += '\n';
      write_all(STDOUT_FILENO, text);
      return 0;
    }
    if (a == "--version") {
      write_all(STDOUT_FILENO, "tessara " + GetFileVersionText() + "\n");
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace

void HidePasswordsInProcessArguments(int argc, char** argv) {
  if (argc < 2 || !argv[1]) return;
  std::vector<std::string> hidden;
  bool changed = false;
  for (int i = 1; i < argc; ++i) {
    hidden.push_back(argv[i] ? HideArgumentPasswords(argv[i]) : std::string());
    changed = changed || (argv[i] && hidden.back() != argv[i]);
  }
  if (!changed) return;
  // The kernel shows the bytes from the first argument to the end of the
  // last one.  When the arguments lie one after another there, the hidden
  // forms are laid out anew in that space; otherwise each password is
  // overwritten in place with stars of its own length.
  bool contiguous = true;
  for (int i = 1; i + 1 < argc; ++i)
    contiguous = contiguous && argv[i] && argv[i + 1] && argv[i + 1] == argv[i] + std::strlen(argv[i]) + 1;
  char* begin = argv[1];
  char* end = argv[argc - 1] ? argv[argc - 1] + std::strlen(argv[argc - 1]) + 1 : nullptr;
  std::size_t needed = 0;
  for (const auto& h : hidden) needed += h.size() + 1;
  if (contiguous && end && needed <= static_cast<std::size_t>(end - begin)) {
    char* at = begin;
    for (int i = 1; i < argc; ++i) {
      const std::string& h = hidden[static_cast<std::size_t>(i - 1)];
      std::memcpy(at, h.c_str(), h.size() + 1);
      argv[i] = at;
      at += h.size() + 1;
    }
    std::memset(at, 0, static_cast<std::size_t>(end - at));
    return;
  }
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    std::string same_length = HideArgumentPasswords(argv[i], true);
    std::memcpy(argv[i], same_length.data(), same_length.size());
  }
}

int engine_main(int argc, const char* const* argv, bool hide_in_process_list) {
  if (auto code = answer_gnu_switches(argc, argv)) return *code;
  // The helper a run ended by a signal starts for the queue jobs its chain
  // held (spool::release_chain_after_signal).
  if (argc == 3 && argv[1] && argv[2] && argv[1] == spool::kReleaseHeldJobsSwitch)
    return spool::release_chain_record(argv[2]) ? 0 : 1;
  // A console or connection whose reader went away must not end a job
  // half-way: writes to it fail and are ignored instead.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes the write fail (EFBIG), so the job ends with
  // its reason instead of the process vanishing.
  std::signal(SIGXFSZ, SIG_IGN);
  handle_ending_signals();
  SetProgramArguments(argc, argv);
  if (hide_in_process_list) HidePasswordsInProcessArguments(argc, const_cast<char**>(argv));
  SetLogDisplayHook(ShowLogLine);
  SetHelpWriter(ShowHelpLine);
  run::install_parts();
  // A received job's memory is bounded (its service's share): an
  // allocation past it ends the job with that reason.
  NoteFailedAllocations();
  const auto what = [] { return FileName.empty() ? std::string("The job") : FileName; };
  try {
    run::run_context ctx{run::assembly()};
    TZTMainFrm form(ctx);
    form.FormCreate();
  } catch (const std::exception& e) {
    if (!FailJobPastMemoryBound(what())) AppExceptionHandler(e.what());
  } catch (...) {
    AppExceptionHandler("unknown error");
  }
  // Also where a step carried on without the memory it could not have.
  FailJobPastMemoryBound(what());
  // Nothing the run made for its own use stays in the temporary folder.
  RemovePostStepFiles();
  release_console();
  say_failure_when_quiet();
  return current_exit_code();
}

}  // namespace tessara::shell
