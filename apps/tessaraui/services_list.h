// The services list ("Services") and the service editor ("Service
// Properties") of the configuration program: the feeder services of the
// services file, their LPD queues and their desktop shortcuts.
#pragma once

#include <QString>
#include <QWidget>

#include <string>

namespace tessara::ui {

// "Services": add, remove and edit the services, and make shortcuts.
void ShowServicesList(QWidget* parent);

// Edits CurrentService (read by the caller) in "Service Properties"; OK
// checks, stores and writes it under its name.  True on OK.
bool ShowServiceEditor(QWidget* parent, const QString& caption);

// True when a new service name holds none of the refused characters.
bool ValidServiceName(const std::string& name);

// A desktop entry on the user's desktop that runs the service's feeder
// program for it.  False when the service is not configured or the entry
// cannot be written.
bool CreateServiceShortcut(const std::string& name);

}  // namespace tessara::ui
