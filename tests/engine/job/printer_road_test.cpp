// The road of a job to a CUPS printer as users meet it: printer-language
// data reaches the queue whole, page ranges, print to file, the queue's
// paper and printable area, landscape text, the reasons of failures and
// printers that stop taking data.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "tests/support/cups_suite.h"
#include "tests/support/pdf_revisions.h"

namespace tessara::job {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A printer's network port (or a print server) that accepts connections and
// never reads: the kernel completes the connection from the backlog, a small
// receive buffer fills and the sender stalls; requests get no answer.
class StalledPort {
 public:
  StalledPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~StalledPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class PrinterRoad : public test::WithCupsQueues<> {
 protected:
  static void SetUpTestSuite() {
    cups_.start({"Road"});
    if (!cups_.skip.empty() || !cups_.failure.empty()) return;
    // Queues that state their paper and their unprintable border as a
    // driver would; their jobs reach the same listener.
    const std::string uri = "socket://127.0.0.1:" + std::to_string(cups_.listener->port());
    bool ok = cups_.server->add_queue("A4Road", uri, {"-o", "media-default=iso_a4_210x297mm"}) &&
              cups_.server->add_queue("LetterRoad", uri, {"-o", "media-default=na_letter_8.5x11in"}) &&
              cups_.server->add_queue("BorderRoad", uri,
                                      {"-o", "media-default=iso_a4_210x297mm", "-o",
                                       "media-left-margin-default=1200", "-o", "media-top-margin-default=1500",
                                       "-o", "media-right-margin-default=600", "-o",
                                       "media-bottom-margin-default=900"}) &&
              cups_.server->add_queue("Stalled", "socket://127.0.0.1:" + std::to_string(stalled_->port())) &&
              cups_.server->add_queue("Unplugged", unplugged_uri());
    if (!ok) cups_.failure = cups_.server->error();
  }
  static void TearDownTestSuite() {
    WithCupsQueues::TearDownTestSuite();
    stalled_.reset();
  }
  void SetUp() override {
    WithCupsQueues::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    opts_ = engine_options(dir_);
  }
  // A printer port where nothing listens.
  static const std::string& unplugged_uri() {
    static const std::string uri = "socket://127.0.0.1:" + std::to_string(test::reserved_port());
    return uri;
  }
  void settings(const std::string& ini) { test::write_file(dir_ / "home/.config/tessara/tessara.ini", ini); }
  size_t jobs_so_far() { return listener_->wait_for(0, 0ms).size(); }
  // The jobs the queues delivered after `before`, once `count` of them came
  // (a short wait more when none is expected).
  std::vector<std::string> jobs_after(size_t before, size_t count) {
    auto got = listener_->wait_for(before + std::max<size_t>(count, 1), count ? 30s : 1500ms);
    return std::vector<std::string>(got.begin() + std::min(before, got.size()), got.end());
  }
  std::string run_ok(const std::vector<std::string>& args) {
    auto r = test::run_tessara(args, opts_);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << server_->log();
    return r.err;
  }
  // The text of a PDF, one "\f" after each page.
  std::string pdf_text(const std::string& pdf, bool layout = false) {
    auto file = dir_ / "got.pdf";
    test::write_file(file, pdf);
    std::vector<std::string> argv = {"pdftotext"};
    if (layout) argv.push_back("-layout");
    argv.insert(argv.end(), {file.string(), "-"});
    return test::run_process(argv).out;
  }
  // Width and height in points of the PDF's first page.
  std::pair<double, double> page_size(const std::string& pdf) {
    auto file = dir_ / "size.pdf";
    test::write_file(file, pdf);
    std::string info = test::run_process({"pdfinfo", file.string()}).out;
    std::smatch m;
    if (!std::regex_search(info, m, std::regex("Page size: +([0-9.]+) x ([0-9.]+)"))) return {0, 0};
    return {std::stod(m[1]), std::stod(m[2])};
  }
  void need_poppler() {
    if (!test::have_program("pdftotext") || !test::have_program("pdfinfo")) GTEST_SKIP() << "poppler-utils missing";
  }

  static inline std::unique_ptr<StalledPort> stalled_ = std::make_unique<StalledPort>();
  test::TempDir dir_;
  test::ProcessOptions opts_;
};

std::string numbered_lines(int count, const std::string& head) {
  std::string s = head;
  for (int i = 1; i <= count; ++i) s += "% line " + std::to_string(i) + " of the printer's own data\n";
  return s;
}

// The look-ahead holds 700 lines back; what follows them in the same block,
// or in later blocks, must follow them to the queue unchanged, as one job.
TEST_F(PrinterRoad, PrinterLanguageDataReachesTheQueueWholeAsOneJob) {
  struct Case {
    const char* what;
    std::string data;
    const char* ini;
  };
  const std::string esc_pcl = "\x1b" "E\x1b&l0O" + numbered_lines(900, "") + "\x1b" "E";
  const Case cases[] = {
      {"short PostScript", "%!PS\n/Times-Roman findfont 12 scalefont setfont\nshowpage\n", ""},
      {"long PostScript in one block", numbered_lines(1000, "%!PS-Adobe-3.0\n"), "[General]\nlookaheadbufsize=1000000\n"},
      {"long PostScript in small blocks", numbered_lines(1000, "%!PS-Adobe-3.0\n"), "[General]\nlookaheadbufsize=100\n"},
      {"long PCL in small blocks", esc_pcl, "[General]\nlookaheadbufsize=100\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings(c.ini);
    test::write_file(dir_ / "cwd" / "job.prn", c.data);
    size_t before = jobs_so_far();
    run_ok({"-q", "-pRoad", "job.prn"});
    auto jobs = jobs_after(before, 1);
    ASSERT_EQ(jobs.size(), 1u) << "exactly one job, no drawn document before it";
    EXPECT_EQ(jobs[0].size(), c.data.size());
    EXPECT_TRUE(jobs[0] == c.data);
  }
}

TEST_F(PrinterRoad, TranslatedPclReachesTheQueueAsOneDrawnDocument) {
  settings("");
  const std::string pcl = "\x1b" "E\x1b&l1OLandscape PCL\f";
  test::write_file(dir_ / "cwd" / "job.prn", pcl);
  size_t before = jobs_so_far();
  run_ok({"-q", "/TRANSLATEPCL", "-pRoad", "job.prn"});
  auto jobs = jobs_after(before, 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].rfind("%PDF", 0), 0u) << "the converter's pages, not the PCL bytes";
  EXPECT_EQ(jobs[0].find("\x1b" "E"), std::string::npos);
}

// Pages before the first page to print are drawn and thrown away; the run
// that printed its range is a job done, in the log and the event log.
// A range that starts past the last page prints nothing: that run failed.
TEST_F(PrinterRoad, PageRangesPrintOnlyTheirPagesAndOnePastTheEndFails) {
  need_poppler();
  std::string five;
  for (int p = 1; p <= 5; ++p) {
    if (p > 1) five += "\f";
    for (int l = 1; l <= 20; ++l) five += "Page " + std::to_string(p) + " line " + std::to_string(l) + "\n";
  }
  test::write_file(dir_ / "cwd" / "five.txt", five);
  const std::string events = (dir_ / "events.log").string();
  settings("[General]\neventlogenabled=1\neventlogname=" + events + "\n");
  struct Case {
    std::vector<std::string> range;
    std::vector<int> pages;  // empty: nothing reaches the queue
  };
  const Case cases[] = {
      {{"-firstpage=2", "-lastpage=3"}, {2, 3}},
      {{"-firstpage=4"}, {4, 5}},
      {{"-firstpage=7"}, {}},
      {{"-lastpage=1"}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.front());
    fs::remove(dir_ / "cwd" / "run.log");
    fs::remove(events);
    size_t before = jobs_so_far();
    std::vector<std::string> args = {"-q", "-pRoad", "-L./run.log"};
    args.insert(args.end(), c.range.begin(), c.range.end());
    args.push_back("five.txt");
    if (c.pages.empty()) {
      const auto r = test::run_tessara(args, opts_);
      EXPECT_EQ(r.exit_code, 4) << r.err;
      EXPECT_TRUE(jobs_after(before, 0).empty());
      const std::string log = test::read_file(dir_ / "cwd" / "run.log");
      EXPECT_NE(log.find("Can't start on page 7; job contains 5 pages"), std::string::npos) << log;
      EXPECT_NE(log.find("Unable to print"), std::string::npos) << log;
      EXPECT_NE(test::read_file(events).find("Unable to print"), std::string::npos);
      continue;
    }
    run_ok(args);
    {
      const auto jobs = jobs_after(before, 1);
      ASSERT_EQ(jobs.size(), 1u);
      std::string text = pdf_text(jobs[0]);
      std::vector<int> printed;
      const std::regex first_line("Page ([0-9]) line 1\n");
      for (std::sregex_iterator it(text.begin(), text.end(), first_line), end; it != end; ++it)
        printed.push_back(std::stoi((*it)[1]));
      EXPECT_EQ(printed, c.pages) << text;
    }
    std::string log = test::read_file(dir_ / "cwd" / "run.log");
    EXPECT_EQ(log.find("Unable to print"), std::string::npos) << log;
    EXPECT_NE(log.find("Job complete for"), std::string::npos) << log;
    std::string event_lines = test::read_file(events);
    EXPECT_EQ(event_lines.find("Unable to print"), std::string::npos) << event_lines;
    EXPECT_NE(event_lines.find("Job complete for"), std::string::npos) << event_lines;
  }
  // EMF jobs write the pages of the range, one file a page named for its
  // number.
  fs::create_directories(dir_ / "cwd" / "emf");
  run_ok({"-q", "-firstpage=2", "-lastpage=3", "/FEMF://./emf/p.emf", "five.txt"});
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(dir_ / "cwd" / "emf")) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"p002.emf", "p003.emf"}));
}

