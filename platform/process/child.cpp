#include "platform/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace tessara::process {

namespace {

// The process groups of the children running now: fixed slots, so that a
// signal handler can end them without locks or memory.
constexpr int kChildSlots = 32;
constinit std::atomic<pid_t> g_children[kChildSlots]{};

int note_child(pid_t pid) {
  for (int i = 0; i < kChildSlots; ++i) {
    pid_t expected = 0;
    if (g_children[i].compare_exchange_strong(expected, pid)) return i;
  }
  return -1;  // more at once than slots: the kernel still ends it with the engine
}

struct fd_closer {
  int fd = -1;
  ~fd_closer() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

void ForgetChild(int slot) noexcept {
  if (slot >= 0 && slot < kChildSlots) g_children[slot].store(0);
}

void EndRunningChildren() noexcept {
  for (int i = 0; i < kChildSlots; ++i)
    if (const pid_t pid = g_children[i].load(); pid > 0) ::kill(-pid, SIGKILL);
}

std::string ProgramPath(const std::string& name) {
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

void BoundAddressSpace(std::uint64_t bytes) noexcept {
  if (bytes == 0) return;
  rlimit now{};
  if (::getrlimit(RLIMIT_AS, &now) != 0) return;
  rlim_t bound = rlim_t(bytes);
  // Never above the bound already set, which could not be raised anyway.
  if (now.rlim_max != RLIM_INFINITY && now.rlim_max < bound) bound = now.rlim_max;
  if (now.rlim_cur != RLIM_INFINITY && now.rlim_cur < bound) bound = now.rlim_cur;
  const rlimit set{bound, bound};
  ::setrlimit(RLIMIT_AS, &set);
}

namespace {

// Starts the program: as the run's child (its own process group, ended
// with this process, noted in a slot) or as a program of its own.
pid_t start_program(const std::vector<std::string>& argv, char** env, const child_files& files,
                    std::uint64_t memory_bytes, bool child, int& slot) {
  slot = -1;
  if (argv.empty() || argv[0].empty()) {
    errno = ENOENT;
    return -1;
  }
  const std::string program = ProgramPath(argv[0]);
  if (program.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child says on this pipe why it could not start the program; a
  // started program closes it unwritten.
  int error_fds[2];
  if (::pipe2(error_fds, O_CLOEXEC) != 0) return -1;
  fd_closer error_read{error_fds[0]}, error_write{error_fds[1]};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only what is safe between fork and exec from here on.
    if (child) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    BoundAddressSpace(memory_bytes);
    const int wanted[3][2] = {{files.in, STDIN_FILENO}, {files.out, STDOUT_FILENO}, {files.err, STDERR_FILENO}};
    for (const auto& w : wanted) {
      if (w[0] < 0 || w[0] == w[1]) continue;
      if (::dup2(w[0], w[1]) < 0) {
        const int e = errno;
        (void)!::write(error_write.fd, &e, sizeof e);
        ::_exit(127);
      }
    }
    ::execve(program.c_str(), args.data(), env);
    const int e = errno;
    (void)!::write(error_write.fd, &e, sizeof e);
    ::_exit(127);
  }
  if (pid < 0) return -1;
  error_write.reset();
  if (child) {
    // Its own group from the start, whichever of the two gets there first.
    ::setpgid(pid, pid);
    slot = note_child(pid);
  }
  int exec_error = 0;
  ssize_t said = 0;
  while ((said = ::read(error_read.fd, &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (said != ssize_t(sizeof exec_error)) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ForgetChild(slot);
  slot = -1;
  errno = exec_error;
  return -1;
}

}  // namespace

pid_t StartChild(const std::vector<std::string>& argv, char** env, const child_files& files,
                 std::uint64_t memory_bytes, int& slot) {
  return start_program(argv, env, files, memory_bytes, true, slot);
}

pid_t StartProgram(const std::vector<std::string>& argv, char** env, const child_files& files,
                   std::uint64_t memory_bytes) {
  int slot = -1;
  return start_program(argv, env, files, memory_bytes, false, slot);
}

}  // namespace tessara::process
