// Copies a large input to a file at the raw print level, as
// "tessara -q -vlevel=raw -f<out> <in>" does, and times it against cat in
// the same run. Each copy runs in a child process so that its peak memory
// is its own.
//
//   bench_jobs_raw_copy [MiB ...]     (default: 64 1024)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/job/job_options.h"
#include "engine/shell/config.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/job_run.h"
#include "engine/shell/settings.h"
#include "engine/shell/variables.h"

extern char** environ;
namespace fs = std::filesystem;
namespace sh = tessara::shell;

namespace {

struct RunFigures {
  double seconds = 0;
  long peak_kib = 0;
  int status = -1;
};

RunFigures wait_child(pid_t pid, std::chrono::steady_clock::time_point start) {
  RunFigures f;
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.peak_kib = ru.ru_maxrss;
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}

RunFigures run_cat(const fs::path& in, const fs::path& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string in_s = in.string();
  char* argv[] = {const_cast<char*>("cat"), in_s.data(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ) != 0) return {};
  posix_spawn_file_actions_destroy(&fa);
  return wait_child(pid, start);
}

RunFigures run_engine(const fs::path& dir, const fs::path& in, const fs::path& out) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    fs::current_path(dir);
    sh::LoadConfiguration();
    sh::ReadIniTable("", sh::SettingsTable(), false);
    sh::ReadIniTable("", sh::ProfileTable(), false);
    // What the command line -q -vlevel=raw -f<out> <in> leaves.
    sh::ProgramDefaults.general.quiet = true;
    sh::CurrentProfile.print.print_level = "RAW";
    sh::CurrentProfile.profile.type = 2;
    sh::CurrentProfile.profile.overwrite = "overwrite";
    sh::CurrentProfile.print.printtofile = true;
    sh::PrintToNames = out.string();
    sh::FileNamesEx = in.string();
    bool ok = sh::RunJobs();
    _exit(ok && sh::current_exit_code() == 0 ? 0 : 1);
  }
  return wait_child(pid, start);
}

bool same_size(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::file_size(a, ec) == fs::file_size(b, ec);
}

// Compares the files in full.
bool same_content(const fs::path& a, const fs::path& b) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    size_t na = std::fread(ba.data(), 1, ba.size(), fa);
    size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) same = false;
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {64, 1024};

  fs::path dir = fs::temp_directory_path() / ("tessara-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "config");
  int rc = 0;
  for (long mib : sizes) {
    fs::path in = dir / "in.bin", out_cat = dir / "out_cat.bin", out_engine = dir / "out_engine.prn";
    {
      std::vector<char> block(1 << 20);
      std::mt19937 rng(42);
      for (auto& c : block) c = static_cast<char>(rng());
      FILE* f = std::fopen(in.c_str(), "wb");
      for (long i = 0; i < mib; ++i) {
        block[i % block.size()] ^= 1;  // no two blocks alike
        std::fwrite(block.data(), 1, block.size(), f);
      }
      std::fclose(f);
    }
    // Three rounds, each copy started with the disk written back so that one
    // copy's dirty pages do not slow the other; the median round counts.
    std::vector<RunFigures> cats, engines;
    for (int round = 0; round < 3; ++round) {
      fs::remove(out_cat);
      fs::remove(out_engine);
      sync();
      cats.push_back(run_cat(in, out_cat));
      fs::remove(out_cat);
      sync();
      engines.push_back(run_engine(dir, in, out_engine));
    }
    auto median = [](std::vector<RunFigures> v) {
      std::sort(v.begin(), v.end(), [](const RunFigures& a, const RunFigures& b) { return a.seconds < b.seconds; });
      return v[v.size() / 2];
    };
    RunFigures cat = median(cats);
    RunFigures engine = median(engines);
    bool ok = engine.status == 0 && same_size(in, out_engine) && same_content(in, out_engine);
    std::printf("raw copy %ld MiB: engine %.3f s, cat %.3f s, ratio %.2f; peak memory engine %ld KiB, cat %ld KiB; %s\n",
                mib, engine.seconds, cat.seconds, cat.seconds > 0 ? engine.seconds / cat.seconds : 0.0,
                engine.peak_kib, cat.peak_kib, ok ? "output identical" : "OUTPUT DIFFERS");
    if (!ok) rc = 1;
    fs::remove(in);
    fs::remove(out_cat);
    fs::remove(out_engine);
  }
  fs::remove_all(dir);
  return rc;
}
