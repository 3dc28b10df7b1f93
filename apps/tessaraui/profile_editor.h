// The profile editor ("Profile Properties") and the profile list
// ("Profiles") of the configuration program.
#pragma once

#include <QString>
#include <QWidget>

#include <string>

namespace tessara::ui {

// Edits CurrentProfile.  With a profile file (a name for SaveProfile) the
// "Target" page is shown and OK writes the file; without one the record
// stays in memory.  True on OK.
bool ShowProfileEditor(QWidget* parent, const QString& caption, const std::string& profileFile);

// "Profiles": add, remove and edit the profile files.
void ShowProfileList(QWidget* parent);

// True when a new profile name holds none of the refused characters.
bool ValidProfileName(const std::string& name);

}  // namespace tessara::ui
