// What a run of the real program reports and leaves behind: printing under
// the collision policies, several inputs with -d, runs that made nothing or
// failed, and the temporary folder after the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/cups_suite.h"
#include "tests/support/smtp_sink.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text of a PDF, page by page ("" when it cannot be read).
std::string pdf_text(const fs::path& pdf) {
  return run_process({"pdftotext", "-layout", pdf.string(), "-"}).out;
}

int pdf_pages(const fs::path& pdf) {
  const std::string info = run_process({"pdfinfo", pdf.string()}).out;
  const auto at = info.find("Pages:");
  return at == std::string::npos ? 0 : std::stoi(info.substr(at + 6));
}

class RunOutcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"pdftotext", "pdfinfo"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    sb_.write_settings("[General]\nlogging=1\ndebug=1\nlogname=" + log_file().string() + "\n");
    write_file(work() / "a.txt", "alpha\n");
    write_file(work() / "b.txt", "bee\n");
  }
  fs::path work() const { return sb_.work(); }
  fs::path log_file() const { return sb_ / "engine.log"; }
  std::string log() const { return fs::exists(log_file()) ? read_file(log_file()) : std::string(); }
  // The engine's private temporary folder.
  fs::path temp() const { return sb_ / "tmp" / ("tessara-" + std::to_string(::geteuid())); }
  // Every file left below the temporary folder.
  std::vector<std::string> left_in_temp() const {
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(temp(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (!it->is_directory()) left.push_back(it->path().lexically_relative(temp()).string());
    return left;
  }
  // A run on fresh inputs a.txt ("alpha") and b.txt ("bee"), with a fresh log.
  ProcessResult run_with_fresh_inputs(const std::vector<std::string>& args) const {
    write_file(work() / "a.txt", "alpha\n");
    write_file(work() / "b.txt", "bee\n");
    fs::remove(log_file());
    return run(args);
  }
  ProcessResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) const {
    ProcessOptions o = sb_.options();
    for (auto& [k, v] : env) o.env[k] = v;
    return run_process(
        [&] {
          std::vector<std::string> argv{tessara_exe().string()};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        }(),
        o);
  }
  EngineSandbox sb_;
};

// Each input past the last output name gets its own output beside that
// one, numbered, and the log names it; an input goes only once its output is
// there; nothing lands in the temporary folder.
TEST_F(RunOutcomes, FurtherInputsWithDeleteGetNumberedOutputsBesideTheNamedOne) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* first;
    const char* second;
  } cases[] = {
      {"raw to a file", {"-q", "-vlevel=raw", "-f./o.prn", "-d", "a.txt", "b.txt"}, "o.prn", "o0001.prn"},
      {"wildcard", {"-q", "-vlevel=raw", "-f./o.prn", "-d", "*.txt"}, "o.prn", "o0001.prn"},
      {"PDF", {"-q", "-fPDF://./o.pdf", "-d", "a.txt", "b.txt"}, "o.pdf", "o0001.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = run_with_fresh_inputs(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    const fs::path first = work() / c.first, second = work() / c.second;
    ASSERT_TRUE(fs::exists(first) && fs::exists(second)) << log();
    std::string got = fs::path(c.first).extension() == ".pdf" ? pdf_text(first) + pdf_text(second)
                                                              : read_file(first) + read_file(second);
    EXPECT_TRUE(has(got, "alpha") && has(got, "bee")) << got;
    EXPECT_TRUE(has(log(), "Printing to file ") && has(log(), c.second)) << log();
    EXPECT_FALSE(fs::exists(work() / "a.txt"));
    EXPECT_FALSE(fs::exists(work() / "b.txt"));
    EXPECT_EQ(left_in_temp(), std::vector<std::string>{});
    for (const char* f : {c.first, c.second}) fs::remove(work() / f);
  }
}

