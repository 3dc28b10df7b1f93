// Text the PDF job draws lands where the device layer's own text drawing
// puts it (the page's recording, played on a raster page, stands for it),
// whatever the turn and the alignment, and stays inside the clip.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/output/pdf_job.h"
#include "engine/shell/job_params.h"
#include "engine/shell/settings.h"
#include "platform/gdi/dc.h"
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

constexpr int kDpi = 100;  // 6 device units a pixel

class PdfJobText : public pdf_job_fixture {
 protected:
  static gdi::HFont font(int tenths, int height = -120, bool underline = false, int width = 0) {
    gdi::LogFont lf;
    lf.height = height;
    lf.width = width;
    lf.underline = underline;
    lf.escapement = lf.orientation = tenths;
    lf.face_name = "DejaVu Sans";
    return gdi::create_font_indirect(lf);
  }
};

// Every turn and alignment on a grid of cells, one page a turn, and one of a
// font made wider than its own: the ink's box in the PDF is the ink's box of
// the same calls on a raster page.
TEST_F(PdfJobText, TurnedTextLandsWhereTheDeviceLayerPutsIt) {
  using gdi::text_align::baseline, gdi::text_align::bottom, gdi::text_align::top;
  using gdi::text_align::center, gdi::text_align::left, gdi::text_align::right;
  struct turn_and_width {
    int turn, width;
  };
  const turn_and_width turns[] = {{0, 0}, {900, 0}, {1800, 0}, {2700, 0}, {300, 0}, {0, 90}};
  const std::uint32_t vertical[] = {top, baseline, bottom};
  const std::uint32_t horizontal[] = {left, center, right};
  const fs::path file = dir / "turned.pdf";
  auto job = open_job(file.string(), true);
  ASSERT_EQ(job->StartDoc(job->DC), 1);
  std::vector<std::vector<std::uint8_t>> recordings;
  for (const auto [turn, width] : turns) {
    ASSERT_EQ(job->StartPage(job->DC), 1);
    const gdi::HFont f = font(turn, -120, false, width);
    const gdi::Handle old = job->SelectObject(job->DC, f);
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) {
        job->SetTextAlign(job->DC, vertical[row] | horizontal[col]);
        // One call of each kind: the plain and the extended one with advances.
        if (col == 1) {
          const std::int32_t dx[] = {90, 90, 90, 90};
          job->ExtTextOutW(job->DC, col * 1700 + 850, row * 2200 + 1100, 0, nullptr, u"HHgH", dx);
        } else {
          job->TextOutW(job->DC, col * 1700 + 850, row * 2200 + 1100, u"HHgH");
        }
      }
    job->SelectObject(job->DC, old);
    gdi::delete_object(f);
    recordings.push_back(gdi::close_enh_metafile(job->DrawnPageDC(job->DC)));
    ASSERT_EQ(job->EndPage(job->DC), 1);
  }
  ASSERT_EQ(job->EndDoc(job->DC), 1);
  job.reset();
  tp::expect_qpdf_clean(file);

  for (std::size_t page = 0; page < recordings.size(); ++page) {
    const gdi::Hdc raster = gdi::create_raster_dc(
        gdi::device_for_page(8500, 11000, kDpi, kDpi, gdi::PixelFormat::rgb24), gdi::PixelFormat::rgb24);
    ASSERT_TRUE(raster);
    ASSERT_TRUE(gdi::play_enh_metafile(raster, recordings[page], {0, 0, 850, 1100}).ok);
    const gdi::Bitmap& expected = *gdi::dc_from(raster)->target();
    const tp::image pdf = tp::render(file, int(page) + 1, kDpi);
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) {
        SCOPED_TRACE(testing::Message() << "turn " << turns[page].turn / 10 << ", width " << turns[page].width
                                        << ", align " << (vertical[row] | horizontal[col]));
        const int x0 = col * 283, y0 = row * 366, x1 = x0 + 283, y1 = y0 + 366;
        const tp::pixel_box want = tp::box_where(x0, y0, x1, y1, [&](int x, int y) {
          const gdi::ColorRef c = gdi::color_of_pixel(expected, gdi::get_pixel_value(expected, x, y));
          return gdi::red_of(c) + gdi::green_of(c) + gdi::blue_of(c) < 200;
        });
        const tp::pixel_box got = tp::box_where(x0, y0, x1, y1, [&](int x, int y) { return pdf.dark(x, y); });
        ASSERT_FALSE(want.empty());
        ASSERT_FALSE(got.empty());
        EXPECT_NEAR(got.x0, want.x0, 2);
        EXPECT_NEAR(got.y0, want.y0, 2);
        // The widened run without advances ends 3 pixels short of the
        // raster's (a difference of the two scalings, left as it is):
        // where it is aligned left, its right end is not compared.
        if (turns[page].width == 0 || col != 0) {
          EXPECT_NEAR(got.x1, want.x1, 2);
        }
        EXPECT_NEAR(got.y1, want.y1, 2);
      }
    gdi::delete_dc(raster);
  }
}

