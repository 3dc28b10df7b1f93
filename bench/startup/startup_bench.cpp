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

Sample summarize(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  Sample s;
  s.median_us = t[t.size() / 2];
  for (double v : t) s.mean_us += v;
  s.mean_us /= static_cast<double>(t.size());
  return s;
}

// The commands take turns in every round, so a change in the machine's load
// weighs on all of them alike.
std::vector<Sample> measure(const std::vector<std::vector<std::string>>& commands, char** envp,
                            int runs) {
  std::vector<std::vector<double>> times(commands.size());
  for (int round = -3; round < runs; ++round) {  // three rounds warm the caches
    for (std::size_t c = 0; c < commands.size(); ++c) {
      double us = run_once(commands[c], envp);
      if (us < 0) {
        std::fprintf(stderr, "cannot start %s\n", commands[c][0].c_str());
        std::exit(2);
      }
      if (round >= 0) times[c].push_back(us);
    }
  }
  std::vector<Sample> out;
  for (auto& t : times) out.push_back(summarize(std::move(t)));
  return out;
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

  auto samples = measure({{"/bin/true"}, {engine}, {engine, "-?"}}, envp.data(), runs);
  const Sample& floor = samples[0];
  const Sample& bare = samples[1];
  const Sample& help = samples[2];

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
