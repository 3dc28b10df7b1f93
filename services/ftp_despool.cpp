// The FTP despooler's polls, rules and index.
#include "services/ftp_despool.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "engine/shell/config.h"
#include "engine/shell/despool_rtns.h"
#include "engine/shell/event_log.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/received_jobs.h"
#include "engine/shell/services_file.h"
#include "engine/shell/services_writer.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/files/confined_open.h"
#include "platform/files/output_file.h"
#include "platform/net/ftp_client.h"
#include "services/ftp_listing.h"
#include "services/lpd_queues.h"
#include "services/lpd_server.h"
#include "services/lpd_spawn.h"
#include "services/lpd_work_files.h"

namespace tessara::services {

using namespace shell;

std::atomic<bool> FtpCapture{false};
std::atomic<bool> FtpInteractive{false};

namespace {

constexpr std::size_t kIndexLines = 1000;

std::unique_ptr<net::ftp_client> g_client;
bool g_fatal = false;
// Each remote file's listing state at the last poll.
ftp_settle_watch g_settle;

// A file fetched once its listing held still, not yet handed on: an upload
// that only paused longer than the settle time goes on meanwhile, so the
// copy is handed on only once the listing has stayed as it was at the fetch
// for another settle time.
struct fetched_file {
  // `state`: the file's state on the server when it was fetched;
  // `check`: what tells this version from another listed alike (see
  // printed_file).
  std::string local, job_folder, detail, state, check;
  ftp_settle_watch::clock::time_point at;
  bool capture = false, hand_on = false;
};
std::map<std::string, fetched_file> g_fetched;  // by remote name
// Printed files whose delete was refused (or whose version nothing tells
// apart) in this run: not tried again at every poll.
std::set<std::string> g_delete_tried;

std::string interval_text() { return std::to_string(CurrentService.FtpInterval); }

bool FtpConnect() {
  net::ftp_options o;
  o.host = CurrentService.FtpHost;
  o.port = CurrentService.Port > 0 ? CurrentService.Port : 21;
  o.user = CurrentService.FtpUser;
  o.password = UnscramblePassword(CurrentService.FtpPassword);
  o.passive = CurrentService.FtpPassive;
  o.binary = CurrentService.FtpBinary;
  g_client = std::make_unique<net::ftp_client>(o);
  if (g_client->connect()) return true;
  WriteLog("Debug: FTP connect to " + o.host + ": " + g_client->error());
  g_client.reset();
  return false;
}

void disconnect() {
  if (g_client) g_client->disconnect();
  g_client.reset();
}

// Changes to the service's folder when one is set.
bool enter_directory() {
  if (CurrentService.Directory.empty()) return true;
  if (g_client->change_folder(CurrentService.Directory)) return true;
  WriteLog("Unable to change initial directory to " + CurrentService.Directory);
  return false;
}

// A fetched copy waits in a folder "ztftp-fetched.SERVICE.XXXXXX" of the
// work folder, renamed "ztftp-job.SERVICE.XXXXXX" once it is handed on: a
// start sweeps the first kind only (copies of files still on the server),
// and only its own service's, never those of another service sharing the
// work folder.
constexpr std::string_view kFetchedFolder = "ztftp-fetched.", kJobFolder = "ztftp-job.";

std::string job_folder_prefix(std::string_view kind) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string prefix(kind);
  for (unsigned char c : CurrentService.Name) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      prefix += static_cast<char>(c);
    } else {
      prefix += '%';
      prefix += hex[c >> 4];
      prefix += hex[c & 15];
    }
  }
  return prefix + ".";
}

// Where the files the despooler keeps for the user go (a capture, a kept
// file): the service's output folder.
std::string work_folder() { return ServiceOutputFolder(); }

// Where its job folders wait: its state folder, where no received job's
// output reaches.
std::string state_folder() {
  const std::string state = ServiceStateFolder();
  return state.empty() ? work_folder() : state;
}

