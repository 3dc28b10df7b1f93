// PCL logical operations that hang on the page beneath (invert, XOR) drawn
// through the real program into outputs that keep the page: TIFF pages
// (a raster), EMF pages and printer pages (recordings read back through
// their mirror).
// A black square, then the operation over a square that overlaps it: the
// overlap turns white, the rest of the operation's square black, and
// nothing else changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/engine/languages/pcl/page_pixels.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/cups_suite.h"

namespace tessara::test {
namespace {

// The black square is 100 dots wide at (300, 300) in 300-dpi PCL dots; the
// operation's square is as wide at (350, 350).
const std::string kBlackSquare = "\033E\033*p300x300Y\033*c240h240v0P\033*p350x350Y";

struct rop_case {
  const char* what;
  std::string operation;
  int rop;
};

std::vector<rop_case> rop_cases() {
  std::string raster = "\033*v1N\033*l102O\033*t300R\033*r100S\033*r1A";
  for (int row = 0; row < 100; ++row) raster += "\033*b13W" + std::string(13, '\0');
  raster += "\033*rB";
  return {
      {"DSTINVERT fill", "\033*l85O\033*c240h240v0P", 85},
      {"PATINVERT of a white fill", "\033*l90O\033*c240h240v1P", 90},
      {"SRCINVERT of an opaque raster's white dots", raster, 102},
  };
}

using pdf::pixel_box;
// The box of the pixels of a page that pass hit(x, y).
template <class Hit>
pixel_box box_where(const page_pixels& page, Hit hit) {
  return pdf::box_where(0, 0, page.width, page.height, hit);
}

// The two squares as the operation leaves them: dark where exactly one
// covers, the dark pixels' box the union of both, and the log clean.
void expect_inverted(const page_pixels& page, int rop, const std::string& log) {
  ASSERT_GT(page.width, 0);
  const double dot = page.dpi / 300;
  const pixel_box ink = box_where(page, [&](int x, int y) { return page.dark(x, y); });
  EXPECT_NEAR(ink.width(), 150 * dot, 1);
  EXPECT_NEAR(ink.height(), 150 * dot, 1);
  struct probe {
    int x, y;  // dots from the black square's corner
    bool dark;
    const char* where;
  };
  for (const probe& p : {probe{2, 2, true, "black square alone, corner"}, {25, 25, true, "black square alone"},
                         {97, 40, true, "black square alone, by the overlap"}, {52, 52, false, "overlap, corner"},
                         {75, 75, false, "overlap"}, {97, 97, false, "overlap, far corner"},
                         {125, 125, true, "operation alone"}, {147, 147, true, "operation alone, far corner"},
                         {125, 25, false, "neither"}, {25, 125, false, "neither, other side"}}) {
    const int x = ink.x0 + int(p.x * dot), y = ink.y0 + int(p.y * dot);
    EXPECT_EQ(page.dark(x, y), p.dark) << p.where << " (" << x << "," << y << ")";
  }
  EXPECT_EQ(log.find("PCL logical operation " + std::to_string(rop) + " drawn over blank paper"),
            std::string::npos);
}

class PclPageRop : public ::testing::Test {
 protected:
  // Runs the stream into `target` (a file in the work folder).
  void convert(const std::string& stream, const std::string& target) {
    write_file(box.work() / "in.pcl", stream + "\f");
    const auto r = box.run({"-q", "/DEBUG", "-L./log.txt", target, "in.pcl"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  std::string log() { return read_file(box.work() / "log.txt"); }

  EngineSandbox box;
};

TEST_F(PclPageRop, OperationsInvertTheRasterPageOfATiff) {
  for (const rop_case& c : rop_cases())
    for (const char* format : {"", "?format=color"}) {
      SCOPED_TRACE(std::string(c.what) + " " + format);
      convert(kBlackSquare + c.operation, std::string("/FTIF://./out.tif?density=300") + format);
      expect_inverted(read_tiff_page(box.work() / "out.tif"), c.rop, log());
    }
}

TEST_F(PclPageRop, OperationsInvertWhatAnEmfPageHasRecorded) {
  for (const rop_case& c : rop_cases()) {
    SCOPED_TRACE(c.what);
    convert(kBlackSquare + c.operation, "/FEMF://./out.emf");
    expect_inverted(play_emf_page(box.work() / "out.emf"), c.rop, log());
  }
}

// Text, then an inversion over part of it, against the same text alone:
// the pixels that differ form the inversion's box (300 x 100 dots), and
// there each pixel is the text's pixel inverted.  `exact`: the share of
// them that must be exactly inverted (a mirror coarser than the page
// rounds glyph edges: a 600-dpi EMF page read at 300 dpi gives about 98%).
void expect_text_inverted(const page_pixels& alone, const page_pixels& inverted, double exact) {
  ASSERT_GT(alone.width, 0);
  ASSERT_EQ(alone.width, inverted.width);
  ASSERT_EQ(alone.height, inverted.height);
  const double dot = alone.dpi / 300;
  auto at = [&](int x, int y) { return std::size_t(y) * std::size_t(alone.width) + std::size_t(x); };
  const pixel_box changed = box_where(alone, [&](int x, int y) { return alone.rgb[at(x, y)] != inverted.rgb[at(x, y)]; });
  EXPECT_NEAR(changed.width(), 300 * dot, 1);
  EXPECT_NEAR(changed.height(), 100 * dot, 1);
  long pixels = 0, inverse = 0, ink = 0;
  for (int y = changed.y0; y <= changed.y1; ++y)
    for (int x = changed.x0; x <= changed.x1; ++x) {
      const std::size_t i = at(x, y);
      ++pixels;
      inverse += inverted.rgb[i] == (alone.rgb[i] ^ 0xFFFFFF);
      ink += alone.dark(x, y);
    }
  EXPECT_GT(ink, long(200 * dot * dot)) << "the box holds part of the text";
  EXPECT_GE(inverse, long(pixels * exact)) << pixels << " pixels";
}

TEST_F(PclPageRop, TextUnderAnInversionIsInvertedAndTextBesideItKept) {
  const std::string text = "\033E\033(s0p10h12v0s0b3T\033*p300x400YWords drawn first, then half of them inverted";
  const std::string invert = "\033*p600x330Y\033*l85O\033*c720h240v0P";
  struct output {
    std::string target;
    std::function<page_pixels(const fs::path&)> read;
    double exact;
  };
  for (const output& o : {output{"/FTIF://./out.tif?density=300?format=color", read_tiff_page, 1.0},
                          output{"/FTIF://./out.tif?density=300", read_tiff_page, 1.0},
                          output{"/FEMF://./out.emf", [](const fs::path& f) { return play_emf_page(f); }, 0.95}}) {
    SCOPED_TRACE(o.target);
    const fs::path file = box.work() / (o.target.find("TIF") != std::string::npos ? "out.tif" : "out.emf");
    convert(text, o.target);
    const page_pixels alone = o.read(file);
    convert(text + invert, o.target);
    expect_text_inverted(alone, o.read(file), o.exact);
    EXPECT_EQ(log().find("drawn over blank paper"), std::string::npos);
  }
}

// On a printer the page is recorded, then sent to the queue as PDF.
class PclPageRopPrinted : public EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Rop"}); }
};

TEST_F(PclPageRopPrinted, OperationsInvertWhatThePrinterPageHasRecorded) {
  if (!have_program("pdftoppm")) GTEST_SKIP() << "pdftoppm is not installed";
  const rop_case c = rop_cases().front();
  write_file(dir_ / "cwd" / "in.pcl", kBlackSquare + c.operation + "\f");
  const std::size_t before = listener_->wait_for(0, std::chrono::milliseconds(0)).size();
  const auto r = run_tessara({"-q", "-w", "/DEBUG", "-L./log.txt", "/TRANSLATEPCL", "-pRop", "in.pcl"}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << server_->log();
  const auto got = listener_->wait_for(before + 1, std::chrono::seconds(30));
  ASSERT_EQ(got.size(), before + 1) << server_->log();
  ASSERT_EQ(got[before].rfind("%PDF-", 0), 0u) << got[before].substr(0, 40);
  write_file(dir_ / "got.pdf", got[before]);
  const pdf::image img = pdf::render(dir_ / "got.pdf", 1, 300);
  page_pixels page;
  page.width = img.width;
  page.height = img.height;
  page.dpi = 300;
  for (std::size_t i = 0; i + 2 < img.data.size(); i += 3)
    page.rgb.push_back((std::uint32_t(img.data[i]) << 16) | (std::uint32_t(img.data[i + 1]) << 8) | img.data[i + 2]);
  expect_inverted(page, c.rop, read_file(dir_ / "cwd" / "log.txt"));
}

}  // namespace
}  // namespace tessara::test
