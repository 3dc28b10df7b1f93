// Scan control over the SANE test scanner: solid black 5 x 5 inch sheets
// are separator sheets whose dark first mark drops them; white sheets are
// ordinary pages.
#include <gtest/gtest.h>

#include <regex>

#include "library/ztdll.h"
#include "tests/library/exports/library_process.h"

namespace tessara::test {
namespace {

// Pulls the count from the "Pages:" line that pdfinfo prints, and gives -1 when no such line comes
// back, as with a file that is not there.
int pdf_pages(const fs::path& pdf) {
  std::smatch m;
  const std::string info = run_process({"pdfinfo", pdf.string()}).out;
  return std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : -1;
}

// Writes a SANE configuration that loads only the test backend, showing the given picture on a
// sheet 127 mm (five inches) each way, and points SANE_CONFIG_DIR at it for the library process.
std::string scan_with(const TempDir& dir, const std::string& picture) {
  fs::create_directories(dir / "sane");
  write_file(dir / "sane/dll.conf", "test\n");
  write_file(dir / "sane/test.conf", "test-picture \"" + picture + "\"\nbr_x 127.0\nbr_y 127.0\n");
  return in_library_process(
      dir,
      [] {
        const std::string out = "PDF://./scan.pdf";
        zt_set_output(out.data(), int32_t(out.size()));
        zt_set_debug(1);
        // Three sheets at 50 dpi in gray, with no dialog, passed through the scancontrol filter.
        const std::string scan = "SCAN://test:0?pages=3?resolution=50?format=gray?show=false?filter=scancontrol";
        std::string r = std::to_string(zt_print_file(scan.data(), int32_t(scan.size()), 0));
        r += " " + std::to_string(zt_extended_result(1));
        char counts[64] = "";
        zt_get_page_counts(counts, sizeof counts);
        r += std::string(" ") + counts + "\n";
        // Called first with no buffer only to learn the length of the debug text, then again to
        // fill a string of that length.
        std::string debug(size_t(zt_get_debug(nullptr, 0)), '\0');
        zt_get_debug(debug.data(), int32_t(debug.size()));
        return r + debug;
      },
      {{"SANE_CONFIG_DIR", (dir / "sane").string()}});
}

TEST(ScanControl, BlackSeparatorSheetsAreAllSkipped) {
  TempDir dir;
  const std::string answer = scan_with(dir, "Solid black");
  // Print result 0, extended result 1 and a page count of 0: every black sheet was taken as a
  // separator and dropped.
  EXPECT_EQ(answer.substr(0, answer.find('\n')), "0 1 0") << answer;
  EXPECT_NE(answer.find("Scan mark sense: mark 1 = 1.000000"), std::string::npos) << answer;
  // With no page left, no PDF is written.
  EXPECT_FALSE(fs::exists(dir / "cwd/scan.pdf")) << pdf_pages(dir / "cwd/scan.pdf");
}

TEST(ScanControl, WhitePagesAreAllPrinted) {
  TempDir dir;
  const std::string answer = scan_with(dir, "Solid white");
  // All three white sheets reach the PDF and the print succeeds.
  EXPECT_EQ(answer.substr(0, answer.find('\n')), "1 1 3") << answer;
  EXPECT_EQ(answer.find("Scan mark sense"), std::string::npos);
  EXPECT_EQ(pdf_pages(dir / "cwd/scan.pdf"), 3);
}

}  // namespace
}  // namespace tessara::test