// Creates the local work file for a remote name, exclusively (a numbered
// name when the name is taken; "rename" moves the older file away first);
// the file stays open for the download.  A file handed to a program gets a
// folder of its own inside the work folder (`job_folder`, made here): the
// engine then reads that job's file and nothing else of the work folder.
// Empty when it could not be made.
std::string FtpMakeWorkFile(const std::string& remoteName, OutputFile& out, std::string* job_folder = nullptr) {
  std::string folder = work_folder();
  std::string policy;
  if (!ProfileName.empty())
    policy = to_lower(CurrentProfile.profile.overwrite);
  else
    policy = CurrentService.Collisions == 0 ? "overwrite" : CurrentService.Collisions == 1 ? "rename" : "protect";
  // A work file is always a new file: a fetched file never writes into one
  // that is still being printed (or kept), whatever the policy says.
  if (policy != "rename") policy = "protect";
  // Visible, and never under the name of one of the engine's own files.
  const std::string name = VisibleClientName(SafeWorkName(remoteName));
  const std::string temp = TempFolder + (TempFolder.ends_with("/") ? "" : "/");
  for (const std::string& base : {job_folder ? state_folder() : folder, temp}) {
    std::string target_folder = base;
    if (job_folder) {
      std::string dir = base + job_folder_prefix(kFetchedFolder) + "XXXXXX";
      if (::mkdtemp(dir.data()) == nullptr) continue;
      MarkJobFolder(dir + "/");
      *job_folder = dir + "/";
      target_folder = *job_folder;
    }
    std::string path = target_folder + name;
    // The client's name is text, never variables.
    if (OpenOutputFile(policy, out, path, false)) {
      // The stranger's file wherever it goes (kept for the user, printed,
      // retained): marked before it holds a byte.  A file system that
      // takes no mark takes no file of this service.
      if (const std::string why = MarkReceivedFileFd(out.fd.get(), ServiceJobMark()); !why.empty()) {
        WriteLog("Work file " + path + " refused: " + why);
        out = OutputFile{};
        ::unlink(path.c_str());
        if (job_folder) {
          UnmarkJobFolder(*job_folder);
          ::rmdir(job_folder->c_str());
        }
        continue;
      }
      WriteLog("Debug: Writing to PC file " + path);
      return path;
    }
    if (job_folder) {
      UnmarkJobFolder(*job_folder);
      ::rmdir(job_folder->c_str());
    }
  }
  WriteLog("Unable to create user file, may be a restricted user");
  return {};
}

// The job folder of a handed-on file is removed once the program is done
// with it; a file the service keeps moves up into the work folder.
void end_job_folder(const std::string& job_folder, const std::string& local) {
  if (job_folder.empty()) return;
  UnmarkJobFolder(job_folder);
  if (is_file(local) && CurrentService.RetainTempFiles) {
    // Marked again: the program may have left another file under the name.
    std::string why;
    if (KeepReceivedFile(local, work_folder() + local.substr(local.rfind('/') + 1), ServiceJobMark(), why).empty()) {
      WriteLog("Work file " + local + " could not be retained: " + why);
      ::unlink(local.c_str());
    }
  }
  ::rmdir(job_folder.c_str());
}

// How long a file's listing must hold still before it is taken: the
// service's FtpSettle (seconds), else twice the poll interval and at least
// 30 seconds.
std::chrono::seconds settle_time() {
  const std::shared_ptr<const IniFile> ini = ServicesIni();
  if (auto v = ini->value(CurrentService.Name, "FtpSettle"))
    if (auto n = parse_integer(*v); n && *n >= 0) return std::chrono::seconds(std::min<long long>(*n, 86400));
  const long long interval = CurrentService.FtpInterval > 0 ? CurrentService.FtpInterval : 60;
  return std::chrono::seconds(std::max<long long>(30, 2 * interval));
}

