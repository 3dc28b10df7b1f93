// tessaraui's services list, service editor and queue editor on a private
// virtual display and a private cupsd, driven through their controls by
// TESSARA_GUI_SCRIPT; what they store is read back from the services file,
// and systemctl is a stub that records its calls.
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "engine/shell/ini_file.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "tests/apps/tessaraui/ui_test_support.h"
#include "tests/support/cups_suite.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace tessara::ui {
namespace {

namespace fs = std::filesystem;
using testing::contains;
using testing::UiInstall;

// Two services and two queues: the LPD service serves both queues, Main
// printing to a printer that CUPS no longer has.
constexpr const char* kServices =
    "[General]\nLpd1=\nListen1=Raw listener\n"
    "[Lpd1]\nType=2\nPort=515\nQueues=Main,Office\nDefaultQueue=Office\n"
    "[Listen1]\nType=1\nPort=9100\n"
    "[Queues]\n_Main=\n_Office=\n"
    "[_Main]\nPrinter=Gone\nOwner=ann\nProfile=\nTempDir=\n"
    "[_Office]\nPrinter=Office\n";

class UiServices : public test::WithCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Capture", "Office"}); }
  void SetUp() override {
    WithCupsQueues::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (display_.name().empty()) GTEST_SKIP() << display_.why();
    ui_.env = server_->env();
    // systemctl: each call's arguments on a line of systemctl.calls; a unit
    // is installed while units/ holds its file, and runs while it holds
    // the file + ".active".
    fs::create_directories(ui_.root() / "stub");
    fs::create_directories(units());
    const std::string dir = "'" + units().string() + "'/";
    test::write_file(ui_.root() / "stub" / "systemctl",
                     "#!/bin/sh\necho \"$*\" >> '" + calls().string() + "'\n"
                     "for a in \"$@\"; do case \"$a\" in tessara-*) unit=\"$a\";; esac; done\n"
                     "[ -n \"$unit\" ] && [ -e " + dir + "\"$unit\" ] || exit 1\n"
                     "case \"$1\" in\n"
                     "  is-enabled) echo enabled;;\n"
                     "  is-active) [ -e " + dir + "\"$unit.active\" ] || exit 3;;\n"
                     "  stop) rm -f " + dir + "\"$unit.active\";;\n"
                     "  start) touch " + dir + "\"$unit.active\";;\n"
                     "esac\nexit 0\n");
    fs::permissions(ui_.root() / "stub" / "systemctl", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    ui_.env["PATH"] = (ui_.root() / "stub").string() + ":" + (path ? path : "/usr/bin:/bin");
    test::write_file(services(), kServices);
    test::write_file(ui_.config() / "alpha.profile", "[Profile]\ntype=1\n");
    test::write_file(ui_.config() / "beta.profile", "[Profile]\ntype=1\n");
  }
  test::ProcessResult run(const std::string& script) { return ui_.run_script(display_.name(), script); }
  // Opens the services list, runs `steps`, closes the list and the program.
  test::ProcessResult list(const std::string& steps) { return run("mnuSetupServices;" + steps + ";btnClose;mnuExit"); }
  std::string value(const std::string& section, const std::string& key) const {
    const auto v = shell::IniFile::load(services().string()).value(section, key);
    return v ? *v : "<none>";
  }
  // Marks the service's unit as installed (and running) for the stub.
  void installed(const std::string& name, bool running) {
    test::write_file(units() / ("tessara-" + name + ".service"), "");
    if (running) test::write_file(units() / ("tessara-" + name + ".service.active"), "");
  }
  fs::path services() const { return ui_.config() / "ztservices.ini"; }
  fs::path units() const { return ui_.root() / "units"; }
  fs::path calls() const { return ui_.root() / "systemctl.calls"; }

  test::VirtualDisplay display_;
  UiInstall ui_;
};

// How often the part stands in the text.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The text of the "?" report that follows the first occurrence of `mark`.
std::string after(const std::string& err, const std::string& mark) {
  const auto at = err.find(mark);
  return at == std::string::npos ? std::string() : err.substr(at);
}

TEST_F(UiServices, QueueEditorPrinterTempDirAndSingleProfile) {
  // Main's printer is gone: nothing selected, and OK stores the default.
  auto r = list("lbxServices=Lpd1;btnProperties;pcService=Options;clbxProfiles=Main;btnQueueProperties;"
                "pcQueue=Action to take;?;pcQueue=Options;edtTempDir=/spool;tick=clbxProfiles,alpha;tick=clbxProfiles,beta;?;btnOk;btnCancel");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string queue = after(r.err, "title=Queue properties for: Main");
  EXPECT_TRUE(contains(queue, "lbxPrinters=Default|Capture|Office;")) << r.err;
  // The second tick took the first one's place.
  EXPECT_TRUE(contains(after(queue.substr(1), "title=Queue properties"), "edtOwners=ann; clbxProfiles=alpha|[beta] [x];"))
      << r.err;
  EXPECT_EQ(value("_Main", "Printer"), "");
  EXPECT_EQ(value("_Main", "TempDir"), "/spool/");
  EXPECT_EQ(value("_Main", "Profile"), "beta");
  EXPECT_EQ(value("_Main", "Owner"), "ann");
  // Cancelling the service editor stored nothing of the service.
  EXPECT_EQ(value("Lpd1", "Queues"), "Main,Office");

  // An installed printer is selected; capturing to a file turns the printer
  // and program off but keeps them; Cancel writes nothing.
  const std::string before = test::read_file(services());
  r = list("lbxServices=Lpd1;btnProperties;pcService=Options;clbxProfiles=Office;btnQueueProperties;"
           "pcQueue=Action to take;?;cbDataToFile=1;?;btnCancel;btnCancel");
  const std::string office = after(r.err, "title=Queue properties for: Office");
  EXPECT_TRUE(contains(office, "lbxPrinters=Default|Capture|[Office]")) << r.err;
  EXPECT_TRUE(contains(after(office.substr(1), "title=Queue properties"), "lbxPrinters=Default|Capture|[Office] (off)"))
      << r.err;
  EXPECT_EQ(test::read_file(services()), before);
}

TEST_F(UiServices, NewServicePortsAreCheckedBeforeAnythingIsStored) {
  // The port follows the type; 0, 65536 and "abc" keep the dialog open
  // with the allowed range; Cancel takes the new name away again.
  auto r = list("btnAdd;edtInput=New1;OK;rgSvcType=Listen;pcService=Options;?;pcService=General;rgSvcType=LPD;"
                "pcService=Options;?;pcService=General;rgSvcType=Listen;pcService=Options;"
                "edtDirectory=0;btnOk;?;OK;edtDirectory=65536;btnOk;?;OK;edtDirectory=abc;btnOk;?;OK;btnCancel;?");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "title=Service properties for: New1")) << r.err;
  const std::string listen = after(r.err, "edtDirectory=");
  EXPECT_TRUE(listen.starts_with("edtDirectory=9100")) << r.err;
  EXPECT_TRUE(after(listen.substr(1), "edtDirectory=").starts_with("edtDirectory=515")) << r.err;
  EXPECT_EQ(count(r.err, "text=The port must be a whole number from 1 to 65535"), 3u) << r.err;
  EXPECT_TRUE(contains(r.err, "lbxServices=Listen1|Lpd1; ")) << r.err;
  EXPECT_FALSE(contains(test::read_file(services()), "New1")) << test::read_file(services());

  // 1 and 65535 pass: stored, and shown again on opening.
  r = list("btnAdd;edtInput=New2;OK;rgSvcType=Listen;edtDirectory=1;btnOk;?;No;btnProperties;pcService=Options;?;"
           "edtDirectory=65535;btnOk");
  EXPECT_TRUE(contains(r.err, "text=Would you like to create a desktop shortcut for this service?")) << r.err;
  EXPECT_TRUE(contains(after(r.err, "title=Service properties for: New2"), "edtDirectory=1")) << r.err;
  EXPECT_EQ(value("New2", "Port"), "65535");
  EXPECT_EQ(value("New2", "Type"), "1");
  EXPECT_EQ(value("General", "New2"), "New2");  // the display name defaults to the name
}

