// Enhanced metafiles played into the PDF job's page: text stays text, shapes
// stay vectors, and the page's state is the same after the metafile.
#include <gtest/gtest.h>

#include "engine/output/pdf_emf.h"
#include "engine/output/pdf_job.h"
#include "engine/shell/job_params.h"
#include "engine/shell/settings.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/emf_record_dc.h"
#include "platform/gdi/emf_writer.h"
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
  TESSARA_NEEDS_CORPUS();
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

// One-bit bitmaps keep both palette entries, straight into a PDF file and
// through an EMF page as printers get them: one whose entry 0 is white, one
// of blue and green.
TEST(PdfJobEmf, OneBitBitmapsPrintBothColours) {
  TESSARA_NEEDS_CORPUS();
  test::TempDir dir;
  const fs::path bmp = test::shared_dir() / "corpus" / "bmp" / "g";
  test::ProcessOptions opt;
  opt.cwd = dir.path();
  opt.env = {{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}};
  opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  for (const std::string n : {"pal1wb", "pal1bg"}) {
    const std::string src = (bmp / (n + ".bmp")).string();
    ASSERT_EQ(test::run_tessara({"-q", "/FPDF://./" + n + ".pdf", src}, opt).exit_code, 0);
    ASSERT_EQ(test::run_tessara({"-q", "/FEMF://./" + n + ".emf", src}, opt).exit_code, 0);
    ASSERT_EQ(test::run_tessara({"-q", "/FPDF://./" + n + "-emf.pdf", (dir / (n + ".emf")).string()}, opt).exit_code,
              0);
    for (const std::string& pdf : {n + ".pdf", n + "-emf.pdf"}) {
      tp::expect_qpdf_clean(dir / pdf);
      auto img = tp::render(dir / pdf, 1, 50);
      int dark = 0, blue = 0, green = 0;
      for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
          const auto c = img.at(x, y);
          dark += img.dark(x, y);
          blue += c.b > 200 && c.r < 100 && c.g < 100;
          green += c.g > 200 && c.r < 100 && c.b < 100;
        }
      if (n == "pal1wb") {
        EXPECT_GT(dark, 2000) << pdf;  // the black of entry 1
      } else {
        EXPECT_GT(blue, 2000) << pdf;
        EXPECT_GT(green, 2000) << pdf;
      }
    }
  }
}

// The clip paths of a corpus metafile are applied, not reported as missing.
TEST(PdfJobEmf, ClipPathsOfACorpusMetafileAreApplied) {
  TESSARA_NEEDS_CORPUS();
  test::TempDir dir;
  test::ProcessOptions opt;
  opt.cwd = dir.path();
  opt.env = {{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}};
  opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  const fs::path emf = test::shared_dir() / "corpus" / "emf" / "test_libuemf_ref.emf";
  auto r = test::run_tessara({"-debug", "/FPDF://./ref.pdf", emf.string()}, opt);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Debug lines do show (fonts asked for and records not handled), so their
  // absence below means something.
  EXPECT_TRUE(r.err.find("PDF error: ") != std::string::npos || r.err.find("PDF not implemented: ") != std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("PDF not implemented: 67"), std::string::npos) << r.err;
  tp::expect_qpdf_clean(dir / "ref.pdf");
}

}  // namespace
}  // namespace tessara::output

// ---- drawing records, one metafile each, played into a page ----

