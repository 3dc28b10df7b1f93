// Inputs through the job loop to their targets: raw files, standard input,
// a private CUPS queue, custom programs; and the failures with their exit
// codes and log lines.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine/run/assembly.h"
#include "engine/run/job_options.h"
#include "engine/job/zt_job.h"
#include "engine/shell/config.h"
#include "engine/shell/exit_codes.h"
#include "engine/run/job_run.h"
#include "engine/shell/job_params.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/variables.h"
#include "platform/spool/cups_printer.h"
#include "tests/engine/shell/config_sandbox.h"
#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/background_process.h"
#include "tests/support/cups_suite.h"

namespace tessara::job {
namespace {

using namespace std::chrono_literals;
namespace sh = tessara::shell;

// The run context of this build, as the start-up makes it.
run::run_context ctx{run::assembly()};

// Each test points g_log at its own log vector; capture appends every line the engine displays to
// it and drops lines while no test has it set.
std::vector<std::string>* g_log = nullptr;
void capture(const std::string& line) {
  if (g_log) g_log->push_back(line);
}

// A fresh engine state per test: folders, settings, profile, job lists.
class JobRun : public ::testing::Test {
 protected:
  // The engine keeps its command line, profile, settings and job lists in process-wide globals
  // that every test shares. Each one is reset here so that nothing a previous test set leaks into
  // the next. LPDEST and PRINTER are unset so that the environment names no printer.
  void SetUp() override {
    unsetenv("LPDEST");
    unsetenv("PRINTER");
    sh::CommandParameters = sh::parameter_type{};
    LoopOptions = job_loop_options{};
    sh::FileName.clear();
    sh::FileNames.clear();
    sh::FileNamesEx.clear();
    sh::PrintToName.clear();
    sh::PrintToNames.clear();
    sh::PrintToNamesEx.clear();
    sh::Attachments.clear();
    sh::AttachmentsEx.clear();
    sh::set_exit_code(0);
    sh::ReadIniTable("", sh::SettingsTable(), false);
    sh::ReadIniTable("", sh::ProfileTable(), false);
    sh::ProgramDefaults.general.quiet = true;
    sh::ProgramDefaults.general.debug = true;
    // The first test depends on the protect policy: a second run to an existing out.prn must write
    // out0001.prn rather than overwrite it.
    sh::CurrentProfile.profile.overwrite = "protect";
    DefaultJob().Replacements.clear();
    DefaultJob().DevNames.reset();
    DefaultJob().DevMode.reset();
    // The default job is cleared of replacements and device settings before it becomes the current
    // job again.
    CurrentJob = &DefaultJob();
    // The hook is installed last, once the state is reset, so that only this test's lines reach
    // its log.
    g_log = &log;
    sh::SetLogDisplayHook(capture);
  }
  // The hook is removed before the fixture and its log vector are destroyed; otherwise a later log
  // line would be written through a dangling pointer.
  void TearDown() override {
    sh::SetLogDisplayHook(nullptr);
    g_log = nullptr;
  }
  // Matches a substring of any one captured line, so callers can give just the stable part of a
  // message.
  bool logged(const std::string& text) const {
    for (const auto& l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Joins the captured lines one per line, for the failure messages of the EXPECTs.
  std::string all_log() const {
    std::string s;
    for (const auto& l : log) s += l + "\n";
    return s;
  }
  // The command line "-vlevel=<level> -f<out> <in>" as the start-up leaves it.
  void raw_to_file(const std::string& in, const std::string& out, const std::string& level = "raw") {
    // These are the profile fields and name lists that the start-up fills in for such a command
    // line.
    sh::CurrentProfile.print.print_level = level;
    sh::CurrentProfile.profile.type = 2;
    sh::CurrentProfile.print.printtofile = true;
    sh::PrintToNames = out;
    sh::FileNamesEx = in;
  }

  // The sandbox gives each test its own working directory, so relative names like "./out.prn" land
  // in sandbox.cwd().
  sh::testing::ConfigSandbox sandbox;
  std::vector<std::string> log;
};

// Byte i is (31*i + 7) mod 256, so byte 0 is 7, byte 1 is 38 and byte 8 is 255. Because 31 is odd,
// every 256 consecutive bytes cover all byte values, including zero, CR and LF. Any translation of
// the data therefore shows up in a byte-for-byte comparison.
std::string sample_data() {
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>((i * 31 + 7) & 0xFF));
  return data;
}

TEST_F(JobRun, RawLevelCopiesTheInputToAFileByteForByte) {
  std::string data = sample_data();
  test::write_file(sandbox.cwd() / "in.txt", data);
  raw_to_file("in.txt", "./out.prn");
  EXPECT_TRUE(sh::RunJobs(ctx)) << all_log();
  EXPECT_EQ(sh::current_exit_code(), 0);
  EXPECT_TRUE(test::read_file(sandbox.cwd() / "out.prn") == data);
  EXPECT_TRUE(logged("Job complete for in.txt to file ./out.prn")) << all_log();

  // Again, with out.prn there and the protect policy: the next numbered name.
  raw_to_file("in.txt", "./out.prn");
  // The second run finds out.prn already there from the first.
  EXPECT_TRUE(sh::RunJobs(ctx)) << all_log();
  EXPECT_TRUE(test::read_file(sandbox.cwd() / "out0001.prn") == data);
}

TEST_F(JobRun, StandardInputIsReadFromTheDash) {
  std::string data = "from standard input\r\n\x1b" "E\x00\x01";
  // The real standard input is saved so that it can be restored after the run.
  int saved = dup(STDIN_FILENO);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // File descriptor 0 now reads from the pipe, so the pipe's own read end is closed.
  dup2(p[0], STDIN_FILENO);
  close(p[0]);
  // The data is written from another thread while RunJobs reads, and closing the write end gives
  // the engine end-of-file.
  std::thread writer([&] {
    (void)!write(p[1], data.data(), data.size());
    close(p[1]);
  });
  raw_to_file("-", "./stdin.prn");
  bool ok = sh::RunJobs(ctx);
  // The writer is joined before standard input is restored, so the pipe is finished before fd 0
  // changes back.
  writer.join();
  dup2(saved, STDIN_FILENO);
  close(saved);
  EXPECT_TRUE(ok) << all_log();
  EXPECT_EQ(test::read_file(sandbox.cwd() / "stdin.prn"), data);
}

// This combines the IBMFBA format, an init file and a replacement of B by b in one raw copy. The b
// in the expected output shows that the replacement is applied to the record text.
TEST_F(JobRun, FbaInitFileAndReplacementsShapeTheRawOutput) {
  test::write_file(sandbox.cwd() / "fba.txt", " A\n0B\n1C\n");
  test::write_file(sandbox.cwd() / "init.prn", "INIT\r\nSECOND\r\n");
  sh::CurrentProfile.profile.format = "IBMFBA";
  sh::CurrentProfile.print.printinit_file = (sandbox.cwd() / "init.prn").string();
  DefaultJob().Replacements.add("B", "b");
  raw_to_file("fba.txt", "./fba.prn");
  EXPECT_TRUE(sh::RunJobs(ctx)) << all_log();
  // The init file loses its final line end; the FBA records become line control.
  EXPECT_EQ(test::read_file(sandbox.cwd() / "fba.prn"), "INIT\r\nSECOND\nA\n\nb\f\rC");
}

// Each line is 10 bytes, so the loop stops at exactly 100000 bytes (10000 lines). The replacement
// has the same length as the text it replaces, so the size must not change. No XYZ left anywhere
// shows that no occurrence is skipped, even across the boundaries of the engine's read blocks.
TEST_F(JobRun, ReplacementsReachEveryBlockOfALongInput) {
  std::string line = "code=XYZ;\n";
  std::string data;
  while (data.size() < 100000) data += line;
  test::write_file(sandbox.cwd() / "long.txt", data);
  DefaultJob().Replacements.add("XYZ", "abc");
  raw_to_file("long.txt", "./long.prn");
  EXPECT_TRUE(sh::RunJobs(ctx)) << all_log();
  std::string out = test::read_file(sandbox.cwd() / "long.prn");
  EXPECT_EQ(out.size(), data.size());
  EXPECT_EQ(out.find("XYZ"), std::string::npos);
}

// The input file is never created, so the job fails before any output is written.
TEST_F(JobRun, MissingInputEndsWithItsExitCodeAndLogLine) {
  raw_to_file("missing.txt", "./x.prn");
  EXPECT_FALSE(sh::RunJobs(ctx));
  EXPECT_EQ(sh::current_exit_code(), sh::exit_no_files);
  EXPECT_TRUE(logged("Unable to read file missing.txt")) << all_log();
}

TEST_F(JobRun, RawFileJobsRunWithoutAnyPrintServer) {
  // The spooler is pointed at a reserved local port: the raw file job still succeeds, while the
  // spooler job below must fail with the printer error.
  spool::set_server("127.0.0.1:" + std::to_string(test::reserved_port()));
  test::write_file(sandbox.cwd() / "in.txt", "no cups needed");
  raw_to_file("in.txt", "./nocups.prn");
  EXPECT_TRUE(sh::RunJobs(ctx)) << all_log();
  EXPECT_EQ(test::read_file(sandbox.cwd() / "nocups.prn"), "no cups needed");

  // A job that needs the printer fails through the printer-error path.
  sh::CurrentProfile.print.printtofile = false;
  sh::CurrentProfile.profile.type = 1;
  sh::CurrentProfile.print.print_level = "spooler";
  sh::PrintToNames.clear();
  sh::FileNamesEx = "in.txt";
  EXPECT_FALSE(sh::RunJobs(ctx));
  EXPECT_EQ(sh::current_exit_code(), sh::exit_print_failed);
  EXPECT_TRUE(logged("Printer error 1722")) << all_log();
  // The empty server name is restored so that later tests are not left pointing at the reserved
  // port.
  spool::set_server("");
}

// Only the print level is set; the run fails, and the job's LastError records the missing
// pass-through.
TEST_F(JobRun, LowLevelFailsAsADriverWithoutPassThrough) {
  test::write_file(sandbox.cwd() / "in.txt", "x");
  sh::CurrentProfile.print.print_level = "low";
  sh::FileNamesEx = "in.txt";
  EXPECT_FALSE(sh::RunJobs(ctx));
  EXPECT_EQ(DefaultJob().LastError, kErrorNoPassThrough);
  EXPECT_EQ(sh::current_exit_code(), sh::exit_print_failed);
}

// A custom program that writes its arguments one per line and exits 5.
TEST_F(JobRun, CustomProgramGetsWholeArgumentsAndItsExitCodeIsLogged) {
  // The script writes each argument it receives on a line of its own. The expected file therefore
  // proves four things: the name with spaces and quotes arrives as one argument, the quoted "two
  // words" stays one argument, the document name with a semicolon reaches the program as plain
  // text, and the parameters keep their order.
  auto script = sandbox.cwd() / "prog.sh";
  auto out = sandbox.cwd() / "args.txt";
  test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + out.string() +
                               "\"\nexit 5\n");
  chmod(script.c_str(), 0755);
  std::string odd = "my \"odd\" file.txt";
  test::write_file(sandbox.cwd() / odd, "x");
  sh::CurrentProfile.profile.type = 7;
  // With waitforit set, the run waits for the program, and the log must show the program's exit
  // code of 5.
  sh::CurrentProfile.profile.waitforit = true;
  sh::CurrentProfile.by_custom.program = script.string();
  sh::CurrentProfile.by_custom.params = "-f %filename \"two words\" %docname";
  sh::CurrentProfile.profile.docname = "a b; rm -rf x";
  sh::FileNamesEx = (sandbox.cwd() / odd).string();
  EXPECT_TRUE(sh::RunJobs(ctx)) << all_log();
  EXPECT_EQ(test::read_file(out),
            "-f\n" + (sandbox.cwd() / odd).string() + "\ntwo words\na b; rm -rf x\n");
  EXPECT_TRUE(logged("ByCustom command returned exitcode: 5")) << all_log();
  EXPECT_EQ(sh::current_exit_code(), 0);  // the run still counts as done
}

// Neither the program nor in.txt exists; the log line shows the command built from the parameters,
// with the file name quoted.
TEST_F(JobRun, CustomProgramThatCannotStartFails) {
  sh::CurrentProfile.profile.type = 7;
  sh::CurrentProfile.by_custom.program = "/nonexistent/program";
  sh::CurrentProfile.by_custom.params = "%filename";
  sh::FileNamesEx = "in.txt";
  // The result is not checked; only the exit code and the log line matter here.
  sh::RunJobs(ctx);
  EXPECT_EQ(sh::current_exit_code(), sh::exit_by_custom_failed);
  EXPECT_TRUE(logged("Custom command \"/nonexistent/program \"in.txt\"\" failed: Error")) << all_log();
}

// The tessara option on a file target makes the job fail, and the test only needs a nonzero exit
// code.
TEST_F(JobRun, InterpretedTextFailsVisiblyUntilTheTextWriterExists) {
  test::write_file(sandbox.cwd() / "in.txt", "hello");
  sh::CurrentProfile.tessara.tessara = true;
  sh::CurrentProfile.profile.type = 2;
  sh::CurrentProfile.print.printtofile = true;
  sh::PrintToNames = "./t.prn";
  sh::FileNamesEx = "in.txt";
  EXPECT_FALSE(sh::RunJobs(ctx));
  EXPECT_NE(sh::current_exit_code(), 0);
}

TEST_F(JobRun, KeepAliveWithDeletePicksUpAFileThatAppearsLater) {
  // The engine program as a user starts it: the start-up chooses the mode
  // and every late file goes to an output of its own (a new name under
  // "protect"), whatever the output is.
  for (const char* tool : {"pdftotext", "tiffinfo"})
    if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  // target is the output argument given to the engine; first and second are the names the two late
  // files must produce in the work folder.
  struct Case {
    const char* target;
    const char* first;
    const char* second;
  } cases[] = {
      {"-f./k.prn", "k.prn", "k0001.prn"},
      {"-fPDF://./k.pdf", "k.pdf", "k0001.pdf"},
      {"-fTIF://./k.tif", "k.tif", "k0001.tif"},
  };
  test::EngineSandbox box;
  // The text is written under another name and then renamed, so the engine never sees a late.txt
  // that is only partly written.
  auto drop = [&](const std::string& text) {
    test::write_file(box.work() / "late.part", text);
    test::fs::rename(box.work() / "late.part", box.work() / "late.txt");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::string> args{test::tessara_exe().string(), "-q", "-k", "-d", "-protect", c.target, "late.txt"};
    // Only the .prn target needs the raw level; the option goes right after the program's path.
    const bool raw = std::string(c.target).ends_with(".prn");
    if (raw) args.insert(args.begin() + 1, "-vlevel=raw");
    test::BackgroundProcess engine(args, box.options());
    ASSERT_TRUE(engine.started());
    // An output counts as written only once it exists and late.txt has been deleted. A raw file
    // must equal the text, a PDF's extracted text must contain it, and a TIFF must simply be
    // readable by tiffinfo.
    auto written = [&](const char* name, const std::string& text) {
      const test::fs::path out = box.work() / name;
      if (!test::fs::exists(out) || test::fs::exists(box.work() / "late.txt")) return false;
      if (raw) return test::read_file(out) == text;
      if (out.extension() == ".pdf")
        return test::run_process({"pdftotext", out.string(), "-"}).out.find(text) != std::string::npos;
      return test::run_process({"tiffinfo", out.string()}).exit_code == 0;
    };
    // Polls up to 200 times, 100 ms apart, which is about 20 seconds per file.
    auto within = [&](const char* name, const std::string& text) {
      for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(100ms))
        if (written(name, text)) return true;
      return false;
    };
    // This gives the engine time to start before the first file appears.
    std::this_thread::sleep_for(300ms);
    drop("arrived later\n");
    EXPECT_TRUE(within(c.first, "arrived later\n"));
    drop("and another\n");
    EXPECT_TRUE(within(c.second, "and another\n"));
    // The engine is stopped at the end of each case, so the next case starts its own engine.
    engine.stop();
  }
}

// ---- with a private CUPS server ----

class JobRunCups : public test::WithCupsQueues<JobRun> {
 protected:
  // The three queues are started once for the whole suite; the tests share them.
  static void SetUpTestSuite() { cups_.start({"Office", "Label-1", "Chain"}); }
};

TEST_F(JobRunCups, SpoolerLevelPutsOneJobTitledWithTheDocumentName) {
  std::string data = sample_data();
  test::write_file(sandbox.cwd() / "in.txt", data);
  // Earlier tests may already have sent jobs to the shared listener, so each check counts from the
  // number received before this run.
  size_t before = listener_->wait_for(0, 0ms).size();
  sh::CurrentProfile.print.print_level = "spooler";
  sh::CurrentProfile.print.print_name = "Office";
  sh::CurrentProfile.profile.type = 1;
  sh::FileNamesEx = "in.txt";
  EXPECT_TRUE(sh::RunJobs(ctx)) << all_log();
  auto got = listener_->wait_for(before + 1, 20s);
  ASSERT_EQ(got.size(), before + 1) << server_->log();
  EXPECT_TRUE(got.back() == data);
  // The job's title must be the document name behind the "Tessara:" prefix.
  auto job = spool::last_job_titled("Office", "Tessara:in.txt");
  ASSERT_TRUE(job);
}

TEST_F(JobRunCups, WaitForTheSpoolerReturnsOnceTheJobIsDone) {
  test::write_file(sandbox.cwd() / "w.txt", "wait for me");
  sh::CurrentProfile.print.print_level = "spooler";
  sh::CurrentProfile.print.print_name = "Off*";  // resolved to the first printer that begins so
  // Logging is on so that the waiting and despooling messages appear in the log.
  sh::CurrentProfile.print.logging = true;
  sh::CurrentProfile.profile.waitforit = true;
  sh::FileNamesEx = "w.txt";
  EXPECT_TRUE(sh::RunJobs(ctx)) << all_log();
  EXPECT_TRUE(logged("Waiting for completion")) << all_log();
  EXPECT_TRUE(logged("Has been despooled")) << all_log();
}

TEST_F(JobRunCups, ByFileTypeHandsTheFileToCups) {
  std::string data = "printed by its type\n";
  test::write_file(sandbox.cwd() / "doc.txt", data);
  size_t before = listener_->wait_for(0, 0ms).size();
  // The run targets the Label-1 queue by its name, and the listener must receive the file's text
  // unchanged.
  sh::CurrentProfile.profile.type = 6;
  sh::CurrentProfile.by_type.type = "printto";
  sh::CurrentProfile.print.print_name = "Label-1";
  sh::FileNamesEx = (sandbox.cwd() / "doc.txt").string();
  EXPECT_TRUE(sh::RunJobs(ctx)) << all_log();
  EXPECT_EQ(sh::current_exit_code(), 0) << all_log();
  auto got = listener_->wait_for(before + 1, 20s);
  ASSERT_EQ(got.size(), before + 1) << server_->log();
  EXPECT_EQ(got.back(), data);
}

// Files printed through their type while the run chains its jobs (a
// ".manilink" list) are held as they reach the queue, each once, and
// released in the order of the inputs when the run ends; a job of the queue
// that is no input's is left alone.
TEST_F(JobRunCups, FilesPrintedByTheirTypeJoinTheChainInOrder) {
  // The Chain queue is disabled so that every job stays pending and its order can be read.
  // gamma.doc is queued first as a job that belongs to no input; the chain must leave it alone.
  ASSERT_EQ(test::run_process({"cupsdisable", "-h", server_->server(), "Chain"}).exit_code, 0);
  for (const char* name : {"alpha.doc", "beta.doc", "gamma.doc"})
    test::write_file(sandbox.cwd() / name, std::string(name) + " printed\n");
  const int other = spool::print_file("Chain", (sandbox.cwd() / "gamma.doc").string(), "gamma.doc");
  ASSERT_GT(other, 0);
  size_t before = listener_->wait_for(0, 0ms).size();
  sh::ProgramDefaults.general.smartprint = true;
  sh::ProgramDefaults.general.fileext = "Text|*.TXT";
  sh::CurrentProfile.profile.type = 1;
  sh::CurrentProfile.by_type.type = "printto";
  sh::CurrentProfile.print.print_name = "Chain";
  // The two inputs are given as one newline-separated list.
  sh::FileNamesEx = (sandbox.cwd() / "alpha.doc").string() + "\n" + (sandbox.cwd() / "beta.doc").string();
  sh::ChainSpoolerJobs = true;
  EXPECT_TRUE(sh::RunJobs(ctx)) << all_log();
  int alpha = 0, beta = 0;
  // While the queue is disabled, every listed job must still be pending.
  for (const auto& j : spool::list_jobs("Chain", nullptr, true)) {
    if (j.title.find("alpha") != std::string::npos) alpha = j.id;
    if (j.title.find("beta") != std::string::npos) beta = j.id;
    EXPECT_EQ(j.state, spool::JobState::pending) << j.title;
  }
  // alpha is queued before beta, so it has the lower job id.
  ASSERT_TRUE(alpha > 0 && beta > alpha) << all_log();
  const auto id = [](int n) { return std::to_string(n); };
  // Counts exact log lines, so each suspend, chain and resume message must appear exactly once.
  const auto count = [&](const std::string& text) { return std::count(log.begin(), log.end(), text); };
  EXPECT_EQ(count("JobChain suspended jobid " + id(alpha)), 1) << all_log();
  EXPECT_EQ(count("JobChain chained jobid " + id(alpha) + " to jobid " + id(beta)), 1) << all_log();
  EXPECT_EQ(count("JobChain resumed jobid " + id(alpha)), 1) << all_log();
  EXPECT_EQ(count("JobChain resumed jobid " + id(beta)), 1) << all_log();
  // gamma's job id must not appear in any chain message.
  EXPECT_FALSE(logged("jobid " + id(other))) << all_log();
  // Re-enabling the queue releases the jobs. gamma prints first, as it was queued first and never
  // held; then alpha and beta follow in input order.
  ASSERT_EQ(test::run_process({"cupsenable", "-h", server_->server(), "Chain"}).exit_code, 0);
  auto got = listener_->wait_for(before + 3, 30s);
  ASSERT_EQ(got.size(), before + 3) << server_->log();
  EXPECT_EQ(std::vector<std::string>(got.begin() + before, got.end()),
            (std::vector<std::string>{"gamma.doc printed\n", "alpha.doc printed\n", "beta.doc printed\n"}));
}

// The queue name matches none of the suite's queues, so the run fails with the bad-printer exit
// code.
TEST_F(JobRunCups, UnknownPrinterAtTheSpoolerLevel) {
  test::write_file(sandbox.cwd() / "in.txt", "x");
  sh::CurrentProfile.print.print_level = "spooler";
  sh::CurrentProfile.print.print_name = "NoSuchQueue";
  sh::FileNamesEx = "in.txt";
  EXPECT_FALSE(sh::RunJobs(ctx));
  EXPECT_EQ(sh::current_exit_code(), sh::exit_bad_printer);
  EXPECT_TRUE(logged("Unable to access printer")) << all_log();
}

}  // namespace
}  // namespace tessara::job
