// The mail submission program is the run's child: when the engine ends
// while it still runs (a signal, or killed outright), it ends too, and no
// mail goes out after a run that ended.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/background_process.h"
#include "tests/support/test_support.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

// Whether the process runs (a zombie waiting for its reaper has ended).
bool running(int pid) {
  const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!fs::exists(stat)) return false;
  const std::string text = read_file(stat);
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(SendmailChild, EndsWithTheEngine) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    EngineSandbox sb;
    fs::create_directories(sb.work() / "bin");
    // A sendmail that says who it is, then takes its time.
    write_file(sb.work() / "bin/sendmail",
               "#!/bin/sh\necho $$ > \"" + (sb.work() / "sendmail.pid").string() + ".new\"\nmv \"" +
                   (sb.work() / "sendmail.pid").string() + ".new\" \"" + (sb.work() / "sendmail.pid").string() +
                   "\"\nexec sleep 60\n");
    fs::permissions(sb.work() / "bin/sendmail", fs::perms::owner_all);
    write_file(sb.work() / "report.txt", "a report\n");
    write_file(sb.work() / "mapi.profile",
               "[Profile]\ntype=3\n[Email]\ntype=MAPI\nfrom=Robot\nfromaddress=robot@example.test\n"
               "to=desk@example.test\nsubject=Report\nretain-emailed-files=1\n");
    ProcessOptions o = sb.options();
    o.env["PATH"] = (sb.work() / "bin").string() + ":/usr/bin:/bin";
    BackgroundProcess engine({tessara_exe().string(), "-q", "-profile=./mapi.profile", "report.txt"}, o);
    ASSERT_TRUE(engine.started());
    const fs::path pid_file = sb.work() / "sendmail.pid";
    for (int i = 0; i < 400 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(fs::exists(pid_file)) << "sendmail was not started";
    const int pid = std::stoi(read_file(pid_file));
    ASSERT_TRUE(running(pid));
    engine.signal(sig);
    engine.stop();
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = !running(pid);
      if (!ended) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(ended) << "sendmail outlived the engine";
    if (!ended) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace tessara::test
