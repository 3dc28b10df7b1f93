// Times the engine copying a long input at the raw level, once plain and
// once with "!SET docname=x" in front (its value then runs to the end of the
// input), and prints the ratio.  The value is read through once: the ratio
// stays small however long the input is (goal: under 10).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One run of the engine in `dir`; seconds, or -1 when it failed.
double run_once(const std::string& exe, const fs::path& dir, const std::string& input) {
  std::vector<std::string> argv{exe, "-q", "-vlevel=raw", "-f" + (dir / "out.prn").string(), (dir / input).string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env{"HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                               "TMPDIR=" + dir.string(), "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  fs::remove(dir / "out.prn");
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double best_of(int runs, const std::string& exe, const fs::path& dir, const std::string& input) {
  double best = -1;
  for (int i = 0; i < runs; ++i) {
    const double s = run_once(exe, dir, input);
    if (s < 0) return -1;
    best = best < 0 ? s : std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const std::string exe = argc > 2 ? argv[2] : TESSARA_EXE;
  char pattern[] = "/tmp/bench_bang_set.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  std::string text;
  while (text.size() < std::size_t(mib) << 20) text += "plain text of a long report, line after line\n";
  std::ofstream(dir / "plain.txt", std::ios::binary) << text;
  std::ofstream(dir / "set.txt", std::ios::binary) << "!SET docname=x\n" << text;
  const double plain = best_of(3, exe, dir, "plain.txt");
  const double set = best_of(3, exe, dir, "set.txt");
  fs::remove_all(dir);
  if (plain < 0 || set < 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  std::printf("%d MiB  plain %.3f s  !SET %.3f s  ratio %.1f (goal < 10)\n", mib, plain, set, set / plain);
  return set / plain < 10 ? 0 : 2;
}
