// Whole engine runs from a command line, as the tessara program makes them:
// each run is the program body in a child process with its own folders,
// current folder, environment and standard input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "engine/run/startup.h"
#include "platform/spool/cups_printer.h"
#include "tests/support/cups_suite.h"

namespace tessara::job {
namespace {

using namespace std::chrono_literals;

struct EngineRun {
  int exit_code = -1;
  std::string err;  // standard error: the console
};

class CommandLineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"home/.config/tessara", "tmp", "cwd"}) test::fs::create_directories(dir_ / sub);
  }
  test::fs::path cwd() const { return dir_ / "cwd"; }
  test::fs::path config() const { return dir_ / "home/.config/tessara"; }

  EngineRun run(std::vector<std::string> args, const std::string& stdin_data = {},
                const std::map<std::string, std::string>& env = {}) {
    return run_in_one_process({std::move(args)}, stdin_data, env);
  }
  // The runs one after another in one process, as a program that links the
  // engine runs jobs: the exit code of the first run that failed (else 0).
  EngineRun run_in_one_process(std::vector<std::vector<std::string>> runs, const std::string& stdin_data = {},
                               const std::map<std::string, std::string>& env = {}) {
    for (auto& args : runs) args.insert(args.begin(), "tessara");
    auto err_path = dir_ / "stderr.txt";
    int in_pipe[2];
    if (pipe(in_pipe) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in_pipe[0], STDIN_FILENO);
      close(in_pipe[0]);
      close(in_pipe[1]);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      setenv("HOME", (dir_ / "home").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir_ / "home/.config").c_str(), 1);
      setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("LPDEST");
      unsetenv("PRINTER");
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      if (chdir(cwd().c_str()) != 0) _exit(120);
      for (const auto& args : runs) {
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        if (const int code = shell::engine_main(static_cast<int>(args.size()), argv.data())) _exit(code);
      }
      _exit(0);
    }
    close(in_pipe[0]);
    if (!stdin_data.empty()) (void)!write(in_pipe[1], stdin_data.data(), stdin_data.size());
    close(in_pipe[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EngineRun r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = test::read_file(err_path);
    return r;
  }

  test::TempDir dir_;
};

std::string sample(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 131 + 17) & 0xFF));
  return s;
}

