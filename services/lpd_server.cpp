// The LPD server's connections: receiving jobs, queue state, removal.
#include "services/lpd_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "engine/shell/config.h"
#include "engine/shell/file_replace.h"
#include "engine/shell/ini_file.h"
#include "engine/shell/listen_rtns.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/received_jobs.h"
#include "engine/shell/services_file.h"
#include "engine/shell/services_writer.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/unique_fd.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/files/confined_open.h"
#include "platform/files/output_file.h"
#include "platform/spool/cups_printer.h"
#include "services/lpd_stored_jobs.h"
#include "services/lpd_work_files.h"

namespace tessara::services {

using namespace shell;

namespace {

constexpr char kAck = 0x00;
constexpr char kNak = 0x01;
constexpr std::size_t kTokenMax = 251;

int g_listener = -1;
// Connections being served, for a close that lets them finish.
std::atomic<int> g_connections{0};
// The server's stop (set by LpdServe), and the jobs being handed on now:
// a stop waits for those.
const std::atomic<bool>* g_stop = nullptr;
std::atomic<int> g_jobs_in_hand{0};
// The jobs run at once, and of one client (MaxJobs); without it (a
// connection served on its own) a job runs on its connection's thread.
std::shared_ptr<job_gate> g_jobs;
std::mutex g_jobs_lock;

std::shared_ptr<job_gate> jobs_gate() {
  std::lock_guard guard(g_jobs_lock);
  return g_jobs;
}

// The P user of each job the server handed to the spooler, by the job's
// title: removal requests compare the agent with it (the spooler's own user
// is the account the server runs as).  Kept beside the services file
// across restarts, the newest ones only.
std::mutex g_owners_lock;
std::map<std::string, std::string> g_owners;
std::vector<std::string> g_owner_order;
std::string g_owners_path;
constexpr std::size_t kOwnersKept = 2000;

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

bool rule_matches(std::string_view pattern, std::string_view key) {
  if (pattern == "*") return true;
  size_t star = pattern.find('*', 1);
  if (star != std::string_view::npos) return istarts_with(key, pattern.substr(0, star));
  if (!pattern.empty() && pattern.front() == '*') {
    std::string_view tail = pattern.substr(1);
    return key.size() >= tail.size() && key.substr(key.size() - tail.size()) == tail;
  }
  return iequals(pattern, key);
}

// A folder text with its trailing "/".
std::string with_slash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

long long free_bytes(const std::string& folder) {
  struct statvfs st{};
  if (::statvfs(folder.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

// A small file's text; empty when it cannot be read.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The last part of a path.
std::string file_part(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Why a client's name for a file (N, or a captured file's) is not given to
// it; empty when it may be.  The output gate's rule for a part of a name
// (no hidden name, no control character, none of the services' work
// names), and never the name of one of the engine's own files (its log,
// settings, profiles) or of the server's.
std::string client_name_refusal(const std::string& name) {
  if (const files::name_part kind = files::refused_name_part(name); kind != files::name_part::fine)
    return files::name_part_refusal(kind);
  for (const std::string* file : {&LogFile, &EventLogFile, &SettingsFile, &ServicesFile, &MasterProfileFile, &JobProfileFile}) {
    if (file->empty()) continue;
    const std::string own = file_part(*file);
    if (iequals(name, own) || iequals(name, own + ".old")) return "the name of one of the engine's own files";
  }
  for (std::string_view own : {"tessara.log", "tessara.ini", "ztservices.ini", "master.profile", "ztui.job", "events.log"})
    if (iequals(name, own) || iequals(name, std::string(own) + ".old")) return "the name of one of the engine's own files";
  // The server's own names in a job's folder and its work files' names.
  if (istarts_with(name, "ztlpd")) return "the name of one of the engine's own files";
  return {};
}

// A captured file keeps its client's name as every name a client gives is
// kept (KeepAsReceivedName), and never under one of the engine's own
// files' names (VisibleClientName).
std::string captured_name(const std::string& name) {
  std::string text = name;
  KeepAsReceivedName(text);
  const std::string kept = VisibleClientName(text);
  if (kept != name) {
    std::string why = client_name_refusal(name);
    if (why.empty()) why = client_name_refusal(text);
    WriteLog("Captured file name " + MakePrintable(name) + " refused" + (why.empty() ? std::string() : ": " + why) +
             "; kept as " + MakePrintable(kept));
  }
  return kept;
}

// The mark of this service's jobs, read as the settings stand.
received_job_marker service_mark() {
  std::lock_guard lock(SharedStateLock());
  return ServiceJobMark();
}

void remember_owner(const std::string& title, std::string user) {
  std::replace(user.begin(), user.end(), '\t', ' ');
  std::lock_guard lock(g_owners_lock);
  g_owners[title] = user;
  g_owner_order.push_back(title);
  if (g_owners_path.empty()) return;
  if (g_owner_order.size() > kOwnersKept) {
    // Only the newest half stays; the file is written anew.
    g_owner_order.erase(g_owner_order.begin(), g_owner_order.begin() + static_cast<long>(kOwnersKept / 2));
    std::map<std::string, std::string> kept;
    std::string text;
    for (const std::string& t : g_owner_order) kept[t] = g_owners[t];
    for (const auto& [t, u] : kept) text += t + "\t" + u + "\n";
    g_owners = std::move(kept);
    ReplaceFileText(g_owners_path, text);
    return;
  }
  UniqueFd fd(::open(g_owners_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd) write_all(fd.get(), title + "\t" + user + "\n");
}

void load_owners(const std::string& path) {
  std::lock_guard lock(g_owners_lock);
  g_owners_path = path;
  g_owners.clear();
  g_owner_order.clear();
  if (!is_file(g_owners_path)) return;
  for (const std::string& line : split_lines(read_text(g_owners_path))) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    g_owners[line.substr(0, tab)] = line.substr(tab + 1);
    g_owner_order.push_back(line.substr(0, tab));
  }
}

// The P user the job of that title was received for; empty when unknown.
std::string owner_of(const std::string& title) {
  std::lock_guard lock(g_owners_lock);
  auto it = g_owners.find(title);
  return it == g_owners.end() ? std::string() : it->second;
}

// Gives the file its client's name (N) in the job's folder.  The new name
// is linked first and the description written, and only then the old name
// removed: wherever the server is cut, the description names a file that is
// there.  A name that is this file already (a rename cut before) is taken.
void apply_source_name(stored_job& j, dfr& file, const std::string& source) {
  const std::string wanted = file_part(source);
  if (wanted.empty() || wanted == "." || wanted == "..") return;
  if (const std::string why = client_name_refusal(wanted); !why.empty()) {
    WriteLog("Source name " + MakePrintable(wanted) + " refused: " + why);
    return;
  }
  const std::string old = file.path;
  std::string name;
  if (j.dir == j.base) {
    // A queue that keeps its files has them in the work folder, with no
    // stored job to name them.
    name = files::move_to_free_name(old, j.dir + wanted);
    if (!name.empty()) file.path = name;
  } else if (struct stat from{}; ::stat(old.c_str(), &from) == 0) {
    // Whatever the collision policy, a rename never replaces a file already
    // there: the name gets a number instead.
    for (int n = 0; n <= 9999 && name.empty(); ++n) {
      const std::string candidate = n == 0 ? j.dir + wanted : files::numbered_name(j.dir + wanted, n);
      if (candidate == old) return;
      if (::link(old.c_str(), candidate.c_str()) == 0) {
        name = candidate;
        break;
      }
      if (errno != EEXIST) break;
      struct stat there{};
      if (::lstat(candidate.c_str(), &there) == 0 && there.st_ino == from.st_ino && there.st_dev == from.st_dev)
        name = candidate;
    }
    if (!name.empty()) {
      file.path = name;
      if (save_stored_job(j)) {
        ::unlink(old.c_str());
      } else {
        ::unlink(name.c_str());
        file.path = old;
        name.clear();
      }
    }
  }
  if (name.empty()) {
    WriteLog("Unable to rename " + old + " to new name " + j.dir + wanted + ", using oldname");
    return;
  }
  SyncFolder(j.dir);
  WriteLog("Debug: Renamed temp file " + old + " to passed name of " + name);
  WriteLog("Output file name is " + name);
}


// Hands each data file of a complete job on, once however many print lines
// name it (the engine gets them as copies).  Each file handed on leaves the
// stored job; one whose program or print failed is kept with its reason in
// the failed folder; one whose program the stop cut keeps the job stored
// for the next start.  The job stays stored until its program ended.
void run_job(stored_job& j, const QueueRecord* received = nullptr) {
  ++g_jobs_in_hand;
  struct in_hand {
    ~in_hand() { --g_jobs_in_hand; }
  } counted;
  // A job just received has its queue read already; a stored one reads it.
  const QueueRecord record = received ? *received : ReadQueueRecord(j.queue);
  const ProfileRecord profile =
      FindProfileRecord(record.Profile.empty() || iequals(record.Profile, "AUTO") ? std::string() : record.Profile);
  if (!j.job.host.empty()) WriteLog("Debug: Requesting host is " + j.job.host);
  std::string denied;
  if (!j.job.user.empty()) {
    WriteLog("Debug: Requesting user is " + j.job.user);
    if (!LpdCheckAccess("u" + j.job.user, CurrentService.Rules)) denied = "User " + j.job.user + " denied access";
  }
  const bool keep = record.Profile.empty() && record.DataToFile;
  const bool own_folder = j.dir != j.base;
  const std::string handing = j.dir + std::string(kHandingFile);
  while (!j.files.empty()) {
    dfr& file = j.files.front();
    const auto uses = std::count_if(j.entries.begin(), j.entries.end(), [&](const dcr& e) { return e.file_name == file.name; });
    const auto named = std::find_if(j.entries.begin(), j.entries.end(),
                                    [&](const dcr& e) { return e.file_name == file.name && !e.source_name.empty(); });
    if (uses == 0 || !denied.empty()) {
      // Nothing of a refused job stays behind, nor a file no line prints.
      if (!denied.empty()) WriteLog("Queue security violation: " + denied);
      ::unlink(file.path.c_str());
    } else if (named != j.entries.end() && record.RealName) {
      apply_source_name(j, file, named->source_name);
    }
    if (uses > 0 && denied.empty() && !is_file(file.path)) WriteLog("File " + file.path + " disappeared before it was processed");
    if (uses > 0 && denied.empty() && is_file(file.path)) {
      spawn_request request;
      request.queue = record.name.empty() ? nullptr : &record;
      request.profile = &profile;
      request.interactive = j.interactive;
      request.copies = static_cast<int>(std::min<long>(uses, 999));
      if (own_folder) UniqueFd note(::open(handing.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      hand_on_result r = LpdSpawnJob(j.queue, j.job, file, request, g_stop);
      // The job holds its place among those run at once (see g_jobs) until
      // its program ended; no connection waits for it.
      if (r.kind == hand_on::running) r = LpdFinishHandOn(r.program, g_stop);
      if (r.kind == hand_on::cut && own_folder) {
        // The job stays stored as it is, with the handing note.
        WriteLog("The job stored in " + j.dir + " was cut by the stop (" + r.why +
                 "); it is printed at the next start, and what its program printed already may print twice");
        return;
      }
      if (r.kind == hand_on::failed) {
        const bool there = is_file(file.path);
        if (there && !KeepFailedJob(file.path, r.why, service_mark()) && own_folder) {
          // Neither printed nor kept: the job stays stored as it is, and
          // the next start tries it again.
          WriteLog("LPD job " + file.name + " from " + j.peer + " failed (" + r.why +
                   ") and could not be kept in the failed folder; the job stored in " + j.dir +
                   " is tried again at the next start");
          return;
        }
        if (!there) WriteLog("LPD job " + file.name + " from " + j.peer + " failed (" + r.why + ") and its file could not be kept");
      } else {
        if (!record.name.empty() && !keep) remember_owner("ZTLPD:" + file.name, j.job.user);
        if (keep && own_folder && is_file(file.path)) {
          // A kept file goes to the work folder itself, as the queue's user
          // expects to find it.
          // Not synced: after a crash the job is still stored, and moved again.
          std::string why;
          const received_job_marker mark = service_mark();
          const std::string moved = KeepReceivedFile(file.path, kept_files_folder(j.base) + file_part(file.path), mark, why);
          if (!moved.empty()) WriteLog("Debug: Kept file " + moved);
          else if (is_file(file.path) && !MarkReceivedFile(file.path, mark).empty()) KeepFailedJob(file.path, why, mark);
        }
      }
      // The description no longer names the file before the note goes: a
      // kill between the two leaves a job known as handed on, never one
      // that looks never printed.
      j.files.erase(j.files.begin());
      if (own_folder && record_handed_on(j)) ::unlink(handing.c_str());
      continue;
    }
    j.files.erase(j.files.begin());
    if (own_folder && !j.files.empty()) record_handed_on(j);
  }
  if (own_folder) close_stored_job(j);
}

// Runs a complete, stored job when its turn comes among those run at once
// (see g_jobs); `received`: its queue, read as it was received.
void start_job(stored_job j, std::optional<QueueRecord> received = std::nullopt) {
  const std::shared_ptr<job_gate> gate = jobs_gate();
  const std::string client = ClientOf(j.peer);
  auto run = [j = std::move(j), received = std::move(received)]() mutable {
    run_job(j, received ? &*received : nullptr);
  };
  if (!gate) return run();
  gate->submit(client, std::move(run));
}

class Connection {
 public:
  Connection(int fd, bool interactive, bool capture, lpd_limits limits, receiver_share::turn* turn,
             const lpd_place* place)
      : fd_(fd), interactive_(interactive), capture_(capture), limits_(limits), turn_(turn), place_(place),
        bound_(limits.timeout_ms, limits.min_rate) {}
  ~Connection() {
    WriteLog("Debug: Done with thread on socket ");
  }
  void serve();

 private:
  // Next byte; -1 when the peer closed, reset or stayed silent too long.
  int get();
  // A name or number of a command line; false when the connection ended.
  bool token(std::string& out, int& terminator);
  bool read_exact(std::size_t count, std::string& out);
  void send(char byte) { ::send(fd_.get(), &byte, 1, MSG_NOSIGNAL); }
  void send_text(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::send(fd_.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void receive_job();
  void receive_subcommands();
  // Removes what the job being received has written so far and forgets
  // its control file: the count of files removed.
  int discard_received();
  void forget_job();
  void send_queue_state(bool long_form);
  void remove_jobs();
  bool receive_data(const std::string& name, long long count, const std::string& queue);
  bool store_control(const std::string& name, const std::string& text);
  // True when every print line's data file is there.
  bool complete() const;
  // Makes the job's own folder for its first file.
  bool ensure_job_folder();
  // Stores the complete job (control file and the data files' names) in its
  // folder, on disk before the last acknowledgement.
  bool store_job();
  stored_job as_stored() const;
  void process();
  void error_exit() {
    WriteLog("Debug: Exiting receive_jobs with error on socket " + std::to_string(fd_.get()));
    send(kNak);
  }
  // The queue's printer (the default printer when it names none), logged.
  std::string printer_for(const QueueRecord& q, const std::string& queue, std::string_view what, std::string_view assigned);

  UniqueFd fd_;
  std::string peer_;  // its numeric address
  bool interactive_;
  bool capture_;
  lpd_limits limits_;
  // Its share of the connections read at once; none: not shared.
  receiver_share::turn* turn_;
  // Its place among those taken, given up while its acknowledged job is
  // handed on (`out_`); none: not counted.
  const lpd_place* place_;
  bool out_ = false;
  // Takes a place again after a job was handed on, when the client goes on:
  // false when it ended, or no place came for it (refused).
  bool come_back();
  // Bounds each silence and the whole time the connection may take.
  receipt_bound bound_;
  char buf_[65536];
  size_t pos_ = 0, len_ = 0;
  bool ended_ = false;
  bool timed_out_ = false;

  // The job being received.
  std::string queue_;
  QueueRecord record_;
  std::string folder_;
  jcr job_;
  std::vector<dcr> entries_;
  std::vector<dfr> files_;
  std::vector<std::string> sums_;  // the SHA-256 of each of files_, as received
  std::vector<std::string> captured_;  // files a capture stored for this job
  std::string job_folder_;  // the job's own folder, with "/"; empty until made
  // The queue keeps what it receives and starts nothing: the files go to
  // the work folder itself, and a file there with its name synced is done.
  bool keep_ = false;
  std::string control_;     // the job's control file as received
  std::string control_name_;
  bool stored_ = false;
  std::string digest_;  // the job's digest, taken when it is stored
  bool close_after_ = false;
  // The receipt whose last acknowledgement was sent, until the connection
  // tells what became of it (see judge_last_ack).
  std::string receipt_;
  bool closed_ = false;  // the client closed the connection
  // Records what became of the last acknowledgement, from the client's
  // next byte (-1: the connection ended).
  void settle_receipt(int next) {
    if (receipt_.empty()) return;
    settle_taken(receipt_, judge_last_ack(fd_.get(), next, closed_));
    receipt_.clear();
  }
  // Waits a moment for the client's next step after a job's last
  // acknowledgement, so that what became of it is known before the job
  // prints; a client that keeps the connection open idle is judged when it
  // moves.
  void await_last_ack();
};

int Connection::get() {
  if (pos_ < len_) return static_cast<unsigned char>(buf_[pos_++]);
  if (ended_) return -1;
  for (;;) {
    const receipt_bound::wait w = bound_.wait_for_bytes(fd_.get(), turn_);
    ssize_t n = -1;
    if (w == receipt_bound::wait::ready) {
      n = ::recv(fd_.get(), buf_, sizeof buf_, MSG_DONTWAIT);
      if (n > 0) {
        bound_.received(n);
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        return static_cast<unsigned char>(buf_[pos_++]);
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      closed_ = n == 0;
    }
    timed_out_ = w == receipt_bound::wait::silent || w == receipt_bound::wait::too_slow;
    if (w == receipt_bound::wait::silent)
      WriteLog("Connection silent for " + std::to_string(limits_.timeout_ms / 1000) + " seconds, dropped");
    else if (w == receipt_bound::wait::too_slow)
      WriteLog("Connection from " + peer_ + " " + bound_.cut_as() + " (" + bound_.account() + "), dropped");
    ended_ = true;
    return -1;
  }
}

bool Connection::token(std::string& out, int& terminator) {
  out.clear();
  for (;;) {
    int c = get();
    if (c < 0) return false;
    if (c == 9 || c == 10 || c == 11 || c == 12 || c == 32) {
      terminator = c;
      return true;
    }
    out += static_cast<char>(c);
    if (out.size() == kTokenMax) {
      terminator = c;
      return true;
    }
  }
}

bool Connection::read_exact(std::size_t count, std::string& out) {
  out.clear();
  while (out.size() < count) {
    if (pos_ == len_ && get() >= 0) --pos_;
    if (pos_ == len_) return false;
    size_t take = std::min(count - out.size(), len_ - pos_);
    out.append(buf_ + pos_, take);
    pos_ += take;
  }
  return true;
}

bool Connection::come_back() {
  if (pos_ == len_) {
    char c;
    const ssize_t n = ::recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // The client has ended (the usual close after its job), or the
    // connection failed: nothing more to take.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
  }
  if (!place_->come_back()) {
    WriteLog("Connection from " + peer_ + " refused: no place came free for its next request", true);
    send(kNak);
    return false;
  }
  out_ = false;
  return true;
}

void Connection::serve() {
  WriteLog("Debug: Processing input on socket");
  peer_ = PeerAddress(fd_.get());
  // The peer's own address decides, never a name it sends or its DNS gives.
  if (!LpdCheckAccess("h" + peer_, CurrentService.Rules)) {
    WriteLog("Queue security violation: Host " + peer_ + " denied access");
    send(kNak);
    return;
  }
  int first = get();
  switch (first) {
    case -1:
    case 0x01:
      return;
    case 0x02:
      receive_job();
      return;
    case 0x03:
    case 0x04:
      send_queue_state(first == 0x04);
      return;
    case 0x05:
      remove_jobs();
      return;
    default:
      send(kNak);
      WriteLog("Debug: Unknown LPD command " + std::to_string(first) + " on socket " + std::to_string(fd_.get()));
      return;
  }
}

std::string Connection::printer_for(const QueueRecord& q, const std::string& queue, std::string_view what,
                                    std::string_view assigned) {
  if (!q.Printer.empty()) {
    WriteLog(std::string(what) + queue + std::string(assigned) + q.Printer);
    return q.Printer;
  }
  std::string printer = spool::default_printer().value_or("");
  WriteLog(std::string(what) + queue + " assigned to default printer: " + printer);
  return printer;
}

void Connection::receive_job() {
  receive_subcommands();
  // A job sent again whose data file ended with the connection: there was
  // no last acknowledgement to lose.
  if (close_after_) settle_receipt(0);
  // Data files of a job that can no longer be completed would stay in the
  // work folder for good; a capture keeps what it stored.
  if (capture_ || (files_.empty() && job_folder_.empty())) return;
  if (files_.empty()) {
    discard_received();
    return;
  }
  const char* why = entries_.empty() ? "without a control file" : "before its job was complete";
  const int removed = discard_received();
  WriteLog("Connection from " + peer_ + " ended " + why + ", " + std::to_string(removed) +
           " received data file(s) removed");
}

int Connection::discard_received() {
  int removed = 0;
  for (const dfr& f : files_) removed += ::unlink(f.path.c_str()) == 0;
  for (const std::string& path : captured_) removed += ::unlink(path.c_str()) == 0;
  if (!keep_ && stored_) ::unlink((job_folder_ + std::string(kJobFile)).c_str());
  if (!keep_ && !job_folder_.empty()) {
    UnmarkJobFolder(job_folder_);
    ::rmdir(job_folder_.c_str());
  }
  if (removed > 0 || !job_folder_.empty()) SyncFolder(folder_);
  forget_job();
  return removed;
}

void Connection::forget_job() {
  job_ = jcr{};
  entries_.clear();
  files_.clear();
  sums_.clear();
  captured_.clear();
  control_.clear();
  control_name_.clear();
  job_folder_.clear();
  stored_ = false;
  digest_.clear();
}

bool Connection::complete() const {
  return !entries_.empty() && std::all_of(entries_.begin(), entries_.end(), [&](const dcr& e) {
    return std::any_of(files_.begin(), files_.end(), [&](const dfr& f) { return f.name == e.file_name; });
  });
}

bool Connection::ensure_job_folder() {
  if (!job_folder_.empty()) return true;
  if (keep_) {
    job_folder_ = folder_;
    return true;
  }
  std::string dir = folder_ + std::string(kJobFolderPrefix) + "XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return false;
  job_folder_ = dir + "/";
  MarkJobFolder(job_folder_);
  return true;
}

bool Connection::store_job() {
  if (stored_ || capture_) return true;
  if (keep_) {
    stored_ = SyncFolder(folder_);
    return stored_;
  }
  stored_job j = as_stored();
  j.digest = digest_ = job_digest(j, sums_);
  if (std::string earlier; judge_resend(j, earlier) == resend_judgement::resend) {
    // Acknowledged as received; the stored one prints.  This receipt takes
    // the earlier one's place: its own last acknowledgement may be lost too.
    receipt_ = remember_taken(j, earlier);
    discard_received();
    return true;
  }
  // The job's folder with its files, and its name in the work folder, are
  // on disk before the last acknowledgement, and so is where it is when
  // that is no longer where the settings say.
  bool elsewhere = false;
  {
    std::lock_guard lock(SharedStateLock());
    elsewhere = folder_ != with_slash(ServiceStateFolder());
  }
  if (elsewhere) record_stored_in(folder_);
  if (!save_stored_job(j) || !SyncFolder(folder_)) return false;
  receipt_ = remember_taken(j);
  stored_ = true;
  return true;
}

stored_job Connection::as_stored() const {
  stored_job j;
  j.queue = queue_;
  j.peer = peer_;
  j.interactive = interactive_;
  j.base = folder_;
  j.dir = job_folder_;
  j.control_name = control_name_;
  j.control = control_;
  j.job = job_;
  j.entries = entries_;
  j.files = files_;
  j.digest = digest_;
  return j;
}

void Connection::receive_subcommands() {
  int term = 0;
  if (!token(queue_, term)) return;
  if (term != '\n') return error_exit();
  record_ = ReadQueueRecord(queue_);
  // A job for a queue that does not exist is refused before it is sent (a
  // capture takes whatever comes).
  if (!capture_ && record_.name.empty()) {
    WriteLog("Queue requested does not exist: " + MakePrintable(queue_));
    send(kNak);
    return;
  }
  send(kAck);
  keep_ = !capture_ && record_.Profile.empty() && record_.DataToFile;
  {
    // A job is stored in the service's state folder, where no received
    // job's output reaches; a file kept or captured for the user goes to
    // the output folder.
    std::lock_guard lock(SharedStateLock());
    folder_ = with_slash(!record_.TempDir.empty() ? SubstituteJobVariables(record_.TempDir)
                         : keep_ || capture_     ? ServiceOutputFolder()
                                                 : ServiceStateFolder());
  }
  for (;;) {
    if (!capture_ && complete()) {
      if (store_job()) {
        // Acknowledged: the connection holds no place while its job is
        // handed on.
        if (place_ && !out_) place_->leave();
        out_ = place_ != nullptr;
        process();
      } else {
        discard_received();
      }
      forget_job();
    }
    if (close_after_) return;
    if (out_ && !come_back()) return;
    const int sub = get();
    settle_receipt(sub);
    if (sub < 0) return;
    if (sub == 0x01) {
      // Abort job: "01 LF" throws away whatever this job has received so
      // far; the connection may go on with a new job.  The protocol gives
      // abort no answer, and clients read none: an answer here would put
      // every later acknowledgement one step out.
      std::string operands;
      const bool whole = token(operands, term) && term == '\n' && operands.empty();
      const int removed = discard_received();
      WriteLog("Job aborted by the client, " + std::to_string(removed) + " received file(s) removed");
      if (!whole) {
        if (!ended_) error_exit();
        return;
      }
      continue;
    }
    if (sub != 0x02 && sub != 0x03) return error_exit();
    std::string count_text, name;
    if (!token(count_text, term)) return;
    if (sub == 0x02 && term == '\n') {
      WriteLog("Debug: Char_LF received in control record before expected");
      return error_exit();
    }
    const bool numeric = !count_text.empty() && count_text.size() <= 12 && IsAllDigits(count_text);
    if (sub == 0x02 && !numeric) return error_exit();
    const long long count = numeric ? std::stoll(count_text) : 0;
    if (term == '\n' || !token(name, term)) return error_exit();
    if (term != '\n') {
      WriteLog(sub == 0x02 ? "Debug: Delim <> Char_LF in control" : "Debug: Delim <> Char_LF in data record");
      return error_exit();
    }
    if (!LpdFileNameAcceptable(name)) {
      WriteLog("File name refused from " + peer_ + ": " + MakePrintable(name));
      return error_exit();
    }
    if (sub == 0x02) {
      WriteLog("Debug: Control file name: " + name);
      if (static_cast<std::size_t>(count) > limits_.max_control_bytes) {
        WriteLog("Control file of " + std::to_string(count) + " bytes refused: larger than " +
                 std::to_string(limits_.max_control_bytes));
        return error_exit();
      }
      send(kAck);
      std::string text;
      if (!read_exact(static_cast<std::size_t>(count), text)) return;
      WriteLog("Debug: Control record received for cf_name: " + name + "|  " + replace_all(text, "\n", "|  "));
      if (!capture_) {
        ParseLpdControlFile(text, job_, entries_);
        control_ = text;
        control_name_ = name;
      }
      const int end = get();
      if (end < 0) {
        close_after_ = true;
        continue;
      }
      if (end != 0) {
        WriteLog("Debug: Char_Null could not be received after control record");
        return error_exit();
      }
      if (capture_ && !store_control(name, text)) return error_exit();
      if (complete() && !store_job()) return error_exit();
      send(kAck);
      continue;
    }
    if (!receive_data(name, count, queue_)) return error_exit();
  }
}

// A captured file, whole under its hidden name, takes the client's name,
// or a numbered one when a file has that name: a capture lands among the
// owner's files and never replaces one (as a kept file of DataToFile
// never does).  Its name, or empty.
std::string name_capture(const std::string& temp, const std::string& wanted) {
  const std::string path = files::move_to_free_name(temp, wanted);
  if (!path.empty() && path != wanted) WriteLog("Output file name is " + path);
  return path;
}

bool Connection::store_control(const std::string& name, const std::string& text) {
  // A capture keeps the client's names, in a file of its own.
  const std::string wanted = folder_ + captured_name(name);
  std::string temp = folder_ + ".ztlpdXXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  // A stranger's file among the owner's: marked before it holds a byte.
  std::string unmarked = fd ? MarkReceivedFileFd(fd.get(), service_mark()) : std::string();
  if (!unmarked.empty()) WriteLog("Captured control " + MakePrintable(wanted) + " refused: " + unmarked);
  bool ok = fd && unmarked.empty() && write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
  if (fd) ok = ::close(fd.release()) == 0 && ok;
  const std::string path = ok ? name_capture(temp, wanted) : std::string();
  if (path.empty() || !SyncFolder(folder_)) {
    ::unlink((path.empty() ? temp : path).c_str());
    WriteLog("Debug: Failed on file " + wanted);
    return false;
  }
  captured_.push_back(path);
  WriteLog("Captured control to file " + path);
  return true;
}

bool Connection::receive_data(const std::string& name, long long count, const std::string& queue) {
  if (count > limits_.max_data_bytes) {
    WriteLog("Data file of " + std::to_string(count) + " bytes refused: larger than " + std::to_string(limits_.max_data_bytes));
    return false;
  }
  const long long room = free_bytes(folder_);
  if (room >= 0 && room - count < limits_.min_free_bytes) {
    WriteLog("Data file of " + std::to_string(count) + " bytes refused: not enough free space in " + folder_);
    return false;
  }
  // A capture's file is made exclusively under a hidden name and renamed
  // when complete; a job's work file has a name only once it is complete.
  std::string path;
  std::string temp;
  UniqueFd captured;
  lpd_work_file work;
  if (capture_) {
    path = folder_ + captured_name(name);
    temp = folder_ + ".ztlpdXXXXXX";
    captured.reset(::mkostemp(temp.data(), O_CLOEXEC));
  } else if (ensure_job_folder() && work.open(job_folder_, folder_)) {
    temp = work.path();
  }
  const int fd = capture_ ? captured.get() : work.fd();
  if (fd < 0) {
    WriteLog("Unable to find a work directory anywhere, may be a restricted user");
    close_after_ = true;
    return false;
  }
  // A file that lands among the owner's files (a capture, DataToFile) is
  // marked before it holds a byte; one that cannot be is not taken.
  if (capture_ || keep_)
    if (const std::string why = MarkReceivedFileFd(fd, service_mark()); !why.empty()) {
      WriteLog("Data file " + MakePrintable(name) + " refused: " + why);
      if (capture_) {
        captured.reset();
        ::unlink(temp.c_str());
      }
      work.discard();
      close_after_ = true;
      return false;
    }
  WriteLog("Debug: Writing to temp file " + temp);
  send(kAck);
  WriteLog("Receiving job " + name + " for queue " + queue + ", size " + std::to_string(count));
  auto fail = [&](const std::string& why) {
    WriteLog(why);
    if (capture_) {
      captured.reset();
      ::unlink(temp.c_str());
    }
    work.discard();
    return false;
  };
  long long written = 0;
  long long checked = 0;
  for (;;) {
    if (count > 0 && written == count) break;
    if (pos_ == len_ && get() >= 0) --pos_;
    if (pos_ == len_) {
      if (count == 0 && !timed_out_) break;  // a file of unknown size ends with the connection
      return fail("Debug: Failed on workfile " + temp + ": the client ended after " + std::to_string(written) + " bytes");
    }
    long long take = static_cast<long long>(len_ - pos_);
    if (count > 0) take = std::min(take, count - written);
    if (count == 0 && written + take > limits_.max_data_bytes)
      return fail("Data file refused: larger than " + std::to_string(limits_.max_data_bytes) + " bytes");
    const std::string_view piece(buf_ + pos_, static_cast<size_t>(take));
    if (!(capture_ ? write_all(fd, piece) : work.write(piece)))
      return fail("Debug: Failed on workfile " + temp + ": " + std::strerror(errno));
    pos_ += static_cast<size_t>(take);
    written += take;
    if (count == 0 && written - checked >= (1 << 20)) {
      checked = written;
      const long long left = free_bytes(folder_);
      if (left >= 0 && left < limits_.min_free_bytes) return fail("Data file refused: not enough free space in " + folder_);
    }
  }
  if (count > 0) {
    const int end = get();
    if (end != 0) return fail("Debug: Char_Null could not be received after data packet");
  } else {
    close_after_ = true;
  }
  // Acknowledged only once the file and its name are on disk.
  if (capture_) {
    if (::fsync(fd) != 0 || ::close(captured.release()) != 0)
      return fail("Debug: Failed on workfile " + temp + ": " + std::strerror(errno));
    const std::string wanted = path;
    path = name_capture(temp, wanted);
    if (path.empty()) return fail("Debug: Failed on capture of data file " + wanted + ": " + std::strerror(errno));
    if (!SyncFolder(folder_)) {
      ::unlink(path.c_str());
      return fail("Debug: Failed on workfile " + path + ": the folder could not be synced");
    }
    captured_.push_back(path);
    WriteLog("Captured data to file " + path);
  } else {
    if (!work.commit()) return fail("Debug: Failed on workfile " + temp + ": " + std::strerror(errno));
    path = work.path();
    files_.push_back(dfr{name, path});
    sums_.push_back(work.sha256());
    // The file that completes the job is on disk with the stored job;
    // another one on its own.
    if (count > 0 && complete()) {
      if (!store_job()) return false;
    } else if (!SyncFolder(job_folder_)) {
      files_.pop_back();
      sums_.pop_back();
      ::unlink(path.c_str());
      WriteLog("Debug: Failed on workfile " + path + ": the folder could not be synced");
      return false;
    }
  }
  if (count > 0) send(kAck);
  WriteLog("Debug: Data received count " + std::to_string(written));
  return true;
}

void Connection::await_last_ack() {
  if (receipt_.empty()) return;
  // Without a last acknowledgement (a data file that ends with the
  // connection), there is none to lose.
  if (close_after_) return settle_receipt(0);
  if (pos_ == len_ && !ended_) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 300) <= 0) return;
  }
  const int next = get();
  // Read again by the loop.
  if (next >= 0) --pos_;
  settle_receipt(next);
}

void Connection::process() {
  await_last_ack();
  // Nothing left when it was a stored job sent again.
  if (files_.empty()) return;
  stored_job j = as_stored();
  // The job's last acknowledgement is sent: the next job's work file is
  // made now rather than while its client waits.
  LpdPrepareWorkFiles(folder_);
  start_job(std::move(j), record_);
}

// The leading decimal number of a text, or -1.
long long leading_number(std::string_view text) {
  long long n = -1;
  for (char c : text) {
    if (c < '0' || c > '9' || n > 100000000000LL) break;
    n = (n < 0 ? 0 : n * 10) + (c - '0');
  }
  return n;
}

// The LPD job number of a job titled "ZTLPD:dfA123host": 123.
long long lpd_job_number(const std::string& title) { return title.size() > 9 ? leading_number(std::string_view(title).substr(9)) : -1; }

// The printer's jobs not yet done; nothing (logged) when it cannot be asked.
std::optional<std::vector<spool::JobInfo>> printer_jobs(const std::string& printer, bool with_impressions = false) {
  spool::SpoolError err;
  auto jobs = spool::list_jobs(printer, &err, true, with_impressions);
  if (!err) return jobs;
  WriteLog("Unable to read the jobs of printer " + printer + ": " + err.text);
  return std::nullopt;
}

bool is_lpd_job(const spool::JobInfo& j) { return j.title.compare(0, 6, "ZTLPD:") == 0; }

std::string status_line(const spool::JobInfo& j, bool long_form) {
  std::string line = j.title;
  switch (j.state) {
    case spool::JobState::held: line += " PAUSED"; break;
    case spool::JobState::processing: line += " PRINTING"; break;
    case spool::JobState::stopped:
    case spool::JobState::aborted: line += " ERROR"; break;
    case spool::JobState::canceled: line += " DELETING"; break;
    case spool::JobState::completed: line += " PRINTED"; break;
    case spool::JobState::pending: break;
  }
  if (long_form) {
    // CUPS knows the pages in all only where a filter or the client said
    // so; until then they are at least the pages printed.
    const int total = std::max(j.impressions, j.impressions_completed);
    line += " " + std::to_string(j.impressions_completed) + " printed out of " + std::to_string(total) +
            " Size=" + std::to_string(j.size);
  }
  return ShortString(line) + ", jobid " + std::to_string(j.id) + "\n";
}

void Connection::send_queue_state(bool long_form) {
  std::string queue;
  int term = 0;
  if (!token(queue, term)) return;
  std::vector<std::string> items;
  for (std::string item; term != '\n';) {
    if (!token(item, term)) return;
    if (!item.empty()) items.push_back(item);
  }
  const QueueRecord q = ReadQueueRecord(queue);
  const std::string printer = printer_for(q, queue, "Sending status on ", " assigned to printer ");
  const auto jobs = printer_jobs(printer, long_form);
  if (!jobs) return;
  bool sent = false;
  for (const auto& j : *jobs) {
    if (!is_lpd_job(j)) continue;
    if (items.empty()) {
      send_text(status_line(j, long_form));
      sent = true;
    }
    for (const auto& item : items) {
      const bool selected = std::isdigit(static_cast<unsigned char>(item[0])) ? leading_number(item) == lpd_job_number(j.title)
                                                                              : item == j.title || item == owner_of(j.title);
      if (!selected) continue;
      send_text(status_line(j, long_form));
      sent = true;
    }
  }
  if (!sent) send_text("no entries\n");
}

void Connection::remove_jobs() {
  std::string queue, agent;
  int term = 0;
  if (!token(queue, term) || term == '\n') return;
  const QueueRecord q = ReadQueueRecord(queue);
  if (!token(agent, term)) return;
  WriteLog("Killing print jobs for agent: " + agent);
  std::vector<std::string> items;
  for (std::string item; term != '\n';) {
    if (!token(item, term)) return;
    if (!item.empty()) items.push_back(item);
  }
  const std::string printer = printer_for(q, queue, "   on ", " + assigned to ");
  const auto jobs = printer_jobs(printer);
  if (!jobs) return;
  // The agent is only what the client says: "all" and "root" speak for
  // everybody's jobs only for the queue's own owners.
  const std::vector<std::string> owners = split_comma_list(q.Owner);
  const bool queue_owner = std::any_of(owners.begin(), owners.end(), [&](const std::string& o) { return iequals(trim_blanks(o), agent); });
  for (const auto& j : *jobs) {
    if (!is_lpd_job(j)) continue;
    // The job's owner is the P user its control file named: the spooler's
    // user is only the account this server runs as.
    const std::string owner = owner_of(j.title);
    for (const auto& item : items) {
      std::string reply;
      const bool own = queue_owner || (!owner.empty() && agent == owner && agent != "root");
      if (std::isdigit(static_cast<unsigned char>(item[0]))) {
        const long long n = leading_number(item);
        if (n == j.id && own)
          reply = "Killed job " + std::to_string(j.id) + "\n";
        else if (n == lpd_job_number(j.title) && own)
          reply = "Killed job " + std::to_string(n) + "\n";
      } else if (item == j.title && own) {
        reply = "Killed job " + item + " jobid " + std::to_string(j.id) + "\n";
      } else if (item == "all") {
        if (queue_owner) reply = "Killed job " + std::to_string(j.id) + "\n";
      } else if (item == owner && own) {
        // A name in the list is a user: that user's jobs, for whoever may
        // remove them (RFC 1179).
        reply = "Killed job " + std::to_string(j.id) + "\n";
      }
      if (reply.empty()) continue;
      if (spool::cancel_job(printer, j.id))
        WriteLog("Job id " + std::to_string(j.id) + " deleted on printer " + printer);
      else
        WriteLog("Unable to delete job id " + std::to_string(j.id) + " on printer " + printer);
      send_text(reply);
      break;
    }
  }
  send(kAck);
}

}  // namespace

lpd_limits LpdLimitsFromService() { return LpdLimitsOf(CurrentService.Name); }

lpd_limits LpdLimitsOf(const std::string& service) {
  lpd_limits l;
  const std::shared_ptr<const IniFile> held = ServicesIni();
  const IniFile& ini = *held;
  auto number = [&](std::string_view key, long long fallback) {
    auto v = ini.value(service, key);
    auto n = v ? parse_integer(*v) : std::nullopt;
    return n && *n >= 0 ? *n : fallback;
  };
  l.timeout_ms = static_cast<int>(std::clamp(number("ReceiveTimeout", 60), 1LL, 86400LL) * 1000);
  l.max_connections = static_cast<int>(std::clamp(number("MaxConnections", 64), 1LL, 10000LL));
  l.max_host_connections = static_cast<int>(std::clamp(number("MaxHostConnections", 8), 1LL, 10000LL));
  l.min_rate = std::clamp(number("MinReceiveRate", 256), 0LL, 1LL << 40);
  l.most_waiting = 4 * l.max_connections;
  l.max_data_bytes = number("MaxJobSize", 1024) << 20;
  l.min_free_bytes = number("MinFreeSpace", 64) << 20;
  l.max_jobs = ServiceMaxJobs(service);
  return l;
}

namespace {

// Descriptors a connection may hold at once: its socket, the file it
// writes, its job's folder and the pipes of the engine it starts.
constexpr long kLpdConnectionDescriptors = 4;
constexpr long kLpdSpareDescriptors = 64;

}  // namespace

long LpdDescriptorsWanted(const lpd_limits& limits) {
  return kLpdSpareDescriptors + kLpdConnectionDescriptors * (static_cast<long>(limits.max_connections) + limits.most_waiting);
}

void LpdFitDescriptors(lpd_limits& limits) {
  const long wanted = LpdDescriptorsWanted(limits);
  const long have = FitDescriptorLimit(wanted);
  if (have >= wanted) return;
  // The connections served keep their number; those waiting for a turn
  // are fewer, so that a crowd never takes the descriptors a job needs.
  const long room = (have - kLpdSpareDescriptors) / kLpdConnectionDescriptors - limits.max_connections;
  limits.most_waiting = static_cast<int>(std::clamp(room, 0L, static_cast<long>(limits.most_waiting)));
  WriteLog("Descriptor limit " + std::to_string(have) + " (" + std::to_string(wanted) + " wanted): " +
               std::to_string(limits.most_waiting) + " connections wait for their turn",
           true);
}

bool LpdCheckAccess(std::string_view key, std::string_view rules) {
  if (trim_blanks(rules).empty()) return true;
  // A user is judged only by the items that name users ("u..."): host rules
  // such as "*=deny,h10.*=allow" would otherwise refuse every job of the
  // hosts they allow.  A user no item names may print.
  const bool user = !key.empty() && (key.front() == 'u' || key.front() == 'U');
  bool allowed = user;
  for (const std::string& raw : split_comma_list(rules)) {
    const std::string item = trim_blanks(raw);
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    if (user && !istarts_with(item, "u")) continue;
    if (!rule_matches(std::string_view(item).substr(0, eq), key)) continue;
    const std::string value = to_lower(trim_blanks(std::string_view(item).substr(eq + 1)));
    if (value == "allow") allowed = true;
    else if (value == "deny") allowed = false;
  }
  return allowed;
}

std::string VisibleClientName(const std::string& name) {
  return client_name_refusal(name).empty() ? name : "_" + name + "_";
}

std::string SanitizeLpdFileName(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || std::strchr("\"/:<>\\|", c) != nullptr) c = '_';
  if (!out.empty() && out.front() == ' ') out.front() = '_';
  if (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.back() = '_';
  // A name is text: no later reader takes its "${...}" for a variable, nor
  // its leading "-" for a switch.
  KeepAsReceivedName(out);
  return out;
}

bool LpdFileNameAcceptable(std::string_view name) {
  // Without a "/" no name climbs: "x..y.txt" is a plain one.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

void ParseLpdControlFile(std::string_view text, jcr& job, std::vector<dcr>& entries) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, std::min<size_t>(end - pos, kShortStringMax)));
    pos = end + 1;
    if (line.empty()) continue;
    const char kind = line[0];
    std::string rest = line.substr(1);
    switch (kind) {
      case 'H': job.host = rest; break;
      case 'P': job.user = rest; break;
      case 'J': job.job_name = rest; break;
      case 'T': job.title = rest; break;
      case 'M': job.mail_user = rest; break;
      case 'C': job.job_class = rest; break;
      case 'L': job.banner = true; break;
      case 'O': job.options = job.options.empty() ? rest : job.options + "\n" + rest; break;
      case 'N':
        if (!entries.empty()) entries.back().source_name = SanitizeLpdFileName(rest);
        break;
      case 'U':
        if (!entries.empty()) entries.back().unlink_name = rest;
        break;
      default:
        if (kind >= 'a' && kind <= 'z') entries.push_back(dcr{kind, rest, {}, {}});
        break;
    }
  }
}

bool LpdSocketInit() {
  const int port = CurrentService.Port < 1 ? 515 : CurrentService.Port;
  g_listener = StartListenSocket(port, CurrentService.ListenAddress);
  return g_listener >= 0;
}

void LpdServeConnection(int fd, bool interactive, bool capture, const lpd_limits& limits, receiver_share::turn* turn,
                        const lpd_place* place) {
  Connection c(fd, interactive, capture, limits, turn, place);
  c.serve();
}

namespace {

bool peer_may_connect(const std::string& peer, int share, std::size_t places, std::chrono::milliseconds wait,
                      receiver_share& receivers, int& held, bool& slow);
void peer_left(const std::string& peer);

// Connections are taken and served by a few long-lived threads, each
// waiting in accept itself (the kernel wakes one of them), so a connection
// costs no thread start and no hand-over.  When the last waiting thread
// takes a connection it starts another (up to the connection limit); a
// thread with enough spare ones beside it ends.
class acceptor_pool : public std::enable_shared_from_this<acceptor_pool> {
 public:
  acceptor_pool(lpd_limits limits, std::atomic<bool>& capture, std::atomic<bool>* interactive,
                const std::atomic<bool>* paused)
      : limits_(limits), capture_(capture), interactive_(interactive), paused_(paused), share_(limits.max_connections) {}
  void start(int threads) {
    std::lock_guard lock(m_);
    for (int i = 0; i < threads; ++i) spawn_locked();
  }
  // Stops the waiting threads and waits (bounded) for the busy ones.
  void drain(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_);
    stopping_ = true;
    share_.stop();
    ::shutdown(g_listener, SHUT_RDWR);
    done_.wait_for(lock, bound, [&] { return threads_ == 0; });
  }

 private:
  static constexpr int kSpare = 4;
  void spawn_locked() {
    try {
      std::thread([self = shared_from_this()] { self->run(); }).detach();
      ++threads_;
      ++waiting_;
    } catch (const std::system_error&) {
      WriteLog("CreateThread failed for the LPD server", true);
    }
  }
  void run() {
    for (;;) {
      const int client = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::unique_lock lock(m_);
      if (stopping_) {
        if (client >= 0) ::close(client);
        break;
      }
      if (client < 0) {
        lock.unlock();
        // A client gone before it was taken, or no descriptor free for a
        // moment.
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // Paused: the client waits, its connection untaken, until the
      // service continues or stops.
      while (paused_ && paused_->load() && !stopping_) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lock.lock();
      }
      if (stopping_) {
        ::close(client);
        break;
      }
      --waiting_;
      // Beyond the connections served, as many again wait for their turn
      // (lpd_limits::most_waiting), a thread each.
      if (waiting_ == 0 && threads_ <= limits_.max_connections + limits_.most_waiting) spawn_locked();
      lock.unlock();
      take(client);
      lock.lock();
      ++waiting_;
      if (waiting_ > kSpare) {
        --waiting_;
        break;
      }
    }
    // The last thing this thread does with the pool.
    std::lock_guard lock(m_);
    --threads_;
    done_.notify_all();
  }
  void take(int client) {
    const std::string peer = PeerAddress(client);
    auto refuse = [&](const std::string& why) {
      WriteLog("Connection from " + peer + " refused: " + why, true);
      char nak = kNak;
      ::send(client, &nak, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(client);
    };
    // Counted and checked in one step, so that two connections taken at
    // once cannot both pass the limit.  With every connection served, the
    // client waits for its turn, twice as long as a silent one is given:
    // the served ones are shared between the addresses, so that one from
    // an address that holds few comes before those of one that holds many
    // (see receiver_share), and a slow one ends within its receipt's bound.
    // Counted by client: an address, or an IPv6 /64 (see ClientOf).
    const std::string who = ClientOf(peer);
    // Past its share it is refused; a client that holds slow connections
    // waits, as long as for its turn, for a place short of the last ones,
    // kept for the others (see MayTakeConnection); any other, for any
    // place.
    const std::size_t places = static_cast<std::size_t>(limits_.max_connections + limits_.most_waiting);
    int held = 0;
    if (bool slow = false; !peer_may_connect(who, limits_.max_host_connections, places,
                                             2 * std::chrono::milliseconds(limits_.timeout_ms), share_, held, slow)) {
      refuse(held >= limits_.max_host_connections
                 ? std::to_string(limits_.max_host_connections) + " connections from this address are open"
             : slow ? "the last places are kept for addresses that hold no slow connection"
                    : std::to_string(places) + " connections are taken");
      return;
    }
    receiver_share::turn turn(share_, peer);
    if (!turn.take(2 * std::chrono::milliseconds(limits_.timeout_ms))) {
      peer_left(who);
      refuse(std::to_string(limits_.max_connections) + " connections are open");
      return;
    }
    ++g_connections;
    timeval tv{limits_.timeout_ms / 1000, (limits_.timeout_ms % 1000) * 1000};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const bool capture_this = capture_.exchange(false);
    // The Interactive box holds for one connection, captured or not.
    const bool interactive_this = interactive_ && interactive_->exchange(false) && !capture_this;
    // Its place and receiver are given up while an acknowledged job is
    // handed on, and taken again as a newcomer's when its client goes on.
    bool placed = true;
    const lpd_place place{[&] {
                            turn.drop();
                            if (std::exchange(placed, false)) peer_left(who);
                          },
                          [&] {
                            int again = 0;
                            bool slow_again = false;
                            const auto wait = 2 * std::chrono::milliseconds(limits_.timeout_ms);
                            if (!peer_may_connect(who, limits_.max_host_connections, places, wait, share_, again,
                                                  slow_again))
                              return false;
                            placed = true;
                            return turn.take(wait);
                          }};
    LpdServeConnection(client, interactive_this, capture_this, limits_, &turn, &place);
    turn.drop();
    --g_connections;
    if (placed) peer_left(who);
  }
  lpd_limits limits_;
  std::atomic<bool>& capture_;
  std::atomic<bool>* interactive_;
  const std::atomic<bool>* paused_;
  std::mutex m_;
  std::condition_variable done_;
  receiver_share share_;
  int waiting_ = 0;
  int threads_ = 0;
  bool stopping_ = false;
};

std::mutex g_peers_lock;
std::map<std::string, int> g_peers;
std::size_t g_peers_taken = 0;  // their sum
// Connections waiting for a place, by arrival: each its client, whether a
// slow receipt gives way for it, and whether it was turned away for a
// client that ranks before it.
struct place_waiter {
  std::string client;
  bool needy = false;
  bool bumped = false;
};
std::map<unsigned long long, place_waiter> g_place_waiters;
unsigned long long g_place_arrivals = 0;
std::condition_variable g_peers_left;

// Counts a connection from the client when it may be taken (of `places`
// in all), waiting at most `wait` for a place while it is only short of
// one (never past its share, nor once the service stops).  A place goes to
// the waiting connection whose client ranks first (see
// receiver_share::standing), the earliest of those, before a newcomer that
// ranks as well; one of a client that holds no slow connection waits only
// while every place is taken, and then a slow receipt gives way for it.
// Each waits on a thread of its own, so at most an eighth as many wait as
// there are places; with all of those waiting, a newcomer turns away the
// latest of those whose client ranks last, when it ranks below the
// newcomer's.  `held`: the client's connections; `slow`: whether it holds
// slow ones.
bool peer_may_connect(const std::string& peer, int share, std::size_t places, std::chrono::milliseconds wait,
                      receiver_share& receivers, int& held, bool& slow) {
  std::unique_lock lock(g_peers_lock);
  auto holds = [](const std::string& client) {
    const auto at = g_peers.find(client);
    return at == g_peers.end() ? 0 : at->second;
  };
  using ranking = receiver_share::standing::ranking;
  auto may = [&](const std::string& client, ranking& rank) {
    const int h = holds(client);
    const receiver_share::standing s = receivers.standing_of(client);
    rank = s.rank(h);
    if (client == peer) slow = s.slow(h);
    return MayTakeConnection(h, s.slow(h), share, g_peers_taken, places);
  };
  ranking mine;
  // Whether a connection of this client that came at `arrival` (a
  // newcomer: none yet) may take a place now.
  auto in_turn = [&](unsigned long long arrival) {
    if (!may(peer, mine)) return false;
    for (const auto& [came, other] : g_place_waiters) {
      if (came == arrival || other.bumped) continue;
      ranking r;
      if (may(other.client, r) && (r < mine || (r == mine && came < arrival))) return false;
    }
    return true;
  };
  held = holds(peer);
  if (held >= share) return false;
  bool got = in_turn(~0ULL);
  // Those still waiting, and the latest of those whose client ranks last.
  std::size_t in_room = 0;
  place_waiter* last = nullptr;
  ranking last_rank;
  for (auto& [came, other] : g_place_waiters) {
    if (other.bumped) continue;
    ++in_room;
    const ranking r = receivers.standing_of(other.client).rank(holds(other.client));
    if (!last || r >= last_rank) last = &other, last_rank = r;
  }
  if (!got && in_room >= places / 8 && last && mine < last_rank) {
    last->bumped = true;
    --in_room;
    g_peers_left.notify_all();
  }
  if (!got && in_room < places / 8) {
    const unsigned long long arrival = ++g_place_arrivals;
    place_waiter& me = g_place_waiters[arrival];
    me.client = peer;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!me.bumped && !(got = in_turn(arrival)) && !(g_stop && *g_stop) && std::chrono::steady_clock::now() < until) {
      const bool needy = !may(peer, mine) && mine.first == 0;
      if (needy != me.needy) receivers.wait_for_place(peer, me.needy = needy);
      g_peers_left.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (me.needy) receivers.wait_for_place(peer, false);
    g_place_waiters.erase(arrival);
    // The next in turn may be another, now that this one has left.
    g_peers_left.notify_all();
  } else if (!got) {
    // No room to wait: taken only if a place is there.
    got = may(peer, mine);
  }
  held = holds(peer);
  if (!got) return false;
  ++g_peers[peer];
  ++g_peers_taken;
  return true;
}

}  // namespace

namespace {

void peer_left(const std::string& peer) {
  {
    std::lock_guard lock(g_peers_lock);
    auto it = g_peers.find(peer);
    if (it == g_peers.end()) return;
    --g_peers_taken;
    if (--it->second <= 0) g_peers.erase(it);
  }
  g_peers_left.notify_all();
}

}  // namespace

int LpdResumeStoredJobs(const std::atomic<bool>* stop) {
  return resume_stored_jobs(stored_job_folders(work_folders()), stop, [](stored_job& j) { start_job(j); });
}

void LpdServe(const std::atomic<bool>& stop, std::atomic<bool>& capture, std::atomic<bool>* interactive,
              const std::atomic<bool>* paused) {
  g_stop = &stop;
  lpd_limits limits = LpdLimitsFromService();
  LpdFitDescriptors(limits);
  // Beside the services file, where no job reaches.
  load_owners(ServicesFile.substr(0, ServicesFile.rfind('/') + 1) + "ztlpd-" + CurrentService.Name + ".owners");
  const std::vector<std::string> bases = work_folders();
  for (const std::string& base : bases) LpdPrepareWorkFiles(base);
  // Jobs taken before the last stop are printed while new ones come in;
  // known before the first connection, for a client that sends one again.
  const auto stored = stored_job_folders(bases);
  load_stored_job_records(stored);
  {
    std::lock_guard guard(g_jobs_lock);
    g_jobs = std::make_shared<job_gate>(limits.max_jobs, ClientJobShare(limits.max_jobs));
  }
  WriteLog("At most " + std::to_string(limits.max_jobs) + " jobs run at once, " +
           std::to_string(ClientJobShare(limits.max_jobs)) + " of one client");
  SayReceivedJobMemoryBound();
  std::thread resume([&stop, &stored] { resume_stored_jobs(stored, &stop, [](stored_job& j) { start_job(j); }); });
  {
    // The threads hold the pool for as long as they run.
    const auto pool = std::make_shared<acceptor_pool>(limits, capture, interactive, paused);
    pool->start(2);
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Jobs waiting for their turn, and those acknowledged from now on, stay
    // stored for the next start; those running are seen to their end.
    if (const auto gate = jobs_gate()) {
      if (gate->waiting() > 0)
        WriteLog(std::to_string(gate->waiting()) + " jobs waiting for their turn stay stored; they are printed at the next start");
      gate->close();
    }
    pool->drain(std::chrono::milliseconds(3000));
  }
  resume.join();
  LpdDropSpareWorkFiles();
}

void LpdCloseSocket() {
  if (g_listener >= 0) ::close(g_listener);
  g_listener = -1;
  // Connections still in a transfer get a moment to finish theirs.
  for (int i = 0; i < 60 && g_connections.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A job being handed on is seen to its end (its program waited for, at
  // most 15 s from its start or the stop, then ended): ended half-way, its
  // program would go on printing it while the next start printed it again.
  const auto gate = jobs_gate();
  for (int i = 0; i < 600 && (g_jobs_in_hand.load() > 0 || (gate && gate->running() > 0)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace tessara::services
