// Times the repaint of the print preview's page: a full page of 132-column
// lines, the preview window 1920 x 1080 on a private virtual display.  The
// engine draws the page at the window's scale each time; the dialog's
// scripted "repaint=N" step draws it N times and reports the mean.
//
//   bench_preview_repaint [paints [picture.png]]   (default: 50; aim: under 100 ms each;
//                                                  the picture shows what was painted)
#include <cstdio>
#include <map>
#include <cstdlib>
#include <regex>
#include <string>

#include "tests/support/cups_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace test = tessara::test;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int paints = argc > 1 ? std::atoi(argv[1]) : 50;
  if (!fs::exists(test::bin_dir() / "libtessara_gui.so")) {
    std::fprintf(stderr, "built without the dialog module (Qt 6)\n");
    return 2;
  }
  test::VirtualDisplay display("1920x1080x24");
  if (display.name().empty()) {
    std::fprintf(stderr, "no virtual display: %s\n", display.why().c_str());
    return 2;
  }
  if (std::string why = test::CupsServer::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "no private cupsd: %s\n", why.c_str());
    return 2;
  }
  test::CaptureListener listener;
  test::CupsServer cups;
  if (!cups.start() || !cups.add_capture_queue("Bench", listener)) {
    std::fprintf(stderr, "cupsd: %s\n", cups.error().c_str());
    return 2;
  }
  test::TempDir dir;
  for (const char* sub : {"home/.config/tessara", "tmp", "cwd", "run"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "run", fs::perms::owner_all);
  // The window placed over the whole screen.
  test::write_file(dir / "home/.config/tessara/master.profile",
                   "[Tessara]\npreview-org_x=0\npreview-org_y=0\npreview-size_x=1920\npreview-size_y=1080\n");
  std::string report;
  for (int i = 1; i <= 66; ++i) {
    std::string line = "Line " + std::to_string(1000 + i) + " ";
    while (line.size() < 132) line += "ACCOUNT 4711-" + std::to_string(i % 97) + " BALANCE 1234.56 ";
    report += line.substr(0, 132) + "\n";
  }
  test::write_file(dir / "cwd" / "wide.txt", report);

  test::ProcessOptions opts;
  opts.cwd = dir / "cwd";
  opts.env = cups.env();
  for (const auto& [key, value] : std::map<std::string, std::string>{
           {"HOME", (dir / "home").string()},
           {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
           {"TMPDIR", (dir / "tmp").string()},
           {"XDG_RUNTIME_DIR", (dir / "run").string()},
           {"DISPLAY", display.name()},
           {"TESSARA_GUI_SCRIPT", "repaint=" + std::to_string(paints) + (argc > 2 ? std::string(";@") + argv[2] : "") +
                                      ";btnCancel"}})
    opts.env[key] = value;
  opts.unset_env = {"WAYLAND_DISPLAY", "PRINTER", "LPDEST", "QT_QPA_PLATFORM"};
  opts.timeout_ms = 600000;
  auto r = test::run_tessara({"-preview", "-pBench", "wide.txt"}, opts);
  std::smatch m;
  if (!std::regex_search(r.err, m, std::regex("repaint ([0-9]+)x([0-9]+): ([0-9.]+) ms per paint"))) {
    std::fprintf(stderr, "no timing (exit %d):\n%s\n", r.exit_code, r.err.c_str());
    return 1;
  }
  std::printf("report: 66 lines of 132 columns\n");
  std::printf("page window %s x %s pixels, %d paints: %s ms per paint (aim: under 100)\n", m[1].str().c_str(),
              m[2].str().c_str(), paints, m[3].str().c_str());
  return 0;
}
