#include "platform/files/confined_open.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
  output_marker mark;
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

// The folder among `folders` that most closely holds `where` (a real
// path with a trailing "/"), or null: a folder kept out decides for
// everything below it, save what lies in a confined folder inside it (the
// default output folder inside a service's state folder).
const confined_folder* closest(const std::string& where, const std::vector<confined_folder>& folders) {
  const confined_folder* best = nullptr;
  for (const confined_folder& f : folders)
    if (beneath(where, f.real) && (!best || f.real.size() > best->real.size())) best = &f;
  return best;
}

// Why a name the gate resolved was refused.
enum class refusal { outside, hidden, own_folder, own_name, control, switch_like, meaning };

refusal part_refusal(std::string_view part) {
  switch (refused_name_part(part)) {
    case name_part::hidden: return refusal::hidden;
    case name_part::engine_file: return refusal::own_name;
    case name_part::control: return refusal::control;
    case name_part::switch_like: return refusal::switch_like;
    case name_part::list:
    case name_part::settings:
    case name_part::pattern:
    case name_part::variable: return refusal::meaning;
    case name_part::fine: break;
  }
  return refusal::outside;
}

// Whether `name` may be made in the folder opened as `fd`, reached from
// `from`: the closest folder holding it is the one
// it was reached from (never a folder kept out, nor one inside another),
// no part below that folder is refused (refused_name_part), and the name is
// neither a folder kept out nor one that holds one.

bool takes_name(int fd, const confined_folder& from, const std::string& name,
                const std::vector<confined_folder>& folders, refusal& why, name_part& kind) {
  const std::string where = with_slash(real_path_of(fd));
  why = refusal::own_folder;
  if (closest(where, folders) != &from) return false;
  // The parts below the folder as the kernel found them (a link inside the
  // folder that stays in it counts by where it leads).
  const std::string below = where.substr(from.real.size()) + name;
  for (std::size_t at = 0; at < below.size();) {
    std::size_t slash = below.find('/', at);
    if (slash == std::string::npos) slash = below.size();
    const std::string_view part(below.data() + at, slash - at);
    if (!part.empty() && refused_name_part(part) != name_part::fine) {
      why = part_refusal(part);
      kind = refused_name_part(part);
      return false;
    }
    at = slash + 1;
  }
  const std::string full = where + name + "/";
  for (const confined_folder& f : folders)
    if (f.kept_out && beneath(f.real, full)) return false;
  return true;
}

// The folder part of `parent` opened beneath the one of the folders it is
// reached from without leaving it, when `name` may be made there: its
// descriptor (O_PATH), else -1.
int folder_allowed(const std::string& parent, const std::string& name, const std::vector<confined_folder>& folders,
                   refusal& why, name_part& kind) {
  why = refusal::outside;
  refusal seen = refusal::outside;
  for (const confined_folder& f : folders)
    for (const std::string* root : {&f.given, &f.real, &f.raw}) {
      if (f.kept_out || !beneath(parent, *root)) continue;
      const std::string rel = parent.substr(root->size());
      if (!f.output && climbs(rel)) continue;
      const int fd = open_beneath(f.fd, rel);
      if (fd < 0) continue;
      if (takes_name(fd, f, name, folders, seen, kind)) return fd;
      why = seen;
      ::close(fd);
    }
  // Named by another way in (a link outside that leads here): where it
  // ends is what counts.  A name that climbs reaches the output folder
  // only: never the temporary folder beside it.
  const int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const confined_folder* f = closest(with_slash(real_path_of(fd)), folders);
  if (f && f->kept_out) why = refusal::own_folder;
  if (f && !f->kept_out && (f->output || !climbs(parent))) {
    if (takes_name(fd, *f, name, folders, seen, kind)) return fd;
    why = seen;
  }
  ::close(fd);
  return -1;
}

}  // namespace

std::size_t character_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) return 1;
  return length;
}

std::size_t control_character_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (character_length(text) == 1)
    // A byte outside UTF-8 is a Latin-1 code: 0x80 to 0x9F are C1 there.
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) ? 1 : 0;
  return c == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F ? 2 : 0;
}

