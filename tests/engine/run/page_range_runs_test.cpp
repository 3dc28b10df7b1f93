// What runs of the real program with a page range make and report: a range
// that holds no page, EMF pages of the range, PostScript
// copied to a file without a print server, and the one line a quiet run
// prints for its failure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/cups_suite.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const char* const kFivePages = "page one\fpage two\fpage three\fpage four\fpage five\n";
const char* const kThreePages = "page one\fpage two\fpage three\n";

std::string utf16(const std::string& ascii) {
  std::string out;
  for (char ch : ascii) out += {ch, '\0'};
  return out;
}

// The last line a run wrote on standard error.
std::string last_line(std::string err) {
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  return err.substr(err.find_last_of('\n') + 1);
}

class PageRangeRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.write_settings("[General]\nlogging=1\nlogname=" + log_file().string() + "\n");
  }
  fs::path work() const { return sb_.work(); }
  fs::path log_file() const { return sb_ / "engine.log"; }
  std::string log() const { return fs::exists(log_file()) ? read_file(log_file()) : std::string(); }
  ProcessResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) const {
    ProcessOptions o = sb_.options();
    for (const auto& [k, v] : env) o.env[k] = v;
    return run_tessara(args, o);
  }
  EngineSandbox sb_;
};

// An EMF job writes the pages of the range, each in the file of its page
// number; pages outside it are no output.  A range that holds none of the
// pages fails the run and -d keeps the input.
TEST_F(PageRangeRuns, EmfOutputsWriteThePagesOfTheRangeAndFailWithoutOne) {
  struct Case {
    const char* what;
    std::vector<std::string> range;
    std::vector<std::pair<const char*, const char*>> files;  // file, its page's word
  } cases[] = {
      {"first page past the end", {"/FIRSTPAGE=5"}, {}},
      {"a range that holds no page", {"/FIRSTPAGE=3", "/LASTPAGE=2"}, {}},
      {"up to a last page", {"/LASTPAGE=2"}, {{"r.emf", "one"}, {"r002.emf", "two"}}},
      {"a middle page", {"/FIRSTPAGE=2", "/LASTPAGE=2"}, {{"r002.emf", "two"}}},
      {"the last page only", {"/FIRSTPAGE=3"}, {{"r003.emf", "three"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work() / "e");
    fs::create_directories(work() / "e");
    write_file(work() / "three.txt", kThreePages);
    std::vector<std::string> args{"-q", "-d"};
    args.insert(args.end(), c.range.begin(), c.range.end());
    args.insert(args.end(), {"/Femf://./e/r.emf", "three.txt"});
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, c.files.empty() ? 4 : 0) << r.err << log();
    EXPECT_EQ(fs::exists(work() / "three.txt"), c.files.empty());
    std::vector<std::string> written, expected;
    for (const auto& entry : fs::directory_iterator(work() / "e")) written.push_back(entry.path().filename());
    std::sort(written.begin(), written.end());
    for (const auto& [file, word] : c.files) expected.push_back(file);
    EXPECT_EQ(written, expected);
    for (const auto& [file, word] : c.files) {
      const std::string emf = read_file(work() / "e" / file);
      // An EMF header record with its signature " EMF", and the page's own
      // text (drawn in UTF-16).
      ASSERT_GT(emf.size(), 88u) << file;
      EXPECT_EQ(emf.substr(40, 4), " EMF") << file;
      EXPECT_TRUE(has(emf, utf16(word))) << file << " lacks " << word;
    }
  }
}

// PostScript goes to a file as it came, with no print server to ask.
TEST_F(PageRangeRuns, PostScriptToAFileNeedsNoPrintServer) {
  std::string ps = "%!PS-Adobe-3.0\n";
  for (int page = 1; page <= 3; ++page) {
    ps += "%%Page: " + std::to_string(page) + " " + std::to_string(page) + "\n";
    // Several input blocks' worth: the later blocks must go across too.
    for (int i = 0; i < 400; ++i) ps += "% padding line " + std::to_string(i) + " of page " + std::to_string(page) + "\n";
    ps += "/Courier findfont 12 scalefont setfont 72 720 moveto (page " + std::to_string(page) + ") show showpage\n";
  }
  ps += "%%EOF\n";
  write_file(work() / "a.ps", ps);
  const auto r = run({"-q", "-f./o.prn", "a.ps"}, {{"CUPS_SERVER", "127.0.0.1:1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << log();
  ASSERT_TRUE(fs::exists(work() / "o.prn")) << log();
  EXPECT_TRUE(read_file(work() / "o.prn") == ps) << "the copy differs from the input";
}

// A quiet run's one line is the reason it failed, with /DEBUG as without.
TEST_F(PageRangeRuns, AQuietFailureSaysWhyWithDebugToo) {
  write_file(work() / "three.txt", kThreePages);
  struct Case {
    const char* what;
    std::vector<std::string> range;
    const char* reason;
  } cases[] = {
      {"first page past the end", {"/FIRSTPAGE=5"}, "Can't start on page 5; job contains 3 pages"},
      {"a range that holds no page", {"/FIRSTPAGE=3", "/LASTPAGE=2"}, "Can't print pages 3 through 2; job contains 3 pages"},
  };
  for (const auto& c : cases) {
    for (const char* debug : {"/DEBUGOFF", "/DEBUG"}) {
      SCOPED_TRACE(std::string(c.what) + " " + debug);
      std::vector<std::string> args{"-q", debug};
      args.insert(args.end(), c.range.begin(), c.range.end());
      args.insert(args.end(), {"/FPDF://./f.pdf", "three.txt"});
      const auto r = run(args);
      EXPECT_EQ(r.exit_code, 4) << r.err;
      EXPECT_EQ(last_line(r.err), c.reason) << r.err;
      EXPECT_FALSE(fs::exists(work() / "f.pdf"));
    }
  }
}

class EmptyRangeRuns : public EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"ztq"}); }
  void SetUp() override {
    EngineOnCupsQueues::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    write_file(dir_ / "home/.config/tessara/tessara.ini",
               "[General]\nlogging=1\ndebug=1\nlogname=" + (dir_ / "engine.log").string() + "\n");
  }
  fs::path cwd() const { return dir_ / "cwd"; }
  std::string log() const { return fs::exists(dir_ / "engine.log") ? read_file(dir_ / "engine.log") : std::string(); }
};

