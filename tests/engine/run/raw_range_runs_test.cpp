// A page range over raw data, through the engine: PCL XL (with and without
// PJL) and PostScript with page comments are counted by their pages, so a
// range past them sends nothing and fails with the input kept, and a range
// that holds a page sends every byte; data whose pages are not told goes
// whole; text keeps its form-feed count; a PDF counts the pages of its
// last revision, so a range of a page an update dropped sends nothing.
#include <gtest/gtest.h>

#include "tests/engine/job/pxl_streams.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

TEST(RawRangeRuns, ARangeSendsTheDataWholeOrNothing) {
  const std::string uel = "\x1b%-12345X";
  auto pjl = [&](const std::string& stream) {
    return uel + "@PJL JOB\r\n@PJL ENTER LANGUAGE=PCLXL\r\n" + stream + uel + "@PJL EOJ\r\n" + uel;
  };
  std::string dsc = "%!PS-Adobe-3.0\n%%Pages: 3\n%%EndComments\n";
  for (int i = 1; i <= 3; ++i) dsc += "%%Page: " + std::to_string(i) + " " + std::to_string(i) + "\nshowpage\n";
  dsc += "%%EOF\n";
  // A PDF of three pages, past the size read at once, then an update whose
  // new tree drops its third page: a count taken before its end is not its
  // count.
  const std::string pad(256 << 10, ' ');
  const std::string updated =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>\nendobj\n"
      "4 0 obj\n<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>\nendobj\n"
      "5 0 obj\n<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>\nendobj\n"
      "6 0 obj\n<< /Length " + std::to_string(pad.size()) + " >>\nstream\n" + pad + "\nendstream\nendobj\n"
      "trailer\n<< /Root 1 0 R >>\n%%EOF\n"
      "7 0 obj\n<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>\nendobj\n"
      "8 0 obj\n<< /Type /Catalog /Pages 7 0 R >>\nendobj\n"
      "trailer\n<< /Root 8 0 R >>\n%%EOF\n";
  const struct {
    const char* what;
    std::string data;
    int pages;  // as the range reads them; 0 when not told (sent for any range)
  } inputs[] = {
      {"PCL XL of 1 page", pxl_stream(1, false), 1},
      {"PCL XL of 3 pages", pxl_stream(3, false), 3},
      {"PCL XL of 1 page after PJL", pjl(pxl_stream(1, false)), 1},
      {"PCL XL of 3 pages after PJL, high byte first", pjl(pxl_stream(3, true)), 3},
      {"PostScript with page comments", dsc, 3},
      {"PostScript without page comments", "%!PS\n1 1 3 { pop showpage } for\n", 0},
      {"text", "one\ftwo\fthree\n", 3},
      {"PCL5", "\x1b" "Eone\x1b" "Etwo\x1b" "E", 2},
      {"a PDF whose update drops its third page", updated, 2},
  };
  const struct {
    int first, last;
  } ranges[] = {{1, 1}, {2, 65534}, {3, 3}, {4, 65534}};
  for (const auto& in : inputs) {
    for (const auto& range : ranges) {
      for (const bool to_stdout : {true, false}) {
        const bool holds = in.pages == 0 || range.first <= in.pages;
        SCOPED_TRACE(std::string(in.what) + ", pages " + std::to_string(range.first) + " to " +
                     std::to_string(range.last) + (to_stdout ? ", standard output" : ", a file"));
        EngineSandbox sb;
        write_file(sb.work() / "in.prn", in.data);
        const ProcessResult r = sb.run({"-q", "-d", "/FIRSTPAGE=" + std::to_string(range.first),
                                        "/LASTPAGE=" + std::to_string(range.last), "-vlevel=raw",
                                        to_stdout ? "-fstdout" : "-f./out.prn", "in.prn"});
        EXPECT_EQ(r.exit_code, holds ? 0 : 4) << r.err;
        const std::string got = to_stdout ? r.out : fs::exists(sb.work() / "out.prn") ? read_file(sb.work() / "out.prn") : "";
        EXPECT_EQ(got.size(), holds ? in.data.size() : 0u);
        EXPECT_TRUE(got.empty() || got == in.data) << "raw data is never cut";
        EXPECT_EQ(fs::exists(sb.work() / "in.prn"), !holds) << "-d deletes only what was delivered";
      }
    }
  }
}

}  // namespace
}  // namespace tessara::test
