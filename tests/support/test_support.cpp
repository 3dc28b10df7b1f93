/*
 * Locates the build, source and shared folders from compile-time paths and provides process, port
 * and file helpers for the tests. run_process is the core: it spawns a program with build_env's
 * environment, feeds its standard input and drains its output and errors through one poll loop,
 * and enforces a timeout on the child's whole process group. reserved_port hands out loopback
 * ports held across test programs by per-port lock files. TempDir, read_file and write_file manage
 * scratch files.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tessara::test {

fs::path bin_dir() { return TESSARA_BIN_DIR; }
fs::path source_dir() { return TESSARA_SOURCE_DIR; }
fs::path shared_dir() { return TESSARA_SHARED_DIR; }
fs::path fixture_dir() { return source_dir() / "tests" / "fixtures"; }
fs::path tessara_exe() { return bin_dir() / "tessara"; }
fs::path corpus_dir() { return shared_dir() / "corpus"; }

std::optional<std::string> corpus_missing() {
  std::error_code ec;
  if (fs::is_directory(corpus_dir(), ec)) return std::nullopt;
  return "needs the sample corpus: " + fs::weakly_canonical(corpus_dir(), ec).string() + " is missing";
}

bool corpus_required() {
  const char* v = std::getenv("TESSARA_REQUIRE_CORPUS");
  // Any value except an empty string or 0 makes the corpus required.
  return v && *v && std::string_view(v) != "0";
}

namespace {

// Whether a loopback port of that type can be bound now.
bool port_is_free(int port, int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// The first port of the range the kernel chooses from (32768 by default).
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low ? low : 32768;
}

}  // namespace

int reserved_port(int type) {
  // Test programs run at once mark the ports they hold with a lock on a
  // file of the port's number; the lock goes with the process.
  static std::mutex mutex;
  const std::lock_guard hold(mutex);
  // Ports come from the 12000 just below the kernel's range, never below 1024. With the default
  // 32768, that is 20767 to 32767.
  const int high = ephemeral_low() - 1, low = std::max(1024, high - 12000);
  const fs::path locks = fs::path("/tmp") / ("tessara-test-ports-" + std::to_string(::getuid()));
  std::error_code ec;
  fs::create_directories(locks, ec);
  // A range narrower than 1000 ports, as when the kernel's range starts near 1024, goes straight
  // to the kernel-chosen port below.
  if (high - low >= 1000) {
    std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    for (int tries = 0; tries < 2000; ++tries) {
      const int port = low + static_cast<int>(pick() % static_cast<unsigned>(high - low + 1));
      const int fd = ::open((locks / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) break;
      // The nonblocking lock fails when another process holds that port's file. The bind check
      // rejects ports already used by programs that take no lock.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && port_is_free(port, type)) {
        // The lock stays open, on a high number: tests hand low numbers to
        // shells, which take only one digit in a redirection.
        if (const int high_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 200); high_fd >= 0) ::close(fd);
        return port;
      }
      ::close(fd);
    }
  }
  // No range below the kernel's, or no lock folder: any free port.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

std::vector<std::string> build_env(const ProcessOptions& opt) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removals come before additions, so a name in both unset_env and env ends with env's value. The
  // map also sorts the result by name.
  for (const auto& name : opt.unset_env) env.erase(name);
  for (const auto& [k, v] : opt.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

namespace {

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opt) {
  ProcessResult r;
  if (argv.empty()) return r;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Every pipe end is close-on-exec; the ends dup2'd onto 0, 1 and 2 lose that flag in the child,
  // so those are all it inherits.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opt.stdin_data) {
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::string cwd = opt.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env_strings = build_env(opt);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Put the child into its own process group so a timeout kills everything it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child lead a new group named by its own pid, which kill(-pid) then
  // addresses.
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops the child's ends, so read returns 0 once the child and everything it started
  // have closed stdout and stderr.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }

  std::string input = opt.stdin_data.value_or("");
  size_t in_off = 0;
  int in_fd = in_pipe[1];
  // Without data, closing the write end at once gives the child end of file. With data, the end is
  // made nonblocking so a full pipe never stalls the loop.
  if (!opt.stdin_data || input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    set_nonblock(in_fd);
  }
  // With SIGPIPE ignored, a write to a child that already exited fails with EPIPE, and the loop
  // then counts the input as all written.
  signal(SIGPIPE, SIG_IGN);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.timeout_ms);
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  char buf[65536];
  // The loop runs until both output pipes reach end of file. Input still pending is closed after
  // the loop.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // On timeout the whole group is killed and the loop is left. The remaining pipes are closed
    // below and the child is reaped.
    if (left <= 0) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    if (poll(fds, n, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + in_off, input.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) in_off = input.size();
        if (in_off >= input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == out_fd ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        if (fds[i].fd == out_fd) {
          close(out_fd);
          out_fd = -1;
        } else {
          close(err_fd);
          err_fd = -1;
        }
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  rusage usage{};
  // A death by signal maps to 128 plus the signal number, so SIGKILL gives 137.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  r.peak_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.exit_code = 128 + WTERMSIG(status);
  return r;
}

ProcessResult run_tessara(const std::vector<std::string>& args, const ProcessOptions& opt) {
  std::vector<std::string> argv{tessara_exe().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, opt);
}

ProcessResult run_tessara_scan(const std::vector<std::string>& args, ProcessOptions opt) {
  // A scan of the test backend takes well under a second.
  opt.timeout_ms = std::min(opt.timeout_ms, 30000);
  ProcessResult r = run_tessara(args, opt);
  auto last_line = [](const std::string& text) {
    // Trailing newlines are stripped first, so a\nScanning from test\n gives Scanning from test.
    // With no newline left the whole text is returned, since npos + 1 is 0.
    std::string t = text.substr(0, text.find_last_not_of('\n') + 1);
    return t.substr(t.rfind('\n') + 1);
  };
  // rfind at position 0 tests for a prefix. Only one retry is made, and its result is returned
  // whatever it is.
  if (r.timed_out && last_line(r.err).rfind("Scanning from ", 0) == 0) {
    std::fprintf(stderr, "the test scanner's reader thread hung; the run is started again\n");
    r = run_tessara(args, opt);
  }
  return r;
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = fs::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    // The name joins the pid and a random number. create_directory fails on an existing folder,
    // and after 100 failures the constructor throws.
    auto p = base / ("tessara-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

pid_t gone_process() {
  const pid_t child = ::fork();
  // The child exits at once and the parent reaps it, so the returned pid names no live process
  // unless the system reuses it.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

std::string this_boot() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string line, hex;
  std::getline(in, line);
  // Keeps the first eight hex digits of boot_id and skips its dashes.
  for (char c : line)
    if (std::isxdigit(static_cast<unsigned char>(c)) && hex.size() < 8) hex += c;
  return hex;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened gives an empty string.
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // Empty PATH entries are skipped, and a match needs execute permission.
    if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace tessara::test
