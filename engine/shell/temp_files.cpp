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
#include <regex>
#include <vector>

#include "engine/shell/config.h"
#include "platform/files/confined_open.h"
#include "platform/files/output_file.h"

namespace tessara::shell {

namespace {

// Marks the engine's own temporary files and folders: outputs may be kept
// in the same folder, and only names with the mark are ever swept.
constexpr std::string_view kMadeHere = ".ztmp-";

// The temporary folder + stem + the mark + process number + "-XXXXXX" for
// mkstemps and mkdtemp: the number tells a later run whether the file's
// maker is still there.
std::string temp_pattern(std::string_view stem) {
  std::string pattern = TempFolder.empty() ? std::string("/tmp/") : TempFolder;
  if (pattern.back() != '/') pattern += '/';
  return pattern.append(stem).append(kMadeHere).append(std::to_string(::getpid()) + "-XXXXXX");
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

std::string CreateTempFolder(std::string_view stem) {
  std::string pattern = temp_pattern(stem);
  if (!::mkdtemp(pattern.data())) return {};
  RemoveAtExit(pattern);
  return pattern;
}

int RemoveLeftoversOfEndedRuns() {
  if (TempFolder.empty()) return 0;
  // The folder is this user's own on this machine: a writer whose process
  // is gone is gone for good, however recently it wrote.
  int removed = files::remove_stale_temporaries(TempFolder, 0);
  DIR* dir = ::opendir(TempFolder.c_str());
  if (!dir) return removed;
  static const std::regex made_here(R"([^.].*\.ztmp-([0-9]{1,9})-[A-Za-z0-9]{6}(\.[A-Za-z0-9]{1,16})?)");
  const uid_t uid = ::geteuid();
  while (const dirent* e = ::readdir(dir)) {
    std::cmatch m;
    if (!std::regex_match(e->d_name, m, made_here)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(m[1].str()));
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != uid) continue;
    std::error_code ec;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
      if (std::filesystem::remove_all(std::filesystem::path(TempFolder) / e->d_name, ec) > 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace tessara::shell
