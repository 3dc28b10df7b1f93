#include "engine/shell/received_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "engine/shell/config.h"
#include "engine/shell/event_log.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/ini_file.h"
#include "engine/shell/job_params.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/spawn.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/unique_fd.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/files/output_file.h"
#include "platform/loader/lazy_library.h"
#include "platform/process/child.h"

namespace tessara::shell {

namespace fs = std::filesystem;

namespace {

// What the helper answers: a job started (its process number, or minus
// the errno of a failed fork), or a job ended (its wait status).
struct reply {
  std::int32_t kind;
  std::int32_t value;
};
constexpr std::int32_t kStarted = 1, kEnded = 2;
constexpr char kRunJob = 'J', kRunInteractive = 'I', kRunProgram = 'S';
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

void send_reply(int fd, std::int32_t kind, std::int32_t value) {
  const reply r{kind, value};
  while (::send(fd, &r, sizeof r, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// A connection or listening socket of the service is not the job's: a
// client's connection closes when the service is done with it.
void close_sockets_but(int keep) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return;
  const int own = ::dirfd(fds);
  while (dirent* e = ::readdir(fds)) {
    const int fd = std::atoi(e->d_name);
    struct stat st{};
    if (fd > 2 && fd != own && fd != keep && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) ::close(fd);
  }
  ::closedir(fds);
}

// Messages between the service and the helper, and between the helper and
// a job's process: a job (what to do and its work file), with the client's
// connection attached when the job keeps it; and back from a job's
// process, its exit code and the naming state it ended with.
constexpr std::size_t kMostMessage = 80 * 1024;

bool send_with_fd(int fd, const std::string& message, int attached) {
  iovec io{const_cast<char*>(message.data()), message.size()};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (attached >= 0) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &attached, sizeof(int));
  }
  ssize_t n;
  while ((n = ::sendmsg(fd, &m, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(message.size());
}

// One message (empty when the other end is gone), and the descriptor that
// came with it in `attached` (-1 when none).
std::string receive_with_fd(int fd, int& attached) {
  attached = -1;
  // One for the process, kept: a new one each time would be fresh memory
  // to map in each time.
  static const std::unique_ptr<char[]> buf(new char[kMostMessage]);
  iovec io{buf.get(), kMostMessage};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); n >= 0 && c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&attached, CMSG_DATA(c), sizeof(int));
  return std::string(buf.get(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The naming state a job goes on from, as lines: "N" name and number (where
// a numbered name's search goes on), "S" folder (already swept of dead
// runs' temporaries).
std::string naming_state() {
  std::string text;
  auto add = [&](const std::string& line) {
    if (text.size() + line.size() < 60000) text += line;
  };
  for (const auto& [name, number] : NumberSearchStarts())
    if (name.find_first_of("\t\n") == std::string::npos) add("N\t" + name + "\t" + std::to_string(number) + "\n");
  for (const std::string& folder : files::swept_folders())
    if (folder.find('\n') == std::string::npos) add("S\t" + folder + "\n");
  return text;
}

void take_naming_state(const std::string& text) {
  for (const std::string& line : split_lines(text)) {
    if (line.size() < 2 || line[1] != '\t') continue;
    const std::string rest = line.substr(2);
    if (line[0] == 'S') {
      files::note_folder_swept(rest);
      continue;
    }
    const std::size_t tab = rest.rfind('\t');
    int number = 0;
    if (line[0] != 'N' || tab == std::string::npos) continue;
    auto r = std::from_chars(rest.data() + tab + 1, rest.data() + rest.size(), number);
    if (r.ec == std::errc()) SetNumberSearchStart(rest.substr(0, tab), number);
  }
}

int job_connection = -1;
bool job_interactive = false;

// A job's process: it runs the job (or starts the service's program on it),
// says how it ended on `fd`, and is gone.
[[noreturn]] void job_process(int fd, const std::string& message, int connection, const std::string& print_tos,
                              const std::function<bool()>& run, const std::vector<std::string>& program,
                              const struct sigaction* ending, std::uint64_t memory_bound) {
  // Its own process group, so that a job past its time is ended with
  // whatever it started.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Its share of the machine's memory, for whatever it runs or starts.
  process::BoundAddressSpace(memory_bound);
  RemoveUnfinishedOutputsOnCrash();
  const std::string work = message.substr(1);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &ending[i], nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The job's mark goes with whatever this process starts: the service's
  // program, or what the job's run starts in turn.
  static received_job_environment marked(CurrentService.Name, ServiceOutputFolder());
  environ = marked.get();
  if (message[0] == kRunProgram) {
    // Also on the job's file, for a program that clears the environment;
    // a file that cannot carry it is not handed to a program at all.
    if (const std::string why = MarkReceivedFile(work, ServiceJobMark()); !why.empty()) {
      WriteLog("Received job " + work + " not handed to its program: " + why);
      std::fflush(nullptr);
      ::_exit(exit_print_failed);
    }
    std::vector<std::string> args;
    for (std::string word : program) {
      for (std::size_t at = word.find("%1"); at != std::string::npos; at = word.find("%1", at + work.size()))
        word.replace(at, 2, work);
      args.push_back(std::move(word));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  CurrentProfile.profile.listen = false;
  CurrentProfile.profile.despool = false;
  // The work file is the service's to remove or keep.
  CurrentProfile.profile.delete_ = false;
  CurrentProfile.profile.renamefile = false;
  FileNamesEx = work;
  PrintToNames = print_tos;
  CommandParameters.from_outside = true;
  set_exit_code(exit_done);
  job_connection = connection;
  job_interactive = message[0] == kRunInteractive;
  // What the service set to remove at its exit is the service's; what the
  // job makes for itself (fonts, folders) goes when it ends, here.
  ForgetRemovalsAtExit();
  bool ok = false;
  try {
    ok = run();
  } catch (const std::exception& e) {
    // The job ends here, whatever it threw: never in the service's code.
    if (!FailJobPastMemoryBound(work)) {
      set_exit_code(exit_unhandled_error);
      WriteLog(std::string("Unknown application exception: ") + e.what());
    }
    // What it was writing is abandoned.
    files::remove_unfinished_outputs();
  }
  // Memory that ran out on the way fails the job with that reason, also
  // where a step carried on without what it could not have.
  if (FailJobPastMemoryBound(work)) ok = false;
  std::fflush(nullptr);
  RemoveFilesOfThisRun();
  // The client learns that its job is done.
  if (connection >= 0) ::close(connection);
  job_connection = -1;
  // Said before the process is gone: taking down its memory is no part of
  // the job, and the next one need not wait for it.
  const std::int32_t code = ok ? exit_done : exit_print_failed;
  std::string reply(reinterpret_cast<const char*>(&code), sizeof code);
  reply += naming_state();
  send_with_fd(fd, reply, -1);
  ::_exit(code);
}

// The helper: one job at a time, as the service asks, until the service
// closes its end or goes.  Each job's process is forked when the job comes
// (a process forked ahead to wait costs more: its memory is then shared
// across processors for longer), and tells the helper when it is done, so
// that taking it down is not waited for.
[[noreturn]] void helper_loop(int fd, const std::string& print_tos, const std::function<bool()>& run,
                              const std::vector<std::string>& program, const struct sigaction* ending,
                              std::uint64_t memory_bound) {
  std::vector<pid_t> finishing;
  for (;;) {
    int connection = -1;
    const std::string request = receive_with_fd(fd, connection);
    if (request.size() <= 1) {
      if (connection >= 0) ::close(connection);
      ::_exit(0);
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      if (connection >= 0) ::close(connection);
      send_reply(fd, kStarted, -errno);
      continue;
    }
    std::string message(1, !program.empty() ? kRunProgram : request[0] == kRunInteractive ? kRunInteractive : kRunJob);
    message.append(request, 1);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pair[0]);
      ::close(fd);
      job_process(pair[1], message, connection, print_tos, run, program, ending, memory_bound);
    }
    const int fork_error = errno;
    ::close(pair[1]);
    if (connection >= 0) ::close(connection);
    if (child < 0) {
      ::close(pair[0]);
      send_reply(fd, kStarted, -fork_error);
      continue;
    }
    send_reply(fd, kStarted, child);
    int status = 0;
    int ignored = -1;
    const std::string said = receive_with_fd(pair[0], ignored);
    if (ignored >= 0) ::close(ignored);
    ::close(pair[0]);
    if (said.size() >= sizeof(std::int32_t)) {
      std::int32_t code = 0;
      std::memcpy(&code, said.data(), sizeof code);
      status = (code & 0xff) << 8;  // as the wait status of that exit
      take_naming_state(said.substr(sizeof code));
      finishing.push_back(child);
    } else {
      // Ended without a word: killed, or crashed.
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // Job processes that said they were done and have since gone.
    std::erase_if(finishing, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    send_reply(fd, kEnded, status);
  }
}

volatile std::sig_atomic_t stop_asked = 0;
extern "C" void on_service_stop(int) { stop_asked = 1; }

}  // namespace

int ReceivedJobConnection() { return job_connection; }
bool ReceivedJobInteractive() { return job_interactive; }

feeder_requests::feeder_requests() {
  const char* text = std::getenv("TESSARA_FEEDER_CONTROL");
  if (!text) return;
  int fd = -1;
  const std::string_view value(text);
  auto r = std::from_chars(value.data(), value.data() + value.size(), fd);
  ::unsetenv("TESSARA_FEEDER_CONTROL");
  // Only a socket: a number that names some other file is not the feeder's.
  struct stat st{};
  if (r.ec != std::errc() || fd < 3 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  fd_ = fd;
}

feeder_requests::~feeder_requests() {
  if (fd_ >= 0) ::close(fd_);
}

void feeder_requests::read() {
  if (fd_ < 0) return;
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
    for (ssize_t i = 0; i < n; ++i) {
      const bool capture = capture_, interactive = interactive_, paused = paused_;
      if (buf[i] == 'C' || buf[i] == 'c') capture_ = buf[i] == 'C';
      if (buf[i] == 'I' || buf[i] == 'i') interactive_ = buf[i] == 'I';
      if (buf[i] == 'P' || buf[i] == 'p') paused_ = buf[i] == 'P';
      if (paused_ != paused) WriteLog(paused_ ? "Debug: Paused: no new job is taken" : "Debug: Continued");
      if (capture_ && !capture) WriteLog("Debug: Capture to file asked for the next job");
      if (interactive_ && !interactive) WriteLog("Debug: Interactive run asked for the next job");
    }
  // The feeder is gone: no more requests (nor a pause).
  if (n == 0) {
    paused_ = false;
    ::close(fd_);
    fd_ = -1;
  }
}

bool feeder_requests::take(bool& asked, char answer) {
  read();
  if (!asked) return false;
  asked = false;
  if (fd_ >= 0) (void)!::send(fd_, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  return true;
}

bool received_job_starter::open(const std::string& print_tos, std::function<bool()> run, std::vector<std::string> program) {
  close();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    WriteLog(std::string("Received jobs cannot be started: ") + std::strerror(errno));
    return false;
  }
  // Each job's share of the machine's memory, said once.
  const std::uint64_t memory_bound = ReceivedJobMemoryBound();
  SayReceivedJobMemoryBound();
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t helper = ::fork();
  if (helper < 0) {
    WriteLog(std::string("Received jobs cannot be started: ") + std::strerror(errno));
    ::close(pair[0]);
    ::close(pair[1]);
    return false;
  }
  if (helper == 0) {
    ::close(pair[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    // The jobs get the ending signals as the service had them; the helper
    // itself ends only when the service closes its end or goes.
    struct sigaction ending[std::size(kEndingSignals)]{};
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], nullptr, &ending[i]);
      std::signal(kEndingSignals[i], SIG_IGN);
    }
    close_sockets_but(pair[1]);
    // Found out once here rather than in every job: the umask, and the
    // boot's id that marks the engine's own files.
    files::process_umask();
    (void)files::process_mark(kTempMark);
    helper_loop(pair[1], print_tos, run, program, ending, memory_bound);
  }
  ::close(pair[1]);
  fd_ = pair[0];
  helper_ = helper;
  lost_ = false;
  return true;
}

void received_job_starter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (helper_ > 0) {
    int status = 0;
    // It ends as soon as it sees its end closed, unless a job is in hand.
    for (int i = 0; i < 200 && ::waitpid(helper_, &status, WNOHANG) == 0; ++i) ::usleep(5000);
    if (::waitpid(helper_, &status, WNOHANG) == 0) {
      ::kill(helper_, SIGKILL);
      ::waitpid(helper_, &status, 0);
    }
  }
  helper_ = -1;
  pid_ = -1;
}

void received_job_starter::note_lost() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!std::exchange(lost_, true)) WriteLog("The starter of received jobs ended");
}

bool received_job_starter::lost() {
  if (fd_ >= 0 && pid_ <= 0) {
    pollfd p{fd_, POLLIN, 0};
    char c;
    // Nothing is said while no job is in hand but the end of the helper
    // (or a late word about a start given up on, dropped).
    if (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) note_lost();
    }
  }
  return lost_;
}

bool received_job_starter::read_reply(int& kind, int& value, int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  if (rc == 0) return false;
  reply r{};
  ssize_t n;
  while ((n = ::recv(fd_, &r, sizeof r, 0)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof r)) {
    note_lost();
    kind = kEnded;
    value = SIGKILL;  // a wait status: ended by a signal
    return true;
  }
  kind = r.kind;
  value = r.value;
  return true;
}

bool received_job_starter::start(const std::string& work, std::chrono::seconds limit, int connection, bool interactive) {
  if (fd_ < 0 || pid_ > 0) return false;
  std::string message(1, interactive ? kRunInteractive : kRunJob);
  message += work;
  if (message.size() > 16000 || work.find('\0') != std::string::npos) {
    WriteLog("Received job " + work + " could not be started: name too long");
    return false;
  }
  if (!send_with_fd(fd_, message, connection)) {
    const int error = errno;
    if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
      note_lost();
      return false;
    }
    WriteLog("Received job " + work + " could not be started: " + std::strerror(error));
    return false;
  }
  int kind = 0, value = 0;
  if (!read_reply(kind, value, 30000) || kind != kStarted || value <= 0) {
    if (lost_) return false;
    WriteLog("Received job " + work + " could not be started" + (value < 0 ? std::string(": ") + std::strerror(-value) : std::string()));
    return false;
  }
  pid_ = value;
  work_ = work;
  killed_ = hard_killed_ = false;
  has_deadline_ = limit.count() > 0;
  deadline_ = std::chrono::steady_clock::now() + limit;
  return true;
}

bool received_job_starter::ended(int& wait_status) {
  if (pid_ <= 0) return false;
  if (fd_ >= 0) {
    int kind = 0, value = 0;
    if (read_reply(kind, value, 0)) {
      if (kind != kEnded) return false;
      wait_status = value;
      pid_ = -1;
      return true;
    }
  } else {
    wait_status = SIGKILL;
    pid_ = -1;
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (has_deadline_ && !killed_ && now >= deadline_) {
    // Asked first, so that the engine takes its temporaries and the
    // programs it started (Ghostscript) with it; killed after a grace.
    WriteLog("Received job " + work_ + " ran past its time limit and was ended");
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    killed_ = true;
    deadline_ = now + kEndGrace;
  } else if (killed_ && !hard_killed_ && now >= deadline_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    hard_killed_ = true;
  }
  return false;
}

bool received_job_starter::wait(int& wait_status, std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  for (;;) {
    if (ended(wait_status)) return true;
    if (pid_ <= 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    ::poll(&p, fd_ >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left, 100)));
  }
}

namespace {

// Moves a file into the folder under its own name, or a free numbered one;
// the name it has there, empty when it could not be moved.
std::string move_into(const std::string& work, const std::string& folder) {
  return files::move_to_free_name(work, folder + fs::path(work).filename().string());
}

}  // namespace

namespace {

// Printed work files are kept, emptied, under hidden names in their spool
// and taken again by the next receipts there.  Creating a file where many
// were just removed is slow on some file systems (the new file's number is
// looked for past every one freed in the last seconds), and a steady flow
// of small jobs would otherwise free one a job.
struct spool_husks {
  std::mutex lock;
  // By the folders where receipts take them: only those keep any.
  std::map<std::string, std::vector<std::string>> free;
  unsigned long next = 0;
};

spool_husks& husks() {
  static spool_husks h;
  return h;
}

constexpr std::size_t kMostHusks = 32;

std::string folder_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Removes a printed work file, or keeps it as a husk for the next receipt.
void put_away(const std::string& work) {
  spool_husks& h = husks();
  const std::string folder = folder_part(work);
  std::lock_guard hold(h.lock);
  const auto free = h.free.find(folder);
  if (free != h.free.end() && free->second.size() < kMostHusks && ::truncate(work.c_str(), 0) == 0) {
    // Marked as this process's, so that a later start removes it only
    // once this process is gone.
    char number[8];
    std::snprintf(number, sizeof number, "%06lu", h.next++ % 1000000);
    const std::string husk = folder + ".zthusk" + files::process_mark(kTempMark) + number;
    if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, husk.c_str(), RENAME_NOREPLACE) == 0) {
      free->second.push_back(husk);
      return;
    }
  }
  ::unlink(work.c_str());
}

}  // namespace

int OpenSpoolFile(const std::string& folder, std::string& partial) {
  spool_husks& h = husks();
  {
    std::lock_guard hold(h.lock);
    auto& free = h.free[folder];
    while (!free.empty()) {
      std::string husk = std::move(free.back());
      free.pop_back();
      const int fd = ::open(husk.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) {
        partial = std::move(husk);
        return fd;
      }
    }
  }
  // Marked as this process's: another run of the service sharing the spool
  // removes it only once this process is gone.
  partial = folder + ".ztlisten" + files::process_mark(kTempMark) + "XXXXXX";
  return ::mkostemp(partial.data(), O_CLOEXEC);
}

bool FinishReceivedJob(const std::string& work, int wait_status, const std::string& retain_into) {
  RemoveReceivedJobMarker(work);
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) {
    std::string why;
    if (retain_into.empty()) {
      put_away(work);
    } else if (std::string kept = KeepReceivedFile(work, retain_into + fs::path(work).filename().string(),
                                                   ServiceJobMark(), why);
               !kept.empty()) {
      WriteLog("Debug: Work file retained as " + kept);
    } else if (is_file(work) && !MarkReceivedFile(work, ServiceJobMark()).empty()) {
      // Never among the owner's files unmarked.
      KeepFailedJob(work, "printed, but not retained in " + retain_into + ": " + why);
    } else {
      // Left in the spool it would print again at the next start.
      WriteLog("Work file " + work + " could not be retained in " + retain_into + ": " + why);
      ::unlink(work.c_str());
    }
    return true;
  }
  const std::string why = WIFEXITED(wait_status) ? "exit code " + std::to_string(WEXITSTATUS(wait_status))
                                                 : std::string("ended by signal ") + std::to_string(WTERMSIG(wait_status));
  KeepFailedJob(work, why);
  return false;
}

