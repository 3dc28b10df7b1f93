// The recording the PDF job keeps of its page for jobs that want to read
// back what lies beneath a drawing: it shows what the PDF shows, and it is
// kept only while a page is open and only for such jobs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/input/image/dib_load.h"
#include "engine/output/pdf_job.h"
#include "engine/shell/job_params.h"
#include "engine/shell/settings.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/emf_record_dc.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/metafile_dc_sink.h"
#include "platform/gdi/objects.h"
#include "platform/gdi/raster.h"
#include "tests/engine/output/pdf_job_fixture.h"
#include "tests/engine/output/pdf_test_util.h"

namespace tessara::output {
namespace {

namespace tp = test::pdf;
namespace fs = std::filesystem;

constexpr int kDpi = 100;   // both pictures are compared at this resolution
constexpr int kCell = 10;   // pixels a side of a compared cell

// Ink (dark pixels) per cell of a picture given as a pixel test.
template <class Dark>
std::vector<double> ink_per_cell(int width, int height, Dark&& dark) {
  const int cols = width / kCell, rows = height / kCell;
  std::vector<double> out(static_cast<std::size_t>(cols) * rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      int n = 0;
      for (int y = r * kCell; y < (r + 1) * kCell; ++y)
        for (int x = c * kCell; x < (c + 1) * kCell; ++x) n += dark(x, y) ? 1 : 0;
      out[static_cast<std::size_t>(r) * cols + c] = double(n) / (kCell * kCell);
    }
  return out;
}

// A metafile of one inch square at 600 dots: a black disc.
std::vector<std::uint8_t> disc_emf() {
  gdi::DeviceInfo ref = gdi::device_for_page(8500, 11000, 600, 600, gdi::PixelFormat::rgb24);
  const gdi::Rect frame{0, 0, 2540, 2540};
  gdi::Hdc h = gdi::create_enh_metafile(ref, &frame);
  gdi::Dc* dc = gdi::dc_from(h);
  dc->select_object(gdi::get_stock_object(gdi::StockObject::black_brush));
  dc->ellipse(0, 0, 600, 600);
  return gdi::close_enh_metafile(h);
}

class PdfShadow : public pdf_job_fixture {
 protected:
  std::unique_ptr<pdf_job_class> open_job(const fs::path& file, bool wants_page) {
    return pdf_job_fixture::open_job(file.string(), wants_page);
  }
};

TEST_F(PdfShadow, TheRecordingShowsWhatThePdfShows) {
  const fs::path file = dir / "page.pdf";
  auto job = open_job(file, true);
  ASSERT_EQ(job->StartDoc(job->DC), 1);
  gdi::LogFont lf;
  lf.height = -150;
  lf.face_name = "DejaVu Sans";
  gdi::HFont font = gdi::create_font_indirect(lf);
  gdi::HBrush black = gdi::get_stock_object(gdi::StockObject::black_brush);
  gdi::HPen thick = gdi::create_pen(gdi::pen_style::solid, 24, gdi::black);
  // Set before the page: the recording starts from the context's state.
  job->SelectObject(job->DC, font);
  ASSERT_EQ(job->StartPage(job->DC), 1);
  const gdi::Hdc shadow = job->DrawnPageDC(job->DC);
  ASSERT_TRUE(shadow);

  job->TextOutW(job->DC, 600, 600, u"Shadowed text HHHH");
  job->SetTextAlign(job->DC, gdi::text_align::baseline);
  job->ExtTextOutW(job->DC, 600, 1200, 0, nullptr, u"Baseline MMMM", {});
  job->SelectObject(job->DC, thick);
  job->MoveToEx(job->DC, 600, 1500, nullptr);
  job->LineTo(job->DC, 4200, 1500);
  job->SelectObject(job->DC, black);
  job->Rectangle(job->DC, 600, 1800, 1800, 2400);
  // A 2 x 2 image: black and white quadrants, one inch a side.
  auto quad = gdi::make_bitmap(2, 2, 24);
  gdi::put_pixel_value(*quad, 0, 0, 0);
  gdi::put_pixel_value(*quad, 1, 0, 0xFFFFFF);
  gdi::put_pixel_value(*quad, 0, 1, 0xFFFFFF);
  gdi::put_pixel_value(*quad, 1, 1, 0);
  job->StretchDIBits(job->DC, 2400, 1800, 600, 600, 0, 0, 2, 2, gdi::packed_dib_from_bitmap(*quad),
                     gdi::rop::srccopy);
  // Over the lower half of the rectangle: a white pixel and a green one
  // that is transparent.
  auto two = gdi::make_bitmap(2, 1, 24);
  gdi::put_pixel_value(*two, 0, 0, 0xFFFFFF);
  gdi::put_pixel_value(*two, 1, 0, 0x00FF00);
  gdi::HBitmap two_handle = gdi::register_object(two);
  job->DrawTransparentBitmap(job->DC, two_handle, gdi::rgb(0, 255, 0), {600, 2100, 1800, 2400});
  gdi::delete_object(two_handle);
  // A filled triangle through a path.
  job->BeginPath(job->DC);
  job->MoveToEx(job->DC, 3600, 1800, nullptr);
  const gdi::Point sides[] = {{4800, 1800}, {3600, 3000}, {3600, 1800}};
  job->PolylineTo(job->DC, sides);
  job->EndPath(job->DC);
  job->FillPath(job->DC);
  // A clip that keeps a strip of a large rectangle.
  gdi::HRgn strip = gdi::create_rect_rgn(600, 3300, 4800, 3450);
  job->SelectClipRgn(job->DC, strip);
  gdi::delete_object(strip);
  job->Rectangle(job->DC, 0, 3000, 5100, 4000);
  job->SelectClipRgn(job->DC, {});
  job->PlayMetafile(job->DC, disc_emf(), {600, 4200, 1200, 4800});
  // A monochrome bitmap, its 0 bits (the left half) inked, and the image
  // again from the memory context.
  const std::uint8_t half[16] = {0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F, 0};
  gdi::HBitmap mono = gdi::create_bitmap(8, 8, 1, 1, half);
  job->DrawMonoBitmap(job->DC, mono, 600, 600, 5000, 600);
  gdi::HBitmap quad_handle = gdi::register_object(quad);
  const gdi::Hdc memory = job->CreateCompatibleDC(job->DC);
  job->SelectObject(memory, quad_handle);
  job->StretchBlt(job->DC, 2400, 5000, 600, 600, memory, 0, 0, 2, 2, gdi::rop::srccopy);

  // The recording rendered at the comparison resolution.
  ASSERT_EQ(job->DrawnPageDC(job->DC), shadow);
  const auto emf = gdi::close_enh_metafile(shadow);
  ASSERT_FALSE(emf.empty());
  ASSERT_EQ(job->EndPage(job->DC), 1);
  ASSERT_EQ(job->EndDoc(job->DC), 1);
  job.reset();
  gdi::delete_object(font);
  gdi::delete_object(thick);
  gdi::delete_object(mono);
  gdi::delete_object(quad_handle);

  const gdi::Hdc raster = gdi::create_raster_dc(
      gdi::device_for_page(8500, 11000, kDpi, kDpi, gdi::PixelFormat::rgb24), gdi::PixelFormat::rgb24);
  ASSERT_TRUE(raster);
  ASSERT_TRUE(gdi::play_enh_metafile(raster, emf, {0, 0, 850, 1100}).ok);
  const gdi::Bitmap& page = *gdi::dc_from(raster)->target();
  const auto recorded = ink_per_cell(page.width, page.height, [&](int x, int y) {
    const gdi::ColorRef c = gdi::color_of_pixel(page, gdi::get_pixel_value(page, x, y));
    return gdi::red_of(c) + gdi::green_of(c) + gdi::blue_of(c) < 200;
  });
  const int width = page.width, height = page.height;
  gdi::delete_dc(raster);
  const tp::image pdf = tp::render(file, 1, kDpi);
  ASSERT_EQ(pdf.width, width);
  ASSERT_EQ(pdf.height, height);
  const auto printed = ink_per_cell(pdf.width, pdf.height, [&](int x, int y) { return pdf.dark(x, y); });

  // Cell by cell the same ink, give or take an edge falling a pixel apart
  // and glyphs drawn by two rasterizers.
  int inked = 0;
  const int cols = pdf.width / kCell;
  std::string differing;
  for (std::size_t i = 0; i < printed.size(); ++i) {
    if (printed[i] > 0.1) ++inked;
    if (std::abs(recorded[i] - printed[i]) > 0.35)
      differing += " " + std::to_string((i % cols) * kCell) + "," + std::to_string((i / cols) * kCell);
  }
  EXPECT_EQ(differing, "") << "cells whose ink differs";
  // Each drawing is there (positions at 100 dpi): the rectangle and the
  // transparent bitmap over it, the image's
  // black and white quadrants, the path, the clipped strip, the disc, the
  // monochrome bitmap and the image from the memory context.
  auto cell = [&](const std::vector<double>& ink, int x, int y) {
    return ink[static_cast<std::size_t>(y / kCell) * cols + x / kCell];
  };
  struct probe {
    int x, y;
    bool ink;
  };
  const probe probes[] = {{200, 320, true},  {150, 380, false}, {250, 380, true}, {420, 320, true},
                          {470, 320, false}, {620, 320, true},  {300, 560, true}, {300, 520, false},
                          {150, 750, true},  {120, 880, true},  {180, 880, false}, {420, 850, true},
                          {470, 850, false}};
  for (const probe& p : probes) {
    SCOPED_TRACE(testing::Message() << "cell at " << p.x << "," << p.y);
    for (const auto* ink : {&printed, &recorded}) {
      if (p.ink) EXPECT_GT(cell(*ink, p.x, p.y), 0.9);
      else EXPECT_LT(cell(*ink, p.x, p.y), 0.05);
    }
  }
  EXPECT_GT(inked, 100);
}

TEST_F(PdfShadow, KeptOnlyForJobsThatWantItAndOnlyWhileThePageIsOpen) {
  {
    auto job = open_job(dir / "plain.pdf", false);
    ASSERT_EQ(job->StartDoc(job->DC), 1);
    ASSERT_EQ(job->StartPage(job->DC), 1);
    job->Rectangle(job->DC, 600, 600, 1200, 1200);
    EXPECT_FALSE(job->DrawnPageDC(job->DC));
    EXPECT_FALSE(job->DrawnPageDC(kMemoryDC));
    job->EndPage(job->DC);
    job->EndDoc(job->DC);
  }
  // Each way a page ends drops its recording; the next page has its own.
  enum class ending { end_page, end_doc, reset_dc, compressed_image };
  for (ending how : {ending::end_page, ending::end_doc, ending::reset_dc, ending::compressed_image}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto job = open_job(dir / "ends.pdf", true);
    EXPECT_FALSE(job->DrawnPageDC(job->DC));  // no page yet
    ASSERT_EQ(job->StartDoc(job->DC), 1);
    ASSERT_EQ(job->StartPage(job->DC), 1);
    const gdi::Hdc first = job->DrawnPageDC(job->DC);
    ASSERT_TRUE(gdi::dc_from(first));
    switch (how) {
      case ending::end_page: job->EndPage(job->DC); break;
      case ending::end_doc: job->EndDoc(job->DC); break;
      case ending::reset_dc:
        job->ResetDC(job->DC, spool::DevModeBlock{pdf_job_class::DefaultDeviceMode(), {}});
        break;
      case ending::compressed_image: {
        // The image's data are not decoded for the recording, which then no
        // longer shows the page.
        image::compressed_page page;
        page.width = page.height = 8;
        page.data = std::string_view("\x26\xA0", 2);
        job->DrawCompressedImage(job->DC, {0, 0, 96, 96}, page);
        break;
      }
    }
    EXPECT_FALSE(gdi::dc_from(first));
    EXPECT_FALSE(job->DrawnPageDC(job->DC));
    if (how == ending::end_doc) continue;
    if (how != ending::end_page) job->EndPage(job->DC);
    ASSERT_EQ(job->StartPage(job->DC), 1);
    EXPECT_TRUE(gdi::dc_from(job->DrawnPageDC(job->DC)));
    job->EndPage(job->DC);
    job->EndDoc(job->DC);
  }
}

TEST_F(PdfShadow, KeptOnlyForPagesADrawingStillToComeMayRead) {
  // Once the translator has queued its last drawing, a page is recorded
  // only while a drawing that may read it is still queued: here page 1
  // holds one, page 2 none.
  auto job = open_job(dir / "reads.pdf", true);
  ASSERT_EQ(job->StartDoc(job->DC), 1);
  bool read_beneath = false;
  const std::uint32_t reads = job->QueueDrawing(
      [&](job::zt_job& j, const job::draw_place&) { return read_beneath = gdi::dc_from(j.DrawnPageDC(j.DC)); }, true);
  const std::uint32_t plain = job->QueueDrawing([](job::zt_job&, const job::draw_place&) { return true; });
  EXPECT_TRUE(job->DrawingsMayReadPage());  // drawings may still be queued
  job->DrawingsComplete = true;
  EXPECT_TRUE(job->DrawingsMayReadPage());
  ASSERT_EQ(job->StartPage(job->DC), 1);
  job->Rectangle(job->DC, 600, 600, 1200, 1200);
  ASSERT_TRUE(job->PlayDrawing(reads, job->DrawingKey(), {}));
  EXPECT_TRUE(read_beneath);
  EXPECT_FALSE(job->DrawingsMayReadPage());
  job->EndPage(job->DC);
  ASSERT_EQ(job->StartPage(job->DC), 1);
  job->Rectangle(job->DC, 600, 600, 1200, 1200);
  ASSERT_TRUE(job->PlayDrawing(plain, job->DrawingKey(), {}));
  EXPECT_FALSE(job->DrawnPageDC(job->DC));
  job->EndPage(job->DC);
  job->EndDoc(job->DC);
}

}  // namespace
}  // namespace tessara::output
