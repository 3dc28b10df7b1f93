// The service wizards and the setup wizard on a private virtual display,
// driven by TESSARA_GUI_SCRIPT: systemctl and the service host are
// recording stubs; the foreground wizard starts the real LPD program in a
// network namespace of its own, where it can take port 515.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "tests/apps/tessaraui/service_stubs.h"
#include "tests/apps/tessaraui/ui_test_support.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace tessara::ui {
namespace {

namespace fs = std::filesystem;
using testing::contains;
using testing::ini_value;
using testing::has_line;
using testing::HeldPort;
using testing::ServiceStubs;
using testing::UiInstall;

// The message boxes' texts of a run, in order.
std::vector<std::string> messages(const std::string& err) {
  std::vector<std::string> out;
  static const std::regex text("; text=([^;]*);");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), text); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

class UiWizards : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display_.name().empty()) GTEST_SKIP() << display_.why();
    ui_.env["PATH"] = ui_.bin().string() + ":" + std::getenv("PATH");
  }
  test::ProcessResult run(const std::string& script) {
    auto r = ui_.run_script(display_.name(), script);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }
  fs::path services_file() const { return ui_.config() / "ztservices.ini"; }
  void services(const std::string& text) const { test::write_file(services_file(), text); }

  test::VirtualDisplay display_;
  UiInstall ui_;
  ServiceStubs stubs_{ui_.bin(), ui_.root() / "state"};
};

TEST_F(UiWizards, WindowsWizardInstallsStartsAndRemovesThroughTheHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "the systemd wizard asks for root";
  HeldPort held;
  const std::string port = std::to_string(held.port());
  services("[General]\nLpd1=LPD one\n[Lpd1]\nType=2\nPort=" + port + "\nDescription=Office jobs\n");
  const std::string quoted = "Service \"Lpd1\"";

  // The host ends with 0 but leaves no unit: not reported installed.
  stubs_.host_code(0, false);
  auto r = run("mnuWindowsServiceWizard;?;btnNext;?;OK;?;cbxStartup=Manual;edtRunAsUser=lp;btnNext;?;OK;?;btnFinish;mnuExit");
  EXPECT_TRUE(contains(r.err, "title=System Services Wizard")) << r.err;
  EXPECT_TRUE(contains(r.err, "vleSvcname=[Lpd1,]")) << r.err;
  EXPECT_TRUE(contains(r.err, "lblDescription=Office jobs")) << r.err;
  EXPECT_EQ(messages(r.err), (std::vector<std::string>{
                                 "Warning: another program is using port " + port + ".\\nThis could cause problems with "
                                 "the service \"Lpd1\".\\n\\nStop that program before you start the service.",
                                 quoted + " failed to install"}))
      << r.err;
  EXPECT_TRUE(contains(r.err, "lblStatus=" + quoted + " is not installed yet; rbAction1=Install")) << r.err;
  EXPECT_TRUE(has_line(stubs_.calls(), "host -install -silent Lpd1")) << stubs_.calls();
  EXPECT_EQ(ini_value(services_file(), "Lpd1", "AutoStart"), "1");
  EXPECT_EQ(ini_value(services_file(), "Lpd1", "RunAsUser"), "lp");

  // Installed; Start while another program holds the port; Uninstall.
  stubs_.host_code(0, true);
  r = run("mnuWindowsServiceWizard;btnNext;OK;btnNext;?;OK;?;rbAction1;btnNext;?;OK;rbAction2;btnNext;?;OK;?;"
          "btnFinish;mnuExit");
  EXPECT_EQ(messages(r.err),
            (std::vector<std::string>{
                quoted + " installed",
                quoted + " is either blocked by a firewall or some other application is using the port",
                quoted + " uninstalled"}))
      << r.err;
  EXPECT_TRUE(contains(r.err, "lblStatus=" + quoted + " is installed, but not started; rbAction1=Start; rbAction2=Uninstall"))
      << r.err;
  EXPECT_EQ(stubs_.calls().find("start tessara-Lpd1.service"), std::string::npos) << "a blocked port starts nothing";
  EXPECT_TRUE(has_line(stubs_.calls(), "host -uninstall -silent Lpd1")) << stubs_.calls();

  // With the port free: Start, Restart, Stop; Back returns to the list.
  held.release();
  stubs_.enabled("tessara-Lpd1.service", "enabled");
  r = run("mnuWindowsServiceWizard;btnNext;rbAction1;btnNext;?;OK;?;rbAction1;btnNext;?;OK;rbAction2;btnNext;?;OK;"
          "btnBack;?;btnCancel;mnuExit");
  EXPECT_EQ(messages(r.err), (std::vector<std::string>{quoted + " started", quoted + " restarted", quoted + " stopped"}))
      << r.err;
  EXPECT_TRUE(contains(r.err, "lblStatus=" + quoted + " is installed and running; rbAction1=Restart; rbAction2=Stop"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "vleSvcname=[Lpd1,Installed as system service]")) << r.err;
  EXPECT_FALSE(stubs_.is_active("tessara-Lpd1.service"));
}

