#include "platform/files/output_file.h"

#include "platform/files/confined_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace tessara::files {

namespace {

constexpr int kLastNumber = 9999;
constexpr const char* kTempMark = ".tessara-";
constexpr std::int64_t kStaleAgeSeconds = 60;

// The temporary files being written, for removal when a signal ends the
// process: fixed slots, so the handler needs neither locks nor memory.
struct temp_slot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 names a file
  char path[PATH_MAX]{};
};
constexpr int kSlots = 64;
// Constant-initialised, so it stays in untouched zero pages until a slot is
// used: a dynamic initialiser would write 64 pages at every start.
constinit temp_slot g_slots[kSlots]{};

// One past the highest slot ever taken: the scans read only the slots in
// use (a run uses one or two), never all the pages of the table.
constinit std::atomic<int> g_slots_top{0}, g_claims_top{0};

void note_slot_taken(std::atomic<int>& top, int slot) {
  int seen = top.load(std::memory_order_relaxed);
  while (seen <= slot && !top.compare_exchange_weak(seen, slot + 1, std::memory_order_release)) {
  }
}

int register_temp(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!g_slots[i].state.compare_exchange_strong(expected, 1)) continue;
    note_slot_taken(g_slots_top, i);
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state.store(2, std::memory_order_release);
    return i;
  }
  return -1;
}

void release_temp(int slot) {
  if (slot >= 0) g_slots[slot].state.store(0, std::memory_order_release);
}

// Names claimed for outputs of this process and not written yet, known by
// their files: fixed slots, so that a signal handler can remove them too.
struct claim_slot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 a claim, 3 a claim an output is writing
  dev_t dev = 0;
  ino_t ino = 0;
  char path[PATH_MAX]{};
  char twin[PATH_MAX]{};  // the marked hidden name linked to the claim; empty when the folder takes no links
};
constinit claim_slot g_claims[kSlots]{};
constexpr int kClaimUnused = 2, kClaimWriting = 3;

// A name as claims are kept: absolute and without "." and ".." parts.
std::string claim_path(const std::string& path) {
  if (path.empty()) return {};
  std::string full = path;
  if (full[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return {};
    full = std::string(cwd) + "/" + full;
  }
  return std::filesystem::path(full).lexically_normal().string();
}

// The slot of the claim in `state` at `path`, or -1: the name and the file
// (still the empty one claimed) must both match, so that a file put at a
// claimed name that went, or one that got a gone claim's inode, is no claim.
int claim_at(const std::string& path, int state) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return -1;
  const std::string full = claim_path(path);
  const int top = g_claims_top.load(std::memory_order_acquire);
  for (int i = 0; i < top; ++i)
    if (g_claims[i].state.load(std::memory_order_acquire) == state && g_claims[i].dev == st.st_dev &&
        g_claims[i].ino == st.st_ino && full == g_claims[i].path)
      return i;
  return -1;
}

// Ends a claim; its file goes when it is still the empty one claimed.
void drop_claim(int slot) noexcept {
  if (slot < 0) return;
  const int state = g_claims[slot].state.load(std::memory_order_acquire);
  if (state != kClaimUnused && state != kClaimWriting) return;
  struct stat st{};
  if (::lstat(g_claims[slot].path, &st) == 0 && st.st_dev == g_claims[slot].dev && st.st_ino == g_claims[slot].ino &&
      st.st_size == 0)
    ::unlink(g_claims[slot].path);
  if (g_claims[slot].twin[0]) ::unlink(g_claims[slot].twin);
  g_claims[slot].state.store(0, std::memory_order_release);
}

// A claim an output has replaced: its twin (now the claim's only name) goes.
void end_replaced_claim(int slot) noexcept {
  if (slot < 0) return;
  if (g_claims[slot].twin[0]) ::unlink(g_claims[slot].twin);
  g_claims[slot].state.store(0, std::memory_order_release);
}

void remove_unused_claims() noexcept {
  const int top = g_claims_top.load(std::memory_order_acquire);
  for (int i = 0; i < top; ++i) drop_claim(i);
}



