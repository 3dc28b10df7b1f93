// Text printed on a CUPS printer: the pages are drawn, recorded and reach the
// queue as one PDF job, a page with its own media; the spooler level still
// passes bytes through unchanged.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "platform/spool/cups_printer.h"
#include "tests/engine/job/box_lines_check.h"
#include "tests/engine/job/emf_page_checks.h"
#include "tests/support/cups_suite.h"

namespace tessara::job {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DrawnPrint : public test::EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Drawn"}); }
  // The bytes of the next job the queue delivers.
  std::string next_job(size_t before) {
    auto got = listener_->wait_for(before + 1, 30s);
    EXPECT_EQ(got.size(), before + 1) << server_->log();
    return got.size() > before ? got[before] : std::string();
  }
  // Whether the queue's newest job carries the attribute (IPP Get-Job-Attributes).
  bool last_job_asks(const char* attribute) {
    cups_job_t* jobs = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "Drawn", 0, CUPS_WHICHJOBS_ALL);
    int id = 0;
    for (int i = 0; i < n; ++i) id = std::max(id, jobs[i].id);
    cupsFreeJobs(n, jobs);
    EXPECT_GT(id, 0);
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    EXPECT_NE(response, nullptr) << cupsLastErrorString();
    const bool found = response && ippFindAttribute(response, attribute, IPP_TAG_ZERO);
    ippDelete(response);
    return found;
  }
  std::string tool(const std::vector<std::string>& argv) {
    auto r = test::run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
};

// /VUSER= makes the CUPS job the named user's (this server takes the
// client's word for it), drawn or passed through; without it the job is the
// process user's.
TEST_F(DrawnPrint, TheOwnerSwitchNamesTheJobsUser) {
  test::write_file(dir_ / "cwd" / "owned.txt", "owned job\n");
  struct Case {
    std::vector<std::string> args;
    bool alice;
  } cases[] = {
      {{"-q", "-vuser=alice", "-pDrawn", "owned.txt"}, true},
      {{"-q", "-vuser=alice", "-vlevel=spooler", "-pDrawn", "owned.txt"}, true},
      {{"-q", "-pDrawn", "owned.txt"}, false},
  };
  for (const auto& c : cases) {
    const size_t before = listener_->wait_for(0, 0ms).size();
    auto r = test::run_tessara(c.args, opts_);
    ASSERT_EQ(r.exit_code, 0) << c.args[1] << r.err;
    next_job(before);
    auto jobs = spool::list_jobs("Drawn");
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.back().user == "alice", c.alice) << c.args[1] << ": " << jobs.back().user;
  }
}

TEST_F(DrawnPrint, TextReportReachesTheQueueAsOnePdfJobTitledWithTheDocument) {
  if (!test::have_program("pdftotext") || !test::have_program("pdfinfo")) GTEST_SKIP() << "poppler-utils missing";
  std::string report;
  for (int i = 1; i <= 150; ++i) report += "Report line " + std::to_string(i) + " of the drawn job\n";
  test::write_file(dir_ / "cwd" / "report.txt", report);
  size_t before = listener_->wait_for(0, 0ms).size();

  // -w: the run ends once the job has been printed.
  auto r = test::run_tessara({"-q", "-w", "-pDrawn", "report.txt"}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << server_->log();
  auto jobs = spool::list_jobs("Drawn");
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs.back().state, spool::JobState::completed);

  std::string pdf = next_job(before);
  ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u) << pdf.substr(0, 64);
  auto file = dir_ / "got.pdf";
  test::write_file(file, pdf);
  // Spacing between words is the reader's guess: runs of spaces count as one.
  std::string text = std::regex_replace(tool({"pdftotext", "-layout", file.string(), "-"}), std::regex(" +"), " ");
  // Every line once, in order, and no page without lines.
  size_t at = 0;
  for (int i = 1; i <= 150; ++i) {
    size_t found = text.find("Report line " + std::to_string(i) + " of the drawn job\n", at);
    ASSERT_NE(found, std::string::npos) << "line " << i;
    at = found + 1;
  }
  std::smatch m;
  std::string info = tool({"pdfinfo", file.string()});
  ASSERT_TRUE(std::regex_search(info, m, std::regex("Pages: +([0-9]+)"))) << info;
  int pages = std::stoi(m[1]);
  EXPECT_GT(pages, 1);
  int with_lines = 0;
  for (size_t from = 0, ff; (ff = text.find('\f', from)) != std::string::npos; from = ff + 1)
    with_lines += text.substr(from, ff - from).find("Report line") != std::string::npos;
  EXPECT_EQ(with_lines, pages) << info;

  // The document name, as a spooler job of the same file has it.
  std::string title = "Tessara:" + (dir_ / "cwd" / "report.txt").string();
  auto job = spool::last_job_titled("Drawn", title);
  ASSERT_TRUE(job) << "no job titled " << title;
  // The private PDF is gone once it was sent.
  size_t temp_after = 0;
  for (auto& e : fs::recursive_directory_iterator(dir_ / "tmp"))
    temp_after += e.path().extension() == ".pdf";
  EXPECT_EQ(temp_after, 0u);
}

