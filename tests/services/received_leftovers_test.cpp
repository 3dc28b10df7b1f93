// What received jobs leave behind and where: a PCL job's assembled fonts go
// with the job; files a service keeps for its user (a capture, a retained
// copy) go to its output folder, never its temporary one; an LPD job's
// outputs are named after the job, not the server's work file; a received
// job's pauses hold the jobs after it for a few seconds at most.
// Test time-out: 600 seconds
#include <gtest/gtest.h>

#include "tests/engine/languages/pcl/softfont_blocks.h"
#include "tests/services/received_service.h"

namespace tessara::test {
namespace {

// The files below a folder whose text holds `mark`, and those whose name
// ends in `suffix`.
std::vector<fs::path> files_below(const fs::path& root, const std::string& mark, const std::string& suffix = {}) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    if ((!suffix.empty() && name.ends_with(suffix)) || (!mark.empty() && read_file(it->path()).find(mark) != std::string::npos))
      found.push_back(it->path());
  }
  return found;
}

TEST(ReceivedLeftovers, APclJobsAssembledFontsGoWithTheJob) {
  const ttf_pieces face(kDejaVuSans);
  if (!face.ok()) GTEST_SKIP() << kDejaVuSans << " is not installed";
  ServiceSetup setup;
  setup.print_to = "/FPDF://@OUT@/font.pdf";
  ReceivingService s(road::listener, setup);
  ASSERT_TRUE(s.start());
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(s.send("\033E" + truetype_download(face, 1, "ABC") + "\033(s1p12V\033(1XABC\f")) << s.log();
  ASSERT_TRUE(eventually([&] { return files_below(s.out(), {}, ".pdf").size() == 2; }, std::chrono::seconds(120))) << s.log();
  EXPECT_TRUE(s.log_has("Soft font created: ZT")) << s.log();
  // The job's process is gone once its output is there; give it a moment.
  EXPECT_TRUE(eventually([&] { return files_below(s.sandbox().root() / "tmp", {}, ".TTF").empty(); }, std::chrono::seconds(10)))
      << files_below(s.sandbox().root() / "tmp", {}, ".TTF").front();
  s.stop();
}

// Without a WorkDirectory the files a listener keeps for its user go to
// output/ in its state folder.
TEST(ReceivedLeftovers, KeptFilesGoToTheOutputFolderWithoutAWorkDirectory) {
  const struct {
    const char* what;
    std::string lines;
    std::string print_to;
  } cases[] = {
      {"capture", "DataToFile=1\n", ""},
      {"retained copy", "RetainTempFiles=1\n", "/FPDF://@OUT@/o.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceSetup setup;
    setup.no_work_directory = true;
    setup.service_lines = c.lines;
    setup.print_to = c.print_to;
    ReceivingService s(road::listener, setup);
    ASSERT_TRUE(s.start());
    const std::string mark = std::string("KEPT-") + c.what;
    ASSERT_TRUE(s.send(mark + "\n")) << s.log();
    EXPECT_TRUE(eventually([&] { return !files_below(s.state() / "output", mark).empty(); }, std::chrono::seconds(60)))
        << s.log();
    EXPECT_TRUE(files_below(s.sandbox().root() / "tmp", mark).empty()) << files_below(s.sandbox().root() / "tmp", mark).front();
    s.stop();
  }
}

// An LPD queue that keeps the server's work names (RealName=0) names its
// outputs after the job's name (J), taken as text, else a neutral name.
TEST(ReceivedLeftovers, LpdOutputsAreNamedAfterTheJob) {
  ServiceSetup setup;
  setup.print_to = "/FPDF://@OUT@/";
  ReceivingService s(road::lpd, setup);
  ASSERT_TRUE(s.start());
  const struct {
    std::string control;
    std::string output;
  } cases[] = {
      {"Jreport.txt\n", "report.pdf"},
      {"", "lpdjob.pdf"},
      {"J${46}${46}${47}up\n", "_{46}_{46}_{47}up.pdf"},
      {"J.hidden?x*\n", "_hidden_x_.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    ASSERT_TRUE(s.send_lpd(c.control, "named job\n")) << s.log();
    EXPECT_TRUE(eventually([&] { return fs::exists(s.out() / c.output); }, std::chrono::seconds(60))) << s.log();
  }
  for (const auto& e : fs::directory_iterator(s.out()))
    EXPECT_FALSE(e.path().filename().string().starts_with("ztlpd")) << e.path();
}

// "/DELAY=" lines of a received job hold the next job for 10 s in all.
TEST(ReceivedLeftovers, AReceivedJobsDelaysAreBounded) {
  ServiceSetup setup;
  setup.print_to = "/F@OUT@/o.prn";
  ReceivingService s(road::listener, setup);
  ASSERT_TRUE(s.start());
  std::string slow;
  for (int i = 0; i < 5; ++i) slow += "!FILE /DELAY=9 /Fslow" + std::to_string(i) + ".txt\nslow\n";
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.send(slow)) << s.log();
  ASSERT_TRUE(s.send("!FILE /Fnext.txt\nnext\n")) << s.log();
  // The next job may be taken while the slow one waits: the slow one's
  // delays, cut to their bound, end it well before its own 45 s.
  ASSERT_TRUE(eventually([&] { return fs::exists(s.out() / "next.txt") && fs::exists(s.out() / "slow4.txt"); },
                         std::chrono::seconds(60)))
      << s.log();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(30)) << s.log();
  EXPECT_TRUE(s.log_has("for a job from outside the machine: its delays come to 10 s at most")) << s.log();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(fs::exists(s.out() / ("slow" + std::to_string(i) + ".txt"))) << i;
}

}  // namespace
}  // namespace tessara::test