std::string FailedJobsFolder() {
  const std::string state = ServiceStateFolder();
  return (state.empty() ? TempFolder + (TempFolder.ends_with('/') ? "" : "/") : state) + "failed/";
}

namespace {

// Jobs an older version left in its spool in the work folder (or the
// user's data folder) are moved into the spool of the state folder, to be
// printed in turn: unless a live run still serves that old spool.
void take_old_spool(const std::string& old, const std::string& spool) {
  const int fd = ::open(old.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    int moved = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(old, ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name[0] == '.' || !e.is_regular_file(ec) || e.is_symlink(ec)) continue;
      // Kept as it was (times and all), so the order of the jobs holds.
      if (!files::move_to_free_name(e.path().string(), spool + name).empty()) ++moved;
    }
    if (moved > 0) WriteLog("Received jobs moved from " + old + " to " + spool + ": " + std::to_string(moved));
  }
  ::close(fd);
  ::rmdir(old.c_str());
}

}  // namespace

std::string ReceivedJobsSpool(const std::string& fallback, const std::string& base_folder) {
  std::string key = CurrentService.Name.empty() ? fallback : CurrentService.Name;
  for (char& c : key)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  if (key.empty() || key == "." || key == "..") key = "_" + key;
  const std::string state = ServiceStateFolder(fallback);
  if (state.empty()) {
    WriteLog("Unable to create the spool folder: the user has no home folder");
    return {};
  }
  const std::string spool = state + "spool/";
  if (::mkdir(spool.c_str(), 0700) != 0 && errno != EEXIST) {
    WriteLog("Unable to create the spool folder " + spool + ": " + std::strerror(errno));
    return {};
  }
  std::string old = base_folder.empty() ? ServiceWorkFolder(UserDataFolder) : base_folder;
  if (!old.empty() && old.back() != '/') old += '/';
  if (!old.empty()) take_old_spool(old + "spool/" + key + "/", spool);
  return spool;
}

