// Files that already are pages: placement arithmetic, placeable WMF sizes,
// spool files whose DEVMODE turns the page, and text, metafile, spool-file
// and image inputs through the engine into EMF files read by another converter;
// damaged inputs end with the failure code, never a crash.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "engine/job/emf_job.h"
#include "engine/job/metafile_print.h"
#include "engine/shell/settings.h"
#include "tests/engine/job/emf_page_checks.h"
#include "tests/engine/job/file_input_fixture.h"
#include "platform/gdi/emf_format.h"
#include "platform/gdi/emf_spool.h"
#include "platform/gdi/emf_writer.h"
#include "platform/gdi/wmf_convert.h"
#include "tests/support/test_support.h"

namespace tessara::job {
namespace {

namespace fs = test::fs;

fs::path corpus() { return test::shared_dir() / "corpus"; }

TEST(MetafilePlacement, ReferenceResolutionSnapsAbove90) {
  struct Case {
    int32_t pixels, millimetres, want;
  } cases[] = {
      {1920, 508, 100},  // 96 dpi is taken as 100
      {720, 254, 72},    // 72 stays
      {4960, 210, 600},  // 599.9
      {2551, 216, 300},
      {100, 0, 0},       // no size: no resolution
  };
  for (const auto& c : cases) EXPECT_EQ(ReferenceResolution(c.pixels, c.millimetres), c.want) << c.pixels;
}

TEST(MetafilePlacement, SpoolPagesKeepTheirPhysicalSize) {
  gdi::EmfHeader h;
  h.device = {4960, 7016};       // 600 dpi A4
  h.millimeters = {210, 297};
  h.frame = {0, 0, 21000, 29700};
  h.bounds = {0, 0, 4959, 7015};
  // Recorded at 600, printed at 300: half the pixels.
  gdi::Rect r = SpoolPlacement(h, 300, 300, {0, 0});
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right - r.left, 2480);
  EXPECT_EQ(r.bottom - r.top, 3508);
  // Bounds that start left of and above the origin move the page; the
  // printing offset moves it back.
  h.bounds = {-100, -200, 4959, 7015};
  r = SpoolPlacement(h, 300, 300, {30, 40});
  EXPECT_EQ(r.left, 50 - 30);
  EXPECT_EQ(r.top, 100 - 40);
  EXPECT_EQ(r.right - r.left, 2480);
}

// A placeable WMF with the given box and units per inch and no drawing.
std::vector<uint8_t> placeable_wmf(int16_t right, int16_t bottom, uint16_t units) {
  gdi::ByteWriter w;
  w.u32(gdi::placeable_wmf_key);
  w.u16(0);
  w.i16(0);
  w.i16(0);
  w.i16(right);
  w.i16(bottom);
  w.u16(units);
  w.u32(0);
  uint16_t sum = 0;
  const auto& head = w.data();
  for (size_t i = 0; i + 1 < head.size(); i += 2) sum ^= static_cast<uint16_t>(head[i] | head[i + 1] << 8);
  w.u16(sum);
  w.u16(1);       // memory metafile
  w.u16(9);       // header words
  w.u16(0x0300);
  w.u32(9 + 3);   // size in words
  w.u16(0);       // objects
  w.u32(3);       // largest record
  w.u16(0);
  w.u32(3);       // end of file
  w.u16(0);
  return w.data();
}

TEST(MetafileLoading, PlaceableWmfSizeAtTheImageResolution) {
  struct Case {
    int16_t right, bottom;
    uint16_t units;
    int32_t resolution, want_w, want_h;
  } cases[] = {
      {1439, 719, 1440, 120, 120, 60},
      {1439, 719, 1440, 96, 96, 48},
      {2, 0, 4, 2, 2, 0},  // 1.5 -> 2, 0.5 -> 0: halves to the even neighbour
  };
  for (const auto& c : cases) {
    gdi::Size size{-1, -1};
    metafile_pages pages = LoadWmf(placeable_wmf(c.right, c.bottom, c.units), size, c.resolution);
    ASSERT_TRUE(pages.ok) << pages.error;
    ASSERT_EQ(pages.pages.size(), 1u);
    EXPECT_EQ(size.cx, c.want_w);
    EXPECT_EQ(size.cy, c.want_h);
  }
}

// Two A4 pages; the DEVMODE after the first says landscape.
std::vector<uint8_t> two_page_spool() {
  using namespace testing;
  gdi::ByteWriter o;
  spool_header(o);
  spool_record(o, 12, page_emf(100));
  spool_record(o, 3, spool_a4_devmode(2));
  spool_record(o, 12, page_emf(200));
  return o.data();
}

class MetafileJob : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CUPS_SERVER", (dir_ / "no-cupsd.sock").c_str(), 1);
    shell::CommandParameters = shell::parameter_type{};
  }
  void TearDown() override { ::unsetenv("CUPS_SERVER"); }
  test::TempDir dir_;
};