TEST_F(UiWizards, ForegroundWizardRunsAndStopsTheLpdProgramInItsOwnNetwork) {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0 || std::system("unshare -rn ip link set lo up >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no private network namespace here (unshare -rn, ip)";
  // Everything runs inside the namespace; a watcher there notes when port
  // 515 takes connections.
  const fs::path bin = ui_.bin();
  fs::rename(bin / "tessaraui", bin / "tessaraui.real");
  fs::copy_file(test::bin_dir() / "ztlpd", bin / "ztlpd.real");
  test::write_file(bin / "tessaraui", "#!/bin/sh\nexec unshare -rn \"$(dirname \"$0\")/inside\" \"$@\"\n");
  test::write_file(bin / "inside",
                   "#!/bin/sh\ndir=$(dirname \"$0\")\nip link set lo up || exit 97\n"
                   "\"$dir/watch515\" >/dev/null 2>&1 &\nexec \"$dir/tessaraui.real\" \"$@\"\n");
  test::write_file(bin / "watch515",
                   "#!/bin/sh\nfor i in $(seq 300); do\n"
                   "  if awk '$4 == \"0A\" && $2 ~ /:0203$/ {f = 1} END {exit !f}' /proc/net/tcp /proc/net/tcp6; then\n"
                   "    echo bound > \"$(dirname \"$0\")/port515\"; exit 0\n  fi\n  sleep 0.1\ndone\n");
  // The LPD program as started, its arguments kept (and no script of ours
  // for its window).
  test::write_file(bin / "ztlpd",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/ztlpd.args\"\nunset TESSARA_GUI_SCRIPT\n"
                   "exec \"$(dirname \"$0\")/ztlpd.real\" \"$@\"\n");
  for (const char* f : {"tessaraui", "inside", "watch515", "ztlpd"}) fs::permissions(bin / f, fs::perms::owner_all);
  fs::create_directories(ui_.root() / "spool");
  ui_.settings("debug=1");  // the stop's log line is a debug line
  services("[General]\nLpd1=\n[Lpd1]\nType=2\nQueues=office\nDescription=Office jobs\nWorkDirectory=" +
           (ui_.root() / "spool").string() + "\n[Queues]\noffice=\n[_office]\nSpawn=/bin/true\n");

  const auto r = run("mnuServiceWizard;?;btnNext;?;btnRun;sleep=4000;mnuServiceWizard;?;btnNext;?;btnRun;?;btnFinish;mnuExit");
  EXPECT_TRUE(contains(r.err, "title=Tessara Service Wizard")) << r.err;
  EXPECT_TRUE(contains(r.err, "vleSvcname=[Lpd1,]")) << r.err;
  EXPECT_TRUE(contains(r.err, "vleSvcname=[Lpd1,Running as ZT service]")) << r.err;
  EXPECT_TRUE(contains(r.err, "title=Tessara Services Wizard; lblName=Lpd1; lblDescription=Office jobs; btnRun=Stop"))
      << r.err;
  const auto stop = r.err.find("btnRun=Stop");
  ASSERT_NE(stop, std::string::npos) << r.err;
  EXPECT_TRUE(contains(r.err.substr(stop), "btnRun=Run; btnBack=&Back; btnFinish=Finish")) << r.err;
  EXPECT_TRUE(messages(r.err).empty()) << r.err;
  ASSERT_TRUE(fs::exists(bin / "ztlpd.args")) << r.err;
  EXPECT_EQ(test::read_file(bin / "ztlpd.args"), "/minimize\n-service=Lpd1\n");
  EXPECT_TRUE(fs::exists(bin / "port515")) << "the LPD program took port 515\n" << ui_.log();
  // Said stopped only once the process was gone.
  std::smatch m;
  const std::string log = ui_.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("Service Lpd1 stopped by user. ProcessId was (\\d+)"))) << log;
  EXPECT_FALSE(fs::exists("/proc/" + m[1].str() + "/status") &&
               !contains(test::read_file("/proc/" + m[1].str() + "/status"), "zombie"));
}

