#include "platform/files/confined_open.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace tessara::files {

namespace {

struct confined_folder {
  int fd = -1;
  std::string given;  // absolute, without "." and ".." parts, with a trailing "/"
  std::string real;   // where it is, links resolved, with a trailing "/"
  std::string raw;    // absolute as given, ".." parts kept, with a trailing "/"
  bool kept_out = false;  // nothing is made in it
  // The output folder: the one a job's own names may reach by any road.
  // The others (the engine's temporary folder) take only names spelt
  // beneath them: the engine's own, never one that climbs in from the
  // output folder ("out/../work/x").
  bool output = false;
};

struct gate_state {
  std::mutex lock;
  bool confined = false;
  std::vector<confined_folder> folders;
  refusal_reporter report = nullptr;
  std::vector<std::pair<dev_t, ino_t>> own;  // files made here for outputs
};

// Never destroyed: an output may still be opened while the process ends.
gate_state& state() {
  static gate_state* s = new gate_state;
  return *s;
}

std::atomic<bool> walk_by_parts{false};

std::string with_slash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

std::string current_folder() {
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
}

// Where an open folder is, as the kernel names it.
std::string real_path_of(int fd) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The name made absolute, with empty and "." parts dropped; ".." parts are
// kept: they are for the kernel to follow.
std::string absolute_name(const std::string& path) {
  std::string full = path.empty() || path[0] == '/' ? path : current_folder() + "/" + path;
  std::string out;
  std::size_t from = 0;
  while (from <= full.size()) {
    std::size_t to = full.find('/', from);
    if (to == std::string::npos) to = full.size();
    const std::string_view part(full.data() + from, to - from);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    from = to + 1;
  }
  return out.empty() ? std::string("/") : out;
}

// The folder `rel` names beneath `root`, one part at a time: a ".." or a
// link is refused outright (ELOOP / EXDEV).
int open_by_parts(int root, const std::string& rel) {
  int at = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  std::size_t from = 0;
  while (at >= 0 && from < rel.size()) {
    std::size_t to = rel.find('/', from);
    if (to == std::string::npos) to = rel.size();
    const std::string part = rel.substr(from, to - from);
    from = to + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      ::close(at);
      errno = EXDEV;
      return -1;
    }
    const int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(at);
    if (next < 0) {
      // A link (O_NOFOLLOW): not followed.
      errno = error == ENOTDIR ? ELOOP : error;
      return -1;
    }
    at = next;
  }
  return at;
}

// The folder `rel` names beneath `root`, the kernel holding the line: no
// ".." above it, no absolute link, no /proc link leads out.
int open_beneath(int root, const std::string& rel) {
  const std::string name = rel.empty() ? std::string(".") : rel;
  if (!walk_by_parts.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, root, name.c_str(), &how, sizeof how));
    } while (fd < 0 && errno == EAGAIN);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  }
  return open_by_parts(root, name);
}

bool beneath(const std::string& folder, const std::string& root) {
  return !root.empty() && folder.compare(0, root.size(), root) == 0;
}

bool climbs(const std::string& name) {
  std::size_t from = 0;
  while (from <= name.size()) {
    std::size_t to = name.find('/', from);
    if (to == std::string::npos) to = name.size();
    if (name.compare(from, to - from, "..") == 0) return true;
    from = to + 1;
  }
  return false;
}

// Whether files may be made in the folder opened as `fd`: not in one kept
// out, nor below it.
bool takes_files(int fd, const std::vector<confined_folder>& folders) {
  std::string where;
  for (const confined_folder& f : folders) {
    if (!f.kept_out) continue;
    if (where.empty()) where = with_slash(real_path_of(fd));
    if (beneath(where, f.real)) return false;
  }
  return true;
}

