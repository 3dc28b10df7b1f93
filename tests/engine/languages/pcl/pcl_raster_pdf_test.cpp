// PCL raster images through the real program into PDF, read back by the
// pixels pdftoppm renders at 300 dpi and by the images the file holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/languages/pcl/page_pixels.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

std::string row_block(const std::string& bytes) {
  return "\033*b" + std::to_string(bytes.size()) + "W" + bytes;
}

// The image header of the one-inch square on a letter page: 300 dpi, 300
// pixels wide, at the cursor, placed at (300, 300) dots of the logical page.
const std::string kHead = "\033E\033&l2A\033*p300x300Y\033*t300R\033*r300S\033*r1A";
// The logical page starts a quarter inch in and the cursor's y is below
// the half-inch top margin: (300, 300) dots is device (375, 450).
constexpr int kX = 375, kY = 450;

class PclRasterPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qpdf", "pdfimages", "pdftoppm", "pdftotext"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  tp::image convert(const std::string& stream, const std::string& name = "out.pdf") {
    write_file(box.work() / "in.pcl", stream);
    const auto r = box.run({"-q", "/DEBUG", "-L./log.txt", "/FPDF://./" + name, "in.pcl"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    tp::expect_qpdf_clean(box.work() / name);
    return tp::render(box.work() / name, 1, 300);
  }
  EngineSandbox box;
};

TEST_F(PclRasterPdf, BlackRowsMakeABlackSquareInOneImageAndEveryCompressionMatches) {
  // 300 rows of 38 bytes of 0xFF: the source width cuts them to 300 pixels.
  std::string plain = kHead;
  for (int i = 0; i < 300; ++i) plain += row_block(std::string(38, '\xFF'));
  const tp::image want = convert(plain + "\033*rB");
  // The image stands exactly on the square: one inch (600 units of the
  // 600 dpi page) from (750, 900), 5100 from the bottom of the 6600.
  EXPECT_NE(tp::page_contents(box.work() / "out.pdf").find("600.00 0 0 600.00 750 5100 cm"), std::string::npos);
  // Every pixel of the square is black.  pdftoppm paints an image onto every
  // pixel its edges touch (an image placed exactly on 375..675 covers 301
  // columns), so the rows and columns just around it may be dark too;
  // nothing further is.
  long inside = 0, outside = 0;
  for (int y = 0; y < want.height; ++y)
    for (int x = 0; x < want.width; ++x) {
      const bool in_square = x >= kX && x < kX + 300 && y >= kY && y < kY + 300;
      const bool edge = x >= kX - 1 && x <= kX + 300 && y >= kY - 1 && y <= kY + 300;
      if (in_square) inside += want.dark(x, y);
      else if (!edge) outside += !want.white(x, y);
    }
  EXPECT_EQ(inside, 300L * 300);
  EXPECT_EQ(outside, 0);
  // One image in the file, 300 x 300, not pixels drawn one by one.
  const std::string list = tp::run({"pdfimages", "-list", (box.work() / "out.pdf").string()}).out;
  EXPECT_NE(list.find(" 300   300 "), std::string::npos) << list;
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 3) << list;

  // The same rows as run-length pairs, PackBits runs and delta rows (the
  // first row replaces, every later one is an empty block: the seed again).
  std::string rle = kHead + "\033*b1M", packbits = kHead + "\033*b2M", delta = kHead + "\033*b3M";
  for (int i = 0; i < 300; ++i) {
    rle += row_block(std::string("\x25\xFF", 2));       // 37 + 1 copies
    packbits += row_block(std::string("\xDB\xFF", 2));  // -37: 38 copies
  }
  // 38 bytes: commands of 8, 8, 8, 8 and 6 bytes, each where the last ended.
  std::string first;
  for (int n : {8, 8, 8, 8, 6}) first += static_cast<char>((n - 1) << 5) + std::string(static_cast<std::size_t>(n), '\xFF');
  delta += row_block(first);
  for (int i = 1; i < 300; ++i) delta += "\033*b0W";
  // An image the stream never ends is drawn when the stream ends.
  for (const auto& [what, stream] : std::vector<std::pair<std::string, std::string>>{
           {"run-length", rle + "\033*rB"}, {"packbits", packbits + "\033*rB"}, {"delta row", delta + "\033*rB"},
           {"never ended", plain}}) {
    const tp::image got = convert(stream, what + ".pdf");
    ASSERT_EQ(got.data.size(), want.data.size()) << what;
    long differing = 0;
    for (std::size_t i = 0; i < got.data.size(); ++i) differing += got.data[i] != want.data[i];
    EXPECT_EQ(differing, 0) << what;
  }
}

