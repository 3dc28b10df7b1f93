/*
 * Runs a private cupsd for tests and collects what its queues print. CupsServer writes a
 * configuration, a socket backend and a raw-document filter into its temporary folder, then starts
 * cupsd in the foreground on a reserved loopback port. Once cupsd accepts connections, it points
 * this process and the CUPS library at it, and queues are added with lpadmin. CaptureListener
 * listens on a kernel-chosen loopback port and stores the bytes of each connection the backend
 * makes, handing them to waiters through a mutex and condition variable. CupsSuite creates both,
 * starts the server, adds the queues and records why it was skipped or failed.
 */
#include "tests/support/cups_fixture.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

// Passed to posix_spawn so cupsd inherits this process's environment.
extern char** environ;

namespace tessara::test {

namespace {

// unavailable_reason requires this to be executable; start makes its folder reachable as
// bin/daemon under the private ServerBin.
const char* kCupsExec = "/usr/lib/cups/daemon/cups-exec";

// The backend for socket:// URIs: sends the job file (or standard input) to
// host:port of the device URI over one connection.
const char* kSocketBackend = R"(#!/bin/bash
if [ $# -eq 0 ]; then echo 'network socket "Unknown" "Test socket"'; exit 0; fi
hp=${DEVICE_URI#socket://}; hp=${hp%%/*}; host=${hp%%:*}; port=${hp##*:}
exec 3<>"/dev/tcp/$host/$port" || exit 1
if [ -n "$6" ]; then cat -- "$6" >&3 || exit 1; else cat >&3 || exit 1; fi
exec 3>&-
exit 0
)";

// cupsd puts this filter in front of every document of a raw job that has
// more than one; CUPS's own copy also unpacks gzip data, which no test sends.
const char* kRawDocumentFilter = R"(#!/bin/bash
if [ -n "$6" ]; then exec cat -- "$6"; else exec cat; fi
)";

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Changes the owner of p and, only when that succeeds, of everything below it; errors of the walk
// and of single entries are ignored, and the (void)! only silences the unused-result warning.
void chown_tree(const fs::path& p, uid_t uid, gid_t gid) {
  if (chown(p.c_str(), uid, gid) != 0) return;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(p, ec)) (void)!chown(e.path().c_str(), uid, gid);
}

}  // namespace

// ---- capture listener ----

CaptureListener::CaptureListener() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel choose a free port; getsockname then reads the chosen port back
  // into a, which is where port_ comes from.
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      pipe2(wake_fd_, O_CLOEXEC) != 0)
    throw std::runtime_error("capture listener cannot listen");
  port_ = ntohs(a.sin_port);
  // The thread starts only after the socket and the wake pipe are both ready, since run polls
  // both.
  thread_ = std::thread([this] { run(); });
}

