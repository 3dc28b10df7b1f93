// SCAN:// inputs through the engine with SANE's "test" backend, configured
// in a private folder: the pages asked for are printed, a feeder is read
// until it is empty, and without a scanner the run fails cleanly.
#include <gtest/gtest.h>

#include "tests/engine/job/file_input_fixture.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/support/test_support.h"

namespace tessara::job {
namespace {

namespace fs = test::fs;
namespace tp = tessara::test::pdf;

class ScanInput : public FileInputRun {
 protected:
  ScanInput() {
    fs::create_directories(dir_ / "sane");
    test::write_file(dir_ / "sane" / "dll.conf", "test\n");
    fs::create_directories(dir_ / "nosane");
    test::write_file(dir_ / "nosane" / "dll.conf", "");
    opts_.env["SANE_CONFIG_DIR"] = (dir_ / "sane").string();
  }
  int pages(const std::string& pdf) {
    return std::atoi(tp::info_field(tp::run({"pdfinfo", (dir_ / "cwd" / pdf).string()}).out, "Pages").c_str());
  }
};

TEST_F(ScanInput, GivesThePagesAskedFor) {
  if (!test::have_program("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
  struct Case {
    const char* name;
    int pages;
  } cases[] = {
      {"SCAN://?pages=3?resolution=50", 3},
      {"scan://test:1?resolution=50?format=color", 1},  // a flatbed gives one page unless asked
      {"SCAN://test*?feeder=true?resolution=50?format=mono", 10},  // the test feeder holds 10
      {"SCAN://?feeder=true?pages=4?duplex=manual?resolution=50", 4},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string pdf = "s" + std::to_string(++n) + ".pdf";
    auto r = test::run_tessara_scan({"/FPDF://./" + pdf, c.name}, opts_);
    ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(pages(pdf), c.pages) << c.name;
    EXPECT_NE(r.err.find("Scanners dialog skipped: no display"), std::string::npos) << r.err;
  }
}

TEST_F(ScanInput, NoScannerIsAFailedRunWithItsReason) {
  struct Case {
    const char* config;
    const char* name;
    const char* reason;
  } cases[] = {
      {"nosane", "SCAN://", "no scanner was found"},
      {"sane", "SCAN://Flatbed 9000?pages=2", "no scanner is named \"Flatbed 9000\""},
  };
  for (const auto& c : cases) {
    opts_.env["SANE_CONFIG_DIR"] = (dir_ / c.config).string();
    auto r = test::run_tessara_scan({"/FPDF://./none.pdf", c.name}, opts_);
    EXPECT_NE(r.exit_code, 0) << c.name;
    EXPECT_LT(r.exit_code, 128) << c.name << " ended by a signal";
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "cwd" / "none.pdf")) << c.name;
  }
}

}  // namespace
}  // namespace tessara::job
