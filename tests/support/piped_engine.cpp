/*
 * Starts build/tessara with a pipe as its standard input and its output and errors sent to
 * /dev/null, lets the test write into that pipe, and reaps the child in end(), finish() or the
 * destructor. When the pipe or the spawn fails, pid and input stay -1, and every other member
 * checks them before acting.
 */
#include "tests/support/piped_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tessara::test {

PipedEngine::PipedEngine(const std::vector<std::string>& args, const ProcessOptions& opt) {
  int p[2];
  // Both ends are close-on-exec, so the child keeps only the read end that becomes its fd 0. If it
  // also held the write end, it would never see end of input.
  if (pipe2(p, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const std::string cwd = opt.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> env_text = build_env(opt);
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = tessara_exe().string();
  argv.push_back(exe.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  if (posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[0]);
  // The parent's read end is already closed, so once close_input() drops this write end the engine
  // reads end of file.
  input = p[1];
}

PipedEngine::~PipedEngine() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    // end() reaps the killed child, so no zombie is left behind.
    end();
  }
  close_input();
}

void PipedEngine::write(const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(input, data.data() + done, data.size() - done);
    // A failed or zero-byte write ends the loop, and the rest of the data stays unwritten.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void PipedEngine::close_input() {
  if (input >= 0) ::close(input);
  input = -1;
}

int PipedEngine::end(int sig) {
  if (pid <= 0) return 0;
  if (sig) ::kill(pid, sig);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Cleared so that a second end() or the destructor returns at once instead of waiting on a pid
  // that was already reaped.
  pid = -1;
  return status;
}

}  // namespace tessara::test
