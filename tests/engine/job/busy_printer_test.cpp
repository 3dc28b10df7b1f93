// A raw device that stays busy, with a user at a private virtual display:
// the run asks "Printer Busy" and goes on after Retry with every byte in
// order, or fails after Cancel.  The device is the program's standard output,
// a pipe left non-blocking and not read: once it is full every write is
// refused with EAGAIN, as a busy printer port refuses it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A run of the engine whose standard output is a pipe this test reads only
// when it chooses to; its standard error goes to a file.
class BusyRun {
 public:
  BusyRun(const std::vector<std::string>& args, const ProcessOptions& opt, const fs::path& err_file)
      : err_file_(err_file) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    out_ = fds[0];
    // The write end refuses what does not fit instead of waiting.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, opt.cwd.c_str());
    std::vector<std::string> argv{tessara_exe().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> env = build_env(opt);
    std::vector<char*> ev;
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    if (posix_spawn(&pid_, av[0], &actions, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ~BusyRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool started() const { return pid_ > 0; }
  std::string err() const { return fs::exists(err_file_) ? read_file(err_file_) : std::string(); }
  // Waits until standard error holds the text (false after the time).
  bool wait_for_err(const std::string& text, std::chrono::seconds limit) const {
    for (auto end = clock_type::now() + limit; clock_type::now() < end; std::this_thread::sleep_for(100ms))
      if (has(err(), text)) return true;
    return false;
  }
  // Reads what the program writes until it ends; its exit code, -1 when it
  // did not end in time.
  int drain_and_wait(std::string& out, std::chrono::seconds limit) {
    char buf[65536];
    for (auto end = clock_type::now() + limit; clock_type::now() < end;) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, size_t(n));
        continue;
      }
      if (n == 0 && exited()) return WEXITSTATUS(status_);
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Waits for the end without reading; the exit code, -1 after the time.
  int wait(std::chrono::seconds limit) {
    for (auto end = clock_type::now() + limit; clock_type::now() < end; std::this_thread::sleep_for(50ms))
      if (exited()) return WEXITSTATUS(status_);
    return -1;
  }

 private:
  bool exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  fs::path err_file_;
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
};

class BusyPrinter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(bin_dir() / "libtessara_gui.so")) GTEST_SKIP() << "built without the dialog module (Qt 6)";
    if (display_.name().empty()) GTEST_SKIP() << display_.why();
    // Far more than a pipe holds, each line numbered so that a lost or
    // repeated piece shows.
    for (int i = 0; i < 40000; ++i) data_ += "line " + std::to_string(i) + " of the job\n";
    write_file(sb_.work() / "big.txt", data_);
    sb_.write_settings("[General]\nlogging=1\nlogname=" + (sb_ / "engine.log").string() + "\n");
  }
  ProcessOptions options(const std::string& script) const {
    ProcessOptions o = sb_.options();
    o.env["DISPLAY"] = display_.name();
    o.env["TESSARA_GUI_SCRIPT"] = script;
    o.unset_env = {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    return o;
  }
  std::string log() const { return fs::exists(sb_ / "engine.log") ? read_file(sb_ / "engine.log") : std::string(); }
  VirtualDisplay display_;
  EngineSandbox sb_;
  std::string data_;
};

// Retry: the job goes on once the device takes data again, every byte once
// and in order; Cancel: the write fails and the run with it.
TEST_F(BusyPrinter, TheUserIsAskedAndRetryGoesOnWhileCancelFails) {
  struct Case {
    const char* button;
    int exit_code;
  } cases[] = {{"Retry", 0}, {"Cancel", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    BusyRun run({"-vlevel=raw", "-fstdout", "big.txt"}, options(std::string("?;") + c.button), sb_ / "err.txt");
    ASSERT_TRUE(run.started());
    // The question comes once the device has refused data for 10 seconds.
    ASSERT_TRUE(run.wait_for_err("GUI: title=Tessara", 60s)) << run.err() << log();
    EXPECT_TRUE(has(run.err(), "lblQuestion=Printer Busy")) << run.err();
    std::string out;
    if (c.exit_code == 0) {
      EXPECT_EQ(run.drain_and_wait(out, 60s), 0) << run.err() << log();
      EXPECT_TRUE(out == data_) << "got " << out.size() << " of " << data_.size() << " bytes";
    } else {
      EXPECT_EQ(run.wait(30s), c.exit_code) << run.err() << log();
      EXPECT_TRUE(has(log(), "Raw output write failed: the printer stayed busy")) << log();
    }
  }
}

}  // namespace
}  // namespace tessara::test