// An input whose output could not be made is kept for another try.
TEST_F(RunOutcomes, AnInputWhoseOutputFailedIsKeptWithDelete) {
  const auto r = run({"-q", "-vlevel=raw", "-f./nofolder/o.prn", "-d", "a.txt", "b.txt"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(fs::exists(work() / "a.txt"));
  EXPECT_TRUE(fs::exists(work() / "b.txt"));
}

// Runs at once on one -f name, each with further inputs and -d: every
// numbered output is a whole input of its own, none written over by another
// run, and every input deleted is in an output.  Under the overwrite policy
// the named o.prn is the last run's (that is the policy); under -protect
// every input has its own file.
TEST_F(RunOutcomes, RunsAtOnceOnOneNameKeepEveryNumberedOutput) {
  constexpr int kRuns = 8;
  struct Case {
    const char* what;
    std::vector<std::string> policy;
    size_t outputs;
    std::string target = "-f./o.prn", ending = ".prn";
  } cases[] = {
      {"overwrite", {}, 1 + 2 * kRuns},
      {"protect", {"-protect"}, 3 * kRuns},
      // A drawn output named by its print-to name: the unnumbered name is
      // taken by one run only.
      {"protect, TIFF", {"-protect"}, 3 * kRuns, "/FTIF://./o.tif", ".tif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(work())) fs::remove(e.path());
    std::set<std::string> inputs, further;
    for (int r = 1; r <= kRuns; ++r)
      for (const char* part : {"a", "b", "c"}) {
        const std::string text = "run " + std::to_string(r) + " input " + part + "\n";
        write_file(work() / ("r" + std::to_string(r) + part + ".txt"), text);
        inputs.insert(text);
        if (*part != 'a') further.insert(text);
      }
    std::vector<ProcessResult> results(kRuns);
    std::vector<std::thread> threads;
    for (int r = 1; r <= kRuns; ++r)
      threads.emplace_back([&, r] {
        std::vector<std::string> args{"-q", c.target, "-d"};
        if (c.ending == ".prn") args.insert(args.begin() + 1, "-vlevel=raw");
        args.insert(args.end(), c.policy.begin(), c.policy.end());
        for (const char* part : {"a", "b", "c"}) args.push_back("r" + std::to_string(r) + part + ".txt");
        results[r - 1] = run(args);  // each run is bounded by the process time-out
      });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;

    std::vector<std::string> outputs;
    std::set<std::string> kept;
    for (const auto& e : fs::directory_iterator(work())) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.ends_with(".txt")) << name << " was not deleted";
      EXPECT_FALSE(name.starts_with(".")) << name << " left behind";
      if (!name.ends_with(c.ending)) continue;
      EXPECT_TRUE(name.starts_with("o")) << name;
      outputs.push_back(name);
      // A TIFF's text is not read back: each is a whole page of its own.
      if (c.ending == ".tif") {
        EXPECT_EQ(read_file(e.path()).substr(0, 2), "II") << name;
        continue;
      }
      const std::string text = read_file(e.path());
      EXPECT_EQ(inputs.count(text), 1u) << name << " holds \"" << text << "\"";
      EXPECT_TRUE(kept.insert(text).second) << name << " repeats another output";
    }
    EXPECT_EQ(outputs.size(), c.outputs) << log();
    if (c.ending == ".tif") continue;
    for (const auto& text : further) EXPECT_EQ(kept.count(text), 1u) << "lost: " << text;
  }
}

// A "Generate PDF" profile with more inputs than names: the further input
// gets a numbered name beside the named one, as -f gives it; without a
// name, and without a documents folder, the PDFs go to ~/Tessara, never to
// the temporary folder the system clears.  With -d the inputs go only
// because their PDFs are there.
TEST_F(RunOutcomes, GeneratePdfProfileGivesEveryInputItsOwnPdf) {
  write_file(sb_.config_dir() / "pdf.profile", "[Profile]\ntype=5\n");
  const fs::path home_out = sb_ / "Tessara";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    fs::path first, second;
  } cases[] = {
      {"named by -f", {"-q", "-profile=pdf", "-f./o.pdf", "-d", "a.txt", "b.txt"}, work() / "o.pdf",
       work() / "o0001.pdf"},
      {"no name", {"-q", "-profile=pdf", "-d", "a.txt", "b.txt"}, home_out / "a.pdf", home_out / "b.pdf"},
      {"PDF:// alone", {"-q", "-profile=pdf", "-fPDF://", "-d", "a.txt", "b.txt"}, home_out / "a.pdf",
       home_out / "b.pdf"},
  };
  ASSERT_FALSE(fs::exists(sb_ / "Documents"));
  ASSERT_FALSE(fs::exists(sb_ / "config" / "user-dirs.dirs"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = run_with_fresh_inputs(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    EXPECT_FALSE(fs::exists(work() / "a.txt"));
    EXPECT_FALSE(fs::exists(work() / "b.txt"));
    if (!fs::exists(c.first) || !fs::exists(c.second)) {
      ADD_FAILURE() << "missing " << c.first << " or " << c.second << "\n" << log();
      continue;
    }
    const std::string first = pdf_text(c.first), second = pdf_text(c.second);
    EXPECT_TRUE(has(first, "alpha") && !has(first, "bee")) << first;
    EXPECT_TRUE(has(second, "bee") && !has(second, "alpha")) << second;
    EXPECT_EQ(left_in_temp(), std::vector<std::string>{}) << log();
    fs::remove(c.first);
    fs::remove(c.second);
  }
}

// Runs that produced nothing end with a failure; the ones that can make
// their output make it.
TEST_F(RunOutcomes, RunsEndWithWhatTheyMade) {
  write_file(work() / "empty.txt", "");
  write_file(work() / "two.txt", "page one\fpage two\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    int pages;         // of x.pdf; 0: no file
    const char* text;  // on its pages
    const char* logged;
  } cases[] = {
      {"empty input: one empty page", {"-q", "/FPDF://./x.pdf", "empty.txt"}, 0, 1, "", "Job complete for"},
      {"first page past the end", {"-q", "/FIRSTPAGE=5", "/FPDF://./x.pdf", "two.txt"}, 4, 0, "",
       "Can't start on page 5; job contains 2 pages"},
      {"first page the last one", {"-q", "/FIRSTPAGE=2", "/FPDF://./x.pdf", "two.txt"}, 0, 1, "page two",
       "Printed pages 2 through 2"},
      {"raw level to a PDF draws the text", {"-q", "-vlevel=raw", "-fPDF://./x.pdf", "a.txt"}, 0, 1, "alpha",
       "Job complete for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(work() / "x.pdf");
    fs::remove(log_file());
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err << log();
    EXPECT_TRUE(has(log(), c.logged)) << log();
    if (c.pages == 0) {
      EXPECT_FALSE(fs::exists(work() / "x.pdf"));
      continue;
    }
    ASSERT_TRUE(fs::exists(work() / "x.pdf")) << log();
    EXPECT_EQ(pdf_pages(work() / "x.pdf"), c.pages);
    EXPECT_TRUE(has(pdf_text(work() / "x.pdf"), c.text));
    if (std::string(c.text) == "page two") {
      EXPECT_FALSE(has(pdf_text(work() / "x.pdf"), "page one"));
    }
  }
}

// The subjob files of "!EMAIL" and "!COURLANE" go once the mail is sent or
// the mail sender is done with them.
TEST_F(RunOutcomes, MailSubjobsLeaveNothingInTheTemporaryFolder) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  const fs::path recorder = work() / "record.sh";
  write_file(recorder, "#!/bin/sh\nfor a in \"$@\"; do [ -f \"$a\" ] && cat \"$a\" >> \"" + (work() / "handed").string() +
                           "\"; done\nexit 0\n");
  ::chmod(recorder.c_str(), 0755);
  sb_.write_settings("[General]\nlogging=1\ndebug=1\nlogname=" + log_file().string() +
                     "\n[Externals]\nobjcourlane=" + recorder.string() +
                     "\n[Email]\ndefaulttype=SMTP\n[EmailSMTP]\nserver=127.0.0.1\nport=" + std::to_string(sink.port()) +
                     "\nfrom=Robot\nfromaddress=robot@example.test\n");
  write_file(work() / "mail.profile", "[Email]\ntype=SMTP\nto=desk@example.test\nserver=127.0.0.1\nport=" +
                                          std::to_string(sink.port()) +
                                          "\nfrom=Robot\nfromaddress=robot@example.test\nsubject=Subjob\n");
  write_file(work() / "e.txt", "!EMAIL\nmailed text\n!EMAIL\nmailed again\n");
  write_file(work() / "c.txt", "!COURLANE -edesk@example.test\nhanded text\n");
  for (const char* input : {"e.txt", "c.txt"}) {
    SCOPED_TRACE(input);
    const auto r = run({"-q", "-profile=./mail.profile", input});
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    EXPECT_EQ(left_in_temp(), std::vector<std::string>{}) << log();
  }
  // One message for each "!EMAIL" (the sink may still be storing the last).
  for (int i = 0; i < 100 && sink.count() < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink.count(), 2u) << log();
  EXPECT_TRUE(has(read_file(work() / "handed"), "handed text"));
}

// Font files of a run that was killed are swept at the next start once
// they are five days old, whatever that run prints.
TEST_F(RunOutcomes, StaleFontFilesAreSweptAtStart) {
  ASSERT_EQ(run({"-q", "-vlevel=raw", "-f./o.prn", "a.txt"}).exit_code, 0);  // makes the folder
  const auto aged = [&](const char* name, int days) {
    const fs::path f = temp() / name;
    write_file(f, "font");
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(24 * days) - 1min);
    return f;
  };
  const fs::path old_font = aged("ZT0123456789ABCDEF.TTF", 5), young_font = aged("ZTFEDCBA9876543210.TTF", 4),
                 other = aged("ZTother.txt", 9);
  ASSERT_EQ(run({"-q", "-vlevel=raw", "-f./o.prn", "a.txt"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(old_font));
  EXPECT_TRUE(fs::exists(young_font));
  EXPECT_TRUE(fs::exists(other));
}

class RunOutcomesCups : public WithCupsQueues<RunOutcomes> {
 protected:
  static void SetUpTestSuite() { cups_.start({"ztq"}); }
};

// The engine's own print file is not an output the user named: under
// "keep old, rename new" and "keep new, rename old" the job prints once,
// every page, and nothing stays behind.
TEST_F(RunOutcomesCups, KeepOldAndRenameOldPrintOnceAndLeaveNothing) {
  write_file(work() / "two.txt", "first page\fsecond page\n");
  for (const char* policy : {"-protect", "-rename"}) {
    SCOPED_TRACE(policy);
    const size_t before = listener_->wait_for(0, 0ms).size();
    const auto r = run({"-q", policy, "-pztq", "two.txt"}, server_->env());
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    const auto got = listener_->wait_for(before + 1, 30s);
    ASSERT_EQ(got.size(), before + 1) << server_->log();
    EXPECT_EQ(listener_->wait_for(before + 2, 2s).size(), before + 1);  // once
    write_file(sb_ / "printed.pdf", got.back());
    EXPECT_EQ(pdf_pages(sb_ / "printed.pdf"), 2);
    const std::string text = pdf_text(sb_ / "printed.pdf");
    EXPECT_TRUE(has(text, "first page") && has(text, "second page")) << text;
    EXPECT_EQ(left_in_temp(), std::vector<std::string>{}) << log();
  }
}

}  // namespace
}  // namespace tessara::test
