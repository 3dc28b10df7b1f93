// tessaraui's e-mail and fax setup, property sheet, profile shortcuts and
// the profile editor's browse buttons, on a private virtual display driven
// by TESSARA_GUI_SCRIPT; what they store is read back from the files.
#include <gtest/gtest.h>

#include "engine/shell/config.h"
#include "engine/shell/ini_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/variables.h"
#include "tests/apps/tessaraui/ui_test_support.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace tessara::ui {
namespace {

namespace fs = std::filesystem;
using testing::contains;
using testing::UiInstall;

std::string value(const fs::path& file, const std::string& section, const std::string& key) {
  return shell::IniFile::load(file.string()).value(section, key).value_or("<none>");
}

// The text from `from` on (empty when it is not there).
std::string after(const std::string& text, const std::string& from) {
  const auto at = text.find(from);
  return at == std::string::npos ? std::string() : text.substr(at);
}

class UiSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display_.name().empty()) GTEST_SKIP() << display_.why();
  }
  // The e-mail and fax set-ups say which methods are not available on
  // this system: only an action of the script may not be.
  test::ProcessResult run(const std::string& script) {
    auto r = ui_.run_script(display_.name(), script, {}, {"GUI: no control", "GUI: no entry", "GUI: action "});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }
  // Settings as the program itself writes them on exit, so that a later
  // run that changes nothing leaves the same bytes.
  std::string settled(const std::string& extra) {
    ui_.settings(extra);
    run("mnuExit");
    return test::read_file(ini());
  }
  fs::path ini() const { return ui_.config() / "tessara.ini"; }
  test::VirtualDisplay display_;
  UiInstall ui_;
};

constexpr const char* kMail =
    "[Email]\ndefaulttype=smtp\n[EmailSMTP]\nserver=mail.example\nport=2525\nfrom=Office\n"
    "fromaddress=office@example.com\n[EmailCDO]\nserver=cdo.example\nfrom=Cdo\n";

TEST_F(UiSetup, EmailSetupShowsTheDefaultAndKeepsEditsAcrossMethods) {
  const std::string before = settled(kMail);
  auto r = run("mnuSetupEmail;?;edtServer=smtp2.example;edtPort=587;clbxEmailType=CDO;?;clbxEmailType=SMTP;?;"
               "clbxEmailType=Outlook;tick=clbxEmailType,Outlook;?;btnCancel;mnuExit");
  // "smtp" selects and ticks SMTP; TLS is offered, the password masked.
  const std::string smtp = after(r.err, "title=Email Setup");
  EXPECT_TRUE(contains(smtp, "clbxEmailType=CDO|Mapi|Outlook|[SMTP] [x];")) << r.err;
  EXPECT_TRUE(contains(smtp, "edtServer=mail.example;")) << r.err;
  EXPECT_TRUE(contains(smtp, "edtPort=2525;")) << r.err;
  EXPECT_TRUE(contains(smtp, "edtPassword=masked;")) << r.err;
  EXPECT_TRUE(contains(smtp, "cbSSL=Use SSL/TLS [ ];")) << r.err;
  // CDO shows its own fields, without a port; SMTP comes back as edited.
  const std::string cdo = after(smtp.substr(1), "title=Email Setup");
  EXPECT_TRUE(contains(cdo, "edtServer=cdo.example;")) << r.err;
  EXPECT_TRUE(contains(cdo, "edtEmailFrom=Cdo;")) << r.err;
  EXPECT_FALSE(contains(cdo.substr(0, cdo.find("GUI:")), "edtPort=")) << r.err;
  const std::string back = after(cdo.substr(1), "title=Email Setup");
  EXPECT_TRUE(contains(back, "edtServer=smtp2.example;")) << r.err;
  EXPECT_TRUE(contains(back, "edtPort=587;")) << r.err;
  // Outlook is listed but cannot become the default here.
  const std::string outlook = after(back.substr(1), "title=Email Setup");
  EXPECT_TRUE(contains(outlook, "clbxEmailTypeNote=Outlook is not available on this system")) << r.err;
  EXPECT_TRUE(contains(outlook, "[Outlook]|SMTP [x]")) << r.err;
  EXPECT_TRUE(contains(outlook, "edtEmailFrom= (off)")) << r.err;
  // Cancel after all that: the settings file is as it was.
  EXPECT_EQ(test::read_file(ini()), before);
}

