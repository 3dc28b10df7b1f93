// The dialogs of the engine's start-up and runs, on a private virtual display
// and driven through their own controls by TESSARA_GUI_SCRIPT: the open
// dialog of /ASKFORFILES, the Save dialog of an output without a name, the
// printer dialog of a by-file-type run, and the fax form behind the
// interactive dialog's "Setup...".  Without a display each is skipped with
// its log line; under -q nothing is shown or said.
#include <gtest/gtest.h>

#include "platform/spool/cups_printer.h"
#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/cups_suite.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class StartupDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(bin_dir() / "libtessara_gui.so")) GTEST_SKIP() << "built without the dialog module (Qt 6)";
    if (display_.name().empty()) GTEST_SKIP() << display_.why();
    box.write_settings("[General]\ndebug=1\n");
    write_file(box.work() / "a.txt", "chosen input\n");
  }
  ProcessResult run(const std::string& script, const std::vector<std::string>& args, bool display = true) {
    ProcessOptions o = box.options();
    if (display) o.env["DISPLAY"] = display_.name();
    o.env["TESSARA_GUI_SCRIPT"] = script;
    o.unset_env.push_back("QT_QPA_PLATFORM");
    o.timeout_ms = 60000;
    return run_tessara(args, o);
  }
  EngineSandbox box;
  VirtualDisplay display_;
};

TEST_F(StartupDialogs, TheOpenDialogChoosesTheInputs) {
  auto r = run("?;fileNameEdit=a.txt;Open", {"-vlevel=raw", "-f./out.prn", "/ASKFORFILES"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "GUI: title=Open")) << r.err;
  EXPECT_EQ(read_file(box.work() / "out.prn"), "chosen input\n");

  r = run("Cancel", {"-vlevel=raw", "-f./none.prn", "/ASKFORFILES"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(has(r.err, "User cancelled OpenFile dialog")) << r.err;
  EXPECT_FALSE(fs::exists(box.work() / "none.prn"));

  // No display: skipped with its line; quiet: not a word.
  r = run("", {"-vlevel=raw", "-f./none.prn", "/ASKFORFILES"}, false);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(has(r.err, "Input file dialog skipped: no display")) << r.err;
  r = run("Cancel", {"-q", "-vlevel=raw", "-f./none.prn", "/ASKFORFILES"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_FALSE(has(r.err, "dialog")) << r.err;
}

TEST_F(StartupDialogs, TheSaveDialogNamesAnOutputThatNothingNamed) {
  if (!have_program("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  box.write_settings("[General]\ndebug=1\ndefaultoutputdir=" + box.work().string() + "\n");
  auto text = [](const fs::path& pdf) { return run_process({"pdftotext", pdf.string(), "-"}).out; };
  // The name typed without its extension gets the output's.
  const std::string chosen = (box.work() / "chosen").string();
  auto r = run("?;fileNameEdit=" + chosen + ";Save", {"-fPDF://", "a.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "GUI: title=Save output for " + (box.work() / "a.txt").string())) << r.err;
  EXPECT_TRUE(has(r.err, "fileNameEdit=a.pdf")) << r.err;
  EXPECT_TRUE(has(text(chosen + ".pdf"), "chosen input")) << r.err;

  // Cancelled: the run ends with 1 and nothing is printed anywhere else.
  r = run("Cancel", {"-fPDF://", "a.txt"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(has(r.err, "User cancelled during \"Get Print-to Name\"")) << r.err;
  EXPECT_FALSE(fs::exists(box.work() / "a.pdf"));

  // No display: the name made from the input stands.
  r = run("", {"-fPDF://", "a.txt"}, false);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Save dialog skipped: no display")) << r.err;
  EXPECT_TRUE(has(text(box.work() / "a.pdf"), "chosen input"));
}

TEST_F(StartupDialogs, TheFaxFormOpensFromTheInteractiveDialog) {
  // The number typed into the fax form shows in the interactive dialog.
  auto r = run("rgSelect=Fax;btnForm;?;edtFaxNumber=5551234;btnSend;?;btnCancel", {"/INTERACTIVE", "a.txt"});
  EXPECT_EQ(r.exit_code, 23) << r.err;
  EXPECT_TRUE(has(r.err, "title=Fax via")) << r.err;
  EXPECT_TRUE(has(r.err, "edtEmailFax=5551234")) << r.err;
  EXPECT_FALSE(has(r.err, "Fax dialog skipped")) << r.err;
}

// ---- the printer dialog, with a private CUPS server ----

class StartupPrinterDialog : public EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Office", "Label-1"}); }
  void SetUp() override {
    EngineOnCupsQueues::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists(bin_dir() / "libtessara_gui.so")) GTEST_SKIP() << "built without the dialog module (Qt 6)";
    if (display_.name().empty()) GTEST_SKIP() << display_.why();
    write_file(dir_ / "home/.config/tessara/bytype.profile", "[Profile]\ntype=6\n");
    write_file(dir_ / "cwd" / "b.txt", "by file type\n");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    opts_.env["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
  }
  ProcessResult run(const std::string& script, bool display = true) {
    ProcessOptions o = opts_;
    if (display) o.env["DISPLAY"] = display_.name();
    o.env["TESSARA_GUI_SCRIPT"] = script;
    o.unset_env.push_back("QT_QPA_PLATFORM");
    return run_tessara({"-profile=bytype", "/S", "b.txt"}, o);
  }
  VirtualDisplay display_;
};

TEST_F(StartupPrinterDialog, ChoosesThePrinterOfAByFileTypeRun) {
  const std::string title = (dir_ / "cwd" / "b.txt").string();
  auto r = run("cbxPrinter=Label-1;btnOk");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto job = spool::last_job_titled("Label-1", "b.txt");
  if (!job) job = spool::last_job_titled("Label-1", title);
  EXPECT_TRUE(job.has_value()) << r.err;

  r = run("btnCancel");
  EXPECT_EQ(r.exit_code, 23) << r.err;
  EXPECT_TRUE(has(r.err, "Cancelled by user")) << r.err;

  r = run("", false);
  EXPECT_TRUE(has(r.err, "Printer dialog skipped: no display")) << r.err;
}

}  // namespace
}  // namespace tessara::test
