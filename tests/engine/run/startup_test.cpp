// The engine program from outside: exit codes, console lines and log lines
// of the start-up and its checks.
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/shell/config.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/help_text.h"
#include "engine/shell/settings.h"
#include "engine/run/startup.h"
#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/test_support.h"

namespace tessara::test {
namespace {

// The console as the engine writes it, header lines first.
void expect_console_header(const std::string& err) {
  auto lines = text_lines(err);
  ASSERT_GE(lines.size(), 3u) << err;
  EXPECT_TRUE(lines[0].starts_with("Tessara version 3, build ")) << lines[0];
  EXPECT_TRUE(lines[2].starts_with("Command line: ")) << lines[2];
}

TEST(Startup, NoArgumentsShowsUsageAndEndsWithOne) {
  EngineSandbox box;
  auto r = box.run({});
  EXPECT_EQ(r.exit_code, 1);
  expect_console_header(r.err);
  auto lines = text_lines(r.err);
  ASSERT_EQ(lines.size(), 7u) << r.err;
  EXPECT_EQ(lines[3], "No parameters provided");
  EXPECT_EQ(lines[4], "Please provide at least a file to print");
  EXPECT_EQ(lines[5], "Format is   Tessara [<options>] [<filename> or <filenamelist>]");
  EXPECT_EQ(lines[6], "or for help do   Tessara /help    or     Tessara /?");
  EXPECT_EQ(r.out, "");
}

TEST(Startup, QuietFromTheSettingsPrintsOnlyTheReason) {
  EngineSandbox box;
  box.write_settings("[General]\nquiet=1\n");
  auto r = box.run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "No parameters provided\n");
}

// Quiet hides progress, never the reason of a failure: one line on standard
// error.  A failed run's console does not end with "Done"; a good one does.
TEST(Startup, AQuietFailureSaysWhyInOneLine) {
  EngineSandbox box;
  write_file(box.work() / "a.txt", "hello\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string reason;  // found in the one line
  } cases[] = {
      {{"-q", "nosuch.txt"}, 1, "nosuch.txt"},
      {{"--quiet", "nosuch.txt"}, 1, "nosuch.txt"},
      {{"-q", "-zz", "a.txt"}, 12, "Bad parameter: -zz"},
      {{"-q", "-pNoSuchQueue", "a.txt"}, 3, "NoSuchQueue"},
      {{"-q", "/FPDF://./a.txt/x.pdf", "a.txt"}, 4, "a.txt/x.pdf"},
      {{"-q", "/FPFD://./z.pdf", "a.txt"}, 4, "unknown print-to type PFD"},
  };
  ProcessOptions offline = box.options();
  offline.env["CUPS_SERVER"] = (box.root() / "no-cups.sock").string();
  for (const auto& c : cases) {
    auto r = run_tessara(c.args, offline);
    EXPECT_EQ(r.exit_code, c.code) << c.args[1] << "\n" << r.err;
    const auto lines = text_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << c.args[1] << "\n" << r.err;
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << c.args[1] << "\n" << r.err;
    // Not quiet: every line, and the last one is not "Done".
    std::vector<std::string> loud(c.args.begin() + 1, c.args.end());
    r = run_tessara(loud, offline);
    EXPECT_EQ(r.exit_code, c.code) << c.args[1];
    ASSERT_FALSE(text_lines(r.err).empty());
    EXPECT_NE(text_lines(r.err).back(), "Done") << r.err;
  }
  EXPECT_FALSE(fs::exists(box.work() / "z.pdf"));
  auto good = run_tessara({"/FPDF://./good.pdf", "a.txt"}, offline);
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_EQ(text_lines(good.err).back(), "Done");
  EXPECT_EQ(run_tessara({"-q", "/FPDF://./good.pdf", "a.txt"}, offline).err, "");
}

TEST(Startup, HelpPrintsTheSwitchListAndEndsWithTwelve) {
  EngineSandbox box;
  for (std::string help : {"-?", "/?", "-help", "/Help"}) {
    auto r = box.run({help});
    EXPECT_EQ(r.exit_code, 12) << help;
    auto lines = text_lines(r.err);
    auto expected = tessara::shell::command_line_help_lines();
    ASSERT_EQ(lines.size(), 3u + expected.size()) << help;
    EXPECT_EQ(expected.size(), 140u);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[3 + i], expected[i]) << i;
  }
  // Quiet help: the code alone.
  auto r = box.run({"-q", "-?"});
  EXPECT_EQ(r.exit_code, 12);
  EXPECT_EQ(r.err, "");
}

