// Scanned pages split into separate jobs at separator sheets: each job is
// a document of its own with its own pages, and the page counts say so.
#include <gtest/gtest.h>

#include <regex>

#include "engine/job/job_outcome.h"
#include "engine//job/zt_job.h"
#include "engine/run/assembly.h"
#include "engine/shell/settings.h"
#include "library/file_printing.h"
#include "library/library_state.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/objects.h"
#include "tests/support/test_support.h"

namespace tessara::library {
namespace {

int pdf_pages(const test::fs::path& pdf) {
  std::smatch m;
  const std::string info = test::run_process({"pdfinfo", pdf.string()}).out;
  return std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : -1;
}

std::vector<uint8_t> white_page() {
  auto bm = gdi::make_bitmap(425, 550, 24);
  std::fill(bm->bits.begin(), bm->bits.end(), 255);
  return gdi::packed_dib_from_bitmap(*bm, 50, 50);
}

TEST(SeparatedJobs, FiveSheetsTheThirdASeparator) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::vector<int> kinds;
    std::vector<int32_t> counts;
  } cases[] = {
      {"third sheet a separator", {0, 0, 1, 0, 0}, {2, 2}},
      {"third sheet skipped", {0, 0, 2, 0, 0}, {4}},
      {"duplex: a separator and its back", {0, 0, 1, 3, 0, 0}, {2, 2}},
      {"a first separator is dropped", {1, 0, 0}, {2}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const test::fs::path pdf = dir / ("sep" + std::to_string(++n) + ".pdf");
    job::zt_job* job = job::CreateJobForPrintTo("PDF://" + pdf.string(), run::assembly());
    ASSERT_NE(job, nullptr);
    std::vector<std::vector<uint8_t>> pages(c.kinds.size(), white_page());
    EXPECT_TRUE(PrintPagesByKind(*job, pages, c.kinds)) << c.what;
    EXPECT_EQ(job::EndJobOutcome(*job), job::job_end::written) << c.what;
    job::DestroyJob(job);
    EXPECT_EQ(state().page_counts, c.counts) << c.what;
    EXPECT_EQ(state().separated_job, int32_t(c.counts.size()) - 1) << c.what;
    // The first job's file holds the first job's pages.
    EXPECT_EQ(pdf_pages(pdf), c.counts[0]) << c.what;
  }
  // Every job's pages are in a file: the second job of the first case too.
  int pages = 0;
  for (const auto& e : test::fs::directory_iterator(dir.path())) pages += pdf_pages(e.path());
  EXPECT_EQ(pages, 2 + 2 + 4 + 2 + 2 + 2);
  shell::CurrentProfile.profile.overwrite.clear();
}

}  // namespace
}  // namespace tessara::library