namespace tessara::output {
namespace {

namespace emr = gdi::emr;

// A metafile 3 inches square on a 600-dot reference: logical units are
// device units of the page when played at (0, 0, 1800, 1800).
gdi::EmfWriter square_emf() {
  static const gdi::Rect frame{0, 0, 7620, 7620};
  return gdi::EmfWriter(gdi::emf_reference(5100, 6600, 600, 600), &frame, u"");
}

struct played_page {
  test::TempDir dir;
  fs::path file;
  std::vector<std::string> log;
  bool played = false;
};

// Plays the metafile onto a 3-inch page of a PDF job with debugging on.
std::unique_ptr<played_page> play(const std::vector<std::uint8_t>& emf) {
  shell::ProgramDefaults = {};
  shell::CurrentProfile = {};
  shell::CommandParameters = {};
  shell::ProgramDefaults.general.quiet = true;
  auto out = std::make_unique<played_page>();
  out->file = out->dir / "p.pdf";
  job::SetJobLogHook([&](const std::string& line, bool) { out->log.push_back(line); });
  gdi::set_log_hook([&](std::string_view line) { out->log.emplace_back(line); });
  {
    pdf_job_class job(out->file.string());
    job.Settings.debug = true;
    job.DC = job.CreateDC({}, {}, {}, nullptr);
    job.Writer()->SetPageSize(762, 762);
    EXPECT_EQ(job.StartDoc(job.DC), 1);
    EXPECT_EQ(job.StartPage(job.DC), 1);
    out->played = PlayEmfIntoPdf(job, emf, gdi::Rect{0, 0, 1800, 1800});
    EXPECT_EQ(job.EndPage(job.DC), 1);
    EXPECT_EQ(job.EndDoc(job.DC), 1);
  }
  gdi::set_log_hook({});
  job::SetJobLogHook({});
  tp::expect_qpdf_clean(out->file);
  return out;
}

bool near_color(const tp::image& img, int x, int y, int r, int g, int b) {
  auto p = img.at(x, y);
  return std::abs(p.r - r) < 40 && std::abs(p.g - g) < 40 && std::abs(p.b - b) < 40;
}

bool logged(const played_page& p, const std::string& what) {
  for (const auto& l : p.log)
    if (l.find(what) != std::string::npos) return true;
  return false;
}

// A red and white DIB pattern keeps its colours; a monochrome brush takes
// the text colour.
TEST(PdfJobEmf, PatternBrushesKeepTheirColours) {
  // 8x8 one-bit checker, entry 0 red, entry 1 white, bottom-up rows.
  gdi::ByteWriter dib;
  for (std::uint32_t v : {40u, 8u, 8u}) dib.u32(v);
  dib.u16(1);
  dib.u16(1);
  for (int i = 0; i < 6; ++i) dib.u32(0);
  for (std::uint8_t c : {0, 0, 255, 0, 255, 255, 255, 0}) dib.u8(c);
  for (int row = 0; row < 8; ++row) dib.u32(row % 2 ? 0x55 : 0xAA);
  const auto bytes = dib.data();
  gdi::EmfWriter w = square_emf();
  w.use_object_index(2);
  w.u32_record(emr::selectobject, emr::stock_bit | 8);  // no pen
  w.pattern_brush_record(1, bytes, 48, false);
  w.u32_record(emr::selectobject, 1);
  w.rect_record(emr::rectangle, {0, 0, 1800, 900});
  w.u32_record(emr::settextcolor, gdi::rgb(0, 0, 255));
  w.pattern_brush_record(2, bytes, 48, true);
  w.u32_record(emr::selectobject, 2);
  w.rect_record(emr::rectangle, {0, 900, 1800, 1800});
  auto p = play(w.finish());
  ASSERT_TRUE(p->played);
  auto img = tp::render(p->file, 1, 600);  // one pattern cell is one page pixel
  int red = 0, white = 0, blue = 0, other = 0;
  for (int x = 600; x < 640; ++x) {
    const auto a = img.at(x, 300), b = img.at(x, 1300);
    red += near_color(img, x, 300, 255, 0, 0);
    white += img.white(x, 300);
    blue += near_color(img, x, 1300, 0, 0, 255);
    other += a.r + a.g + a.b < 200;
    (void)b;
  }
  EXPECT_GT(red, 15);
  EXPECT_GT(white, 15);
  EXPECT_EQ(other, 0);  // nothing in black, the old text colour
  EXPECT_GT(blue, 15);  // the monochrome brush in the text colour
}

// Lines and curves set their pen before the path, as PDF wants.
TEST(PdfJobEmf, LinesAndCurvesSetThePenBeforeThePath) {
  gdi::EmfWriter w = square_emf();
  w.use_object_index(1);
  w.pen_record(1, 0, 20, gdi::rgb(255, 0, 0));
  w.u32_record(emr::selectobject, 1);
  w.pair_record(emr::movetoex, 100, 100);
  w.pair_record(emr::lineto, 1700, 100);
  const gdi::Point curve[] = {{100, 900}, {600, 300}, {1200, 1500}, {1700, 900}};
  w.poly_record(emr::polybezier, emr::polybezier16, {100, 300, 1700, 1500}, curve);
  auto p = play(w.finish());
  const std::string content = tp::page_contents(p->file);
  EXPECT_NE(content.find(" l S"), std::string::npos) << content;
  EXPECT_NE(content.find(" c S"), std::string::npos) << content;
  EXPECT_EQ(tp::state_operator_inside_path(content), "") << content;
  auto img = tp::render(p->file, 1, 100);
  EXPECT_TRUE(near_color(img, 150, 17, 255, 0, 0));  // the line at y = 100
}

// A path selected as the clip region: drawing after it shows only inside
// the path, combined with the clip that was there by the record's mode.
TEST(PdfJobEmf, ClipPathsClip) {
  for (int mode : {gdi::region::rgn_copy, gdi::region::rgn_and}) {
    gdi::EmfWriter w = square_emf();
    w.use_object_index(1);
    w.brush_record(1, 0, gdi::rgb(255, 0, 0), 0);
    w.u32_record(emr::selectobject, 1);
    w.u32_record(emr::selectobject, emr::stock_bit | 8);
    w.rect_record(emr::intersectcliprect, {0, 0, 900, 1800});  // the left half
    w.empty_record(emr::beginpath);
    w.rect_record(emr::ellipse, {300, 300, 1500, 1500});
    w.empty_record(emr::endpath);
    w.u32_record(emr::selectclippath, std::uint32_t(mode));
    w.rect_record(emr::rectangle, {0, 0, 1800, 1800});
    auto p = play(w.finish());
    EXPECT_FALSE(logged(*p, "PDF not implemented: 67")) << mode;
    auto img = tp::render(p->file, 1, 100);
    EXPECT_TRUE(near_color(img, 80, 150, 255, 0, 0)) << mode;  // inside the ellipse, left half
    EXPECT_TRUE(img.white(60, 60)) << mode;                    // the box's corner: outside
    EXPECT_TRUE(img.white(290, 150)) << mode;                  // right of the ellipse
    // The right half of the ellipse is cut away by AND, kept by COPY.
    EXPECT_EQ(near_color(img, 220, 150, 255, 0, 0), mode == gdi::region::rgn_copy) << mode;
  }
}

// Text under a mapping that stretches y twice as much as x: the glyphs
// keep pace with the advances, which follow x, so ten of them end inside
// their box instead of running past it.
TEST(PdfJobEmf, TextFollowsTheHorizontalScale) {
  gdi::EmfWriter w = square_emf();
  w.use_object_index(1);
  w.u32_record(emr::setmapmode, 8);  // anisotropic
  w.pair_record(emr::setwindowextex, 1000, 1000);
  w.pair_record(emr::setviewportextex, 1000, 2000);
  gdi::LogFont lf;
  lf.height = -40;  // an "M" is 33 units wide, under its advance of 36
  lf.face_name = "Liberation Sans";
  w.font_record(1, lf);
  w.u32_record(emr::selectobject, 1);
  const std::vector<std::int32_t> dx(10, 36);
  w.text_record({}, {100, 120}, 0, nullptr, u"MMMMMMMMMM", dx);
  auto p = play(w.finish());
  auto r = tp::run({"pdftotext", "-bbox", p->file.string(), "-"});
  const auto at = r.out.find("MMMMMMMMMM");
  ASSERT_NE(at, std::string::npos) << r.out;
  const auto word = r.out.rfind("<word", at);
  const double x_min = std::stod(r.out.substr(r.out.find("xMin=\"", word) + 6));
  const double x_max = std::stod(r.out.substr(r.out.find("xMax=\"", word) + 6));
  EXPECT_NEAR(x_min, 12.0, 0.5);  // 100 dots
  // The box of the advances ends at 460 dots (55.2 pt); the last "M" is
  // narrower than its advance.
  EXPECT_LT(x_max, 55.2);
  EXPECT_GT(x_max, 53.5);
}

// A record naming an object the table doesn't have is skipped with a log
// line; what follows it is drawn.
TEST(PdfJobEmf, ABadObjectIndexSkipsOnlyItsRecord) {
  gdi::EmfWriter w = square_emf();
  w.use_object_index(1);
  w.brush_record(1, 0, gdi::rgb(0, 0, 255), 0);
  w.u32_record(emr::selectobject, 1);
  w.u32_record(emr::selectobject, 77);
  w.rect_record(emr::rectangle, {300, 300, 1500, 1500});
  auto p = play(w.finish());
  EXPECT_TRUE(p->played);
  EXPECT_TRUE(logged(*p, "PDF error: Fault in EMF enumeration: object index 77 outside the table"));
  auto img = tp::render(p->file, 1, 100);
  EXPECT_TRUE(near_color(img, 150, 150, 0, 0, 255));
}

}  // namespace
}  // namespace tessara::output