TEST_F(UiSetup, EmailSetupChecksBeforeItStores) {
  const std::string before = settled(kMail);
  // A sender without a server, then a port that is not a number: each keeps
  // the dialog open with what was typed, and nothing is stored.
  auto r = run("mnuSetupEmail;edtServer=;btnOk;?;OK;edtServer=smtp.example;edtPort=abc;btnOk;?;OK;?;"
               "cbAuth=1;edtPort=587;btnOk;?;OK;btnCancel;mnuExit");
  EXPECT_TRUE(contains(r.err, "text=SMTP server name required")) << r.err;
  const std::string port = after(r.err, "text=Port must be a whole number");
  ASSERT_FALSE(port.empty()) << r.err;
  EXPECT_TRUE(contains(port, "title=Email Setup")) << r.err;
  EXPECT_TRUE(contains(port, "edtPort=abc;")) << r.err;
  EXPECT_TRUE(contains(r.err, "text=If authorization checked, user and password are required")) << r.err;
  EXPECT_EQ(test::read_file(ini()), before);

  // With everything right the settings are written: another default ticked,
  // the password scrambled, TLS as chosen.
  r = run("mnuSetupEmail;edtPort=587;cbAuth=1;edtUser=me;edtPassword=s3cret;cbSSL=1;edtSSLPort=4650;"
          "tick=clbxEmailType,CDO;?;clbxEmailType=SMTP;btnOk;No;mnuExit");
  EXPECT_TRUE(contains(r.err, "clbxEmailType=[CDO] [x]|Mapi|Outlook|SMTP;")) << r.err;
  EXPECT_EQ(value(ini(), "Email", "defaulttype"), "CDO");
  EXPECT_EQ(value(ini(), "EmailSMTP", "server"), "mail.example");
  EXPECT_EQ(value(ini(), "EmailSMTP", "port"), "587");
  EXPECT_EQ(value(ini(), "EmailSMTP", "auth"), "1");
  EXPECT_EQ(value(ini(), "EmailSMTP", "user"), "me");
  EXPECT_EQ(value(ini(), "EmailSMTP", "ssl"), "1");
  EXPECT_EQ(value(ini(), "EmailSMTP", "sslport"), "4650");
  EXPECT_FALSE(contains(test::read_file(ini()), "s3cret"));
  shell::SettingsFile = ini().string();
  ASSERT_TRUE(shell::LoadDefaults());
  EXPECT_EQ(shell::UnscramblePassword(shell::ProgramDefaults.email_smtp.password), "s3cret");

  // The dialog opens again on what was stored, TLS still on.
  r = run("mnuSetupEmail;clbxEmailType=SMTP;?;btnCancel;mnuExit");
  EXPECT_TRUE(contains(r.err, "cbSSL=Use SSL/TLS [x];")) << r.err;
  EXPECT_TRUE(contains(r.err, "edtSSLPort=4650;")) << r.err;
}

TEST_F(UiSetup, FaxSetupStoresTheMapiGateway) {
  settled("[Fax]\ndefaulttype=Fax32\n[Fax32]\nfrom=Office\nfromnumber=555\nfaxserver=hyla.example\n"
          "[FaxMapi]\ncoverpage=old.cov\nclass=Other\n");
  auto r = run("mnuSetupFaxing;?;clbxFaxType=WinFaxPro;?;tick=clbxFaxType,Mapi;edtFaxedBy=Gateway user;"
               "edtFaxFromNumber=777;btnOk;?;OK;edtFaxProfile=gw.example;btnOk;No;mnuExit");
  const std::string first = after(r.err, "title=Fax Setup");
  EXPECT_TRUE(contains(first, "clbxFaxType=[Fax32] [x]|Mapi|WinFaxPro;")) << r.err;
  EXPECT_TRUE(contains(first, "edtFaxedBy=Office;")) << r.err;
  EXPECT_TRUE(contains(first, "edtFaxServer=hyla.example;")) << r.err;
  EXPECT_TRUE(contains(first, "edtFaxProfile= (off)")) << r.err;
  EXPECT_TRUE(contains(r.err, "clbxFaxTypeNote=WinFaxPro is not available on this system")) << r.err;
  EXPECT_TRUE(contains(r.err, "text=Mapi profile required for set up of MAPI faxing")) << r.err;
  EXPECT_EQ(value(ini(), "Fax", "defaulttype"), "Mapi");
  EXPECT_EQ(value(ini(), "FaxMapi", "class"), "ZTFax_Mapi");
  EXPECT_EQ(value(ini(), "FaxMapi", "coverpage"), "");
  EXPECT_EQ(value(ini(), "FaxMapi", "profile"), "gw.example");
  EXPECT_EQ(value(ini(), "FaxMapi", "from"), "Gateway user");
  EXPECT_EQ(value(ini(), "FaxMapi", "fromnumber"), "777");
  EXPECT_EQ(value(ini(), "Fax32", "faxserver"), "hyla.example");  // the other method kept
}