long long file_size(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The size a listing line gives, or -1.
long long listed_size(const std::string& line) {
  const auto e = ParseFtpListLine(line);
  return e ? e->size : -1;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// Fetches the remote file into the open work file, synced to disk.
bool fetch(const std::string& name, const std::string& local, OutputFile& out) {
  bool ok = g_client->download(name, out.raw());
  if (ok && ::fsync(out.raw()) != 0) ok = false;
  ok = ::close(out.fd.release()) == 0 && ok;
  if (ok) ok = SyncFolder(folder_of(local));
  if (!ok) {
    WriteLog("Get of filename " + name + "   as " + local + " failed");
    if (!g_client->error().empty()) WriteLog("Debug: " + g_client->error());
    ::unlink(local.c_str());
  }
  return ok;
}

std::string now_text() { return log_time_text(std::chrono::system_clock::now()); }

// The file's time to the second (" @" + seconds) where the server tells it,
// else "": a listing line gives the minute only, and a file uploaded again
// within the minute with the same size lists alike.  None when the server
// could not be asked.
std::optional<std::string> exact_time(const std::string& name) {
  long long seconds = -1;
  if (!g_client->modified_time(name, seconds)) return std::nullopt;
  return seconds < 0 ? std::string() : " @" + std::to_string(seconds);
}

// A file's state on the server as the despooler compares it, looked at
// now (its listing line in `detail`); none when the server could not be
// asked.
std::optional<std::string> remote_state(const std::string& name, std::string& detail) {
  if (!g_client->detail_line(name, detail)) return std::nullopt;
  const auto exact = exact_time(name);
  if (!exact) return std::nullopt;
  return FtpListingState(detail) + *exact;
}

// Renames the copy's folder from a fetched one to a job folder: from now on
// the file is the program's, and a start no longer sweeps it.
void hand_over(fetched_file& f) {
  if (f.job_folder.empty()) return;
  const std::string from = f.job_folder.substr(0, f.job_folder.size() - 1);
  const std::size_t slash = from.rfind('/') + 1;
  const std::string fetched = job_folder_prefix(kFetchedFolder);
  if (from.compare(slash, fetched.size(), fetched) != 0) return;
  const std::string to = from.substr(0, slash) + job_folder_prefix(kJobFolder) + from.substr(slash + fetched.size());
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return;
  f.local = to + f.local.substr(f.job_folder.size() - 1);
  f.job_folder = to + "/";
}

void drop_fetched(const fetched_file& f) {
  ::unlink(f.local.c_str());
  end_job_folder(f.job_folder, f.local);
}

// Forgets (and removes the copies of) the fetched files a listing no
// longer holds, or all of them.
void drop_fetched_except(const std::vector<std::string>* names) {
  for (auto it = g_fetched.begin(); it != g_fetched.end();) {
    if (names && std::find(names->begin(), names->end(), it->first) != names->end()) {
      ++it;
      continue;
    }
    drop_fetched(it->second);
    it = g_fetched.erase(it);
  }
}

// A remote name as the index holds it: as it is, unless it holds "|" or a
// line end (which would end its field or its line: an upload named
// "victim.txt|x|Printed|<listing>" would forge another file's line); such
// a name is written "/" (which no listed name holds) and the name with
// "%", "|", "/" and line ends as "%XX".  Each name reads back as that one
// name, and lines of an older index keep meaning what they meant.
std::string index_name(const std::string& remoteName) {
  if (remoteName.find_first_of("|\r\n/") == std::string::npos) return remoteName;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (const char c : remoteName) {
    if (std::strchr("%|\r\n/", c) != nullptr && c != '\0') {
      out += '%';
      out += hex[static_cast<unsigned char>(c) >> 4];
      out += hex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// name|time|outcome|detail: the name (index_name) is matched from the
// front and the detail from the back, so a "|" in the detail cannot shift
// the fields.
bool index_line_matches(const std::string& line, const std::string& remoteName, const std::string& detail) {
  return line.size() >= remoteName.size() + detail.size() + 3 && line.starts_with(remoteName + "|") &&
         line.ends_with("|" + detail);
}

// The outcome of a matching line: after the last "|" between the name and
// the detail (the time holds none).
std::string_view index_outcome(std::string_view line, const std::string& remoteName, const std::string& detail) {
  std::string_view middle = line.substr(remoteName.size() + 1, line.size() - remoteName.size() - detail.size() - 2);
  const std::size_t bar = middle.rfind('|');
  return bar == std::string_view::npos ? middle : middle.substr(bar + 1);
}

// The outcomes of a printed file that has left the server: deleted by the
// despooler, or replaced there by a new file before the delete.
constexpr std::string_view kDeleted = "Printed and deleted";
constexpr std::string_view kReplaced = "Printed, since replaced";

// The fetched copies a run killed before it handed them on left in its job
// folders: the files are on the server still and are fetched again.
void sweep_job_folders() {
  const std::string temp = TempFolder + (TempFolder.ends_with("/") ? "" : "/");
  // Also where an older version kept them: its work folder.
  std::vector<std::string> bases{state_folder()};
  for (const std::string& old : {ServiceWorkFolder(temp), temp})
    if (std::find(bases.begin(), bases.end(), old) == bases.end()) bases.push_back(old);
  for (const auto& [base, name] : JobFoldersIn(bases, job_folder_prefix(kFetchedFolder))) {
    const int removed = RemoveFolderFiles(base + name + "/");
    if (::rmdir((base + name).c_str()) == 0 || removed > 0)
      WriteLog("FtpDespool: removed the fetched copy left in " + base + name + " (" + std::to_string(removed) +
               " files): it was not printed, and is fetched again from the FTP site");
  }
  // A handed-on copy whose despooler was killed while its job ran: its
  // maker is gone, and nobody else removes it.
  for (const auto& [base, name] : JobFoldersIn(bases, job_folder_prefix(kJobFolder))) {
    if (JobFolderOwner(base + name + "/", 60) != job_folder_owner::gone) continue;
    const int removed = RemoveFolderFiles(base + name + "/");
    if (::rmdir((base + name).c_str()) == 0 || removed > 0)
      WriteLog("FtpDespool: removed the job folder " + base + name + " left by a despooler that ended without its clean-up");
  }
}

// An index an older version kept in the work folder moves to the state
// folder at the start, before any job ran (a job's output of that name
// later is a job's file): the files it lists are not fetched again.
void move_old_index() {
  if (CurrentService.WorkDirectory.empty()) return;
  const std::string index = LocateDataFile(CurrentService.Name + ".idx", state_folder());
  const std::string old = LocateDataFile(CurrentService.Name + ".idx", CurrentService.WorkDirectory);
  if (old != index && is_file(old) && !is_file(index) &&
      ::renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, index.c_str(), RENAME_NOREPLACE) == 0)
    WriteLog("FtpDespool: the index " + old + " moved to " + index);
}

bool read_index(std::deque<std::string>& lines) {
  const std::string path = FtpIndexFile();
  if (!is_file(path)) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  for (std::string& line : split_lines(text))
    if (!line.empty()) lines.push_back(std::move(line));
  return true;
}

}  // namespace

std::string FtpIndexFile() { return LocateDataFile(CurrentService.Name + ".idx", state_folder()); }

bool FtpIndexContains(const std::string& listedName, const std::string& detail) {
  const std::string remoteName = index_name(listedName);
  if (!CurrentService.FtpIndex) return false;
  std::deque<std::string> lines;
  if (!read_index(lines)) return false;
  // A line whose file has left the server keeps a file listed alike later
  // from nothing: that one is a new file.
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    if (!index_line_matches(line, remoteName, detail)) return false;
    const std::string_view outcome = index_outcome(line, remoteName, detail);
    return outcome != kDeleted && outcome != kReplaced;
  });
}

bool FtpIndexAdd(const std::string& listedName, const std::string& outcome, const std::string& detail,
                 const std::string& check) {
  if (!CurrentService.FtpIndex) return true;
  const std::string remoteName = index_name(listedName);
  std::deque<std::string> lines;
  if (!read_index(lines)) return false;
  const bool plain = check.find_first_of("|\r\n ") == std::string::npos;
  lines.push_back(remoteName + "|" + now_text() + (check.empty() || !plain ? "" : " " + check) + "|" + outcome + "|" + detail);
  while (lines.size() > kIndexLines) lines.pop_front();
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return ReplaceFileText(FtpIndexFile(), text);
}

std::optional<std::string> FtpIndexPrintedCheck(const std::string& listedName, const std::string& detail) {
  const std::string remoteName = index_name(listedName);
  if (!CurrentService.FtpIndex) return std::nullopt;
  std::deque<std::string> lines;
  if (!read_index(lines)) return std::nullopt;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!index_line_matches(*line, remoteName, detail)) continue;
    if (index_outcome(*line, remoteName, detail) != "Printed") return std::nullopt;
    // The time field: "date time" and, where the fetch noted one, the check.
    const std::string_view middle =
        std::string_view(*line).substr(remoteName.size() + 1, line->size() - remoteName.size() - detail.size() - 2);
    const std::string_view time = middle.substr(0, middle.rfind('|'));
    const std::size_t blank = time.rfind(' ');
    const std::string_view last = blank == std::string_view::npos ? std::string_view() : time.substr(blank + 1);
    if (last.starts_with("@") || last.starts_with("sha256=")) return std::string(last);
    return std::string();
  }
  return std::nullopt;
}

