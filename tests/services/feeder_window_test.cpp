// The LPD feeder with a display: its window and its icon in a system tray
// (trayer on a virtual display), driven by TESSARA_GUI_SCRIPT.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "tests/services/lpd_support.h"
#include "tests/support/background_process.h"
#include "tests/support/virtual_display.h"

namespace tessara::test {
namespace {

// A feeder's window on a virtual display, with an LPD service whose queue
// hands each job to a recording program; `more_services` adds to the
// services file, `log_name` is where the feeder's messages go.
class FeederOnDisplay : public ::testing::Test {
 protected:
  explicit FeederOnDisplay(std::string log_name) : log_name_(std::move(log_name)) {}
  bool prepare(const std::string& more_general = "", const std::string& more_services = "") {
    if (!fs::exists(bin_dir() / "libtessara_gui.so")) {
      why_ = "built without the dialog module (Qt 6)";
      return false;
    }
    if (display_.name().empty()) {
      why_ = display_.why();
      return false;
    }
    fs::create_directories(spool());
    recorder_ = write_recorder(sb_.root());
    port_ = reserved_port();
    sb_.write_settings("[General]\ndebug=1\n");
    sb_.write_services("[General]\nLpd1=\n" + more_general + "[Lpd1]\nType=2\nPort=" + std::to_string(port_) +
                       "\nQueues=office\nWorkDirectory=" + spool().string() + "\n[_office]\nSpawn=" +
                       recorder_.string() + " %1\n" + more_services);
    return true;
  }
  fs::path spool() const { return sb_.root() / "spool"; }
  ProcessOptions display_options() const {
    ProcessOptions o = sb_.options();
    o.env["DISPLAY"] = display_.name();
    o.unset_env = {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    return o;
  }
  std::string log() const { return read_file(sb_.work() / log_name_); }
  bool wait_for_log(const std::string& text) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, 20000ms);
  }
  const std::string log_name_;
  std::string why_;  // why the test cannot run here
  VirtualDisplay display_;
  EngineSandbox sb_;
  fs::path recorder_;
  int port_ = 0;
};

class FeederWindow : public FeederOnDisplay {
 protected:
  FeederWindow() : FeederOnDisplay("ztlpd.err") {}
  void SetUp() override {
    if (!prepare()) GTEST_SKIP() << why_;
    if (!have_program("trayer") || !have_program("xwininfo")) GTEST_SKIP() << "trayer or xwininfo is not installed";
  }
  ProcessOptions x_options() const { return display_options(); }
  std::string x_tree() const {
    ProcessOptions o = x_options();
    o.timeout_ms = 10000;
    return run_process({"xwininfo", "-root", "-tree"}, o).out;
  }
};

TEST_F(FeederWindow, TheTrayShowsTheIconAndCaptureTakesExactlyTheNextConnection) {
  BackgroundProcess tray({"trayer"}, x_options());
  // The tray is up once its panel is mapped.
  eventually([&] { return x_tree().find("\"panel\": (\"panel\" \"trayer\")") != std::string::npos; });
  ProcessOptions o = x_options();
  o.env["TESSARA_GUI_SCRIPT"] = "sleep=500;?;cbCapture;?;sleep=6000;?";
  BackgroundProcess ztlpd({ztlpd_exe().string(), "-service=Lpd1"}, o, sb_.work() / "ztlpd.err");

  ASSERT_TRUE(wait_for_log("cbCapture=Capture to file [x]")) << log();
  EXPECT_NE(log().find("GUI: title=ZtServices::Lpd1;"), std::string::npos) << log();
  EXPECT_NE(log().find("tray=ZtLPD Lpd1 (in the system tray)"), std::string::npos) << log();
  EXPECT_NE(log().find("Running service Lpd1 watching on queues  office"), std::string::npos)
      << "the window shows the log\n" << log();
  // The icon is embedded in the tray's panel.
  const std::string tree = x_tree();
  const size_t panel = tree.find("\"panel\": (\"panel\" \"trayer\")");
  ASSERT_NE(panel, std::string::npos) << tree;
  const size_t next_top = tree.find("\n     0x", panel);
  EXPECT_NE(tree.substr(panel, next_top - panel).find("(\"tessara\" \"tessara\")"), std::string::npos) << tree;

  // The first connection is captured, the next one printed.
  ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nProot\nJone\nldfA001client\n", {{"dfA001client", "captured\n"}}));
  ASSERT_TRUE(wait_for_log("Captured data to file " + (spool() / "dfA001client").string())) << log();
  ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nProot\nJtwo\nldfA002client\n", {{"dfA002client", "printed\n"}}));
  const auto calls = wait_for_calls(sb_.root(), 1, 10000ms);
  ASSERT_EQ(calls.size(), 1u) << log();
  EXPECT_EQ(calls[0].data, "printed\n");
  EXPECT_EQ(read_file(spool() / "dfA001client"), "captured\n");
  // The box was cleared once the capture took it (the last report).
  const auto cleared = [&] {
    const std::string l = log();
    const size_t ticked = l.find("cbCapture=Capture to file [x]");
    return ticked != std::string::npos && l.find("cbCapture=Capture to file [ ]", ticked) != std::string::npos;
  };
  EXPECT_TRUE(eventually(cleared, 15000ms)) << log();
  EXPECT_EQ(WEXITSTATUS(ztlpd.stop()), 0);
}

// The boxes of the raw TCP listener and the folder despooler: each acts on
// the next job only, and is cleared once a job took it.
class FeederBoxes : public FeederOnDisplay {
 protected:
  FeederBoxes() : FeederOnDisplay("feeder.err") {}
  void SetUp() override {
    fs::create_directories(drop());
    fs::create_directories(out());
    listen_port_ = reserved_port();
    if (!prepare("Listen1=\nDrop1=\n", "[Listen1]\nType=1\nSnmpPort=0\nPort=" + std::to_string(listen_port_) +
                                            "\nWorkDirectory=" + out().string() + "\nSpawn=" + recorder_path().string() +
                                            " %1\n[Drop1]\nType=0\nDirectory=" + drop().string() + "\n"))
      GTEST_SKIP() << why_;
  }
  fs::path recorder_path() const { return sb_.root() / "record.sh"; }
  fs::path drop() const { return sb_.root() / "drop"; }
  fs::path out() const { return sb_.root() / "out"; }
  ProcessOptions x_options(const std::string& script) const {
    ProcessOptions o = display_options();
    o.env["TESSARA_GUI_SCRIPT"] = script;
    return o;
  }
  void drop_file(const std::string& name, const std::string& text) const {
    write_file(sb_.root() / name, text);
    fs::rename(sb_.root() / name, drop() / name);
  }
  size_t count(const std::string& text) const {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  // The box was reported ticked, and later cleared.
  bool cleared(const std::string& ticked, const std::string& clear) const {
    const std::string l = log();
    const size_t at = l.find(ticked);
    return at != std::string::npos && l.find(clear, at) != std::string::npos;
  }
  int listen_port_ = 0;
};

TEST_F(FeederBoxes, CaptureInTheListenerTakesExactlyTheNextJob) {
  BackgroundProcess ztlisten({(bin_dir() / "ztlisten").string(), "-service=Listen1"},
                             x_options("sleep=500;cbCapture;?;sleep=6000;?"), sb_.work() / "feeder.err");
  ASSERT_TRUE(wait_for_log("cbCapture=Capture to file [x]")) << log();
  EXPECT_NE(log().find("cbInteract=Interactive [ ]"), std::string::npos) << log();
  // The engine serving the service has the request before the job comes.
  ASSERT_TRUE(wait_for_log("Capture to file asked for the next job")) << log();
  const auto send = [&](const std::string& job) {
    const int fd = loopback_connect(listen_port_);
    if (fd < 0) return false;
    const bool sent = ::send(fd, job.data(), job.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(job.size());
    ::close(fd);
    return sent;
  };
  ASSERT_TRUE(send("first job, captured\n"));
  ASSERT_TRUE(wait_for_log("Writing to work file " + (out() / "ztlistenfile").string())) << log();
  ASSERT_TRUE(send("second job, printed\n"));
  ASSERT_TRUE(send("third job, printed\n"));
  const auto calls = wait_for_calls(sb_.root(), 2, 20000ms);
  ASSERT_EQ(calls.size(), 2u) << log();
  // Both printed (received side by side, in either order).
  std::vector<std::string> printed{calls[0].data, calls[1].data};
  std::sort(printed.begin(), printed.end());
  EXPECT_EQ(printed, (std::vector<std::string>{"second job, printed\n", "third job, printed\n"}));
  EXPECT_TRUE(eventually([&] { return read_file(out() / "ztlistenfile") == "first job, captured\n"; }, 5000ms));
  EXPECT_TRUE(eventually([&] { return cleared("cbCapture=Capture to file [x]", "cbCapture=Capture to file [ ]"); },
                         15000ms))
      << log();
  EXPECT_EQ(WEXITSTATUS(ztlisten.stop()), 0);
}

TEST_F(FeederBoxes, InteractiveInTheDespoolerShowsTheDialogForTheNextJobOnly) {
  // The same steps drive the feeder's window and the dialog of the job: the
  // window ticks "Interactive"; the dialog, shown for the first job only,
  // is cancelled at the end (the window has no such button).
  const fs::path printed = out() / "printed.prn";
  BackgroundProcess ztdespool({(bin_dir() / "ztdespool").string(), "-service=Drop1", "-vlevel=raw",
                               "-f" + printed.string()},
                              x_options("sleep=500;cbInteract;?;sleep=8000;?;btnCancel"), sb_.work() / "feeder.err");
  ASSERT_TRUE(wait_for_log("cbInteract=Interactive [x]")) << log();
  EXPECT_EQ(log().find("cbCapture="), std::string::npos) << "the despooler offers no capture\n" << log();
  ASSERT_TRUE(wait_for_log("Interactive run asked for the next job")) << log();
  drop_file("one.txt", "first, asked about\n");
  ASSERT_TRUE(wait_for_log("GUI: title=Tessara   ")) << log();
  EXPECT_NE(log().find("one.txt", log().find("GUI: title=Tessara   ")), std::string::npos)
      << "the dialog names the job\n" << log();
  // Cancelled in the dialog: not printed, kept with the failed jobs.
  ASSERT_TRUE(wait_for_log("Received job kept in")) << log();
  EXPECT_FALSE(fs::exists(printed));
  drop_file("two.txt", "second, printed at once\n");
  EXPECT_TRUE(eventually([&] { return fs::exists(printed) && read_file(printed) == "second, printed at once\n"; },
                         30000ms))
      << log();
  // The second job was asked about by no dialog.
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("GUI: title=Tessara   ")) {
      EXPECT_EQ(line.find("two.txt"), std::string::npos) << line;
    }
  EXPECT_EQ(count("Cancelled by user"), 1u) << log();
  EXPECT_TRUE(cleared("cbInteract=Interactive [x]", "cbInteract=Interactive [ ]")) << log();
  EXPECT_EQ(WEXITSTATUS(ztdespool.stop()), 0);
}

// The windows' questions, without a system tray: closing a serving window
// asks first, and the folder despooler asks about files already waiting.
class FeederQuestions : public FeederOnDisplay {
 protected:
  FeederQuestions() : FeederOnDisplay("feeder.err") {}
  void SetUp() override {
    fs::create_directories(drop());
    if (!prepare("Drop1=\n", "[Drop1]\nType=0\nDirectory=" + drop().string() + "\n")) GTEST_SKIP() << why_;
  }
  fs::path drop() const { return sb_.root() / "drop"; }
  ProcessOptions x_options(const std::string& script) const {
    ProcessOptions o = display_options();
    o.env["TESSARA_GUI_SCRIPT"] = script;
    o.timeout_ms = 30000;
    return o;
  }
};

TEST_F(FeederQuestions, ClosingTheWindowAsksAndNoKeepsTheServiceRunning) {
  // Closed at once and kept with No; closed again after a while and ended
  // with Yes.
  BackgroundProcess ztlpd({ztlpd_exe().string(), "-service=Lpd1"},
                          x_options("sleep=500;close;No;?;sleep=9000;close;Yes"), sb_.work() / "feeder.err");
  ASSERT_TRUE(wait_for_log("Running service Lpd1")) << log();
  // The question was there to answer: the step after it ran.
  ASSERT_TRUE(wait_for_log("GUI: title=ZtServices::Lpd1")) << log();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(log().find("\nDone\n"), std::string::npos) << "No keeps it serving\n" << log();
  ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nProot\nJone\nldfA001client\n", {{"dfA001client", "after no\n"}}));
  const auto calls = wait_for_calls(sb_.root(), 1, 10000ms);
  ASSERT_EQ(calls.size(), 1u) << log();
  EXPECT_EQ(calls[0].data, "after no\n");
  // Yes ends it by itself.
  ASSERT_TRUE(wait_for_log("\nDone\n")) << log();
  EXPECT_EQ(log().find("GUI: no control"), std::string::npos) << log();
  EXPECT_EQ(WEXITSTATUS(ztlpd.stop()), 0);
}

TEST_F(FeederQuestions, TheFolderDespoolerAsksAboutFilesAlreadyWaiting) {
  write_file(drop() / "waiting.txt", "already here\n");
  // No: nothing is taken, and the program ends with its code.
  const ProcessResult no = run_process({bin_dir() / "ztdespool", "-service=Drop1"}, x_options("?;btnNo"));
  EXPECT_EQ(no.exit_code, 23) << no.err;
  EXPECT_NE(no.err.find("title=Dsepool Warning"), std::string::npos) << no.err;
  EXPECT_NE(no.err.find("Files already exist to despool. Do you wish to continue?"), std::string::npos) << no.err;
  EXPECT_NE(no.err.find("Cancelled by user"), std::string::npos) << no.err;
  EXPECT_TRUE(fs::exists(drop() / "waiting.txt"));

  // Yes: the waiting file is despooled; the window offers "Interactive"
  // and no capture.
  BackgroundProcess yes({(bin_dir() / "ztdespool").string(), "-service=Drop1"}, x_options("btnYes;sleep=1000;?"),
                        sb_.work() / "feeder.err");
  EXPECT_TRUE(eventually([&] { return !fs::exists(drop() / "waiting.txt"); }, 20000ms)) << log();
  ASSERT_TRUE(wait_for_log("GUI: title=ZtServices::Drop1")) << log();
  ASSERT_TRUE(wait_for_log("cbInteract=Interactive [ ]")) << log();
  EXPECT_EQ(log().find("cbCapture="), std::string::npos) << log();
  EXPECT_EQ(WEXITSTATUS(yes.stop()), 0);
}

}  // namespace
}  // namespace tessara::test
