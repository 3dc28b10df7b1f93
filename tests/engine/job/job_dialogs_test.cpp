// The dialogs around a job, on a private virtual display and a private
// cupsd, driven through their own controls by TESSARA_GUI_SCRIPT: the print
// preview with its fields, page picture, drags and ink; the interactive job
// dialog with its printer setup; the PDF and TIFF set-up forms.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/support/cups_suite.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace tessara::job {
namespace {

using namespace std::chrono_literals;
namespace fs = test::fs;
namespace tp = tessara::test::pdf;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The value a "?" step showed for a control ("" when none).
std::string shown(const std::string& err, const std::string& control) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("[;:] " + control + "=([^;\n]*)"))) return {};
  return m[1];
}

class JobDialogs : public test::WithCupsQueues<> {
 protected:
  static void SetUpTestSuite() {
    cups_.start({"Capture"});
    if (!cups_.skip.empty() || !cups_.failure.empty()) return;
    // A printer that cannot reach the paper's edges, as most cannot.
    const std::string uri = "socket://127.0.0.1:" + std::to_string(cups_.listener->port());
    if (!cups_.server->add_queue("Border", uri,
                                 {"-o", "media-default=na_letter_8.5x11in", "-o", "media-left-margin-default=635",
                                  "-o", "media-top-margin-default=635", "-o", "media-right-margin-default=635",
                                  "-o", "media-bottom-margin-default=635"}))
      cups_.failure = cups_.server->error();
  }
  void SetUp() override {
    WithCupsQueues::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists(test::bin_dir() / "libtessara_gui.so")) GTEST_SKIP() << "built without the dialog module (Qt 6)";
    if (display_.name().empty()) GTEST_SKIP() << display_.why();
    if (!test::have_program("pdftotext") || !test::have_program("pdftoppm")) GTEST_SKIP() << "poppler-utils missing";
    opts_ = engine_options(dir_);
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    opts_.env["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
    opts_.env["DISPLAY"] = display_.name();
    opts_.unset_env = {"WAYLAND_DISPLAY", "PRINTER", "LPDEST", "QT_QPA_PLATFORM"};
    std::string report;
    for (int i = 1; i <= 80; ++i) report += "Line " + std::to_string(100 + i) + " of the quarterly report\n";
    test::write_file(dir_ / "cwd" / "report.txt", report);
  }
  test::ProcessResult run(const std::string& script, std::vector<std::string> args) {
    opts_.env["TESSARA_GUI_SCRIPT"] = script;
    return test::run_tessara(args, opts_);
  }
  size_t jobs_so_far() { return listener_->wait_for(0, 0ms).size(); }
  std::vector<std::string> jobs_after(size_t before, size_t count) {
    auto got = listener_->wait_for(before + std::max<size_t>(count, 1), count ? 30s : 1500ms);
    return std::vector<std::string>(got.begin() + std::min(before, got.size()), got.end());
  }
  fs::path keep(const std::string& pdf, const std::string& name) {
    fs::path p = dir_ / name;
    test::write_file(p, pdf);
    return p;
  }
  // The text of a page of a PDF.
  std::string page_text(const fs::path& pdf, int page) {
    return test::run_process({"pdftotext", "-layout", "-f", std::to_string(page), "-l", std::to_string(page),
                              pdf.string(), "-"})
        .out;
  }
  static int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
  }
  // The one job a run printed to the capture queue.
  fs::path printed(const std::string& script, const std::vector<std::string>& args, const std::string& name) {
    const size_t before = jobs_so_far();
    auto r = run(script, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto jobs = jobs_after(before, 1);
    if (jobs.size() != 1) {
      ADD_FAILURE() << "no job from " << script << "\n" << r.err;
      return {};
    }
    return keep(jobs[0], name);
  }
  test::VirtualDisplay display_;
  test::TempDir dir_;
  test::ProcessOptions opts_;
};