namespace {

// Every run that serves a spool holds it (a shared lock on the folder, kept
// for as long as the run lives and gone with it however it ends).  Whether
// no other live run held it when this one came.
bool alone_in_spool(const std::string& spool) {
  const int fd = ::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  // Shared from now on, beside the runs that come later; kept open.
  for (int i = 0; i < 100 && ::flock(fd, LOCK_SH | LOCK_NB) != 0; ++i) ::usleep(10000);
  return alone;
}

// A run's queue folder is made under a name no look takes (".new-"), locked,
// and only then named ".run-": a queue without its lock is one whose run
// is gone.
constexpr char kNewQueue[] = ".new-", kRunQueue[] = ".run-";
// The note of the job in hand in a queue: a link to its name.
constexpr char kInHand[] = ".inhand";
// A ".new-" folder whose run died before naming it is removed once this old.
constexpr int kNewQueueAgeSeconds = 60;

long long mtime_ns(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Removes an unlocked queue folder's hidden files (half-received receipts,
// emptied work files, the note of the job in hand) and the folder itself
// when nothing else is left.
void remove_queue_folder(const std::string& folder) {
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] == '.' && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        ::unlinkat(::dirfd(dir), e->d_name, 0);
    ::closedir(dir);
  }
  ::rmdir(folder.c_str());
}

}  // namespace

