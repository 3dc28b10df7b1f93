/*
 * Runs systemctl and the service host program as child processes and turns their outcomes into
 * plain values, keeping the application's windows painted but disabled while each one runs.
 * RunProgramAndWait is the one spawning path: every state query and action reaches it, through
 * systemctl with the unit name from ServiceUnitName or through host with the objservices setting.
 * A busy_windows guard lives for the length of each wait, and pump handles pending events on every
 * pass of the polling loops. ServicePortBlocked borrows the shared CurrentService record to learn
 * a service's type and port, then puts the caller's record back.
 */
#include "apps/tessaraui/service_control.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include "engine/shell/config.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "services/service_host.h"

// posix_spawnp gets this as the child's environment, so the child inherits this program's whole
// environment.
extern char** environ;

namespace tessara::ui {

using namespace tessara::shell;

namespace {

// While a program runs: the application's windows are disabled (no input
// reaches them) but still painted; the previous state comes back after.
class busy_windows {
 public:
  // Without a QApplication there are no widgets, so the guard does nothing. Only windows that are
  // both visible and enabled are recorded, so the destructor re-enables just those and leaves any
  // window that was already disabled as it was.
  busy_windows() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->isEnabled()) {
        w->setEnabled(false);
        disabled_.emplace_back(w);
      }
  }
  // A QPointer turns null when its window was destroyed during the wait, so a window closed
  // meanwhile is skipped instead of touched.
  ~busy_windows() {
    for (const QPointer<QWidget>& w : disabled_)
      if (w) w->setEnabled(true);
  }
  // Copying is deleted so that exactly one guard owns each recorded set of windows and re-enables
  // it once.
  busy_windows(const busy_windows&) = delete;
  busy_windows& operator=(const busy_windows&) = delete;

  // Handles events for at most 20 ms per call, so paint events go through while input only meets
  // disabled windows; with no application object it does nothing.
  static void pump() {
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }

 private:
  std::vector<QPointer<QWidget>> disabled_;
};

std::string unit(const std::string& name) { return services::ServiceUnitName(name); }

// Puts "systemctl" in front of the arguments; the result is its exit code, or -1 when it could not
// be started or was ended by a signal.
int systemctl(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgramAndWait(argv, out);
}

// For action "-install" and name "lpd1" the argv is {program, "-install", "-silent", "lpd1"}; the
// exit code is logged and only 0 counts as success.
bool host(const std::string& action, const std::string& name) {
  const std::string program = SettingProgram(ProgramDefaults.externals.objservices);
  const int code = RunProgramAndWait({program, action, "-silent", name});
  WriteLog("Debug: " + program + " " + action + " -silent " + name + " ended with " + std::to_string(code));
  return code == 0;
}

// One bind to the wildcard address of the family; true when the port is
// in use.
bool bind_in_use(int family, int port) {
  // When even the socket cannot be created (for example no IPv6 on the system) the port counts as
  // free.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  // Sockets merely waiting out a closed connection do not count.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // errno is saved before close, which may change it.
  const int err = errno;
  ::close(fd);
  // Only EADDRINUSE counts; any other bind failure, such as EACCES on a low port without
  // privilege, reports the port free.
  return rc != 0 && err == EADDRINUSE;
}

}  // namespace

