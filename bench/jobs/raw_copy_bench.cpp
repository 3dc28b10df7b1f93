// Copies a large input to a file at the raw print level with the engine's
// command line "tessara -q -vlevel=raw -f<out> <in>", and times it against
// cat in the same run. Each copy runs in a child process, under /usr/bin/time so
// that its peak memory is its own (see bench/child_peak.h).
//
//   bench_jobs_raw_copy [MiB ...]     (default: 64 1024)
//   bench_jobs_raw_copy --engine <in> <out>   (one copy, for a profiler)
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

#include "bench/child_peak.h"
#include "engine/run/startup.h"

extern char** environ;
namespace fs = std::filesystem;
namespace sh = tessara::shell;

namespace {

using RunFigures = tessara::bench::child_figures;

RunFigures run_cat(const fs::path& in, const fs::path& out) { return tessara::bench::run_child({"cat", in.string()}, {}, {}, out); }

// The engine's program body with the command line -q -vlevel=raw -f<out>
// <in>, started as a program of its own (this one, in its --engine form),
// as cat is.
RunFigures run_engine(const fs::path& dir, const fs::path& in, const fs::path& out) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  return tessara::bench::run_child({self, "--engine", in.string(), out.string()}, dir,
                                   {"HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                    "TMPDIR=" + dir.string(), "PATH=/usr/bin:/bin"});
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
  // "--engine <in> <out>": one engine copy in this process, for profiling.
  if (argc == 4 && std::strcmp(argv[1], "--engine") == 0) {
    std::string f = std::string("-f") + argv[3];
    const char* args[] = {"tessara", "-q", "-vlevel=raw", f.c_str(), argv[2], nullptr};
    return sh::engine_main(5, args);
  }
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
    // Four rounds, each copy started with the disk written back so that one
    // copy's dirty pages do not slow the other; the median round counts.
    std::vector<RunFigures> cats, engines;
    // The order alternates, so that neither copy always follows the other's
    // file removal.
    for (int round = 0; round < 4; ++round) {
      for (int which = 0; which < 2; ++which) {
        fs::remove(out_cat);
        fs::remove(out_engine);
        sync();
        if ((round + which) % 2 == 0)
          cats.push_back(run_cat(in, out_cat));
        else
          engines.push_back(run_engine(dir, in, out_engine));
      }
    }
    auto median = [](std::vector<RunFigures> v) {
      std::sort(v.begin(), v.end(), [](const RunFigures& a, const RunFigures& b) { return a.seconds < b.seconds; });
      return v[v.size() / 2];
    };
    RunFigures cat = median(cats);
    RunFigures engine = median(engines);
    // One more, untimed, to check what the engine wrote.
    fs::remove(out_engine);
    bool ok = run_engine(dir, in, out_engine).status == 0 && engine.status == 0 && same_size(in, out_engine) &&
              same_content(in, out_engine);
    std::printf(
        "raw copy %ld MiB: engine %.3f s (cpu %.3f s), cat %.3f s (cpu %.3f s), ratio %.2f (cpu %.2f); "
        "peak memory engine %ld KiB, cat %ld KiB; %s\n",
        mib, engine.seconds, engine.cpu_seconds, cat.seconds, cat.cpu_seconds,
        cat.seconds > 0 ? engine.seconds / cat.seconds : 0.0,
        cat.cpu_seconds > 0 ? engine.cpu_seconds / cat.cpu_seconds : 0.0, engine.peak_kib, cat.peak_kib,
        ok ? "output identical" : "OUTPUT DIFFERS");
    if (!ok) rc = 1;
    fs::remove(in);
    fs::remove(out_cat);
    fs::remove(out_engine);
  }
  fs::remove_all(dir);
  return rc;
}