// A job waiting in a stopped queue says how many pages it holds, so that
// the queue can show how far it got: none printed out of three.
TEST_F(DrawnPrint, AWaitingJobStatesItsPageCount) {
  if (!test::have_program("pdfinfo")) GTEST_SKIP() << "poppler-utils missing";
  test::write_file(dir_ / "cwd" / "three.txt", "Page one\fPage two\fPage three\n");
  test::ProcessOptions admin;
  admin.env = server_->env();
  admin.timeout_ms = 20000;
  ASSERT_EQ(test::run_process({"cupsdisable", "Drawn"}, admin).exit_code, 0);
  struct enable_again {
    const test::ProcessOptions& admin;
    ~enable_again() { test::run_process({"cupsenable", "Drawn"}, admin); }
  } enable{admin};
  const size_t before = listener_->wait_for(0, 0ms).size();
  auto r = test::run_tessara({"-q", "-pDrawn", "three.txt"}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto waiting = spool::list_jobs("Drawn", nullptr, true, true);
  ASSERT_EQ(waiting.size(), 1u) << server_->log();
  EXPECT_EQ(waiting[0].impressions, 3);
  EXPECT_EQ(waiting[0].impressions_completed, 0);

  // Started again, the queue prints the three pages the job said it held.
  test::run_process({"cupsenable", "Drawn"}, admin);
  const fs::path file = dir_ / "three.pdf";
  test::write_file(file, next_job(before));
  const std::string info = tool({"pdfinfo", file.string()});
  EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +3\n"))) << info;
}

// The spooler level sends the bytes as one raw CUPS job; the raw level
// writes them straight to the queue's network port (its socket:// device).
TEST_F(DrawnPrint, SpoolerAndRawLevelsToTheSameQueueSendTheBytesUnchanged) {
  std::string data = "\x1b" "E raw bytes\r\n\f\x01\x02\xff";
  test::write_file(dir_ / "cwd" / "raw.prn", data);
  for (const char* level : {"-vlevel=spooler", "-vlevel=raw"}) {
    size_t before = listener_->wait_for(0, 0ms).size();
    auto r = test::run_tessara({"-q", "-pDrawn", level, "raw.prn"}, opts_);
    ASSERT_EQ(r.exit_code, 0) << level << r.out << r.err << server_->log();
    EXPECT_TRUE(next_job(before) == data) << level;
  }
}

TEST_F(DrawnPrint, UnknownQueueFailsWithoutAJob) {
  test::write_file(dir_ / "cwd" / "report.txt", "one line\n");
  size_t before = listener_->wait_for(0, 0ms).size();
  auto r = test::run_tessara({"-q", "-pNoSuchQueue", "report.txt"}, opts_);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(listener_->wait_for(before + 1, 500ms).size(), before);
}

// An EMF spool file of two A4 pages, the first portrait, the second
// landscape: each keeps its own media in the PDF.
std::string two_page_spool() {
  using namespace testing;
  gdi::ByteWriter o;
  spool_header(o);
  // The DEVMODE after a page is the one that page is printed with.
  spool_record(o, 12, page_emf(100));
  spool_record(o, 3, spool_a4_devmode(1));
  spool_record(o, 12, page_emf(200));
  spool_record(o, 3, spool_a4_devmode(2));
  return std::string(o.data().begin(), o.data().end());
}

TEST_F(DrawnPrint, APageThatTurnsTheSheetCarriesItsOwnMedia) {
  if (!test::have_program("pdfinfo")) GTEST_SKIP() << "poppler-utils missing";
  test::write_file(dir_ / "cwd" / "job.spl", two_page_spool());
  size_t before = listener_->wait_for(0, 0ms).size();
  auto r = test::run_tessara({"-q", "-pDrawn", "job.spl"}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto file = dir_ / "spl.pdf";
  test::write_file(file, next_job(before));
  std::string info = tool({"pdfinfo", "-f", "1", "-l", "2", file.string()});
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_search(info, m1, std::regex("Page +1 size: +([0-9.]+) x ([0-9.]+)"))) << info;
  ASSERT_TRUE(std::regex_search(info, m2, std::regex("Page +2 size: +([0-9.]+) x ([0-9.]+)"))) << info;
  EXPECT_LT(std::stod(m1[1]), std::stod(m1[2])) << info;  // portrait
  EXPECT_GT(std::stod(m2[1]), std::stod(m2[2])) << info;  // landscape
  EXPECT_NEAR(std::stod(m2[1]), 842, 2) << info;          // A4 turned
}

// Paper and orientation change inside one printer job; bin, media, duplex,
// copies and collate are options of a whole job, so a change starts the next
// job, with a log line.  Lists of several values move on one per page.
TEST_F(DrawnPrint, MarkupPageSetUpChangesSplitJobsOnlyForJobOptions) {
  if (!test::have_program("pdfinfo")) GTEST_SKIP() << "poppler-utils missing";
  struct cases {
    const char* name;
    std::string document;
    std::vector<int> pages_per_job;
    bool logged;
  } const table[] = {
      {"landscape page 2", "<ZTML><BODY>one<FORMFEED><PAGESIZE ORIENTATION=LANDSCAPE>two\r\n", {2}, false},
      {"copies from page 2", "<ZTML><BODY>one<FORMFEED><PAGESIZE COPIES=2>two\r\n", {1, 1}, true},
      {"duplex from page 2", "<ZTML><BODY>one<FORMFEED><PAGESIZE DUPLEX=LEFT>two\r\n", {1, 1}, true},
      {"same copies again", "<ZTML><PAGESIZE COPIES=1><BODY>one<FORMFEED><PAGESIZE COPIES=1>two\r\n", {2}, false},
      {"bins 1,2 in turn", "<ZTML><PAGESIZE BIN=1,2><BODY>a<FORMFEED>b<FORMFEED>c\r\n", {1, 1, 1}, true},
      {"bins 1,2 then 2", "<ZTML><PAGESIZE BIN=1,2,CONTINUE><BODY>a<FORMFEED>b<FORMFEED>c\r\n", {1, 2}, true},
      {"bins named after BODY", "<ZTML><BODY><PAGESIZE BIN=1,2>a<FORMFEED>b<FORMFEED>c\r\n", {1, 1, 1}, true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    test::write_file(dir_ / "cwd" / "doc.ztml", c.document);
    const auto log = dir_ / "run.log";
    fs::remove(log);
    size_t before = listener_->wait_for(0, 0ms).size();
    auto r = test::run_tessara({"-q", "-LOG=" + log.string(), "-pDrawn", "doc.ztml"}, opts_);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << server_->log();
    const size_t jobs = c.pages_per_job.size();
    auto got = listener_->wait_for(before + jobs, 30s);
    ASSERT_EQ(got.size(), before + jobs) << server_->log();
    EXPECT_EQ(listener_->wait_for(before + jobs + 1, 500ms).size(), before + jobs);
    for (size_t j = 0; j < jobs; ++j) {
      auto file = dir_ / ("job" + std::to_string(j) + ".pdf");
      test::write_file(file, got[before + j]);
      std::smatch m;
      std::string info = tool({"pdfinfo", file.string()});
      ASSERT_TRUE(std::regex_search(info, m, std::regex("Pages: +([0-9]+)"))) << info;
      EXPECT_EQ(std::stoi(m[1]), c.pages_per_job[j]) << "job " << j;
      if (j == 0 && c.pages_per_job[0] == 2) {
        // Page 1 as the queue's sheet is, page 2 as the document asks.
        info = tool({"pdfinfo", "-f", "1", "-l", "2", file.string()});
        std::smatch p1, p2;
        ASSERT_TRUE(std::regex_search(info, p1, std::regex("Page +1 size: +([0-9.]+) x ([0-9.]+)"))) << info;
        ASSERT_TRUE(std::regex_search(info, p2, std::regex("Page +2 size: +([0-9.]+) x ([0-9.]+)"))) << info;
        const bool turned = std::stod(p2[1]) > std::stod(p2[2]);
        EXPECT_LT(std::stod(p1[1]), std::stod(p1[2])) << info;
        EXPECT_EQ(turned, std::string(c.name) == "landscape page 2") << info;
      }
    }
    const std::string text = fs::exists(log) ? test::read_file(log) : std::string();
    EXPECT_EQ(text.find("New printer job from page 2: bin, media, duplex, copies or collate changed") !=
                  std::string::npos,
              c.logged)
        << text;
  }
}

// Portrait, portrait, landscape: one job whose pages keep their own
// orientation; no orientation for the whole job is asked of the queue, so
// its filters turn none of the pages.
TEST_F(DrawnPrint, MixedOrientationsKeepEachPageTheRightWayUp) {
  if (!test::have_program("pdfinfo")) GTEST_SKIP() << "poppler-utils missing";
  test::write_file(dir_ / "cwd" / "mixed.ztml",
                   "<ZTML><BODY>one<FORMFEED>two<FORMFEED><PAGESIZE ORIENTATION=LANDSCAPE>three\r\n");
  size_t before = listener_->wait_for(0, 0ms).size();
  auto r = test::run_tessara({"-q", "-pDrawn", "mixed.ztml"}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << server_->log();
  const std::string pdf = next_job(before);
  EXPECT_EQ(listener_->wait_for(before + 2, 500ms).size(), before + 1) << "one job";
  test::write_file(dir_ / "mixed.pdf", pdf);
  const std::string info = tool({"pdfinfo", "-f", "1", "-l", "3", (dir_ / "mixed.pdf").string()});
  for (int page = 1; page <= 3; ++page) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("Page +" + std::to_string(page) + " size: +([0-9.]+) x ([0-9.]+)")))
        << info;
    EXPECT_EQ(std::stod(m[1]) > std::stod(m[2]), page == 3) << info;
  }
  // The job as the server keeps it: no orientation asked for the whole job.
  EXPECT_FALSE(last_job_asks("orientation-requested"));
  // (A document in one orientation still asks for it.)
  test::write_file(dir_ / "cwd" / "turned.ztml", "<ZTML><PAGESIZE ORIENTATION=LANDSCAPE><BODY>one<FORMFEED>two\r\n");
  before = listener_->wait_for(0, 0ms).size();
  r = test::run_tessara({"-q", "-pDrawn", "turned.ztml"}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << server_->log();
  next_job(before);
  EXPECT_TRUE(last_job_asks("orientation-requested"));
}

TEST_F(DrawnPrint, DoubleBoxLinesReachThePrinterAsTwoLines) {
  if (!test::have_program("pdftoppm")) GTEST_SKIP() << "poppler-utils missing";
  test::write_file(dir_ / "cwd" / "box.txt", test::kDoubleBoxText);
  size_t before = listener_->wait_for(0, 0ms).size();
  auto r = test::run_tessara({"-q", "-u", "-pDrawn", "box.txt"}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << server_->log();
  const std::string pdf = next_job(before);
  ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u) << pdf.substr(0, 64);
  test::write_file(dir_ / "box.pdf", pdf);
  test::ExpectDoubleBoxLines(test::pdf::render(dir_ / "box.pdf", 1, 300));
}

}  // namespace
}  // namespace tessara::job
