// Service control over systemctl and the service host, both recording
// stubs here that the routines start through posix_spawn: what is asked of
// systemd, what the host is run with, and the port check.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdlib>

#include "apps/tessaraui/service_control.h"
#include "engine/shell/config.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "tests/apps/tessaraui/service_stubs.h"
#include "tests/support/test_support.h"

namespace tessara::ui {
namespace {

namespace fs = std::filesystem;
using testing::has_line;
using testing::HeldPort;
using testing::ServiceStubs;

// Each test gets a temp folder whose bin holds the stubs. PATH, the program folder, the host entry
// and the services file all point there, so the routines under test start the stubs.
class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old PATH is kept for TearDown. The stub folder goes first so its systemctl is found
    // before any other.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + old_path_).c_str(), 1);
    // The host is found through ProgramFolder and objservices. One test later sets objservices to
    // a missing path to show what happens when no host can be found.
    shell::ProgramFolder = (dir_.path() / "bin").string() + "/";
    shell::ProgramDefaults.externals.objservices = "ztservices.exe";
    shell::ServicesFile = (dir_.path() / "ztservices.ini").string();
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  void services(const std::string& text) const { test::write_file(dir_.path() / "ztservices.ini", text); }

  test::TempDir dir_;
  // stubs_ is declared after dir_, so the temp folder exists before the stubs write into it.
  ServiceStubs stubs_{dir_.path() / "bin", dir_.path() / "state"};
  std::string old_path_;
};

// For disabled and masked, is-enabled prints a word yet exits nonzero, and both still count as
// installed. Only an empty answer means no unit.
TEST_F(ServiceControl, StateComesFromTheServicesUnit) {
  struct Case {
    std::string word;  // is-enabled's answer; empty: no unit
    bool installed;
  };
  for (const Case& c : {Case{"enabled", true}, Case{"disabled", true}, Case{"masked", true}, Case{"", false}}) {
    stubs_.enabled("tessara-Lpd1.service", c.word);
    EXPECT_EQ(IsServiceInstalled("Lpd1"), c.installed) << c.word;
  }
  // Running is asked through is-active, which the stub answers from the active folder that start
  // fills.
  EXPECT_FALSE(IsServiceRunning("Lpd1"));
  EXPECT_TRUE(StartWindowsService("Lpd1"));
  EXPECT_TRUE(IsServiceRunning("Lpd1"));
  EXPECT_TRUE(stubs_.is_active("tessara-Lpd1.service"));
  // Names are escaped the way systemd asks.
  EXPECT_FALSE(IsServiceRunning("Office 2"));
  // A blank becomes \x20 in the unit name.
  EXPECT_TRUE(has_line(stubs_.calls(), "is-active --quiet tessara-Office\\x202.service")) << stubs_.calls();

  // A manual start disables the unit, and disabled still counts as installed.
  stubs_.enabled("tessara-Lpd1.service", "enabled");
  EXPECT_TRUE(SetServiceManualStart("Lpd1"));
  EXPECT_TRUE(has_line(stubs_.calls(), "disable tessara-Lpd1.service")) << stubs_.calls();
  EXPECT_TRUE(IsServiceInstalled("Lpd1")) << "a unit started by hand is still installed";
  EXPECT_TRUE(StopWindowsService("Lpd1"));
  EXPECT_FALSE(IsServiceRunning("Lpd1"));
}

// The stub's stop sleeps 0.3 s and only then logs "stopped NAME". Finding that before "start NAME"
// shows that the restart waited for the stop to end.
TEST_F(ServiceControl, RestartStartsOnlyAfterTheStopHasFinished) {
  stubs_.active("tessara-Lpd1.service", true);
  EXPECT_TRUE(RestartWindowsService("Lpd1"));
  const std::string calls = stubs_.calls();
  const auto stopped = calls.find("stopped tessara-Lpd1.service"), started = calls.find("start tessara-Lpd1.service");
  ASSERT_NE(stopped, std::string::npos) << calls;
  ASSERT_NE(started, std::string::npos) << calls;
  EXPECT_LT(stopped, started) << calls;
  EXPECT_TRUE(stubs_.is_active("tessara-Lpd1.service"));

  // A stop that fails starts nothing.
  stubs_.stop_code(5);
  // With stop code 5 the stub leaves the unit active and exits 5. The call log is removed first so
  // the start of the first restart is not counted.
  fs::remove(dir_.path() / "state" / "calls");
  EXPECT_FALSE(RestartWindowsService("Lpd1"));
  EXPECT_EQ(stubs_.calls().find("start "), std::string::npos) << stubs_.calls();
}

// Codes 19 and 29 fail both install and uninstall. The recorded lines show the arguments the host
// got.
TEST_F(ServiceControl, TheHostInstallsAndRemovesWithoutAShell) {
  // The host's codes: 0 done, 19 not in the services file, 29 access denied.
  for (const auto& [code, ok] : {std::pair{0, true}, std::pair{19, false}, std::pair{29, false}}) {
    stubs_.host_code(code);
    EXPECT_EQ(InstallWindowsService("Lpd1"), ok) << code;
    EXPECT_EQ(UninstallWindowsService("Lpd1"), ok) << code;
  }
  const std::string calls = stubs_.calls();
  EXPECT_TRUE(has_line(calls, "host -install -silent Lpd1")) << calls;
  EXPECT_TRUE(has_line(calls, "host -uninstall -silent Lpd1")) << calls;

  // A name is one argument, never a command.
  const fs::path marker = dir_.path() / "marker";
  stubs_.host_code(0);
  // Had the name gone through a shell, $( ) would run touch and leave the marker. The log shows it
  // arrived as one literal argument.
  InstallWindowsService("$(touch " + marker.string() + ")");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(has_line(stubs_.calls(), "host -install -silent $(touch " + marker.string() + ")"));

  // A host that cannot be found installs nothing.
  shell::ProgramDefaults.externals.objservices = (dir_.path() / "missing").string();
  EXPECT_FALSE(InstallWindowsService("Lpd1"));
}

TEST_F(ServiceControl, PortIsBlockedByTheRunningUnitOrAnotherProgram) {
  // held listens on a loopback port for the whole test. free comes from a HeldPort that exists
  // only inside the lambda, and the test expects that port to be free afterwards.
  HeldPort held;
  const int free = [] {
    HeldPort p;
    return p.port();
  }();
  const std::string lpd_held = "Type=2\nPort=" + std::to_string(held.port()) + "\n";
  // Folder has no port, LpdHeld (type 2) and ListenHeld (type 1) use the held port, and LpdFree
  // uses the free one. Unknown is not in the file.
  services("[General]\nFolder=\nLpdHeld=\nLpdFree=\nListenHeld=\n"
           "[Folder]\nType=0\nDirectory=/tmp\n"
           "[LpdHeld]\n" + lpd_held +
           "[LpdFree]\nType=2\nPort=" + std::to_string(free) + "\n"
           "[ListenHeld]\nType=1\nPort=" + std::to_string(held.port()) + "\n");
  // ServicePortBlocked must leave CurrentService as it found it; the name set here is checked at
  // the end.
  shell::CurrentService.Name = "Kept";
  EXPECT_FALSE(ServicePortBlocked("Folder"));
  EXPECT_TRUE(ServicePortBlocked("LpdHeld"));
  EXPECT_FALSE(ServicePortBlocked("LpdFree"));
  EXPECT_TRUE(ServicePortBlocked("ListenHeld"));
  EXPECT_FALSE(ServicePortBlocked("Unknown"));
  // A service without a port is still blocked while its own unit is active.
  stubs_.active("tessara-Folder.service", true);
  EXPECT_TRUE(ServicePortBlocked("Folder")) << "the service itself runs";
  EXPECT_EQ(shell::CurrentService.Name, "Kept");

  EXPECT_TRUE(PortHeldByAnotherProgram(held.port()));
  // After release the same port counts as free, both for the plain check and for LpdHeld.
  held.release();
  EXPECT_FALSE(PortHeldByAnotherProgram(held.port()));
  EXPECT_FALSE(ServicePortBlocked("LpdHeld"));
}

// The host may take a while: the window is disabled but painted and served
// meanwhile, and enabled again afterwards.
TEST_F(ServiceControl, TheWindowIsServedButDisabledWhileTheHostRuns) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "service_control_test";
  char* argv[] = {name, nullptr};
  // The offscreen platform set above lets the QApplication run without a display.
  QApplication app(argc, argv);
  QWidget window;
  window.show();
  int ticks = 0, ticks_disabled = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ++ticks;
    if (!window.isEnabled()) ++ticks_disabled;
  });
  // The 50 ms timer counts turns of the event loop. The host below sleeps 1 s, so about 20 ticks
  // fit and at least 5 are required.
  timer.start(50);
  // Replaces the stub host with one that takes a second.
  test::write_file(dir_.path() / "bin" / "ztservices", "#!/bin/sh\nsleep 1\necho installed\nexit 0\n");
  EXPECT_TRUE(InstallWindowsService("Lpd1"));
  EXPECT_GE(ticks, 5) << "events were served during the wait";
  // Every tick saw the window disabled, so ticks came only during the wait, and the window is
  // enabled again after it.
  EXPECT_EQ(ticks_disabled, ticks);
  EXPECT_TRUE(window.isEnabled());
  std::string out;
  // RunProgramAndWait returns the exit code and gathers standard output across the pause. An end
  // by signal, or a program that cannot start, gives -1.
  EXPECT_EQ(RunProgramAndWait({"sh", "-c", "echo one; sleep 0.3; echo two; exit 3"}, &out), 3);
  EXPECT_EQ(out, "one\ntwo\n");
  EXPECT_EQ(RunProgramAndWait({"sh", "-c", "kill -9 $$"}), -1) << "ended by a signal";
  EXPECT_EQ(RunProgramAndWait({(dir_.path() / "missing").string()}), -1);
}

}  // namespace
}  // namespace tessara::ui
