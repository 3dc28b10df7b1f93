// Long jobs come out whole on their later pages: a page's pictures and raster
// go out (or to a file of the run's own) when the page ends, so each page
// must still draw its own picture, in order, on every output.  The jobs are
// Ghostscript's: five A4 pages as an 8-bit grey TIFF (tiffgray) and as PCL5
// raster (ljet4), page k with a bar in the k-th of five places and a bar
// along its foot.  The bytes a queued drawing holds are checked on their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <optional>

#include "engine/input/image/dib_load.h"
#include "engine/job/held_bytes.h"
#include "engine/shell/config.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/raster.h"
#include "tests/engine/job/file_input_fixture.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/support/cups_suite.h"
#include "tests/support/test_support.h"

namespace tessara::job {
namespace {

namespace fs = test::fs;
namespace tp = tessara::test::pdf;

constexpr int kPages = 5;

// Page k: a bar centred 120 k points from the top, one centred 802 points
// from the top (40 points from the foot).
constexpr const char* kSource = R"(%!PS
<< /PageSize [595 842] >> setpagedevice
1 1 5 {
  /k exch def
  0 setgray
  50 842 120 k mul sub 20 sub 495 40 rectfill
  50 20 495 40 rectfill
  showpage
} for
)";

// The jobs made once for the whole program: file name and how it was made.
struct made_jobs {
  fs::path dir;
  std::string skip;
};

const made_jobs& jobs() {
  static const made_jobs made = [] {
    made_jobs m;
    if (!test::have_program("gs")) {
      m.skip = "Ghostscript (gs) is not installed";
      return m;
    }
    static test::TempDir dir;
    m.dir = dir.path();
    test::write_file(m.dir / "pages.ps", kSource);
    for (auto [device, res, out] : {std::tuple{"tiffgray", "100", "grey.tif"}, {"ljet4", "300", "raster.pcl"}}) {
      auto r = test::run_process({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", std::string("-sDEVICE=") + device,
                                  std::string("-r") + res, "-sOutputFile=" + (m.dir / out).string(),
                                  (m.dir / "pages.ps").string()});
      if (r.exit_code != 0) m.skip = std::string("gs could not make ") + out + ": " + r.err;
    }
    return m;
  }();
  return made;
}

// Where the bar of page k stands against the foot bar: the centres of the
// dark runs down a column, as fractions; the first run's centre over the
// last's names the page (120 k / 802).  0 when there are not two runs.
int page_of_column(const std::vector<bool>& dark) {
  std::vector<std::pair<int, int>> runs;
  for (int y = 0; y < int(dark.size()); ++y) {
    if (!dark[std::size_t(y)]) continue;
    if (!runs.empty() && runs.back().second == y - 1)
      runs.back().second = y;
    else
      runs.emplace_back(y, y);
  }
  if (runs.size() != 2) return 0;
  const double first = (runs[0].first + runs[0].second) / 2.0, last = (runs[1].first + runs[1].second) / 2.0;
  const double k = first / last * 802 / 120;
  const int page = int(std::lround(k));
  return std::abs(k - page) < 0.25 ? page : 0;
}

int pdf_pages(const fs::path& pdf, const std::string& password) {
  std::vector<std::string> argv = {"pdfinfo"};
  if (!password.empty()) argv.insert(argv.end(), {"-upw", password});
  argv.push_back(pdf.string());
  const std::string info = tp::run(argv).out;
  const auto at = info.find("Pages:");
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
}

std::vector<int> pdf_page_marks(const fs::path& pdf, const std::string& password = {}) {
  std::vector<int> marks;
  for (int p = 1; p <= pdf_pages(pdf, password); ++p) {
    const auto img = tp::render(pdf, p, 30, password);
    std::vector<bool> dark;
    for (int y = 0; y < img.height; ++y) dark.push_back(img.dark(img.width / 2, y));
    marks.push_back(page_of_column(dark));
  }
  return marks;
}

std::vector<int> tiff_page_marks(const fs::path& tif) {
  std::vector<int> marks;
  std::int32_t transparent = -1;
  for (const auto& dib : image::LoadImageDibs(tif.string(), 0, transparent)) {
    const auto bm = gdi::bitmap_from_packed_dib(dib);
    if (!bm) {
      marks.push_back(-1);
      continue;
    }
    std::vector<bool> dark;
    for (int y = 0; y < bm->height; ++y) {
      const gdi::ColorRef c = gdi::color_of_pixel(*bm, gdi::get_pixel_value(*bm, bm->width / 2, y));
      dark.push_back(gdi::red_of(c) + gdi::green_of(c) + gdi::blue_of(c) < 200);
    }
    marks.push_back(page_of_column(dark));
  }
  return marks;
}

std::vector<int> every_page() {
  std::vector<int> v(kPages);
  std::iota(v.begin(), v.end(), 1);
  return v;
}

class LaterPages : public FileInputRun {
 protected:
  void SetUp() override {
    if (!jobs().skip.empty()) GTEST_SKIP() << jobs().skip;
    for (const char* tool : {"pdftoppm", "pdfinfo", "qpdf"})
      if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
};

// Every page of each job on each output, plain and encrypted: each has its
// own bar and its foot.
TEST_F(LaterPages, EveryPageDrawsItsOwnPictureOnEachOutput) {
  struct output {
    const char* target;
    const char* password;
  } outputs[] = {
      {"PDF://./o.pdf", ""},
      {"PDF://./o.pdf?user=pw", "pw"},
      {"PDF://./o.pdf?user=pw?encryption=rc4", "pw"},
      {"TIF://./o.tif", ""},
  };
  for (const char* job : {"grey.tif", "raster.pcl"})
    for (const auto& out : outputs) {
      SCOPED_TRACE(std::string(job) + " to " + out.target);
      auto r = run(out.target, jobs().dir / job);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const fs::path cwd = dir_ / "cwd";
      if (std::string(out.target).starts_with("TIF")) {
        EXPECT_EQ(tiff_page_marks(cwd / "o.tif"), every_page());
        fs::remove(cwd / "o.tif");
      } else {
        tp::expect_qpdf_clean(cwd / "o.pdf", out.password);
        EXPECT_EQ(pdf_page_marks(cwd / "o.pdf", out.password), every_page());
        fs::remove(cwd / "o.pdf");
      }
    }
}

// A page that does not read after good ones fails the file (the pages
// before it drawn): the run ends with the failure code, names the file and
// leaves no output.
TEST_F(LaterPages, APageThatDoesNotReadFailsTheFile) {
  std::string tif = test::read_file(jobs().dir / "grey.tif");
  ASSERT_EQ(tif.substr(0, 2), "II");
  auto u16 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(tif[at])) | std::uint32_t(std::uint8_t(tif[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  // The third page's samples claim 3 bits, which no reader takes.
  std::size_t ifd = u32(4);
  for (int page = 1; page < 3; ++page) ifd = u32(ifd + 2 + 12 * u16(ifd));
  bool patched = false;
  for (std::uint32_t i = 0, n = u16(ifd); i < n; ++i) {
    const std::size_t entry = ifd + 2 + 12 * i;
    if (u16(entry) == 258) {
      tif[entry + 8] = 3;
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  const fs::path bad = dir_ / "cwd" / "bad.tif";
  test::write_file(bad, tif);
  for (const char* out : {"bad.pdf", "bad-out.tif"}) {
    SCOPED_TRACE(out);
    auto r = run(std::string(out).ends_with(".pdf") ? "PDF://./bad.pdf" : "TIF://./bad-out.tif", bad);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE((r.out + r.err).find("Failed to print file: " + bad.string()), std::string::npos) << r.out << r.err;
    // No half document is left under the output's name.
    EXPECT_FALSE(fs::exists(dir_ / "cwd" / out));
  }
}

// Bytes a drawing holds come back as they were given, large ones from the
// run's file (which has no name in the temporary folder), small ones from
// memory.
TEST(HeldBytes, LargeAndSmallComeBackWhole) {
  test::TempDir tmp;
  const std::string saved = shell::TempFolder;
  shell::TempFolder = tmp.path().string();
  std::vector<std::uint8_t> large(3 << 20), small(1000);
  std::uint32_t seed = 7;
  for (auto& b : large) b = std::uint8_t((seed = seed * 1103515245 + 12345) >> 24 & 0x81);
  std::iota(small.begin(), small.end(), 0);
  {
    auto a = held_bytes::hold(large), b = held_bytes::hold(small), c = held_bytes::hold(large);
    EXPECT_TRUE(a->in_file());
    EXPECT_FALSE(b->in_file());
    std::vector<std::uint8_t> back;
    for (auto [held, want] : {std::pair{a, &large}, {b, &small}, {c, &large}}) {
      ASSERT_TRUE(held->read(back));
      EXPECT_TRUE(back == *want);
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
  // Held again once all went: the file starts over and still reads.
  auto d = held_bytes::hold(large);
  std::vector<std::uint8_t> back;
  ASSERT_TRUE(d->read(back));
  EXPECT_TRUE(back == large);
  shell::TempFolder = saved;
}

// On a printer the recorded pages wait in the page file: every page of both
// jobs reaches the queue with its own picture.
class LaterPagesPrint : public test::WithCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Later"}); }
};

TEST_F(LaterPagesPrint, EveryPageReachesTheQueueWithItsPicture) {
  if (!jobs().skip.empty()) GTEST_SKIP() << jobs().skip;
  for (const char* tool : {"pdftoppm", "pdfinfo"})
    if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  test::TempDir dir;
  for (const char* sub : {"home/.config/tessara", "tmp"}) fs::create_directories(dir / sub);
  test::ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env = server_->env();
  opts.env["HOME"] = (dir / "home").string();
  opts.env["XDG_CONFIG_HOME"] = (dir / "home/.config").string();
  opts.env["TMPDIR"] = (dir / "tmp").string();
  opts.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "PRINTER", "LPDEST"};
  opts.timeout_ms = 120000;
  for (const char* job : {"grey.tif", "raster.pcl"}) {
    SCOPED_TRACE(job);
    const size_t before = listener_->wait_for(0, std::chrono::milliseconds(0)).size();
    auto r = test::run_tessara({"-q", "/TRANSLATEPCL", "-pLater", (jobs().dir / job).string()}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err << server_->log();
    auto got = listener_->wait_for(before + 1, std::chrono::seconds(60));
    ASSERT_EQ(got.size(), before + 1) << server_->log();
    ASSERT_EQ(got[before].rfind("%PDF-", 0), 0u);
    test::write_file(dir / "got.pdf", got[before]);
    EXPECT_EQ(pdf_page_marks(dir / "got.pdf"), every_page());
  }
}

}  // namespace
}  // namespace tessara::job
