// The same PCL XL job fed to a PDF job whole and in 7-byte pieces draws the
// same pages.
#include <gtest/gtest.h>

#include "engine/job/job_outcome.h"
#include "engine//languages/pclxl/pxl_feed.h"
#include "engine/output/pdf_job.h"
#include "engine/shell/job_params.h"
#include "engine/shell/settings.h"
#include "tests/engine/languages/pclxl/pxl_writer.h"
#include "tests/engine/output/pdf_test_util.h"

namespace tessara::test {
namespace {

// Two jobs joined by a universal exit: a square, a grey bar, an image and text.
std::string stream() {
  pxl_writer w;
  for (int job = 0; job < 2; ++job) {
    w.job_start().session(600).begin_page();
    w.ubyte(0, 9).op(0x63).ubyte(0, 5).op(0x79).op(0x85);
    w.uint16_box(600, 600, 1200, 1200, 66).op(0xA1).op(0x86);
    w.ubyte(128, 9).op(0x63).uint16_box(600, 1500, 3000, 1600, 66).op(0xA0);
    w.ubyte(0, 9).op(0x63);
    w.real(120, 166).ubyte_array("Arial           ", 168).uint16(629, 170).op(0x6F);
    w.uint16_xy(600, 2400, 76).op(0x6B).ubyte_array("Pieces", 171).op(0xA8);
    w.ubyte(1, 3).op(0x6A).uint16_xy(2000, 600, 76).op(0x6B);
    w.ubyte(0, 100).ubyte(2, 98).uint16(16, 108).uint16(16, 107).uint16_xy(600, 600, 103).op(0xB0);
    std::string rows;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) rows.push_back(char((x + y) % 2 ? 0 : 255));
    w.uint16(0, 109).uint16(16, 99).ubyte(0, 101).op(0xB1).data(rows).op(0xB2);
    w.end_page().end_session().job_end();
  }
  return w.out;
}

std::vector<uint8_t> pages_fed_in(size_t piece, const fs::path& file) {
  shell::ProgramDefaults = {};
  shell::CurrentProfile = {};
  shell::CommandParameters = {};
  shell::ProgramDefaults.general.quiet = true;
  const std::string data = stream();
  {
    output::pdf_job_class job(file.string());
    EXPECT_TRUE(job.OpenPrinter());
    std::string rest;
    for (size_t at = 0; at < data.size(); at += piece)
      EXPECT_TRUE(pclxl::FeedPxl(job, std::string_view(data).substr(at, piece), rest));
    EXPECT_TRUE(pclxl::EndPxl(job));
    EXPECT_EQ(job::EndJobOutcome(job), job::job_end::written);
  }
  EXPECT_EQ(pdf::info_field(pdf::run({"pdfinfo", file.string()}).out, "Pages"), "2");
  std::vector<uint8_t> pixels;
  for (int page : {1, 2}) {
    const auto img = pdf::render(file, page, 100);
    pixels.insert(pixels.end(), img.data.begin(), img.data.end());
  }
  return pixels;
}

TEST(PxlPieces, WholeAndInSevenBytePiecesDrawTheSame) {
  TempDir dir;
  const auto whole = pages_fed_in(1 << 20, dir / "whole.pdf");
  const auto pieces = pages_fed_in(7, dir / "pieces.pdf");
  ASSERT_FALSE(whole.empty());
  EXPECT_TRUE(whole == pieces);
  // Something was drawn: the square's middle is dark on page 2 as well.
  const auto img = pdf::render(dir / "pieces.pdf", 2, 100);
  EXPECT_TRUE(img.dark(150, 150));
  EXPECT_TRUE(img.white(50, 50));
}

}  // namespace
}  // namespace tessara::test