// A new mail server named in the e-mail setup reaches the profiles: the
// master profile at once, the others when the user says so; a run of the
// engine with such a profile then sends to the new server.
TEST_F(UiSetup, EmailSetupReachesTheProfilesThatRunsUse) {
  test::SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  const std::string live = std::to_string(sink.port());
  // Port 1 on loopback: nothing answers there.
  const std::string stale = "[Email]\ntype=SMTP\nserver=127.0.0.1\nport=1\nfrom=Office\nfromaddress=office@example.com\n";
  settled("[Email]\ndefaulttype=smtp\n[EmailSMTP]\nserver=127.0.0.1\nport=1\nfrom=Office\n"
          "fromaddress=office@example.com\n");
  test::write_file(ui_.config() / "master.profile", stale);
  test::write_file(ui_.config() / "office.profile", "[Profile]\ntype=3\n" + stale +
                                                        "to=desk@example.test\nsubject=Weekly figures\n"
                                                        "[Print]\nprintfont-name=Liberation Mono\n");
  test::write_file(ui_.root() / "report.txt", "Weekly figures\n");
  auto send = [&] {
    test::ProcessOptions o;
    o.cwd = ui_.root();
    o.env = {{"HOME", (ui_.root() / "home").string()}, {"XDG_CONFIG_HOME", (ui_.root() / "home/.config").string()},
             {"TMPDIR", (ui_.root() / "tmp").string()}};
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    return test::run_process({test::tessara_exe().string(), "-q", "-profile=office", "report.txt"}, o);
  };

  // No to the question: the master profile is refreshed, the other is not.
  auto r = run("mnuSetupEmail;edtPort=" + live + ";btnOk;?;No;mnuExit");
  EXPECT_TRUE(contains(r.err, "text=Would you like to update all profiles with this information?")) << r.err;
  EXPECT_EQ(value(ui_.config() / "master.profile", "Email", "port"), live);
  EXPECT_EQ(value(ui_.config() / "office.profile", "Email", "port"), "1");
  EXPECT_NE(send().exit_code, 0);
  EXPECT_TRUE(sink.messages().empty());

  // Yes: every profile takes the server and keeps the rest.
  run("mnuSetupEmail;btnOk;Yes;mnuExit");
  EXPECT_EQ(value(ui_.config() / "office.profile", "Email", "port"), live);
  EXPECT_EQ(value(ui_.config() / "office.profile", "Email", "subject"), "Weekly figures");
  EXPECT_EQ(value(ui_.config() / "office.profile", "Print", "printfont-name"), "Liberation Mono");
  const auto sent = send();
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  const auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u) << sent.err;
  EXPECT_EQ(mails[0].headers.at("subject"), "Weekly figures");
  EXPECT_EQ(mails[0].envelope_to, std::vector<std::string>{"desk@example.test"});
}