// A folder as the gate resolved it: its descriptor, which every step of
// an output's making goes through, and its name (with "/"), for the names
// the output is told by.
struct folder_at {
  int fd;
  std::string path;
};

bool is_claim_at(int dir, const std::string& file) {
  struct stat st{};
  return ::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
         st.st_nlink > 1;
}

// Moves a file to a name only when nothing has that name: 0, EEXIST or
// another errno value.
int move_no_replace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without that rename: a hard link claims the name as surely.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
    ::unlinkat(dir, from.c_str(), 0);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return errno;
  struct stat st{};
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

// Moves `from` to `name`, or to the first free numbered name when it is
// taken; the last number is used when all are taken.  `name` becomes the
// name used.  Both are names in the folder.
int place_protected(int dir, const std::string& from, std::string& name) {
  int rc = move_no_replace(dir, from, name);
  if (rc != EEXIST) return rc;
  for (int n = 1; n < kLastNumber; ++n) {
    std::string candidate = numbered_name(name, n);
    rc = move_no_replace(dir, from, candidate);
    if (rc == 0) name = candidate;
    if (rc != EEXIST) return rc;
  }
  std::string last = numbered_name(name, kLastNumber);
  if (::renameat(dir, from.c_str(), dir, last.c_str()) != 0) return errno;
  name = last;
  return 0;
}

// Moves whatever has the name to a free numbered name: 0, ENOENT when
// nothing is there any more, or another errno value.
int move_existing_away(int dir, const std::string& name) {
  // A claim is another run's output on its way: never moved.
  if (is_claim_at(dir, name)) return EEXIST;
  for (int n = 1; n <= kLastNumber; ++n) {
    int rc = move_no_replace(dir, name, numbered_name(name, n));
    if (rc != EEXIST) return rc;
  }
  return EEXIST;
}

int place_renaming_old(const folder_at& at, const std::string& from, std::string& name) {
  for (int attempt = 0; attempt < kLastNumber; ++attempt) {
    struct stat st{};
    if (::fstatat(at.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A folder is never moved; an old file that cannot be moved is kept
      // and the new one goes beside it.
      if (S_ISDIR(st.st_mode)) return place_protected(at.fd, from, name);
      int rc = 0;
      {
        name_lock held(at.path + name);
        rc = move_existing_away(at.fd, name);
      }
      if (rc != 0 && rc != ENOENT) return place_protected(at.fd, from, name);
    }
    int rc = move_no_replace(at.fd, from, name);
    if (rc != EEXIST) return rc;  // placed, or failed; taken meanwhile: again
  }
  return place_protected(at.fd, from, name);
}

// mkostemp in a folder given by its descriptor: `pattern` (a name in it)
// ends in "XXXXXX", which becomes the name made.  The file is made new
// (O_EXCL), never through a link.
int make_unique_at(int dir, std::string& pattern) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (pattern.size() < 6) {
    errno = EINVAL;
    return -1;
  }
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
      const unsigned v = counter.fetch_add(1) * 2654435761u ^ static_cast<unsigned>(::getpid()) ^
                         static_cast<unsigned>(std::time(nullptr));
      for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (i * 5));
    }
    for (std::size_t i = 0; i < 6; ++i) pattern[pattern.size() - 6 + i] = kChars[bytes[i] % 62];
    const int fd = ::openat(dir, pattern.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

mode_t process_umask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return mask;
}

collision collision_of(std::string_view policy) {
  std::string p(policy);
  for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (p == "overwrite") return collision::replace;
  if (p == "rename") return collision::rename;
  return collision::protect;
}

std::string numbered_name(const std::string& name, int number) {
  std::string base = name;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::size_t slash = base.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot <= start) dot = base.size();
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d", number);
  return base.substr(0, dot) + digits + base.substr(dot);
}

