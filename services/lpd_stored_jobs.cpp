// What a stored LPD job is (see lpd_stored_jobs.h).
#include "services/lpd_stored_jobs.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "engine/shell/spawn.h"
#include "engine/shell/config.h"
#include "engine/shell/file_replace.h"
#include "engine/shell/received_jobs.h"
#include "engine/shell/services_file.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/unique_fd.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/files/output_file.h"
#include "services/lpd_queues.h"
#include "services/lpd_work_files.h"

namespace tessara::services {

using namespace shell;

namespace {

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// A folder text with its trailing "/".
std::string with_slash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// A small file's text; empty when it cannot be read.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The last part of a path.
std::string file_part(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The fields of a line of the server's own files, split at each tab.
std::vector<std::string> tab_fields(const std::string& line) {
  std::vector<std::string> f;
  for (size_t pos = 0;;) {
    const size_t tab = line.find('\t', pos);
    f.push_back(line.substr(pos, tab - pos));
    if (tab == std::string::npos) return f;
    pos = tab + 1;
  }
}

std::string job_file_text(const stored_job& j) {
  std::string text = "queue\t" + j.queue + "\npeer\t" + j.peer + "\n";
  if (!j.control_name.empty()) text += "cf\t" + j.control_name + "\n";
  if (!j.digest.empty()) text += "digest\t" + j.digest + "\n";
  for (const dfr& f : j.files) text += "file\t" + f.name + "\t" + file_part(f.path) + "\n";
  return text + "control\n" + j.control;
}

}  // namespace

// A digest of a job as its client sent it: its control file, and each data
// file's name and bytes.  `sums` are the SHA-256 of j.files in their
// order, taken as the bytes arrived; a job stored without them has its
// files read.  Empty when a file cannot be read.
std::string job_digest(const stored_job& j, const std::vector<std::string>& sums) {
  std::vector<std::string> files;
  const bool taken = sums.size() == j.files.size();
  for (std::size_t i = 0; i < j.files.size(); ++i) {
    const std::string sum = taken ? sums[i] : FileSha256(j.files[i].path);
    if (sum.empty()) return {};
    files.push_back(j.files[i].name + "\t" + sum + "\n");
  }
  std::sort(files.begin(), files.end());
  std::string text = j.control_name + "\n" + j.control + "\n";
  for (const std::string& f : files) text += f;
  return Sha256(text);
}

// A stored job is what is on disk: its description names the files still
// to be handed on as they are named now, and is written whole (a private
// file synced and renamed over it) before the client's last
// acknowledgement and after each change.  False, with why, when it could
// not be written; the description before stays.
bool write_stored_job(const stored_job& j, std::string& reason) {
  return ReplaceFileText(j.dir + std::string(kJobFile), job_file_text(j), 0600, &reason);
}

// The description written as the job is stored (logged when it cannot be).
bool save_stored_job(const stored_job& j) {
  std::string reason;
  if (write_stored_job(j, reason)) return true;
  WriteLog("Unable to store the job in " + j.dir + ": " + reason);
  return false;
}

// The description written anew after a file of the job was handed on (or
// dropped).  When it cannot be, the job is handed on again at the next
// start, and the log says so with the failed write, once a job.
bool record_handed_on(stored_job& j) {
  std::string reason;
  if (write_stored_job(j, reason)) return true;
  if (!j.unrecorded)
    WriteLog("What became of the job stored in " + j.dir + " could not be recorded (" + reason +
             "): it is handed on again at the next start, and what its program printed already may print twice");
  j.unrecorded = true;
  return false;
}

// A stored job read back; false when the file is not one.
bool read_job_file(const std::string& dir, stored_job& j) {
  const std::string text = read_text(dir + std::string(kJobFile));
  // The line of its own that begins the control file: a name before it
  // (a client's "cfA001control") may end the same way.
  const size_t control = text.find("\ncontrol\n");
  if (control == std::string::npos) return false;
  j.dir = dir;
  j.control = text.substr(control + 9);
  for (const std::string& line : split_lines(text.substr(0, control))) {
    const std::vector<std::string> f = tab_fields(line);
    if (f.size() == 2 && f[0] == "queue") j.queue = f[1];
    if (f.size() == 2 && f[0] == "peer") j.peer = f[1];
    if (f.size() == 2 && f[0] == "cf") j.control_name = f[1];
    if (f.size() == 2 && f[0] == "digest") j.digest = f[1];
    if (f.size() == 3 && f[0] == "file" && LpdFileNameAcceptable(f[2])) j.files.push_back(dfr{f[1], dir + f[2]});
  }
  ParseLpdControlFile(j.control, j.job, j.entries);
  return !j.queue.empty() && !j.entries.empty();
}

// True when the job's folder holds nothing but what the server keeps
// there: its description (and a private copy being written), the mark of
// the server answering for it and the handing note.
bool only_server_files_in(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kJobFile) && !name.starts_with(".owner") && name != kHandingFile &&
        !name.starts_with(shell::kReceivedJobMarkerPrefix))
      return false;
  }
  return !ec;
}