// A PDF goes to the queue as it is, whole, for a range that holds one of
// its pages (counted from the page tree its last revision names, also when
// its objects lie in compressed object streams); a range past its last
// page, or only of a page an update dropped, sends nothing, fails with the
// document's count and keeps the input.
TEST_F(PrinterRoad, APdfReachesTheQueueWholeForARangeThatHoldsAPage) {
  for (const char* tool : {"gs", "qpdf"})
    if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  settings("");
  const fs::path cwd = dir_ / "cwd";
  test::write_file(cwd / "three.ps", "%!PS\n/Helvetica findfont 20 scalefont setfont\n"
                                     "1 1 3 { pop 72 700 moveto (page) show showpage } for\n");
  test::ProcessOptions in_cwd;
  in_cwd.cwd = cwd;
  ASSERT_EQ(test::run_process({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                               "-sOutputFile=gs.pdf", "three.ps"}, in_cwd).exit_code, 0);
  ASSERT_EQ(test::run_process({"qpdf", "--object-streams=generate", "gs.pdf", "objstm.pdf"}, in_cwd).exit_code, 0);
  const std::string dropped = test::with_pages_dropped(cwd / "gs.pdf", 2);
  ASSERT_FALSE(dropped.empty());
  test::write_file(cwd / "dropped.pdf", dropped);
  const struct {
    std::vector<std::string> range;
    int first, last;
  } ranges[] = {{{"-firstpage=2", "-lastpage=3"}, 2, 3}, {{"-firstpage=3"}, 3, 65534}, {{"-firstpage=4"}, 4, 65534},
                {{"-firstpage=3", "-lastpage=2"}, 3, 2}};
  const struct {
    const char* name;
    int pages;
  } made_files[] = {{"gs.pdf", 3}, {"objstm.pdf", 3}, {"dropped.pdf", 2}};
  for (const auto& [made, pages] : made_files) {
    const std::string pdf = test::read_file(cwd / made);
    for (const auto& given : ranges) {
      const struct {
        const std::vector<std::string>& range;
        bool holds;
      } range{given.range, given.first <= given.last && given.first <= pages};
      SCOPED_TRACE(std::string(made) + " " + range.range.front());
      test::write_file(cwd / "in.pdf", pdf);
      fs::remove(cwd / "run.log");
      const size_t before = jobs_so_far();
      std::vector<std::string> args = {"-q", "-d", "-pRoad", "-L./run.log"};
      args.insert(args.end(), range.range.begin(), range.range.end());
      args.push_back("in.pdf");
      const auto r = test::run_tessara(args, opts_);
      const auto jobs = jobs_after(before, range.holds ? 1 : 0);
      const std::string log = test::read_file(cwd / "run.log");
      if (range.holds) {
        EXPECT_EQ(r.exit_code, 0) << r.err << log;
        ASSERT_EQ(jobs.size(), 1u) << log;
        EXPECT_TRUE(jobs[0] == pdf) << "the PDF is sent whole, as it is";
        EXPECT_FALSE(fs::exists(cwd / "in.pdf"));
      } else {
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_TRUE(jobs.empty());
        EXPECT_NE(log.find("job contains " + std::to_string(pages) + " pages"), std::string::npos) << log;
        EXPECT_TRUE(fs::exists(cwd / "in.pdf"));
      }
    }
  }
}

