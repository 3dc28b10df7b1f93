// The feeder programs' start checks, their run and their end.  Messages the
// window would show in a box are logged (and shown on the console unless
// quiet).
#include "services/feeder_programs.h"

#include <unistd.h>

#include <string_view>
#include <vector>

#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "engine/shell/despool_rtns.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/gui/dialogs.h"
#include "services/feeder.h"
#include "services/lpd_queues.h"
#include "services/lpd_server.h"

namespace tessara::services {

using namespace shell;

namespace {

// The name and the one-line description that each program passes to begin_program. The name is
// lowercased for the --help and --version text, and used as it stands for the process's short name
// and title.
struct program_spec {
  std::string_view name;   // process name and title: "ZtListen"
  std::string_view about;  // --help's first line
};

// --help and --version answer at once (the exit code); otherwise -1 after
// the common start: names, signals, settings.
int begin_program(const program_spec& spec, int argc, const char* const* argv) {
  // Only arguments before a "--" are looked at, so a "--help" after it is not answered here.
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view a(argv[i]);
    if (a == "--help") {
      write_all(STDOUT_FILENO, to_lower(spec.name) + ": " + std::string(spec.about) +
                                   "\nUsage: " + to_lower(spec.name) + " -service=<servicename> [switches]\n"
                                   "SIGTERM ends it; SIGUSR1 captures the next job to a file;\n"
                                   "SIGTSTP pauses it (no new job is taken), SIGCONT continues it.\n");
      return feeder_done;
    }
    if (a == "--version") {
      write_all(STDOUT_FILENO, to_lower(spec.name) + " (Tessara) " + GetFileVersionText() + "\n");
      return feeder_done;
    }
  }
  // The handlers go in before the configuration loads, so a SIGTERM during the start already sets
  // the stop flag instead of taking the default action.
  InstallFeederSignals();
  SetProgramArguments(argc, argv);
  LogHeaderVersion = "Tessara version 3";
  LogHeaderNotice = "Tessara " + std::string(spec.about);
  program_info().short_name = std::string(spec.name);
  program_info().title = std::string(spec.name);
  // From here on, each logged line also reaches ShowFeederLineInWindow, which shows it on the
  // console and keeps it for the window.
  SetLogDisplayHook(ShowFeederLineInWindow);
  LoadConfiguration();
  ResetProfile();
  // The service record starts empty. CurrentService.Name then stays empty unless a later parse or
  // ReadServiceRecord sets it, and the programs test for that.
  ClearServiceRecord();
  if (is_file(MasterProfileFile)) LoadProfile(MasterProfileFile, false);
  // -1 is below every exit code, so callers end the program only on a result of zero or more.
  return -1;
}

// "Files already exist to despool. Do you wish to continue?": false when
// the user said No; true when there is no display to ask on.
bool AskToDespoolWaitingFiles() {
  std::string why;
  const gui::shown answer = gui::question_dialog(
      "Dsepool Warning", "Files already exist to despool. Do you wish to continue?", "Yes", "No", why);
  // A dialog that cannot be shown is logged with its reason and counts as Yes, since only a
  // cancelled answer returns false.
  if (answer == gui::shown::unavailable) WriteLog("Debug: Files already waiting, not asked: " + why);
  return answer != gui::shown::cancelled;
}

// A message the window would have shown in a box.
int refuse(const std::string& text, int code) {
  WriteLog(text);
  return code;
}

bool parse() {
  // Earlier command-line state is cleared before ParseCommandLine reads the program arguments.
  ResetCommandLineState();
  return ParseCommandLine();
}

// This program's own arguments but the service, passed on to the engine.
std::vector<std::string> engine_arguments() {
  std::vector<std::string> out;
  for (const std::string& a : ProgramArguments())
    if (!istarts_with(a, "/service=") && !istarts_with(a, "-service=")) out.push_back(a);
  return out;
}

// Takes the service's lock and serves it; `opening` names the service kind
// in the failure lines.  `done` says "Done" when the feeder is stopped.
// `capture_box`: whether the window offers "Capture to file" (the folder
// despooler does not).
int run_service(std::string_view opening, std::string_view box_kind, bool done, std::string_view hint, bool capture_box) {
  // The lock is held for the whole serve and released by its destructor on return. A second
  // program for the same service fails acquire and gets feeder_not_started without serving.
  FeederLock lock;
  if (!lock.acquire(CurrentService.Name)) return feeder_not_started;
  // The tray hint is the program name and the service name, such as "ZtLPD Office". The ready
  // callback does nothing, and the stop callback logs "Done" only when `done` is set.
  const int code = ServeFeederInWindow(
      std::string(hint) + " " + CurrentService.Name, capture_box, engine_arguments(), [] {}, [done] {
        if (done) WriteLog("Done");
      });
  // Only feeder_not_started adds the two failure lines; other codes, such as feeder_no_folder,
  // pass through unchanged.
  if (code == feeder_not_started) {
    WriteLog("Could not initialize " + std::string(opening) + " service");
    return refuse("Could not initialize " + std::string(box_kind) + " service " + CurrentService.Name, code);
  }
  return code;
}

}  // namespace

