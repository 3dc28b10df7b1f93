// The setup wizard: e-mail, fax, services, a systemd service, services
// started at log-on, runtime options, one step per "Next".  Its two small
// dialogs: the runtime options, and the services to start at log-on
// (XDG autostart entries, also Tools "Add service to desktop Startup...").
#pragma once

#include <QWidget>

#include <string>

namespace tessara::ui {

// "Setup Wizard"; also opened at start when there is no settings file.
void ShowSetupWizard(QWidget* parent);
// "Runtime options": smart printing, logging and debug messages turned on
// (an unticked box leaves its setting as it was); in memory only.
void ShowRuntimeOptions(QWidget* parent);
// "Setup Wizard" with the services to start at log-on: OK makes an
// autostart entry for each ticked one.
void ShowStartupServices(QWidget* parent);

// The autostart entry of a service ($XDG_CONFIG_HOME/autostart/
// "tessara-<name>.desktop") running its feeder program with the matching
// params* setting and -service=<name>; false when the service is not in
// the services file or the entry cannot be written.
bool CreateServiceStartupEntry(const std::string& name);
std::string ServiceStartupEntryFile(const std::string& name);

}  // namespace tessara::ui
