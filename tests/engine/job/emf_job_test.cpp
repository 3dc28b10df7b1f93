// EMF jobs: the sheet a DEVMODE gives, the page file names, pages drawn
// through the job's device operations written as EMF files that another
// reader converts, pages kept in memory, and a page file that cannot be made.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/job/job_outcome.h"
#include "engine//job/emf_job.h"
#include "engine/shell/settings.h"
#include "tests/engine/job/emf_page_checks.h"
#include "platform/gdi/emf_format.h"
#include "platform/spool/devmode.h"
#include "tests/support/test_support.h"

namespace tessara::job {
namespace {

// Starts from a blank DevMode and sets only paper code, orientation (1 portrait, 2 landscape in
// the tables here) and the custom width and length; those two default to 0, which the fixed-size
// codes below leave unused.
spool::DevMode devmode(int16_t paper, int16_t orientation, int16_t width = 0, int16_t length = 0) {
  spool::DevMode dm = spool::DevMode::blank();
  dm.dmPaperSize = paper;
  dm.dmOrientation = orientation;
  dm.dmPaperWidth = width;
  dm.dmPaperLength = length;
  return dm;
}

// Sizes are in tenths of a millimetre: A4 is 2100 by 2970, and orientation 2 swaps the two. Codes
// without a fixed size, code 0 and codes past the table all fall back to 2159 by 2794. Code 256
// takes the DevMode's own width and length, swapped for landscape as well.
TEST(EmfPageSize, PaperCodesOrientationAndCustomSizes) {
  struct Case {
    int16_t paper, orientation, width, length;
    int32_t want_width, want_length;
  } cases[] = {
      {9, 2, 0, 0, 2970, 2100},       // A4 landscape
      {9, 1, 0, 0, 2100, 2970},
      {48, 1, 0, 0, 2159, 2794},      // a code without a fixed size
      {0, 1, 0, 0, 2159, 2794},       // no code at all
      {119, 1, 0, 0, 2159, 2794},     // past the table
      {256, 1, 1000, 1500, 1000, 1500},
      {256, 2, 1000, 1500, 1500, 1000},
      {27, 1, 0, 0, 1100, 2200},      // DL envelope
      {118, 1, 0, 0, 4580, 3240},
      {43, 1, 0, 0, 1000, 1628},
      {71, 1, 0, 0, 2159, 2794},      // no fixed size here, though media names know one
      {91, 2, 0, 0, 2794, 2159},
  };
  for (const auto& c : cases) {
    // The paper code in each failure message tells which row broke.
    emf_page_size s = EmfPageSizeOf(devmode(c.paper, c.orientation, c.width, c.length));
    EXPECT_EQ(s.width, c.want_width) << "paper " << c.paper;
    EXPECT_EQ(s.length, c.want_length) << "paper " << c.paper;
  }
}

// Page 1 keeps the name as given. A later page gets its number, padded to three digits, before the
// extension: 2 gives report002.emf. A dot in a folder name is not taken for an extension, and 1234
// is written in full.
TEST(EmfPageFile, LaterPagesCarryTheirNumberBeforeTheExtension) {
  struct Case {
    const char* name;
    int32_t page;
    const char* want;
  } cases[] = {
      {"c:\\out\\report.emf", 1, "c:\\out\\report.emf"},
      {"c:\\out\\report.emf", 2, "c:\\out\\report002.emf"},
      {"c:\\out\\report.emf", 3, "c:\\out\\report003.emf"},
      {"Tessara_Output.emf", 2, "Tessara_Output002.emf"},
      {"/tmp/a.b/page", 12, "/tmp/a.b/page012"},
      {"out.emf", 1234, "out1234.emf"},
  };
  for (const auto& c : cases) EXPECT_EQ(EmfPageFileName(c.name, c.page), c.want) << c.name << " " << c.page;
}

// The jobs run without any print server: the DEVMODE alone describes the
// reference device.
class EmfJobRun : public ::testing::Test {
 protected:
  // CUPS_SERVER points at a socket path in the temporary folder that nothing here creates. PRINTER
  // and LPDEST are cleared so no destination comes from the environment, and the global command
  // parameters are reset so settings from an earlier test do not carry over.
  void SetUp() override {
    ::setenv("CUPS_SERVER", (dir_ / "no-cupsd.sock").c_str(), 1);
    ::unsetenv("PRINTER");
    ::unsetenv("LPDEST");
    shell::CommandParameters = shell::parameter_type{};
  }
  // Only CUPS_SERVER is undone; PRINTER and LPDEST stay unset.
  void TearDown() override { ::unsetenv("CUPS_SERVER"); }

  // Draws one page of text and a frame through the job's device operations.
  static void draw_page(zt_job& job, const std::u16string& text) {
    // Drawing needs the page open first. A failed ASSERT here leaves only this helper, and the
    // calling test carries on.
    ASSERT_TRUE(job.EnsureOpen());
    gdi::LogFont lf;
    lf.height = -100;
    lf.face_name = "DejaVu Sans";
    gdi::HFont font = job.CreateFontIndirect(lf);
    ASSERT_TRUE(font);
    job.SelectObject(job.DC, font);
    EXPECT_TRUE(job.ExtTextOutW(job.DC, 300, 400, 0, nullptr, text, {}));
    EXPECT_TRUE(job.Rectangle(job.DC, 200, 200, 2000, 800));
  }

