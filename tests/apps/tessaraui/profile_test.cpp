// tessaraui's profile editor and profile list on a private virtual display,
// driven through their controls by TESSARA_GUI_SCRIPT; what they store is
// read back from the profile files.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/apps/tessaraui/ui_test_support.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace tessara::ui {
namespace {

namespace fs = std::filesystem;
using testing::contains;
using testing::ini_value;
using testing::UiInstall;

class UiProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display_.name().empty()) GTEST_SKIP() << display_.why();
  }
  test::ProcessResult run(const std::string& script) { return ui_.run_script(display_.name(), script); }
  fs::path profile(const std::string& name, const std::string& text) {
    const fs::path file = ui_.config() / (name + ".profile");
    test::write_file(file, text);
    return file;
  }
  // Opens the properties of one listed profile, runs `steps`, closes the list.
  std::string edit(const std::string& name, const std::string& steps) {
    return "mnuSetupProfiles;lbxProfiles=" + name + ";btnProperties;" + steps + ";bntOk;mnuExit";
  }
  test::VirtualDisplay display_;
  UiInstall ui_;
};

TEST_F(UiProfiles, EditorStoresTargetFolderAndPdfOptions) {
  const fs::path file = profile("first", "[Profile]\ntype=0\noutputdir=\n");
  // Type 0 opens as "Printer" and is stored as 1; an empty folder stays empty.
  auto r = run(edit("first", "?;btnOk"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "title=Profile properties for: first")) << r.err;
  EXPECT_TRUE(contains(r.err, "rgType=[Printer]|File|")) << r.err;
  EXPECT_EQ(ini_value(file, "Profile", "type"), "1");
  EXPECT_EQ(ini_value(file, "Profile", "outputdir"), "");
  EXPECT_EQ(ini_value(file, "Print", "default-printer"), "1");

  // A folder gains its delimiter; "Post View" is subtype 3; the message's
  // lines are kept with "|"; the format flag round-trips.
  r = run(edit("first", "edtOutputDir=/out;rgType=Generate PDF;pcProfile=Tessara;rgSubType=Post View;cbIBMFBA=1;"
                        "memEmailNotes=one\\ntwo\\nthree;btnOk"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ini_value(file, "Profile", "type"), "5");
  EXPECT_EQ(ini_value(file, "Profile", "subtype"), "3");
  EXPECT_EQ(ini_value(file, "Profile", "outputdir"), "/out/");
  EXPECT_EQ(ini_value(file, "Profile", "format"), "IBMFBA");
  EXPECT_EQ(ini_value(file, "Email", "notes"), "one|two|three");

  // Read back: the dialog opens on what was stored.
  r = run(edit("first", "?;pcProfile=General;?;pcProfile=Tessara;?;btnCancel"));
  EXPECT_TRUE(contains(r.err, "rgType=Printer|File|Fax|Email|[Generate PDF]|")) << r.err;
  EXPECT_TRUE(contains(r.err, "rgSubType=None|Email|[Post View]")) << r.err;
  EXPECT_TRUE(contains(r.err, "edtOutputDir=/out/")) << r.err;
  EXPECT_TRUE(contains(r.err, "cbIBMFBA=File is IBMFBA [x]")) << r.err;
}

TEST_F(UiProfiles, AWrongPortKeepsTheDialogAndTheFile) {
  const fs::path file = profile("mail", "[Profile]\ntype=3\n[Email]\ntype=SMTP\nserver=mail.example\nport=2525\n");
  const std::string before = test::read_file(file);
  auto r = run(edit("mail", "pcProfile=Email Setup;edtServer=other.example;edtPort=abc;btnOk;?;OK;?;btnCancel"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "text=Port must be a whole number")) << r.err;
  // After the message the editor is still there, with what was typed.
  const auto after_message = r.err.find("text=Port must be a whole number");
  ASSERT_NE(after_message, std::string::npos);
  const std::string rest = r.err.substr(after_message);
  EXPECT_TRUE(contains(rest, "title=Profile properties for: mail")) << r.err;
  EXPECT_TRUE(contains(rest, "edtPort=abc")) << r.err;
  EXPECT_EQ(test::read_file(file), before);

  // A right port is stored, the password masked on screen and scrambled on disk.
  r = run(edit("mail", "pcProfile=Email Setup;?;edtPort=587;edtPassword=s3cret;cbSSL=1;btnOk"));
  EXPECT_TRUE(contains(r.err, "edtPassword=masked")) << r.err;
  EXPECT_TRUE(contains(r.err, "cbSSL=SSL/TLS [ ]")) << r.err;  // TLS offered for SMTP
  EXPECT_EQ(ini_value(file, "Email", "port"), "587");
  EXPECT_EQ(ini_value(file, "Email", "server"), "mail.example");
  EXPECT_EQ(ini_value(file, "Email", "ssl"), "1");
  EXPECT_FALSE(contains(test::read_file(file), "s3cret"));
  r = run(edit("mail", "edtPort=;btnOk"));
  EXPECT_EQ(ini_value(file, "Email", "port"), "25");  // empty is the default port
}

TEST_F(UiProfiles, MethodListsKeepEachMethodsFields) {
  ui_.settings("[Fax32]\nfrom=Office\nfromnumber=555\n[FaxMapi]\nfrom=Gateway\nprofile=gw\n");
  const fs::path file = profile("fax", "[Profile]\ntype=4\n");
  // Ticking one method unticks the other; the fields follow the shown one.
  auto r = run(edit("fax", "pcProfile=Fax Setup;clbxFaxType=Fax32;?;clbxFaxType=Mapi;?;btnOk"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "edtFaxedBy=Office")) << r.err;
  EXPECT_TRUE(contains(r.err, "edtFaxedBy=Gateway")) << r.err;
  EXPECT_TRUE(contains(r.err, "edtFaxProfile=gw")) << r.err;
  // Nothing ticked: the stored type stays as it was (none).
  EXPECT_EQ(ini_value(file, "Fax", "type"), "");
}

TEST_F(UiProfiles, ListAddsChecksNamesAndRemoves) {
  auto r = run("mnuSetupProfiles;btnAdd;edtInput=a&b;OK;?;OK;btnAdd;edtInput=new one;OK;?;btnOk;?;"
               "btnRemove;Yes;?;bntOk;mnuExit");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "text=Invalid character in profile name [@\\$?*%/&#]")) << r.err;
  EXPECT_FALSE(fs::exists(ui_.config() / "a&b.profile"));
  // A new profile opens its properties at once, and is listed by name.
  EXPECT_TRUE(contains(r.err, "title=Profile properties for: new one")) << r.err;
  EXPECT_TRUE(contains(r.err, "lbxProfiles=[new one]")) << r.err;
  EXPECT_FALSE(fs::exists(ui_.config() / "new one.profile"));  // removed again
  EXPECT_TRUE(contains(r.err, "lbxProfiles=;")) << r.err;

  // An existing name is reported with its place.
  profile("taken", "[Profile]\ntype=1\n");
  r = run("mnuSetupProfiles;btnAdd;edtInput=taken;OK;?;OK;bntOk;mnuExit");
  EXPECT_TRUE(contains(r.err, "text=A profile by that name already exists at " +
                                  (ui_.config() / "taken.profile").string()))
      << r.err;
}

