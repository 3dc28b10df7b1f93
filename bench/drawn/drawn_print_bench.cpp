// Times "tessara -q -p<queue> report.txt" (the program ends once cupsd has
// accepted the job) against "tessara -q /FPDF://./report.pdf report.txt" on
// the same report, one run each, and prints the ratio.
//
//   bench_drawn_print [lines]     (default: 20000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/cups_fixture.h"

namespace test = tessara::test;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  // Defaults to 20000 lines; a non-numeric argument gives 0 lines.
  const int lines = argc > 1 ? std::atoi(argv[1]) : 20000;
  // Exit code 2 means the benchmark could not set up cupsd, kept apart from 1 for a failed tessara
  // run.
  if (std::string why = test::CupsServer::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "no private cupsd: %s\n", why.c_str());
    return 2;
  }
  test::TempDir dir;
  // A private home, config, temp and working folder keep the user's own settings out of the timed
  // runs.
  for (const char* sub : {"home/.config/tessara", "tmp", "cwd"}) fs::create_directories(dir / sub);
  test::CaptureListener listener;
  test::CupsServer cups;
  // The "Bench" queue delivers its jobs to the listener, so the queued job can be measured.
  if (!cups.start() || !cups.add_capture_queue("Bench", listener)) {
    std::fprintf(stderr, "cupsd: %s\n", cups.error().c_str());
    return 2;
  }
  std::string report;
  report.reserve(static_cast<size_t>(lines) * 64);
  for (int i = 1; i <= lines; ++i)
    report += "Line " + std::to_string(i) + ": account 4711-" + std::to_string(i % 97) + "  balance 1234.56  ok\n";
  test::write_file(dir / "cwd" / "report.txt", report);

  test::ProcessOptions opts;
  opts.cwd = dir / "cwd";
  opts.env = cups.env();
  opts.env["HOME"] = (dir / "home").string();
  opts.env["XDG_CONFIG_HOME"] = (dir / "home/.config").string();
  opts.env["TMPDIR"] = (dir / "tmp").string();
  // Display variables are removed so no window can open, and PRINTER and LPDEST so no default
  // printer replaces the named queue.
  opts.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "PRINTER", "LPDEST"};
  opts.timeout_ms = 600000;

  // Times the whole process, start-up included; a failed run prints its output and yields false.
  auto timed = [&](const std::vector<std::string>& args, double& seconds) {
    auto start = std::chrono::steady_clock::now();
    auto r = test::run_tessara(args, opts);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.exit_code != 0) std::fprintf(stderr, "tessara exit %d: %s%s\n", r.exit_code, r.out.c_str(), r.err.c_str());
    return r.exit_code == 0;
  };
  double to_queue = 0, to_file = 0;
  if (!timed({"-q", "-pBench", "report.txt"}, to_queue)) return 1;
  if (!timed({"-q", "/FPDF://./report.pdf", "report.txt"}, to_file)) return 1;
  // Waits up to 120 s for the queued job; a missing job is reported as 0 bytes.
  auto got = listener.wait_for(1, std::chrono::seconds(120));
  std::printf("report: %d lines, %zu bytes\n", lines, report.size());
  std::printf("to CUPS queue (until accepted): %.3f s, job %zu bytes\n", to_queue,
              got.empty() ? size_t{0} : got[0].size());
  std::printf("to PDF file:                    %.3f s, file %ju bytes\n", to_file,
              static_cast<uintmax_t>(fs::file_size(dir / "cwd" / "report.pdf")));
  // A zero file time would divide by zero, so the ratio is then shown as 0.
  std::printf("ratio queue/file: %.2f\n", to_file > 0 ? to_queue / to_file : 0.0);
  return 0;
}