std::string move_to_free_name(const std::string& from, const std::string& target) {
  for (int n = 0; n <= 9999; ++n) {
    std::string name = n == 0 ? target : numbered_name(target, n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
    if (errno != EEXIST) return {};
  }
  return {};
}

bool is_special(const std::string& path) {
  // A received job writes files: in its confined process a device, FIFO or
  // socket at an output's name is a name taken (the output is placed beside
  // it, numbered), never opened, so a FIFO planted in the output folder
  // neither reads the job's data nor holds the job.
  if (outputs_confined()) return false;
  // The name itself must be the device: a link planted at an output name is
  // replaced, never written through.  Links in the system's own device and
  // process folders (/dev/stderr, /dev/fd/N) are the system's and are followed.
  struct stat st{};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode) && (path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0) &&
      ::stat(path.c_str(), &st) != 0)
    return false;
  return S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode);
}

namespace {

// This boot's id, eight hexadecimal digits: with it a process number in a
// mark is known to be one of this machine now.
const std::string& boot_id() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line, hex;
    std::getline(in, line);
    for (char c : line)
      if (std::isxdigit(static_cast<unsigned char>(c)) && hex.size() < 8) hex += static_cast<char>(std::tolower(c));
    return hex.size() == 8 ? hex : std::string();
  }();
  return id;
}

std::string temp_name_for(const std::string& folder, const std::string& file) {
  // The writer's mark is part of the name, so that a later run can tell the
  // leftovers of a killed one from a file still being written.
  return folder + "." + file.substr(0, 200) + process_mark(kTempMark) + "XXXXXX";
}

bool all_alnum(std::string_view text) {
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return !text.empty();
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

}  // namespace

std::string process_mark(std::string_view tag) {
  std::string mark(tag);
  mark += std::to_string(::getpid());
  if (!boot_id().empty()) mark += "." + boot_id();
  return mark + "-";
}

namespace {

// A name with a process mark, taken apart: the process number (0 when the
// name carries none) and the boot id it names (empty for none).
struct marked_name {
  long pid = 0;
  std::string_view boot;
};

marked_name mark_of(std::string_view name) {
  // <tag><pid>[.<boot>]-XXXXXX[.ext]
  // Beside outputs only hidden names carry the mark.
  std::string_view rest;
  if (std::size_t at = name.rfind(kTempMark); at != std::string_view::npos && at > 0 && name[0] == '.')
    rest = name.substr(at + std::strlen(kTempMark));
  else if (at = name.rfind(".ztmp-"); at != std::string_view::npos && at > 0)
    rest = name.substr(at + 6);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || rest.size() < dash + 7) return {};
  const std::string_view random = rest.substr(dash + 1, 6), ext = rest.substr(dash + 7);
  if (!all_alnum(random) || !(ext.empty() || (ext.size() <= 17 && ext[0] == '.' && all_alnum(ext.substr(1)))))
    return {};
  std::string_view pid_text = rest.substr(0, dash), boot;
  if (std::size_t dot = pid_text.find('.'); dot != std::string_view::npos) {
    boot = pid_text.substr(dot + 1);
    pid_text = pid_text.substr(0, dot);
  }
  if (!all_digits(pid_text) || pid_text.size() > 9 || (!boot.empty() && (boot.size() != 8 || !all_alnum(boot))))
    return {};
  return {std::strtol(std::string(pid_text).c_str(), nullptr, 10), boot};
}

// The threads of a process other than its first one (which the process's
// own status line shows), found in its task folder.
int live_threads(long pid) {
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!tasks) return 0;
  int others = 0;
  while (dirent* e = ::readdir(tasks))
    if (e->d_name[0] != '.' && std::strtol(e->d_name, nullptr, 10) != pid) ++others;
  ::closedir(tasks);
  return others;
}

// True when /proc says the process ended and no one has collected it yet
// (its run is over: its files are closed).  A first thread that ended while
// another goes on looks the same in the process's own line: the process
// lives while a thread of it does.
bool process_ended(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  // pid (comm) state ...: the name may hold anything, so the state is read
  // after its closing parenthesis.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return (state == 'Z' || state == 'X' || state == 'x') && live_threads(pid) == 0;
}

}  // namespace