TEST_F(JobDialogs, ThePreviewShowsTheJobsGeometryAndPrintsWhatARunWithoutItPrints) {
  fs::path plain = printed("", {"-q", "-pCapture", "report.txt"}, "plain.pdf");
  size_t before = jobs_so_far();
  auto r = run("?;btnPrint", {"-preview", "-pCapture", "report.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto jobs = jobs_after(before, 1);
  ASSERT_EQ(jobs.size(), 1u) << r.err;
  fs::path previewed = keep(jobs[0], "previewed.pdf");
  EXPECT_TRUE(has(r.err, "GUI: title=Print Preview")) << r.err;
  for (const char* field : {"edtLeft", "edtTop", "edtRight", "edtBottom", "edtGutter", "edtColumnOffset",
                            "edtRowOffset", "edtLines", "edtLinesPerInch"})
    EXPECT_FALSE(shown(r.err, field).empty()) << field << "\n" << r.err;
  EXPECT_EQ(shown(r.err, "edtGutter"), "0.000");
  EXPECT_TRUE(has(r.err, "lblRows=")) << r.err;
  for (int page : {1, 2}) EXPECT_EQ(page_text(previewed, page), page_text(plain, page)) << page;

  // Cancel: no job, and the run says it was cancelled.
  before = jobs_so_far();
  auto cancelled = run("btnCancel", {"-preview", "-pCapture", "report.txt"});
  EXPECT_EQ(cancelled.exit_code, 23) << cancelled.err;
  EXPECT_TRUE(jobs_after(before, 0).empty());

  // Twenty lines a page: the first page holds lines 101 to 120.
  fs::path twenty = printed("edtLines=20;btnPrint", {"-preview", "-pCapture", "report.txt"}, "twenty.pdf");
  const std::string first = page_text(twenty, 1);
  EXPECT_EQ(count_of(first, " of the quarterly report"), 20) << first;
  EXPECT_TRUE(has(first, "Line 120 ") && !has(first, "Line 121 ")) << first;
  EXPECT_TRUE(has(page_text(twenty, 2), "Line 121 "));

  // A field given no number, or 0 where only more makes sense, stays.
  auto kept = run("edtLinesPerInch=abc;edtCharsPerInch=0;?;btnCancel", {"-preview", "-pCapture", "report.txt"});
  EXPECT_FALSE(shown(kept.err, "edtLinesPerInch").empty());
  EXPECT_NE(shown(kept.err, "edtLinesPerInch"), "abc");
  EXPECT_NE(shown(kept.err, "edtCharsPerInch"), "0");

  // No label grid (offsets 0): moving an edge keeps nothing to divide by.
  auto no_grid = run("edtColumnOffset=0;edtRowOffset=0;edtLeft=1.5;edtBottom=6;?;btnCancel",
                     {"-preview", "-pCapture", "report.txt"});
  EXPECT_EQ(no_grid.exit_code, 23) << no_grid.err;
  EXPECT_EQ(shown(no_grid.err, "edtLeft"), "1.500") << no_grid.err;
  EXPECT_EQ(shown(no_grid.err, "edtBottom"), "6.000");
  EXPECT_EQ(shown(no_grid.err, "edtColumnOffset"), "0.000");
}

// Margins edited in the preview move every line of page 1, its first too:
// each starts at the new left edge, the first at the new top.
TEST_F(JobDialogs, EditedMarginsMoveTheFirstLineOfPageOneLikeTheOthers) {
  test::write_file(dir_ / "cwd" / "two.txt", "Line1\nLine2\n");
  const fs::path pdf = printed("edtLeft=1.5;edtTop=2;btnPrint", {"-preview", "-pCapture", "two.txt"}, "edited.pdf");
  ASSERT_FALSE(pdf.empty());
  std::map<std::string, tp::word> at;
  for (const auto& w : tp::words(pdf)) at.emplace(w.text, w);
  ASSERT_TRUE(at.count("Line1") && at.count("Line2")) << page_text(pdf, 1);
  for (const char* line : {"Line1", "Line2"}) EXPECT_NEAR(at[line].x0, 108, 1.5) << line;
  EXPECT_NEAR(at["Line1"].y0, 144, 6);
  EXPECT_GT(at["Line2"].y0, at["Line1"].y0 + 5);
}

// The page picture: the printer's unreachable strips in grey, the printed
// area framed in red; a left edge one inch further moves the frame one inch
// at the window's scale.
TEST_F(JobDialogs, ThePagePictureFramesThePrintedAreaAndFollowsTheLeftEdge) {
  auto r = run("?;btnCancel", {"-preview", "-pBorder", "report.txt"});
  const double left = std::atof(shown(r.err, "edtLeft").c_str()), right = std::atof(shown(r.err, "edtRight").c_str());
  ASSERT_GT(right, left) << r.err;
  const std::string moved = std::to_string(left + 1);
  auto pictures = run("@" + (dir_ / "a.ppm").string() + ";edtLeft=" + moved + ";@" + (dir_ / "b.ppm").string() +
                          ";btnCancel",
                      {"-preview", "-pBorder", "report.txt"});
  EXPECT_EQ(pictures.exit_code, 23) << pictures.err;
  tp::image a = tp::read_ppm(test::read_file(dir_ / "a.ppm")), b = tp::read_ppm(test::read_file(dir_ / "b.ppm"));
  ASSERT_GT(a.width, 0);
  ASSERT_GT(b.width, 0);
  auto red = [](const tp::image& im) {
    return [&im](int x, int y) {
      auto p = im.at(x, y);
      return p.r > 200 && p.g < 60 && p.b < 60;
    };
  };
  tp::pixel_box frame_a = tp::box_where(0, 0, a.width, a.height, red(a));
  tp::pixel_box frame_b = tp::box_where(0, 0, b.width, b.height, red(b));
  ASSERT_FALSE(frame_a.empty());
  const double zoom = (frame_a.x1 - frame_a.x0) / (right - left);
  EXPECT_NEAR(frame_b.x0 - frame_a.x0, zoom, 2.0) << "zoom " << zoom;
  EXPECT_NEAR(frame_b.x1, frame_a.x1, 2.0);
  // Grey between the sheet's edge and the frame (a quarter inch here).
  const int y = (frame_a.y0 + frame_a.y1) / 2;
  auto grey = a.at(frame_a.x0 - int(zoom * 0.1), y);
  EXPECT_TRUE(std::abs(grey.r - 160) < 20 && std::abs(grey.g - 160) < 20) << grey.r << "," << grey.g;
}

class InkOnThePage : public JobDialogs {
 protected:
  void SetUp() override {
    JobDialogs::SetUp();
    if (IsSkipped()) return;
    if (!test::have_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  }
  // The page window's size as the preview showed it.
  std::pair<int, int> page_size() {
    auto r = run("?;btnCancel", {"-preview", "-pCapture", "report.txt"});
    std::smatch m;
    std::string s = shown(r.err, "page");
    if (!std::regex_match(s, m, std::regex("([0-9]+)x([0-9]+)"))) return {0, 0};
    return {std::stoi(m[1]), std::stoi(m[2])};
  }
  // The red on a printed page, in inches from the sheet's corner.
  tp::pixel_box red_on(const fs::path& pdf, int page) {
    tp::image im = tp::render(pdf, page, 100);
    return tp::box_where(0, 0, im.width, im.height, [&im](int x, int y) {
      auto p = im.at(x, y);
      return p.r > 200 && p.g < 80 && p.b < 80;
    });
  }
};

TEST_F(InkOnThePage, ALeftDragWritesOnThePrintedPageAndARightDragDoesNot) {
  auto [w, h] = page_size();
  ASSERT_GT(w, 0);
  // Pixels of the page window, chosen on its width (the sheet fills it).
  auto at = [&](double part) { return std::to_string(int(std::lround(part * w))); };
  const std::string drag = "drag=page," + at(0.25) + "," + at(0.35) + "," + at(0.6) + "," + at(0.35);
  const std::string enable = "menu=page,10,10,Allow ink markup;";
  fs::path inked = printed(enable + drag + ";btnPrint", {"-preview", "-pCapture", "report.txt"}, "inked.pdf");
  // The same places in inches on the printed sheet.
  std::smatch m;
  const std::string info = test::run_process({"pdfinfo", inked.string()}).out;
  ASSERT_TRUE(std::regex_search(info, m, std::regex("Page size: +([0-9.]+) x ([0-9.]+)"))) << info;
  const double sheet = std::stod(m[1]) / 72;  // inches across
  auto inches = [&](double part) { return std::lround(part * w) * sheet / w; };
  tp::pixel_box stroke = red_on(inked, 1);
  ASSERT_FALSE(stroke.empty());
  const double pen = 53 / 2540.0;  // half the pen's width each side, and a pixel
  EXPECT_NEAR(stroke.x0 / 100.0, inches(0.25), 0.05 + pen);
  EXPECT_NEAR(stroke.x1 / 100.0, inches(0.6), 0.05 + pen);
  EXPECT_NEAR((stroke.y0 + stroke.y1) / 200.0, inches(0.35), 0.05);
  EXPECT_LT(stroke.height() / 100.0, 0.1);
  // Without "first page only" every page carries it.
  EXPECT_FALSE(red_on(inked, 2).empty());

  struct Case {
    const char* what;
    std::string script;
  } clean[] = {
      {"right button", enable + drag + ",3;btnPrint"},
      {"cleared", enable + drag + ";menu=page,10,10,Clear ink;btnPrint"},
      {"ink off", drag + ";btnPrint"},
      // The point eraser over the same line takes every point of it.
      {"erased", enable + drag + ";menu=page,10,10,Wide;menu=page,10,10,Use as eraser;" + drag + ";btnPrint"},
  };
  for (const auto& c : clean) {
    fs::path pdf = printed(c.script, {"-preview", "-pCapture", "report.txt"}, "clean.pdf");
    EXPECT_TRUE(red_on(pdf, 1).empty()) << c.what;
  }
  fs::path first_only = printed(enable + drag + ";menu=page,10,10,Print ink on first page only;btnPrint",
                                {"-preview", "-pCapture", "report.txt"}, "first.pdf");
  EXPECT_FALSE(red_on(first_only, 1).empty());
  EXPECT_TRUE(red_on(first_only, 2).empty());
}

// Dragging the first label column line shows that line again at every
// multiple of its distance from the text area's left edge; the release sets
// the column offset.
TEST_F(InkOnThePage, DraggingALabelLineShowsTheWholeGridMoving) {
  const std::string grid = "edtColumnOffset=2;";
  auto r = run("?;btnCancel", {"-preview", "-pCapture", "report.txt"});
  // The capture queue prints to the sheet's edges: the right edge is the
  // sheet's width.
  const double sheet = std::atof(shown(r.err, "edtRight").c_str());
  ASSERT_GT(sheet, 7.9) << r.err;
  const double zoom = page_size().first / sheet;
  auto px = [&](double in) { return std::to_string(int(std::lround(in * zoom))); };
  const fs::path during = dir_ / "during.ppm";
  auto dragged = run(grid + "drag=page," + px(2) + ",300," + px(1.5) + ",300,1,hold;@" + during.string() +
                         ";mouseup;?;btnCancel",
                     {"-preview", "-pCapture", "report.txt"});
  EXPECT_EQ(shown(dragged.err, "edtColumnOffset"), "1.500") << dragged.err;
  tp::image im = tp::read_ppm(test::read_file(during));
  ASSERT_GT(im.width, 0);
  // The sheet's left edge in the picture: where the red frame starts.
  tp::pixel_box frame = tp::box_where(0, 0, im.width, im.height, [&im](int x, int y) {
    auto p = im.at(x, y);
    return p.r > 200 && p.g < 60 && p.b < 60;
  });
  ASSERT_FALSE(frame.empty());
  // The feedback lines across a row of the page, in inches.
  std::vector<double> lines;
  const int y = (frame.y0 + frame.y1) / 2;
  for (int x = frame.x0; x < im.width; ++x) {
    auto p = im.at(x, y);
    // Inverted yellow: blue on the white sheet, green on a red grid line.
    const bool inverted = p.r < 60 && ((p.b > 200 && p.g < 60) || (p.g > 200 && p.b < 60));
    if (inverted && (lines.empty() || x - frame.x0 - lines.back() * zoom > 3)) lines.push_back((x - frame.x0) / zoom);
  }
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines) << " frame " << frame.x0 << "-" << frame.x1;
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_NEAR(lines[i], 1.5 * double(i + 1), 0.05) << i;
}

TEST_F(JobDialogs, TheInteractiveDialogChoosesTheOutputBeforeTheJob) {
  auto r = run("?;btnCancel", {"-interactive", "report.txt"});
  EXPECT_EQ(r.exit_code, 23) << r.err;
  EXPECT_TRUE(has(r.err, "Cancelled by user")) << r.err;
  EXPECT_EQ(shown(r.err, "rgSelect"), "[Print]|Fax|Email|PDF|TIFF") << r.err;

  auto level2 = run("?;btnCancel", {"-interactive=2", "report.txt"});
  EXPECT_TRUE(shown(level2.err, "rgSelect").empty()) << level2.err;
  EXPECT_TRUE(has(level2.err, "cbDebug=Debug")) << level2.err;
  EXPECT_TRUE(shown(level2.err, "edtFileName").empty());

  auto pdf = run("rgSelect=PDF;edtFileName=a.pdf;btnOk", {"-interactive", "report.txt"});
  EXPECT_EQ(pdf.exit_code, 0) << pdf.err;
  EXPECT_TRUE(fs::exists(dir_ / "cwd" / "a.pdf"));
  EXPECT_TRUE(has(page_text(dir_ / "cwd" / "a.pdf", 1), "Line 101 "));
}

TEST_F(JobDialogs, ThePrinterSetupOfTheInteractiveDialogReachesTheJob) {
  const size_t before = jobs_so_far();
  auto r = run("btnForm;?;cbxPaper=A4;rgOrientation=Landscape;btnOk;btnOk", {"-interactive", "-pCapture", "report.txt"});
  const std::string papers = shown(r.err, "cbxPaper");
  // The papers by the names CUPS gives them for people, not as keywords:
  // in the user's language, and in the C locale (no catalogue) by their
  // PPD names.
  EXPECT_TRUE(has(papers, "[Letter]")) << papers;
  EXPECT_FALSE(has(papers, "na_letter_8.5x11in")) << papers;
  EXPECT_FALSE(has(papers, "iso_a4_210x297mm")) << papers;
  EXPECT_FALSE(has(papers, "Borderless")) << papers;
  if (!has(papers, "A4")) GTEST_SKIP() << "the queue offers no A4 paper: " << papers;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto jobs = jobs_after(before, 1);
  ASSERT_EQ(jobs.size(), 1u);
  fs::path pdf = keep(jobs[0], "landscape.pdf");
  std::string info = test::run_process({"pdfinfo", pdf.string()}).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex("Page size: +([0-9.]+) x ([0-9.]+)"))) << info;
  EXPECT_NEAR(std::stod(m[1]), 842, 2);
  EXPECT_NEAR(std::stod(m[2]), 595, 2);

  opts_.env["LANG"] = "en_US.UTF-8";
  opts_.unset_env.insert(opts_.unset_env.end(), {"LC_ALL", "LC_MESSAGES"});
  r = run("btnForm;?;btnCancel;btnCancel", {"-interactive", "-pCapture", "report.txt"});
  EXPECT_TRUE(has(shown(r.err, "cbxPaper"), "[US Letter]")) << r.err;
}

