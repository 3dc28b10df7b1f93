// Text jobs to PDF through the real engine program, read back with qpdf and
// poppler.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

// A host report: `pages` pages of 66 lines (title, column heads, rows in
// fixed columns), separated by form feeds.
std::vector<std::vector<std::string>> host_report(int pages) {
  std::vector<std::vector<std::string>> report;
  for (int p = 1; p <= pages; ++p) {
    std::vector<std::string> lines;
    char buf[128];
    std::snprintf(buf, sizeof buf, "ACME CORP   DAILY LEDGER REPORT   PAGE %3d", p);
    lines.push_back(buf);
    lines.push_back("ACCOUNT   DESCRIPTION            DEBIT      CREDIT");
    while (lines.size() < 66) {
      int i = p * 100 + static_cast<int>(lines.size());
      std::snprintf(buf, sizeof buf, "%08d  %-20s %9.2f %11.2f", i * 7, ("Widget " + std::to_string(i)).c_str(),
                    i * 1.25, i * 0.5);
      lines.push_back(buf);
    }
    report.push_back(lines);
  }
  return report;
}

std::string report_text(const std::vector<std::vector<std::string>>& report, bool form_feeds = true) {
  std::string text;
  for (std::size_t p = 0; p < report.size(); ++p) {
    if (p > 0 && form_feeds) text += '\f';
    for (const auto& line : report[p]) text += line + "\n";
  }
  return text;
}

std::string squeeze(const std::string& s);

class PdfJobRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qpdf", "pdfinfo", "pdftotext"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  std::string info(const fs::path& file, const std::string& password = {}) {
    std::vector<std::string> argv = {"pdfinfo"};
    if (!password.empty()) argv.insert(argv.end(), {"-upw", password});
    argv.push_back(file.string());
    return tp::run(argv).out;
  }
  int pages(const fs::path& file) { return std::atoi(tp::info_field(info(file), "Pages").c_str()); }
  std::vector<std::string> text_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(tp::run({"pdftotext", "-layout", file.string(), "-"}).out);
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\f')) line.pop_back();
      if (!line.empty() && line.front() == '\f') line.erase(0, 1);
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  EngineSandbox box;
};