TEST_F(UiWizards, ForegroundServiceIsSaidStoppedOnlyOnceItIsGone) {
  // An LPD program that takes the service's lock and ignores SIGTERM.
  const fs::path bin = ui_.bin();
  test::write_file(bin / "ztlpd",
                   "#!/bin/sh\nexec </dev/null >/dev/null 2>&1\nd=\"$XDG_RUNTIME_DIR/tessara\"\nmkdir -p -m 700 \"$d\"\n"
                   "exec 9>\"$d/ZtServices::Lpd1.pid\"\nflock -x 9\necho $$ >&9\ntrap '' TERM\n"
                   "echo $$ > \"$(dirname \"$0\")/stubborn.pid\"\nwhile :; do sleep 1; done\n");
  fs::permissions(bin / "ztlpd", fs::perms::owner_all);
  services("[General]\nLpd1=\n[Lpd1]\nType=2\nPort=" + std::to_string(HeldPort().port()) + "\n");
  const auto r = run("mnuServiceWizard;btnNext;btnRun;sleep=1500;mnuServiceWizard;btnNext;?;btnRun;?;OK;?;btnFinish;mnuExit");
  if (fs::exists(bin / "stubborn.pid")) ::kill(std::stoi(test::read_file(bin / "stubborn.pid")), SIGKILL);
  EXPECT_EQ(messages(r.err), std::vector<std::string>{"Service \"Lpd1\" did not stop"}) << r.err;
  const auto box = r.err.find("did not stop");
  ASSERT_NE(box, std::string::npos) << r.err;
  EXPECT_TRUE(contains(r.err.substr(0, box), "btnRun=Stop")) << r.err;
  EXPECT_TRUE(contains(r.err.substr(box), "btnRun=Stop")) << "still running: the button stays\n" << r.err;
}

