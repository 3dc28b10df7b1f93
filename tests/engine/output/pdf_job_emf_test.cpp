// Enhanced metafiles played into the PDF job's page: text stays text, shapes
// stay vectors, and the page's state is the same after the metafile.
#include <gtest/gtest.h>

#include "engine/output/pdf_emf.h"
#include "engine/output/pdf_job.h"
#include "engine/shell/job_params.h"
#include "engine/shell/settings.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/emf_record_dc.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/objects.h"
#include "tests/engine/output/pdf_test_util.h"

namespace tessara::output {
namespace {

namespace tp = test::pdf;
namespace fs = std::filesystem;

// A metafile of 2 x 1 inches on a 600-dot reference: a framed box, a filled
// ellipse and a line of text.
std::vector<std::uint8_t> sample_emf() {
  gdi::DeviceInfo ref = gdi::device_for_page(8500, 11000, 600, 600, gdi::PixelFormat(24));
  const gdi::Rect frame{0, 0, 5080, 2540};
  gdi::Hdc h = gdi::create_enh_metafile(ref, &frame);
  gdi::Dc* dc = gdi::dc_from(h);
  gdi::LogFont lf;
  lf.height = -100;
  lf.face_name = "DejaVu Sans";
  gdi::HFont font = gdi::create_font_indirect(lf);
  gdi::HBrush red = gdi::create_solid_brush(gdi::rgb(255, 0, 0));
  dc->save_dc();
  dc->intersect_clip_rect(0, 0, 1200, 600);
  dc->rectangle(0, 0, 1200, 600);
  dc->restore_dc(-1);
  dc->select_object(red);
  dc->ellipse(800, 100, 1100, 400);
  gdi::Handle old_font = dc->select_object(font);
  dc->text_out_w(60, 60, u"Metafile text Ωμέγα");
  dc->select_object(old_font);
  auto bytes = gdi::close_enh_metafile(h);
  gdi::delete_object(font);
  gdi::delete_object(red);
  return bytes;
}

TEST(PdfJobEmf, RecordsBecomeTextAndVectorsAndThePageStateComesBack) {
  shell::ProgramDefaults = {};
  shell::CurrentProfile = {};
  shell::CommandParameters = {};
  shell::ProgramDefaults.general.quiet = true;
  test::TempDir dir;
  const fs::path file = dir / "emf.pdf";
  const auto emf = sample_emf();
  ASSERT_GT(emf.size(), 100u);

  pdf_job_class job(file.string());
  job.DC = job.CreateDC({}, {}, {}, nullptr);
  ASSERT_EQ(job.StartDoc(job.DC), 1);
  ASSERT_EQ(job.StartPage(job.DC), 1);
  const pdf_dc_state before = *job.State(kPageDC);
  // Played at one inch from the top left, at its own size.
  EXPECT_TRUE(PlayEmfIntoPdf(job, emf, gdi::Rect{600, 600, 1800, 1200}));
  const pdf_dc_state& after = *job.State(kPageDC);
  EXPECT_EQ(after.font, before.font);
  EXPECT_EQ(after.brush, before.brush);
  EXPECT_EQ(after.clip.has_value(), before.clip.has_value());
  ASSERT_EQ(job.EndPage(job.DC), 1);
  ASSERT_EQ(job.EndDoc(job.DC), 1);

  tp::expect_qpdf_clean(file);
  const std::string text = tp::run({"pdftotext", file.string(), "-"}).out;
  EXPECT_NE(text.find("Metafile text Ωμέγα"), std::string::npos) << text;
  auto img = tp::render(file, 1, 100);
  // The box's frame at the target's left edge, the red ellipse inside it.
  EXPECT_TRUE(img.dark(100, 140));
  auto p = img.at(258, 141);
  EXPECT_GT(p.r, 200);
  EXPECT_LT(p.g, 80);
  // Nothing outside the target.
  EXPECT_TRUE(img.white(400, 400));
}

}  // namespace
}  // namespace tessara::output

namespace tessara::output {
namespace {

TEST(PdfJobEmf, MetafilesOfOtherProgramsPrintIntoPdfFiles) {
  test::TempDir dir;
  const fs::path corpus = test::shared_dir() / "corpus" / "emf";
  const fs::path file = dir / "drawing.pdf";
  test::ProcessOptions opt;
  opt.cwd = dir.path();
  opt.env = {{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}};
  opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  auto r = test::run_tessara({"-q", "/FPDF://./drawing.pdf", (corpus / "EA-test-file-001.emf").string()}, opt);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  tp::expect_qpdf_clean(file);
  const std::string text = tp::run({"pdftotext", file.string(), "-"}).out;
  EXPECT_NE(text.find("Identifiers"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessara::output
