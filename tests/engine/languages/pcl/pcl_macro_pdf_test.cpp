// PCL macros and PCL overlay files through the real program into PDF, read
// back page by page with pdftotext.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

class PclMacroPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qpdf", "pdftotext", "pdfinfo"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // The fixed options come first, then any extra ones, and the input file always goes last.
  ProcessResult run(const std::string& input, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-q", "/DEBUG", "-L./log.txt", "/FPDF://./out.pdf"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(input);
    return box.run(args);
  }
  std::string log() { return read_file(box.work() / "log.txt"); }
  // std::stoi throws if pdfinfo reports no Pages field, which fails the test.
  int pages() { return std::stoi(tp::info_field(tp::run({"pdfinfo", (box.work() / "out.pdf").string()}).out, "Pages")); }
  std::string page_text(int page) {
    const std::string n = std::to_string(page);
    return tp::run({"pdftotext", "-f", n, "-l", n, (box.work() / "out.pdf").string(), "-"}).out;
  }
  EngineSandbox box;
};

TEST_F(PclMacroPdf, AnOverlayMacroPrintsOnEveryPage) {
  // The last page gets it too when the stream ends without a form feed, as
  // a printer plays it at the end of the job.
  for (const char* end : {"\f", ""}) {
    // Per the PCL macro controls, 0 starts defining macro 1, 1 ends the definition and 4 enables
    // it as an overlay before the first page is printed.
    write_file(box.work() / "in.pcl", std::string("\033&f1y0XHEADER\033&f1X\033&f1y4XPage1\fPage2") + end);
    const auto r = run("in.pcl");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    tp::expect_qpdf_clean(box.work() / "out.pdf");
    ASSERT_EQ(pages(), 2) << *end;
    for (int p = 1; p <= 2; ++p) {
      EXPECT_NE(page_text(p).find("Page" + std::to_string(p)), std::string::npos) << p;
      EXPECT_NE(page_text(p).find("HEADER"), std::string::npos) << p << " " << (*end ? "form feed" : "no form feed");
    }
  }
}

// The stream defines macro 7 as "A" followed by two executions of itself, then executes it with 2
// and calls it with 3. It therefore recurses until a nesting bound stops it.
TEST_F(PclMacroPdf, AMacroThatExecutesItselfEndsAndTheJobPrints) {
  // Each run executes the macro twice more.
  write_file(box.work() / "in.pcl", "\033&f7y0XA\033&f7y2X\033&f7y2X\033&f1X\033&f7y2X\033&f7y3XEnd\f");
  const auto r = run("in.pcl");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(log().find("PCL error: Macro nesting too deep: 7"), std::string::npos) << log();
  // Stopping the recursion does not end the job: the text after it still prints.
  EXPECT_NE(page_text(1).find("End"), std::string::npos);
}

TEST_F(PclMacroPdf, PclOverlayFilesArePagesUnderTheJobsPages) {
  // The form file has two pages, and the text input has four, split by form feeds.
  write_file(box.work() / "form.pcl", "\033E\033&a720h720VFORMONE\f\033&a720h1440VFORMTWO\f");
  write_file(box.work() / "in.txt", "text1\ftext2\ftext3\ftext4\n");
  // The plain list cycles FORMONE, FORMTWO, FORMONE, FORMTWO. With BLANK first, page 1 gets no
  // form, and CONTINUE repeats the last form page (FORMTWO) for page 4. A missing file leaves all
  // pages bare, yet the run still succeeds with four pages.
  struct {
    const char* list;
    std::vector<const char*> forms;  // per page; "" for none
    const char* line;
  } cases[] = {
      {"form.pcl", {"FORMONE", "FORMTWO", "FORMONE", "FORMTWO"}, "Overlay file loaded: form.pcl; contains 2 page(s)"},
      {"BLANK,form.pcl,CONTINUE", {"", "FORMONE", "FORMTWO", "FORMTWO"}, "contains 2 page(s)"},
      {"none.pcl", {"", "", "", ""}, "Unable to load PCL file: none.pcl"},
  };
  for (const auto& c : cases) {
    const auto r = run("in.txt", {std::string("/OVERLAY=") + c.list});
    ASSERT_EQ(r.exit_code, 0) << c.list << r.out << r.err;
    ASSERT_EQ(pages(), 4) << c.list;
    EXPECT_NE(log().find(c.line), std::string::npos) << c.list << log();
    for (int p = 1; p <= 4; ++p) {
      const std::string text = page_text(p);
      EXPECT_NE(text.find("text" + std::to_string(p)), std::string::npos) << c.list << " page " << p;
      // An empty entry expects neither form word on that page.
      const std::string want = c.forms[static_cast<std::size_t>(p - 1)];
      EXPECT_EQ(text.find("FORMONE") != std::string::npos, want == "FORMONE") << c.list << " page " << p;
      EXPECT_EQ(text.find("FORMTWO") != std::string::npos, want == "FORMTWO") << c.list << " page " << p;
    }
  }
}

}  // namespace
}  // namespace tessara::test