std::string kept_files_folder(const std::string& base) {
  std::lock_guard lock(SharedStateLock());
  return base == with_slash(ServiceStateFolder()) ? ServiceOutputFolder() : base;
}

// A job handed on whole leaves no description behind.  Files its program
// left in its folder (a program that keeps the file, RetainTempFiles) are
// the program's: they go where a kept file goes (see kept_files_folder),
// and the folder with them.  One that cannot be moved keeps the folder,
// with a description that names no file to print, so that no start takes
// it for a job never acknowledged.
void close_stored_job(stored_job& j) {
  if (!only_server_files_in(j.dir)) {
    const std::string into = kept_files_folder(j.base);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(j.dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(kJobFile) || name.starts_with(".owner") || name == kHandingFile ||
          name.starts_with(shell::kReceivedJobMarkerPrefix))
        continue;
      std::error_code kind;
      if (!e.is_regular_file(kind) || e.is_symlink(kind)) continue;
      // Whatever the program left is the stranger's file still.
      shell::received_job_marker mark;
      {
        std::lock_guard lock(SharedStateLock());
        mark = shell::ServiceJobMark();
      }
      std::string why;
      const std::string moved = shell::KeepReceivedFile(e.path().string(), into + name, mark, why);
      if (!moved.empty()) WriteLog("Debug: Kept file " + moved);
      else if (!shell::MarkReceivedFile(e.path().string(), mark).empty()) shell::KeepFailedJob(e.path().string(), why, mark);
    }
  }
  if (only_server_files_in(j.dir)) {
    if (::unlink((j.dir + std::string(kJobFile)).c_str()) != 0 && errno != ENOENT) {
      record_handed_on(j);
      return;
    }
    // The rest of the server's own: the handing note a kill left (between
    // the description naming no file and the note's removal), a copy of the
    // description a kill cut while it was written.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(j.dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(kJobFile) || name == kHandingFile || name.starts_with(shell::kReceivedJobMarkerPrefix))
        ::unlink(e.path().c_str());
    }
    UnmarkJobFolder(j.dir);
    if (::rmdir(j.dir.c_str()) == 0 || errno == ENOENT) return;
    // Left without a description it would look like a job whose receipt
    // was never acknowledged: it gets one naming nothing to print.
    WriteLog("The folder of the job stored in " + j.dir + " could not be removed once the job was handed on: " +
             std::strerror(errno) + "; a later start removes it");
    record_handed_on(j);
    return;
  }
  record_handed_on(j);
  UnmarkJobFolder(j.dir);
}

