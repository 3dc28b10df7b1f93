// One-page text-to-PDF jobs: N through the library in this process against
// N runs of `tessara -q`, each job writing its own file; every file is
// checked afterwards.  A program that prints many small documents pays the
// engine's start-up once with the library and once a job without it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/child_peak.h"
#include "library/ztdll.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Files of the folder that are whole PDF documents.
int whole_pdfs(const fs::path& folder) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.rfind("%PDF-", 0) == 0 && text.find("%%EOF") != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  const std::string engine = argc > 2 ? argv[2] : TESSARA_EXE;

  // A private home for both, set before the library starts.
  const fs::path home = fs::temp_directory_path() / ("tessara-bench-library-" + std::to_string(getpid()));
  for (const char* sub : {"config", "tmp", "lib", "exe"}) fs::create_directories(home / sub);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("TMPDIR", (home / "tmp").c_str(), 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  unsetenv("DISPLAY");

  const std::string page = "Invoice 10042\nOne page of text, as a program prints many small documents.\n";
  const fs::path input = home / "page.txt";
  std::ofstream(input) << page;

  auto start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    const std::string target = "PDF://" + (home / "lib" / ("job" + std::to_string(i) + ".pdf")).string();
    if (!zt_set_output(target.c_str(), int32_t(target.size())) ||
        !zt_print_text(page.data(), int32_t(page.size()), 3) || zt_flush() != -1) {
      std::fprintf(stderr, "library job %d failed\n", i);
      return 2;
    }
  }
  zt_set_output("", 0);
  const double library_s = std::chrono::duration<double>(Clock::now() - start).count();

  // Each run under /usr/bin/time (bench/child_peak.h), a millisecond or so
  // of a run's time.
  start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    const std::string target = "/FPDF://" + (home / "exe" / ("job" + std::to_string(i) + ".pdf")).string();
    if (tessara::bench::run_child({engine, "-q", target, input.string()}).status != 0) {
      std::fprintf(stderr, "tessara run %d failed\n", i);
      return 2;
    }
  }
  const double engine_s = std::chrono::duration<double>(Clock::now() - start).count();

  const int library_files = whole_pdfs(home / "lib"), engine_files = whole_pdfs(home / "exe");
  std::printf("%d one-page text-to-PDF jobs (seconds, milliseconds a job)\n", jobs);
  std::printf("  libztdll.so, one process  %8.2f %8.2f   %d whole files\n", library_s, 1000 * library_s / jobs,
              library_files);
  std::printf("  tessara -q, a run a job   %8.2f %8.2f   %d whole files\n", engine_s, 1000 * engine_s / jobs,
              engine_files);
  std::printf("  ratio (runs / library)    %8.2f\n", engine_s / library_s);

  std::error_code ec;
  fs::remove_all(home, ec);
  return library_files == jobs && engine_files == jobs ? 0 : 1;
}
