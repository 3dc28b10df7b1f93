// PCL5 streams with downloaded fonts through the real program into PDF,
// read back with poppler: bitmap characters by their pixels, TrueType
// characters as text.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/input/pcl/softfont_blocks.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

class PclSoftFontPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qpdf", "pdftotext", "pdftoppm"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  ProcessResult convert(const std::string& stream) {
    write_file(box.work() / "in.pcl", stream);
    return box.run({"-q", "/DEBUG", "-L./log.txt", "/FPDF://./out.pdf", "in.pcl"});
  }
  std::string log() { return read_file(box.work() / "log.txt"); }
  std::string text() { return tp::run({"pdftotext", (box.work() / "out.pdf").string(), "-"}).out; }
  EngineSandbox box;
};

TEST_F(PclSoftFontPdf, AnUndefinedFontIsLoggedAndTheTextPrintsInTheOrdinaryFont) {
  auto r = convert("\033E\033(1XHello\f");
  ASSERT_EQ(r.exit_code, 0) << log();
  EXPECT_NE(log().find("Soft font undefined: 1"), std::string::npos) << log();
  EXPECT_NE(text().find("Hello"), std::string::npos);
}

}  // namespace
}  // namespace tessara::test
