/*
 * Starts other programs without a shell and carries the mark of a received job. Command texts
 * become arguments through SplitCommandLine or SplitBangTokens, and SpawnProgram or RunCaptured
 * starts the program. Every waited-for program goes through start_child, and its slot is let go
 * with forget_child once it is reaped. The mark travels in two ways: in the environment
 * received_job_environment builds, and as an extended attribute on the job's file, which is read
 * back after writing and parsed by parse_marker.
 */
#include "engine/shell/spawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "engine/shell/unique_fd.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/process/child.h"

extern char** environ;

namespace tessara::shell {

// The text is walked once, e.g. a "b c" d\"e gives a, b c and d"e. An empty quoted pair "" still
// gives an empty argument, while a run of blanks gives none.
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
      // A run of backslashes is counted first, because what it gives depends on whether a quote
      // follows. Three backslashes and a quote give one backslash and a literal quote; four give
      // two backslashes, and the quote then toggles quoting.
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
  return ReplaceJobVariables(argument, false);
}

namespace {

using process::child_files;

// The run's children are started, noted and ended in one place, which the
// mail submission program shares.
pid_t start_child(const std::vector<std::string>& argv, char** env, const child_files& files,
                  std::uint64_t memory_bytes, int& slot) {
  return process::StartChild(argv, env, files, memory_bytes, slot);
}

void forget_child(int slot) { process::ForgetChild(slot); }

}  // namespace

received_job_environment::received_job_environment(const std::string& service, const std::string& output_folder) {
  // Any mark already in the environment is dropped, so the job's own values are the only ones the
  // child sees.
  const std::string mark = std::string(kReceivedJobMark) + "=", named = std::string(kReceivedJobService) + "=";
  for (char** e = environ; e && *e; ++e) {
    const std::string_view v = *e;
    if (!v.starts_with(mark) && !v.starts_with(named)) entries_.emplace_back(v);
  }
  entries_.push_back(mark + output_folder);
  entries_.push_back(named + service);
  // The pointers are taken only after entries_ has stopped growing, because a reallocation would
  // move the strings they point into.
  for (std::string& v : entries_) pointers_.push_back(v.data());
  pointers_.push_back(nullptr);
}

namespace {

std::string marker_text(const std::string& service, const std::string& output_folder) {
  return output_folder + "\n" + service + "\n";
}

// n is what getxattr or fgetxattr returned, -1 on an error or when the value does not fit buf. The
// folder runs to the first newline and must not be empty. The service runs to the next newline, or
// to the end when there is none, since npos - nl - 1 asks substr for the rest.
std::optional<received_job_marker> parse_marker(const char* buf, ssize_t n) {
  if (n <= 0) return std::nullopt;
  const std::string text(buf, static_cast<std::size_t>(n));
  const std::size_t nl = text.find('\n');
  if (nl == std::string::npos || nl == 0) return std::nullopt;
  received_job_marker m;
  m.output_folder = text.substr(0, nl);
  m.service = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
  return m;
}

}  // namespace

bool WriteReceivedJobMarkerFd(int fd, const std::string& service, const std::string& output_folder) {
  // An empty folder is refused because parse_marker rejects an empty first line, so such a mark
  // could never be read back.
  if (fd < 0 || output_folder.empty()) return false;
  const std::string text = marker_text(service, output_folder);
  if (::fsetxattr(fd, kReceivedJobMarkAttribute, text.data(), text.size(), 0) != 0) return false;
  // Read back: a file system that drops what it was given holds no mark.
  const std::optional<received_job_marker> back = ReadReceivedJobMarkerFd(fd);
  return back && back->output_folder == output_folder && back->service == service;
}

bool WriteReceivedJobMarkerFd(int fd, const received_job_marker& mark) {
  return WriteReceivedJobMarkerFd(fd, mark.service, mark.output_folder);
}

