// The feeders' lock files, signals and serving loop.
#include "services/feeder.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/gui_entry.h"
#include "services/ftp_despool.h"
#include "services/lpd_server.h"
#include "services/lpd_spawn.h"

extern char** environ;

namespace tessara::services {

using namespace shell;
using namespace std::chrono_literals;

namespace {

// A service name as one file name: "/", "%" and control characters escaped.
std::string escaped_name(std::string_view service) {
  // Each escaped byte becomes '%' and two upper-case hex digits: "a/b" gives "a%2Fb", and a tab
  // gives "%09".
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : service) {
    if (c == '/' || c == '%' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

pid_t read_pid(int fd) {
  char buf[32] = {};
  // pread reads from offset 0 without moving the descriptor's offset, at most 31 bytes so that the
  // buffer stays terminated. atoi stops at the newline after the pid, and an empty file gives 0.
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  return static_cast<pid_t>(std::atoi(buf));
}

// The handlers only set fields of the one FeederFlags object; the serving loops poll those fields
// and act on them.
extern "C" void on_stop_signal(int) { FeederFlags().stop = true; }
extern "C" void on_capture_signal(int) { FeederFlags().capture = true; }
extern "C" void on_pause_signal(int) { FeederFlags().paused = true; }
extern "C" void on_continue_signal(int) { FeederFlags().paused = false; }

// The lock this process holds, for the pause to be recorded in.
std::atomic<FeederLock*> held_lock{nullptr};

// Says once when the feeder was paused or continued.
void note_pause(bool& was) {
  // The caller keeps the last state it saw, so each change is logged and written to the lock file
  // once. A pause and a continue between two calls go unseen.
  const bool now = FeederFlags().paused;
  if (now == was) return;
  was = now;
  if (FeederLock* lock = held_lock.load()) lock->note_paused(now);
  WriteLog((now ? "Service paused: " : "Service continued: ") + CurrentService.Name);
}

// True once a socket listens on the TCP port (IPv4 or IPv6).
bool port_listening(int port) {
  // Each row of the kernel's tables gives the local address as hex "address:port", and state 0A is
  // LISTEN. Port 9100 matches a row whose local address ends in ":238C" with state 0A. Any socket
  // of any process on that port counts.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      char local[64] = {}, remote[64] = {};
      unsigned state = 0;
      if (std::sscanf(line.c_str(), " %*d: %63s %63s %x", local, remote, &state) != 3) continue;
      const char* colon = std::strrchr(local, ':');
      if (state == 0x0A && colon && std::strtol(colon + 1, nullptr, 16) == port) return true;
    }
  }
  return false;
}

// Waits for the child without blocking; true (and its status) once it ended.
bool child_ended(pid_t child, int& status) { return ::waitpid(child, &status, WNOHANG) == child; }

// child_ended waits without WUNTRACED, so a status that is not a normal exit is taken as a death
// by signal.
std::string ended_text(int status) {
  return WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

// Raw TCP listen and folder despool: the engine in its own mode, as a
// child that ends with this process.
// Stops the engine: it finishes the job in hand and the receipts under
// way (bounded on its side); one that does not end within a minute is
// killed, so that the feeder always ends.
void end_engine(pid_t child, int& status) {
  ::kill(child, SIGTERM);
  // The minute counts from the SIGTERM, and the child is polled every 20 ms. After SIGKILL, a
  // blocking waitpid, retried on EINTR, reaps the child so that the status is filled and no zombie
  // is left.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!child_ended(child, status)) {
    if (std::chrono::steady_clock::now() > until) {
      WriteLog("The engine did not end after a stop: killed");
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The window's one-shot boxes and the pause reach the engine serving the
// service on a socket of their own: a byte for each change ('C'/'c'
// capture, 'I'/'i' interactive, 'P'/'p' paused); the engine answers 'c' or
// 'i' when a job took the request, and the box is cleared.
class engine_requests {
 public:
  // Without a socket pair both ends stay -1: sync does nothing and the engine gets no control
  // variable, so the boxes do not reach it.
  engine_requests() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      WriteLog("Debug: No channel for the window's boxes: " + std::string(std::strerror(errno)));
      return;
    }
    mine_ = pair[0];
    engines_ = pair[1];
  }
  ~engine_requests() {
    for (int fd : {mine_, engines_})
      if (fd >= 0) ::close(fd);
  }
  engine_requests(const engine_requests&) = delete;
  engine_requests& operator=(const engine_requests&) = delete;
  // The engine's end, kept open across its exec; -1 without a channel.
  int engines_end() const { return engines_; }
  // Once the engine has its end.
  void started() {
    // Once the feeder's copy is closed the engine holds the only copy of its end, so after the
    // engine ends a send fails at once and is retried on the next sync.
    if (engines_ >= 0) ::close(engines_);
    engines_ = -1;
  }
  // Takes the engine's answers and tells it what changed.
  void sync(feeder_flags& flags) {
    if (mine_ < 0) return;
    char buf[64];
    ssize_t n;
    // Answers are drained without blocking before any change is told. A 'c' or 'i' clears both the
    // box and what was last told, so ticking the box again sends 'C' or 'I' anew.
    while ((n = ::recv(mine_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 'c') flags.capture = told_capture_ = false;
        if (buf[i] == 'i') flags.interactive = told_interactive_ = false;
      }
    tell(flags.capture, told_capture_, 'C');
    tell(flags.interactive, told_interactive_, 'I');
    tell(flags.paused, told_paused_, 'P');
  }

 private:
  void tell(bool now, bool& told, char on) {
    if (now == told) return;
    // Lower case means off: 'C' + ('a' - 'A') is 'c'. told changes only when the byte went, so a
    // full socket gets the same change on the next sync.
    const char c = now ? on : static_cast<char>(on + ('a' - 'A'));
    if (::send(mine_, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) told = now;
  }
  int mine_ = -1, engines_ = -1;
  bool told_capture_ = false, told_interactive_ = false, told_paused_ = false;
};

int serve_through_engine(const std::vector<std::string>& engine_args, const std::function<void()>& ready,
                         const std::function<void()>& on_stop) {
  auto& flags = FeederFlags();
  engine_requests requests;
  std::vector<std::string> env;
  // An inherited control variable is dropped, so the engine sees only this channel's descriptor,
  // or none.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("TESSARA_FEEDER_CONTROL=")) env.emplace_back(*e);
  if (requests.engines_end() >= 0) env.push_back("TESSARA_FEEDER_CONTROL=" + std::to_string(requests.engines_end()));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int engines_end = requests.engines_end();
  std::vector<std::string> args{EnginePath(), "-service=" + CurrentService.Name};
  args.insert(args.end(), engine_args.begin(), engine_args.end());
  WriteLog("Debug: Command: " + [&] {
    std::string text;
    for (const auto& a : args) text += (text.empty() ? "" : " ") + QuoteIfSpaced(a);
    return text;
  }());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child compares getppid with this pid to tell whether the feeder died before
  // PR_SET_PDEATHSIG was in place.
  const pid_t parent = ::getpid();
  // A stop that comes while the engine is being started must reach the
  // engine, not the feeder's own handler in the child: the ending signals
  // wait, blocked, until the child has its defaults back.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&ending, sig);
  ::pthread_sigmask(SIG_BLOCK, &ending, &before);
  const pid_t child = ::fork();
  if (child == 0) {
    // In the child, the defaults come back, SIGPIPE included, before the mask is cleared, so a
    // stop that waited blocked ends the child by default instead of running the feeder's handler.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE}) std::signal(sig, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A child reparented before prctl would never get the death signal, so it exits with 127
    // instead.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Only the engine's end loses close-on-exec, so it alone of the pair survives execve.
    if (engines_end >= 0) ::fcntl(engines_end, F_SETFD, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // errno is kept at once, before pthread_sigmask and the other calls that follow the fork.
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // The feeder's copy of the engine's end is closed whether or not the fork succeeded.
  requests.started();
  if (child < 0) {
    WriteLog("The engine could not be started: " + std::string(std::strerror(fork_error)));
    return feeder_not_started;
  }
  int status = 0;
  // Listening: open once the port takes connections.
  const bool listen = CurrentService.Type == service_listen;
  // A port of 0 or less is checked as 9100.
  const int port = CurrentService.Port > 0 ? CurrentService.Port : 9100;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Only a listen service waits here: up to 20 s, checked every 50 ms, for the port to listen. A
  // despool engine counts as ready at once.
  while (listen && !port_listening(port)) {
    if (child_ended(child, status)) {
      WriteLog("Debug: The engine ended before it listened: " + ended_text(status));
      return feeder_not_started;
    }
    // A stop runs on_stop before the engine is ended, in the same order as the stop after ready. A
    // time-out ends the engine and answers not started.
    if (flags.stop || std::chrono::steady_clock::now() > deadline) {
      // Stopped while the engine was still opening its port: ended as a
      // stop at any later time ends.
      if (flags.stop) on_stop();
      end_engine(child, status);
      if (flags.stop) return feeder_done;
      WriteLog("Debug: The engine did not listen on port " + std::to_string(port));
      return feeder_not_started;
    }
    std::this_thread::sleep_for(50ms);
  }
  ready();
  bool paused = false;
  // Every 100 ms the box changes go to the engine and a pause is noted. An engine that ended on
  // its own answers feeder_not_started, while a stop answers feeder_done.
  while (!flags.stop) {
    requests.sync(flags);
    note_pause(paused);
    if (child_ended(child, status)) {
      WriteLog("The engine serving " + CurrentService.Name + " ended: " + ended_text(status));
      return feeder_not_started;
    }
    std::this_thread::sleep_for(100ms);
  }
  on_stop();
  end_engine(child, status);
  return feeder_done;
}

// Sleeps until the time passed or the stop flag was set.
void wait_or_stop(std::chrono::milliseconds span) {
  // The stop flag is checked every 50 ms, so a long interval ends soon after a stop. The sleep can
  // run up to 50 ms past the span.
  const auto until = std::chrono::steady_clock::now() + span;
  while (!FeederFlags().stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
}

}  // namespace

std::string FeederLockFile(std::string_view service) {
  // Without a runtime folder the path is empty, and every caller then finds no feeder or fails.
  const std::string folder = PrivateRuntimeFolder();
  return folder.empty() ? std::string() : folder + "/ZtServices::" + escaped_name(service) + ".pid";
}

pid_t FindRunningFeeder(std::string_view service) {
  const std::string path = FeederLockFile(service);
  if (path.empty()) return 0;
  // O_NOFOLLOW makes the open fail on a symbolic link, and that answers 0.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  pid_t pid = 0;
  // Only a shared lock that would block means a holder of the exclusive lock, whose pid is then
  // read. A shared lock that was taken means nobody runs the service, and close drops that lock.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) pid = read_pid(fd);
  ::close(fd);
  return pid;
}

bool StopFeeder(std::string_view service) {
  const pid_t pid = FindRunningFeeder(service);
  // SIGTERM reaches on_stop_signal in the feeder, which sets the stop flag.
  return pid > 0 && ::kill(pid, SIGTERM) == 0;
}

bool PauseFeeder(std::string_view service, bool pause) {
  const pid_t pid = FindRunningFeeder(service);
  // SIGTSTP and SIGCONT reach the pause and continue handlers installed by InstallFeederSignals.
  return pid > 0 && ::kill(pid, pause ? SIGTSTP : SIGCONT) == 0;
}

bool FeederPaused(std::string_view service) {
  const std::string path = FeederLockFile(service);
  // A running holder is checked first, so a file whose owner is gone never reads as paused. The
  // second line is "paused" only while note_paused says so.
  if (path.empty() || FindRunningFeeder(service) <= 0) return false;
  std::ifstream in(path);
  std::string pid, state;
  return std::getline(in, pid) && std::getline(in, state) && state == "paused";
}

void FeederLock::note_paused(bool paused) {
  if (fd_ < 0) return;
  // The file is truncated and rewritten whole: the pid line, plus a "paused" line only while
  // paused, so no old second line remains.
  const std::string text = std::to_string(::getpid()) + "\n" + (paused ? "paused\n" : "");
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    WriteLog("Unable to write the lock file " + path_ + ": " + std::strerror(errno));
}

bool FeederLock::acquire(std::string_view service) {
  // Taking the lock again first releases any lock held, which removes that lock's file.
  release();
  const std::string path = FeederLockFile(service);
  if (path.empty()) {
    WriteLog("No folder for the lock file of service " + std::string(service));
    return false;
  }
  // A lock file removed by its owner between our open and our lock is
  // not the one in place: tried again on the new file.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      WriteLog("Unable to create the lock file " + path + ": " + std::strerror(errno));
      return false;
    }
    // LOCK_NB makes a held lock fail at once. The holder's pid is read from the file, 0 when it
    // has not written it yet.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const pid_t other = read_pid(fd);
      ::close(fd);
      WriteLog("Service " + std::string(service) + " is already running (process " + std::to_string(other) + ")");
      return false;
    }
    struct stat held{}, named{};
    // The locked file must still be the one under the name. A holder's release unlinks its file
    // while still locked, and a new file may then appear, so the inode and device are compared and
    // another try is made on a mismatch.
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    // The pid is written only after the lock is held and checked, truncated first so no longer old
    // text remains.
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      WriteLog("Unable to write the lock file " + path + ": " + std::strerror(errno));
      ::close(fd);
      return false;
    }
    fd_ = fd;
    path_ = path;
    // held_lock lets note_pause, which has no lock at hand, record the pause in this file.
    held_lock = this;
    return true;
  }
  WriteLog("Unable to take the lock file " + path);
  return false;
}

void FeederLock::release() {
  if (fd_ < 0) return;
  FeederLock* self = this;
  // held_lock is cleared only while it points at this lock. compare_exchange_strong needs the
  // expected value in a variable, hence self.
  held_lock.compare_exchange_strong(self, nullptr);
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

// The flags are a function-local static, shared by the signal handlers, the serving loops and the
// window.
feeder_flags& FeederFlags() {
  static feeder_flags flags;
  return flags;
}

void InstallFeederSignals() {
  // With SIGPIPE ignored, a write to a closed peer answers EPIPE instead of ending the feeder.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  // sa_flags stays 0, so there is no SA_RESTART and a blocking call interrupted by these signals
  // may return EINTR. SIGTSTP is handled, so the process does not stop on it.
  sa.sa_handler = on_stop_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_capture_signal;
  ::sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = on_pause_signal;
  ::sigaction(SIGTSTP, &sa, nullptr);
  sa.sa_handler = on_continue_signal;
  ::sigaction(SIGCONT, &sa, nullptr);
}

void ShowFeederLine(const std::string& text) {
  if (ProgramDefaults.general.quiet) return;
  // A line that contains "debug: " in any case is hidden unless debug is on. Quiet hides every
  // line.
  if (!ProgramDefaults.general.debug && to_lower(text).find("debug: ") != std::string::npos) return;
  write_all(STDERR_FILENO, text + "\n");
}

int ServeFeeder(const std::vector<std::string>& engine_args, const std::function<void()>& ready,
                const std::function<void()>& on_stop) {
  auto& flags = FeederFlags();
  switch (CurrentService.Type) {
    case service_lpd: {
      if (!LpdSocketInit()) return feeder_not_started;
      ready();
      // LpdServe is given the stop flag. A side thread notes pause changes every 100 ms until stop
      // is set, and it is joined after LpdServe returns.
      std::thread pause_notes([&flags] {
        bool paused = false;
        while (!flags.stop) {
          note_pause(paused);
          std::this_thread::sleep_for(100ms);
        }
      });
      LpdServe(flags.stop, flags.capture, &flags.interactive, &flags.paused);
      pause_notes.join();
      on_stop();
      LpdCloseSocket();
      return feeder_done;
    }
    case service_ftp_despool: {
      // An init that failed because of a stop counts as done; any other failure answers
      // feeder_no_folder.
      if (!FtpDespoolInit(&flags.stop)) return flags.stop ? feeder_done : feeder_no_folder;
      ready();
      // FtpInterval is in seconds; 0 or less gives 60 s.
      const auto interval = CurrentService.FtpInterval > 0 ? std::chrono::milliseconds(CurrentService.FtpInterval * 1000LL)
                                                          : std::chrono::milliseconds(60000);
      bool paused = false;
      while (!flags.stop) {
        note_pause(paused);
        if (paused) {
          wait_or_stop(100ms);
          continue;
        }
        // The boxes hold until a job takes them.
        const bool capture = flags.capture, interactive = flags.interactive;
        FtpCapture = capture;
        FtpInteractive = interactive;
        // The interactive box is cleared only when a poll answered true while its snapshot was
        // set, and the capture box only when the despooler cleared FtpCapture. A box ticked during
        // a poll is therefore kept for the next one.
        if (FtpDespoolPoll(&flags.stop) && interactive) flags.interactive = false;
        if (capture && !FtpCapture) flags.capture = false;
        // A fatal despool state closes the despooler and ends the feeder as having no folder.
        if (FtpDespoolFatal()) {
          FtpDespoolClose();
          return feeder_no_folder;
        }
        wait_or_stop(interval);
      }
      on_stop();
      FtpDespoolClose();
      return feeder_done;
    }
    case service_listen:
    case service_despool:
      return serve_through_engine(engine_args, ready, on_stop);
    default:
      return feeder_not_started;
  }
}

namespace {

// The log lines of this run for the window: the program's header first.
struct window_log {
  std::mutex lock;
  // Lines wait here until the window's next_line takes them, oldest first, under the mutex.
  std::deque<std::string> lines;
  bool started = false;
};
window_log& the_window_log() {
  static window_log log;
  return log;
}

}  // namespace

void ShowFeederLineInWindow(const std::string& text) {
  ShowFeederLine(text);
  window_log& log = the_window_log();
  std::lock_guard guard(log.lock);
  if (!log.started) {
    log.started = true;
    // The header lines go in once, before the first line, even when that line is a debug line
    // dropped below.
    log.lines.push_back(LogHeaderVersion + ", build " + GetFileVersionText());
    log.lines.push_back(LogHeaderNotice);
    log.lines.push_back("Command line: " + program_info().command_line);
  }
  if (!ProgramDefaults.general.debug && to_lower(text).find("debug: ") != std::string::npos) return;
  // At most 10000 lines wait; later lines are dropped until the window takes some.
  if (log.lines.size() < 10000) log.lines.push_back(text);
}

namespace {

bool have_display() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Either an X display or a Wayland display counts, when its variable is set and not empty.
  return (x && *x) || (wayland && *wayland);
}

}  // namespace

int ServeFeederInWindow(const std::string& hint, bool capture_box, const std::vector<std::string>& engine_args,
                        const std::function<void()>& ready, const std::function<void()>& on_stop,
                        bool interactive_box) {
  // When quiet or without a display, the service runs on this thread with no window.
  if (ProgramDefaults.general.quiet || !have_display()) return ServeFeeder(engine_args, ready, on_stop);
  auto& flags = FeederFlags();
  std::atomic<int> result{feeder_done};
  std::atomic<bool> finished{false};
  // The service runs on a worker thread while the window runs on this one. finished lets the
  // window show the service as stopped even when it ended on its own.
  std::thread worker([&] {
    result = ServeFeeder(engine_args, ready, on_stop);
    finished = true;
  });
  gui::feeder_form form;
  form.caption = "ZtServices::" + CurrentService.Name;
  form.hint = hint;
  form.capture_box = capture_box;
  form.interactive_box = interactive_box;
  form.next_line = [](std::string& line) {
    window_log& log = the_window_log();
    std::lock_guard guard(log.lock);
    if (log.lines.empty()) return false;
    line = std::move(log.lines.front());
    log.lines.pop_front();
    return true;
  };
  form.flags = [&] {
    return (flags.capture ? TESSARA_FEEDER_CAPTURE : 0) | (flags.interactive ? TESSARA_FEEDER_INTERACTIVE : 0) |
           (flags.stop || finished ? TESSARA_FEEDER_STOPPED : 0);
  };
  form.set_flag = [&](int flag, bool on) {
    if (flag == TESSARA_FEEDER_CAPTURE) flags.capture = on;
    if (flag == TESSARA_FEEDER_INTERACTIVE) flags.interactive = on;
  };
  // Closing the window sets stop, which the serving loops poll before they end, and then the
  // worker is joined.
  form.close = [&] { flags.stop = true; };
  std::string why;
  // When no window can be shown, the reason goes to the debug log, and join waits until the
  // service ends by a stop signal or on its own.
  if (gui::feeder_window(form, why) == gui::shown::unavailable) WriteLog("Debug: No window for the feeder: " + why);
  worker.join();
  return result;
}

}  // namespace tessara::services
