// The LPD server's work files: unnamed until complete, made ahead.
#include "services/lpd_work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "engine/shell/shared_log.h"
#include "engine/shell/temp_files.h"
#include "platform/files/output_file.h"

namespace tessara::services {

using shell::UniqueFd;

namespace {

// Two spares per folder cover a client sending one job after another: the
// job that took one makes it up again while the next job runs.
constexpr std::size_t kSparesPerFolder = 2;
// Queue folders with variables can name many folders: only a few keep spares.
constexpr std::size_t kFoldersWithSpares = 16;

// Cleared for good once the system shows it has no unnamed files, or
// cannot name one (no /proc): every file is then named from the start.
std::atomic<bool> g_unnamed{true};

std::mutex g_spares_lock;
std::map<std::string, std::vector<UniqueFd>> g_spares;

int make_unnamed(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system without.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) g_unnamed = false;
  return fd;
}

std::string random_name(const std::string& folder) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string name = folder + "ztlpdfile";
  for (int i = 0; i < 6; ++i) name += kChars[pick(gen)];
  return name;
}

}  // namespace

bool lpd_work_file::open(const std::string& folder, const std::string& spares) {
  discard();
  folder_ = folder;
  committed_ = false;
  unnamed_ = false;
  if (g_unnamed) {
    {
      std::lock_guard lock(g_spares_lock);
      auto it = g_spares.find(spares);
      if (it != g_spares.end() && !it->second.empty()) {
        fd_ = std::move(it->second.back());
        it->second.pop_back();
      }
    }
    if (!fd_) fd_.reset(make_unnamed(folder));
    if (fd_) {
      unnamed_ = true;
      path_ = random_name(folder);
      return true;
    }
  }
  path_ = folder + "ztlpdfileXXXXXX";
  fd_.reset(::mkostemp(path_.data(), O_CLOEXEC));
  return static_cast<bool>(fd_);
}

bool lpd_work_file::commit() {
  if (!fd_) {
    errno = EBADF;
    return false;
  }
  auto fail = [this] {
    const int e = errno;
    discard();
    errno = e;
    return false;
  };
  if (unnamed_) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    // A name another file took meanwhile is never replaced: another name.
    int tries = 0;
    while (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno != EEXIST) {
        if (errno == ENOENT && ::access("/proc/self/fd", X_OK) != 0) g_unnamed = false;
        if (errno == EPERM || errno == EOPNOTSUPP) g_unnamed = false;
        // Another file system (the folder moved) or no /proc: the data is
        // copied into a file named from the start.
        std::string named = folder_ + "ztlpdfileXXXXXX";
        UniqueFd out(::mkostemp(named.data(), O_CLOEXEC));
        if (!out || ::lseek(fd_.get(), 0, SEEK_SET) != 0 || shell::copy_fd(fd_.get(), out.get()) != 0) {
          const int e = errno;
          if (out) ::unlink(named.c_str());
          errno = e;
          return fail();
        }
        fd_ = std::move(out);
        path_ = named;
        break;
      }
      if (++tries == 100) return fail();
      path_ = random_name(folder_);
    }
    unnamed_ = false;
  }
  // Named first, then synced: the sync puts the data and the file's link
  // count on disk together.
  int e = ::fsync(fd_.get()) == 0 ? 0 : errno;
  if (::close(fd_.release()) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(path_.c_str());
    errno = e;
    return false;
  }
  committed_ = true;
  return true;
}

void lpd_work_file::discard() {
  if (!fd_) return;
  fd_.reset();
  if (!unnamed_ && !committed_ && !path_.empty()) ::unlink(path_.c_str());
}

void LpdPrepareWorkFiles(const std::string& folder) {
  while (g_unnamed) {
    {
      std::lock_guard lock(g_spares_lock);
      auto it = g_spares.find(folder);
      if (it != g_spares.end() && it->second.size() >= kSparesPerFolder) return;
    }
    UniqueFd fd(make_unnamed(folder));
    if (!fd) return;
    std::lock_guard lock(g_spares_lock);
    if (g_spares.size() >= kFoldersWithSpares && !g_spares.contains(folder)) g_spares.clear();
    auto& spares = g_spares[folder];
    if (spares.size() >= kSparesPerFolder) return;
    spares.push_back(std::move(fd));
  }
}

void LpdDropSpareWorkFiles() {
  std::lock_guard lock(g_spares_lock);
  g_spares.clear();
}

std::vector<std::pair<std::string, std::string>> JobFoldersIn(const std::vector<std::string>& bases, std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const std::string& base : bases) {
    std::error_code ec;
    std::vector<std::string> dirs;
    for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && e.is_directory(ec) && !e.is_symlink(ec)) dirs.push_back(name);
    }
    std::sort(dirs.begin(), dirs.end());
    for (std::string& name : dirs) found.emplace_back(base, std::move(name));
  }
  return found;
}

namespace {
constexpr std::string_view kOwnerMark = ".owner";

bool is_owner_mark(const std::string& name) {
  return name.starts_with(std::string(kOwnerMark) + std::string(shell::kTempMark));
}
}  // namespace

void MarkJobFolder(const std::string& folder) {
  std::string mark = folder + std::string(kOwnerMark) + files::process_mark(shell::kTempMark) + "XXXXXX";
  if (const int fd = ::mkostemp(mark.data(), O_CLOEXEC); fd >= 0) ::close(fd);
}

void UnmarkJobFolder(const std::string& folder) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (is_owner_mark(e.path().filename().string())) ::unlink(e.path().c_str());
}

job_folder_owner JobFolderOwner(const std::string& folder, long long foreign_min_age_seconds) {
  job_folder_owner owner = job_folder_owner::none;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    struct stat st{};
    if (!is_owner_mark(name) || ::lstat(e.path().c_str(), &st) != 0) continue;
    if (files::is_leftover(name, st, foreign_min_age_seconds)) return job_folder_owner::gone;
    owner = job_folder_owner::live;
  }
  return owner;
}

int RemoveFolderFiles(const std::string& dir) {
  int removed = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (!e.is_directory(ec) || e.is_symlink(ec)) removed += ::unlink(e.path().c_str()) == 0;
  return removed;
}

}  // namespace tessara::services
