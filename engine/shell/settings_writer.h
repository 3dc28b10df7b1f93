// The writing side of tessara.ini and the profile files: the item tables
// written back in the text form ReadIniTable reads, the file-name history
// kept in [History] of tessara.ini, and the profile files themselves.
//
// Every write replaces the whole file at once (a private file beside it,
// synced, renamed over it): a write that fails leaves the old file as it was
// and says why (SettingsWriteError).  Files holding a stored password are
// 0600.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/shell/settings.h"

namespace tessara::shell {

// Writes the items into the file, which is rebuilt: [General] IniVersion=3.0
// first, then the items in table order, each section opened by its first
// item.  Items with their flag set are left out while they equal their
// default.  Text values keep one line each: line breaks are stored as "|";
// a value holding a NUL is refused and nothing is written.  False when
// nothing was written (SettingsWriteError says why).
bool WriteIniTable(const std::string& fileName, std::span<const ini_item_type> items);

// The program settings (ProgramDefaults) into SettingsFile, resolved to a
// writable place and stored back.  Nothing is written in kiosk mode (the
// `kiosk` setting above 0, or KioskSwitch); the file's [History] is kept.
bool WriteSettingsIni();

// The configuration program's KIOSK switch: no settings are saved.
extern bool KioskSwitch;

// The current profile (CurrentProfile) into name + ".profile", placed in the
// data folder in use when the name has no folder.
bool SaveProfile(const std::string& name);
// Deletes a profile file; an empty name does nothing and answers true, a
// missing file answers false.
bool RemoveProfile(const std::string& name);

// The file names of [History] as a comma list (names holding a blank, a
// control character, "," or a double quote in double quotes).
std::string ReadHistory();
// Replaces [History] by the non-empty lines whose index is below the
// `historysize` setting, each under its line index; the rest of the file
// stays as it is.
bool WriteHistory(std::string_view lines);

// Why the last write of this unit failed ("" after one that worked).
const std::string& SettingsWriteError();

}  // namespace tessara::shell