TEST_F(PdfJobRun, AHostReportGivesOnePagePerReportPageWithItsLinesAndColumns) {
  const auto report = host_report(3);
  write_file(box.work() / "report.txt", report_text(report));
  auto r = box.run({"-q", "/FPDF://./r.pdf", "report.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path file = box.work() / "r.pdf";
  tp::expect_qpdf_clean(file);
  EXPECT_EQ(pages(file), 3);

  // Every line comes back, in order (the extraction may widen blanks).
  const auto lines = text_lines(file);
  std::vector<std::string> expected;
  for (const auto& page : report) expected.insert(expected.end(), page.begin(), page.end());
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(squeeze(lines[i]), squeeze(expected[i])) << i;

  // The columns stay aligned: every row's description starts under the
  // column head and every row's last amount ends in the same column.
  const std::size_t head = lines[1].find("DESCRIPTION");
  const std::size_t end = lines[2].size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Widget") == std::string::npos) continue;
    EXPECT_EQ(lines[i].find("Widget"), head) << lines[i];
    EXPECT_EQ(lines[i].size(), end) << lines[i];
  }
}

// Runs of blanks as one.
std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST_F(PdfJobRun, DocumentInformationAndPasswordsShowAsTyped) {
  write_file(box.work() / "report.txt", report_text(host_report(1)));
  auto r = box.run({"-q",
                    "/FPDF://./secret.pdf?Title=Quarterly Report Q3?AUTHOR=Ann O'Neil?subject=Ledger"
                    "?User=Us3rPass?owner=0wnerPASS?permissions=P",
                    "report.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path file = box.work() / "secret.pdf";
  tp::expect_qpdf_clean(file, "Us3rPass");
  // The user password opens it; the same password in lower case does not.
  EXPECT_NE(tp::run({"pdfinfo", "-upw", "us3rpass", file.string()}).exit_code, 0);
  const std::string i = info(file, "Us3rPass");
  EXPECT_EQ(tp::info_field(i, "Title"), "Quarterly Report Q3");
  EXPECT_EQ(tp::info_field(i, "Author"), "Ann O'Neil");
  EXPECT_EQ(tp::info_field(i, "Subject"), "Ledger");
  const std::string enc = tp::info_field(i, "Encrypted");
  EXPECT_NE(enc.find("print:yes"), std::string::npos) << enc;
  EXPECT_NE(enc.find("copy:no"), std::string::npos) << enc;
  EXPECT_NE(enc.find("change:no"), std::string::npos) << enc;
  // The owner password opens it too.
  EXPECT_EQ(tp::run({"pdfinfo", "-opw", "0wnerPASS", file.string()}).exit_code, 0);
}

TEST_F(PdfJobRun, AnEmptyFileNameTakesTheDefaultNameAndTheCollisionPolicy) {
  box.write_settings("[General]\ndefaultpdfname=Nightly.pdf\ndefaultoutputdir=" + box.work().string() + "\n");
  ProcessOptions opt = box.options();
  opt.stdin_data = report_text(host_report(1));
  // Standard input has no name of its own: the default name serves.
  auto first = run_tessara({"-q", "-overwrite=off", "/FPDF://", "-"}, opt);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto second = run_tessara({"-q", "-overwrite=off", "/FPDF://", "-"}, opt);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(fs::exists(box.work() / "Nightly.pdf"));
  EXPECT_TRUE(fs::exists(box.work() / "Nightly0001.pdf"));
  EXPECT_EQ(pages(box.work() / "Nightly0001.pdf"), 1);
}

TEST_F(PdfJobRun, PageRangesAndSplitJobsGiveTheirPagesAndFiles) {
  const auto report = host_report(5);
  write_file(box.work() / "report.txt", report_text(report));
  {
    auto r = box.run({"-q", "-firstpage=2", "-lastpage=3", "/FPDF://./range.pdf", "report.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path file = box.work() / "range.pdf";
    tp::expect_qpdf_clean(file);
    EXPECT_EQ(pages(file), 2);
    const auto lines = text_lines(file);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("PAGE   2"), std::string::npos) << lines.front();
    bool has_three = false, has_other = false;
    for (const auto& l : lines) {
      has_three |= l.find("PAGE   3") != std::string::npos;
      has_other |= l.find("PAGE   1") != std::string::npos || l.find("PAGE   4") != std::string::npos;
    }
    EXPECT_TRUE(has_three);
    EXPECT_FALSE(has_other);
  }
  {
    // Two pages a document: 2, 2 and 1 pages in three files.
    auto r = box.run({"-q", "-splitjob=2", "/FPDF://./part.pdf", "report.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path files[] = {box.work() / "part.pdf", box.work() / "part0001.pdf", box.work() / "part0002.pdf"};
    const int expected[] = {2, 2, 1};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(fs::exists(files[i])) << files[i];
      tp::expect_qpdf_clean(files[i]);
      EXPECT_EQ(pages(files[i]), expected[i]) << files[i];
    }
    EXPECT_FALSE(fs::exists(box.work() / "part0003.pdf"));
  }
}

TEST_F(PdfJobRun, RelativeNamesMeanTheStartFolderAndAMissingFolderFailsTheJob) {
  write_file(box.work() / "report.txt", report_text(host_report(1)));
  auto bare = box.run({"-q", "/FPDF://bare.pdf", "report.txt"});
  ASSERT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_EQ(pages(box.work() / "bare.pdf"), 1);
  // Not written somewhere else instead: the job fails.
  auto r = box.run({"-q", "/FPDF://./no/such/folder/r.pdf", "report.txt"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(box.work() / "no"));
  EXPECT_FALSE(fs::exists(box.root() / "tmp" / "r.pdf"));
}

}  // namespace
}  // namespace tessara::test
