// Roads of the engine program that go through its start-up: profiles and
// list files by URL, "/PDF?" options, character-set
// filters, long "!SET" values, the viewer after a subjob and "!PRINT"
// attachments.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/cups_suite.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string pdf_text(const fs::path& pdf) { return run_process({"pdftotext", pdf.string(), "-"}).out; }

// Polls (bounded) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms))
    if (done()) return true;
  return done();
}

class ShellRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    box.write_settings("[General]\nlogging=1\ndebug=1\nlogname=" + log_path() + "\n");
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  }
  std::string log_path() const { return (box / "engine.log").string(); }
  std::string log() const { return read_file(box / "engine.log"); }
  EngineSandbox box;
};

TEST_F(ShellRoads, ProfileByUrlIsFetchedLoadedAndRefusedForAJobFromOutside) {
  HttpServer http;
  http.route("/raw.profile", {200, {}, "[Print]\nprint-level=raw\n"});
  http.route("/page.html", {200, {}, "<html><body>not a profile</body></html>\n"});
  const std::string data = "line one\nline two\n";
  write_file(box.work() / "in.txt", data);

  // The profile's raw level applies: the output is the input, byte for byte.
  auto r = box.run({"-q", "-profile=" + http.url("/raw.profile"), "-f./u.prn", "in.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  EXPECT_EQ(read_file(box.work() / "u.prn"), data);
  EXPECT_EQ(http.requests().size(), 1u);
  // The fetched copy was the run's own, and went with it.
  for (const auto& e : fs::recursive_directory_iterator(box / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("tempprofile")) << e.path();

  // A page that is no profile: no run, and the code says the profile failed.
  r = box.run({"-q", "-profile=" + http.url("/page.html"), "-f./p.prn", "in.txt"});
  EXPECT_EQ(r.exit_code, 12) << r.err;
  EXPECT_TRUE(has(log(), "Profile \"" + http.url("/page.html") + "\" not found")) << log();
  EXPECT_FALSE(fs::exists(box.work() / "p.prn"));

  // A job from outside the machine fetches nothing; the run goes on without.
  const size_t before = http.requests().size();
  r = box.run({"-q", "-OUTSIDE", "-profile=" + http.url("/raw.profile"), "-vlevel=spooler", "-f./o.prn", "in.txt"});
  EXPECT_EQ(http.requests().size(), before);
  EXPECT_TRUE(has(log(), "refused for a job from outside the machine")) << log();
}

TEST_F(ShellRoads, ListFileByUrlNamesTheInputs) {
  HttpServer http;
  write_file(box.work() / "a.txt", "first input\n");
  write_file(box.work() / "b.txt", "second input\n");
  // A name that does not exist is dropped.
  http.route("/list", {200, {}, "a.txt\r\n  missing.txt\nb.txt\n"});
  auto r = box.run({"-q", "-vlevel=raw", "-f./a.prn,./b.prn", "@" + http.url("/list")});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  EXPECT_EQ(read_file(box.work() / "a.prn"), "first input\n");
  EXPECT_EQ(read_file(box.work() / "b.prn"), "second input\n");

  // Refused for a job from outside the machine: nothing is fetched or run.
  const size_t before = http.requests().size();
  r = box.run({"-q", "-OUTSIDE", "-vlevel=raw", "-f./c.prn", "@" + http.url("/list")});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(http.requests().size(), before);
  EXPECT_FALSE(fs::exists(box.work() / "c.prn"));
}

TEST_F(ShellRoads, PdfSwitchKeepsItsOptions) {
  if (!have_program("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
  box.write_settings("[General]\ndefaultoutputdir=" + box.work().string() + "\n");
  write_file(box.work() / "q.txt", "quarter\n");
  auto r = box.run({"-q", "/PDF?title=Q3 results", "q.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string info = run_process({"pdfinfo", (box.work() / "q.pdf").string()}).out;
  EXPECT_TRUE(std::regex_search(info, std::regex("(^|\n)Title: +Q3 results\n"))) << info;
}

TEST_F(ShellRoads, FilteredTextDecidesTheCharacterSet) {
  if (!have_program("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  struct Case {
    const char* filter;
    std::string input;
  } cases[] = {
      {"translate_charset CP-1252", "caf\xe9\n"},
      {"translate_charset ISO-8859-15", "caf\xe9 \xa4\n"},
      // A header that is not UTF-8 is dropped by the filter: what is left is.
      {"linefilter|clippastkeyword START", "\x81\x82 header\nSTART\ncaf\xc3\xa9\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const std::string pdf = "o" + std::to_string(++n) + ".pdf";
    write_file(box.work() / "c.txt", c.input);
    auto r = box.run({"-q", std::string("/INPUTFILTER=") + c.filter, "/FPDF://./" + pdf, "c.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = pdf_text(box.work() / pdf);
    EXPECT_TRUE(has(text, "café")) << text;
    EXPECT_FALSE(has(text, "header")) << text;
  }
  EXPECT_TRUE(has(pdf_text(box.work() / "o2.pdf"), "café €"));
}

TEST_F(ShellRoads, SetValueRunsToTheNextCommandOverALongInput) {
  // A long value read in many blocks: the command after it still counts,
  // and the value ends at its line end.
  std::string filler;
  while (filler.size() < (1u << 20)) filler += "0123456789 filler text of a long value\n";
  write_file(box.work() / "in.txt", "!SET docname=x\n" + filler + "!FILE /F./after.txt\ntail\n");
  auto r = box.run({"-q", "-vlevel=raw", "-f./rest.prn", "in.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  EXPECT_EQ(read_file(box.work() / "after.txt"), "tail\n");
}

TEST_F(ShellRoads, PostViewOpensTheFinishedFileInTheViewer) {
  // A viewer that records how it was started.
  const fs::path bin = box / "bin";
  fs::create_directories(bin);
  const fs::path record = box / "viewer.txt";
  write_file(bin / "xdg-open", "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                                   record.string() + ".part'\nmv '" + record.string() + ".part' '" + record.string() +
                                   "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  write_file(box.work() / "v in.txt", "!PDF /F\"./v 1;$(x).pdf\" /POSTVIEW\nviewed\n");
  ProcessOptions o = box.options();
  o.env["PATH"] = bin.string() + ":/usr/bin:/bin";
  o.env["DISPLAY"] = ":4242";  // the viewer is all that is started
  auto r = run_tessara({"v in.txt"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }, 10s)) << r.err;
  EXPECT_EQ(read_file(record), "1\n" + fs::absolute(box.work() / "./v 1;$(x).pdf").string() + "\n");

  // Quiet: no viewer.
  fs::remove(record);
  r = run_tessara({"-q", "v in.txt"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(record));

  // A view profile over raw data written to a file (no device of its own):
  // the file written is viewed.
  write_file(box.work() / "view.profile", "[Profile]\nsubtype=3\n");
  write_file(box.work() / "a.txt", "raw text\n");
  r = run_tessara({"-profile=./view.profile", "-vlevel=raw", "-f./v.prn", "a.txt"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(box.work() / "v.prn"), "raw text\n");
  EXPECT_FALSE(has(r.err, "No files to view")) << r.err;
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }, 10s)) << r.err;
  std::istringstream viewed(read_file(record));
  std::string count, name;
  std::getline(viewed, count);
  std::getline(viewed, name);
  EXPECT_EQ(count, "1");
  EXPECT_TRUE(fs::path(name).is_absolute() ? fs::equivalent(name, box.work() / "v.prn")
                                           : fs::equivalent(box.work() / name, box.work() / "v.prn"))
      << name;
}

// ---- with a private CUPS server ----

class ShellRoadsCups : public EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Office"}); }
};

TEST_F(ShellRoadsCups, PrintAttachmentsArePrintedAfterTheSubjob) {
  write_file(dir_ / "cwd" / "att.txt", "attachment text\n");
  write_file(dir_ / "cwd" / "pa.txt", "!PRINT /A./att.txt\nsubjob text\n");
  const size_t before = listener_->wait_for(0, 0ms).size();
  auto r = run_tessara({"-q", "-vlevel=spooler", "-p", "Office", "pa.txt"}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto got = listener_->wait_for(before + 2, 30s);
  ASSERT_EQ(got.size(), before + 2) << server_->log();
  std::vector<std::string> jobs(got.begin() + long(before), got.end());
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const std::string& j) { return has(j, "subjob text"); }), 1);
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const std::string& j) { return has(j, "attachment text"); }), 1);

}

}  // namespace
}  // namespace tessara::test