TEST_F(MetafileJob, ALaterDevModeTurnsThePageItFollows) {
  auto spl = two_page_spool();
  test::write_file(dir_ / "job.spl", std::string(spl.begin(), spl.end()));
  emf_mem_job job;
  spool::DevModeBlock dm;
  dm.pub.dmPaperSize = 9;
  dm.pub.dmOrientation = 1;
  job.DevMode = dm;
  job.DevNames = spool::DevNames{};
  int detail = -1;
  ASSERT_TRUE(job.PrintMetafile((dir_ / "job.spl").string(), detail));
  EXPECT_EQ(detail, 0);
  EXPECT_EQ(job.EndJob(false), -1);
  ASSERT_EQ(job.Pages.size(), 2u);
  testing::expect_page_frames(job.Pages, 29700, 21000);
}

TEST_F(MetafileJob, FilesWithoutPagesFail) {
  test::write_file(dir_ / "empty.emf", "");
  test::write_file(dir_ / "junk.emf", std::string(300, 'x'));
  for (const char* name : {"empty.emf", "junk.emf", "absent.emf"}) {
    emf_mem_job job;
    int detail = -1;
    EXPECT_FALSE(job.PrintMetafile((dir_ / name).string(), detail)) << name;
    EXPECT_TRUE(job.Pages.empty());
    job.CancelJob(false);
  }
}

TEST_F(MetafileJob, EveryCorpusMetafilePrintsItsPages) {
  TESSARA_NEEDS_CORPUS();
  int files = 0;
  for (const char* folder : {"emf", "wmf"}) {
    for (const auto& entry : fs::directory_iterator(corpus() / folder)) {
      std::string ext = entry.path().extension().string();
      if (ext != ".emf" && ext != ".wmf") continue;
      emf_mem_job job;
      job.DevNames = spool::DevNames{};
      int detail = -1;
      EXPECT_TRUE(job.PrintMetafile(entry.path().string(), detail)) << entry.path();
      EXPECT_EQ(job.EndJob(false), -1) << entry.path();
      EXPECT_EQ(job.Pages.size(), 1u) << entry.path();
      ++files;
    }
  }
  EXPECT_GT(files, 50);
}

// ---- through the engine ----