bool is_leftover(std::string_view name, const struct stat& st, std::int64_t foreign_min_age_seconds) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  const marked_name mark = mark_of(name);
  const long pid = mark.pid;
  if (pid <= 0 || pid == ::getpid()) return false;
  const bool this_boot = !mark.boot.empty() && mark.boot == boot_id();
  // A live writer's file is never touched.  Of this boot, a process with
  // the number is the writer while it runs (a killed one no one has
  // collected yet still answers, and is gone).
  if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return this_boot && process_ended(pid);
  if (this_boot) return true;
  // A writer on another machine sharing the folder: only once it has left
  // the file alone for a while.
  return std::time(nullptr) - st.st_mtime >= foreign_min_age_seconds;
}

int remove_stale_temporaries(const std::string& folder, std::int64_t min_age_seconds, sweep_place where) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  const uid_t uid = ::geteuid();
  const bool beside_outputs = where == sweep_place::beside_outputs;
  // The claims whose twins went: the names they hold, empty and never
  // written, go too.
  std::vector<std::pair<dev_t, ino_t>> claims;
  while (dirent* e = ::readdir(dir)) {
    // Names first: a folder of many outputs costs a look at each name, and
    // a look at the file only for the engine's own marks.  Beside outputs
    // those are hidden; a visible name is a user's, whatever it looks like.
    if (beside_outputs && e->d_name[0] != '.') continue;
    if (mark_of(e->d_name).pid <= 0) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!is_leftover(e->d_name, st, min_age_seconds)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (beside_outputs || st.st_uid != uid) continue;
      std::error_code ec;
      if (std::filesystem::remove_all(std::filesystem::path(folder.empty() ? "." : folder) / e->d_name, ec) > 0) ++removed;
      continue;
    }
    if (st.st_nlink > 1 && st.st_size == 0) claims.emplace_back(st.st_dev, st.st_ino);
    if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) ++removed;
  }
  if (!claims.empty()) {
    // Only when a killed run left a claim: its name is found by its file.
    // The claimed name is the file's last link now that its twin went, and
    // never a marked name: a file another run has just made may have been
    // given the inode freed since.
    ::rewinddir(dir);
    while (dirent* e = ::readdir(dir)) {
      if (mark_of(e->d_name).pid > 0) continue;
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          st.st_size != 0 || st.st_nlink != 1)
        continue;
      for (const auto& [dev, ino] : claims)
        if (st.st_dev == dev && st.st_ino == ino && ::unlinkat(::dirfd(dir), e->d_name, 0) == 0) ++removed;
    }
  }
  ::closedir(dir);
  return removed;
}

namespace {

struct swept_set {
  std::mutex lock;
  std::set<std::string> folders;
};
swept_set& swept() {
  static swept_set s;
  return s;
}

}  // namespace

void sweep_folder_once(const std::string& folder) {
  {
    std::lock_guard guard(swept().lock);
    if (!swept().folders.insert(folder).second) return;
  }
  remove_stale_temporaries(folder, kStaleAgeSeconds, sweep_place::beside_outputs);
}

std::vector<std::string> swept_folders() {
  std::lock_guard guard(swept().lock);
  return {swept().folders.begin(), swept().folders.end()};
}

void note_folder_swept(const std::string& folder) {
  std::lock_guard guard(swept().lock);
  if (swept().folders.size() < 1024) swept().folders.insert(folder);
}

