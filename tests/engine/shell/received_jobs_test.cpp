// The starter of received jobs: each job in a process of its own, started
// from a helper forked before the service has threads, bounded in time.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/shell/received_jobs.h"
#include "engine/shell/services_file.h"
#include "engine/shell/shared_log.h"
#include "tests/engine/shell/config_sandbox.h"
#include "tests/support/test_support.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

// A console that another thread may hold while jobs start.
std::mutex console_lock;
void locking_display(const std::string&) { std::lock_guard hold(console_lock); }

TEST(ReceivedJobs, AJobStartsAndEndsWhileAnotherThreadHoldsTheLogLock) {
  TempDir dir;
  shell::SetLogDisplayHook(locking_display);
  shell::received_job_starter starter;
  // Each job logs, as every job does: it must not wait on a lock it
  // inherited held.
  ASSERT_TRUE(starter.open("", [] {
    shell::WriteLog("job ran");
    return true;
  }));
  std::mutex gate;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    std::unique_lock hold(console_lock);
    {
      std::lock_guard g(gate);
      held = true;
    }
    cv.notify_all();
    std::unique_lock g(gate);
    cv.wait_for(g, 60s, [&] { return release; });
  });
  {
    std::unique_lock g(gate);
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return held; }));
  }
  int done = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string work = (dir / ("job" + std::to_string(i))).string();
    write_file(work, "x");
    ASSERT_TRUE(starter.start(work, 0s));
    int status = -1;
    if (!starter.wait(status, 10s)) break;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ++done;
  }
  {
    std::lock_guard g(gate);
    release = true;
  }
  cv.notify_all();
  holder.join();
  shell::SetLogDisplayHook(nullptr);
  EXPECT_EQ(done, 20) << "a job waited on the held lock";
}

TEST(ReceivedJobs, AJobPastItsTimeIsEndedAndKeptAsFailed) {
  shell::testing::ConfigSandbox sandbox;
  TempDir dir;
  shell::ClearServiceRecord();
  shell::CurrentService.WorkDirectory = dir.path().string();
  shell::received_job_starter starter;
  ASSERT_TRUE(starter.open("", [] {
    // Hangs, with a child of its own that hangs too.
    if (::fork() == 0) ::pause();
    ::pause();
    return true;
  }));
  const std::string work = (dir / "stuck").string();
  write_file(work, "stuck job");
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(starter.start(work, 1s));
  int status = 0;
  ASSERT_TRUE(starter.wait(status, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(shell::FinishReceivedJob(work, status));
  EXPECT_FALSE(fs::exists(work));
  // Kept in the state folder (of a run without a service), never beside
  // the outputs in the work folder.
  EXPECT_EQ(read_file(sandbox.root() / "home" / ".local" / "state" / "tessara" / "received" / "failed" / "stuck"),
            "stuck job");
  EXPECT_FALSE(fs::exists(dir / "failed"));
  // The starter goes on with the next job.
  shell::received_job_starter next;
  ASSERT_TRUE(next.open("", [] { return false; }));
  write_file(work, "fails");
  ASSERT_TRUE(next.start(work, 5s));
  ASSERT_TRUE(next.wait(status, 20s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  shell::ClearServiceRecord();
}

// The files in a folder, by name, with what they hold.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = read_file(e.path());
  return out;
}

TEST(ReceivedJobs, AFirstLookTakesLooseJobsOldestFirstAndDropsUnfinishedOnes) {
  TempDir dir;
  const std::string spool = dir.path().string() + "/";
  write_file(dir / "b", "second");
  write_file(dir / "a", "third");
  write_file(dir / ".ztlistenAAAAAA", "half");
  write_file(dir / "c", "first");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir / "c", now - 30s);
  fs::last_write_time(dir / "b", now - 20s);
  fs::last_write_time(dir / "a", now - 10s);
  shell::spool_queue queue;
  ASSERT_TRUE(queue.open(spool));
  const std::string own = queue.folder();
  EXPECT_EQ(queue.take_orphans(), (std::vector<std::string>{own + "c", own + "b", own + "a"}));
  EXPECT_EQ(read_file(own + "c"), "first");
  EXPECT_FALSE(fs::exists(dir / ".ztlistenAAAAAA"));
  EXPECT_TRUE(queue.take_orphans().empty()) << "taken once";
}

// Runs sharing a spool, each a queue: a run's jobs are its own while it
// lives; once it is gone (its lock with it) the next look of any other run
// takes them all, and only one run does.
TEST(ReceivedJobs, TheQueueOfARunThatIsGoneIsTakenWholeByOneLiveRun) {
  TempDir dir;
  const std::string spool = dir.path().string() + "/";
  static std::vector<std::string> lines;
  lines.clear();
  shell::SetLogDisplayHook([](const std::string& line) { lines.push_back(line); });
  auto gone = std::make_unique<shell::spool_queue>();
  shell::spool_queue live, other;
  ASSERT_TRUE(gone->open(spool));
  ASSERT_TRUE(live.open(spool));
  constexpr int kJobs = 120;
  for (int i = 0; i < kJobs; ++i) write_file(gone->folder() + "job" + std::to_string(i), "job " + std::to_string(i));
  write_file(gone->folder() + ".ztlisten.ztmp-1.abcdef01-AAAAAA", "half received");
  gone->in_hand(gone->folder() + "job7");
  EXPECT_TRUE(live.take_orphans().empty()) << "a live run's queue is its own";
  const std::string was = gone->folder();
  gone.reset();  // as a kill leaves it: the jobs stay, the lock goes
  ASSERT_TRUE(other.open(spool));
  const std::vector<std::string> taken = live.take_orphans();
  EXPECT_TRUE(other.take_orphans().empty());
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kJobs));
  const auto held = files_in(live.folder());
  EXPECT_EQ(held.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(held.at("job" + std::to_string(i)), "job " + std::to_string(i));
  EXPECT_FALSE(fs::exists(was)) << "its folder goes with its half-received file";
  int in_hand_lines = 0;
  for (const std::string& line : lines)
    if (line.find("job7 was in hand when its run ended: printed again, it may print twice") != std::string::npos)
      ++in_hand_lines;
  EXPECT_EQ(in_hand_lines, 1);
  shell::SetLogDisplayHook(nullptr);
}

}  // namespace
}  // namespace tessara::test