TEST_F(UiServices, FtpServiceFieldsPasswordAndIndex) {
  const fs::path work = ui_.root() / "work";
  // The despooler keeps its index in the service's state folder; a file of
  // that name in the work folder is a received job's output.
  const fs::path states = ui_.root() / "home" / ".local" / "state" / "tessara";
  fs::create_directories(work);
  fs::create_directories(states / "Ftp1");
  fs::create_directories(states / "Other");
  test::write_file(states / "Ftp1" / "Ftp1.idx", "old.txt|Printed\n");
  test::write_file(states / "Other" / "Other.idx", "keep\n");
  test::write_file(work / "Ftp1.idx", "a job's output\n");
  test::write_file(services(), "[General]\nFtp1=\n[Ftp1]\nType=3\nWorkDirectory=" + work.string() +
                                   "/\nFtpHost=ftp.example\nFtpInterval=60\n");
  // A poll interval that is no number keeps the dialog and the file; an
  // empty port stores 21; the password is masked and stored scrambled.
  const std::string before = test::read_file(services());
  auto r = list("lbxServices=Ftp1;btnProperties;pcService=FTP Host;edtFtpInterval=soon;edtFtpPort=;btnOk;?;OK;?;"
                "btnClearFtpIndex;edtFtpInterval=30;edtFtpPassword=s3cret;edtFtpDirectory=/in,\"/more in\";btnOk");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "text=The poll time interval must be a whole number of seconds")) << r.err;
  EXPECT_TRUE(contains(after(r.err, "text=The poll time interval"), "edtFtpInterval=soon")) << r.err;
  EXPECT_TRUE(contains(r.err, "edtFtpPassword=masked")) << r.err;
  EXPECT_NE(test::read_file(services()), before);
  EXPECT_EQ(value("Ftp1", "Port"), "21");
  EXPECT_EQ(value("Ftp1", "FtpInterval"), "30");
  EXPECT_EQ(value("Ftp1", "Directory"), "/in,\"/more in\"");
  EXPECT_FALSE(contains(test::read_file(services()), "s3cret"));
  EXPECT_NE(value("Ftp1", "FtpPassword"), "");
  // The despooler's own index went, and only that one.
  EXPECT_FALSE(fs::exists(states / "Ftp1" / "Ftp1.idx"));
  EXPECT_TRUE(fs::exists(states / "Other" / "Other.idx"));
  EXPECT_TRUE(fs::exists(work / "Ftp1.idx"));
  EXPECT_TRUE(contains(ui_.log(), "Service index cleared for " + (states / "Ftp1" / "Ftp1.idx").string()))
      << ui_.log();

  EXPECT_EQ(shell::UnscramblePassword(shell::HexPairsToBytes(value("Ftp1", "FtpPassword"))), "s3cret");

  // Read back: the despool folders as they were typed.
  r = list("lbxServices=Ftp1;btnProperties;pcService=FTP Host;?;btnCancel");
  EXPECT_TRUE(contains(r.err, "edtFtpDirectory=/in,\"/more in\"")) << r.err;
}