bool claim_free_name(const std::string& path) {
  static const bool cleared_at_exit = std::atexit(remove_unused_claims) == 0;
  (void)cleared_at_exit;
  // Kept by its full name: the claim is removed by name at exit.
  const std::string full = claim_path(path);
  if (full.empty()) {
    errno = ENOENT;
    return false;
  }
  if (full.size() >= PATH_MAX - 256) {
    errno = ENAMETOOLONG;
    return false;
  }
  // Judged as spelt too: "out/../work/x" is a name that climbs out of the
  // output folder, though "/work/x" it is kept as would pass.
  int refused = output_gate(path);
  int dir = -1;
  if (!refused) refused = output_gate(full, &dir);
  if (refused) {
    errno = refused;
    return false;
  }
  // Made in the folder the gate judged, whatever its name leads to now.
  struct close_dir {
    int fd;
    ~close_dir() { ::close(fd); }
  } dir_held{dir};
  name_lock held(full);
  block_ending_signals quiet;
  int slot = -1;
  for (int i = 0; i < kSlots && slot < 0; ++i) {
    int expected = 0;
    if (g_claims[i].state.compare_exchange_strong(expected, 1)) slot = i;
  }
  if (slot < 0) {
    errno = EBUSY;
    return false;
  }
  note_slot_taken(g_claims_top, slot);
  const std::size_t slash = full.rfind('/');
  const std::string folder = full.substr(0, slash + 1), file = full.substr(slash + 1);
  std::string twin_file = temp_name_for({}, file);
  int fd = make_unique_at(dir, twin_file);
  std::string twin = folder + twin_file;
  const auto fail = [&](int error) {
    if (fd >= 0) ::close(fd);
    if (!twin_file.empty()) ::unlinkat(dir, twin_file.c_str(), 0);
    g_claims[slot].state.store(0, std::memory_order_release);
    errno = error;
    return false;
  };
  if (fd < 0) {
    twin_file.clear();
    // A folder that takes no new file takes no claim either.
    return fail(errno);
  }
  struct stat st{};
  // Marked before it has the name: a claim written in place is the output.
  if (!mark_output(fd, dir)) return fail(errno);
  if (::fchmod(fd, 0666 & ~process_umask()) != 0 || ::fstat(fd, &st) != 0) return fail(errno);
  // The name is taken by linking the marked twin to it, which fails when
  // anything has the name: as exclusive as creating it, and the twin tells
  // whose the empty file is.
  if (::linkat(dir, twin_file.c_str(), dir, file.c_str(), 0) != 0) {
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return fail(errno);
    // A file system without links: the name is created exclusively, unmarked.
    ::close(fd);
    ::unlinkat(dir, twin_file.c_str(), 0);
    twin_file.clear();
    twin.clear();
    fd = ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 || !mark_output(fd, dir) || ::fstat(fd, &st) != 0) {
      const int error = errno;
      if (fd >= 0) ::unlinkat(dir, file.c_str(), 0);
      return fail(error);
    }
  }
  ::close(fd);
  g_claims[slot].dev = st.st_dev;
  g_claims[slot].ino = st.st_ino;
  std::memcpy(g_claims[slot].path, full.c_str(), full.size() + 1);
  std::memcpy(g_claims[slot].twin, twin.c_str(), twin.size() + 1);
  g_claims[slot].state.store(kClaimUnused, std::memory_order_release);
  return true;
}

name_lock::name_lock(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Without a lock (a folder that cannot be opened), the claims stay
  // exclusive; only a move by "rename" at that moment could strand one.
  if (fd_ >= 0)
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

name_lock::~name_lock() {
  if (fd_ >= 0) ::close(fd_);
}

int open_claim(const std::string& path) {
  const int slot = claim_at(path, kClaimUnused);
  if (slot < 0) {
    errno = ENOENT;
    return -1;
  }
  // Non-blocking: a FIFO put at the name since the look is not waited on
  // (it is not the claim, and is refused below).
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st{};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_ino != g_claims[slot].ino || st.st_dev != g_claims[slot].dev)) {
    ::close(fd);
    errno = EEXIST;
    return -1;
  }
  if (fd >= 0) end_replaced_claim(slot);
  return fd;
}

bool is_claim(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && st.st_nlink > 1;
}

bool holds_unused_claim(const std::string& path) { return claim_at(path, kClaimUnused) >= 0; }

bool choose_name(const std::string& path) {
  // A name in use is passed over at the cost of a look, not of a claim.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return holds_unused_claim(path);
  return claim_free_name(path) || errno != EEXIST;
}

