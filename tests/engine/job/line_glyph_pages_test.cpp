// Pages that hold box-drawing and block characters, written to every kind
// of output: each page is there (a PDF page, an EMF file, a TIFF directory,
// a page of the printer's job) with ink on it, and a page that cannot be
// written fails the run with its reason.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <chrono>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/support/cups_suite.h"
#include "tests/support/test_support.h"

namespace tessara::job {
namespace {

namespace fs = test::fs;
namespace tp = tessara::test::pdf;
using namespace std::chrono_literals;

constexpr int kPages = 3;

// A three-page report: each page a heading and rows of one of the
// characters, in CP437 bytes or in UTF-8.
std::string report(bool utf8) {
  // ─ ═ █ ░ as CP437 bytes and as UTF-8.
  const char* cp437[] = {"\xC4", "\xCD", "\xDB", "\xB0"};
  const char* utf[] = {"\xE2\x94\x80", "\xE2\x95\x90", "\xE2\x96\x88", "\xE2\x96\x91"};
  std::string text;
  for (int page = 1; page <= kPages; ++page) {
    if (page > 1) text += "\f";
    text += "Page " + std::to_string(page) + " of the report\n";
    for (int k = 0; k < 4; ++k) {
      const std::string c = utf8 ? utf[(page + k) % 4] : cp437[(page + k) % 4];
      std::string row;
      for (int i = 0; i < 30; ++i) row += c;
      text += row + " total " + std::to_string(page * 100 + k) + "\n";
    }
  }
  return text;
}

int tiff_pages_with_ink(const fs::path& file, int& pages) {
  pages = 0;
  int inked = 0;
  TIFF* tif = TIFFOpen(file.c_str(), "r");
  if (!tif) return 0;
  do {
    ++pages;
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint32_t> rgba(size_t(w) * h);
    size_t dark = 0;
    if (!rgba.empty() && TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0))
      for (auto p : rgba) dark += TIFFGetG(p) < 128;
    inked += dark > 2000;
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return inked;
}

// Pages of a PDF with ink on them (rendered at 30 dpi).
int pdf_pages_with_ink(const fs::path& file) {
  int inked = 0;
  for (int page = 1; page <= tp::page_count(file); ++page) {
    auto img = tp::render(file, page, 30);
    int dark = 0;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) dark += img.dark(x, y);
    inked += dark > 100;
  }
  return inked;
}

class LineGlyphPages : public test::EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Boxes"}); }
  void SetUp() override {
    test::EngineOnCupsQueues<>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!test::have_program("pdftoppm") || !test::have_program("pdfinfo")) GTEST_SKIP() << "poppler-utils missing";
    test::write_file(dir_ / "cwd" / "cp437.txt", report(false));
    test::write_file(dir_ / "cwd" / "utf8.txt", report(true));
  }
  fs::path cwd() const { return dir_ / "cwd"; }
};

TEST_F(LineGlyphPages, EveryPageReachesEveryOutput) {
  for (const char* input : {"cp437.txt", "utf8.txt"}) {
    SCOPED_TRACE(input);
    const std::string stem = fs::path(input).stem().string();

    auto r = test::run_tessara({"/FPDF://./" + stem + ".pdf", input}, opts_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tp::page_count(cwd() / (stem + ".pdf")), kPages);
    EXPECT_EQ(pdf_pages_with_ink(cwd() / (stem + ".pdf")), kPages);

    r = test::run_tessara({"/FEMF://./" + stem + ".emf", input}, opts_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& page : {stem + ".emf", stem + "002.emf", stem + "003.emf"}) {
      ASSERT_TRUE(fs::exists(cwd() / page)) << page << "\n" << r.err;
      const std::string emf = test::read_file(cwd() / page);
      // An enhanced metafile with drawing records, not just a header.
      ASSERT_GT(emf.size(), 1000u) << page;
      EXPECT_EQ(emf.substr(40, 4), " EMF") << page;
    }
    EXPECT_FALSE(fs::exists(cwd() / (stem + "004.emf")));

    r = test::run_tessara({"/FTIF://./" + stem + ".tif", input}, opts_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    int pages = 0;
    EXPECT_EQ(tiff_pages_with_ink(cwd() / (stem + ".tif"), pages), kPages);
    EXPECT_EQ(pages, kPages);

    const size_t before = listener_->wait_for(0, 0ms).size();
    r = test::run_tessara({"-w", "-pBoxes", input}, opts_);
    ASSERT_EQ(r.exit_code, 0) << r.err << server_->log();
    auto got = listener_->wait_for(before + 1, 30s);
    ASSERT_EQ(got.size(), before + 1) << server_->log();
    test::write_file(dir_ / (stem + "-printed.pdf"), got[before]);
    EXPECT_EQ(tp::page_count(dir_ / (stem + "-printed.pdf")), kPages);
    EXPECT_EQ(pdf_pages_with_ink(dir_ / (stem + "-printed.pdf")), kPages);
  }
}

// A page whose file cannot be written (the file-size limit of the process)
// fails the run with the reason, on each output that writes files.
TEST_F(LineGlyphPages, APageThatCannotBeWrittenFailsTheRunWithItsReason) {
  if (!test::have_program("prlimit")) GTEST_SKIP() << "prlimit is not installed";
  struct Case {
    std::string target, reason;
  } cases[] = {
      {"EMF://./limited.emf", "EMF file could not be written"},
      {"TIF://./limited.tif", "TIFF file could not be written"},
      {"PDF://./limited.pdf", "File too large"},
  };
  for (const auto& c : cases) {
    auto r = test::run_process({"prlimit", "--fsize=2048", test::tessara_exe().string(), "-q", "/F" + c.target,
                                "cp437.txt"},
                               opts_);
    EXPECT_NE(r.exit_code, 0) << c.target;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.target << "\n" << r.err;
    EXPECT_EQ(r.err.find("Done"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tessara::job
