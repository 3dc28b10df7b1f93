// Ghostscript turning a job's PostScript is the job's child: it ends with
// the run, whatever ends it, and leaves no file of the run behind; a
// PostScript file that allocates without end fails within seconds with its
// reason, while a real hundred-page document still turns whole.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

// The Ghostscript processes (not yet ended) whose arguments name a file
// under `root`.
std::vector<pid_t> ghostscripts_under(const fs::path& root) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (!args.starts_with(std::string("gs\0", 3)) || args.find(root.string()) == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    found.push_back(pid_t(std::stoi(name)));
  }
  return found;
}

// Waits (bounded) until `done` holds.
template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Files under the run's temporary folder: the folder itself may stay.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(root, ec))
    if (!entry.is_directory() || entry.path().filename().string().find(".ztmp-") != std::string::npos)
      found.push_back(entry.path().string());
  return found;
}

TEST(PostScriptTurn, GhostscriptEndsWithTheRunAndLeavesNoFile) {
  if (!have_program("gs")) GTEST_SKIP() << "Ghostscript is not installed";
  struct Case {
    int signal;
    bool cleans_up;  // a signal the run can take: its files go too
  } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGKILL, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    EngineSandbox sb;
    // PostScript that never ends: only the time bound would end it.
    write_file(sb.work() / "spin.ps", "%!PS\n{ 1 pop } loop\n");
    SandboxProcess engine(sb, {tessara_exe().string(), "-q", "/FPDF://./out.pdf", "spin.ps"});
    ASSERT_TRUE(within(20s, [&] { return !ghostscripts_under(sb.root()).empty(); })) << "Ghostscript never started";
    engine.signal(c.signal);
    int status = 0;
    ASSERT_TRUE(engine.ends_within(10000, status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    EXPECT_TRUE(within(5s, [&] { return ghostscripts_under(sb.root()).empty(); })) << "Ghostscript outlived the run";
    if (c.cleans_up) {
      EXPECT_EQ(files_under(sb / "tmp"), std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(sb.work() / "out.pdf"));
  }
}

TEST(PostScriptTurn, PostScriptThatAllocatesWithoutEndFailsQuicklyWithItsReason) {
  if (!have_program("gs")) GTEST_SKIP() << "Ghostscript is not installed";
  EngineSandbox sb;
  // Ten megabytes more at every turn, all kept.
  write_file(sb.work() / "hungry.ps", "%!PS\n/a [] def { /a [ a 10000000 string ] def } loop\n");
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = sb.run({"-q", "/FPDF://./out.pdf", "hungry.ps"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE((r.out + r.err).find("more than the 512 MB of memory Ghostscript may take"), std::string::npos)
      << r.out << r.err;
  // Seconds at the bound; the time bound is two minutes.
  EXPECT_LT(took, 60s);
  EXPECT_FALSE(fs::exists(sb.work() / "out.pdf"));
  EXPECT_EQ(files_under(sb / "tmp"), std::vector<std::string>{});
}

// The bound leaves room: a hundred pages of text and rules, each with a
// picture of its own, turn whole.
TEST(PostScriptTurn, AHundredPageDocumentTurnsWhole) {
  if (!have_program("gs") || !have_program("pdfinfo")) GTEST_SKIP() << "Ghostscript or poppler-utils missing";
  EngineSandbox sb;
  std::string ps = "%!PS-Adobe-3.0\n/row 360 string def\n";
  for (int page = 1; page <= 100; ++page) {
    ps += "/Times-Roman findfont 11 scalefont setfont\n";
    for (int line = 0; line < 50; ++line)
      ps += "72 " + std::to_string(740 - line * 13) + " moveto (Page " + std::to_string(page) + " line " +
            std::to_string(line) + " of a report that runs to a hundred pages.) show\n";
    ps += "gsave 300 100 translate 200 150 scale 120 90 8 [120 0 0 -90 0 90] { 0 1 359 { row exch dup " +
          std::to_string(page) + " add 256 mod put } for row } false 3 colorimage grestore\n";
    ps += "72 80 moveto 540 80 lineto stroke showpage\n";
  }
  write_file(sb.work() / "report.ps", ps);
  const ProcessResult r = sb.run({"-q", "/FPDF://./report.pdf", "report.ps"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(pdf::page_count(sb.work() / "report.pdf"), 100);
}

// A range over a three-page PostScript file: the pages of the range reach
// the PDF, or a raw file takes the data whole; a range past the end says
// how many pages the document has.
TEST(PostScriptTurn, RangesCountTheDocumentsOwnPages) {
  if (!have_program("gs") || !have_program("pdfinfo")) GTEST_SKIP() << "Ghostscript or poppler-utils missing";
  std::string plain = "%!PS\n/Times-Roman findfont 20 scalefont setfont\n";
  std::string dsc = "%!PS-Adobe-3.0\n%%Pages: 3\n%%EndComments\n/Times-Roman findfont 20 scalefont setfont\n";
  for (int i = 1; i <= 3; ++i) {
    const std::string page = "72 700 moveto (Page " + std::to_string(i) + ") show showpage\n";
    plain += page;
    dsc += "%%Page: " + std::to_string(i) + " " + std::to_string(i) + "\n" + page;
  }
  const struct {
    const char* what;
    const std::string& ps;
    std::vector<std::string> args;
    int exit_code;
    int pdf_pages;    // -1: no PDF
    bool raw_written;
    const char* says;
  } cases[] = {
      {"PDF from page 2", plain, {"/FIRSTPAGE=2", "/FPDF://./out.pdf"}, 0, 2, false, ""},
      {"PDF past the end", plain, {"/FIRSTPAGE=5", "/FPDF://./out.pdf"}, 4, -1, false,
       "Can't start on page 5; job contains 3 pages"},
      {"raw from page 2, page comments", dsc, {"-vlevel=raw", "/FIRSTPAGE=2", "-f./out.prn"}, 0, -1, true, ""},
      {"raw from page 2, no page comments", plain, {"-vlevel=raw", "/FIRSTPAGE=2", "-f./out.prn"}, 0, -1, true, ""},
      {"raw past the end, page comments", dsc, {"-vlevel=raw", "/FIRSTPAGE=5", "-f./out.prn"}, 4, -1, false,
       "Can't start on page 5; job contains 3 pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSandbox sb;
    write_file(sb.work() / "three.ps", c.ps);
    std::vector<std::string> args{"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("three.ps");
    const ProcessResult r = sb.run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (c.pdf_pages >= 0) {
      EXPECT_EQ(pdf::page_count(sb.work() / "out.pdf"), c.pdf_pages);
    } else {
      EXPECT_FALSE(fs::exists(sb.work() / "out.pdf"));
    }
    EXPECT_EQ(fs::exists(sb.work() / "out.prn"), c.raw_written);
    if (c.raw_written) {
      EXPECT_EQ(read_file(sb.work() / "out.prn"), c.ps);
    }
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace tessara::test