TEST_F(UiProfiles, CurrentSettingsHideTargetAndWriteNoProfile) {
  auto r = run("mnuEditSettings;?;edtOutputDir=/tmp/x;btnOk;mnuExit");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "title=Properties for current settings")) << r.err;
  EXPECT_FALSE(contains(r.err, "rgType=")) << r.err;  // the "Target" page is not there
  for (const auto& entry : fs::directory_iterator(ui_.config()))
    EXPECT_NE(entry.path().extension(), ".profile") << entry.path();
}

// The about box's lines: builds read from the program files themselves.
TEST_F(UiProfiles, AboutBoxListsBuildsAndLogging) {
  // A program file without version information, and one that is missing.
  test::write_file(ui_.bin() / "ztlpd", "#!/bin/sh\nexit 0\n");
  const std::string log = (ui_.root() / "tessara.log").string();
  ui_.settings("logsvc=" + log + "\n[Externals]\nobjlpd=/elsewhere/ztlpd.exe\nobjlisten=ztlisten\n");
  auto r = run("mnuAbout;?;btnOK;mnuExit");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "title=About")) << r.err;
  EXPECT_TRUE(contains(r.err, "lblVersion=Version 3")) << r.err;
  EXPECT_TRUE(contains(r.err, "|ZtLpd build not found|")) << r.err;
  EXPECT_TRUE(contains(r.err, "|ZtListen build not found|")) << r.err;
  EXPECT_TRUE(contains(r.err, "|Logging turned on|")) << r.err;
  EXPECT_FALSE(contains(r.err, "Service messages to")) << r.err;  // logsvc is logname
  EXPECT_TRUE(contains(r.err, "|Saving settings for current user only.|")) << r.err;
  // This program carries its build; it is not "not found".
  const auto at = r.err.find("|Tessara user interface build ");
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string build = r.err.substr(at + 30, r.err.find('|', at + 1) - at - 30);
  EXPECT_FALSE(build.empty());
  EXPECT_NE(build, "not found");

  // A service log of its own is named.
  ui_.settings("logsvc=" + (ui_.root() / "svc.log").string() + "\n");
  r = run("mnuAbout;?;btnOK;mnuExit");
  EXPECT_TRUE(contains(r.err, "|Service messages to " + (ui_.root() / "svc.log").string() + "|")) << r.err;

  // The job file named is the one a run writes.
  test::write_file(ui_.root() / "a.txt", "a\n");
  r = run("cbxFileName=" + (ui_.root() / "a.txt").string() + ";btnPrint;mnuAbout;?;btnOK;mnuExit");
  const fs::path job = ui_.out() / "ztui.job.profile";
  EXPECT_TRUE(fs::exists(job));
  EXPECT_TRUE(contains(r.err, "|Temporary job file: " + job.string() + "|")) << r.err;
}

}  // namespace
}  // namespace tessara::ui
