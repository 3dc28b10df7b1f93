#include "engine/shell/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "engine/shell/config.h"
#include "platform/files/confined_open.h"
#include "platform/files/output_file.h"

namespace tessara::shell {

namespace {

// The temporary folder + stem + the process mark + "XXXXXX" for mkstemps
// and mkdtemp: outputs may be kept in the same folder, and only names with
// the mark are ever swept, once the process it names is gone.
std::string temp_pattern(std::string_view stem) {
  std::string pattern = TempFolder.empty() ? std::string("/tmp/") : TempFolder;
  if (pattern.back() != '/') pattern += '/';
  return pattern.append(stem).append(files::process_mark(kTempMark)).append("XXXXXX");
}

}  // namespace

std::string CreateTempFile(std::string_view stem, std::string_view extension) {
  const std::string pattern = temp_pattern(stem).append(extension);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps creates the file 0600 and fails rather than take a name in use.
  const int fd = ::mkstemps(name.data(), static_cast<int>(extension.size()));
  if (fd < 0) return {};
  // Made here for an output of this run: the output may take its place.
  files::note_own_file(fd);
  ::close(fd);
  return name.data();
}

namespace {

std::mutex removed_at_exit_mutex;
std::vector<std::string>& removed_at_exit() {
  static std::vector<std::string> paths;
  return paths;
}

void remove_at_exit() {
  std::lock_guard lock(removed_at_exit_mutex);
  for (const std::string& path : removed_at_exit()) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  removed_at_exit().clear();
}

}  // namespace

void RemoveAtExit(const std::string& path) {
  std::lock_guard lock(removed_at_exit_mutex);
  // The list is made before the clean-up is registered, so that it is still
  // there when the clean-up runs at exit.
  std::vector<std::string>& paths = removed_at_exit();
  static const bool registered = std::atexit(remove_at_exit) == 0;
  (void)registered;
  paths.push_back(path);
}

void ForgetRemovalsAtExit() {
  std::lock_guard lock(removed_at_exit_mutex);
  removed_at_exit().clear();
}

void RemoveFilesOfThisRun() { remove_at_exit(); }

std::string CreateTempFolder(std::string_view stem) {
  std::string pattern = temp_pattern(stem);
  if (!::mkdtemp(pattern.data())) return {};
  RemoveAtExit(pattern);
  return pattern;
}

int RemoveLeftoversOfEndedRuns() {
  if (TempFolder.empty()) return 0;
  // The folder is this user's own on this machine: a maker whose process
  // is gone is gone for good, however recently it wrote.
  return files::remove_stale_temporaries(TempFolder, 0, files::sweep_place::temporary_folder);
}

}  // namespace tessara::shell