TEST_F(PclRasterPdf, SimpleColourPlanesPaintTheirColoursAndLeaveWhiteClear) {
  // Text under the image's right end, then a 128 x 100 image at 100 dpi:
  // red on the left, green in the middle, white on the right.
  const std::string row = "\033*b12V" + std::string(4, '\xFF') + std::string(8, '\0') + "\033*b12V" +
                          std::string(4, '\0') + std::string(4, '\xFF') + std::string(4, '\0') + "\033*b12W" +
                          std::string(12, '\0');
  std::string pcl = "\033E\033&l2A\033*p625x400YXXXXXXXX\033*r3U\033*p300x300Y\033*t100R\033*r1A";
  for (int i = 0; i < 100; ++i) pcl += row;
  const tp::image page = convert(pcl + "\033*rB");
  const auto is = [&](int x, int y, int r, int g, int b) {
    const tp::rgb p = page.at(x, y);
    return p.r == r && p.g == g && p.b == b;
  };
  // 300 dpi: the image spans 375..759 across, 450..749 down.
  EXPECT_TRUE(is(380, 460, 255, 0, 0));
  EXPECT_TRUE(is(500, 740, 0, 255, 0));
  EXPECT_TRUE(is(750, 455, 255, 255, 255));
  // The text below the white part still shows.
  EXPECT_NE(tp::run({"pdftotext", (box.work() / "out.pdf").string(), "-"}).out.find("XXXXXXXX"), std::string::npos);
  int text_dark = 0;
  for (int y = 450; y < 560; ++y)
    for (int x = 700; x < 760; ++x) text_dark += page.dark(x, y);
  EXPECT_GT(text_dark, 50);
}

// A simple-colour image page after page, each page after a reset, over
// text under its white part: with source transparency the white leaves the
// text, made opaque it paints the text over, in a PDF as on a TIFF page; one
// that runs past the page's right edge is drawn up to the edge.  Each block
// is one image in the PDF.
TEST_F(PclRasterPdf, ColourRasterOnLaterPagesOverTextOpaqueOrClearAndOffThePage) {
  const std::string row = "\033*b12V" + std::string(4, '\xFF') + std::string(8, '\0') + "\033*b12V" +
                          std::string(4, '\0') + std::string(4, '\xFF') + std::string(4, '\0') + "\033*b12W" +
                          std::string(12, '\0');
  std::string image;
  for (int i = 0; i < 100; ++i) image += row;
  image += "\033*rB";
  // The CMY palette: cyan, magenta and white a third each.  At 300 dpi an
  // image at (300, 300) dots spans 375..662 across, 450..749 down; the
  // text lies under the white.
  const std::string head = "\033E\033&l2A\033*p500x400YXX\033*r-3U";
  struct Page {
    const char* what;
    std::string setup;  // before the image header
    int x;              // the image's left edge, 300 dpi
    bool text_shows;
  };
  const Page pages[] = {
      {"clear white", "\033*p300x300Y", 375, true},
      {"opaque white", "\033*v1N\033*p300x300Y", 375, false},
      {"clear white again after the reset", "\033*p300x300Y", 375, true},
      {"past the right edge", "\033*p2300x300Y", 2375, true},
  };
  std::string pcl;
  for (const Page& p : pages) pcl += head + p.setup + "\033*t100R\033*r1A" + image;
  pcl += "\033E";
  convert(pcl);
  const std::string list = tp::run({"pdfimages", "-list", (box.work() / "out.pdf").string()}).out;
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2 + 4) << list;
  const auto r = box.run({"-q", "/FTIF://./out.tif?density=300?format=color", "in.pcl"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (std::size_t n = 0; n < std::size(pages); ++n) {
    const Page& p = pages[n];
    const tp::image pdf = tp::render(box.work() / "out.pdf", int(n) + 1, 300);
    const page_pixels tif = tiff_page(box.work() / "out.tif", int(n));
    ASSERT_EQ(tif.width, pdf.width) << p.what;
    const auto check = [&](const char* output, auto&& color, auto&& dark) {
      // Cyan over the first third, magenta over the next, then white.
      EXPECT_EQ(color(p.x + 5, 460), 0x00FFFFu) << output << ": " << p.what;
      EXPECT_EQ(color(p.x + 90, 740), 0x00FFFFu) << output << ": " << p.what;
      EXPECT_EQ(color(std::min(p.x + 185, pdf.width - 1), 740), 0xFF00FFu) << output << ": " << p.what;
      int text_dark = 0;
      for (int y = 450; y < 560; ++y)
        for (int x = 575; x < 660; ++x) text_dark += dark(x, y);
      if (p.text_shows) {
        EXPECT_GT(text_dark, 50) << output << ": " << p.what;
      } else {
        EXPECT_EQ(text_dark, 0) << output << ": " << p.what;
      }
    };
    check(
        "PDF",
        [&](int x, int y) {
          const tp::rgb c = pdf.at(x, y);
          return std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | std::uint32_t(c.b);
        },
        [&](int x, int y) { return pdf.dark(x, y); });
    check(
        "TIFF", [&](int x, int y) { return tif.rgb[std::size_t(y) * std::size_t(tif.width) + std::size_t(x)]; },
        [&](int x, int y) { return tif.dark(x, y); });
  }
}

}  // namespace
}  // namespace tessara::test