spool_queue::~spool_queue() {
  if (lock_ < 0) return;
  // Still locked: nobody else is in it.
  bool holds_jobs = false;
  if (DIR* dir = ::opendir(folder_.c_str())) {
    while (dirent* e = ::readdir(dir)) holds_jobs = holds_jobs || e->d_name[0] != '.';
    ::closedir(dir);
  }
  if (!holds_jobs) remove_queue_folder(folder_);
  ::close(lock_);
}

bool spool_queue::open(const std::string& spool) {
  spool_ = spool;
  alone_ = alone_in_spool(spool);
  std::string made = spool + kNewQueue + "XXXXXX";
  if (!::mkdtemp(made.data())) {
    WriteLog("Unable to create a queue folder in " + spool + ": " + std::strerror(errno));
    return false;
  }
  lock_ = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string named = spool + kRunQueue + made.substr(made.size() - 6);
  if (lock_ < 0 || ::flock(lock_, LOCK_EX | LOCK_NB) != 0 || ::rename(made.c_str(), named.c_str()) != 0) {
    WriteLog("Unable to create a queue folder in " + spool + ": " + std::strerror(errno));
    if (lock_ >= 0) ::close(std::exchange(lock_, -1));
    ::rmdir(made.c_str());
    return false;
  }
  folder_ = named + "/";
  return true;
}

