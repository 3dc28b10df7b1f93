// Text layout must cost the same per byte whatever the length of a line, and
// hold its memory whatever the length: one line of N megabytes to PDF
// against the same bytes broken into 100-character lines.  Time and peak
// memory are the engine process's own (its rusage), not this program's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// The engine inherits this program's environment unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Seconds and status stay -1 when the spawn fails. Otherwise status is the exit code, or 128 plus
// the signal number.
struct run_result {
  double seconds = -1;
  long peak_kb = 0;
  int status = -1;
};

// Runs the engine with dir as its working folder, so the relative out.pdf and the input name both
// resolve inside dir. The time runs from just before the spawn until the child is reaped.
run_result run_engine(const std::string& exe, const fs::path& dir, const std::string& input) {
  const std::vector<std::string> argv = {exe, "-q", "/FPDF://./out.pdf", input};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // posix_spawn_file_actions_addchdir_np is a C library extension, not part of POSIX proper.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  run_result r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  rusage usage{};
  // The loop retries until wait4 reaps the child, so that status and usage are filled in.
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // On Linux ru_maxrss is in kilobytes and covers only the reaped child.
  r.peak_kb = usage.ru_maxrss;
  // A child killed by signal 9 reports 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Words of 2 to 9 letters and single spaces, as running text is.
void write_inputs(const fs::path& dir, size_t bytes) {
  // Both files get the same bytes. lines.txt also gets a newline after every 100th byte.
  std::ofstream line(dir / "line.txt", std::ios::binary), lines(dir / "lines.txt", std::ios::binary);
  std::string chunk;
  uint32_t seed = 12345;
  size_t written = 0, column = 0;
  std::string broken;
  while (written < bytes) {
    chunk.clear();
    broken.clear();
    // Chunks grow to about 64 KiB. The last word may overshoot the size asked for, and the line
    // after this loop trims it.
    while (chunk.size() < 65536 && written + chunk.size() < bytes) {
      seed = seed * 1103515245 + 12345;
      // The word length is 2 plus a value from 0 to 7, so words run from 2 to 9 letters.
      const size_t len = 2 + (seed >> 16) % 8;
      for (size_t i = 0; i < len; ++i) chunk.push_back(char('a' + (seed >> (i + 3)) % 26));
      chunk.push_back(' ');
    }
    if (written + chunk.size() > bytes) chunk.resize(bytes - written);
    for (char c : chunk) {
      broken.push_back(c);
      // column carries over from one chunk to the next, so breaks fall every 100 bytes of the
      // whole text, spaces included.
      if (++column == 100) {
        broken.push_back('\n');
        column = 0;
      }
    }
    line << chunk;
    lines << broken;
    written += chunk.size();
  }
  // When the size is a multiple of 100, lines.txt ends with an empty line.
  line << '\n';
  lines << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  // Any argument that is not a positive number replaces the engine path, and the last such
  // argument wins.
  std::string exe = TESSARA_EXE;
  std::vector<double> sizes_mb;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    const double v = std::strtod(argv[i], &end);
    // The whole argument must parse: "1.5" is a size, while "0" or "2MB" is taken as the engine
    // path.
    if (end && *end == 0 && v > 0) sizes_mb.push_back(v);
    else exe = argv[i];
  }
  if (sizes_mb.empty()) sizes_mb = {1, 200};
  const fs::path dir = fs::temp_directory_path() / ("tessara-bench-line-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::printf("%-10s %12s %12s %14s %12s %12s\n", "line", "long s", "100-col s", "time ratio", "long peak MB",
              "100-col MB");
  int failed = 0;
  for (double mb : sizes_mb) {
    // The sizes are in MiB, so 1 gives 1048576 bytes.
    const size_t bytes = size_t(mb * 1024 * 1024);
    write_inputs(dir, bytes);
    const run_result a = run_engine(exe, dir, "line.txt");
    const run_result b = run_engine(exe, dir, "lines.txt");
    // A failed size is still reported and the rest still run. The exit code is 1 at the end.
    if (a.status != 0 || b.status != 0) {
      std::printf("%-10.0f engine failed: exit %d and %d\n", mb, a.status, b.status);
      ++failed;
      continue;
    }
    // The time ratio is the long line's time over the 100-column time. Peaks are shown in MB, as
    // KB divided by 1024.
    std::printf("%-7.0f MB %12.2f %12.2f %14.2f %12.1f %12.1f\n", mb, a.seconds, b.seconds, a.seconds / b.seconds,
                a.peak_kb / 1024.0, b.peak_kb / 1024.0);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  std::printf("aim: time ratio within 2, peak memory of the long line under 100 MB\n");
  return failed ? 1 : 0;
}