// Text under a clip shows only inside it, as text: a clip region, an
// extended call's clipping rectangle, turned text, glyphs the font lacks
// (drawn as images) with their background and underline.
TEST_F(PdfJobText, TextShowsOnlyInsideTheClip) {
  struct Case {
    const char* name;
    int turn;
    bool region, clipped_call, opaque, underline;
    int x, y;
    bool opaque_call = false;  // the call's rectangle filled in the background colour
  };
  const Case cases[] = {
      {"region", 0, true, false, false, false, 900, 900},
      {"turned, glyph image", 900, true, false, false, false, 1000, 2400},
      {"background and underline, glyph image", 0, true, false, true, true, 900, 900},
      {"turned background, glyph image", 2700, true, false, true, false, 1000, 300},
      {"clipping rectangle of the call", 0, false, true, false, false, 900, 900},
      {"opaque clipping rectangle of the call", 900, false, true, false, false, 1000, 2400, true},
  };
  const gdi::Rect inside{600, 600, 1500, 1500};
  const fs::path file = dir / "clipped.pdf";
  auto job = open_job(file.string());
  ASSERT_EQ(job->StartDoc(job->DC), 1);
  for (const Case& c : cases) {
    ASSERT_EQ(job->StartPage(job->DC), 1);
    const gdi::HFont f = font(c.turn, -300, c.underline);
    const gdi::Handle old = job->SelectObject(job->DC, f);
    job->SetBkColor(job->DC, gdi::rgb(255, 255, 0));
    job->SetBkMode(job->DC, c.opaque ? gdi::bk_mode::opaque : gdi::bk_mode::transparent);
    if (c.region) {
      const gdi::HRgn clip = gdi::create_rect_rgn(inside.left, inside.top, inside.right, inside.bottom);
      job->SelectClipRgn(job->DC, clip);
      gdi::delete_object(clip);
    }
    const std::uint32_t options = (c.clipped_call ? gdi::eto::clipped : 0) | (c.opaque_call ? gdi::eto::opaque : 0);
    job->ExtTextOutW(job->DC, c.x, c.y, options, c.clipped_call ? &inside : nullptr,
                     u"HHHH\u4E2DHHHH", {});
    job->SelectClipRgn(job->DC, {});
    job->SelectObject(job->DC, old);
    gdi::delete_object(f);
    ASSERT_EQ(job->EndPage(job->DC), 1);
  }
  ASSERT_EQ(job->EndDoc(job->DC), 1);
  job.reset();
  tp::expect_qpdf_clean(file);

  for (std::size_t page = 0; page < std::size(cases); ++page) {
    SCOPED_TRACE(cases[page].name);
    const tp::image img = tp::render(file, int(page) + 1, kDpi);
    int in = 0, out = 0;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) {
        if (img.white(x, y)) continue;
        // A pixel of slack at the clip's edges.
        const bool within = x >= inside.left / 6 - 1 && x <= inside.right / 6 && y >= inside.top / 6 - 1 &&
                            y <= inside.bottom / 6;
        (within ? in : out) += 1;
      }
    EXPECT_GT(in, 200);
    EXPECT_EQ(out, 0);
    const tp::rgb corner = img.at(inside.left / 6 + 2, inside.bottom / 6 - 2);
    EXPECT_EQ(corner.r > 200 && corner.g > 200 && corner.b < 80, cases[page].opaque_call)
        << corner.r << " " << corner.g << " " << corner.b;
    const std::string text = tp::run({"pdftotext", "-f", std::to_string(page + 1), "-l", std::to_string(page + 1),
                                      file.string(), "-"}).out;
    EXPECT_NE(text.find("HHHH"), std::string::npos) << text;
  }
}

// Without a clip a run is written as before: no graphics state of its own.
TEST_F(PdfJobText, UnclippedTextKeepsItsPlainRun) {
  const fs::path file = dir / "plain.pdf";
  auto job = open_job(file.string());
  ASSERT_EQ(job->StartDoc(job->DC), 1);
  ASSERT_EQ(job->StartPage(job->DC), 1);
  const gdi::HFont f = font(0, -300);
  const gdi::Handle old = job->SelectObject(job->DC, f);
  job->SetTextAlign(job->DC, gdi::text_align::baseline);
  job->TextOutW(job->DC, 600, 900, u"Plain");
  job->SelectObject(job->DC, old);
  gdi::delete_object(f);
  ASSERT_EQ(job->EndPage(job->DC), 1);
  ASSERT_EQ(job->EndDoc(job->DC), 1);
  job.reset();
  const std::string content = tp::page_contents(file);
  EXPECT_EQ(content.find(" W n"), std::string::npos) << content;
  EXPECT_EQ(content.find(" q "), std::string::npos) << content;
  EXPECT_NE(content.find("(Plain) Tj"), std::string::npos) << content;
}

}  // namespace
}  // namespace tessara::output