bool WriteReceivedJobMarker(const std::string& job_file, const std::string& service, const std::string& output_folder) {
  // The real file: a link to it elsewhere is marked where the data is.
  // Opened without waiting: a FIFO or device is no file to mark.
  UniqueFd fd(::open(job_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  struct stat st {};
  // Only a regular file is marked; a failed fstat counts as not one.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return WriteReceivedJobMarkerFd(fd.get(), service, output_folder);
}

void RemoveReceivedJobMarker(const std::string& job_file) {
  // An older version's marker beside the file, should one be left.
  std::error_code ec;
  const std::filesystem::path file(job_file);
  std::filesystem::path folder = std::filesystem::canonical(file.parent_path().empty() ? "." : file.parent_path(), ec);
  if (ec || file.filename().empty()) return;
  const std::string name = std::string(kReceivedJobMarkerPrefix) + file.filename().string();
  // 255 bytes is the usual longest file name, so a longer name cannot be there to remove.
  if (name.size() <= 255) ::unlink((folder / name).c_str());
}

std::optional<received_job_marker> ReadReceivedJobMarkerFd(int fd) {
  if (fd < 0) return std::nullopt;
  // A value longer than 8192 bytes makes the read fail, and the file then counts as unmarked.
  char buf[8192];
  return parse_marker(buf, ::fgetxattr(fd, kReceivedJobMarkAttribute, buf, sizeof buf));
}

std::optional<received_job_marker> ReadReceivedJobMarker(const std::string& job_file) {
  if (job_file.empty()) return std::nullopt;
  char buf[8192];
  return parse_marker(buf, ::getxattr(job_file.c_str(), kReceivedJobMarkAttribute, buf, sizeof buf));
}

spawn_result SpawnProgram(const std::vector<std::string>& argv, bool wait, int wait_ms, const std::atomic<bool>* stop,
                          int error_fd, char** env, std::uint64_t memory_bytes) {
  if (!env) env = environ;
  spawn_result r;
  if (argv.empty() || argv[0].empty()) {
    r.error = ENOENT;
    return r;
  }
  if (!wait) {
    // Nobody waits for it: it is the user's program (an opened file, a
    // program started), free to outlive the run; a thread reaps it.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (error_fd >= 0) posix_spawn_file_actions_adddup2(&actions, error_fd, STDERR_FILENO);
    // posix_spawnp searches PATH and returns its error number instead of setting errno, hence
    // r.error = rc.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      r.error = rc;
      return r;
    }
    r.started = true;
    // The detached thread only reaps the child so it does not stay a zombie; its status is thrown
    // away.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return r;
  }
  // A program waited for is the run's child: what it does never outlives
  // a run that ended (a fax sent after the run said it failed).
  int slot = -1;
  const pid_t pid = start_child(argv, env, {.err = error_fd}, memory_bytes, slot);
  if (pid < 0) {
    r.error = errno ? errno : ENOENT;
    return r;
  }
  r.started = true;
  // Shared by both ways a waited-for program ends. A signal gives an exit code of 128 plus its
  // number, e.g. SIGKILL (9) gives 137.
  auto finish = [&](int status) {
    forget_child(slot);
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + r.signal;
  };
  // The wait polls every 20 ms with WNOHANG; with wait_ms 0 the child is checked once and the loop
  // ends.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int status = 0;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      r.ended = true;
      finish(status);
      return r;
    }
    // A waitpid error other than EINTR ends the call with started set but not ended, and the slot
    // is let go.
    if (w < 0 && errno != EINTR) {
      r.error = errno;
      forget_child(slot);
      return r;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // stop is checked only once the wait is over, so a stop set earlier does not cut the wait short.
  if (stop && *stop) {
    ::kill(-pid, SIGTERM);
    int status = 0;
    // The negative pid sent SIGTERM to the child's whole process group. The group gets 3 seconds,
    // then SIGKILL, after which waitpid blocks until the child is gone.
    const auto hard = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    pid_t w = 0;
    while ((w = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < hard)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (w != pid) {
      ::kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    r.ended_at_stop = true;
    finish(status);
    return r;
  }
  // Still running: it keeps running while the engine runs, and is reaped
  // when it ends.
  std::thread([pid, slot] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_child(slot);
  }).detach();
  return r;
}

// Only a blank separates, not a tab. Quotes toggle grouping wherever they stand and are dropped,
// e.g. a"b c"d gives ab cd; through have, "" alone gives an empty token.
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

void EndRunningChildren() noexcept { process::EndRunningChildren(); }

captured_run RunCaptured(const std::vector<std::string>& argv, int wait_ms, const child_bounds& bounds) {
  const std::uint64_t memory_bytes = bounds.memory_bytes;
  captured_run result;
  if (argv.empty() || argv[0].empty()) return result;
  int pipe_fds[2];
  // The child gets the write end as its standard output and error; O_CLOEXEC keeps the pipe out of
  // other programs this process starts.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // The environment, with the temporary folder given.
  std::vector<std::string> env_text;
  std::vector<char*> env;
  char** child_env = environ;
  // The three temporary-folder variables are replaced together. env_text must outlive the start,
  // because env points into its strings.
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
  int slot = -1;
  const pid_t pid =
      start_child(argv, child_env, {.in = null_in.get(), .out = write_end.get(), .err = write_end.get()},
                  memory_bytes, slot);
  // errno is kept before the resets, since their close calls may change it.
  const int start_error = errno;
  // The parent's copies are closed so that read sees end of file once the child, and whatever it
  // started, has closed the write end.
  write_end.reset();
  null_in.reset();
  if (pid < 0) {
    result.output = argv[0] + ": " + std::strerror(start_error);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{read_end.get(), POLLIN, 0};
    // Each poll waits at most a second, so the deadline is checked again even when nothing
    // arrives.
    const int ready = ::poll(&pfd, 1, int(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // A chunk read while under 65536 bytes is kept whole, so the output can reach 65536 + 4095
    // bytes. Later reads are drained and dropped, which keeps the pipe from filling and stalling
    // the child.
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
  // ok needs a normal exit with status 0 within the deadline. A timeout appends its note to
  // whatever output was kept.
  result.ok = !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (timed_out) result.output += argv[0] + " took too long and was stopped";
  return result;
}

}  // namespace tessara::shell
