#include "engine/shell/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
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

namespace {

// Fixed slots, so that a signal handler can remove the files without locks
// or memory; zero pages until a slot is used.
struct noted_slot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 names a file
  char path[PATH_MAX]{};
};
constexpr int kNotedSlots = 16;
constinit noted_slot g_noted[kNotedSlots]{};

}  // namespace

void NoteTemporary(const std::string& path) {
  if (path.empty() || path.size() >= PATH_MAX) return;
  static const bool registered = std::atexit(RemoveNotedTemporaries) == 0;
  (void)registered;
  for (noted_slot& s : g_noted) {
    int expected = 0;
    if (!s.state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    s.state.store(2, std::memory_order_release);
    return;
  }
}

void ForgetTemporary(const std::string& path) {
  for (noted_slot& s : g_noted) {
    int noted = 2;
    if (s.state.load(std::memory_order_acquire) == 2 && path == s.path && s.state.compare_exchange_strong(noted, 0))
      return;
  }
}

namespace {

// A folder and the files in it, with nothing but system calls (a signal
// handler calls this): the folders noted are a program's flat scratch.
void remove_flat_folder(const char* path) noexcept {
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir < 0) return;
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // glibc's dirent64 is the kernel's record.
      const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
      const char* name = e->d_name;
      if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) ::unlinkat(dir, name, 0);
      at += e->d_reclen;
    }
  }
  ::close(dir);
  ::rmdir(path);
}

}  // namespace

void RemoveNotedTemporaries() noexcept {
  for (noted_slot& s : g_noted) {
    if (s.state.load(std::memory_order_acquire) != 2) continue;
    if (::unlink(s.path) != 0 && (errno == EISDIR || errno == EPERM)) remove_flat_folder(s.path);
  }
}

int RemoveLeftoversOfEndedRuns() {
  if (TempFolder.empty()) return 0;
  // The folder is this user's own on this machine: a maker whose process
  // is gone is gone for good, however recently it wrote.
  return files::remove_stale_temporaries(TempFolder, 0, files::sweep_place::temporary_folder);
}

}  // namespace tessara::shell
