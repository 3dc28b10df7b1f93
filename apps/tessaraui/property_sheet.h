// The property sheet (a settings file as a grid of keys and values), the
// spooler printer of a profile, and desktop shortcuts that run the engine
// with a profile.
#pragma once

#include <QListWidget>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

namespace tessara::ui {

// One row of the property sheet: a section header ("[name]", read-only)
// or a key and its value.
struct SheetRow {
  std::string key, value;
  bool header = false;
};
// The rows of a settings file's text: each line split at its first "=",
// section headers kept whole, rows with neither key nor value dropped.
std::vector<SheetRow> SheetRows(const std::string& text);
// The rows as file text again: headers as they stand, others key=value.
std::string SheetText(const std::vector<SheetRow>& rows, const std::string& lineEnd);

// "Property sheet": shows and saves tessara.ini, ztservices.ini, the master
// profile, the last job profile or any profile.
void ShowPropertySheet(QWidget* parent);

// The printer list of the profile forms ("lbxPrinters"): "Default", then
// the CUPS destinations by name.
QListWidget* PrinterList();

// "Select printer for spooler": the current profile's `spooler-setup`
// ("" its own printer, "Default" the system's, or a CUPS destination).
// True on Ok.
bool ShowSpoolerSetup(QWidget* parent);

// A desktop entry that runs the engine with the profile (by its name),
// in the user's desktop folder.  The entry's path, "" when it could not be
// written.
std::string CreateEngineProfileShortcut(const std::string& profileName);

}  // namespace tessara::ui