// A range whose first page comes after its last prints nothing, to a file or
// a queue: the run fails and keeps its input with -d, and the log counts
// every page of the document.
TEST_F(EmptyRangeRuns, NothingIsPrintedTheRunFailsAndTheInputStays) {
  struct Case {
    const char* what;
    const char* target;
    const char* output;  // a file that must not appear ("" for the queue)
  } cases[] = {
      {"PDF", "/FPDF://./d.pdf", "d.pdf"},
      {"TIFF", "/FTIF://./d.tif", "d.tif"},
      {"queue", "-pztq", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "engine.log");
    write_file(cwd() / "d.txt", kFivePages);
    const size_t before = listener_->wait_for(0, 0ms).size();
    const auto r = run_tessara({"-q", "-d", "/FIRSTPAGE=3", "/LASTPAGE=2", c.target, "d.txt"}, opts_);
    EXPECT_EQ(r.exit_code, 4) << r.err << log();
    EXPECT_TRUE(fs::exists(cwd() / "d.txt"));
    EXPECT_TRUE(has(log(), "Can't print pages 3 through 2; job contains 5 pages")) << log();
    EXPECT_FALSE(has(log(), "Job complete")) << log();
    if (*c.output) {
      EXPECT_FALSE(fs::exists(cwd() / c.output));
    }
    EXPECT_EQ(listener_->wait_for(before + 1, 2s).size(), before) << "a job reached the queue";
  }
}

}  // namespace
}  // namespace tessara::test
