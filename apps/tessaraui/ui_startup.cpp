/*
 * Runs the configuration program's start-up as numbered steps: program texts, configuration and
 * the all-users choice, profile, history and command line, log size, despool folder, then either
 * an action that ends the program or the main window. gui_session creates the QApplication lazily,
 * only when not quiet and a usable platform exists, and once created routes engine messages and
 * run pumping through it until it is destroyed. Every later gui.available() call returns the first
 * attempt's outcome, so a run without a display uses ShowMessage and log lines instead of dialogs.
 */
#include "apps/tessaraui/ui_startup.h"

#include <sys/stat.h>

#include <QApplication>
#include <QMessageBox>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "apps/tessaraui/engine_runner.h"
#include "apps/tessaraui/main_window.h"
#include "apps/tessaraui/setup_wizard.h"
#include "apps/tessaraui/ui_dialogs.h"
#include "apps/tessaraui/ui_tools.h"
#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "engine/shell/settings.h"
#include "engine/shell/settings_writer.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/gui/qt/gui_common.h"

namespace tessara::ui {

using namespace tessara::shell;

namespace {

// The application object, made on first need and only with a display.
class gui_session {
 public:
  gui_session(int argc, char** argv) : argc_(argc), argv_(argv) {}
  // Clears both hooks in the destructor body, which runs before app_ is destroyed, so no later
  // message or pump call reaches a deleted application object.
  ~gui_session() {
    SetMessageHook(nullptr);
    SetRunPump(nullptr);
  }

  // Tries to build the application at most once: quiet mode or no usable platform leaves it false
  // for the rest of the run.
  bool available() {
    if (app_) return true;
    if (tried_) return false;
    tried_ = true;
    if (ProgramDefaults.general.quiet) return false;
    platform_ = tessara_qt::usable_platform();
    if (platform_.empty()) return false;
    // platform_, args_ and qt_argc_ are members because QApplication keeps its argc reference and
    // argv for its whole lifetime; only argv[0] of the real command line is passed, followed by
    // "-platform" and the chosen platform name.
    args_ = {argv_[0], const_cast<char*>("-platform"), platform_.data(), nullptr};
    qt_argc_ = 3;
    app_ = std::make_unique<QApplication>(qt_argc_, args_.data());
    QApplication::setApplicationName("Tessara User Interface");
    tessara_qt::script::get().drive_all_dialogs();
    // Engine messages become an OK box over whichever window is active at that moment, or none.
    SetMessageHook([](const std::string& text, const std::string& caption) {
      Inform(QApplication::activeWindow(), QString::fromStdString(text), QString::fromStdString(caption));
    });
    // Each pump call lets pending window events run for at most 20 ms.
    SetRunPump([] { QApplication::processEvents(QEventLoop::AllEvents, 20); });
    return true;
  }
  // Without an application there is no event loop, so the result is 1.
  int exec() { return app_ ? QApplication::exec() : 1; }

 private:
  int argc_;
  char** argv_;
  bool tried_ = false;
  std::string platform_;
  std::vector<char*> args_;
  int qt_argc_ = 0;
  std::unique_ptr<QApplication> app_;
};

// Matches "-kiosk" or "/kiosk" in any letter case: "/KIOSK" counts, "-kiosk=1" and "kiosk" do not.
bool kiosk_switch(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.size() > 1 && (a[0] == '-' || a[0] == '/') && iequals(std::string_view(a).substr(1), "kiosk")) return true;
  return false;
}

}  // namespace

