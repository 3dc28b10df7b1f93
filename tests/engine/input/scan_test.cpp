// Scans through SANE's "test" backend, configured in a private folder: the
// page order of duplex stacks, and a scan source read as an image stream
// whose every page is a whole BMP file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/input/image/scan_images.h"
#include "engine/input/sfile.h"
#include "platform/gdi/dib.h"
#include "tests/support/test_support.h"

namespace tessara::image {
namespace {

TEST(DuplexPageOrder, FrontsThenBacksBecomeReadingOrder) {
  struct Case {
    int count;
    std::uint8_t duplex;
    std::vector<int> order;  // acquired index at each position
  } cases[] = {
      {5, 2, {0, 3, 1, 4, 2}},  // manual: 1, 4, 2, 5, 3
      {5, 3, {0, 4, 1, 3, 2}},  // reverse: 1, 5, 2, 4, 3
      {4, 2, {0, 2, 1, 3}},
      {4, 3, {0, 3, 1, 2}},
      {1, 3, {0}},
      {0, 2, {}},
      {5, 0, {0, 1, 2, 3, 4}},  // off and auto keep the order
      {3, 1, {0, 1, 2}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DuplexPageOrder(c.count, c.duplex), c.order) << c.count << " pages, duplex " << int(c.duplex);
}

class TestScanner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static test::TempDir dir;
    test::write_file(dir / "dll.conf", "test\n");
    setenv("SANE_CONFIG_DIR", dir.path().c_str(), 1);
    // What the engine's start-up installs: the scanner's pages as a stream.
    input::InstallScanSource(&input::scan_source_stream);
  }
};

// Every page of a multi-page scan is in the stream, not only the first.
TEST_F(TestScanner, AScanSourceIsOneBmpFilePerPage) {
  input::sfile_ptr f;
  input::sfile::Assign(f, "SCAN://test:0?pages=2?resolution=50?format=color?show=false");
  input::sfile::Reset(f, 1);
  ASSERT_EQ(input::IOResult(), 0) << LastImageError();
  std::string stream;
  char buf[4096];
  for (int32_t got = 1; got > 0;) {
    input::sfile::BlockRead(f, buf, sizeof buf, got);
    ASSERT_EQ(input::IOResult(), 0);
    stream.append(buf, std::size_t(got));
  }
  input::sfile::Close(f);
  int pages = 0;
  for (std::size_t at = 0; at + 14 <= stream.size(); ++pages) {
    ASSERT_EQ(stream.substr(at, 2), "BM") << "page " << pages;
    std::size_t size = std::uint8_t(stream[at + 2]) | std::uint8_t(stream[at + 3]) << 8 |
                       std::uint8_t(stream[at + 4]) << 16 | std::size_t(std::uint8_t(stream[at + 5])) << 24;
    ASSERT_LE(at + size, stream.size());
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(stream.data() + at), size);
    auto bitmap = gdi::bitmap_from_bmp_file(bytes);
    ASSERT_TRUE(bitmap) << "page " << pages;
    // 80 x 100 mm at 50 dpi.
    EXPECT_NEAR(bitmap->width, 157, 1);
    EXPECT_NEAR(bitmap->height, 197, 1);
    at += size;
  }
  EXPECT_EQ(pages, 2);
}

TEST_F(TestScanner, OptionsReachTheScannerAndComeBack) {
  input::sfile_ptr f;
  input::sfile::Assign(f, "SCAN://Noname frontend-tester?resolution=100?format=mono?left=1?top=1?right=2?bottom=2");
  auto pages = ScanImages(f->scan);
  ASSERT_EQ(pages.size(), 1u) << LastImageError();
  gdi::DibInfo info;
  ASSERT_TRUE(gdi::parse_dib_header(pages[0], info));
  EXPECT_EQ(info.bpp, 1);
  EXPECT_NEAR(info.width, 100, 2);  // one inch square at 100 dpi
  EXPECT_NEAR(info.height, 100, 2);
  EXPECT_NEAR(info.x_ppm, 3937, 2);
  EXPECT_EQ(f->scan.source, "test:0");
  EXPECT_EQ(f->scan.xres, 100);
}

}  // namespace
}  // namespace tessara::image
