/*
 * Starts a program with posix_spawnp, searching PATH, in the given folder with an environment
 * built from the options and its standard error sent to a file or /dev/null. It then signals the
 * program or ends it with SIGTERM and reaps it. The constructor records the child's pid only when
 * spawning succeeds, and stop clears it, so a second stop returns the saved status.
 */
#include "tests/support/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

namespace tessara::test {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& opt,
                                     const fs::path& stderr_file) {
  if (argv.empty()) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string cwd = opt.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const std::string err = stderr_file.empty() ? std::string("/dev/null") : stderr_file.string();
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Copied so that data() gives the non-const char* that posix_spawnp's argv needs; the copies
  // live until the constructor returns, past the spawn call.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  auto env_strings = build_env(opt);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
}

void BackgroundProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int BackgroundProcess::stop() {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  stopped_ = true;
  return status_;
}

}  // namespace tessara::test