void spool_queue::in_hand(const std::string& work) {
  const std::string note = folder_ + kInHand;
  ::unlink(note.c_str());
  if (!work.empty()) (void)!::symlink(fs::path(work).filename().c_str(), note.c_str());
}

void spool_queue::take_queue_of(const std::string& name, std::vector<std::pair<long long, std::string>>& jobs) {
  const std::string folder = spool_ + name + "/";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Its run's lock, or that of another run taking it over now: a live
  // run's queue, left alone.
  struct stat locked{}, named{};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &locked) != 0 || ::lstat(folder.c_str(), &named) != 0 ||
      locked.st_ino != named.st_ino || locked.st_dev != named.st_dev) {
    ::close(fd);
    return;
  }
  char in_hand[256] = {};
  (void)!::readlinkat(fd, kInHand, in_hand, sizeof in_hand - 1);
  std::size_t taken = 0;
  if (DIR* dir = ::fdopendir(::dup(fd))) {
    while (dirent* e = ::readdir(dir)) {
      struct stat st{};
      if (e->d_name[0] == '.' || ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      const std::string own = files::move_to_free_name(folder + e->d_name, folder_ + e->d_name);
      if (own.empty()) {
        WriteLog("Received job " + folder + e->d_name + " could not be taken over: " + std::strerror(errno));
        continue;
      }
      if (in_hand == std::string_view(e->d_name))
        WriteLog("Received job " + own + " was in hand when its run ended: printed again, it may print twice");
      jobs.emplace_back(mtime_ns(st), own);
      ++taken;
    }
    ::closedir(dir);
  }
  remove_queue_folder(folder);
  ::close(fd);
  if (taken > 0) WriteLog("Received jobs of a run of the service that is gone: " + std::to_string(taken) + " taken over from " + folder);
}

