// Service control of the configuration program: the services of
// ztservices.ini run as systemd units (services/service_host.h names them
// "tessara-<name>.service"); state, start, stop and start type go through
// `systemctl`, installing and removing through the service host program
// (`ztservices -install -silent NAME`), started without a shell.  No
// routine shows a message; the callers word the results.
//
// While a program runs the user interface goes on: the application's
// windows are disabled and repainted until it ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tessara::ui {

// The unit of the service is known to systemd (enabled, disabled, masked,
// static, ...).
bool IsServiceInstalled(const std::string& name);
// The unit is active.
bool IsServiceRunning(const std::string& name);
bool StartWindowsService(const std::string& name);
bool StopWindowsService(const std::string& name);
// Stops the unit and starts it once the stop has finished; true when both
// succeed.
bool RestartWindowsService(const std::string& name);
// The unit is no longer started at boot; it can still be started by hand.
bool SetServiceManualStart(const std::string& name);
// Runs the service host (`objservices`) with -install / -uninstall -silent
// NAME; true when it ends with 0.
bool InstallWindowsService(const std::string& name);
bool UninstallWindowsService(const std::string& name);
// True when the service cannot start listening: its unit already runs, or
// (a listen or LPD service) another program holds its port.
bool ServicePortBlocked(const std::string& name);

// The LPD port.
constexpr int kLpdPort = 515;
// True when another program listens on the TCP port (a bind to it on any
// address fails with "in use").  A port that cannot be tested (no right to
// bind below 1024) counts as free.
bool PortHeldByAnotherProgram(int port);

// Runs a program (looked up in PATH when it names no folder) without a
// shell and waits for it, the user interface going on meanwhile.  Its exit
// code, or -1 when it could not start or was ended by a signal; with `out`
// its standard output is kept there.
int RunProgramAndWait(const std::vector<std::string>& argv, std::string* out = nullptr);

// Waits `ms` milliseconds, or until `done` holds (checked every 50 ms),
// the user interface going on (its windows disabled); the result of the
// last check.
bool WaitWithUi(int ms, const std::function<bool()>& done);

}  // namespace tessara::ui