TEST_F(UiServices, NamesAreCheckedAndAnInstalledServiceStays) {
  auto r = list("btnAdd;edtInput=a b;OK;?;OK;btnAdd;edtInput=a#b;OK;?;OK;btnAdd;edtInput=Lpd1;OK;?;OK;"
                "lbxServices=Lpd1;btnRemove;?;No;lbxServices=Listen1;btnRemove;Yes;?");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count(r.err, "text=Invalid character in service name [space #&,:;@\\$?*%/]"), 2u) << r.err;
  EXPECT_TRUE(contains(r.err, "text=A service by that name already exists")) << r.err;
  EXPECT_TRUE(contains(r.err, "text=Are you sure you want to delete this service?")) << r.err;
  EXPECT_EQ(value("General", "Listen1"), "<none>");
  EXPECT_EQ(value("Listen1", "Type"), "<none>");
  EXPECT_EQ(value("General", "Lpd1"), "");  // not installed, but not asked to go either

  // Installed: refused with the Part's words, the section stays.
  installed("Lpd1", false);
  r = list("lbxServices=Lpd1;btnRemove;?;OK;?");
  EXPECT_TRUE(contains(r.err, "text=This service is installed as a system service, it cannot be removed it at this time"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "Are you sure")) << r.err;
  EXPECT_EQ(value("Lpd1", "Type"), "2");
}