TEST_F(UiWizards, SetupWizardRunsSixStepsAndMakesLogOnEntries) {
  if (::geteuid() != 0) GTEST_SKIP() << "the systemd wizard of step 4 asks for root";
  services("[General]\nLpd1=\nFolder=\n[Lpd1]\nType=2\n[Folder]\nType=0\nDirectory=/tmp\n");
  test::write_file(ui_.config() / "tessara.ini",
                   "[General]\nlogging=1\nsmartprint=0\ndebug=0\nlogname=" + (ui_.root() / "tessara.log").string() +
                       "\n[Externals]\nobjtessara=" + (ui_.bin() / "enginestub").string() +
                       "\nobjlpd=" + (ui_.out() / "ztlpd.exe").string() + "\nparamslpd=/minimize /q\n");
  // The e-mail, fax, services and systemd steps are cancelled or closed;
  // step 5 ticks one service; step 6 unticks logging and ticks debug.
  const auto r = run("mnuSetupWizard;?;btnNext;?;btnCancel;btnNext;?;btnCancel;btnNext;?;btnClose;btnNext;?;btnCancel;"
                     "btnNext;cbSvc_Lpd1=1;btnInstall;btnNext;?;cbLogging=0;cbDebug=1;btnNext;?;btnNext;?;mnuExit");
  size_t at = 0;
  for (const std::string title : {"Setup Wizard", "Email Setup", "Fax Setup", "Services", "System Services Wizard",
                                  "Runtime options", "Setup Wizard", "Tessara User Interface"}) {
    at = r.err.find("GUI: title=" + title + ";", at);
    ASSERT_NE(at, std::string::npos) << title << " in turn:\n" << r.err;
  }
  EXPECT_TRUE(contains(r.err, "title=Setup Wizard; lblIntro=")) << r.err;
  EXPECT_TRUE(contains(r.err, "title=Runtime options; cbSmartPrint=Turn on Smart Print [ ]; cbLogging=Log all messages [x]; "
                              "cbDebug=Show debug messages [ ]"))
      << r.err;
  // After the sixth step: every step marked, Finish, Cancel off.
  const auto last_wizard = r.err.rfind("title=Setup Wizard; lblIntro=");
  ASSERT_NE(last_wizard, std::string::npos) << r.err;
  const std::string after = r.err.substr(last_wizard);
  for (int i = 1; i <= 6; ++i)
    EXPECT_TRUE(contains(after, "lblCheck" + std::to_string(i) + "=\u2714")) << after;
  EXPECT_TRUE(contains(after, "btnNext=Finish; btnCancel=Cancel (off)")) << after;
  // The seventh Next closed it: the main window took the last steps.
  EXPECT_TRUE(contains(r.err.substr(last_wizard), "title=Tessara User Interface")) << r.err;

  // The ticked service starts at log-on through the LPD program setting
  // (its folder kept) with its parameters.
  const fs::path entry = ui_.root() / "home" / ".config" / "autostart" / "tessara-Lpd1.desktop";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(entry.parent_path() / "tessara-Folder.desktop"));
  const std::string text = test::read_file(entry);
  EXPECT_TRUE(has_line(text, "Exec=\"" + (ui_.out() / "ztlpd").string() + "\" \"/minimize\" \"/q\" \"-service=Lpd1\""))
      << text;
  EXPECT_TRUE(has_line(text, "Name=Tessara Service (Lpd1)")) << text;
  EXPECT_TRUE(has_line(text, "Path=" + ui_.bin().string() + "/")) << text;

  // Options only turn settings on (saved on Exit).
  const fs::path ini = ui_.config() / "tessara.ini";
  EXPECT_EQ(ini_value(ini, "General", "logging"), "1");
  EXPECT_EQ(ini_value(ini, "General", "debug"), "1");
  EXPECT_EQ(ini_value(ini, "General", "smartprint"), "0");
}

TEST_F(UiWizards, StartWithoutSettingsOpensTheSetupWizard) {
  fs::remove(ui_.config() / "tessara.ini");
  const auto r = run("?;btnCancel;?;mnuExit");
  EXPECT_TRUE(contains(r.err, "title=Setup Wizard")) << r.err;
  EXPECT_LT(r.err.find("title=Setup Wizard"), r.err.find("title=Tessara User Interface")) << r.err;
  // With settings it is not opened.
  const auto again = run("?;mnuExit");
  EXPECT_FALSE(contains(again.err, "title=Setup Wizard")) << again.err;
}

// "Show Services status..." shows what the service host answers to
// -query: the real host, over the systemctl stub.
TEST_F(UiWizards, ServicesStatusShowsTheHostsAnswer) {
  fs::copy_file(test::bin_dir() / "ztservices", stubs_.host(), fs::copy_options::overwrite_existing);
  services("[General]\nLpd1=\nListen1=\n[Lpd1]\nType=2\nQueues=office\n[Listen1]\nType=1\nPort=9100\n");
  stubs_.active("tessara-Lpd1.service", true);
  auto r = run("mnuServicesStatus;?;btnClose;mnuExit");
  const std::string shown = r.err.substr(std::min(r.err.size(), r.err.find("title=Services Status")));
  EXPECT_TRUE(contains(shown, "Tessara Services Query")) << r.err;
  EXPECT_TRUE(contains(shown, "Lpd1   -->  Running")) << r.err;
  EXPECT_TRUE(contains(shown, "Listen1   -->  Service not installed")) << r.err;

  // No host program: said, not silently skipped.
  fs::remove(stubs_.host());
  r = run("mnuServicesStatus;?;OK;mnuExit");
  EXPECT_TRUE(contains(r.err, "is not installed")) << r.err;
}

}  // namespace
}  // namespace tessara::ui