std::vector<std::string> spool_queue::take_orphans() {
  const bool first = !std::exchange(looked_, true);
  std::vector<std::pair<long long, std::string>> jobs;
  std::vector<std::string> queues;
  bool others_live = false;
  DIR* dir = ::opendir(spool_.c_str());
  if (!dir) return {};
  const std::string own = fs::path(folder_).parent_path().filename().string();
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == own) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (name.starts_with(kRunQueue)) queues.push_back(name);
      // Never named by its run: taken over (empty) once surely given up.
      if (name.starts_with(kNewQueue) && std::time(nullptr) - st.st_mtime >= kNewQueueAgeSeconds) queues.push_back(name);
      continue;
    }
    if (!first || !S_ISREG(st.st_mode)) continue;
    if (name[0] == '.') {
      // An older version's half-received receipt or emptied work file, left
      // loose in the spool: a live run's only while its process lives.
      if (files::is_leftover(name, st, 0) ||
          (name.find(kTempMark) == std::string::npos &&
           (name.starts_with(".ztlisten") || name.starts_with(".zthusk") || name.starts_with(".despool"))))
        ::unlinkat(::dirfd(dir), name.c_str(), 0);
      continue;
    }
    // Loose jobs are an older version's queue: its run's own while it lives.
    if (!alone_) continue;
    if (std::string taken = files::move_to_free_name(spool_ + name, folder_ + name); !taken.empty())
      jobs.emplace_back(mtime_ns(st), std::move(taken));
  }
  ::closedir(dir);
  for (const std::string& name : queues) {
    const std::size_t before = jobs.size();
    take_queue_of(name, jobs);
    // Still there: the queue of a live run.
    if (jobs.size() == before && first && fs::exists(spool_ + name)) others_live = true;
  }
  if (first && (others_live || !alone_))
    WriteLog("Received jobs waiting in " + spool_ + " belong to another run of the service, which prints them");
  std::sort(jobs.begin(), jobs.end());
  std::vector<std::string> out;
  for (auto& j : jobs) out.push_back(std::move(j.second));
  return out;
}

std::chrono::seconds ReceivedJobTimeLimit() {
  long long seconds = 600;
  if (!CurrentService.Name.empty()) {
    const IniFile ini = IniFile::load(ServicesFile);
    if (auto v = ini.value(CurrentService.Name, "JobTimeLimit"))
      if (auto n = parse_integer(*v); n && *n >= 0) seconds = *n;
  }
  return std::chrono::seconds(seconds);
}

namespace {

// MaxJobs of the service; a value that is no count is said when `say`.
int max_jobs_of(const std::string& service, bool say) {
  const std::string& name = service.empty() ? CurrentService.Name : service;
  long long jobs = 0;
  if (!name.empty()) {
    const IniFile ini = IniFile::load(ServicesFile);
    if (auto v = ini.value(name, "MaxJobs")) {
      const auto n = parse_integer(*v);
      if (n && *n >= 0) jobs = std::min<long long>(*n, 4096);
      // A value that is no count, or past the most, is said: a typing slip
      // must not quietly stand for another bound.
      if (say && (!n || *n < 0 || *n > 4096)) {
        const long long used = jobs != 0 ? jobs : std::max(1u, std::thread::hardware_concurrency());
        WriteLog("MaxJobs=" + *v + " is not a number of jobs from 0 to 4096: " + std::to_string(used) + " are used");
      }
    }
  }
  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(jobs);
}

// JobMemoryLimit of the service in MiB, when it names a sound one.
std::optional<long long> memory_limit_of(const std::string& service, std::string* unsound = nullptr) {
  const std::string& name = service.empty() ? CurrentService.Name : service;
  if (name.empty()) return std::nullopt;
  const IniFile ini = IniFile::load(ServicesFile);
  const auto v = ini.value(name, "JobMemoryLimit");
  if (!v) return std::nullopt;
  const auto n = parse_integer(*v);
  // Past a pebibyte is no bound a machine has.
  if (n && *n >= 0 && *n <= (1LL << 30)) return *n;
  if (unsound) *unsound = *v;
  return std::nullopt;
}

std::atomic<bool> memory_ran_out{false};

void on_failed_allocation() {
  memory_ran_out = true;
  throw std::bad_alloc();
}

// A failed allocation where nothing may throw (a destructor, a noexcept
// function) ends the process: a received job under its bound still ends
// with its reason.
std::terminate_handler earlier_terminate = nullptr;
[[noreturn]] void on_terminate() {
  if (FailJobPastMemoryBound(FileName.empty() ? std::string("The job") : FileName)) {
    std::fflush(nullptr);
    ::_exit(current_exit_code());
  }
  if (earlier_terminate) earlier_terminate();
  std::abort();
}

}  // namespace

