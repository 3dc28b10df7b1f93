// Image files as inputs through the engine: every good corpus picture is one
// PDF page, every page of a TIFF is a page, an animation is one page, the
// pixels land where they belong, EMF pages come one file per image, and
// damaged files end with the failure code and a log line in bounded time.
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <span>
#include <mutex>

#include "engine/input/image/dib_load.h"
#include "tests/engine/input/picture_lies.h"
#include "tests/engine/job/file_input_fixture.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/support/cups_suite.h"
#include "tests/support/test_support.h"

namespace tessara::job {
namespace {

namespace fs = test::fs;
namespace tp = tessara::test::pdf;

fs::path corpus() { return test::shared_dir() / "corpus"; }


class ImagePages : public FileInputRun {
 protected:
  ImagePages() { opts_.timeout_ms = 30000; }
  int pages(const std::string& pdf) { return tp::page_count(dir_ / "cwd" / pdf); }
};

bool damaged(const std::string& n) {
  return n.rfind("x", 0) == 0 || n.find("truncated") != std::string::npos || n.rfind("issue-", 0) == 0 ||
         n.rfind("wuffs-artificial", 0) == 0 || n.find("bad") != std::string::npos ||
         n.find("loop") != std::string::npos || n.find("weird") != std::string::npos || n == "monkey12.jpg" ||
         n.find("swap") != std::string::npos ||
         n == "set_hsts.gif";  // a code size of 1, below what GIF allows
}

// Runs every file through `each` four at a time.
template <class F>
void for_files(const std::vector<fs::path>& files, F each) {
  std::vector<std::future<void>> running;
  for (std::size_t i = 0; i < files.size(); ++i) {
    running.push_back(std::async(std::launch::async, each, files[i], i));
    if (running.size() == 4) {
      for (auto& r : running) r.get();
      running.clear();
    }
  }
  for (auto& r : running) r.get();
}

// The corpus folders of pictures that print.
constexpr const char* kImageFolders[] = {"bmp/g", "png/pngsuite", "png", "gif", "gif/image-gif", "jpeg",
                                         "jpeg/exif-orientation"};

// The good or the damaged pictures of the folders.
std::vector<fs::path> corpus_images(bool want_damaged, std::span<const char* const> folders = kImageFolders) {
  std::vector<fs::path> out;
  for (const char* dir : folders)
    for (const auto& e : fs::directory_iterator(corpus() / dir)) {
      auto ext = e.path().extension().string();
      if (e.is_directory() || ext == ".txt" || ext == ".md") continue;
      if (damaged(e.path().filename().string()) == want_damaged) out.push_back(e.path());
    }
  if (want_damaged)
    for (const char* dir : {"bmp/b"})
      for (const auto& e : fs::directory_iterator(corpus() / dir)) out.push_back(e.path());
  return out;
}

// One corpus folder a test, so that the folders run side by side.
class GoodCorpusImages : public ImagePages, public ::testing::WithParamInterface<const char*> {};

TEST_P(GoodCorpusImages, EveryGoodCorpusImageIsOnePdfPage) {
  TESSARA_NEEDS_CORPUS();
  if (!test::have_program("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
  const char* const folder[] = {GetParam()};
  auto files = corpus_images(false, folder);
  ASSERT_FALSE(files.empty()) << GetParam();
  std::mutex m;
  for_files(files, [&](const fs::path& file, std::size_t i) {
    std::string out = "good" + std::to_string(i) + ".pdf";
    auto r = run("PDF://./" + out, file);
    int n = r.exit_code == 0 ? pages(out) : -1;
    std::lock_guard lock(m);
    EXPECT_EQ(r.exit_code, 0) << file << "\n" << r.err;
    EXPECT_EQ(n, 1) << file;
  });
}

INSTANTIATE_TEST_SUITE_P(ImagePages, GoodCorpusImages, ::testing::ValuesIn(kImageFolders),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST_F(ImagePages, DamagedImagesEndCleanlyWithALogLine) {
  TESSARA_NEEDS_CORPUS();
  auto files = corpus_images(true);
  for (const char* t : {"test_ifd_loop_to_self.tif", "test_ifd_loop_to_first.tif", "test_ifd_loop_subifd.tif"})
    files.push_back(corpus() / "tiff" / t);
  std::mutex m;
  for_files(files, [&](const fs::path& file, std::size_t i) {
    auto r = run("PDF://./bad" + std::to_string(i) + ".pdf", file);
    std::lock_guard lock(m);
    EXPECT_FALSE(r.timed_out) << file;
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 4) << file << " exit " << r.exit_code << "\n" << r.err;
    if (r.exit_code == 4) {
      EXPECT_NE(r.err.find("Failed to print file"), std::string::npos) << file;
    }
  });
  for (const char* must : {"png/pngsuite/xc9n2c08.png", "gif/hippopotamus.interlaced.truncated.gif",
                           "tiff/test_ifd_loop_to_self.tif", "jpeg/monkey12.jpg"}) {
    auto r = run("PDF://./must.pdf", corpus() / must);
    EXPECT_EQ(r.exit_code, 4) << must;
    EXPECT_NE(r.err.find("Failed to print file"), std::string::npos) << must << "\n" << r.err;
  }
}

// GIF and PNG files whose headers claim some 900 MB and whose data make
// three rows fail with the failure code, and the run's memory stays far
// below what they claim (the floor is the test program's own, see
// ProcessResult).
TEST_F(ImagePages, PicturesClaimingMoreThanTheirDataFailInLittleMemory) {
  namespace lies = test::lies;
  const std::string gif_reason = "the GIF picture is larger than its data can make",
                    png_reason = "damaged PNG: Not enough image data";
  const std::tuple<const char*, lies::Bytes, const std::string&> cases[] = {
      {"claims.gif", lies::gif_rows(30000, 30000, false, 3, 360000), gif_reason},
      {"claims-interlaced.gif", lies::gif_rows(30000, 30000, true, 3, 360000), gif_reason},
      {"claims.png", lies::png_rows(30000, 30000, false, false, 3, 175000), png_reason},
      {"claims-interlaced.png", lies::png_rows(30000, 30000, false, true, 3, 175000), png_reason},
  };
  for (const auto& [name, bytes, reason] : cases) {
    const fs::path file = dir_ / "cwd" / name;
    test::write_file(file, std::string(bytes.begin(), bytes.end()));
    auto r = run("PDF://./claims.pdf", file);
    EXPECT_FALSE(r.timed_out) << name;
    EXPECT_EQ(r.exit_code, 4) << name << "\n" << r.err;
    EXPECT_NE(r.err.find("Failed to print file"), std::string::npos) << name << "\n" << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << name << "\n" << r.err;
    EXPECT_GT(r.peak_rss_kib, 0) << name;
    EXPECT_LT(r.peak_rss_kib, 200 * 1024) << name;
  }
}

TEST_F(ImagePages, PagesPerFileIntoPdfAndEmf) {
  TESSARA_NEEDS_CORPUS();
  if (!test::have_program("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
  struct Case {
    fs::path file;
    int pages;
  } cases[] = {
      {corpus() / "tiff" / "test_two_ifds.tif", 2},
      {corpus() / "gif" / "animated-red-blue.gif", 1},
      {corpus() / "tiff" / "G4.TIF", 1},
      {corpus() / "jpeg" / "testorig.jpg", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "p" + std::to_string(++n);
    ASSERT_EQ(run("PDF://./" + name + ".pdf", c.file).exit_code, 0) << c.file;
    EXPECT_EQ(pages(name + ".pdf"), c.pages) << c.file;
    tp::expect_qpdf_clean(dir_ / "cwd" / (name + ".pdf"));
    ASSERT_EQ(run("EMF://./" + name + ".emf", c.file).exit_code, 0) << c.file;
    EXPECT_TRUE(fs::exists(dir_ / "cwd" / (name + ".emf"))) << c.file;
    EXPECT_EQ(fs::exists(dir_ / "cwd" / (name + "002.emf")), c.pages > 1) << c.file;
  }
}

// A 2 x 2 GIF of black, red, green and blue lands on the page the right
// way up, each colour in its own quarter of the picture.
TEST_F(ImagePages, AGifsPixelsLandInPlace) {
  if (!test::have_program("pdftoppm")) GTEST_SKIP() << "pdftoppm is not installed";
  const std::uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x81, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0,
                              0, 255, ',', 0, 0, 0, 0, 2, 0, 2, 0, 0, 2, 3, 0x44, 0x34, 0x05, 0, ';'};
  test::write_file(dir_ / "cwd" / "quad.gif", std::string(reinterpret_cast<const char*>(gif), sizeof gif));
  auto r = run("PDF://./quad.pdf", dir_ / "cwd" / "quad.gif");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto img = tp::render(dir_ / "cwd" / "quad.pdf", 1, 20);
  ASSERT_GT(img.width, 20);
  // The picture is fitted to the page width; sample the middle of each quarter.
  int half = img.width / 2;
  auto expect = [&](int x, int y, int r_, int g_, int b_, const char* what) {
    auto c = img.at(x, y);
    EXPECT_NEAR(c.r, r_, 40) << what;
    EXPECT_NEAR(c.g, g_, 40) << what;
    EXPECT_NEAR(c.b, b_, 40) << what;
  };
  expect(half / 2, half / 2, 0, 0, 0, "top left black");
  expect(half + half / 2, half / 2, 255, 0, 0, "top right red");
  expect(half / 2, half + half / 2, 0, 255, 0, "bottom left green");
  expect(half + half / 2, half + half / 2, 0, 0, 255, "bottom right blue");
}

// A JPEG the PDF can show as it is goes in byte for byte, and a reader
// decodes it to what the engine's own decoder gives; a turned one is decoded
// and turned first.
TEST_F(ImagePages, JpegFilesGoIntoThePdfUndecoded) {
  TESSARA_NEEDS_CORPUS();
  for (const char* tool : {"pdfimages", "qpdf"})
    if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  struct {
    const char* file;
    bool as_is;
  } cases[] = {
      {"jpeg/peacock.default.jpeg", true},   {"jpeg/peacock.progressive.jpeg", true},
      {"jpeg/peacock.grayscale.jpeg", true}, {"jpeg/peacock.s2x1-422.jpeg", true},
      {"jpeg/exif-orientation/Landscape_1.jpg", true}, {"jpeg/exif-orientation/Landscape_6.jpg", false},
      {"jpeg/peacock.default.truncated.jpeg", false},
  };
  const fs::path cwd = dir_ / "cwd";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path pdf = cwd / "j.pdf";
    auto r = run("PDF://./j.pdf", corpus() / c.file);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    tp::expect_qpdf_clean(pdf);
    EXPECT_NE(tp::run({"pdfimages", "-list", pdf.string()}).out.find(" jpeg "), std::string::npos);
    for (const auto& e : fs::directory_iterator(cwd))
      if (e.path().filename().string().rfind("x-", 0) == 0) fs::remove(e.path());
    ASSERT_EQ(tp::run({"pdfimages", "-j", pdf.string(), (cwd / "x").string()}).exit_code, 0);
    const std::string original = test::read_file(corpus() / c.file);
    EXPECT_EQ(test::read_file(cwd / "x-000.jpg") == original, c.as_is);
    if (!c.as_is) continue;

    // What a reader decodes against the engine's decoder, within JPEG tolerance.
    ASSERT_EQ(tp::run({"pdfimages", "-png", pdf.string(), (cwd / "x").string()}).exit_code, 0);
    const std::string png = test::read_file(cwd / "x-000.png");
    const auto shown = image::LoadPngDib(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    const auto decoded =
        image::LoadJpegDib(std::span(reinterpret_cast<const std::uint8_t*>(original.data()), original.size()), 0);
    ASSERT_FALSE(shown.empty());
    ASSERT_EQ(shown.size(), decoded.size());
    ASSERT_TRUE(std::equal(shown.begin(), shown.begin() + 16, decoded.begin()));  // size and depth
    long total = 0;
    int worst = 0;
    for (std::size_t i = 40; i < shown.size(); ++i) {
      const int d = std::abs(int(shown[i]) - int(decoded[i]));
      total += d;
      worst = std::max(worst, d);
    }
    EXPECT_LE(worst, 24);
    EXPECT_LE(double(total) / double(shown.size() - 40), 1.5);
  }
}

// On a printer the pages of an image file arrive as one job with a page
// per image.
class ImagePrint : public test::WithCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Images"}); }
};

TEST_F(ImagePrint, EveryPageOfATiffReachesTheQueue) {
  TESSARA_NEEDS_CORPUS();
  if (!test::have_program("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
  test::TempDir dir;
  for (const char* sub : {"home/.config/tessara", "tmp"}) fs::create_directories(dir / sub);
  test::ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env = server_->env();
  opts.env["HOME"] = (dir / "home").string();
  opts.env["XDG_CONFIG_HOME"] = (dir / "home/.config").string();
  opts.env["TMPDIR"] = (dir / "tmp").string();
  opts.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "PRINTER", "LPDEST"};
  size_t before = listener_->wait_for(0, std::chrono::milliseconds(0)).size();
  auto r = test::run_tessara({"-q", "-w", "-pImages", (corpus() / "tiff" / "test_two_ifds.tif").string()}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << server_->log();
  auto got = listener_->wait_for(before + 1, std::chrono::seconds(30));
  ASSERT_EQ(got.size(), before + 1) << server_->log();
  ASSERT_EQ(got[before].rfind("%PDF-", 0), 0u);
  test::write_file(dir / "got.pdf", got[before]);
  EXPECT_EQ(tp::page_count(dir / "got.pdf"), 2);
}

}  // namespace
}  // namespace tessara::job