// Print to file at the drawn level: the document the queue would get goes
// to the file, and nothing to the queue.
TEST_F(PrinterRoad, PrintToFileWritesTheQueuesDocumentInsteadOfPrinting) {
  need_poppler();
  test::write_file(dir_ / "cwd" / "in.txt", "First line to the file\nSecond line to the file\n");
  size_t before = jobs_so_far();
  run_ok({"-q", "-pRoad", "-f./t.prn", "in.txt"});
  EXPECT_TRUE(jobs_after(before, 0).empty()) << "nothing goes to the queue";
  ASSERT_TRUE(fs::exists(dir_ / "cwd" / "t.prn"));
  std::string file = test::read_file(dir_ / "cwd" / "t.prn");
  ASSERT_EQ(file.rfind("%PDF-", 0), 0u);

  run_ok({"-q", "-pRoad", "in.txt"});
  auto jobs = jobs_after(before, 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(pdf_text(file, true), pdf_text(jobs[0], true));
  EXPECT_EQ(page_size(file), page_size(jobs[0]));
}

// Text prints at the drawing level chosen by switch as it does when the
// level is left to the analysis; a preview asked for without a display is
// skipped and the job prints.
TEST_F(PrinterRoad, TextPrintsAtAChosenDrawingLevelAndWithoutAPreviewDisplay) {
  need_poppler();
  test::write_file(dir_ / "cwd" / "in.txt", "alpha line\nbeta line\n");
  const std::vector<std::vector<std::string>> runs = {{"-q", "-vlevel=hi"}, {"-preview"}};
  for (const auto& extra : runs) {
    SCOPED_TRACE(extra.back());
    size_t before = jobs_so_far();
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"-pRoad", "in.txt"});
    std::string console = run_ok(args);
    auto jobs = jobs_after(before, 1);
    ASSERT_EQ(jobs.size(), 1u) << console;
    EXPECT_NE(pdf_text(jobs[0]).find("alpha line\nbeta line"), std::string::npos);
    if (extra.back() == "-preview") {
      EXPECT_NE(console.find("Print preview skipped: no display"), std::string::npos) << console;
    }
  }
  // The same chosen level into a PDF file.
  run_ok({"-q", "-vlevel=hi", "/FPDF://./hi.pdf", "in.txt"});
  EXPECT_NE(pdf_text(test::read_file(dir_ / "cwd" / "hi.pdf")).find("alpha line"), std::string::npos);
}

