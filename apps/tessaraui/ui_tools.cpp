/*
 * Path helpers that split only on the last '/', the log file's size and clearing, extension
 * registration, copying data files from the all-users folder into the user folder, the
 * effective-user test, desktop entries for profiles, and handing targets to xdg-open. The path
 * helpers feed the others: migration and shortcuts build their file names with FileNameOf,
 * FolderOf and ChangeExtension.
 */
#include "apps/tessaraui/ui_tools.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "engine/shell/config.h"
#include "engine/shell/file_replace.h"
#include "engine/shell/file_types.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "apps/tessaraui/engine_runner.h"

extern char** environ;

namespace tessara::ui {

using namespace tessara::shell;
namespace fs = std::filesystem;

const char* const kElevationMessage =
    "This requires running as Administrator with elevated privileges.\n"
    "Try restarting Tessara with a right-mouse-click and \"Run as Administrator\".";

// With no slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is returned;
// "a/b.txt" gives "b.txt", and "a/" gives "".
std::string FileNameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // The folder keeps its trailing slash so that folder + name concatenation works: "a/b.txt" gives
  // "a/".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ChangeExtension(const std::string& path, const std::string& extension) {
  const std::string name = FileNameOf(path);
  const auto dot = name.find_last_of('.');
  // A leading dot is part of the name, not an extension: ChangeExtension("d/r.txt", ".pdf") is
  // "d/r.pdf", ChangeExtension("d/.rc", "") stays "d/.rc".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return FolderOf(path) + stem + extension;
}

void ClearLogFile() {
  if (is_file(LogFile)) TruncateLogFile(false);
}

std::int64_t LogFileSize() {
  struct stat st {};
  if (LogFile.empty() || ::stat(LogFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(LogFile.c_str(), R_OK) != 0)
    return -1;
  return st.st_size;
}

bool RegisterExtension(const std::string& extension) {
  std::string reason;
  bool ok = RegisterFileExtension(extension, &reason, EnginePath());
  if (!ok) WriteLog("Debug: Registering " + extension + ": " + reason);
  return ok;
}

void MigrateToUserFolder(bool allUsers) {
  // Nothing is migrated when an administrator keeps the settings file in the all-users folder for
  // all users.
  if (allUsers && IsUserAdmin() && !CommonDataFolder.empty() && FolderOf(SettingsFile) == CommonDataFolder) return;
  if (CommonDataFolder.empty() || UserDataFolder.empty()) return;
  for (std::string* file : {&SettingsFile, &ServicesFile, &MasterProfileFile}) {
    const std::string name = FileNameOf(file->empty() ? std::string() : *file);
    if (name.empty()) continue;
    const std::string source = CommonDataFolder + name, target = UserDataFolder + name;
    // An existing target is never overwritten, and a missing source or a source that is the target
    // itself is skipped.
    if (iequals(source, target) || !is_file(source) || path_exists(target)) continue;
    std::error_code ec;
    // The variable is pointed at the copy only when the copy succeeded.
    if (fs::copy_file(source, target, fs::copy_options::none, ec)) {
      WriteLog("Debug: Migrated " + source + " to " + target);
      *file = target;
    }
  }
}

bool IsUacEnabled() { return true; }
// Elevated means running with effective user id 0.
bool IsElevatedOrNotNeeded() { return ::geteuid() == 0; }

bool CreateProfileShortcut(const std::string& profilePath) {
  const std::string desktop = xdg_desktop_folder();
  if (desktop.empty()) return false;
  std::error_code ec;
  fs::create_directories(desktop, ec);
  // A line break in the path would break the line-based entry, so such paths are refused.
  if (profilePath.find_first_of("\r\n") != std::string::npos) return false;
  const std::string name = FileNameOf(profilePath);
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tessara  " + name + "\n"
      "Comment=Tessara  " + name + "\n"
      "Exec=" + DesktopExecQuoted(ProgramFolder + "tessaraui") + " " + DesktopExecQuoted("-profile=" + profilePath) + "\n"
      "Path=" + FolderOf(profilePath) + "\n"
      "Terminal=false\n";
  // E.g. profile "/p/work.profile" gives "<desktop>/Tessara work.desktop".
  std::string file = desktop + "/Tessara " + ChangeExtension(name, "") + ".desktop";
  // A desktop starts only entries marked executable.
  return ReplaceFileText(file, entry, 0755);
}

bool OpenWithDesktop(const std::string& target) {
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  // xdg-open hands the target over and ends; it is collected aside.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace tessara::ui