bool FtpIndexMarkGone(const std::string& listedName, const std::string& detail, const std::string& outcome) {
  const std::string remoteName = index_name(listedName);
  if (!CurrentService.FtpIndex) return true;
  std::deque<std::string> lines;
  if (!read_index(lines)) return false;
  bool changed = false;
  for (std::string& line : lines) {
    if (!index_line_matches(line, remoteName, detail) || index_outcome(line, remoteName, detail) != "Printed") continue;
    const std::size_t at = line.size() - detail.size() - 1 - std::string_view("Printed").size();
    line.replace(at, std::string_view("Printed").size(), outcome);
    changed = true;
  }
  if (!changed) return true;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return ReplaceFileText(FtpIndexFile(), text);
}

bool FtpDespoolCheckRules(const std::string& path) {
  if (path.empty() || CurrentService.Rules.empty()) return true;
  struct stat st{};
  long long size = 0;
  if (::stat(LocateDataFile(path, {}).c_str(), &st) == 0)
    size = static_cast<long long>(st.st_size);
  else
    WriteLog("Debug: FtpDespoolCheckRules failed while reading file size on " + path);
  return DespoolCheckRules(path, size, CurrentService.Rules);
}

bool FtpDespoolInit(const std::atomic<bool>* stop) {
  g_fatal = false;
  g_settle.clear();
  g_delete_tried.clear();
  drop_fetched_except(nullptr);
  sweep_job_folders();
  move_old_index();
  SayReceivedJobMemoryBound();
  const std::string& host = CurrentService.FtpHost;
  if (!FtpConnect()) {
    WriteLog("Could not connect to the FTP site " + host + ", will retry in " + interval_text() + " seconds");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(0, CurrentService.FtpInterval));
    while (std::chrono::steady_clock::now() < until && !(stop && *stop))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if ((stop && *stop) || !FtpConnect()) {
      WriteLog("Could not connect to the FTP site " + host + ", could not start FtpDespool service");
      WriteLog("Could not log into FTP site. Check server, user name, password and that you have Internet access.");
      return false;
    }
  }
  WriteLog("Debug: Logged into FTP site (Init)");
  enter_directory();
  // Without the kept connection, the polls connect for themselves.
  if (!CurrentService.FtpActivelyCheck) disconnect();
  return true;
}