// The argv pointers point into `args`, which outlives the call; an empty `args` returns -1 without
// starting anything.
int RunProgramAndWait(const std::vector<std::string>& args, std::string* out) {
  if (args.empty()) return -1;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fd[2] = {-1, -1};
  // The pipe exists only when output is wanted; O_CLOEXEC keeps both ends out of the child apart
  // from the copy placed on its standard output.
  if (out && ::pipe2(pipe_fd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a child that asks for input gets end-of-file instead of
  // waiting forever.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out) posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed so that read sees end-of-file once the child's side is
  // closed.
  if (out) ::close(pipe_fd[1]);
  if (err != 0) {
    if (out) ::close(pipe_fd[0]);
    WriteLog("Debug: " + args[0] + " cannot be started: " + std::string(strerror(err)));
    return -1;
  }
  // The windows are disabled only once the child has started; a start failure has already
  // returned.
  const busy_windows busy;
  int status = 0;
  // While reading is true, poll's 20 ms timeout paces the loop; once output has ended or is not
  // wanted, the sleep at the bottom does.
  bool reading = out != nullptr;
  for (;;) {
    if (reading) {
      // Reads what is there, waiting a little for more.
      pollfd p{pipe_fd[0], POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buf[4096];
        // A read interrupted by a signal (EINTR) is simply tried again on the next pass; 0 is
        // end-of-file and any other error stops reading.
        const ssize_t n = ::read(pipe_fd[0], buf, sizeof buf);
        if (n > 0) out->append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) reading = false;
      }
    }
    busy_windows::pump();
    // WNOHANG keeps the loop pumping events: r is 0 while the child runs and pid once it has
    // ended.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Ended and its output fully read, or none wanted: nothing left to do.
    if (r == pid && !reading) break;
    if (r == pid) {
      // Ended: what it wrote is in the pipe (a program it left behind may
      // keep the pipe open: no waiting for that).
      for (char buf[4096];;) {
        pollfd p{pipe_fd[0], POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        const ssize_t n = ::read(pipe_fd[0], buf, sizeof buf);
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
      }
      break;
    }
    // waitpid failing for a reason other than EINTR (such as ECHILD) ends the wait; status 0 then
    // makes the function return exit code 0.
    if (r < 0 && errno != EINTR) {
      status = 0;  // the exit code cannot be read
      break;
    }
    if (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (out) ::close(pipe_fd[0]);
  // Killed by a signal gives -1; a status that is neither exited nor signalled gives 0.
  if (WIFSIGNALED(status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

// With `done` null it waits the whole `ms` and returns true; otherwise `done` is checked first,
// then about every 50 ms, and once past the deadline one last check is the result. E.g. ms 10000
// with a check that turns true after 3 s returns true after about 3 s.
bool WaitWithUi(int ms, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  const busy_windows busy;
  for (;;) {
    if (done && done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done ? done() : true;
    busy_windows::pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(done ? 50 : 20));
  }
}

// A systemctl that cannot be run (-1) means not installed. Exit 0 means installed; a nonzero code
// still counts when a state word other than "not-found" was printed, as systemctl does for a
// disabled unit.
bool IsServiceInstalled(const std::string& name) {
  if (name.empty()) return false;
  std::string state;
  const int code = systemctl({"is-enabled", unit(name)}, &state);
  if (code < 0) return false;
  // The first word: enabled, disabled, masked, static, ...; an unknown
  // unit gives "not-found" or nothing at all.
  const std::string word = state.substr(0, state.find_first_of(" \t\r\n"));
  return code == 0 || (!word.empty() && word != "not-found");
}

bool IsServiceRunning(const std::string& name) {
  // With --quiet nothing is printed; the exit code alone tells active (0) from anything else.
  return !name.empty() && systemctl({"is-active", "--quiet", unit(name)}) == 0;
}

bool StartWindowsService(const std::string& name) { return !name.empty() && systemctl({"start", unit(name)}) == 0; }

bool StopWindowsService(const std::string& name) { return !name.empty() && systemctl({"stop", unit(name)}) == 0; }

// A failed stop, or a unit still active after 10 s, returns false without trying to start.
bool RestartWindowsService(const std::string& name) {
  if (!StopWindowsService(name)) return false;
  // "stop" returns once the stop job is done; a unit still going down is
  // waited for before the start.
  if (!WaitWithUi(10000, [&] { return !IsServiceRunning(name); })) return false;
  return StartWindowsService(name);
}

// "disable" removes only the start at boot; a running unit keeps running.
bool SetServiceManualStart(const std::string& name) {
  return !name.empty() && systemctl({"disable", unit(name)}) == 0;
}

bool InstallWindowsService(const std::string& name) { return !name.empty() && host("-install", name); }

bool UninstallWindowsService(const std::string& name) { return !name.empty() && host("-uninstall", name); }

// Ports outside 1..65535 are reported free without a test; held on either the IPv4 or the IPv6
// wildcard counts as held.
bool PortHeldByAnotherProgram(int port) {
  if (port <= 0 || port > 65535) return false;
  return bind_in_use(AF_INET, port) || bind_in_use(AF_INET6, port);
}

// ReadServiceRecord overwrites CurrentService, so the caller's record is saved here and put back
// on every path; a service that cannot be read is not blocked.
bool ServicePortBlocked(const std::string& name) {
  const ServiceRecord saved = CurrentService;
  bool blocked = false;
  if (ReadServiceRecord(name)) {
    blocked = IsServiceRunning(name);
    const int type = CurrentService.Type;
    if (!blocked && (type == service_listen || type == service_lpd)) {
      // The stored port when positive, else 515 (kLpdPort) for LPD and 9100 for a listen service;
      // e.g. an LPD record with Port 0 tests 515.
      const int port = CurrentService.Port > 0 ? CurrentService.Port : type == service_lpd ? kLpdPort : 9100;
      blocked = PortHeldByAnotherProgram(port);
    }
  }
  CurrentService = saved;
  return blocked;
}

}  // namespace tessara::ui