// The receipts whose last acknowledgement may not have reached their
// client, for a client that sends such a job again: known by the client's
// address, the queue, its control file's name and the job's digest.  Each
// job stored whole is added ("sent") before its last acknowledgement; once
// the connection tells what became of that acknowledgement, the receipt is
// dropped (the client went on, or closed the connection after the
// acknowledgement reached it: a job sent again is a new one), marked
// "lost" (the connection was reset or timed out) or "unsure" (its end
// could not be told).  A receipt still "sent" at a start was cut by a stop
// or a kill: "lost".  Kept in the state folder for a day, the newest ones
// only.  One line a change, "seconds<TAB>receipt<TAB>state<TAB>client<TAB>
// queue<TAB>control file<TAB>digest", appended and synced (the latest line
// of a receipt holds); the file is written anew at a start and when it
// holds twice the receipts kept.  Lines of an older version, which held
// every job taken, are not read: such a job sent again prints.
namespace {

struct taken_job {
  long long at = 0;  // when it was taken (seconds since the epoch)
  std::string id;    // the receipt
  std::string state;  // "sent", "lost", "unsure"; "heard" and "resent" leave the record
  std::string peer, queue, control_name, digest;
};
std::mutex g_taken_lock;
std::vector<taken_job> g_taken;
std::string g_taken_path;
std::size_t g_taken_lines = 0;  // lines in the file
unsigned long long g_receipts = 0;
constexpr long long kTakenSeconds = 24 * 3600;
constexpr std::size_t kTakenKept = 1000;

std::string taken_line(const taken_job& r) {
  return std::to_string(r.at) + "\t" + r.id + "\t" + r.state + "\t" + r.peer + "\t" + r.queue + "\t" + r.control_name + "\t" +
         r.digest + "\n";
}

void taken_not_kept(const std::string& reason) {
  WriteLog("Unable to keep the jobs taken in " + g_taken_path + ": " + reason +
           "; a job its client sends again may print twice");
}

// The record written anew (g_taken_lock held).
void save_taken() {
  if (g_taken_path.empty()) return;
  g_taken_lines = g_taken.size();
  if (g_taken.empty()) {
    ::unlink(g_taken_path.c_str());
    return;
  }
  std::string text;
  for (const taken_job& r : g_taken) text += taken_line(r);
  std::string reason;
  if (!ReplaceFileText(g_taken_path, text, 0600, &reason)) taken_not_kept(reason);
}

// Applies one line of the record: a receipt added or its state changed,
// and the record kept to a day and its newest receipts (g_taken_lock held).
void apply_taken(const taken_job& job) {
  std::erase_if(g_taken, [&](const taken_job& r) { return r.id == job.id || r.at <= job.at - kTakenSeconds; });
  if (job.state == "sent" || job.state == "lost" || job.state == "unsure") g_taken.push_back(job);
  if (g_taken.size() > kTakenKept) g_taken.erase(g_taken.begin(), g_taken.end() - kTakenKept);
}

// Applies the change and appends it to the file, synced (g_taken_lock held).
void note_taken(const taken_job& job) {
  apply_taken(job);
  if (g_taken_path.empty()) return;
  if (g_taken_lines >= 2 * kTakenKept) return save_taken();
  UniqueFd fd(::open(g_taken_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || !write_all(fd.get(), taken_line(job)) || ::fdatasync(fd.get()) != 0) return taken_not_kept(std::strerror(errno));
  ++g_taken_lines;
}

std::string new_receipt_id() {
  static const long long start = static_cast<long long>(std::time(nullptr));
  return std::to_string(::getpid()) + "." + std::to_string(start) + "." + std::to_string(++g_receipts);
}

}  // namespace

void load_taken(const std::string& path) {
  const long long now = static_cast<long long>(std::time(nullptr));
  std::lock_guard lock(g_taken_lock);
  g_taken_path = path;
  g_taken.clear();
  for (const std::string& line : split_lines(read_text(path))) {
    const std::vector<std::string> f = tab_fields(line);
    if (f.size() != 7 || f[1].empty() || f[6].empty()) continue;
    const long long at = std::atoll(f[0].c_str());
    if (at > now - kTakenSeconds && at <= now + 60) apply_taken({at, f[1], f[2], f[3], f[4], f[5], f[6]});
  }
  // The run before ended before it knew: a stop or a kill cut the receipt.
  for (taken_job& r : g_taken)
    if (r.state == "sent") r.state = "lost";
  save_taken();
}

std::string remember_taken(const stored_job& j, const std::string& replaces) {
  if (j.control_name.empty() || j.digest.empty()) return {};
  const long long now = static_cast<long long>(std::time(nullptr));
  std::lock_guard lock(g_taken_lock);
  if (!replaces.empty()) note_taken({now, replaces, "resent", j.peer, j.queue, j.control_name, j.digest});
  taken_job r{now, new_receipt_id(), "sent", j.peer, j.queue, j.control_name, j.digest};
  note_taken(r);
  return r.id;
}

void settle_taken(const std::string& id, ack_fate fate) {
  if (id.empty()) return;
  std::lock_guard lock(g_taken_lock);
  const auto at = std::find_if(g_taken.begin(), g_taken.end(), [&](const taken_job& r) { return r.id == id; });
  if (at == g_taken.end()) return;
  taken_job r = *at;
  r.at = static_cast<long long>(std::time(nullptr));
  r.state = fate == ack_fate::heard ? "heard" : fate == ack_fate::lost ? "lost" : "unsure";
  note_taken(r);
}

resend_judgement judge_resend(const stored_job& fresh, std::string& earlier) {
  earlier.clear();
  if (fresh.digest.empty()) return resend_judgement::new_job;
  const long long now = static_cast<long long>(std::time(nullptr));
  resend_judgement judged = resend_judgement::new_job;
  {
    std::lock_guard lock(g_taken_lock);
    for (const taken_job& r : g_taken) {
      if (r.peer != fresh.peer || r.queue != fresh.queue || r.control_name != fresh.control_name || r.digest != fresh.digest ||
          r.at <= now - kTakenSeconds)
        continue;
      if (r.state == "lost") {
        judged = resend_judgement::resend;
        earlier = r.id;
      } else if (judged == resend_judgement::new_job) {
        judged = resend_judgement::unsure;
      }
    }
  }
  if (judged == resend_judgement::resend)
    WriteLog("Job " + fresh.control_name + " from " + fresh.peer + " for queue " + fresh.queue +
             " is one taken already, sent again after its last acknowledgement was cut: printed once");
  else if (judged == resend_judgement::unsure)
    WriteLog("Job " + fresh.control_name + " from " + fresh.peer + " for queue " + fresh.queue +
             " is the same as one taken whose last acknowledgement may or may not have reached its client:"
             " printed, and it may print twice");
  return judged;
}

ack_fate judge_last_ack(int fd, int next, bool closed) {
  // The client went on with the connection: it read the acknowledgement.
  if (next >= 0) return ack_fate::heard;
  // Reset, silent too long or cut by the stop.
  if (!closed) return ack_fate::lost;
  // Closed by the client.  A client that closes without reading what came
  // has its system answer with a reset, at once or once the acknowledgement
  // arrives; one that read it had its system confirm the byte first.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  for (;;) {
    tcp_info info{};
    socklen_t size = sizeof info;
    int error = 0;
    socklen_t error_size = sizeof error;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return ack_fate::unsure;
    if (info.tcpi_state == TCP_CLOSE ||
        (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_size) == 0 && error != 0))
      return ack_fate::lost;
    if (info.tcpi_unacked == 0) return ack_fate::heard;
    if (std::chrono::steady_clock::now() >= until) return ack_fate::unsure;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The folders besides the state folder where this service stored jobs (a
// queue's TempDir=), one a line in "ztlpd.folders" in its state folder,
// each written there before the first job stored in it is acknowledged: a
// start finds the jobs stored there after the settings name it no more.
namespace {

constexpr std::string_view kStoredInFile = "ztlpd.folders";
std::mutex g_stored_in_lock;
std::vector<std::string> g_stored_in;
std::string g_stored_in_path;

std::vector<std::string> read_stored_in(const std::string& path) {
  std::vector<std::string> folders;
  for (const std::string& line : split_lines(read_text(path))) {
    const std::string f = with_slash(line);
    if (f.starts_with("/") && std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
  }
  return folders;
}

// The record written anew (g_stored_in_lock held).
bool save_stored_in() {
  if (g_stored_in.empty()) return ::unlink(g_stored_in_path.c_str()) == 0 || errno == ENOENT;
  std::string text;
  for (const std::string& f : g_stored_in) text += f + "\n";
  std::string reason;
  if (ReplaceFileText(g_stored_in_path, text, 0600, &reason)) return true;
  WriteLog("Unable to record the folders jobs are stored in: " + reason +
           "; a job stored in a folder no queue names at the next start is not found then");
  return false;
}

}  // namespace

// Takes the record at a start, keeping the folders that are still to be
// looked in: those a queue names (`named`) or that hold a stored job.
void load_stored_in(const std::string& path, const std::vector<std::string>& named,
                    const std::vector<std::pair<std::string, std::string>>& stored) {
  std::lock_guard lock(g_stored_in_lock);
  g_stored_in_path = path;
  if (path.empty()) return;
  const std::vector<std::string> before = read_stored_in(path);
  g_stored_in.clear();
  for (const std::string& f : before)
    if (std::find(named.begin(), named.end(), f) != named.end() ||
        std::any_of(stored.begin(), stored.end(), [&](const auto& s) { return s.first == f; }))
      g_stored_in.push_back(f);
  if (g_stored_in != before) save_stored_in();
}

// Records the folder a job is being stored in (not the state folder).
bool record_stored_in(const std::string& folder) {
  std::lock_guard lock(g_stored_in_lock);
  if (g_stored_in_path.empty() || std::find(g_stored_in.begin(), g_stored_in.end(), folder) != g_stored_in.end())
    return true;
  g_stored_in.push_back(folder);
  return save_stored_in();
}

// Gives the file its client's name (N) in the job's folder.  The new name

// The folders each queue's TempDir= names now.
std::vector<std::string> queue_folders() {
  std::vector<std::string> folders;
  for (const std::string& item : split_comma_list(CurrentService.Queues)) {
    const QueueRecord q = ReadQueueRecord(trim_blanks(item));
    if (q.TempDir.empty()) continue;
    std::lock_guard lock(SharedStateLock());
    folders.push_back(with_slash(SubstituteJobVariables(q.TempDir)));
  }
  return folders;
}

// Where the record of the folders jobs are stored in is kept; empty without
// a state folder.
std::string stored_in_path() {
  std::lock_guard lock(SharedStateLock());
  const std::string state = with_slash(ServiceStateFolder());
  return state.empty() ? std::string() : state + std::string(kStoredInFile);
}

// The folders that hold the service's job folders: its state folder and
// each queue's TempDir, then where an older version kept them (its work
// folder), so that jobs stored before an upgrade are still printed, and
// the folders it stored jobs in that no queue names now.
std::vector<std::string> work_folders() {
  std::vector<std::string> folders;
  {
    std::lock_guard lock(SharedStateLock());
    folders.push_back(with_slash(ServiceStateFolder()));
    const std::string old = ServiceWorkFolder(TempFolder);
    if (old != folders.front()) folders.push_back(old);
  }
  std::vector<std::string> more = queue_folders();
  if (const std::string record = stored_in_path(); !record.empty())
    for (std::string& f : read_stored_in(record)) more.push_back(std::move(f));
  for (std::string& f : more)
    if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(std::move(f));
  return folders;
}

// The job folders a start finds in the work folders, as {work folder, name}.
// Listed before any connection is taken: a folder that a connection makes
// meanwhile is that connection's job, never one to resume.
std::vector<std::pair<std::string, std::string>> stored_job_folders(const std::vector<std::string>& bases) {
  return JobFoldersIn(bases, kJobFolderPrefix);
}

// Whether `path` is the service's own, as the server makes its job folders
// and their files: a folder (`folder`) or a regular file, not a link,
// owned by the account the service runs as and writable by it alone.  A
// work folder another user can write in (a shared TempDir=, an older
// version's work folder) may hold a job folder that user made, whose
// files lead to what the service may read and the user may not.  Else
// false, with why.
bool own_entry(std::string path, bool folder, std::string& why) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  UniqueFd fd(::open(path.c_str(), (folder ? O_PATH | O_DIRECTORY : O_RDONLY | O_NONBLOCK) | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    why = path + ": " + (errno == ELOOP || errno == ENOTDIR ? std::string("a link") : std::strerror(errno));
    return false;
  }
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) why = path + ": not a " + (folder ? "folder" : "regular file");
  else if (st.st_uid != ::geteuid()) why = path + ": owned by user " + std::to_string(st.st_uid);
  else if ((st.st_mode & 022) != 0) why = path + ": writable by others";
  return why.empty();
}

job_folder_state judge_job_folder(const std::string& dir, stored_job& j, std::string* why) {
  std::string not_own;
  if (!own_entry(dir, true, not_own)) {
    if (why) *why = not_own;
    return job_folder_state::not_own;
  }
  if (JobFolderOwner(dir, 0) == job_folder_owner::live) return job_folder_state::live;
  struct stat st{};
  if (::lstat((dir + std::string(kJobFile)).c_str(), &st) != 0) return job_folder_state::unacknowledged;
  if (!own_entry(dir + std::string(kJobFile), false, not_own)) {
    if (why) *why = not_own;
    return job_folder_state::not_own;
  }
  if (!read_job_file(dir, j)) return job_folder_state::unreadable;
  for (const dfr& f : j.files)
    if (struct stat data{}; ::lstat(f.path.c_str(), &data) == 0 && !own_entry(f.path, false, not_own)) {
      if (why) *why = not_own;
      return job_folder_state::not_own;
    }
  if (j.files.empty()) return job_folder_state::done;
  return ReadQueueRecord(j.queue).name.empty() ? job_folder_state::not_served : job_folder_state::to_print;
}

int resume_stored_jobs(const std::vector<std::pair<std::string, std::string>>& folders, const std::atomic<bool>* stop,
                       const std::function<void(stored_job&)>& print) {
  int resumed = 0;
  for (const auto& [base, name] : folders) {
    if (stop && *stop) return resumed;
    const std::string dir = base + name + "/";
    stored_job j;
    j.base = base;
    std::string why;
    switch (judge_job_folder(dir, j, &why)) {
      case job_folder_state::live:
        continue;
      case job_folder_state::not_own:
        WriteLog("The job folder " + MakePrintable(base + name) + " is not this service's own (" + MakePrintable(why) +
                 "); it is left as it is and never printed");
        continue;
      case job_folder_state::unacknowledged: {
        // Files a queue keeps are never in a job folder.
        const int removed = RemoveFolderFiles(dir);
        if (::rmdir((base + name).c_str()) == 0 || removed > 0)
          WriteLog("Removed the unfinished job in " + base + name + " (" + std::to_string(removed) +
                   " files): its connection ended before the job was complete");
        continue;
      }
      case job_folder_state::unreadable:
        WriteLog("The job stored in " + base + name + " cannot be read; it is left as it is");
        continue;
      case job_folder_state::not_served:
        WriteLog("The job stored in " + base + name + " is for queue " + j.queue +
                 ", which this service does not serve; it is left as it is");
        continue;
      case job_folder_state::done:
        // Gone, the files its program left kept elsewhere.
        j.dir = dir;
        close_stored_job(j);
        continue;
      case job_folder_state::to_print:
        break;
    }
    // This run's now: a start meanwhile leaves it alone.
    UnmarkJobFolder(dir);
    MarkJobFolder(dir);
    WriteLog("Resuming the job stored in " + base + name + " for queue " + j.queue + " from " + j.peer);
    if (is_file(dir + std::string(kHandingFile)))
      WriteLog("The job stored in " + base + name +
               " was with its program when its server ended, or what became of it could not be recorded: printed again,"
               " what the program printed already may print twice");
    print(j);
    ++resumed;
  }
  return resumed;
}


void load_stored_job_records(const std::vector<std::pair<std::string, std::string>>& stored) {
  load_stored_in(stored_in_path(), queue_folders(), stored);
  std::string state;
  {
    std::lock_guard lock(SharedStateLock());
    state = with_slash(ServiceStateFolder());
  }
  load_taken(state.empty() ? std::string() : state + "ztlpd.resumed");
}

}  // namespace tessara::services