// A byte on the pipe makes run return from either of its polls, so the join does not hang on a
// blocked accept or read; descriptors close only after the thread has ended.
CaptureListener::~CaptureListener() {
  (void)!::write(wake_fd_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
  close(wake_fd_[0]);
  close(wake_fd_[1]);
}

void CaptureListener::run() {
  // One connection at a time: the backend sends one job per connection.
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    // No timeout: the thread waits for a connection or the wake byte; EINTR retries, and any other
    // poll error ends the thread.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake byte wins over a pending connection.
    if (fds[1].revents) return;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string data;
    char buf[65536];
    for (;;) {
      pollfd cf[2] = {{c, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
      // Reads until the sender closes (read returns 0) or fails; a job is recorded only when its
      // connection ends, not as data arrives.
      if (poll(cf, 2, -1) < 0 && errno != EINTR) break;
      // Woken mid-connection, the partial data is dropped without being recorded.
      if (cf[1].revents) {
        close(c);
        return;
      }
      ssize_t n = read(c, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    close(c);
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(data));
    }
    cv_.notify_all();
  }
}

// The predicate is rechecked after each notify and spurious wake; on timeout whatever has arrived
// is returned, so callers compare the size with n. Each call returns every connection since the
// start: wait_for(2, ...) after one earlier job gives both jobs.
std::vector<std::string> CaptureListener::wait_for(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  return received_;
}

// ---- server ----

std::string CupsServer::unavailable_reason() {
  // Checked in order, returning the first missing piece; cupsd is accepted on PATH or at
  // /usr/sbin/cupsd, the path start spawns.
  if (!have_program("cupsd") && access("/usr/sbin/cupsd", X_OK) != 0) return "cupsd is not installed";
  if (!have_program("lpadmin")) return "lpadmin is not installed";
  if (access(kCupsExec, X_OK) != 0) return "cups-exec is not installed";
  // bash runs the backend and filter scripts, and the backend's /dev/tcp connection is a bash
  // feature.
  if (access("/bin/bash", X_OK) != 0) return "bash is needed for the test backend";
  return "";
}

CupsServer::~CupsServer() { stop(); }

bool CupsServer::start() {
  // Fails early with the reason in error_, creating nothing.
  if (auto why = unavailable_reason(); !why.empty()) {
    error_ = why;
    return false;
  }
  const fs::path root = dir_.path();
  // Every folder cupsd is given lies below the temporary folder, so nothing is written to the
  // system's CUPS folders.
  for (const char* sub : {"conf", "spool", "spool/tmp", "cache", "state", "log", "bin", "bin/backend", "bin/filter"})
    fs::create_directories(root / sub);
  fs::create_directory_symlink("/usr/lib/cups/daemon", root / "bin" / "daemon");
  write_file(root / "bin" / "backend" / "socket", kSocketBackend);
  chmod((root / "bin" / "backend" / "socket").c_str(), 0755);
  // Installed under the name cupsd uses for its gzip filter, so each document of a multi-document
  // raw job passes through unchanged.
  write_file(root / "bin" / "filter" / "gziptoany", kRawDocumentFilter);
  chmod((root / "bin" / "filter" / "gziptoany").c_str(), 0755);

  // cupsd runs its jobs as an unprivileged user: lp when we are root,
  // else ourselves. That user must reach the spool folders.
  std::string user = "lp", group = "lp";
  // Not root: jobs run as the current user, or nobody when it has no passwd entry, and no Group
  // line is written; root: spool and cache are handed to lp when that user exists.
  if (geteuid() != 0) {
    passwd* pw = getpwuid(geteuid());
    user = pw ? pw->pw_name : "nobody";
    group.clear();
  } else if (passwd* pw = getpwnam("lp")) {
    chown_tree(root / "spool", pw->pw_uid, pw->pw_gid);
    chown_tree(root / "cache", pw->pw_uid, pw->pw_gid);
  }

  // A returned 0 is treated as no free port.
  port_ = reserved_port();
  if (port_ == 0) {
    error_ = "no free port";
    return false;
  }
  // Listens on the TCP port and on the private socket, with no authentication and every operation
  // allowed to everyone, so lpadmin and the tests need no credentials.
  write_file(root / "conf" / "cupsd.conf",
             "Listen 127.0.0.1:" + std::to_string(port_) + "\nListen " + socket_path() +
                 "\n"
                 "LogLevel info\n"
                 "Browsing No\n"
                 "WebInterface No\n"
                 "DefaultAuthType None\n"
                 "ErrorPolicy abort-job\n"
                 "PreserveJobHistory Yes\n"
                 "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                 "<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n  </Limit>\n</Policy>\n");
  // cups-files.conf holds the run-as user and every path, pointing cupsd at the private folders.
  std::string files = "User " + user + "\n";
  if (!group.empty()) files += "Group " + group + "\n";
  files += "SystemGroup root\n"
           "ServerRoot " + (root / "conf").string() + "\n"
           "ServerBin " + (root / "bin").string() + "\n"
           "RequestRoot " + (root / "spool").string() + "\n"
           "TempDir " + (root / "spool" / "tmp").string() + "\n"
           "CacheDir " + (root / "cache").string() + "\n"
           "StateDir " + (root / "state").string() + "\n"
           "ErrorLog " + (root / "log" / "error_log").string() + "\n"
           "AccessLog " + (root / "log" / "access_log").string() + "\n"
           "PageLog " + (root / "log" / "page_log").string() + "\n"
           "FileDevice Yes\n";
  write_file(root / "conf" / "cups-files.conf", files);

  std::string conf = (root / "conf" / "cupsd.conf").string();
  std::string files_conf = (root / "conf" / "cups-files.conf").string();
  std::string out_log = (root / "log" / "stdout").string();
  // -f keeps cupsd in the foreground, so pid_ is the daemon itself and waitpid can watch it.
  std::vector<std::string> argv = {"/usr/sbin/cupsd", "-f", "-c", conf, "-s", files_conf};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is /dev/null; standard output and error both go to log/stdout, which is read
  // back if cupsd dies at start.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    error_ = "cannot start cupsd";
    return false;
  }
  pid_ = pid;

  // Ready when it accepts connections; bounded.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool up = false;
  // Polls every 20 ms for up to 15 s, about 750 rounds when each connect fails at once; each round
  // first reaps an early exit, so a crashed cupsd is reported at once rather than after the
  // deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // The reason carries both cupsd's own output and its error log.
      error_ = "cupsd ended at start: " + read_file(out_log) + log();
      return false;
    }
    int fd = connect_loopback(port_);
    if (fd >= 0) {
      close(fd);
      up = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) {
    error_ = "cupsd did not answer on port " + std::to_string(port_);
    // Kills the unresponsive daemon so that no process is left behind.
    stop();
    return false;
  }
  // Set only once cupsd answers: CUPS_SERVER reaches programs started later, and cupsSetServer
  // reaches this process's own library calls.
  setenv("CUPS_SERVER", server().c_str(), 1);
  cupsSetServer(server().c_str());
  return true;
}

void CupsServer::stop() {
  // pid_ <= 0 covers a server never started, a failed start and one already stopped, so stop may
  // run again, as the destructor does.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Gives cupsd 5 s to end after SIGTERM, checking every 10 ms, then sends SIGKILL and waits
  // blocking so the child is reaped.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

bool CupsServer::add_queue(const std::string& name, const std::string& device_uri,
                           const std::vector<std::string>& lpadmin_options) {
  ProcessOptions opt;
  opt.timeout_ms = 15000;
  // lpadmin reaches this server through -h rather than the environment; the caller's options come
  // after the fixed ones.
  std::vector<std::string> argv = {"lpadmin", "-h", server(), "-p", name, "-E", "-v", device_uri, "-m", "raw"};
  argv.insert(argv.end(), lpadmin_options.begin(), lpadmin_options.end());
  // Waits at most 15 s; on a non-zero exit, lpadmin's standard error becomes the reason.
  auto r = run_process(argv, opt);
  if (r.exit_code != 0) {
    error_ = "lpadmin failed: " + r.err;
    return false;
  }
  return true;
}

bool CupsServer::add_tray_queue(const std::string& name, const CaptureListener& listener) {
  // The PPD goes into the server's temporary folder and is passed with -P; the device is the same
  // socket URI a capture queue uses, so print data reaches the listener.
  const fs::path ppd = dir_.path() / (name + ".ppd");
  write_file(ppd, R"ppd(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "TRAYS.PPD"
*Manufacturer: "Test"
*Product: "(Trays)"
*ModelName: "Test Trays"
*ShortNickName: "Test Trays"
*NickName: "Test Trays"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsFilter: "application/vnd.cups-raw 0 -"
*cupsFilter: "application/pdf 0 -"
*OpenUI *PageSize/Page Size: PickOne
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*PageSize Letter/US Letter: "<</PageSize[612 792]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]>>setpagedevice"
*PageRegion Letter/US Letter: "<</PageSize[612 792]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "18 18 577 824"
*ImageableArea Letter/US Letter: "18 18 594 774"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
*PaperDimension Letter/US Letter: "612 792"
*OpenUI *InputSlot/Source: PickOne
*DefaultInputSlot: Upper
*InputSlot Upper/Upper Tray: ""
*InputSlot Manual/Manual Feed: ""
*CloseUI: *InputSlot
*OpenUI *MediaType/Media: PickOne
*DefaultMediaType: Plain
*MediaType Plain/Plain: ""
*MediaType Transparency/Transparency: ""
*CloseUI: *MediaType
)ppd");
  return add_queue(name, "socket://127.0.0.1:" + std::to_string(listener.port()), {"-P", ppd.string()});
}

bool CupsServer::set_default(const std::string& name) {
  ProcessOptions opt;
  opt.timeout_ms = 15000;
  auto r = run_process({"lpadmin", "-h", server(), "-d", name}, opt);
  if (r.exit_code != 0) {
    error_ = "lpadmin -d failed: " + r.err;
    return false;
  }
  return true;
}

void CupsSuite::start(const std::vector<std::string>& queues, const std::string& default_queue) {
  // When unavailable, skip is set and neither server nor listener is made, so SetUp skips before
  // using them.
  skip = CupsServer::unavailable_reason();
  if (!skip.empty()) return;
  server = std::make_unique<CupsServer>();
  // Its constructor throws when it cannot listen; the listener exists before any queue points at
  // its port.
  listener = std::make_unique<CaptureListener>();
  bool ok = server->start();
  // ok && stops at the first failure: with queues {"a","b"} and "a" failing, "b" is never tried,
  // and failure holds that step's error().
  for (const auto& q : queues) ok = ok && server->add_capture_queue(q, *listener);
  if (ok && !default_queue.empty()) ok = server->set_default(default_queue);
  if (!ok) failure = server->error();
}

void CupsSuite::stop() {
  // The server goes first, so cupsd is stopped before the listener closes its socket.
  server.reset();
  listener.reset();
}

// Reads the file that cups-files.conf names as ErrorLog.
std::string CupsServer::log() const { return read_file(dir_.path() / "log" / "error_log"); }

}  // namespace tessara::test
