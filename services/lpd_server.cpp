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
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "engine/shell/config.h"
#include "engine/shell/ini_file.h"
#include "engine/shell/listen_rtns.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/services_file.h"
#include "engine/shell/services_writer.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/unique_fd.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/spool/cups_printer.h"

namespace tessara::services {

using namespace shell;

namespace {

constexpr char kAck = 0x00;
constexpr char kNak = 0x01;
constexpr std::size_t kTokenMax = 251;

int g_listener = -1;
std::atomic<int> g_connections{0};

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

// The last part of a path.
std::string file_part(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class Connection {
 public:
  Connection(int fd, bool interactive, bool capture, lpd_limits limits)
      : fd_(fd), interactive_(interactive), capture_(capture), limits_(limits) {}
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
  void process();
  std::string apply_source_name(const std::string& path, const std::string& source);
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
  char buf_[65536];
  size_t pos_ = 0, len_ = 0;
  bool ended_ = false;
  bool timed_out_ = false;

  // The job being received.
  std::string queue_;
  QueueRecord record_;
  ProfileRecord profile_;
  std::string folder_;
  jcr job_;
  std::vector<dcr> entries_;
  std::vector<dfr> files_;
  std::vector<std::string> captured_;  // files a capture stored for this job
  bool close_after_ = false;
};

int Connection::get() {
  if (pos_ < len_) return static_cast<unsigned char>(buf_[pos_++]);
  if (ended_) return -1;
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf_, sizeof buf_, 0);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return static_cast<unsigned char>(buf_[pos_++]);
    }
    if (n < 0 && errno == EINTR) continue;
    timed_out_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (timed_out_)
      WriteLog("Connection silent for " + std::to_string(limits_.timeout_ms / 1000) + " seconds, dropped");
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
  // Data files of a job that can no longer be completed would stay in the
  // work folder for good; a capture keeps what it stored.
  if (capture_ || files_.empty()) return;
  const char* why = entries_.empty() ? "without a control file" : "before its job was complete";
  const int removed = discard_received();
  WriteLog("Connection from " + peer_ + " ended " + why + ", " + std::to_string(removed) +
           " received data file(s) removed");
}

int Connection::discard_received() {
  int removed = 0;
  for (const dfr& f : files_) removed += ::unlink(f.path.c_str()) == 0;
  for (const std::string& path : captured_) removed += ::unlink(path.c_str()) == 0;
  if (removed > 0) SyncFolder(folder_);
  forget_job();
  return removed;
}

void Connection::forget_job() {
  job_ = jcr{};
  entries_.clear();
  files_.clear();
  captured_.clear();
}

void Connection::receive_subcommands() {
  int term = 0;
  if (!token(queue_, term)) return;
  if (term != '\n') return error_exit();
  send(kAck);
  record_ = ReadQueueRecord(queue_);
  profile_ = FindProfileRecord(record_.Profile.empty() || iequals(record_.Profile, "AUTO") ? std::string() : record_.Profile);
  {
    std::lock_guard lock(SharedStateLock());
    folder_ = with_slash(record_.TempDir.empty() ? TempFolder : SubstituteJobVariables(record_.TempDir));
  }
  for (;;) {
    const bool all_there = !entries_.empty() && std::all_of(entries_.begin(), entries_.end(), [&](const dcr& e) {
      return std::any_of(files_.begin(), files_.end(), [&](const dfr& f) { return f.name == e.file_name; });
    });
    if (all_there) {
      process();
      forget_job();
    }
    if (close_after_) return;
    const int sub = get();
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
      WriteLog("Debug: Control record received for cf_name: " + name + "\r\n  " + replace_all(text, "\n", "\r\n  "));
      if (!capture_) ParseLpdControlFile(text, job_, entries_);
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
      send(kAck);
      continue;
    }
    if (!receive_data(name, count, queue_)) return error_exit();
  }
}