int ui_main(int argc, char** argv) {
  // 1. Texts of the program.
  SetProgramArguments(argc, argv);
  LogHeaderVersion = "Tessara version 3";
  LogHeaderNotice = "Tessara User Interface, the Tessara print-job engine's configuration program";
  ProgramInfo& info = program_info();
  info.short_name = "ZtUI";
  info.title = "Tessara User Interface";
  info.major_version = "3";
  info.version_text = GetFileVersionText();
  PerRun = RunTexts{};
  gui_session gui(argc, argv);
  StartState start;

  // 2-4. Configuration, the all-users question, older data files.
  LoadConfiguration();
  bool all_users = ProgramDefaults.general.saveforall && !CommonDataFolder.empty();
  // The question is asked only when a writable all-users folder differs from the user folder,
  // asking is not switched off, and all-users saving is not already in effect.
  if (!CommonDataFolder.empty() && !iequals(CommonDataFolder, UserDataFolder) && !FolderReadOnly.common_data &&
      !ProgramDefaults.general.saveforalldontask && !all_users) {
    if (gui.available()) {
      all_users = ShowForAllUsers(nullptr);
      ProgramDefaults.general.saveforall = all_users;
      SaveSettingsOrSay();
    } else {
      WriteLog("Debug: Settings-for-all-users question skipped: no display");
    }
  }
  // The settings and master profile keep their file names but move to the all-users folder, e.g.
  // "tessara.ini" becomes CommonDataFolder + "tessara.ini"; defaults and data paths are then
  // reloaded from there.
  if (all_users) {
    // The all-users folder holds the files from now on.
    SettingsFile = CommonDataFolder + FileNameOf(SettingsFile.empty() ? std::string("tessara.ini") : SettingsFile);
    MasterProfileFile = CommonDataFolder + FileNameOf(MasterProfileFile.empty() ? std::string("master.profile") : MasterProfileFile);
    LoadDefaults();
    ResolveDataPaths();
  } else {
    MigrateToUserFolder();
  }
  start.all_users = all_users;

  // 5-6. Working copies, the profile.
  KioskSwitch = kiosk_switch(ProgramArguments());
  start.kiosk = ProgramDefaults.general.kiosk > 0 || KioskSwitch;
  InteractiveLevel = ProgramDefaults.general.interactive;
  ResetProfile();
  // A missing settings file is the sign of a first run, which starts the setup wizard when a
  // display exists.
  if (!is_file(SettingsFile)) {
    if (gui.available()) ShowSetupWizard(nullptr);
    else WriteLog("Debug: Setup wizard skipped: no display");
  }
  if (is_file(MasterProfileFile) && LoadProfile(MasterProfileFile, false)) start.profile_status = "P: Master";

  // 7. History and command line.
  start.history = ReadHistory();
  // A partly parsed command line is only logged; start-up goes on with what was taken.
  if (!ParseCommandLine()) WriteLog("Debug: The command line was not taken whole");
  // Print-to names and attachments of the command line go with its files.
  PerRun.print_to_names = PrintToNames;
  PerRun.attachments = Attachments;
  if (!ProfileName.empty() && !iequals(ProfileName, MasterProfileFile))
    start.profile_status = "P: " + FileNameOf(ProfileName);

  // 8. The log file.
  if (ProgramDefaults.general.resetlog) ClearLogFile();
  // A logmax of 0 or below turns the size check off, and a missing log (size -1) never exceeds it.
  const std::int64_t logmax = ProgramDefaults.general.logmax;
  if (logmax > 0 && LogFileSize() > logmax && gui.available() &&
      AskOkCancel(nullptr, "Log file is getting too large, would you like to clear it?", "Log File Size"))
    ClearLogFile();

  // 9. The despool work folder.
  const std::string work = UserDataFolder + "Tessara Despool";
  // The work folder is private to the user (0700); failing to create it is logged, not fatal.
  if (!UserDataFolder.empty() && !is_dir(work) && ::mkdir(work.c_str(), 0700) != 0)
    WriteLog("Debug: Failed to create despool work directory, " + std::string(std::strerror(errno)));

  // 11. Command-line actions.
  const std::string ext = CurrentProfile.profile.exttoreg;
  // An extension to register ends the program: 10 when registration fails, 0 after it succeeds.
  if (!ext.empty()) {
    WriteLog("Registering extension " + ext);
    if (!RegisterExtension(ext)) {
      WriteLog("  Halt(10) Unable to register extensions: " + ext);
      return 10;
    }
    if (gui.available()) Inform(nullptr, QString::fromStdString("Registered extension " + ext + " successfully for Tessara"));
    else ShowMessage("Registered extension " + ext + " successfully for Tessara");
    WriteLog("Done");
    return 0;
  }
  if (CurrentProfile.profile.despool && FileNames.empty()) {
    if (gui.available()) Inform(nullptr, "No despool file or directory to watch");
    else ShowMessage("No despool file or directory to watch");
    WriteLog("Halt(14) No despool file or directory found");
    return 14;
  }
  // Kiosk mode forces interactive handling, so named files go to the window instead of a silent
  // run.
  if (start.kiosk) InteractiveLevel = 1;
  if (!FileNames.empty()) {
    if (InteractiveLevel > 0) {
      start.files = FileNames;
    } else {
      // Without interaction the files run at once and the program ends: 4 if any was not
      // processed, 0 otherwise.
      if (!RunEngineJob(FileNames)) {
        WriteLog("Halt(4) Not all files processed.");
        return 4;
      }
      WriteLog("Done");
      return 0;
    }
  }

  // 12-14. The window.
  if (!gui.available()) {
    ShowMessage("tessaraui: no display to show the window on (name files to run them without one)");
    return 1;
  }
  MainWindow window(start);
  window.Start();
  tessara_qt::script::get().drive(&window);
  // Any non-zero event-loop result is reported as 1.
  return gui.exec() == 0 ? 0 : 1;
}

}  // namespace tessara::ui
