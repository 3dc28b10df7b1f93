// The service wizards: a configured service of ztservices.ini chosen from a
// list with its state, then run in the foreground by its feeder program
// (ztlisten, ztlpd, ztdespool, ztftpdespool) or installed, started,
// stopped, restarted or removed as a systemd service (service_control.h).
// "Back" on the second page returns to the list; the current service
// record is the same afterwards as before.
#pragma once

#include <QWidget>

#include <string>
#include <vector>

namespace tessara::ui {

// Tools "Tessara service wizard..." (foreground) and "&System service
// wizard..." (systemd).
void ShowServiceWizard(QWidget* parent, bool foreground);
// The systemd wizard after the elevation check of the main window's item.
void ShowWindowsServiceWizard(QWidget* parent);

// The state words of the list.
inline constexpr const char* kRunningAsService = "Running as system service";
inline constexpr const char* kInstalledAsService = "Installed as system service";
inline constexpr const char* kRunningInForeground = "Running as ZT service";

// The state of a service in the list.
std::string ServiceWizardState(const std::string& name);

// The feeder program of a service type (settings objdespool, objlisten,
// objlpd, objftpdespool) under its file name in the program folder, and
// its arguments: the matching params* setting split into arguments, then
// "-service=" + the name.
std::string FeederProgram(int type);
// The program setting of the type, as it stands.
const std::string& FeederProgramSetting(int type);
std::vector<std::string> FeederArguments(int type, const std::string& name);

}  // namespace tessara::ui