TEST_F(CommandLineRun, RawLevelToAFileThenToTheNextNumberedName) {
  std::string data = sample(70000);
  test::write_file(cwd() / "in.txt", data);
  auto r = run({"-q", "-vlevel=raw", "-f./out.prn", "in.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(test::read_file(cwd() / "out.prn") == data);

  r = run({"-q", "-protect", "-vlevel=raw", "-f./out.prn", "in.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(test::read_file(cwd() / "out0001.prn") == data);
  EXPECT_TRUE(test::read_file(cwd() / "out.prn") == data);
}

// "FILE://name" names the file itself, on the command line and in a "!"
// line; a name longer than any the system takes fails with the reason,
// never writes under a cut name.
TEST_F(CommandLineRun, FileSchemeAndLongNamesAreTheNamesGiven) {
  test::write_file(cwd() / "a.txt", "hello\n");
  test::write_file(cwd() / "bang.txt", "!PRINT /FFILE://./bang.prn\nhello\n");
  const std::string long_name = "./" + std::string(300, 'x') + ".prn";
  struct Case {
    std::vector<std::string> args;
    std::string written;  // the file made ("" when none may be)
    int exit_code;
  } cases[] = {
      {{"-q", "-vlevel=raw", "-fFILE://./cl.prn", "a.txt"}, "cl.prn", 0},
      {{"-q", "-vlevel=raw", "-ffile://./cl2.prn", "a.txt"}, "cl2.prn", 0},
      {{"-q", "-vlevel=raw", "bang.txt"}, "bang.prn", 0},
      {{"-q", "-vlevel=raw", "-f" + long_name, "a.txt"}, "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2].substr(0, 40));
    const auto before = std::distance(test::fs::directory_iterator(cwd()), test::fs::directory_iterator());
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (!c.written.empty()) {
      ASSERT_TRUE(test::fs::exists(cwd() / c.written)) << r.err;
      EXPECT_EQ(test::read_file(cwd() / c.written), "hello\n");
      test::fs::remove(cwd() / c.written);
    } else {
      EXPECT_TRUE(r.err.find("File name too long") != std::string::npos) << r.err;
      EXPECT_EQ(std::distance(test::fs::directory_iterator(cwd()), test::fs::directory_iterator()), before);
    }
  }
}

// The profile's raw port is a serial line: while the job prints it has the
// profile's speed, eight data bits, no parity, one stop bit and XON/XOFF,
// and every byte value passes unchanged (no output processing); afterwards
// the line has its own modes again.  A pseudo-terminal stands in for the
// serial port.
TEST_F(CommandLineRun, RawLevelToTheProfilesSerialPortAtItsBaudRate) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string port = ptsname(master);
  // Held open so that the line's settings can be read during and after the run.
  int line = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(line, 0);
  termios own{};
  ASSERT_EQ(tcgetattr(line, &own), 0);
  // More than the terminal holds: the job waits on this reader, which looks
  // at the line's settings before it reads.
  std::string data;
  for (int round = 0; round < 800; ++round)
    for (int b = 0; b < 256; ++b) data.push_back(char(b));
  test::write_file(cwd() / "in.prn", data);
  test::write_file(config() / "master.profile", "[Profile]\nraw-name=" + port + "\nraw-baud=19200\n");

  EngineRun r;
  std::thread job([&] { r = run({"-q", "-vlevel=raw", "in.prn"}); });
  termios t{};
  for (auto end = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < end && !(tcgetattr(line, &t) == 0 && cfgetospeed(&t) == speed_t(B19200));)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  std::string got;
  char buf[4096];
  pollfd p{master, POLLIN, 0};
  for (auto end = std::chrono::steady_clock::now() + 60s; got.size() < data.size() && std::chrono::steady_clock::now() < end;)
    if (poll(&p, 1, 200) > 0) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
  job.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(got == data) << got.size() << " bytes";

  ASSERT_EQ(tcgetattr(line, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&own));
  EXPECT_EQ(t.c_iflag, own.c_iflag);
  EXPECT_EQ(t.c_oflag, own.c_oflag);
  EXPECT_EQ(t.c_cflag, own.c_cflag);
  EXPECT_EQ(t.c_lflag, own.c_lflag);
  close(line);
  close(master);
}

TEST_F(CommandLineRun, SpoolerLevelPrintedToAFileWritesTheFile) {
  std::string data = sample(40000);
  test::write_file(cwd() / "in.txt", data);
  auto r = run({"-q", "-vlevel=spooler", "-f./sp.prn", "in.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(test::read_file(cwd() / "sp.prn") == data);
}

TEST_F(CommandLineRun, RawLevelFromStandardInput) {
  std::string data = sample(50000);
  auto r = run({"-q", "-vlevel=raw", "-f./stdin.prn", "-"}, data);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(test::read_file(cwd() / "stdin.prn") == data);
}

TEST_F(CommandLineRun, InitFileAndIbmFbaShapeTheOutput) {
  test::write_file(cwd() / "fba.txt", " A\n0B\n1C\n");
  test::write_file(cwd() / "setup.ini", "\x1b" "E\r\n");
  auto r = run({"-q", "-vlevel=raw", "-vformat=ibmfba", "-init=" + (cwd() / "setup.ini").string(), "-f./fba.prn",
                "fba.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test::read_file(cwd() / "fba.prn"), "\x1b" "E\nA\n\nB\f\rC");
}

TEST_F(CommandLineRun, UnreadableInputEndsWithExitCodeOne) {
  auto r = run({"-vlevel=raw", "-f./x.prn", "missing.txt"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
}

// A text of seven pages whose lines say where they stand.
std::string seven_pages() {
  std::string text;
  for (int page = 1; page <= 7; ++page) {
    for (int line = 1; line <= 5; ++line)
      text += "Page " + std::to_string(page) + " line " + std::to_string(line) + " \u05e9\u05dc\u05d5\u05dd abc\r\n";
    if (page < 7) text += "\f";
  }
  return text;
}

// What a reader sees of a PDF: its text, page by page, and each page's size.
std::string pdf_seen(const test::fs::path& pdf) {
  auto text = test::run_process({"pdftotext", "-layout", pdf.string(), "-"});
  auto info = test::run_process({"pdfinfo", "-f", "1", "-l", "99", pdf.string()});
  std::string sizes, line;
  std::istringstream lines(info.out);
  while (std::getline(lines, line))
    if (line.rfind("Page", 0) == 0 && line.find("size") != std::string::npos) sizes += line + "\n";
  return sizes + text.out;
}

// Two runs in one process give each the output it gives alone, whatever
// the run before it set: direction, page range and print-to name differ.
TEST_F(CommandLineRun, EachOfTwoRunsInOneProcessGivesWhatItGivesAlone) {
  if (!test::have_program("pdftotext") || !test::have_program("pdfinfo")) GTEST_SKIP() << "poppler-utils are not installed";
  test::write_file(cwd() / "in.txt", seven_pages());
  struct variant {
    const char* what;
    std::vector<std::string> args;  // before the output and the input
    const char* out;
  };
  const std::vector<variant> variants = {
      {"landscape, right to left", {"/OL", "/VRTL"}, "a.pdf"},
      {"pages 2 to 4", {"/FIRSTPAGE=2", "/LASTPAGE=4"}, "b.pdf"},
      {"a titled PDF, portrait", {"/OP"}, "c.pdf?title=Second"},
      {"defaults", {}, "d.pdf"},
  };
  auto args_of = [](const variant& v, const std::string& out) {
    std::vector<std::string> a = {"-q"};
    a.insert(a.end(), v.args.begin(), v.args.end());
    a.push_back("/FPDF://./" + out);
    a.push_back("in.txt");
    return a;
  };
  auto file_of = [](const std::string& prefix, const variant& v) {
    const std::string out = prefix + v.out;
    return out.substr(0, out.find('?'));
  };
  // Each alone, in a process of its own.
  std::vector<std::string> alone;
  for (const variant& v : variants) {
    auto r = run(args_of(v, std::string("alone_") + v.out));
    ASSERT_EQ(r.exit_code, 0) << v.what << ": " << r.err;
    alone.push_back(pdf_seen(cwd() / file_of("alone_", v)));
    EXPECT_NE(alone.back().find("Page"), std::string::npos) << v.what << ": " << alone.back();
  }
  // Each after another one in the same process.
  for (size_t i = 0; i < variants.size(); ++i) {
    const size_t j = (i + 1) % variants.size();
    const variant& first = variants[i];
    const variant& second = variants[j];
    SCOPED_TRACE(std::string(first.what) + ", then " + second.what);
    auto both = run_in_one_process(
        {args_of(first, std::string("first_") + first.out), args_of(second, std::string("second_") + second.out)});
    ASSERT_EQ(both.exit_code, 0) << both.err;
    EXPECT_EQ(pdf_seen(cwd() / file_of("first_", first)), alone[i]);
    EXPECT_EQ(pdf_seen(cwd() / file_of("second_", second)), alone[j]);
    test::fs::remove(cwd() / file_of("first_", first));
    test::fs::remove(cwd() / file_of("second_", second));
  }
}

TEST_F(CommandLineRun, CustomProgramProfileRunsWithWholeArguments) {
  auto script = cwd() / "show args.sh";
  auto out = cwd() / "args.txt";
  test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" + out.string() +
                               "\"\nexit 3\n");
  chmod(script.c_str(), 0755);
  std::string odd = "a \"quoted\" name.txt";
  test::write_file(cwd() / odd, "x");
  test::write_file(config() / "custom.profile",
                   "[Profile]\ntype=7\nwaitforit=1\n[ByCustom]\nprogram=\"" + script.string() +
                       "\"\nparams=--file %filename --printer %printer\n[Print]\nprint-name=My Printer\n");
  auto r = run({"-profile=custom", "-debug", odd});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The input list holds full names.
  EXPECT_EQ(test::read_file(out), "[--file]\n[" + (cwd() / odd).string() + "]\n[--printer]\n[My Printer]\n");
  EXPECT_NE(r.err.find("ByCustom command returned exitcode: 3"), std::string::npos) << r.err;
}

class CommandLineCups : public test::WithCupsQueues<CommandLineRun> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Office"}); }
};

TEST_F(CommandLineCups, SpoolerLevelPutsOneJobOnTheQueue) {
  std::string data = sample(120000);
  test::write_file(cwd() / "in.txt", data);
  size_t before = listener_->wait_for(0, 0ms).size();
  auto r = run({"-q", "-vlevel=spooler", "-pOffice", "in.txt"}, {}, server_->env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto got = listener_->wait_for(before + 1, 20s);
  ASSERT_EQ(got.size(), before + 1) << server_->log();
  EXPECT_TRUE(got.back() == data);
  auto jobs = spool::list_jobs("Office");
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs.back().title, "Tessara:" + (cwd() / "in.txt").string());  // the document name
}

TEST_F(CommandLineCups, UnknownPrinterAtTheSpoolerLevel) {
  test::write_file(cwd() / "in.txt", "x");
  auto r = run({"-vlevel=spooler", "-pNoSuchQueue", "in.txt"}, {}, server_->env());
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("Unable to access printer"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tessara::job
