// Small routines of the configuration program: the log file, file-type
// registration, moving data files into the current data folder, the
// administrator test, and desktop shortcuts to profiles.
#pragma once

#include <cstdint>
#include <string>

namespace tessara::ui {

// Empties the log file (under the lock its writers take); failures are
// ignored.
void ClearLogFile();
// The log file's size in bytes, -1 when it is missing or unreadable.
std::int64_t LogFileSize();

// Makes the engine beside this program the desktop's program for the
// extension (with or without its point).
bool RegisterExtension(const std::string& extension);

// Copies the settings file, the services file and the master profile from
// the all-users folder into the current data folder where they are missing
// there, and uses the copies from then on.  Nothing for an administrator
// who keeps the settings for all users in the all-users folder.
void MigrateToUserFolder(bool allUsers = false);

// Changes that reach beyond the user's own files need the effective user 0.
bool IsUacEnabled();
bool IsElevatedOrNotNeeded();
extern const char* const kElevationMessage;

// A desktop entry on the user's desktop that starts this program with the
// profile.  False when it cannot be written.
bool CreateProfileShortcut(const std::string& profilePath);

// Opens a file or address in the desktop's program for it (xdg-open),
// without waiting.  False when that cannot be started.
bool OpenWithDesktop(const std::string& target);

// The file part of a path, and the path with another extension.
std::string FileNameOf(const std::string& path);
std::string FolderOf(const std::string& path);
std::string ChangeExtension(const std::string& path, const std::string& extension);

}  // namespace tessara::ui