// The queue's default paper wins over the locale's; its margins keep text
// out of the printer's unprintable border, and a queue without margins
// draws from the edge.
TEST_F(PrinterRoad, DrawnPagesTakeTheQueuesPaperAndPrintableArea) {
  need_poppler();
  test::write_file(dir_ / "cwd" / "in.txt", "Corner\n");
  struct Case {
    const char* queue;
    double width, height;  // points
    double left, top;      // where the first word starts, points
  };
  // 12 mm and 15 mm are 34.0 and 42.5 points.
  const Case cases[] = {
      {"A4Road", 595.3, 841.9, 0, 0},
      {"LetterRoad", 612, 792, 0, 0},
      {"BorderRoad", 595.3, 841.9, 34.0, 42.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    size_t before = jobs_so_far();
    run_ok({"-q", std::string("-p") + c.queue, "in.txt"});
    auto jobs = jobs_after(before, 1);
    ASSERT_EQ(jobs.size(), 1u);
    auto [w, h] = page_size(jobs[0]);
    EXPECT_NEAR(w, c.width, 1);
    EXPECT_NEAR(h, c.height, 1);
    auto file = dir_ / "bbox.pdf";
    test::write_file(file, jobs[0]);
    std::string bbox = test::run_process({"pdftotext", "-bbox", file.string(), "-"}).out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(bbox, m, std::regex("xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\""))) << bbox;
    EXPECT_NEAR(std::stod(m[1]), c.left, 1);
    // The top of the line cell is the margin; the glyph starts a little lower.
    EXPECT_GE(std::stod(m[2]), c.top);
    EXPECT_LT(std::stod(m[2]), c.top + 6);
  }
}