TEST(Startup, HelpTextKeepsItsKnownLines) {
  auto lines = tessara::shell::command_line_help_lines();
  ASSERT_EQ(lines.size(), 140u);
  EXPECT_EQ(lines[0], "Tessara Command-line Switches");
  EXPECT_EQ(lines[1], std::string(80, '-'));
  EXPECT_EQ(lines[2], "/?                          This help information     ");
  EXPECT_EQ(lines[4], "/A\"<fn1, fn2, ...>\"         Files to include as email or fax attachments");
  EXPECT_EQ(lines[139], "/X<faxnumber>               Fax with WinFaxPro to fax number");
  int matched = 0;
  for (auto l : lines) {
    if (l == "/K                          Set keep-alive flag (requires a /d also) " ||
        l == "/L<logfilename>             The name of the log file, sets logging to true" ||
        l == "/PDF?<parameters>           Generate a PDF file with superfile parameters (same as /fpdf://)" ||
        l == "/VLEVEL=<print level>       The print level to use, valid entries are LOW  or  LO, High  or  HI, Raw, Spooler" ||
        l == "/VTAGS=OFF                  Print all ZTML or HTML tags instead of processing them" ||
        l == "/OUTSIDE=<folder>           The job came from outside the machine (LPD, FTP); <folder> is its output folder" ||
        l == "/OUTSIDESERVICE=<name>      The service it came for: its AllowMail and AllowFax settings hold")
      ++matched;
  }
  EXPECT_EQ(matched, 7);
  // Every switch line: the form, padded to 28 columns, then the text.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    auto l = lines[i];
    ASSERT_EQ(l[0], '/') << l;
    if (l.size() > 28) {
      EXPECT_EQ(l[27], ' ') << l;
    }
  }
}

struct FailureCase {
  std::vector<std::string> args;
  int code;
  std::vector<std::string> log_lines;  // in this order among the log lines
};

// Start-up failures: each ends the process with its code and logs its lines.
TEST(Startup, FailuresEndWithTheirCodeAndLines) {
  const std::vector<FailureCase> cases = {
      {{"-zz", "a.txt"}, 12, {"Bad parameter: -zz", "Bad command-line parameters"}},
      {{"/ZZ", "a.txt"}, 12, {"Bad parameter: /ZZ"}},
      {{"-copies=two", "a.txt"}, 12, {"Bad parameter: -copies=two", "Bad command-line parameters"}},
      {{"-emailport=x"}, 12, {"Bad parameter: -emailport=x"}},
      {{"-interactive=often"}, 12, {"Bad parameter: -interactive=often"}},
      {{"-socket=abc"}, 12, {"Bad parameter: -socket=abc"}},
      {{"-k", "a.txt"},
       12,
       {"Illegal combination, must also use /d (delete file) when using /k (keep alive)"}},
      {{"-service=nosvc", "a.txt"}, 12, {"Service name not found: nosvc", "Bad command-line parameters"}},
      {{"-profile=nothere"}, 12, {"Profile \"nothere\" not found", "Bad command-line parameters"}},
      {{"-despool"}, 14, {"Despool failed with no directory to watch"}},
      {{"-waitforfile"}, 14, {"WaitFor failed with no files to watch for"}},
      {{"-vport=0"}, 13, {"Listen failed with no port"}},
      // Past the last port: never cut to another one.
      {{"-vport=99999"}, 13, {"Listen port 99999 is not a port: 1 to 65535"}},
      {{"-fax"}, 6, {}},
      {{"-q", "-email"}, 5, {}},  // no method set up: quiet, so nothing shown
      {{"-email"}, 5, {"Email failed, missing email server information"}},
      {{"-emailsmtp", "-quiet"}, 5, {}},
      // Not quiet, the recipient may still be asked for: on to the run.
      {{"-emailsmtp"}, 5, {"Email FROM address required or is wrong format"}},
      {{"missing.txt"}, 1, {"No files found to process: missing.txt"}},
      {{"-socket=5", "a.txt"}, 17, {"Receive source from socket 5 failed"}},
  };
  EngineSandbox box;
  for (const auto& c : cases) {
    auto r = box.run(c.args);
    std::string shown = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(r.exit_code, c.code) << shown << "\n" << r.err;
    auto lines = text_lines(r.err);
    std::size_t at = 0;
    for (const auto& want : c.log_lines) {
      while (at < lines.size() && lines[at] != want) ++at;
      EXPECT_LT(at, lines.size()) << shown << ": missing \"" << want << "\" in\n" << r.err;
    }
  }
}