name_part refused_name_part(std::string_view part) {
  if (!part.empty() && part.front() == '.') return name_part::hidden;
  if (holds_control_character(part)) return name_part::control;
  // A name a command line in that folder would take for a switch ("tessara *").
  if (!part.empty() && part.front() == '-') return name_part::switch_like;
  // The services' work files, wherever an older version or a shared work
  // folder keeps them: LPD job folders and what they hold (ztlpd-job.*,
  // ztlpd.job, ztlpd.resumed, ztlpd-NAME.owners), FTP job folders
  // (ztftp-fetched.*, ztftp-job.*) and an FTP index (NAME.idx).  The LPD
  // work files' own names (ztlpdfile...) are not among them: an output
  // named after its input takes one.
  auto starts = [&](std::string_view prefix) {
    return part.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), part.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  auto ends = [&](std::string_view suffix) {
    return part.size() > suffix.size() &&
           std::equal(suffix.begin(), suffix.end(), part.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  };
  if (starts("ztlpd-") || starts("ztlpd.") || starts("ztftp-") || ends(".idx")) return name_part::engine_file;
  return name_meaning(part);
}

name_part name_meaning(std::string_view part) {
  auto ends = [&](std::string_view suffix) {
    return part.size() > suffix.size() &&
           std::equal(suffix.begin(), suffix.end(), part.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  };
  // What the owner's own run in that folder ("tessara -d *", a "/PROFILE="
  // there) reads a name as, beyond the file itself, whatever else the name
  // is (hidden, a work file's, with a control character in it):
  // a switch;
  if (!part.empty() && part.front() == '-') return name_part::switch_like;
  // a list of files to print (and delete), by its first character or its
  // extension;
  if ((!part.empty() && part.front() == '@') || ends(".manifest") || ends(".manilink")) return name_part::list;
  // settings: a profile, loaded by the extension of the file a run prints
  // (useextprofiles) or by its name, and may start a program; an ini file
  // holds settings in the same form;
  if (ends(".profile") || ends(".ini")) return name_part::settings;
  // a wildcard, matched again against the folder ("[" only matters beside
  // one of these);
  if (part.find_first_of("*?") != std::string_view::npos) return name_part::pattern;
  // a variable, read wherever a name is located.
  if (const std::size_t at = part.find("${"); at != std::string_view::npos && part.find('}', at + 2) != std::string_view::npos)
    return name_part::variable;
  return name_part::fine;
}

const char* name_part_refusal(name_part kind) {
  switch (kind) {
    case name_part::hidden: return "a hidden name";
    case name_part::control: return "a control character in it";
    case name_part::engine_file: return "the name of one of the engine's own files";
    case name_part::switch_like: return "a name beginning with \"-\"";
    case name_part::list: return "a name the engine reads as a list of files";
    case name_part::settings: return "a name the engine reads as settings";
    case name_part::pattern: return "a name the engine reads as a wildcard";
    case name_part::variable: return "a name the engine reads as variables";
    case name_part::fine: break;
  }
  return "";
}

bool holds_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); i += character_length(name.substr(i)))
    if (control_character_length(name.substr(i)) != 0) return true;
  return false;
}

bool confine_outputs(const std::vector<std::string>& folders, refusal_reporter report,
                     const std::vector<std::string>& kept_out, output_marker mark) {
  gate_state& s = state();
  std::lock_guard hold(s.lock);
  if (s.confined) return false;
  s.confined = true;
  s.report = report;
  s.mark = std::move(mark);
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
  // The files a confined job made are its own only while it runs: kept,
  // an inode number freed and given to another's file would let a later
  // job replace that file.
  s.own.clear();
  s.confined = false;
  s.report = nullptr;
  s.mark = nullptr;
}

bool mark_output(int fd, int folder_fd) {
  gate_state& s = state();
  output_marker mark;
  std::string output;
  {
    std::lock_guard hold(s.lock);
    if (!s.confined || !s.mark) return true;
    mark = s.mark;
    for (const confined_folder& f : s.folders)
      if (f.output) output = f.real;
  }
  if (mark(fd)) return true;
  const int error = errno ? errno : EIO;
  // Judged by where the file is, not by the name it was given.
  const std::string real = folder_fd >= 0 ? real_path_of(folder_fd) : std::string();
  if (output.empty() || real.empty() || with_slash(real).starts_with(output)) {
    errno = error;
    return false;
  }
  return true;
}

bool outputs_confined() {
  gate_state& s = state();
  std::lock_guard hold(s.lock);
  return s.confined;
}

int output_gate(const std::string& path, int* folder_fd) {
  if (folder_fd) *folder_fd = -1;
  gate_state& s = state();
  std::string reason;
  refusal_reporter report = nullptr;
  {
    std::lock_guard hold(s.lock);
    if (!s.confined) {
      if (!folder_fd || path.empty()) return 0;
      // Unconfined, the folder as the name gives it: the output is made
      // in it all the same, so that no swap of a part between the look at
      // a name and the rename makes it land elsewhere.
      const std::size_t slash = path.rfind('/');
      const std::string parent = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
      *folder_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      return *folder_fd >= 0 ? 0 : errno;
    }
    if (path.empty()) return ENOENT;
    const std::string full = absolute_name(path);
    const std::size_t slash = full.rfind('/');
    const std::string file = full.substr(slash + 1);
    std::vector<confined_folder> open;
    for (const confined_folder& f : s.folders)
      if (f.fd >= 0) open.push_back(f);
    refusal why = refusal::outside;
    name_part kind = name_part::fine;
    // Decided on the name as it stands, before any part of it is looked
    // up: a NUL would cut it short there, a line end forge a log line.
    if (holds_control_character(path)) why = refusal::control;
    else if (!file.empty() && file != "." && file != ".." && path.back() != '/') {
      const int fd = folder_allowed(full.substr(0, slash + 1), file, open, why, kind);
      if (fd >= 0) {
        if (folder_fd) *folder_fd = fd;
        else ::close(fd);
        return 0;
      }
    }
    const std::string output = s.folders.empty() ? std::string() : s.folders.front().given;
    reason = why == refusal::control      ? "a control character in its name"
             : why == refusal::hidden     ? "a hidden name in " + output
             : why == refusal::switch_like ? "a name beginning with \"-\" in " + output
             : why == refusal::own_folder ? "in the engine's own folders"
             : why == refusal::own_name   ? "the name of one of the engine's own files"
             : why == refusal::meaning    ? std::string(name_part_refusal(kind)) + " in " + output
                                          : "outside " + output;
    report = s.report;
  }
  if (report) report(path, reason);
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
