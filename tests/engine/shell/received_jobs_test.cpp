// The starter of received jobs: each job in a process of its own, started
// from a helper forked before the service has threads, bounded in time.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/shell/received_jobs.h"
#include "engine/shell/services_file.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/spawn.h"
#include "engine/shell/unique_fd.h"
#include "engine/shell/variables.h"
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
    // Hangs, with a child of its own that hangs too; a job named "deaf"
    // will not be asked to end.
    if (shell::FileNamesEx.ends_with("deaf")) std::signal(SIGTERM, SIG_IGN);
    if (::fork() == 0) ::pause();
    ::pause();
    return true;
  }));
  // Asked to end first (so that it may take its temporaries), killed when
  // it does not.
  int status = 0;
  for (const auto& [name, ending] : {std::pair{"deaf", SIGKILL}, std::pair{"stuck", SIGTERM}}) {
    SCOPED_TRACE(name);
    const std::string job = (dir / name).string();
    write_file(job, "stuck job");
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(starter.start(job, 1s));
    ASSERT_TRUE(starter.wait(status, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending) << status;
  }
  const std::string work = (dir / "stuck").string();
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

std::vector<std::string> g_said;
void remember_said(const std::string& text) { g_said.push_back(text); }

// MaxJobs= of the service: a count from 0 (the machine's cores) to 4096;
// any other value is said in the log with the bound used instead.
TEST(JobGate, TheServicesBoundIsReadAndABadOneIsSaid) {
  TempDir dir;
  const std::string saved = shell::ServicesFile;
  shell::ServicesFile = (dir.path() / "ztservices.ini").string();
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const struct {
    const char* value;
    int used;
    bool said;
  } cases[] = {{"3", 3, false}, {"0", cores, false}, {"4096", 4096, false}, {"-1", cores, true},
               {"abc", cores, true}, {"3x", cores, true}, {"999999", 4096, true}};
  shell::SetLogDisplayHook(remember_said);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    write_file(shell::ServicesFile, std::string("[L]\nType=2\nMaxJobs=") + c.value + "\n");
    g_said.clear();
    EXPECT_EQ(shell::ServiceMaxJobs("L"), c.used);
    const bool said = std::any_of(g_said.begin(), g_said.end(), [&](const std::string& line) {
      return line.find(std::string("MaxJobs=") + c.value + " is not a number of jobs") != std::string::npos &&
             line.find(std::to_string(c.used) + " are used") != std::string::npos;
    });
    EXPECT_EQ(said, c.said);
  }
  shell::SetLogDisplayHook(nullptr);
  shell::ServicesFile = saved;
}

// The jobs a gate runs at once: at most its places, one client's at most
// its share, a place that comes free going to the client running the
// fewest (the oldest of its jobs); closed, it starts none of those waiting.
TEST(JobGate, RunsItsPlacesAtOnceAndOneClientItsShare) {
  auto gate = std::make_shared<shell::job_gate>(4, 2);
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> started;
  std::set<std::string> released;
  std::map<std::string, int> running;
  int most = 0;
  std::map<std::string, int> most_of;
  auto job = [&](const std::string& client, const std::string& name) {
    return [&, client, name] {
      std::unique_lock hold(lock);
      started.push_back(name);
      most = std::max(most, ++running[""]);
      most_of[client] = std::max(most_of[client], ++running[client]);
      changed.notify_all();
      changed.wait_for(hold, 20s, [&] { return released.count(name) > 0; });
      --running[""];
      --running[client];
    };
  };
  auto started_are = [&](std::size_t n) {
    {
      std::unique_lock hold(lock);
      changed.wait_for(hold, 10s, [&] { return started.size() >= n; });
    }
    std::this_thread::sleep_for(100ms);  // and no more than those
    std::lock_guard hold(lock);
    return started;
  };
  auto release = [&](const std::string& name) {
    std::lock_guard hold(lock);
    released.insert(name);
    changed.notify_all();
  };
  for (const char* name : {"a1", "a2", "a3", "a4"}) gate->submit("a", job("a", name));
  gate->submit("b", job("b", "b1"));
  gate->submit("b", job("b", "b2"));
  gate->submit("b", job("b", "b3"));
  gate->submit("c", job("c", "c1"));
  std::vector<std::string> first = started_are(4);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
  EXPECT_EQ(gate->waiting(), 4u);
  // a's place: to c, which runs none, before a's and b's older ones.
  release("a1");
  EXPECT_EQ(started_are(5).back(), "c1");
  // b's place: a and b each run one now; a's job waited longer.
  release("b1");
  EXPECT_EQ(started_are(6).back(), "a3");
  // Alike again: a's job waited longer than b's.
  release("a2");
  EXPECT_EQ(started_are(7).back(), "a4");
  gate->close();
  release("a3");
  EXPECT_EQ(started_are(7).size(), 7u) << "a job started after the gate closed";
  for (const char* name : {"a4", "b2", "c1"}) release(name);
  EXPECT_TRUE([&] {
    for (int i = 0; i < 200 && gate->running() > 0; ++i) std::this_thread::sleep_for(50ms);
    return gate->running() == 0;
  }());
  EXPECT_EQ(most, 4);
  EXPECT_EQ(most_of["a"], 2);
  EXPECT_EQ(most_of["b"], 2);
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

// The mark is the file's own: found through a link to it, kept by a
// rename and on the open file, whatever the name's length; a plain copy and
// the owner's other files hold none, and a FIFO is never opened to mark.
TEST(ReceivedJobMarker, TheMarkGoesWithTheFileNotItsName) {
  namespace fs = std::filesystem;
  for (const std::size_t name_length : {8u, 243u, 244u, 250u, 255u}) {
    TempDir dir;
    const std::string name = std::string(name_length - 4, 'j') + ".prn";
    const fs::path job = dir.path() / name;
    write_file(job, "data\n");
    ASSERT_TRUE(shell::WriteReceivedJobMarker(job.string(), "Lpd1", "/srv/out/")) << name_length;
    TempDir other;
    fs::rename(job, dir.path() / "moved.prn");
    fs::create_symlink(dir.path() / "moved.prn", other.path() / "linked.prn");
    for (const fs::path& named : {dir.path() / "moved.prn", other.path() / "linked.prn"}) {
      const auto m = shell::ReadReceivedJobMarker(named.string());
      ASSERT_TRUE(m.has_value()) << name_length << " " << named;
      EXPECT_EQ(m->output_folder, "/srv/out/");
      EXPECT_EQ(m->service, "Lpd1");
    }
    shell::UniqueFd fd(::open((dir.path() / "moved.prn").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(shell::ReadReceivedJobMarkerFd(fd.get()).has_value());
    fs::copy_file(dir.path() / "moved.prn", dir.path() / "copy.prn");
    EXPECT_FALSE(shell::ReadReceivedJobMarker((dir.path() / "copy.prn").string()).has_value());
  }
  TempDir dir;
  write_file(dir.path() / "mine.txt", "mine\n");
  EXPECT_FALSE(shell::ReadReceivedJobMarker((dir.path() / "mine.txt").string()).has_value());
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(shell::WriteReceivedJobMarker(fifo.string(), "Lpd1", "/srv/out/"));
  EXPECT_FALSE(shell::WriteReceivedJobMarker((dir.path() / "gone").string(), "Lpd1", "/srv/out/"));
}

}  // namespace
}  // namespace tessara::test