bool Connection::store_control(const std::string& name, const std::string& text) {
  // A capture keeps the client's names; an older file of the name is replaced
  // whole, never written through a link.
  const std::string path = folder_ + name;
  std::string temp = folder_ + ".ztlpdXXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  bool ok = fd && write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
  if (fd) ok = ::close(fd.release()) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0 && SyncFolder(folder_);
  if (!ok) {
    ::unlink(temp.c_str());
    WriteLog("Debug: Failed on file " + path);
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
  // The work file is made exclusively and stays open until it is complete.
  std::string path;
  std::string temp;
  UniqueFd fd;
  if (capture_) {
    path = folder_ + name;
    temp = folder_ + ".ztlpdXXXXXX";
    fd.reset(::mkostemp(temp.data(), O_CLOEXEC));
  } else {
    // A unique name at once: a queue that keeps its files may hold many
    // thousands, more than numbered names reach and slower to search.
    path = folder_ + "ztlpdfileXXXXXX";
    fd.reset(::mkostemp(path.data(), O_CLOEXEC));
    temp = path;
  }
  if (!fd) {
    WriteLog("Unable to find a work directory anywhere, may be a restricted user");
    close_after_ = true;
    return false;
  }
  WriteLog("Debug: Writing to temp file " + temp);
  send(kAck);
  WriteLog("Receiving job " + name + " for queue " + queue + ", size " + std::to_string(count));
  auto fail = [&](const std::string& why) {
    WriteLog(why);
    fd.reset();
    ::unlink(temp.c_str());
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
    if (!write_all(fd.get(), std::string_view(buf_ + pos_, static_cast<size_t>(take))))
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
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
    return fail("Debug: Failed on workfile " + temp + ": " + std::strerror(errno));
  if (capture_ && ::rename(temp.c_str(), path.c_str()) != 0)
    return fail("Debug: Failed on capture of data file " + path + ": " + std::strerror(errno));
  if (!SyncFolder(folder_)) return fail("Debug: Failed on workfile " + path + ": the folder could not be synced");
  if (capture_) {
    captured_.push_back(path);
    WriteLog("Captured data to file " + path);
  } else {
    files_.push_back(dfr{name, path});
  }
  if (count > 0) send(kAck);
  WriteLog("Debug: Data received count " + std::to_string(written));
  return true;
}

std::string Connection::apply_source_name(const std::string& path, const std::string& source) {
  const std::string wanted = file_part(source);
  if (wanted.empty() || wanted == "." || wanted == "..") return path;
  const std::string target = path.substr(0, path.rfind('/') + 1) + wanted;
  // Whatever the collision policy, a rename never replaces a file already
  // there: the name gets a number instead.
  for (int n = 0; n <= 9999; ++n) {
    const std::string name = n == 0 ? target : NumberedFileName(target, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      SyncFolder(folder_);
      WriteLog("Debug: Renamed temp file " + path + " to passed name of " + name);
      WriteLog("Output file name is " + name);
      return name;
    }
    if (errno != EEXIST) {
      WriteLog("Unable to rename " + path + " to new name " + name + ", using oldname");
      return path;
    }
  }
  WriteLog("Unable to rename file, may be a restricted user");
  return path;
}

void Connection::process() {
  if (!job_.host.empty()) WriteLog("Debug: Requesting host is " + job_.host);
  std::string denied;
  if (!job_.user.empty()) {
    WriteLog("Debug: Requesting user is " + job_.user);
    if (!LpdCheckAccess("u" + job_.user, CurrentService.Rules)) denied = "User " + job_.user + " denied access";
  }
  for (dfr& file : files_) {
    size_t uses = static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const dcr& e) { return e.file_name == file.name; }));
    if (uses == 0) continue;
    if (!denied.empty()) {
      // Nothing of a refused job stays behind.
      WriteLog("Queue security violation: " + denied);
      ::unlink(file.path.c_str());
      continue;
    }
    size_t used = 0;
    for (const dcr& entry : entries_) {
      if (entry.file_name != file.name) continue;
      ++used;
      if (!entry.source_name.empty() && record_.RealName) file.path = apply_source_name(file.path, entry.source_name);
      if (!is_file(file.path)) {
        WriteLog("File " + file.path + " disappeared before it was processed");
        continue;
      }
      spawn_request request;
      request.queue = record_.name.empty() ? nullptr : &record_;
      request.profile = &profile_;
      request.interactive = interactive_;
      // Each print line prints; the file goes with the last of them.
      request.delete_after = used == uses;
      LpdSpawnJob(queue_, job_, file, request);
    }
  }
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
std::optional<std::vector<spool::JobInfo>> printer_jobs(const std::string& printer) {
  spool::SpoolError err;
  auto jobs = spool::list_jobs(printer, &err, true);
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
  if (long_form) line += " 0 printed out of 0 Size=" + std::to_string(j.size);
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
  const auto jobs = printer_jobs(printer);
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
                                                                              : item == j.title || item == j.user;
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
    for (const auto& item : items) {
      std::string reply;
      const bool own = queue_owner || (agent == j.user && agent != "root");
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
      } else if (own) {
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

lpd_limits LpdLimitsFromService() {
  lpd_limits l;
  const IniFile ini = IniFile::load(ServicesFile);
  auto number = [&](std::string_view key, long long fallback) {
    auto v = ini.value(CurrentService.Name, key);
    auto n = v ? parse_integer(*v) : std::nullopt;
    return n && *n >= 0 ? *n : fallback;
  };
  l.timeout_ms = static_cast<int>(std::clamp(number("ReceiveTimeout", 60), 1LL, 86400LL) * 1000);
  l.max_connections = static_cast<int>(std::clamp(number("MaxConnections", 64), 1LL, 10000LL));
  l.max_data_bytes = number("MaxJobSize", 1024) << 20;
  l.min_free_bytes = number("MinFreeSpace", 64) << 20;
  return l;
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

std::string SanitizeLpdFileName(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || std::strchr("\"/:<>\\|", c) != nullptr) c = '_';
  if (!out.empty() && out.front() == ' ') out.front() = '_';
  if (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.back() = '_';
  return out;
}

bool LpdFileNameAcceptable(std::string_view name) {
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos)
    return false;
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

void LpdServeConnection(int fd, bool interactive, bool capture, const lpd_limits& limits) {
  Connection c(fd, interactive, capture, limits);
  c.serve();
}

void LpdServe(const std::atomic<bool>& stop, std::atomic<bool>& capture, std::atomic<bool>* interactive) {
  const lpd_limits limits = LpdLimitsFromService();
  while (!stop) {
    pollfd p{g_listener, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    int client = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;  // a client gone before it was taken
    if (g_connections.load() >= limits.max_connections) {
      WriteLog("Connection from " + PeerAddress(client) + " refused: " + std::to_string(limits.max_connections) +
               " connections are open");
      char nak = kNak;
      ::send(client, &nak, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(client);
      continue;
    }
    timeval tv{limits.timeout_ms / 1000, (limits.timeout_ms % 1000) * 1000};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const bool capture_this = capture.exchange(false);
    // The Interactive box holds for one connection, captured or not.
    const bool interactive_this = interactive && interactive->exchange(false) && !capture_this;
    ++g_connections;
    try {
      std::thread([client, capture_this, interactive_this, limits] {
        LpdServeConnection(client, interactive_this, capture_this, limits);
        --g_connections;
      }).detach();
    } catch (const std::system_error&) {
      --g_connections;
      WriteLog("CreateThread failed on socket " + std::to_string(client));
      ::close(client);
    }
  }
}

void LpdCloseSocket() {
  if (g_listener >= 0) ::close(g_listener);
  g_listener = -1;
  // Connections still in a transfer get a moment to finish theirs.
  for (int i = 0; i < 60 && g_connections.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace tessara::services