// Automatic orientation turns a page of long lines to landscape, in a PDF
// file and on a queue alike, with every line whole.
TEST_F(PrinterRoad, LongLinesTurnThePageToLandscapeWithAutomaticOrientation) {
  need_poppler();
  std::string wide;
  for (int i = 0; i < 40; ++i) {
    std::string n = std::to_string(1000 + i);
    wide += n + std::string(126, '=') + n + "\n";  // 134 columns
  }
  test::write_file(dir_ / "cwd" / "wide.txt", wide);
  run_ok({"-q", "/OA", "/FPDF://./wide.pdf", "wide.txt"});
  size_t before = jobs_so_far();
  run_ok({"-q", "/OA", "-pRoad", "wide.txt"});
  auto jobs = jobs_after(before, 1);
  ASSERT_EQ(jobs.size(), 1u);
  for (const std::string& pdf : {test::read_file(dir_ / "cwd" / "wide.pdf"), jobs[0]}) {
    auto [w, h] = page_size(pdf);
    EXPECT_GT(w, h);
    std::string text = pdf_text(pdf, true);
    EXPECT_NE(text.find("1000" + std::string(126, '=') + "1000"), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("1039" + std::string(126, '=') + "1039"), std::string::npos);
  }
}

// A printer that accepts the connection and never takes the data fails the
// job within the time-out, with the reason in the log.
TEST_F(PrinterRoad, APrinterThatStopsTakingDataFailsTheJobWithItsReason) {
  ASSERT_NE(stalled_->port(), 0);
  settings("[General]\nprintertimeout=2\n");
  // More than the socket buffers on both sides hold.
  test::write_file(dir_ / "cwd" / "big.prn", std::string(24 << 20, 'x'));
  opts_.timeout_ms = 60000;
  auto r = test::run_tessara({"-q", "-vlevel=raw", "-pStalled", "-L./run.log", "big.prn"}, opts_);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 4) << r.err;
  std::string log = test::read_file(dir_ / "cwd" / "run.log");
  EXPECT_NE(log.find("the printer took no data for 2 seconds"), std::string::npos) << log;
}

// Failures to reach a printer or open an output say why: the queue, the
// server, the port, the file.
TEST_F(PrinterRoad, PrinterFailuresNameTheirReason) {
  test::write_file(dir_ / "cwd" / "in.txt", "one line\n");
  settings("[General]\nprintertimeout=2\n");
  const std::string dead = "127.0.0.1:" + std::to_string(test::reserved_port());
  const std::string stalled = "127.0.0.1:" + std::to_string(stalled_->port());
  struct Case {
    std::vector<std::string> args;
    std::string server;
    std::string reason;
  };
  const Case cases[] = {
      {{"-pNoSuchQueue"}, server_->server(), "Printer \"NoSuchQueue\": The printer name is invalid"},
      {{"-vlevel=spooler", "-pNoSuchQueue"}, server_->server(), "Printer \"NoSuchQueue\": The printer name is invalid"},
      {{"-pRoad"}, dead, "The print server is not available at " + dead},
      {{"-pRoad"}, stalled, "The print server is not available at " + stalled + ": no answer within 2 seconds"},
      {{"-vlevel=raw", "-pUnplugged"}, server_->server(), unplugged_uri() + ": Connection refused"},
      // Outputs that cannot be created (nothing can be made in /proc).
      {{"-vlevel=raw", "-f/proc/x.prn"}, server_->server(), "Printer error 5001: /proc/x.prn: No such file"},
      {{"/FPDF:///proc/x.pdf"}, server_->server(), "Printer error 5001: can't create /proc/x.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    opts_.env["CUPS_SERVER"] = c.server;
    std::vector<std::string> args = {"-q", "-L./run.log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("in.txt");
    fs::remove(dir_ / "cwd" / "run.log");
    auto r = test::run_tessara(args, opts_);
    EXPECT_NE(r.exit_code, 0);
    std::string log = test::read_file(dir_ / "cwd" / "run.log");
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_EQ(log.find("reverting to default printer"), std::string::npos) << log;
    EXPECT_EQ(log.find(": ,"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace tessara::job
