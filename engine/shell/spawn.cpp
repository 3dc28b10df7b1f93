#include "engine/shell/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/shell/unique_fd.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

extern char** environ;

namespace tessara::shell {

std::vector<std::string> SplitCommandLine(std::string_view text) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = text[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t slashes = 0;
        while (i < n && text[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && text[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && text[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string SubstituteJobVariablesInArgument(std::string_view argument) {
  // The values go in as they are: the argument is already one argument.
  std::string out(argument);
  for (const auto& v : JobVariables()) out = replace_all(out, v.name, v.value);
  return out;
}

spawn_result SpawnProgram(const std::vector<std::string>& argv, bool wait, int wait_ms, const std::atomic<bool>* stop,
                          int error_fd) {
  spawn_result r;
  if (argv.empty() || argv[0].empty()) {
    r.error = ENOENT;
    return r;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (error_fd >= 0) posix_spawn_file_actions_adddup2(&actions, error_fd, STDERR_FILENO);
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.error = rc;
    return r;
  }
  r.started = true;
  if (!wait) {
    // Nobody waits for it: a thread reaps it when it ends.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int status = 0;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      r.ended = true;
      r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + r.signal;
      return r;
    }
    if (w < 0 && errno != EINTR) {
      r.error = errno;
      return r;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (stop && *stop) {
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto hard = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    pid_t w = 0;
    while ((w = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < hard)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (w != pid) {
      ::kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    r.ended_at_stop = true;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + r.signal;
    return r;
  }
  // Still running: it keeps running and is reaped when it ends.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return r;
}

std::vector<std::string> SplitBangTokens(std::string_view line) {
  std::vector<std::string> tokens;
  std::string cur;
  bool quoted = false, have = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      have = true;
      continue;
    }
    if (c == ' ' && !quoted) {
      if (have) tokens.push_back(cur);
      cur.clear();
      have = false;
      continue;
    }
    cur += c;
    have = true;
  }
  if (have) tokens.push_back(cur);
  return tokens;
}

namespace {

// The process groups of the programs RunCaptured runs: fixed slots, so that
// a signal handler can end them without locks or memory.
constexpr int kChildSlots = 32;
constinit std::atomic<pid_t> g_children[kChildSlots]{};

int note_child(pid_t pid) {
  for (int i = 0; i < kChildSlots; ++i) {
    pid_t expected = 0;
    if (g_children[i].compare_exchange_strong(expected, pid)) return i;
  }
  return -1;  // more at once than slots: the kernel still ends it with the engine
}

void forget_child(int slot) {
  if (slot >= 0) g_children[slot].store(0);
}

// The program's file as execve wants it: looked up in PATH unless the name
// holds a "/".  Empty (errno set) when there is none.
std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  int error = ENOENT;
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at);
    candidate = (candidate.empty() ? std::string(".") : candidate) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (errno == EACCES) error = EACCES;
    at = end + 1;
  }
  errno = error;
  return {};
}

}  // namespace

void EndRunningChildren() noexcept {
  for (int i = 0; i < kChildSlots; ++i)
    if (const pid_t pid = g_children[i].load(); pid > 0) ::kill(-pid, SIGKILL);
}

captured_run RunCaptured(const std::vector<std::string>& argv, int wait_ms, const child_bounds& bounds) {
  const std::uint64_t memory_bytes = bounds.memory_bytes;
  captured_run result;
  if (argv.empty() || argv[0].empty()) return result;
  const std::string program = program_path(argv[0]);
  if (program.empty()) {
    result.output = argv[0] + ": " + std::strerror(errno);
    return result;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // The child says on this pipe why it could not start the program; a
  // started program closes it unwritten.
  int error_fds[2];
  if (::pipe2(error_fds, O_CLOEXEC) != 0) return result;
  UniqueFd error_read(error_fds[0]), error_write(error_fds[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The environment, with the temporary folder given.
  std::vector<std::string> env_text;
  std::vector<char*> env;
  char** child_env = environ;
  if (!bounds.temp_folder.empty()) {
    for (char** e = environ; e && *e; ++e) {
      const std::string_view v = *e;
      if (!v.starts_with("TMPDIR=") && !v.starts_with("TMP=") && !v.starts_with("TEMP=")) env_text.emplace_back(v);
    }
    for (const char* name : {"TMPDIR=", "TMP=", "TEMP="}) env_text.push_back(name + bounds.temp_folder);
    for (std::string& v : env_text) env.push_back(v.data());
    env.push_back(nullptr);
    child_env = env.data();
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return result;
  UniqueFd null_in(null_fd);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only what is safe between fork and exec from here on.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (memory_bytes > 0) {
      const rlimit bound{rlim_t(memory_bytes), rlim_t(memory_bytes)};
      ::setrlimit(RLIMIT_AS, &bound);
    }
    if (::dup2(null_in.get(), STDIN_FILENO) < 0 || ::dup2(write_end.get(), STDOUT_FILENO) < 0 ||
        ::dup2(write_end.get(), STDERR_FILENO) < 0) {
      const int e = errno;
      (void)!::write(error_write.get(), &e, sizeof e);
      ::_exit(127);
    }
    ::execve(program.c_str(), args.data(), child_env);
    const int e = errno;
    (void)!::write(error_write.get(), &e, sizeof e);
    ::_exit(127);
  }
  const int fork_error = errno;
  write_end.reset();
  error_write.reset();
  null_in.reset();
  if (pid < 0) {
    result.output = argv[0] + ": " + std::strerror(fork_error);
    return result;
  }
  // Its own group from the start, whichever of the two gets there first.
  ::setpgid(pid, pid);
  const int slot = note_child(pid);
  int exec_error = 0;
  ssize_t said = 0;
  while ((said = ::read(error_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  const bool started = said != ssize_t(sizeof exec_error);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  bool timed_out = false;
  char buffer[4096];
  for (; started;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, int(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // What a helper says is a few lines; a flood is not kept.
    if (result.output.size() < 65536) result.output.append(buffer, std::size_t(n));
  }
  // What the program started goes with it.
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  forget_child(slot);
  if (!started) {
    result.output = argv[0] + ": " + std::strerror(exec_error);
    return result;
  }
  result.ok = !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (timed_out) result.output += argv[0] + " took too long and was stopped";
  return result;
}

}  // namespace tessara::shell