// The job's printer dialog starts on the job's own printer and its
// settings: left as it is, the job prints as a run without the dialog does.
TEST_F(JobDialogs, TheJobsPrinterDialogLeftAsItIsPrintsWhatARunWithoutItPrints) {
  for (const std::string queue : {"Capture", "Border"}) {
    SCOPED_TRACE(queue);
    const fs::path plain = printed("", {"-q", "-p" + queue, "report.txt"}, queue + "-plain.pdf");
    size_t before = jobs_so_far();
    auto r = run("?;btnOk", {"-S", "-p" + queue, "report.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(shown(r.err, "cbxPrinter"), "[" + queue + "]")) << r.err;
    auto jobs = jobs_after(before, 1);
    ASSERT_EQ(jobs.size(), 1u) << r.err;
    const fs::path chosen = keep(jobs[0], queue + "-dialog.pdf");
    auto size = [](const fs::path& pdf) { return tp::info_field(tp::run({"pdfinfo", pdf.string()}).out, "Page size"); };
    EXPECT_EQ(size(chosen), size(plain));
    for (int page : {1, 2}) EXPECT_EQ(page_text(chosen, page), page_text(plain, page)) << page;
  }
}

// The job's own printer dialog (/S) offers the "print to file" box.
// Ticked without a file named, the job's open asks for one in the "Print to
// File" dialog: the spooler level writes the job's bytes there, the drawing
// level the document the printer would have got.  Cancelled, nothing is
// printed anywhere and the run says so.
TEST_F(JobDialogs, ThePrintToFileBoxOfThePrinterDialogAsksForTheFile) {
  const std::string report = test::read_file(dir_ / "cwd" / "report.txt");
  // The same job through the dialog, left as it is, to the printer.
  const fs::path plain = printed("btnOk", {"-S", "-pCapture", "report.txt"}, "plain.pdf");
  struct level_case {
    const char* name;
    std::vector<std::string> switches;
  };
  for (const level_case& c : {level_case{"spooler", {"-vlevel=spooler"}}, level_case{"drawn", {}}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.switches;
    args.insert(args.end(), {"-S", "-pCapture", "report.txt"});
    size_t before = jobs_so_far();
    // Typed without its extension: the dialog's default one is added.
    auto r = run("?;cbPrintToFile=1;btnOk;?;fileNameEdit=" + (dir_ / "cwd" / c.name).string() + ";Save", args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(shown(r.err, "cbPrintToFile"), "Print to file [ ]") << r.err;
    EXPECT_TRUE(has(r.err, "GUI: title=Print to File;")) << r.err;
    EXPECT_TRUE(has(shown(r.err, "fileTypeCombo"), "Printer Files (*.prn")) << r.err;
    const fs::path out = dir_ / "cwd" / (std::string(c.name) + ".prn");
    ASSERT_TRUE(fs::exists(out)) << r.err;
    if (c.switches.empty()) {
      for (int page : {1, 2}) EXPECT_EQ(page_text(out, page), page_text(plain, page)) << page;
    } else {
      EXPECT_EQ(test::read_file(out), report);
    }
    EXPECT_TRUE(jobs_after(before, 0).empty());

    before = jobs_so_far();
    r = run("cbPrintToFile=1;btnOk;Cancel", args);
    EXPECT_EQ(r.exit_code, 23) << r.err;
    EXPECT_TRUE(has(r.err, "Cancelled by user")) << r.err;
    EXPECT_TRUE(jobs_after(before, 0).empty());
  }

  // A named output file ticks the box; left ticked the job goes there
  // without a question, unticked to the printer and the name is dropped.
  size_t before = jobs_so_far();
  auto r = run("?;btnOk", {"-vlevel=spooler", "-S", "-pCapture", "-f./named.prn", "report.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(shown(r.err, "cbPrintToFile"), "Print to file [x]") << r.err;
  EXPECT_FALSE(has(r.err, "title=Print to File")) << r.err;
  EXPECT_EQ(test::read_file(dir_ / "cwd" / "named.prn"), report);
  EXPECT_TRUE(jobs_after(before, 0).empty());

  before = jobs_so_far();
  r = run("cbPrintToFile=0;btnOk", {"-vlevel=spooler", "-S", "-pCapture", "-f./other.prn", "report.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "cwd" / "other.prn"));
  auto jobs = jobs_after(before, 1);
  ASSERT_EQ(jobs.size(), 1u) << r.err;
  EXPECT_EQ(jobs[0], report);
}

TEST_F(JobDialogs, ThePdfAndTiffFormsEditTheTargetsOptions) {
  struct Case {
    const char* what;
    const char* script;
    std::vector<std::string> args;
    int exit_code;
    bool written;
  } cases[] = {
      {"ok", "?;edtTitle=Q3;btnOk", {"/FPDF://o.pdf?showdialog?zoom=2", "report.txt"}, 0, true},
      // Cancel in the form is the user's no, not a failed job.
      {"cancel", "btnCancel", {"/FPDF://o.pdf?showdialog?zoom=2", "report.txt"}, 23, false},
      {"quiet", "btnCancel", {"-q", "/FPDF://o.pdf?showdialog", "report.txt"}, 0, true},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "cwd" / "o.pdf");
    auto r = run(c.script, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.err;
    EXPECT_EQ(fs::exists(dir_ / "cwd" / "o.pdf"), c.written) << c.what;
    EXPECT_EQ(has(r.err, "GUI: "), std::string(c.what) == "ok") << c.what << r.err;
    if (std::string(c.what) == "ok") {
      EXPECT_TRUE(has(shown(r.err, "edtFileName"), "/o.pdf")) << r.err;
      // The item the form does not show reaches the job.
      EXPECT_TRUE(has(r.err, "PDF option ignored: unknown key \"zoom\"")) << r.err;
      EXPECT_EQ(tp::info_field(test::run_process({"pdfinfo", (dir_ / "cwd" / "o.pdf").string()}).out, "Title"), "Q3");
    }
  }
  if (!test::have_program("tiffinfo")) GTEST_SKIP() << "tiffinfo is not installed";
  auto tif = run("?;btnOk", {"/FTIF://t.tif?showdialog", "report.txt"});
  ASSERT_EQ(tif.exit_code, 0) << tif.err;
  EXPECT_EQ(shown(tif.err, "cbxCompression"), "none|packbits|group31d|group32d|[group4]|zlib|lzw");
  EXPECT_TRUE(has(test::run_process({"tiffinfo", (dir_ / "cwd" / "t.tif").string()}).out, "CCITT Group 4"));

  auto stays = run("edtDensity=abc;btnOk;?;btnCancel", {"/FTIF://u.tif?showdialog", "report.txt"});
  EXPECT_EQ(shown(stays.err, "lblMessage"), "Density needs to be numeric") << stays.err;
  EXPECT_EQ(stays.exit_code, 23);
  EXPECT_EQ(stays.err.find("User cancelled"), std::string::npos) << stays.err;
  EXPECT_FALSE(fs::exists(dir_ / "cwd" / "u.tif"));
}

// The preview's page picture and menu beyond the geometry fields: the label
// cell printing starts in, the overlay under the page, Test Print, and the
// window kept on the screen.
class PreviewPage : public JobDialogs {
 protected:
  // The page window's size and what a "?" step showed.
  std::pair<int, int> page_of(const std::string& err) {
    std::smatch m;
    std::string s = shown(err, "page");
    if (!std::regex_match(s, m, std::regex("([0-9]+)x([0-9]+)"))) return {0, 0};
    return {std::stoi(m[1]), std::stoi(m[2])};
  }
  double field(const std::string& err, const std::string& name) { return std::atof(shown(err, name).c_str()); }
  // Where each "Line N" of a page starts, in inches from the sheet's corner.
  std::map<int, std::pair<double, double>> lines_on(const fs::path& pdf, int page) {
    const std::string html = test::run_process({"pdftotext", "-bbox", "-f", std::to_string(page), "-l",
                                                std::to_string(page), pdf.string(), "-"})
                                 .out;
    std::map<int, std::pair<double, double>> at;
    std::regex word("xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\"[^>]*>Line</word>\\s*<word[^>]*>([0-9]+)</word>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), word); it != std::sregex_iterator(); ++it)
      at[std::stoi((*it)[3])] = {std::stod((*it)[1]) / 72, std::stod((*it)[2]) / 72};
    return at;
  }
  int pages_of(const fs::path& pdf) {
    std::smatch m;
    const std::string info = test::run_process({"pdfinfo", pdf.string()}).out;
    return std::regex_search(info, m, std::regex("Pages: +([0-9]+)")) ? std::stoi(m[1]) : 0;
  }
};

TEST_F(PreviewPage, StartLabelsHerePrintsFromTheCellChosen) {
  // Labels two inches wide and one inch high.
  const std::string grid = "edtColumnOffset=2;edtRowOffset=1;";
  auto r = run(grid + "?;btnCancel", {"-preview", "-pCapture", "report.txt"});
  auto [w, h] = page_of(r.err);
  ASSERT_GT(w, 0) << r.err;
  // The capture queue prints to the sheet's edges: the right edge is its width.
  const double left = field(r.err, "edtLeft"), top = field(r.err, "edtTop"), zoom = w / field(r.err, "edtRight");
  ASSERT_EQ(left, 0) << r.err;
  // The middle of the cell in column 2, row 3.
  const double cx = left + 2 * 1.5, cy = top + 2.5;
  const std::string pick = "menu=page," + std::to_string(int(cx * zoom)) + "," + std::to_string(int(cy * zoom)) +
                           ",Start labels here;";
  fs::path pdf = printed(grid + pick + "btnPrint", {"-preview", "-pCapture", "report.txt"}, "labels.pdf");
  auto at = lines_on(pdf, 1);
  ASSERT_TRUE(at.count(101)) << page_text(pdf, 1);
  EXPECT_NEAR(at[101].first, left + 2, 0.1);
  EXPECT_NEAR(at[101].second, top + 2, 0.15);
  // The cells before it stay empty; the next label is the one below.
  for (const auto& [line, xy] : at) {
    EXPECT_GT(xy.first, left + 2 - 0.1) << "Line " << line;
    if (xy.first < left + 4 - 0.1) {
      EXPECT_GT(xy.second, top + 2 - 0.15) << "Line " << line;
    }
  }
  int next_cell = 0;
  for (const auto& [line, xy] : at)
    if (!next_cell && std::abs(xy.second - (top + 3)) < 0.15 && std::abs(xy.first - (left + 2)) < 0.1) next_cell = line;
  EXPECT_GT(next_cell, 101) << "no label below the first";

  // Without a label grid the entry is off and printing starts at the top.
  fs::path plain = printed("menu=page,50,50,Start labels here;btnPrint", {"-preview", "-pCapture", "report.txt"},
                           "plain.pdf");
  auto top_of = lines_on(plain, 1);
  ASSERT_TRUE(top_of.count(101));
  EXPECT_NEAR(top_of[101].second, top, 0.15);
}

// A whole-sheet blue picture as the overlay (a 24-bit BMP, bottom-up).
void write_blue_bmp(const fs::path& file) {
  const int w = 40, h = 20, row = w * 3, size = 54 + row * h;
  std::string b(size_t(size), '\0');
  auto put = [&b](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
  };
  b[0] = 'B';
  b[1] = 'M';
  put(2, uint32_t(size), 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, uint32_t(w), 4);
  put(22, uint32_t(h), 4);
  put(26, 1, 2);
  put(28, 24, 2);
  for (size_t i = 54; i + 2 < b.size(); i += 3) b[i] = char(0xFF);  // blue, green and red 0
  test::write_file(file, b);
}

TEST_F(PreviewPage, ThePictureShowsTheOverlayUnderThePage) {
  write_blue_bmp(dir_ / "cwd" / "blue.bmp");
  auto blue_share = [](const tp::image& im) {
    int blue = 0;
    for (int y = im.height / 2; y < im.height * 3 / 4; ++y)
      for (int x = im.width / 4; x < im.width / 2; ++x) {
        auto p = im.at(x, y);
        blue += p.b > 200 && p.r < 60 && p.g < 60;
      }
    return double(blue) / ((im.height / 4) * (im.width / 4));
  };
  const fs::path with = dir_ / "with.ppm", without = dir_ / "without.ppm";
  auto r = run("@" + with.string() + ";btnCancel", {"-preview", "/OVERLAY=blue.bmp", "-pCapture", "report.txt"});
  EXPECT_EQ(r.exit_code, 23) << r.err;
  run("@" + without.string() + ";btnCancel", {"-preview", "-pCapture", "report.txt"});
  tp::image a = tp::read_ppm(test::read_file(with)), b = tp::read_ppm(test::read_file(without));
  ASSERT_GT(a.width, 0);
  ASSERT_GT(b.width, 0);
  // The dialog's picture: the page takes its left part.
  EXPECT_GT(blue_share(a), 0.5) << r.err;
  EXPECT_LT(blue_share(b), 0.01);
  // The red frame of the printed area is still drawn over it.
  EXPECT_FALSE(tp::box_where(0, 0, a.width, a.height, [&a](int x, int y) {
                 auto p = a.at(x, y);
                 return p.r > 200 && p.g < 60 && p.b < 60;
               }).empty());
  // Printing after the preview still carries the overlay once per page.
  fs::path pdf = printed("btnPrint", {"-preview", "/OVERLAY=blue.bmp", "-pCapture", "report.txt"}, "over.pdf");
  tp::image page = tp::render(pdf, 1, 36);
  auto corner = page.at(page.width - 3, page.height - 3);
  EXPECT_TRUE(corner.b > 200 && corner.r < 60) << corner.r << "," << corner.g << "," << corner.b;
}

TEST_F(PreviewPage, TestPrintPrintsPageOneAsItsOwnJob) {
  fs::path plain = printed("", {"-q", "-pCapture", "report.txt"}, "plain.pdf");
  struct Case {
    const char* script;
    int exit_code;
    size_t jobs;
  } cases[] = {{"btnTestPrint;btnCancel", 23, 1}, {"edtLines=20;btnTestPrint;btnPrint", 0, 2}};
  for (const auto& c : cases) {
    const size_t before = jobs_so_far();
    auto r = run(c.script, {"-preview", "-pCapture", "report.txt"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script << "\n" << r.err;
    auto jobs = jobs_after(before, c.jobs);
    ASSERT_EQ(jobs.size(), c.jobs) << c.script << "\n" << r.err;
    fs::path test_page = keep(jobs[0], "test.pdf");
    EXPECT_EQ(pages_of(test_page), 1) << c.script;
    const std::string first = page_text(test_page, 1);
    EXPECT_TRUE(has(first, "Line 101 ")) << first;
    if (c.jobs == 1) {
      EXPECT_EQ(first, page_text(plain, 1));
      continue;
    }
    // With the changed settings: twenty lines; then the whole job follows.
    EXPECT_EQ(count_of(first, " of the quarterly report"), 20) << first;
    fs::path job = keep(jobs[1], "job.pdf");
    EXPECT_EQ(page_text(job, 1), first);
    EXPECT_EQ(pages_of(job), 4);
    EXPECT_TRUE(has(page_text(job, 4), "Line 180 "));
  }
}

TEST_F(PreviewPage, AStoredPlacementOffTheScreenComesBackOntoIt) {
  struct Case {
    int x, y;
  } cases[] = {{9000, 9000}, {-5000, -3000}, {20, 30}};
  for (const auto& c : cases) {
    test::write_file(dir_ / "cwd" / "pv.profile", "[Tessara]\npreview-org_x=" + std::to_string(c.x) +
                                                      "\npreview-org_y=" + std::to_string(c.y) +
                                                      "\npreview-size_x=950\npreview-size_y=700\n");
    auto r = run("?;btnCancel", {"-profile=./pv.profile", "-preview", "-pCapture", "report.txt"});
    std::smatch at, screen;
    const std::string where = shown(r.err, "at"), size = shown(r.err, "screen");
    ASSERT_TRUE(std::regex_match(where, at, std::regex("(-?[0-9]+),(-?[0-9]+),([0-9]+),([0-9]+)"))) << r.err;
    ASSERT_TRUE(std::regex_match(size, screen, std::regex("([0-9]+)x([0-9]+)"))) << r.err;
    const int x = std::stoi(at[1]), y = std::stoi(at[2]), w = std::stoi(at[3]), h = std::stoi(at[4]);
    EXPECT_GE(w, 950) << r.err;
    EXPECT_GE(x, 0) << c.x;
    EXPECT_GE(y, 0) << c.y;
    EXPECT_LE(x + w, std::stoi(screen[1])) << c.x;
    EXPECT_LE(y + h, std::stoi(screen[2])) << c.y;
    if (c.x == 20) {
      // On the screen already: where it was put.
      EXPECT_NEAR(x, 20, 2);
      EXPECT_NEAR(y, 30, 2);
    }
  }
}

}  // namespace
}  // namespace tessara::job