namespace {

// A printed file as the despooler knows it: its listing line at the fetch,
// its size, and what tells this version from another listed alike: "@" and
// the seconds where the server gives the time to the second, then
// "sha256=" and the sum of its bytes (after a "," when both); empty when
// neither is known.
struct printed_file {
  std::string detail, check;
  long long size = -1;
};

enum class on_server { same, changed, unknown };

// The bytes of the file on the server now, summed; empty when they could
// not be fetched.
std::string remote_sha256(const std::string& name) {
  int fd = ::open(work_folder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) fd = ::memfd_create("ztftp-check", MFD_CLOEXEC);
  if (fd < 0) return {};
  std::string sum = g_client->download(name, fd) ? FdSha256(fd) : std::string();
  ::close(fd);
  return sum;
}

// Whether the file under the name on the server is still the one printed,
// looked at again now: the same size and listing, where the server gives
// the time to the second the same time, and the same bytes, fetched again.
// Every delete is decided here.
on_server still_printed(const std::string& name, const printed_file& p) {
  std::string now_detail;
  const auto now_state = remote_state(name, now_detail);
  if (!now_state) return on_server::unknown;
  const long long now_size = listed_size(now_detail);
  if (CurrentService.FtpBinary && now_size >= 0 && p.size >= 0 && now_size != p.size) return on_server::changed;
  // "@seconds,sha256=...": a time to the second is no proof on its own (an
  // upload that keeps its file's time, or comes within the second): the
  // bytes are compared too.  "@seconds" alone is an older index's line.
  const std::size_t sum_at = p.check.find("sha256=");
  if (p.check.starts_with("@")) {
    const std::string at = p.check.substr(0, sum_at == std::string::npos ? std::string::npos : sum_at - 1);
    if (*now_state != FtpListingState(p.detail) + " " + at) return on_server::changed;
    if (sum_at == std::string::npos) return on_server::same;
  } else if (FtpListingState(now_detail) != FtpListingState(p.detail)) {
    return on_server::changed;
  }
  if (sum_at == std::string::npos) return on_server::unknown;
  const std::string sum = remote_sha256(name);
  if (sum.empty()) return on_server::unknown;
  return "sha256=" + sum == p.check.substr(sum_at) ? on_server::same : on_server::changed;
}

// Deletes a printed file on the server when it is still the one printed;
// one that changed since (an upload going on, or a new file under the
// name) stays, and is no longer the indexed one, so it is taken once it
// holds still.  `retry`: a delete left by an earlier poll or run.
void delete_printed(const std::string& name, const printed_file& p, bool retry) {
  switch (still_printed(name, p)) {
    case on_server::unknown:
      // Unknown is not changed: the index keeps this version from being
      // fetched again, and the delete is tried again at a later poll.
      if (!retry)
        WriteLog("FtpDespool: " + name + " could not be looked at again before its delete; it stays on the FTP site" +
                 (p.check.empty() ? std::string(": nothing tells it from a file listed alike") : std::string()));
      else
        WriteLog("Debug: FtpDespool: the printed file " + name + " still cannot be told from another; it stays");
      if (p.check.empty()) g_delete_tried.insert(name);
      return;
    case on_server::changed:
      WriteLog("FtpDespool: " + name + " changed since it was fetched; it stays on the FTP site");
      FtpIndexMarkGone(name, p.detail, std::string(kReplaced));
      return;
    case on_server::same:
      break;
  }
  if (retry) WriteLog("FtpDespool: " + name + " was printed before and is still on the FTP site; it is deleted now");
  if (!g_client->remove(name)) {
    WriteLog("FTP delete failed for " + name);
    // Tried once more by the next run, not at every poll.
    g_delete_tried.insert(name);
    return;
  }
  // Gone from the server: a file uploaded under the name later is a new
  // one, even with the same listing line.
  FtpIndexMarkGone(name, p.detail, std::string(kDeleted));
  g_settle.forget(name);
}

}  // namespace

