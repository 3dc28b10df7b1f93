// Times whole runs of the engine from start to exit, against /bin/true as the
// floor of starting any process.  Feeders start one engine per job, so this
// start-up cost is paid by every job.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Sample {
  double median_us = 0;
  double mean_us = 0;
};

// One run, output to /dev/null; returns microseconds, or -1 on failure.
double run_once(const std::vector<std::string>& argv, char** envp) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  auto end = Clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count();
}

Sample measure(const std::vector<std::string>& argv, char** envp, int runs) {
  for (int i = 0; i < 3; ++i) run_once(argv, envp);  // warm the caches
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    double us = run_once(argv, envp);
    if (us < 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
      std::exit(2);
    }
    t.push_back(us);
  }
  std::sort(t.begin(), t.end());
  Sample s;
  s.median_us = t[t.size() / 2];
  for (double v : t) s.mean_us += v;
  s.mean_us /= static_cast<double>(t.size());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  std::string engine = argc > 2 ? argv[2] : TESSARA_EXE;

  // A private home so the engine reads no real settings.
  fs::path home = fs::temp_directory_path() / ("tessara-bench-" + std::to_string(getpid()));
  fs::create_directories(home / "config");
  fs::create_directories(home / "tmp");
  std::vector<std::string> env_text = {"HOME=" + home.string(),
                                       "XDG_CONFIG_HOME=" + (home / "config").string(),
                                       "TMPDIR=" + (home / "tmp").string(), "PATH=/usr/bin:/bin",
                                       "LC_ALL=C.UTF-8"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  Sample floor = measure({"/bin/true"}, envp.data(), runs);
  Sample bare = measure({engine}, envp.data(), runs);
  Sample help = measure({engine, "-?"}, envp.data(), runs);

  std::printf("start-up to exit, %d runs each (median / mean, microseconds)\n", runs);
  std::printf("  /bin/true       %9.0f %9.0f\n", floor.median_us, floor.mean_us);
  std::printf("  tessara         %9.0f %9.0f   ratio %.2f\n", bare.median_us, bare.mean_us,
              bare.median_us / floor.median_us);
  std::printf("  tessara -?      %9.0f %9.0f   ratio %.2f\n", help.median_us, help.mean_us,
              help.median_us / floor.median_us);

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