void remove_untaken_claims() {
  const int top = g_claims_top.load(std::memory_order_acquire);
  for (int i = 0; i < top; ++i)
    if (g_claims[i].state.load(std::memory_order_acquire) == kClaimUnused) drop_claim(i);
}

output_file::output_file(output_file&& other) noexcept { *this = std::move(other); }

output_file& output_file::operator=(output_file&& other) noexcept {
  if (this == &other) return *this;
  abandon();
  fd_ = std::exchange(other.fd_, -1);
  set_aside_ = std::exchange(other.set_aside_, false);
  folder_dev_ = std::exchange(other.folder_dev_, 0);
  folder_ino_ = std::exchange(other.folder_ino_, 0);
  dir_ = std::exchange(other.dir_, -1);
  slot_ = std::exchange(other.slot_, -1);
  claim_ = std::exchange(other.claim_, -1);
  direct_ = std::exchange(other.direct_, false);
  policy_ = other.policy_;
  name_ = std::move(other.name_);
  temp_ = std::move(other.temp_);
  temp_file_ = std::move(other.temp_file_);
  other.name_.clear();
  other.temp_.clear();
  other.temp_file_.clear();
  return *this;
}

int output_file::open(const std::string& path, collision policy) {
  abandon();
  if (path.empty()) return ENOENT;
  int dir = -1;
  if (const int refused = output_gate(path, &dir)) return refused;
  dir_ = dir;
  name_ = path;
  policy_ = confined_policy(policy, path);
  // A name this process claimed for the output is the output's to take.
  claim_ = claim_at(path, kClaimUnused);
  if (claim_ >= 0) {
    g_claims[claim_].state.store(kClaimWriting, std::memory_order_release);
    policy_ = collision::replace;
  }
  if (path == "/dev/stdout") {
    // Standard output as it is, at its own offset.
    fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) return errno;
    direct_ = true;
    return 0;
  }
  struct stat st{};
  // Names in the system's device and process folders are never replaced.
  const bool system_name = (path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0) &&
                           ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  if (is_special(path) || system_name) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return errno;
    direct_ = true;
    return 0;
  }
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  if (file.empty()) return EISDIR;
  if (dir_ < 0) return ENOENT;
  // A replaced file keeps its permissions; a new one gets the usual ones.
  mode_t mode = 0666 & ~process_umask();
  if (::fstatat(dir_, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;

  sweep_folder_once(folder);
  // The partial, the file and its rename: each made in the folder the gate
  // resolved, by its descriptor, never by the folder's name again.
  std::string temp = temp_name_for({}, file);
  {
    block_ending_signals quiet;
    int fd = make_unique_at(dir_, temp);
    if (fd < 0) return errno;
    fd_ = fd;
    temp_file_ = temp;
    temp_ = folder + temp;
    slot_ = register_temp(temp_);
  }
  // A received job's output carries its mark from its first byte; the
  // rename that names it keeps it.
  if (::fchmod(fd_, mode) != 0 || !mark_output(fd_, dir_)) {
    int rc = errno;
    abandon();
    return rc;
  }
  return 0;
}

int output_file::set_aside() {
  if (fd_ < 0) return EBADF;
  if (direct_) return 0;
  int rc = ::fsync(fd_) != 0 ? errno : 0;
  if (::close(fd_) != 0 && rc == 0) rc = errno;
  fd_ = -1;
  struct stat st{};
  if (rc == 0 && ::fstat(dir_, &st) != 0) rc = errno;
  if (rc != 0) {
    abandon();
    return rc;
  }
  folder_dev_ = st.st_dev;
  folder_ino_ = st.st_ino;
  close_folder();
  set_aside_ = true;
  return 0;
}

int output_file::reopen_folder() {
  int dir = -1;
  if (const int refused = output_gate(name_, &dir)) return refused;
  struct stat st{};
  if (dir < 0 || ::fstat(dir, &st) != 0 || st.st_dev != folder_dev_ || st.st_ino != folder_ino_) {
    if (dir >= 0) ::close(dir);
    return ESTALE;
  }
  dir_ = dir;
  return 0;
}

int output_file::commit() {
  if (fd_ < 0 && !set_aside_) return EBADF;
  int rc = 0;
  if (std::exchange(set_aside_, false)) {
    // Written and on the disk already; only the name is to come.
    rc = reopen_folder();
  } else {
    // On the disk before it takes the name: after a crash the name holds the
    // old file or the whole new one, never an empty or partial one.
    rc = !direct_ && ::fsync(fd_) != 0 ? errno : 0;
    if (::close(fd_) != 0 && rc == 0) rc = errno;
    fd_ = -1;
  }
  if (direct_) {
    direct_ = false;
    close_folder();
    return rc;
  }
  const std::size_t slash = name_.rfind('/');
  const folder_at at{dir_, slash == std::string::npos ? std::string() : name_.substr(0, slash + 1)};
  std::string file = slash == std::string::npos ? name_ : name_.substr(slash + 1);
  if (rc == 0) {
    switch (policy_) {
      case collision::replace:
        // A link at the name is replaced, its target left alone.
        rc = ::renameat(dir_, temp_file_.c_str(), dir_, file.c_str()) == 0 ? 0 : errno;
        break;
      case collision::protect:
        rc = place_protected(dir_, temp_file_, file);
        break;
      case collision::rename:
        rc = place_renaming_old(at, temp_file_, file);
        break;
    }
    if (rc == 0) name_ = at.path + file;
  }
  if (rc != 0 && dir_ >= 0) ::unlinkat(dir_, temp_file_.c_str(), 0);
  release_temp(slot_);
  slot_ = -1;
  temp_.clear();
  temp_file_.clear();
  close_folder();
  // Written: the claim has served (it was replaced), and its slot is free
  // (once free, another thread may take it at once).  Failed: it goes.
  const int claim = std::exchange(claim_, -1);
  if (rc != 0) drop_claim(claim);
  else end_replaced_claim(claim);
  return rc;
}

int output_file::retarget(const std::string& path) {
  if (!set_aside_) return EINVAL;
  // Its hidden file stays where it is: the new name must be in that folder.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return errno;
  if (st.st_dev != folder_dev_ || st.st_ino != folder_ino_) return EXDEV;
  const int claim = claim_at(path, kClaimUnused);
  if (claim < 0) return ENOENT;
  g_claims[claim].state.store(kClaimWriting, std::memory_order_release);
  drop_claim(std::exchange(claim_, claim));
  policy_ = collision::replace;
  name_ = path;
  return 0;
}

void output_file::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  direct_ = false;
  // A file set aside goes from the folder it was made in, or stays for the
  // sweep of leftovers when that folder has gone from its name.
  if (std::exchange(set_aside_, false) && !temp_file_.empty()) static_cast<void>(reopen_folder());
  if (!temp_file_.empty() && dir_ >= 0) ::unlinkat(dir_, temp_file_.c_str(), 0);
  release_temp(slot_);
  slot_ = -1;
  temp_.clear();
  temp_file_.clear();
  close_folder();
  drop_claim(std::exchange(claim_, -1));
}

void output_file::close_folder() {
  if (dir_ >= 0) ::close(dir_);
  dir_ = -1;
}

void remove_unfinished_outputs() noexcept {
  const int top = g_slots_top.load(std::memory_order_acquire);
  for (int i = 0; i < top; ++i)
    if (g_slots[i].state.load(std::memory_order_acquire) == 2) ::unlink(g_slots[i].path);
  remove_unused_claims();
}

bool write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // nothing taken: do not spin
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

block_ending_signals::block_ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

block_ending_signals::~block_ending_signals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

bool block_ending_signals::signal_waiting() {
  sigset_t waiting;
  if (sigpending(&waiting) != 0) return false;
  return sigismember(&waiting, SIGTERM) == 1 || sigismember(&waiting, SIGHUP) == 1 || sigismember(&waiting, SIGINT) == 1;
}

}  // namespace tessara::files
