// Folder despooling for the engine's despool mode.
#include "engine/shell/despool_rtns.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "engine/shell/config.h"
#include "engine/shell/event_log.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/job_params.h"
#include "engine/shell/listen_rtns.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/received_jobs.h"
#include "engine/shell/services_file.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/files/confined_open.h"
#include "platform/files/output_file.h"

namespace tessara::shell {

namespace {

namespace fs = std::filesystem;

}  // namespace

file_look LookAtFile(const std::string& name) {
  // A link planted in the drop folder is not a dropped file: its target may
  // be anyone's.
  struct stat st{};
  if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

bool FileStillBeingWritten(const std::string& name) {
  // A read lease is refused while any process has the file open for
  // writing: a writer that pauses is still seen.  Where leases cannot be
  // had (another owner's file, a network file system) the caller's
  // stability check alone decides.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool writing = false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  else
    writing = errno == EAGAIN;
  ::close(fd);
  return writing;
}

std::string SafeWorkName(std::string name) {
  // Names are passed on one to a line: a line end, or any control
  // character (C0, DEL, C1), in a dropped file's name never reaches them.
  std::string plain;
  for (std::size_t at = 0; at < name.size();) {
    const std::string_view rest = std::string_view(name).substr(at);
    if (const std::size_t control = files::control_character_length(rest)) {
      plain += '_';
      at += control;
      continue;
    }
    const std::size_t length = files::character_length(rest);
    plain.append(rest.substr(0, length));
    at += length;
  }
  name = std::move(plain);
  // A client's name is text: the engine reads "${...}" in the names it is
  // handed as variables, so its "$" is written "_" as a variable's is, and
  // a leading "-" too, which the owner's later runs would read as a switch.
  KeepAsReceivedName(name);
  return name;
}

bool DespoolCheckRules(const std::string& name, long long size, std::string_view rules) {
  auto entries = SplitRuleEntries(rules);
  if (entries.empty()) return true;
  bool allowed = false;
  std::string ext = fs::path(name).extension().string();
  for (const std::string& entry : entries) {
    size_t eq = entry.rfind('=');
    if (eq == std::string::npos) continue;
    std::string action = to_lower(entry.substr(eq + 1));
    if (action != "allow" && action != "deny") continue;
    std::string pattern = entry.substr(0, eq);
    bool match = false;
    if (pattern == "*") {
      match = true;
    } else if (!pattern.empty() && (pattern[0] == '<' || pattern[0] == '>')) {
      long long n = 0;
      auto r = std::from_chars(pattern.data() + 1, pattern.data() + pattern.size(), n);
      if (r.ec != std::errc() || r.ptr != pattern.data() + pattern.size()) {
        WriteLog("Debug: Bad rule, size not numeric after \"" + pattern.substr(0, 1) + "\", " + entry);
        continue;
      }
      if (n == 0 && pattern[0] == '>') continue;
      match = pattern[0] == '<' ? size < n : size > n;
      if (n == 0) match = false;
    } else if (!pattern.empty() && pattern[0] == '.') {
      match = iequals(pattern, ext);
    } else {
      continue;
    }
    if (match) allowed = action == "allow";
  }
  return allowed;
}

namespace {

// The names the watch list matches, those `keep` takes.
// `glob_flags` GLOB_PERIOD: the hidden names too, and only wildcard hits.
template <typename Keep>
std::vector<std::string> list_watched(const std::string& watch_list, Keep keep, int glob_flags = 0) {
  std::vector<std::string> out;
  if (watch_list.find("://") != std::string::npos) return out;
  for (std::string line : split_lines(watch_list)) {
    std::erase(line, '"');
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.erase(0, 1);
    if (line.empty()) continue;
    std::error_code ec;
    if (fs::is_directory(line, ec)) line += (line.back() == '/' ? "*" : "/*");
    if (line.find_first_of("*?") == std::string::npos) {
      if (!(glob_flags & GLOB_PERIOD) && keep(line)) out.push_back(line);
      continue;
    }
    glob_t g{};
    if (::glob(line.c_str(), glob_flags, nullptr, &g) == 0)
      for (size_t i = 0; i < g.gl_pathc; ++i)
        if (keep(g.gl_pathv[i])) out.emplace_back(g.gl_pathv[i]);
    globfree(&g);
  }
  return out;
}

bool is_link(const std::string& name) {
  struct stat st{};
  return ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::vector<std::string> ListDespoolFiles(const std::string& watch_list) {
  return list_watched(watch_list, [](const std::string& n) { return LookAtFile(n).size >= 0; });
}

std::vector<std::string> ListDespoolLinks(const std::string& watch_list) {
  return list_watched(watch_list, is_link);
}

std::vector<std::string> ListDespoolHidden(const std::string& watch_list) {
  return list_watched(
      watch_list,
      [](const std::string& n) {
        const std::string_view base = std::string_view(n).substr(n.rfind('/') + 1);
        return base.size() > 1 && base[0] == '.' && base != ".." && LookAtFile(n).size >= 0;
      },
      GLOB_PERIOD);
}

std::string CaptureDespoolFile(const std::string& name, const std::string& folder) {
  // Copied under a hidden name and named only once whole and synced: a
  // stop or crash half-way leaves the dropped file in place and nothing
  // that a later start could take for a job.
  // Marked as this process's, so that only a run that outlived it removes it.
  std::string partial = folder + ".despool" + files::process_mark(kTempMark) + "XXXXXX";
  const int fd = ::mkostemp(partial.data(), O_CLOEXEC);
  if (fd < 0) {
    WriteLog("Unable to create work copy in " + folder + " of " + name + ": " + std::strerror(errno));
    return {};
  }
  int rc = EIO;
  // The copy is a stranger's file wherever it goes (printed, captured,
  // retained, failed): marked before it holds a byte.
  std::string unmarked = MarkReceivedFileFd(fd, ServiceJobMark());
  int in = unmarked.empty() ? ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (!unmarked.empty()) {
    rc = EIO;
  } else if (in < 0) {
    rc = errno;
  } else {
    rc = copy_fd(in, fd);
    ::close(in);
  }
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  if (::close(fd) != 0 && rc == 0) rc = errno;
  std::string own = SafeWorkName(fs::path(name).filename().string());
  if (own.empty() || own[0] == '.') own.insert(0, "_");  // hidden names are unfinished copies
  const std::string wanted = folder + own;
  std::string copy = wanted;
  if (rc == 0) {
    rc = EEXIST;
    for (int n = 1; n < 10000 && rc == EEXIST; ++n) {
      rc = ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
      if (rc == EEXIST) copy = NumberedFileName(wanted, n);
    }
  }
  if (rc != 0) {
    // The dropped file stays for a later poll; no empty copy is printed.
    const std::string why = "Copy of " + name + " to " + wanted + " failed: " + (unmarked.empty() ? std::strerror(rc) : unmarked);
    WriteLog(why);
    ::unlink(partial.c_str());
    // A copy that cannot carry the mark never will: the job stops here,
    // kept with its reason, instead of being tried at every poll.
    if (!unmarked.empty()) KeepFailedJob(name, why);
    return {};
  }
  WriteLog("Debug: Writing to temp file " + copy);
  // The folder's entry for the copy is on disk before the dropped file goes.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  if (::unlink(name.c_str()) != 0) {
    WriteLog("Despool process to file failed on delete of spool file " + name + ", skipped");
    ::unlink(copy.c_str());
    return {};
  }
  return copy;
}

std::string DespoolWorkFolder(const std::string& work_directory, const std::string& watch_list) {
  std::string folder = work_directory.empty() ? TempFolder : SubstituteJobVariables(work_directory);
  if (folder.empty() || folder.back() != '/') folder += '/';
  std::error_code ec;
  const fs::path work = fs::weakly_canonical(fs::path(folder).parent_path(), ec);
  for (std::string line : split_lines(watch_list)) {
    std::erase(line, '"');
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    fs::path watched = fs::is_directory(line, ec) ? fs::path(line) : fs::path(line).parent_path();
    if (watched.empty()) watched = ".";
    if (fs::weakly_canonical(watched, ec) != work) continue;
    folder += "despool/";
    fs::create_directories(folder, ec);
    break;
  }
  return folder;
}

}  // namespace tessara::shell
