// PCL XL to a CUPS queue: drawn into the one PDF job with /TRANSLATEPCL,
// otherwise handed to the printer unchanged.
#include <gtest/gtest.h>

#include "tests/engine/languages/pclxl/clipped_ellipse.h"
#include "tests/engine/languages/pclxl/pxl_writer.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/support/cups_suite.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

class PxlPrint : public EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Pxl"}); }
  std::string next_job(size_t before) {
    auto got = listener_->wait_for(before + 1, 30s);
    EXPECT_EQ(got.size(), before + 1) << server_->log();
    return got.size() > before ? got[before] : std::string();
  }
};

TEST_F(PxlPrint, DrawnWithTranslateOtherwiseUnchanged) {
  pxl_writer w;
  w.job_start().session(600).begin_page();
  w.ubyte(0, 9).op(0x63).ubyte(0, 5).op(0x79).op(0x85);
  w.uint16_box(600, 600, 1200, 1200, 66).op(0xA1).op(0x86);
  w.end_page().end_session().job_end();
  write_file(dir_ / "cwd" / "job.pxl", w.out);

  size_t before = listener_->wait_for(0, 0ms).size();
  auto r = run_tessara({"-q", "-pPxl", "/TRANSLATEPCL", "job.pxl"}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << server_->log();
  const std::string pdf = next_job(before);
  ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u) << pdf.substr(0, 64);
  write_file(dir_ / "got.pdf", pdf);
  const pdf::image img = pdf::render(dir_ / "got.pdf", 1, 100);
  EXPECT_TRUE(img.dark(150, 150));
  EXPECT_TRUE(img.white(90, 150));
  EXPECT_TRUE(img.white(210, 150));

  before = listener_->wait_for(0, 0ms).size();
  r = run_tessara({"-q", "-pPxl", "job.pxl"}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << server_->log();
  EXPECT_TRUE(next_job(before) == w.out);
}

// A printer's page is recorded, then played into the PDF the queue gets: a
// clip made from a path stays a path there too, and the fill lands only
// where both circles are, on both pages.
TEST_F(PxlPrint, AnEllipseClippedByAnotherPrintsSmallAndInsideBoth) {
  write_file(dir_ / "cwd" / "job.pxl", clipped_ellipse_job());
  const size_t before = listener_->wait_for(0, 0ms).size();
  auto r = run_tessara({"-q", "-pPxl", "/TRANSLATEPCL", "job.pxl"}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << server_->log();
  const std::string pdf = next_job(before);
  ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u) << pdf.substr(0, 64);
  write_file(dir_ / "got.pdf", pdf);
  EXPECT_LT(pdf.size(), 10000u);  // about 4 KB; 22 KB with a rectangle per row
  EXPECT_EQ(pdf::info_field(pdf::run({"pdfinfo", (dir_ / "got.pdf").string()}).out, "Pages"), "2");
  for (int page = 1; page <= 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    expect_ellipse_clipped(pdf::render(dir_ / "got.pdf", page, 100));
  }
}

}  // namespace
}  // namespace tessara::test