TEST_F(UiServices, ARunningServiceIsRestartedOnRequest) {
  installed("Listen1", true);
  auto r = list("lbxServices=Listen1;btnProperties;edtDescription=changed;btnOk;?;Yes;?;OK");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "text=Would you like to restart the service \"Listen1\" so it will use these changes?"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "text=Service \"Listen1\" restarted.")) << r.err;
  EXPECT_EQ(value("Listen1", "Description"), "changed");
  // Stopped, then started again: running.
  const std::string calls_made = test::read_file(calls());
  EXPECT_LT(calls_made.find("stop tessara-Listen1.service"), calls_made.find("start tessara-Listen1.service"))
      << calls_made;
  EXPECT_TRUE(fs::exists(units() / "tessara-Listen1.service.active"));

  // Not running: no question.
  fs::remove(units() / "tessara-Listen1.service.active");
  r = list("lbxServices=Listen1;btnProperties;edtDescription=again;btnOk");
  EXPECT_FALSE(contains(r.err, "Would you like to restart")) << r.err;
  EXPECT_EQ(value("Listen1", "Description"), "again");
}

TEST_F(UiServices, AFailedWriteIsShownAndTheEditorStays) {
  // While the editor is open the service is taken out of the file (another
  // user's list): OK cannot store it, says so and stays open.
  const fs::path open_mark = ui_.root() / "editor-open.png";
  auto run_async = std::async(std::launch::async, [&] {
    return list("lbxServices=Listen1;btnProperties;@" + open_mark.string() +
                ";sleep=6000;edtDescription=lost;btnOk;?;OK;?;btnCancel");
  });
  for (int i = 0; i < 1500 && !fs::exists(open_mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(open_mark));
  test::write_file(services(), "[General]\nLpd1=\n[Lpd1]\nType=2\n");
  const auto r = run_async.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string shown = after(r.err, "text=Unable to save the service Listen1 in " + services().string());
  EXPECT_FALSE(shown.empty()) << r.err;
  EXPECT_TRUE(contains(shown, "title=Service properties for: Listen1")) << r.err;
  EXPECT_EQ(value("General", "Listen1"), "<none>");
  EXPECT_FALSE(contains(test::read_file(services()), "lost"));
}

TEST_F(UiServices, LpdQueuesAndDefaultQueue) {
  // The default queue follows the ticked queues; a default no longer among
  // them goes back to "None" and is stored empty.
  auto r = list("lbxServices=Lpd1;btnProperties;pcService=Options;?;tick=clbxProfiles,Office;?;btnOk");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "cbxDefaultQueue=None|Main|[Office]")) << r.err;
  EXPECT_TRUE(contains(r.err, "cbxDefaultQueue=[None]|Main")) << r.err;
  EXPECT_EQ(value("Lpd1", "Queues"), "Main");
  EXPECT_EQ(value("Lpd1", "DefaultQueue"), "");

  // A queue added in the editor is a section of its own; an existing name
  // is refused; no queue ticked: refused.
  r = list("lbxServices=Lpd1;btnProperties;pcService=Options;btnQueueAdd;edtInput=Back;OK;btnQueueAdd;edtInput=Main;"
           "OK;?;OK;tick=clbxProfiles,Main;btnOk;?;OK;btnCancel");
  EXPECT_TRUE(contains(r.err, "text=An LPD queue by that name already exists")) << r.err;
  EXPECT_TRUE(contains(r.err, "text=Please select at least 1 queue for LPD use")) << r.err;
  EXPECT_EQ(value("Queues", "_Back"), "");
  EXPECT_EQ(value("_Back", "Printer"), "");
  EXPECT_EQ(value("Lpd1", "Queues"), "Main");
}

TEST_F(UiServices, DesktopShortcutRunsTheFeederForTheService) {
  auto r = list("lbxServices=Lpd1;btnShortcut;?;OK");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "text=Desktop shortcut for Tessara Service \"Lpd1\" created")) << r.err;
  const fs::path entry = ui_.root() / "home" / "Desktop" / "Tessara Service Lpd1.desktop";
  ASSERT_TRUE(fs::exists(entry));
  const std::string text = test::read_file(entry);
  const std::string program = (ui_.bin() / "ztlpd").string();
  EXPECT_TRUE(contains(text, "Exec=\"" + program + "\" \"/minimize\" \"-service=Lpd1\"\n")) << text;
  EXPECT_TRUE(contains(text, "Comment=ZT Service Lpd1\n")) << text;
  EXPECT_NE(fs::status(entry).permissions() & fs::perms::owner_exec, fs::perms::none);
}

}  // namespace
}  // namespace tessara::ui