class MetafileInput : public FileInputRun {
 protected:
  // The text emf2svg-conv finds in an EMF written by the engine.
  std::string svg_of(const std::string& emf) {
    auto svg = dir_ / "cwd" / (emf + ".svg");
    auto r = test::run_process({"emf2svg-conv", "-i", (dir_ / "cwd" / emf).string(), "-o", svg.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return test::read_file(svg);
  }
};

TEST_F(MetafileInput, EmfWmfAndSpoolPagesReachEmfFilesWithTheirText) {
  TESSARA_NEEDS_CORPUS();
  if (!test::have_program("emf2svg-conv")) GTEST_SKIP() << "emf2svg-conv is not installed";
  struct Case {
    fs::path input;
    const char* text;
  } cases[] = {
      {corpus() / "emf" / "EA-test-file-001.emf", "ZoneClass"},
      {corpus() / "wmf" / "text.wmf", "I am a string"},
      {corpus() / "wmf" / "Eg.wmf", "Tiny Pictures for the Web"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string out = "out" + std::to_string(++n) + ".emf";
    auto r = run("EMF://./" + out, c.input);
    ASSERT_EQ(r.exit_code, 0) << c.input << "\n" << r.err;
    EXPECT_NE(svg_of(out).find(c.text), std::string::npos) << c.input;
  }
  auto spl = two_page_spool();
  test::write_file(dir_ / "cwd" / "job.spl", std::string(spl.begin(), spl.end()));
  auto r = run("EMF://./spl.emf", dir_ / "cwd" / "job.spl");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "cwd" / "spl.emf"));
  EXPECT_TRUE(fs::exists(dir_ / "cwd" / "spl002.emf"));
  EXPECT_NE(svg_of("spl002.emf").find("<rect"), std::string::npos);
}

TEST_F(MetafileInput, MetafilesPrintIntoPdfWithTheirText) {
  TESSARA_NEEDS_CORPUS();
  if (!test::have_program("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  struct Case {
    fs::path input;
    const char* text;
  } cases[] = {
      {corpus() / "emf" / "test-022.emf", "Dendrogramme de 12"},
      {corpus() / "emf" / "EA-test-file-001.emf", "Identifiers"},
      {corpus() / "wmf" / "Eg.wmf", "Tiny Pictures for the Web"},
      // Each under the other's name: what it holds decides.
      {"EA-test-file-001.wmf", "Identifiers"},
      {"Eg.emf", "Tiny Pictures for the Web"},
  };
  fs::copy_file(corpus() / "emf" / "EA-test-file-001.emf", dir_ / "cwd" / "EA-test-file-001.wmf");
  fs::copy_file(corpus() / "wmf" / "Eg.wmf", dir_ / "cwd" / "Eg.emf");
  int n = 0;
  for (const auto& c : cases) {
    std::string out = "o" + std::to_string(++n) + ".pdf";
    auto r = run("PDF://./" + out, c.input.is_absolute() ? c.input : dir_ / "cwd" / c.input);
    ASSERT_EQ(r.exit_code, 0) << c.input << "\n" << r.err;
    auto text = test::run_process({"pdftotext", (dir_ / "cwd" / out).string(), "-"});
    EXPECT_NE(text.out.find(c.text), std::string::npos) << c.input << ": " << text.out;
  }
  // A spool file gives one PDF page per page; the DEVMODE after the first
  // page turns that page too.
  auto spl = two_page_spool();
  test::write_file(dir_ / "cwd" / "job.spl", std::string(spl.begin(), spl.end()));
  auto r = run("PDF://./spl.pdf", dir_ / "cwd" / "job.spl");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  if (!test::have_program("pdfinfo")) return;
  auto info = test::run_process({"pdfinfo", "-f", "1", "-l", "2", (dir_ / "cwd" / "spl.pdf").string()});
  EXPECT_NE(info.out.find("Pages:           2"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Page    1 size:  841.89 x 595.28"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Page    2 size:  841.89 x 595.28"), std::string::npos) << info.out;
}

// A DEVMODE record whose paper sides are 0 or less names no size: the page
// keeps the sheet in force for a side not given (the default sheet here, as
// with no paper size at all), whatever the 16 bits would read as unsigned.
TEST_F(MetafileInput, SpoolPaperSidesNotGivenKeepTheSheetInForce) {
  TESSARA_NEEDS_CORPUS();
  if (!test::have_program("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
  const std::string emf = test::read_file(corpus() / "emf" / "test-001.emf");
  auto spool_of = [&](int16_t paper, int16_t length, int16_t width) {
    gdi::ByteWriter o, dm;
    testing::spool_header(o);
    testing::spool_record(o, 1, std::span(reinterpret_cast<const uint8_t*>(emf.data()), emf.size()));
    dm.zeros(76);
    dm.i16(1);
    dm.i16(paper);
    dm.i16(length);
    dm.i16(width);
    dm.zeros(220 - 84);
    testing::spool_record(o, 3, dm.data());
    return std::string(o.data().begin(), o.data().end());
  };
  // The page's width and height in points.
  auto page_of = [&](const std::string& spool) -> std::pair<double, double> {
    test::write_file(dir_ / "cwd" / "job.spl", spool);
    auto r = run("PDF://./job.pdf", dir_ / "cwd" / "job.spl");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string info = test::run_process({"pdfinfo", (dir_ / "cwd" / "job.pdf").string()}).out;
    const size_t at = info.find("Page size:");
    if (at == std::string::npos) return {0, 0};
    const char* p = info.c_str() + at + 10;
    char* x = nullptr;
    const double w = std::strtod(p, &x);
    return {w, std::strtod(x + 2, nullptr)};
  };
  const auto [W, H] = page_of(spool_of(0, 0, 0));
  ASSERT_GT(W, 0);
  struct Case {
    int16_t length, width;
    double want_w, want_h;
  } cases[] = {{-2, -2, W, H}, {-1, -1, W, H}, {0, 0, W, H}, {2000, -1, W, 566.93}, {-1, 1000, 283.46, H}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " x " + std::to_string(c.width));
    const auto [w, h] = page_of(spool_of(256, c.length, c.width));
    EXPECT_NEAR(w, c.want_w, 0.1);
    EXPECT_NEAR(h, c.want_h, 0.1);
  }
  // A TIFF page is the default sheet's too: a few hundred kilobytes, not
  // the 333 MB of a 258-inch square.
  test::write_file(dir_ / "cwd" / "job.spl", spool_of(256, -2, -2));
  auto r = run("TIF://./job.tif", dir_ / "cwd" / "job.spl");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(fs::file_size(dir_ / "cwd" / "job.tif"), 8u << 20);
}

TEST_F(MetafileInput, ATextJobWritesOneEmfPerPage) {
  if (!test::have_program("emf2svg-conv")) GTEST_SKIP() << "emf2svg-conv is not installed";
  test::write_file(dir_ / "cwd" / "report.txt", "Quarterly report\nSecond line\f\nPage two text\n\fPage three\n");
  auto r = run("EMF://./report.emf", dir_ / "cwd" / "report.txt");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const char* pages[][2] = {{"report.emf", "Quarterly report"}, {"report002.emf", "Page two text"},
                            {"report003.emf", "Page three"}};
  for (const auto& [file, text] : pages) EXPECT_NE(svg_of(file).find(text), std::string::npos) << file;
  EXPECT_FALSE(fs::exists(dir_ / "cwd" / "report004.emf"));
}

TEST_F(MetafileInput, ABitmapFileIsAPage) {
  TESSARA_NEEDS_CORPUS();
  auto r = run("EMF://./bmp.emf", corpus() / "bmp" / "g" / "rgb24.bmp");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string emf = test::read_file(dir_ / "cwd" / "bmp.emf");
  auto header = gdi::read_emf_header(std::span(reinterpret_cast<const uint8_t*>(emf.data()), emf.size()));
  ASSERT_TRUE(header);
  EXPECT_GT(emf.size(), 127u * 64u * 3u);  // the picture is in it
}

// A StretchDIBits whose picture is a JPEG or PNG file draws the picture:
// a red one fills the PDF's page with red.
TEST_F(MetafileInput, AJpegOrPngPictureInAnEmfIsDrawn) {
  for (const char* program : {"convert", "pdftoppm"})
    if (!test::have_program(program)) GTEST_SKIP() << program << " is not installed";
  for (const char* kind : {"jpg", "png"}) {
    SCOPED_TRACE(kind);
    const auto picture = dir_ / "cwd" / (std::string("red.") + kind);
    ASSERT_EQ(test::run_process({"convert", "-size", "200x100", "xc:red", picture.string()}).exit_code, 0);
    std::string file = test::read_file(picture);
    file.resize((file.size() + 3) / 4 * 4, '\0');
    gdi::ByteWriter o;
    auto u32s = [&](std::initializer_list<std::uint32_t> values) {
      for (std::uint32_t v : values) o.u32(v);
    };
    const std::uint32_t record = 120 + std::uint32_t(file.size());
    // The header: bounds, a frame of 200 x 100 pixels at 26 hundredths of
    // a millimetre each, the signature, version, size, records, handles.
    u32s({1, 88, 0, 0, 199, 99, 0, 0, 5200, 2600, 0x464D4520, 0x10000, 88 + record + 20, 3, 1, 0, 0, 0, 1024, 768,
          270, 203});
    u32s({81, record, 0, 0, 200, 100, 0, 0, 0, 0, 200, 100, 80, 40, 120, std::uint32_t(file.size()), 0, 0xCC0020, 200,
          100});
    u32s({40, 200, 100, 1, std::string(kind) == "jpg" ? 4u : 5u, std::uint32_t(file.size()), 2835, 2835, 0, 0});
    o.bytes(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    u32s({14, 20, 0, 16, 20});
    const auto emf = dir_ / "cwd" / "in.emf";
    test::write_file(emf, std::string(o.data().begin(), o.data().end()));
    auto r = run("PDF://./out.pdf", emf);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = test::run_process({"pdftoppm", "-r", "10", "-png", "-singlefile", (dir_ / "cwd" / "out.pdf").string(),
                           (dir_ / "cwd" / "page").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = test::run_process({"convert", (dir_ / "cwd" / "page.png").string(), "-gravity", "center", "-crop", "1x1+0+0",
                           "-format", "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]", "info:"});
    int red = 0, green = 255, blue = 255;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d %d", &red, &green, &blue), 3) << r.out;
    EXPECT_TRUE(red > 240 && green < 16 && blue < 16) << r.out;  // a JPEG's red is near enough
  }
}

TEST_F(MetafileInput, DamagedAndUnknownInputsFailWithTheirCode) {
  TESSARA_NEEDS_CORPUS();
  // Cut copies of a real metafile and a real WMF, garbage under both
  // extensions, and garbage named as an image.
  std::string emf = test::read_file(corpus() / "emf" / "test-001.emf");
  std::string wmf = test::read_file(corpus() / "wmf" / "text.wmf");
  test::write_file(dir_ / "cwd" / "cut-header.emf", emf.substr(0, 60));
  test::write_file(dir_ / "cwd" / "junk.emf", std::string(5000, '\x7f'));
  test::write_file(dir_ / "cwd" / "cut.wmf", wmf.substr(0, 30));
  test::write_file(dir_ / "cwd" / "junk.spl", std::string("\0\0\1\0\xff\xff\xff\xff", 8) + std::string(64, 'z'));
  // A sound header, then a record whose size runs past the file.
  std::string bad_record = emf;
  uint32_t second = static_cast<uint8_t>(emf[4]) | static_cast<uint8_t>(emf[5]) << 8;
  ASSERT_LT(second + 8, emf.size());
  bad_record.replace(second + 4, 4, "\xf0\xff\xff\x7f", 4);
  test::write_file(dir_ / "cwd" / "bad-record.emf", bad_record);
  int n = 0;
  for (const char* name : {"cut-header.emf", "junk.emf", "cut.wmf", "junk.spl", "bad-record.emf"}) {
    auto r = run("EMF://./bad" + std::to_string(++n) + ".emf", dir_ / "cwd" / name);
    EXPECT_EQ(r.exit_code, 4) << name << "\n" << r.err;
    EXPECT_NE(r.err.find("Failed to print file"), std::string::npos) << name;
  }
  // A page abandoned half-way leaves no file behind.
  for (int i = 1; i <= n; ++i) EXPECT_FALSE(fs::exists(dir_ / "cwd" / ("bad" + std::to_string(i) + ".emf"))) << i;
  // An image file that is not what its name says.
  test::write_file(dir_ / "cwd" / "junk.png", std::string(3000, 'p'));
  auto r = run("EMF://./png.emf", dir_ / "cwd" / "junk.png");
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(r.err.find("not a readable PNG"), std::string::npos) << r.err;
}

TEST_F(MetafileInput, EveryDamagedBitmapOfTheCorpusEndsCleanly) {
  TESSARA_NEEDS_CORPUS();
  for (const auto& entry : fs::directory_iterator(corpus() / "bmp" / "b")) {
    if (entry.path().extension() != ".bmp") continue;
    auto r = run("EMF://./b.emf", entry.path());
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 4) << entry.path() << " exit " << r.exit_code;
  }
}

}  // namespace
}  // namespace tessara::job