int ztlisten_main(int argc, const char* const* argv) {
  // A result of zero or more comes from --help or --version, which end the program at once.
  if (int code = begin_program({"ZtListen", "raw TCP print listener"}, argc, argv); code >= 0) return code;
  // Having no arguments at all is refused before parsing, with feeder_not_started rather than
  // feeder_bad_command_line.
  if (ProgramArguments().empty())
    return refuse("Missing command-line parameters. Format is ZTListen <options>", feeder_not_started);
  if (!parse()) {
    WriteLog("Bad command-line parameters");
    return refuse("Bad command-line parameter: " + program_info().command_line, feeder_bad_command_line);
  }
  // Both the type and the name must be set. A parse that named no service is refused here with the
  // type message.
  if (CurrentService.Type != service_listen || CurrentService.Name.empty())
    return refuse("Service type is not \"Listen\" for service " + CurrentService.Name, feeder_not_started);
  return run_service("Listen", "Listen", true, "ZtListen", true);
}

int ztdespool_main(int argc, const char* const* argv) {
  if (int code = begin_program({"ZtDespool", "folder despooler"}, argc, argv); code >= 0) return code;
  constexpr std::string_view usage = "Format is ZtDespool <options>";
  if (ProgramArguments().empty())
    return refuse("Missing command-line parameters. Format is ZTDespool <options>", feeder_not_started);
  if (!parse()) return refuse("Bad command-line parameters. " + std::string(usage), feeder_bad_command_line);
  if (CurrentService.Type != service_despool || CurrentService.Name.empty())
    return refuse("Service type is not \"Despool\" for service " + CurrentService.Name, feeder_not_started);
  // Only the watched places whose folder exists.
  std::vector<std::string> kept;
  // Each line of Directory is one watched place. Quotes are removed for the check only, and blank
  // lines are skipped.
  for (const std::string& line : split_lines(CurrentService.Directory)) {
    std::string place = line;
    std::erase(place, '"');
    if (place.find_first_not_of(" \t") == std::string::npos) continue;
    const bool pattern = place.find_first_of("*?") != std::string::npos;
    const std::string folder = pattern ? place.substr(0, place.rfind('/') == std::string::npos ? 0 : place.rfind('/')) : place;
    if (pattern ? is_dir(folder.empty() ? "." : folder) : (is_dir(place) || is_file(place))) kept.push_back(line);
  }
  if (kept.empty())
    return refuse("Despool service not started, directory not found to watch for: " + CurrentService.Directory, feeder_no_folder);
  // The service now holds only the places that passed, in their original form, so the engine
  // watches nothing that is missing.
  CurrentService.Directory = join_lines(kept);
  WriteLog("Despool watch list: " + LinesToCommaList(CurrentService.Directory));
  // Waiting files are looked for only in the places that were kept.
  if (!ListDespoolFiles(CurrentService.Directory).empty()) {
    WriteLog("Debug: Files exist on startup");
    // Without a window (quiet, no display) there is no one to ask: files
    // already there are despooled.
    if (!ProgramDefaults.general.quiet && !AskToDespoolWaitingFiles()) {
      WriteLog("Cancelled by user");
      return feeder_declined;
    }
  }
  // The folder despooler logs no "Done" on stop and offers no "Capture to file" box.
  return run_service("Despool", "Despool", false, "ZtDespool", false);
}

