// Runs a program for a benchmark and reads its own peak memory.
//
// wait4's ru_maxrss is not a child's own figure when the child is started
// straight from the benchmark: a forked process starts with its parent's
// resident pages, and exec carries the peak of the memory it replaces (with
// a vfork-style spawn, the parent's own), so a small engine run from a large
// benchmark reports the benchmark's peak.  The program therefore runs under
// /usr/bin/time: a small process whose own child starts from almost nothing
// (its floor, about 1.5 MB, is what cat reports the same way).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace tessara::bench {

struct child_figures {
  double seconds = 0;      // wall time of the whole run
  double cpu_seconds = 0;  // the program's user + system time
  long peak_kib = 0;       // the program's own peak resident memory
  int status = -1;         // its exit code, -1 when it could not run
};

// Runs argv (argv[0] looked up in PATH when it has no slash) in `dir` (empty:
// here) with `env` (empty: this process's), standard output to `out` (empty:
// /dev/null).
inline child_figures run_child(const std::vector<std::string>& argv, const std::filesystem::path& dir = {},
                               const std::vector<std::string>& env = {}, const std::filesystem::path& out = {}) {
  child_figures f;
  const std::filesystem::path figures =
      std::filesystem::temp_directory_path() / ("tessara-bench-time-" + std::to_string(::getpid()));
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M %U %S", "-o", figures.string()};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> a, e;
  for (auto& s : args) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), env.empty() ? environ : e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return f;
  int status = 0;
  ::waitpid(pid, &status, 0);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A failing program makes time write a status line first.
  std::ifstream in(figures);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  double user = 0, sys = 0;
  if (std::sscanf(last.c_str(), "%ld %lf %lf", &f.peak_kib, &user, &sys) == 3) f.cpu_seconds = user + sys;
  std::filesystem::remove(figures);
  return f;
}

}  // namespace tessara::bench