TEST_F(UiSetup, PropertySheetShowsSectionsAndSavesWhatTheEngineReads) {
  ui_.settings("[Email]\ndefaulttype=SMTP\n\n[EmailSMTP]\nserver=old.example\n");
  test::write_file(ui_.config() / "first.profile", "[Profile]\ntype=1\n\n[Print]\nprint-level=Auto\n");
  test::write_file(ui_.out() / "ztui.job.profile", "[Profile]\ntype=2\n");  // the last run's
  auto r = run("mnuAbout;Image1;cbxSheets=Last job profile;?;cbxSheets=Default file;?;cell=sgProps,6,0,Renamed;cell=sgProps,7,1,new.example;"
               "btnSave;cbxSheets=Profiles;cbxProfile=first;?;cell=sgProps,3,1,Spooler;btnSave;btnClose;btnOK;"
               "mnuSetupEmail;?;btnCancel;mnuExit");
  EXPECT_TRUE(contains(r.err, "title=Property sheet")) << r.err;
  EXPECT_TRUE(contains(r.err, "sgProps=[Profile],|type,2; lblFile=" + (ui_.out() / "ztui.job.profile").string()))
      << r.err;
  // Headers are rows of their own, blank lines are gone.
  EXPECT_TRUE(contains(r.err, "sgProps=[General],|logging,1|")) << r.err;
  EXPECT_TRUE(contains(r.err, "|[Email],|defaulttype,SMTP|[EmailSMTP],|server,old.example|[Externals],|objtessara,"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "GUI: cell sgProps,6,0,Renamed is read-only")) << r.err;
  EXPECT_TRUE(contains(r.err, "sgProps=[Profile],|type,1|[Print],|print-level,Auto")) << r.err;
  // The program uses the saved settings at once.
  EXPECT_TRUE(contains(after(r.err, "title=Email Setup"), "edtServer=new.example;")) << r.err;

  // What was saved reads back through the settings table.
  shell::SettingsFile = ini().string();
  ASSERT_TRUE(shell::LoadDefaults());
  EXPECT_EQ(shell::ProgramDefaults.email_smtp.server, "new.example");
  EXPECT_EQ(shell::ProgramDefaults.email.defaulttype, "SMTP");
  EXPECT_EQ(value(ui_.config() / "first.profile", "Print", "print-level"), "Spooler");
  EXPECT_EQ(value(ui_.config() / "first.profile", "Profile", "type"), "1");
}

TEST_F(UiSetup, ProfileShortcutRunsTheEngineWithTheProfile) {
  test::write_file(ui_.config() / "new one.profile", "[Profile]\ntype=1\n");
  auto r = run("mnuSetupProfiles;btnShortcut;?;OK;lbxProfiles=new one;btnShortcut;?;OK;bntOk;mnuExit");
  EXPECT_TRUE(contains(r.err, "text=Must select a profile first")) << r.err;
  EXPECT_TRUE(contains(r.err, "text=Desktop shortcut for Tessara Profile \"new one\" created")) << r.err;
  const fs::path entry = ui_.root() / "home" / "Desktop" / "Tessara Profile new one.desktop";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(fs::status(entry).permissions() & fs::perms::owner_exec, fs::perms::none);
  // The entry's command line, run as a desktop runs it: one engine run,
  // the profile's name (with its blank) one argument.
  const std::string exec = value(entry, "Desktop Entry", "Exec");
  auto started = test::run_process({"/bin/sh", "-c", exec}, {});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  const auto runs = ui_.engine_runs();
  ASSERT_EQ(runs.size(), 1u) << exec;
  EXPECT_EQ(runs[0], std::vector<std::string>{"-profile=new one"});
  EXPECT_EQ(value(entry, "Desktop Entry", "Comment"), "ZT Profile new one");
}

TEST_F(UiSetup, BrowseButtonsFillTheFieldsTheProfileStores) {
  const fs::path file = ui_.config() / "first.profile";
  test::write_file(file, "[Profile]\ntype=1\n[Print]\nprintfont-alt=Courier\n");
  fs::create_directories(ui_.root() / "forms");
  fs::create_directories(ui_.root() / "made");
  test::write_file(ui_.root() / "forms" / "over.zt", "overlay\n");
  auto r = run("mnuSetupProfiles;lbxProfiles=first;btnProperties;pcProfile=Tessara;btnOverlayBrowse;fileNameEdit=" +
               (ui_.root() / "forms" / "over.zt").string() +
               ";Open;btnFontBrowse;lbxFonts=Liberation Mono;btnOk;btnAltFont;lbxFonts=Nimbus Roman;btnOk;"
               "pcProfile=General;btnOutputDirBrowse;fileNameEdit=" +
               (ui_.root() / "made").string() + ";Choose;?;btnOk;bntOk;mnuExit");
  EXPECT_EQ(value(file, "Profile", "overlay"), (ui_.root() / "forms" / "over.zt").string());
  EXPECT_EQ(value(file, "Print", "printfont-name"), "Liberation Mono");
  EXPECT_EQ(value(file, "Print", "printfont-alt"), "Nimbus Roman|Courier");
  EXPECT_EQ(value(file, "Profile", "outputdir"), (ui_.root() / "made").string() + "/");
}

}  // namespace
}  // namespace tessara::ui