int ztftpdespool_main(int argc, const char* const* argv) {
  if (int code = begin_program({"ZtFtpDespool", "FTP despooler"}, argc, argv); code >= 0) return code;
  constexpr std::string_view usage = "Format is ZtFtpDespool <options>";
  if (ProgramArguments().empty())
    return refuse("Missing command-line parameters. " + std::string(usage), feeder_not_started);
  if (!parse()) return refuse("Bad command-line parameters. " + std::string(usage), feeder_bad_command_line);
  if (CurrentService.Type != service_ftp_despool || CurrentService.Name.empty())
    return refuse("Service type is not \"Ftp Despool\" for service " + CurrentService.Name, feeder_not_started);
  // The directory is not checked here, since it names a folder on the FTP site that the despooler
  // enters after it connects.
  WriteLog("Despool watch list: " + CurrentService.Directory);
  return run_service("Despool", "Despool", true, "ZtFtpDespool", true);
}

int ztlpd_main(int argc, const char* const* argv) {
  if (int code = begin_program({"ZtLpd", "LPD print server"}, argc, argv); code >= 0) return code;
  constexpr std::string_view usage = "Format is ZTLPD /service=<servicename>";
  WriteLog("Services file is: " + ServicesFile);
  std::string convert;
  // When there is no services file but an old ztlpd.ini sits in the program folder, that file is
  // marked for conversion.
  if (!is_file(ServicesFile) && is_file(ProgramFolder + "ztlpd.ini")) convert = ProgramFolder + "ztlpd.ini";

  const bool have_params = !ProgramArguments().empty();
  if (have_params || !convert.empty()) {
    // A failed parse is fatal only when there is nothing to convert. Without arguments and nothing
    // to convert, the record "ConvertedService" is read instead.
    if (!parse() && convert.empty()) {
      WriteLog("Bad command-line parameters");
      return refuse("Bad command-line parameter: " + program_info().command_line, feeder_bad_command_line);
    }
  } else if (!ReadServiceRecord("ConvertedService")) {
    return refuse("Service type not found. " + std::string(usage), feeder_not_started);
  }
  // The conversion runs only when no service name came from the command line; afterwards its
  // "ConvertedService" record is read back.
  if (CurrentService.Name.empty() && !convert.empty()) {
    ConvertOldLpdIni(convert);
    ReadServiceRecord("ConvertedService");
  }
  // A record that still has no name, after parsing or conversion, is refused here.
  if (CurrentService.Name.empty()) return refuse("Service type not found. " + std::string(usage), feeder_not_started);
  const std::string name = CurrentService.Name;
  if (CurrentService.Type != service_lpd) return refuse("Service type is not LPD for service " + name, feeder_not_started);
  // An LPD service with no queues is refused before the lock is taken.
  if (CurrentService.Queues.empty()) return refuse("LPD service queues are missing", feeder_not_started);

  WriteLog("Running service " + name + " watching on queues  " + CurrentService.Queues);
  // The failure lines read "Could not initialize Lpd service" and "Could not initialize LPD
  // service <name>".
  return run_service("Lpd", "LPD", true, "ZtLPD", true);
}

}  // namespace tessara::services
