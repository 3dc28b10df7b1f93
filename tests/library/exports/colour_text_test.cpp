// Text captured from terminals and build systems holds their colour and
// cursor codes.  Every word of it prints and nothing of the codes does,
// whichever road brings it: the command (its input deleted under -d), a "!"
// line's subjob, standard input, a listener, and the library's text call,
// whole and a byte at a time (every code cut between two calls).
// Test time-out: 300 seconds
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "library/ztdll.h"
#include "tests/engine/shell/listen_support.h"
#include "tests/library/exports/library_process.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

// Lines as compilers, test runners, grep --color, ls --color, git log
// --color and progress meters write them, and the words they show.
struct colour_line {
  const char* raw;
  const char* shown;
};
const colour_line kLines[] = {
    {"Build \x1b[32mPASSED\x1b[0m: 120 tests, 0 failures, all green", "Build PASSED: 120 tests, 0 failures, all green"},
    {"\x1b[1mwarning:\x1b[0m unused variable count in parser.c [-Wunused]",
     "warning: unused variable count in parser.c [-Wunused]"},
    {"\x1b[38;5;208mDeprecated\x1b[0m call to legacy_open() at line 42", "Deprecated call to legacy_open() at line 42"},
    {"\x1b[38;2;255;0;0merror\x1b[0m: linker could not resolve symbol main",
     "error: linker could not resolve symbol main"},
    {"src/util.c:17:\x1b[01;31m\x1b[KTODO\x1b[m\x1b[K remove the old reader", "src/util.c:17:TODO remove the old reader"},
    {"\x1b[0m\x1b[01;34mbuild\x1b[0m  \x1b[01;32mconfigure\x1b[0m  README.md  \x1b[01;35mlogo.png\x1b[0m",
     "build configure README.md logo.png"},
    {"\x1b[33mcommit 4f1ed2ff\x1b[m\x1b[33m (\x1b[m\x1b[1;36mHEAD -> \x1b[m\x1b[1;32mmain\x1b[m\x1b[33m)\x1b[m",
     "commit 4f1ed2ff (HEAD -> main)"},
    {"\x1b[2J\x1b[HNightly report for 17 December", "Nightly report for 17 December"},
    {"[ 42%] \x1b[32mBuilding CXX object pcl_commands.o\x1b[0m\x1b[K", "[ 42%] Building CXX object pcl_commands.o"},
    {"\x1b[4;44mUnderlined on blue\x1b[24;49m then plain words", "Underlined on blue then plain words"},
    {"\x1b[?25lCounting 3 of 9 files\x1b[?25h, cursor \x1b[2 qshape kept", "Counting 3 of 9 files, cursor shape kept"},
};

std::string log_text() {
  std::string text;
  for (const colour_line& l : kLines) text += std::string(l.raw) + "\n";
  return text;
}

// The PDF's lines, blanks collapsed, empty ones left out.
std::vector<std::string> pdf_lines(const fs::path& pdf) {
  std::istringstream in(run_process({"pdftotext", "-layout", pdf.string(), "-"}).out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    line = std::regex_replace(line, std::regex("[ \f]+"), " ");
    line = std::regex_replace(line, std::regex("^ | $"), "");
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(ColourText, EveryWordPrintsAndNoCodeOnEveryRoad) {
  if (!have_program("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  std::vector<std::string> want;
  for (const colour_line& l : kLines) want.emplace_back(l.shown);
  const std::string text = log_text();
  TempDir dir;
  fs::create_directories(dir / "home");
  ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env = {{"HOME", (dir / "home").string()}, {"TMPDIR", dir.path().string()}};
  std::vector<std::pair<std::string, fs::path>> outputs;

  write_file(dir / "log.txt", text);
  const ProcessResult cmd = run_tessara({"-q", "-d", "/FPDF://./cmd.pdf", "log.txt"}, opts);
  EXPECT_EQ(cmd.exit_code, 0) << cmd.err;
  EXPECT_FALSE(fs::exists(dir / "log.txt")) << "printed whole, the input goes under -d";
  outputs.emplace_back("the command", dir / "cmd.pdf");

  write_file(dir / "bang.txt", "!PDF /F./bang.pdf\n" + text);
  const ProcessResult bang = run_tessara({"-q", "bang.txt"}, opts);
  EXPECT_EQ(bang.exit_code, 0) << bang.err;
  outputs.emplace_back("a \"!\" line", dir / "bang.pdf");

  ProcessOptions piped = opts;
  piped.stdin_data = text;
  const ProcessResult in = run_tessara({"-q", "/FPDF://./stdin.pdf", "-"}, piped);
  EXPECT_EQ(in.exit_code, 0) << in.err;
  outputs.emplace_back("standard input", dir / "stdin.pdf");

  {
    EngineSandbox sb;
    const int port = reserved_port();
    Listener listener(sb, {"-q", "-listen", "-port=" + std::to_string(port), "/FPDF://./net.pdf"});
    ASSERT_TRUE(send_job(port, text));
    bool got = false;
    for (int i = 0; i < 60 * 20 && !got; ++i) {
      std::this_thread::sleep_for(50ms);
      for (const auto& e : fs::directory_iterator(sb.work()))
        if (e.path().extension() == ".pdf" && !pdf_lines(e.path()).empty()) {
          fs::rename(e.path(), dir / "net.pdf");
          got = true;
          break;
        }
    }
    EXPECT_TRUE(got) << "the listener wrote no page";
    outputs.emplace_back("a listener", dir / "net.pdf");
  }

  const std::string answer = in_library_process(dir, [&] {
    std::string r = std::to_string(zt_set_output("PDF://./lib.pdf", 15));
    r += std::to_string(zt_print_text(text.data(), int32_t(text.size()), 0));
    r += std::to_string(zt_flush());
    r += std::to_string(zt_set_output("PDF://./bytes.pdf", 17));
    for (char c : text) r += zt_print_text(&c, 1, 0) == 1 ? "" : "!";
    r += std::to_string(zt_flush());
    return r;
  });
  EXPECT_EQ(answer, "11-11-1");  // a flush that wrote its document answers -1
  outputs.emplace_back("the library", dir / "cwd/lib.pdf");
  outputs.emplace_back("the library, a byte a call", dir / "cwd/bytes.pdf");

  for (const auto& [road, pdf] : outputs) EXPECT_EQ(pdf_lines(pdf), want) << road;
}

}  // namespace
}  // namespace tessara::test