int ServiceMaxJobs(const std::string& service) { return max_jobs_of(service, true); }

std::uint64_t MachineMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? std::uint64_t(pages) * std::uint64_t(size) : 0;
}

// AddressSanitizer's programs reserve terabytes of address space at their
// start: the engine of such a build could not start under any bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceBound = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSpaceBound = false;
#else
constexpr bool kAddressSpaceBound = true;
#endif
#else
constexpr bool kAddressSpaceBound = true;
#endif

// The least a job is given: the engine's own libraries (fonts, bar codes,
// cryptography), loaded as a job needs them, and an ordinary job of any
// kind fit in it; less would fail honest jobs on the way.
constexpr std::uint64_t kLeastJobMemory = std::uint64_t(256) << 20;

std::uint64_t ReceivedJobMemoryBound(const std::string& service) {
  if (!kAddressSpaceBound) return 0;
  std::uint64_t bound = 0;
  if (const auto mib = memory_limit_of(service)) {
    if (*mib == 0) return 0;
    bound = std::uint64_t(*mib) << 20;
  } else {
    bound = MachineMemoryBytes() / 2 / std::uint64_t(max_jobs_of(service, false));
  }
  return std::max(bound, kLeastJobMemory);
}

std::string ReceivedJobMemoryText(std::uint64_t bound) {
  if (bound == 0)
    return kAddressSpaceBound ? "The memory of a received job is not bounded (JobMemoryLimit=0)"
                              : "The memory of a received job is not bounded in a build with AddressSanitizer";
  return "A received job may take " + std::to_string(bound >> 20) + " MiB of memory";
}

void SayReceivedJobMemoryBound(const std::string& service) {
  std::string unsound;
  if (!memory_limit_of(service, &unsound) && !unsound.empty())
    WriteLog("JobMemoryLimit=" + unsound + " is not a number of MiB: half the machine's memory over MaxJobs is used");
  else if (const auto mib = memory_limit_of(service); mib && *mib != 0 && (std::uint64_t(*mib) << 20) < kLeastJobMemory)
    WriteLog("JobMemoryLimit=" + std::to_string(*mib) + " is less than a job needs: " +
             std::to_string(kLeastJobMemory >> 20) + " MiB are used");
  WriteLog(ReceivedJobMemoryText(ReceivedJobMemoryBound(service)));
}

namespace {

// A library loaded while a bound is in force that cannot be mapped ran out
// of the job's memory as an allocation would; one that is not there at all
// is only missing.
void on_failed_library_load(const char* reason) {
  if (std::strstr(reason, "No such file or directory")) return;
  rlimit bound{};
  if (::getrlimit(RLIMIT_AS, &bound) != 0 || bound.rlim_cur == RLIM_INFINITY) return;
  memory_ran_out = true;
}

}  // namespace

namespace {

// A bounded job's process that crashes (a library that met its bound where
// it could not say so) leaves none of its outputs half written, nor the
// names it claimed for them; then it ends by the signal as it would have.
void on_crash(int sig) {
  files::remove_unfinished_outputs();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void RemoveUnfinishedOutputsOnCrash() {
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) {
    struct sigaction sa{};
    sa.sa_handler = on_crash;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(sig, &sa, nullptr);
  }
}

void NoteFailedAllocations() {
  loader::SetLoadFailureObserver(on_failed_library_load);
  std::set_new_handler(on_failed_allocation);
  if (std::get_terminate() != on_terminate) earlier_terminate = std::set_terminate(on_terminate);
}

void NoteMemoryRanOut() noexcept { memory_ran_out = true; }
bool MemoryRanOut() { return memory_ran_out; }

bool FailJobPastMemoryBound(const std::string& what) {
  if (!memory_ran_out || !CommandParameters.from_outside) return false;
  // Only a bounded job's: one the machine itself ran short for is no
  // stranger's overreach.
  rlimit bound{};
  if (::getrlimit(RLIMIT_AS, &bound) != 0 || bound.rlim_cur == RLIM_INFINITY) return false;
  // Said once.
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return true;
  const std::string reason = what + " needs more memory than a received job may take";
  WriteLog(reason);
  LogJobResult(reason, false);
  set_exit_code(exit_print_failed);
  set_failure_reason(reason);
  return true;
}

void job_gate::submit(const std::string& client, std::function<void()> job) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    int& held = held_[client];
    if (running_ >= static_cast<std::size_t>(places_) || held >= share_) {
      if (held == 0) held_.erase(client);
      waiting_.push_back({client, std::move(job)});
      return;
    }
    ++held;
    ++running_;
  }
  try {
    std::thread([self = shared_from_this(), client, job]() mutable { self->work(std::move(client), std::move(job)); })
        .detach();
  } catch (const std::system_error&) {
    work(client, std::move(job));
  }
}