// True when the folder part of `full` is reached from one of the folders
// without leaving it.
bool folder_allowed(const std::string& parent, const std::vector<confined_folder>& folders) {
  for (const confined_folder& f : folders)
    for (const std::string* root : {&f.given, &f.real, &f.raw}) {
      if (f.kept_out || !beneath(parent, *root)) continue;
      const std::string rel = parent.substr(root->size());
      if (!f.output && climbs(rel)) continue;
      const int fd = open_beneath(f.fd, rel);
      if (fd < 0) continue;
      const bool takes = takes_files(fd, folders);
      ::close(fd);
      if (takes) return true;
    }
  // Named by another way in (a link outside that leads here): where it
  // ends is what counts.  A name that climbs reaches the output folder
  // only: never the temporary folder beside it.
  const int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string where = with_slash(real_path_of(fd));
  const bool climbing = climbs(parent);
  bool allowed = false;
  for (const confined_folder& f : folders)
    allowed = allowed || (!f.kept_out && (f.output || !climbing) && beneath(where, f.real));
  allowed = allowed && takes_files(fd, folders);
  ::close(fd);
  return allowed;
}

}  // namespace

bool confine_outputs(const std::vector<std::string>& folders, refusal_reporter report,
                     const std::vector<std::string>& kept_out) {
  gate_state& s = state();
  std::lock_guard hold(s.lock);
  if (s.confined) return false;
  s.confined = true;
  s.report = report;
  bool output_open = false;
  std::vector<std::pair<std::string, bool>> all;
  for (const std::string& folder : folders) all.emplace_back(folder, false);
  for (const std::string& folder : kept_out) all.emplace_back(folder, true);
  for (const auto& [folder, out] : all) {
    if (folder.empty()) continue;
    confined_folder f;
    f.fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const bool first = !folders.empty() && &folder == &all.front().first;
    if (first) output_open = f.fd >= 0;
    if (f.fd < 0) continue;
    f.raw = with_slash(absolute_name(folder));
    f.given = with_slash(std::filesystem::path(f.raw).lexically_normal().string());
    f.real = with_slash(real_path_of(f.fd));
    f.kept_out = out;
    f.output = first;
    s.folders.push_back(std::move(f));
  }
  // The refusals name the output folder even when it could not be opened.
  if (!output_open && !folders.empty()) s.folders.insert(s.folders.begin(), {-1, with_slash(folders.front()), {}, {}});
  return output_open;
}

void end_output_confinement() {
  gate_state& s = state();
  std::lock_guard hold(s.lock);
  for (const confined_folder& f : s.folders)
    if (f.fd >= 0) ::close(f.fd);
  s.folders.clear();
  s.confined = false;
  s.report = nullptr;
}

bool outputs_confined() {
  gate_state& s = state();
  std::lock_guard hold(s.lock);
  return s.confined;
}

int output_gate(const std::string& path) {
  gate_state& s = state();
  std::string folder;
  refusal_reporter report = nullptr;
  {
    std::lock_guard hold(s.lock);
    if (!s.confined) return 0;
    if (path.empty()) return ENOENT;
    const std::string full = absolute_name(path);
    const std::size_t slash = full.rfind('/');
    const std::string file = full.substr(slash + 1);
    std::vector<confined_folder> open;
    for (const confined_folder& f : s.folders)
      if (f.fd >= 0) open.push_back(f);
    if (!file.empty() && file != "." && file != ".." && path.back() != '/' &&
        folder_allowed(full.substr(0, slash + 1), open))
      return 0;
    folder = s.folders.empty() ? std::string() : s.folders.front().given;
    report = s.report;
  }
  if (report) report(path, folder);
  return EACCES;
}

collision confined_policy(collision wanted, const std::string& path) {
  gate_state& s = state();
  std::lock_guard hold(s.lock);
  if (!s.confined) return wanted;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    for (const auto& [dev, ino] : s.own)
      if (dev == st.st_dev && ino == st.st_ino) return wanted;
  return collision::protect;
}

void note_own_file(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  gate_state& s = state();
  std::lock_guard hold(s.lock);
  // A run makes a few; the oldest are long replaced.
  if (s.own.size() >= 256) s.own.erase(s.own.begin());
  s.own.emplace_back(st.st_dev, st.st_ino);
}

std::string confined_policy_word(const std::string& wanted) {
  return outputs_confined() ? std::string("protect") : wanted;
}

void gate_walk_by_parts_for_tests(bool on) { walk_by_parts.store(on, std::memory_order_relaxed); }

}  // namespace tessara::files