TEST(Startup, MinusAndSlashSwitchesAreOneAndSlashPathsAreFiles) {
  EngineSandbox box;
  write_file(box.work() / "a.txt", "hello\n");
  const std::string abs = (box.work() / "a.txt").string();
  // An absolute path is an input; "-k" still needs "-d" whichever prefix.
  EXPECT_EQ(box.run({"/K", abs}).exit_code, 12);
  // "--" ends the switches: "-zz" is then a (missing) file, not a bad switch.
  auto r = box.run({"--", "-zz"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(contains_line(r.err, "No files found to process: -zz")) << r.err;
}

TEST(Startup, ATextJobThatCannotPrintFailsVisibly) {
  // Drawn text needs a printer (and the text writer): without either the
  // job fails with its printer or not-built line.
  EngineSandbox box;
  write_file(box.work() / "a.txt", "hello\n");
  auto r = box.run({"a.txt"});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(r.err.find("Unable to print: "), std::string::npos) << r.err;
}

TEST(Startup, LogFileGetsTheStartupLinesAndHidesPasswords) {
  EngineSandbox box;
  const std::string log = (box / "run.log").string();
  auto r = box.run({"-LOG=" + log, "-debug", "-EMAILPASS=hunter2", "-zz"});
  EXPECT_EQ(r.exit_code, 12);
  std::string text = read_file(log);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  EXPECT_NE(text.find("  Command line: "), std::string::npos) << text;
  EXPECT_NE(text.find("-EMAILPASS=********"), std::string::npos) << text;
  EXPECT_NE(text.find("   Bad parameter: -zz\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   Bad command-line parameters\r\n"), std::string::npos) << text;
}

TEST(Startup, ListFilesAddTheirExistingNamesAndUrls) {
  EngineSandbox box;
  write_file(box.work() / "b.txt", "x");
  write_file(box.work() / "list.txt", "  b.txt  \nmissing.txt\nhttp://host/c.txt\n");
  auto r = box.run({"@list.txt"});
  EXPECT_EQ(r.exit_code, 1) << r.err;  // the last input, the URL, cannot be read yet
  std::string processing;
  for (const auto& l : text_lines(r.err))
    if (l.starts_with("Processing file ")) processing = l;
  EXPECT_NE(processing.find("b.txt"), std::string::npos) << r.err;
  EXPECT_NE(processing.find("http://host/c.txt"), std::string::npos) << r.err;
  EXPECT_EQ(processing.find("missing"), std::string::npos) << r.err;
  EXPECT_EQ(processing.find("list.txt"), std::string::npos) << r.err;
}

TEST(Startup, DialogsNeedADisplayAndQuietOff) {
  EngineSandbox box;
  write_file(box.work() / "a.txt", "x");
  auto r = box.run({"-interactive", "a.txt"});
  EXPECT_TRUE(contains_line(r.err, "Interactive job dialog skipped: no display")) << r.err;
  ProcessOptions with_display = box.options();
  with_display.env["DISPLAY"] = ":99";
  with_display.unset_env.clear();
  r = run_tessara({"-interactive", "a.txt"}, with_display);
  EXPECT_FALSE(contains_line(r.err, "Interactive job dialog skipped: no display")) << r.err;
  r = run_tessara({"-q", "-interactive", "-LOG=" + (box / "q.log").string(), "a.txt"}, with_display);
  EXPECT_EQ(read_file(box / "q.log").find("dialog"), std::string::npos);
}

TEST(Startup, UnhandledErrorEndsWithNinetyNine) {
  EngineSandbox box;
  box.enter();
  tessara::shell::LoadConfiguration();
  tessara::shell::ProgramDefaults.general.eventlogenabled = true;
  tessara::shell::EventLogFile = (box / "events.log").string();
  tessara::shell::ProgramDefaults.general.eventlogformat = "%exitcode% %description%";
  tessara::shell::AppExceptionHandler("boom");
  EXPECT_EQ(tessara::shell::current_exit_code(), 99);
  EXPECT_EQ(read_file(box / "events.log"), "99 Unknown application exception: boom\r\n");
  tessara::shell::ProgramDefaults.general.eventlogenabled = false;
  tessara::shell::set_exit_code(0);
}

TEST(Startup, DebugLinesShowOnlyWithDebug) {
  EngineSandbox box;
  write_file(box.work() / "a.txt", "x");
  auto quiet_debug = box.run({"a.txt"});
  EXPECT_EQ(quiet_debug.err.find("Debug: Defaults file: "), std::string::npos);
  auto with_debug = box.run({"-debug", "a.txt"});
  EXPECT_NE(with_debug.err.find("Debug: Defaults file: "), std::string::npos) << with_debug.err;
}

// Settings come from the user's and the system's folders: a tessara.ini in
// the folder a run starts in is not read (it could switch on "!RUN").
TEST(Startup, SettingsAreNotReadFromTheCurrentFolder) {
  EngineSandbox box;
  write_file(box.work() / "in.txt", "hello\n");
  const fs::path planted = box / "planted.log";
  const std::string ini = "[General]\nlogging=1\nlogname=" + planted.string() + "\n";
  write_file(box.work() / "tessara.ini", ini);
  auto r = box.run({"-q", "/FPDF://./o.pdf", "in.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(planted));
  // The same file in the user's folder is read.
  box.write_settings(ini);
  r = box.run({"-q", "/FPDF://./o.pdf", "in.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(planted));
}

// A start makes no file, not even for a moment, in the folder it was started
// in or in the program's folder.
TEST(Startup, AStartMakesNoProbeFiles) {
  EngineSandbox box;
  write_file(box / "in.txt", "hello\n");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  const fs::path program_folder = tessara_exe().parent_path();
  ASSERT_GE(::inotify_add_watch(watch, box.work().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  ASSERT_GE(::inotify_add_watch(watch, program_folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  auto r = box.run({"-q", "/FPDF://" + (box / "o.pdf").string(), (box / "in.txt").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> made;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      const std::string name = e->len ? e->name : "";
      // The program folder is shared with builds; the engine's probe names
      // start "_ZT".
      if (e->wd == 1 || name.rfind("_ZT", 0) == 0) made.push_back(name);
      p += sizeof(inotify_event) + e->len;
    }
  ::close(watch);
  EXPECT_TRUE(made.empty()) << made.front();
  EXPECT_TRUE(fs::exists(box / "o.pdf"));
}

// The log stays within "logmax": at the limit it moves aside to one ".old"
// file and a new log begins with its header.
TEST(Startup, TheLogIsBoundedInSize) {
  EngineSandbox box;
  write_file(box.work() / "in.txt", "hello\n");
  const fs::path log = box / "bounded.log";
  box.write_settings("[General]\nlogging=1\ndebug=1\nlogmax=4000\nlogname=" + log.string() + "\n");
  for (int i = 0; i < 12; ++i) ASSERT_EQ(box.run({"-q", "/FPDF://./o.pdf", "in.txt"}).exit_code, 0);
  ASSERT_TRUE(fs::exists(log.string() + ".old"));
  EXPECT_LE(fs::file_size(log), 4000u + 8192u);
  EXPECT_LE(fs::file_size(log.string() + ".old"), 4000u + 8192u);
  EXPECT_NE(read_file(log).find("Tessara version 3, build "), std::string::npos);
}

}  // namespace
}  // namespace tessara::test