void job_gate::work(std::string client, std::function<void()> job) {
  for (;;) {
    try {
      job();
    } catch (const std::exception& e) {
      // Its place is given back whatever became of it.
      WriteLog(std::string("A job of the service ended with an error: ") + e.what());
    }
    std::lock_guard guard(lock_);
    if (auto at = held_.find(client); at != held_.end() && --at->second <= 0) held_.erase(at);
    --running_;
    if (!take_next(client, job)) return;
  }
}

bool job_gate::take_next(std::string& client, std::function<void()>& job) {
  if (closed_ || running_ >= static_cast<std::size_t>(places_)) return false;
  auto holds = [&](const std::string& who) {
    const auto at = held_.find(who);
    return at == held_.end() ? 0 : at->second;
  };
  auto next = waiting_.end();
  for (auto at = waiting_.begin(); at != waiting_.end(); ++at)
    if (holds(at->client) < share_ && (next == waiting_.end() || holds(at->client) < holds(next->client))) next = at;
  if (next == waiting_.end()) return false;
  client = std::move(next->client);
  job = std::move(next->job);
  waiting_.erase(next);
  ++held_[client];
  ++running_;
  return true;
}

void job_gate::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  waiting_.clear();
}

std::size_t job_gate::running() const {
  std::lock_guard guard(lock_);
  return running_;
}

std::size_t job_gate::waiting() const {
  std::lock_guard guard(lock_);
  return waiting_.size();
}

std::vector<std::string> ServiceSpawnProgram(const std::string& feeder) {
  const std::string& text = CurrentService.Spawn;
  if (text.find_first_not_of(" \t") == std::string::npos) return {};
  if (to_lower(text).find(to_lower(feeder)) != std::string::npos) return {};
  return SplitCommandLine(text);
}

void CatchServiceStop() {
  stop_asked = 0;
  for (int sig : kEndingSignals) {
    struct sigaction old{};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // ignored by our starter
    struct sigaction sa{};
    sa.sa_handler = on_service_stop;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

bool ServiceStopAsked() { return stop_asked != 0; }

received_job_marker ServiceJobMark() { return {ServiceOutputFolder(), CurrentService.Name}; }

std::string MarkReceivedFileFd(int fd, const received_job_marker& mark) {
  errno = 0;
  if (WriteReceivedJobMarkerFd(fd, mark)) return {};
  const int error = errno ? errno : EIO;
  return std::string("its received mark could not be written: ") +
         (mark.output_folder.empty() ? "the service has no output folder" : std::strerror(error));
}

std::string MarkReceivedFile(const std::string& path, const received_job_marker& mark) {
  // The file itself, never through a link, and never a FIFO waited on.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0)
    return std::string("its received mark could not be written: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "its received mark could not be written: not a regular file";
  return MarkReceivedFileFd(fd.get(), mark);
}

std::string KeepReceivedFile(const std::string& file, const std::string& target, const received_job_marker& mark,
                             std::string& why) {
  why = MarkReceivedFile(file, mark);
  if (!why.empty()) return {};
  std::string kept = files::move_to_free_name(file, target);
  if (kept.empty()) why = std::strerror(errno);
  return kept;
}

bool KeepFailedJob(const std::string& work, const std::string& why, const std::optional<received_job_marker>& mark) {
  const std::string folder = FailedJobsFolder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    WriteLog("Received job " + work + " failed (" + why + ") and could not be kept: " + folder + ": " +
             std::strerror(errno));
    return false;
  }
  const std::string name = fs::path(work).filename().string();
  // A failed job is printed again by its owner: as the stranger's job.
  const received_job_marker own = mark ? *mark : ServiceJobMark();
  std::string unmarked = MarkReceivedFile(work, own);
  const auto kept = [&](const std::string& target) {
    WriteLog("Received job kept in " + target + ": " + why +
             (unmarked.empty() || why.find(unmarked) != std::string::npos
                  ? std::string()
                  : " (" + unmarked + "; it is a stranger's job all the same)"));
    return true;
  };
  // Never over a job kept before.
  if (std::string target = move_into(work, folder); !target.empty()) return kept(target);
  if (errno != EXDEV) {
    WriteLog("Received job " + work + " failed (" + why + ") and could not be kept: " + std::strerror(errno));
    return false;
  }
  // Another file system: copied whole, then the work file goes.
  files::output_file out;
  int in = ::open(work.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0 && out.open(folder + name, files::collision::protect) == 0 && copy_fd(in, out.fd()) == 0;
  if (in >= 0) ::close(in);
  // The copy is marked as the file was: a copy of the service's making.
  if (ok) unmarked = MarkReceivedFileFd(out.fd(), own);
  if (ok && out.commit() == 0) {
    ::unlink(work.c_str());
    return kept(out.name());
  }
  WriteLog("Received job " + work + " failed (" + why + ") and could not be kept in " + folder);
  return false;
}

}  // namespace tessara::shell
