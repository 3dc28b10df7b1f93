// The text path end to end on a raster page of the device layer: lines land
// at their line positions, form feeds and guessed page lengths make pages,
// fallback faces print what the text font lacks, Hebrew reads right to left.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/job/glyph_fallback.h"
#include "engine/job/zt_job.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/dc_text.h"
#include "platform/gdi/font_object.h"

namespace tessara::job {
namespace {

constexpr int kDpi = 100;

// A job whose device is a Letter page of the device layer at 100 dpi; each
// finished page is kept as its rows of ink.
class raster_job : public zt_job {
 public:
  raster_job() {
    Settings.printer_margin_left = Settings.printer_margin_top = 0;
    DC = gdi::create_raster_dc(gdi::device_for_page(8500, 11000, kDpi, kDpi, gdi::PixelFormat::mono1),
                               gdi::PixelFormat::mono1);
    OpenState = 1;
    PageNumber = 1;
  }
  ~raster_job() override {
    if (DC) gdi::delete_dc(DC);
  }
  int StartPage(gdi::Hdc) override { return 1; }
  int EndPage(gdi::Hdc dc) override {
    auto* d = gdi::dc_from(dc);
    std::vector<int> ink_rows;
    const gdi::Bitmap* bm = d->target();
    for (int y = 0; y < bm->height; ++y) {
      int n = 0;
      for (int x = 0; x < bm->width; ++x) n += d->get_pixel(x, y) == gdi::black;
      ink_rows.push_back(n);
    }
    pages.push_back(ink_rows);
    d->pat_blt(0, 0, bm->width, bm->height, gdi::rop::whiteness);
    return 1;
  }
  int EndDoc(gdi::Hdc) override { return 1; }
  bool DeleteDC(gdi::Hdc) override { return true; }
  std::vector<std::vector<int>> pages;  // ink per row of each page
};

std::string report(int pages, int lines, bool form_feeds) {
  std::string text;
  for (int p = 1; p <= pages; ++p) {
    for (int l = 1; l <= lines; ++l) {
      if (l % 11 == 0) {
        text += "\n";
        continue;
      }
      text += "REPORT " + std::to_string(p) + "  LINE " + std::to_string(l) + "  AMOUNT " +
              std::to_string(l * 37 + p) + ".00\n";
    }
    if (form_feeds && p < pages) text += "\f";
  }
  return text;
}

bool band_has_ink(const std::vector<int>& rows, double top, double bottom) {
  for (int y = int(top); y < int(bottom) && y < int(rows.size()); ++y)
    if (rows[size_t(y)] > 0) return true;
  return false;
}

TEST(TextWriter, ReportPagesWithFormFeedsLandLineByLine) {
  raster_job job;
  const std::string text = report(3, 66, true);
  // Fed in odd-sized blocks, as the job loop reads them.
  for (size_t at = 0; at < text.size(); at += 777) ASSERT_TRUE(job.WriteData(text.substr(at, 777), 0, 0, true));
  ASSERT_EQ(job.CloseJob(false, false), -1);
  ASSERT_EQ(job.pages.size(), 3u);
  // 66 lines at 6 per inch on an 11-inch page: one line every 100/6 dots.
  const double step = kDpi / 6.0;
  for (const auto& page : job.pages) {
    for (int l = 1; l <= 66; ++l) {
      const double top = (l - 1) * step, bottom = l * step;
      EXPECT_EQ(band_has_ink(page, top + 1, bottom - 1), l % 11 != 0) << "line " << l;
    }
  }
}

TEST(TextWriter, WithoutFormFeedsTheGuessedLengthMakesThePages) {
  raster_job job;
  std::string text;
  for (int p = 1; p <= 5; ++p)
    for (int l = 1; l <= 60; ++l)
      text += l == 1 ? "STATEMENT OF ACCOUNT           Page " + std::to_string(p) + "\n"
              : l < 50 ? "ITEM " + std::to_string(p * 100 + l) + "   " + std::string(size_t(l % 9), '*') + "\n"
                       : "\n";
  ASSERT_TRUE(job.WriteData(text, 0, 0, true));
  ASSERT_EQ(job.CloseJob(false, false), -1);
  EXPECT_EQ(job.pages.size(), 5u);
  // The heading of each page is on its first line.
  for (const auto& page : job.pages) EXPECT_TRUE(band_has_ink(page, 1, kDpi / 6.0 - 1));
}

TEST(TextWriter, PostScriptAndEscapeDataLeaveTheDrawingLevel) {
  struct {
    std::string data;
  } cases[] = {{"%!PS-Adobe-3.0\n/Times findfont\nshowpage\n"}, {"\x1b" "E\x1b&l0O hello\n"}};
  for (const auto& c : cases) {
    raster_job job;
    job.Settings.postscript_level = 3;
    job.Settings.raw_output_name = "/dev/null";
    job.WriteData(c.data, 0, 0, true);
    job.FinishInput();
    EXPECT_EQ(job.DetectedPrintLevel, 3) << c.data;
    EXPECT_TRUE(job.pages.empty());
    job.CloseJob(false, false);
    job.Settings.raw_output_name.clear();
  }
}

TEST(TextWriter, BoxDrawingAndCjkAndAstralCharactersAllLeaveInk) {
  raster_job job;
  // U+2554 U+2550 U+2557 box, U+4E2D U+6587 (CJK), U+1D400 (math bold A).
  const std::string text =
      "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97\n"
      "\xE4\xB8\xAD\xE6\x96\x87\n"
      "\xF0\x9D\x90\x80\n";
  ASSERT_TRUE(job.WriteData(text, 3, 0, true));
  ASSERT_EQ(job.CloseJob(false, false), -1);
  ASSERT_EQ(job.pages.size(), 1u);
  const double step = kDpi / 6.0;
  for (int l = 0; l < 3; ++l) EXPECT_TRUE(band_has_ink(job.pages[0], l * step, (l + 1) * step)) << l;
}

TEST(TextWriter, ALineWithoutEndHoldsBoundedTextWhileItIsWritten) {
  raster_job job;
  // 384 KB of words without a line end, in the job loop's 8 KB blocks.
  std::string block;
  for (int i = 0; block.size() < 8192; ++i) block += "word" + std::to_string(i % 97) + " ";
  block.resize(8192);
  size_t most = 0;
  for (int i = 0; i < 48; ++i) {
    ASSERT_TRUE(job.WriteData(block, 0, 0, true));
    size_t held = job.PendingText.size() + 2 * job.PendingRun.size();
    for (const auto& line : job.LookaheadLines) held += line.size();
    most = std::max(most, held);
  }
  EXPECT_LT(most, 160u * 1024);
  ASSERT_EQ(job.CloseJob(false, false), -1);
  // Wrapped onto the page and beyond: the first page is full of lines.
  ASSERT_GE(job.pages.size(), 2u);
  const double step = kDpi / 6.0;
  for (int l = 0; l < 60; ++l) EXPECT_TRUE(band_has_ink(job.pages[0], l * step, (l + 1) * step)) << l;
}

}  // namespace
}  // namespace tessara::job