  // A temporary folder for each test; the page files are written here.
  test::TempDir dir_;
};

TEST_F(EmfJobRun, EveryPageBecomesAFileThatAnotherReaderConverts) {
  emf_job job;
  job.OutputName = (dir_ / "report.emf").string();
  spool::DevModeBlock dm;
  dm.pub = devmode(9, 1);
  job.DevMode = dm;
  job.DevNames = spool::DevNames{};
  ASSERT_TRUE(job.OpenPrinter());
  EXPECT_EQ(job.GetDeviceName(), "EMF://" + job.OutputName);
  // u'0' + page gives a single digit, which holds only for pages 1 to 3.
  for (int page = 1; page <= 3; ++page) {
    draw_page(job, u"Hello from page " + std::u16string(1, char16_t(u'0' + page)));
    job.FinishPage(false);
  }
  EXPECT_EQ(EndJobOutcome(job), job_end::written);

  const char* files[] = {"report.emf", "report002.emf", "report003.emf"};
  for (int i = 0; i < 3; ++i) {
    std::string bytes = test::read_file(dir_ / files[i]);
    auto header = gdi::read_emf_header(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(header) << files[i];
    // The EMF frame is in hundredths of a millimetre, so A4 portrait ends at 21000 by 29700.
    EXPECT_EQ(header->frame.right, 21000);
    EXPECT_EQ(header->frame.bottom, 29700);
    // Without the converter the header checks still run for every file; only the SVG text check is
    // skipped.
    if (!test::have_program("emf2svg-conv")) continue;
    auto svg = dir_ / (std::string(files[i]) + ".svg");
    auto r = test::run_process({"emf2svg-conv", "-i", (dir_ / files[i]).string(), "-o", svg.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(test::read_file(svg).find("Hello from page " + std::to_string(i + 1)), std::string::npos);
  }
  // Three pages make exactly three files.
  EXPECT_FALSE(test::fs::exists(dir_ / "report004.emf"));
}

TEST_F(EmfJobRun, MemoryPagesKeepTheSheetOfTheirDevMode) {
  emf_mem_job job;
  spool::DevModeBlock dm;
  dm.pub = devmode(9, 2);
  job.DevMode = dm;
  job.DevNames = spool::DevNames{};
  ASSERT_TRUE(job.OpenPrinter());
  EXPECT_EQ(job.GetDeviceName(), "EMF in memory");
  // Landscape A4 makes the sheet wider than it is tall.
  EXPECT_EQ(job.PageWidthTenths, 2970);
  EXPECT_EQ(job.PageHeightTenths, 2100);
  draw_page(job, u"first");
  job.FinishPage(false);
  draw_page(job, u"second");
  // The second page is never passed to FinishPage, yet EndJob still keeps it as a page.
  EXPECT_EQ(job.EndJob(false), -1);
  ASSERT_EQ(job.Pages.size(), 2u);
  testing::expect_page_frames(job.Pages, 29700, 21000);
  // A memory job writes no file under the default output name.
  EXPECT_FALSE(test::fs::exists("Tessara_Output.emf"));
}

TEST_F(EmfJobRun, OverlaysAskingForCourierGetCourierNew) {
  for (const char* face : {"CourierPS", "courier", "Courier Prime"}) {
    emf_mem_job job;
    job.DevNames = spool::DevNames{};
    ASSERT_TRUE(job.OpenPrinter());
    ASSERT_TRUE(job.EnsureOpen());
    job.FaceName = face;
    job.CreateTextFont();
    // CourierPS and courier both become Courier New, while Courier Prime is kept as it is.
    EXPECT_EQ(job.FaceName, std::string(face) == "Courier Prime" ? "Courier Prime" : "Courier New") << face;
    job.CancelJob(false);
  }
}

TEST_F(EmfJobRun, APageFileThatCannotBeMadeFailsThePage) {
  emf_job job;
  // The missing folder is never created, so the page file cannot be opened.
  job.OutputName = (dir_ / "missing" / "out.emf").string();
  ASSERT_TRUE(job.OpenPrinter());
  // OpenPrinter succeeds, but EnsureOpen, which needs the page file, fails and leaves a nonzero
  // LastError.
  EXPECT_FALSE(job.EnsureOpen());
  EXPECT_NE(job.LastError, 0u);
  job.CancelJob(false);
}

TEST(EmfJobChoice, TheEmfSchemeMakesAnEmfJobWithItsTarget) {
  static constexpr output_scheme emf_only[] = {{"EMF", &MakeEmfJob}};
  const translators parts{emf_only, {}, nullptr, nullptr};
  zt_job* job = CreateJobForPrintTo("emf://./out/x.emf", parts);
  auto* emf = dynamic_cast<emf_job*>(job);
  ASSERT_NE(emf, nullptr);
  // The scheme and :// are stripped off and the rest becomes the output name.
  EXPECT_EQ(emf->OutputName, "./out/x.emf");
  EXPECT_FALSE(emf->RevertToDefaultPrinter);
  EXPECT_EQ(job->Parts, &parts);
  DestroyJob(job);
  job = CreateJobForPrintTo("EMF://", parts);
  emf = dynamic_cast<emf_job*>(job);
  ASSERT_NE(emf, nullptr);
  // An empty target falls back to Tessara_Output.emf.
  EXPECT_EQ(emf->OutputName, "Tessara_Output.emf");
  DestroyJob(job);
}

}  // namespace
}  // namespace tessara::job