bool FtpDespoolPoll(const std::atomic<bool>* stop) {
  bool started = false;
  if (!CurrentService.FtpActivelyCheck || !g_client) {
    if (!FtpConnect()) {
      WriteLog("Could not connect to the FTP site " + CurrentService.FtpHost + ", will retry in " + interval_text() + " seconds",
               true);
      return false;
    }
    if (!enter_directory()) {
      if (!CurrentService.FtpActivelyCheck) disconnect();
      return false;
    }
  }
  struct end_of_poll {
    ~end_of_poll() {
      if (!CurrentService.FtpActivelyCheck) disconnect();
    }
  } closer;
  std::vector<std::string> names;
  if (!g_client->list_names(names)) {
    WriteLog("Debug: No files to get for " + g_client->current_folder(), true);
    // A kept connection that failed is opened again by the next poll.
    if (CurrentService.FtpActivelyCheck) disconnect();
    return false;
  }
  const std::string folder = g_client->current_folder();
  g_settle.keep_only(names);
  drop_fetched_except(&names);
  const auto settle = settle_time();
  for (const std::string& name : names) {
    // A stop is taken between files: the job in hand is done, and the files
    // not handed on yet stay on the server for the next start.
    if (stop && *stop) return started;
    if (!LpdFileNameAcceptable(name) || files::holds_control_character(name)) {
      WriteLog("FtpDespool: skipped the file name " + MakePrintable(name) + " from " + folder + ": not a plain file name", true);
      continue;
    }
    std::string detail;
    g_client->detail_line(name, detail);
    if (FtpIndexContains(name, detail)) {
      // Printed, and still there: a run that ended before its delete (or
      // whose look before it failed) left it; deleted now if it is still
      // the file printed.
      if (CurrentService.FtpTryDelete && !g_delete_tried.count(name))
        if (const auto check = FtpIndexPrintedCheck(name, detail))
          delete_printed(name, {detail, *check, listed_size(detail)}, true);
      continue;
    }
    // A folder lists as one, or, asked for by its name, as its contents.
    if (const auto entry = ParseFtpListLine(detail); entry && (entry->folder || (!entry->link && entry->name != name))) {
      // A folder is not a job: noted once, and the poll goes on.
      WriteLog("FtpDespool: skipped the folder " + MakePrintable(name) + " in " + folder);
      FtpIndexAdd(name, "Skipped folder", detail);
      continue;
    }
    const std::string exact = exact_time(name).value_or(std::string());
    const std::string state = FtpListingState(detail) + exact;
    const auto now = ftp_settle_watch::clock::now();
    // A file another client is still writing is left for a later poll.
    const bool settled = g_settle.settled(name, detail, now, settle, exact);
    if (auto held = g_fetched.find(name); held != g_fetched.end()) {
      if (held->second.state != state) {
        const long long was = listed_size(held->second.detail);
        if (was < 0 || listed_size(detail) != was) {
          WriteLog("FtpDespool: " + name + " changed after it was fetched (its upload went on); it is fetched again, whole, once it holds still");
          drop_fetched(held->second);
          g_fetched.erase(held);
          continue;
        }
        // The same size at a new time: uploaded again, whole, since the
        // fetch.  The copy is a version that held still for the settle
        // time: it is printed, and the new one stays for a later poll.
        WriteLog("FtpDespool: " + name + " was uploaded again after it was fetched; the fetched copy is printed, the new file is taken once it holds still");
      } else if (now - held->second.at < settle) {
        continue;
      }
    } else {
      if (!settled) {
        WriteLog("Debug: FtpDespool: " + name + " is new, empty or still changing, taken once its listing holds still");
        continue;
      }
      fetched_file f;
      f.capture = FtpCapture.load();
      f.hand_on = !CurrentService.DataToFile && !f.capture;
      f.detail = detail;
      f.state = state;
      OutputFile out;
      f.local = FtpMakeWorkFile(name, out, f.hand_on ? &f.job_folder : nullptr);
      if (f.local.empty()) {
        g_fatal = true;
        return started;
      }
      WriteLog("Processing file " + name + " from " + folder + " to file " + f.local);
      if (!fetch(name, f.local, out)) {
        // One file that cannot be fetched (a refused link, a file gone) does
        // not hold up the others: it is indexed and skipped until it changes.
        end_job_folder(f.job_folder, f.local);
        FtpIndexAdd(name, "Failed fetch", detail);
        continue;
      }
      f.at = ftp_settle_watch::clock::now();
      // Without the time to the second, only the bytes tell this version
      // from one uploaded alike later.
      // The bytes tell this version from one uploaded alike later; the time
      // to the second, where the server gives it, spares the compare of a
      // file that changed.
      const std::string sum = FileSha256(f.local);
      if (!exact.empty()) f.check = exact.substr(1);
      if (!sum.empty()) f.check += (f.check.empty() ? "" : ",") + std::string("sha256=") + sum;
      const bool hold = settle > std::chrono::seconds::zero();
      if (hold)
        WriteLog("Debug: FtpDespool: " + name + " fetched; handed on once its listing stays the same for the settle time");
      g_fetched.emplace(name, std::move(f));
      if (hold) continue;
    }
    fetched_file f = std::move(g_fetched.extract(name).mapped());
    const std::string& local = f.local;
    const std::string& job_folder = f.job_folder;
    const bool capture = f.capture;
    const bool hand_on = f.hand_on;
    if (!FtpDespoolCheckRules(local)) {
      WriteLog("FtpDespool filename " + local + ", access denied by Rules");
      ::unlink(local.c_str());
      end_job_folder(job_folder, local);
      if (!FtpIndexAdd(name, "Failed rules", f.detail)) WriteLog("Unable to create or update index, aborting");
      return started;
    }
    if (capture) FtpCapture = false;
    const long long fetched_size = file_size(local);
    bool handed_on = true;
    bool cut = false;
    if (hand_on && is_file(local)) {
      hand_over(f);
      handed_on = FtpSpawnJob(local, CurrentProfile, FtpInteractive.exchange(false), stop, &cut);
      WriteLog("Debug: Spawned process complete, " + local);
      started = true;
    }
    // The copy of a job that did not print is not kept: the file stays on
    // the FTP site.
    if (!handed_on && !CurrentService.RetainTempFiles) ::unlink(local.c_str());
    end_job_folder(job_folder, local);
    if (cut) {
      // Not indexed: the next start fetches it and prints it.
      WriteLog("FtpDespool: the job for " + name + " was cut by the stop; the file stays on the FTP site for the next start");
      return started;
    }
    if (capture) WriteLog("Capture to file complete, file is " + local);
    if (CurrentService.DataToFile) LogJobResult("FtpDespool capture of file complete, new file is " + local, true);
    if (!handed_on) {
      // The job is not lost: it stays on the server, and the index keeps
      // this version from being fetched again until it changes.
      WriteLog("FtpDespool: the job for " + name + " failed; the file stays on the FTP site");
      if (!FtpIndexAdd(name, "Failed", f.detail)) {
        WriteLog("Unable to create or update index dictionary, aborting");
        return started;
      }
      continue;
    }
    if (!FtpIndexAdd(name, "Printed", f.detail, f.check)) {
      WriteLog("Unable to create or update index dictionary, aborting");
      return started;
    }
    if (CurrentService.FtpTryDelete) delete_printed(name, {f.detail, f.check, fetched_size}, false);
  }
  return started;
}

bool FtpDespoolFatal() { return g_fatal; }

bool FtpDespoolClose() {
  // Copies not handed on yet are fetched again by the next start.
  drop_fetched_except(nullptr);
  if (CurrentService.FtpActivelyCheck && g_client) {
    disconnect();
    WriteLog("Debug: Disconnected from FTP server (Close).");
  }
  return true;
}

}  // namespace tessara::services
