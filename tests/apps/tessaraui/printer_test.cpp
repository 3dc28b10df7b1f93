// The printer dialog of the configuration program on a private cupsd: the
// choice made there goes into the current settings and reaches the engine
// in the job profile; Cancel before a print prints nothing.
#include <gtest/gtest.h>

#include "engine/shell/ini_file.h"
#include "tests/apps/tessaraui/ui_test_support.h"
#include "tests/support/cups_suite.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace tessara::ui {
namespace {

namespace fs = std::filesystem;
using testing::contains;
using testing::UiInstall;

class UiPrinter : public test::WithCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Capture", "Office"}); }
  void SetUp() override {
    WithCupsQueues::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists(test::bin_dir() / "libtessara_gui.so")) GTEST_SKIP() << "built without the dialog module (Qt 6)";
    if (display_.name().empty()) GTEST_SKIP() << display_.why();
    fs::create_symlink(test::bin_dir() / "libtessara_gui.so", ui_.bin() / "libtessara_gui.so");
    ui_.env = server_->env();
  }
  test::VirtualDisplay display_;
  UiInstall ui_;
};

TEST_F(UiPrinter, TheChosenPrinterGoesWithTheNextRun) {
  const std::string a = (ui_.root() / "a.txt").string();
  test::write_file(a, "a\n");
  auto r = ui_.run({}, display_.name(),
                   "mnuPrinterSetup;?;cbxPrinter=Office;rgOrientation=Landscape;btnOk;cbxFileName=" + a +
                       ";btnPrint;mnuPrint;?;btnCancel;mnuExit");
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "GUI: no control")) << r.err;
  std::vector<std::string> seen;
  for (std::size_t at = r.err.find("GUI: title="); at != std::string::npos; at = r.err.find("GUI: title=", at + 1))
    seen.push_back(r.err.substr(at, r.err.find('\n', at) - at));
  ASSERT_EQ(seen.size(), 2u) << r.err;
  EXPECT_TRUE(contains(seen[0], "title=Print Setup")) << seen[0];
  EXPECT_TRUE(contains(seen[0], "Capture") && contains(seen[0], "Office")) << seen[0];
  EXPECT_TRUE(contains(seen[1], "title=Print Setup")) << seen[1];
  // One run: the tool-bar Print after the choice; Cancel ended the menu's.
  ASSERT_EQ(ui_.engine_runs().size(), 1u) << r.err;
  const shell::IniFile job = shell::IniFile::load(ui_.out().string() + "/ztui.job.profile");
  EXPECT_EQ(job.value("Print", "print-name"), "Office");
  EXPECT_EQ(job.value("Profile", "psorientation"), "2");
}

// The spooler printer of a profile is one of the CUPS destinations,
// "Default", or empty (the profile's own printer).
TEST_F(UiPrinter, SpoolerPrinterComesFromCups) {
  const fs::path file = ui_.config() / "spool.profile";
  test::write_file(file, "[Profile]\ntype=1\n[Print]\nprint-level=Spooler\n");
  const std::string open = "mnuSetupProfiles;lbxProfiles=spool;btnProperties;pcProfile=Tessara;btnSetupLevel;?;";
  auto r = ui_.run({}, display_.name(), open + "lbxPrinters=Office;btnOk;btnOk;bntOk;mnuExit");
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_FALSE(contains(r.err, "GUI: no")) << r.err;
  EXPECT_TRUE(contains(r.err, "title=Select printer for spooler; lblExplain=Leave blank")) << r.err;
  EXPECT_TRUE(contains(r.err, "lbxPrinters=Default|Capture|Office; edtPrinter=;")) << r.err;
  EXPECT_EQ(shell::IniFile::load(file.string()).value("Print", "spooler-setup"), "Office");

  // Opened again on the stored one; an empty edit stores an empty name.
  r = ui_.run({}, display_.name(), open + "edtPrinter=;btnOk;btnOk;bntOk;mnuExit");
  EXPECT_TRUE(contains(r.err, "lbxPrinters=Default|Capture|[Office]; edtPrinter=Office;")) << r.err;
  EXPECT_EQ(shell::IniFile::load(file.string()).value("Print", "spooler-setup").value_or(""), "");
}

}  // namespace
}  // namespace tessara::ui
