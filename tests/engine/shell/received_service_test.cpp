// Services that receive jobs (the listener, ztlisten, despool, ztdespool)
// through the real programs: every job handed over is printed once and
// whole, under load, across a stop and the next start.
// Each test runs in its own sandbox: its own engine, services and servers;
// nothing of a test stays in this process for the next.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "tests/engine/shell/listen_support.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

// One service program under test: how to start it on the sandbox's service.
struct service_case {
  const char* what;
  bool despool;
  std::vector<std::string> argv;  // before the print-to switches
};

fs::path drop_folder(const EngineSandbox& sb) { return sb.root() / "drop"; }

// The state folder of the service S: its spool and failed jobs are there,
// apart from its outputs.
fs::path state_of_s(const EngineSandbox& sb) { return sb.root() / ".local" / "state" / "tessara" / "S"; }

void write_service(const EngineSandbox& sb, bool despool, int port) {
  fs::create_directories(drop_folder(sb));
  if (despool)
    sb.write_services("[General]\nS=\n[S]\nType=0\nListenInterval=0\nDirectory=" + drop_folder(sb).string() + "\n");
  else
    sb.write_services("[General]\nS=\n[S]\nType=1\nSnmpPort=0\nPort=" + std::to_string(port) + "\n");
}

TEST(ReceivedService, JobsQueuedAtAStopArePrintedAtTheNextStart) {
  const service_case cases[] = {
      {"listener", false, {tessara_exe().string(), "-q", "-service=S"}},
      {"ztlisten", false, {(bin_dir() / "ztlisten").string(), "-q", "-service=S"}},
      {"despool", true, {tessara_exe().string(), "-q", "-service=S"}},
      {"ztdespool", true, {(bin_dir() / "ztdespool").string(), "-q", "-service=S"}},
  };
  constexpr int kJobs = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSandbox sb;
    const int port = reserved_port();
    write_service(sb, c.despool, port);
    std::vector<std::string> argv = c.argv;
    argv.insert(argv.end(), {"-vlevel=raw", "-f./out.prn"});
    std::size_t at_stop = 0;
    {
      SandboxProcess service(sb, argv);
      if (c.despool) {
        for (int i = 0; i < kJobs; ++i) {
          const fs::path staged = sb.root() / ("job" + std::to_string(i) + ".txt");
          write_file(staged, job_text(c.what, i));
          fs::rename(staged, drop_folder(sb) / staged.filename());
        }
        // Stopped while it works through them.
        wait_for_payloads({sb.work()}, ".prn", 1, 30s);
      } else {
        std::vector<std::thread> clients;
        std::atomic<int> handed{0};
        for (int t = 0; t < 4; ++t)
          clients.emplace_back([&, t] {
            for (int j = t; j < kJobs; j += 4) handed += hand_over(port, job_text(c.what, j)) ? 1 : 0;
          });
        for (auto& t : clients) t.join();
        ASSERT_EQ(handed.load(), kJobs);
      }
      int status = 0;
      ASSERT_TRUE(service.stop_within(90000, status)) << "did not end after a stop";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      at_stop = payloads({sb.work()}, ".prn").size();
    }
    RecordProperty(std::string(c.what) + "_printed_before_stop", static_cast<int>(at_stop));
    SandboxProcess again(sb, argv);
    const fs::path failed = state_of_s(sb) / "failed";
    // Every job printed, or kept as failed (the empty log of a quiet run
    // and a name claimed for an output not written yet do not count).
    const auto seen = wait_for_payloads({sb.work(), failed}, "", kJobs, 120s);
    std::map<std::string, int> jobs;
    for (const auto& [text, n] : seen)
      if (text.size() == 252) jobs[text] = n;
    expect_each_once(jobs, c.what, kJobs);
    int status = 0;
    EXPECT_TRUE(again.stop_within(90000, status));
  }
}

// Jobs whose clients are still sending when the service stops are cut at
// the end of the grace, never kept: the next start prints only the jobs
// handed over whole, however much of a cut one had arrived.
TEST(ReceivedService, AJobStillArrivingAtAStopIsCutNotPrintedAtTheNextStart) {
  const service_case cases[] = {
      {"listener", false, {tessara_exe().string(), "-q", "-service=S"}},
      {"ztlisten", false, {(bin_dir() / "ztlisten").string(), "-q", "-service=S"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSandbox sb;
    const int port = reserved_port();
    write_service(sb, false, port);
    std::vector<std::string> argv = c.argv;
    argv.insert(argv.end(), {"-vlevel=raw", "-f./out.prn"});
    std::vector<int> cut;
    {
      SandboxProcess service(sb, argv);
      // A few bytes, and a burst past one read.
      for (const std::size_t size : {std::size_t(5), std::size_t(100000)}) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        std::string half = "half of a job, still coming ";
        half.resize(size, 'h');
        EXPECT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
        cut.push_back(fd);
      }
      ASSERT_TRUE(hand_over(port, job_text(c.what, 0)));
      std::this_thread::sleep_for(500ms);
      int status = 0;
      ASSERT_TRUE(service.stop_within(90000, status)) << "did not end after a stop";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (int fd : cut) ::close(fd);
    SandboxProcess again(sb, argv);
    // Printed after whatever waited from before.
    ASSERT_TRUE(hand_over(port, job_text(c.what, 1)));
    const fs::path failed = state_of_s(sb) / "failed";
    std::map<std::string, int> seen = wait_for_payloads({sb.work()}, ".prn", 2, 60s);
    for (const auto& [text, n] : payloads({failed}, "")) seen[text] += n;
    expect_each_once(seen, c.what, 2);
    int status = 0;
    EXPECT_TRUE(again.stop_within(90000, status));
  }
}

// The hidden files in the spool of the service S (in the runs' queues).
std::vector<std::string> hidden_in_spool(const EngineSandbox& sb) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(state_of_s(sb) / "spool", ec))
    if (const std::string name = e.path().filename().string(); !e.is_symlink() && e.is_regular_file() && name[0] == '.')
      names.push_back(name);
  return names;
}

// The jobs waiting or in hand in the spool of the service S.
std::size_t queued_in_spool(const EngineSandbox& sb) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(state_of_s(sb) / "spool", ec))
    if (const std::string name = e.path().filename().string(); !e.is_symlink() && e.is_regular_file() && name[0] != '.')
      ++n;
  return n;
}

// Two runs of one service (on two ports) share its spool: the start of one
// never takes the half-received job of the other, which is printed once
// whole when its client ends; a run killed in a job leaves its half behind,
// and the next start removes that one alone.
TEST(ReceivedService, AStartRemovesOnlyTheHalfJobsOfRunsThatAreGone) {
  EngineSandbox sb;
  const int port = reserved_port(), other_port = reserved_port();
  write_service(sb, false, port);
  const std::vector<std::string> argv{tessara_exe().string(), "-q", "-service=S", "-vlevel=raw", "-f./out.prn"};
  auto with_port = [&](int p) {
    std::vector<std::string> a = argv;
    a.push_back("-port=" + std::to_string(p));
    return a;
  };
  auto start_half = [&](int p) {
    const int fd = connect_to(p);
    const std::string half = job_text("half", 0).substr(0, 100);
    EXPECT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    return fd;
  };
  auto wait_for_hidden = [&](std::size_t n) {
    for (int i = 0; i < 400 && hidden_in_spool(sb).size() < n; ++i) std::this_thread::sleep_for(25ms);
    return hidden_in_spool(sb).size() >= n;
  };
  auto first = std::make_unique<SandboxProcess>(sb, with_port(port));
  int arriving = -1;
  for (int i = 0; i < 200 && (arriving = start_half(port)) < 0; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_GE(arriving, 0);
  ASSERT_TRUE(wait_for_hidden(1));
  {
    // Started while the first receives: by the time it prints a job of its
    // own, it has looked through the spool.
    SandboxProcess second(sb, with_port(other_port));
    ASSERT_TRUE(hand_over(other_port, job_text("second", 0)));
    const std::string rest = job_text("half", 0).substr(100);
    ASSERT_EQ(::send(arriving, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    ::shutdown(arriving, SHUT_WR);
    char c;
    EXPECT_EQ(::recv(arriving, &c, 1, 0), 0);
    ::close(arriving);
    const auto seen = wait_for_payloads({sb.work()}, ".prn", 2, 60s);
    EXPECT_EQ(seen.count(job_text("half", 0)), 1u) << read_file(sb.work() / "stderr.txt");
    EXPECT_EQ(seen.count(job_text("second", 0)), 1u);
    int status = 0;
    EXPECT_TRUE(second.stop_within(90000, status));
  }
  // Killed in a job: its half stays until a start finds its run gone.
  const int killed_in = start_half(port);
  ASSERT_GE(killed_in, 0);
  // Its first bytes in the spool (under a hidden name) before the kill.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(wait_for_hidden(1));
  first->signal(SIGKILL);
  first.reset();
  ::close(killed_in);
  SandboxProcess again(sb, with_port(port));
  ASSERT_TRUE(hand_over(port, job_text("again", 0)));
  const auto seen = wait_for_payloads({sb.work()}, ".prn", 3, 60s);
  EXPECT_EQ(seen.count(job_text("again", 0)), 1u);
  // What is hidden there now is the live run's own (its emptied work files).
  for (const std::string& name : hidden_in_spool(sb))
    EXPECT_NE(name.find(".ztmp-" + std::to_string(again.pid()) + "."), std::string::npos) << name;
  int status = 0;
  EXPECT_TRUE(again.stop_within(90000, status));
}

// Two runs of one service share its spool: the jobs one has received and
// queued behind a slow one are its own to print, never taken by the start
// of the other, which prints only what it receives itself; a run killed
// with jobs queued leaves them to the next start that finds no live run.
TEST(ReceivedService, AStartNeverTakesTheQueuedJobsOfALiveRun) {
  EngineSandbox sb;
  const int port = reserved_port(), other_port = reserved_port();
  // Each job is copied out at once, then holds its run for two seconds.
  const fs::path program = sb.root() / "slow-print.sh";
  write_file(program, "#!/bin/sh\ncp \"$1\" \"" + sb.work().string() + "/out.$$.prn\"\nsleep 2\n");
  ::chmod(program.c_str(), 0755);
  sb.write_services("[General]\nS=\n[S]\nType=1\nSnmpPort=0\nPort=" + std::to_string(port) + "\nSpawn=" +
                    program.string() + " %1\n");
  auto with_port = [&](int p) {
    return std::vector<std::string>{tessara_exe().string(), "-q", "-service=S", "-port=" + std::to_string(p)};
  };
  auto first = std::make_unique<SandboxProcess>(sb, with_port(port));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hand_over(port, job_text("first", i)));
  {
    SandboxProcess second(sb, with_port(other_port));
    ASSERT_TRUE(hand_over(other_port, job_text("second", 0)));
    auto seen = wait_for_payloads({sb.work()}, ".prn", 4, 60s);
    // Past the last job's two seconds: a job taken twice would be there.
    std::this_thread::sleep_for(3s);
    seen = payloads({sb.work()}, ".prn");
    std::map<std::string, int> firsts, seconds;
    for (const auto& [text, n] : seen) (text.starts_with("first") ? firsts : seconds)[text] = n;
    expect_each_once(firsts, "first", 3);
    expect_each_once(seconds, "second", 1);
    EXPECT_TRUE(payloads({state_of_s(sb) / "failed"}, "").empty());
    int status = 0;
    EXPECT_TRUE(second.stop_within(90000, status));
  }
  // Killed with two jobs queued behind the one in hand: the next start
  // prints them.
  for (int i = 3; i < 6; ++i) ASSERT_TRUE(hand_over(port, job_text("first", i)));
  first->signal(SIGKILL);
  first.reset();
  SandboxProcess again(sb, with_port(port));
  std::map<std::string, int> seen;
  for (int i = 0; i < 600 && !(seen.contains(job_text("first", 4)) && seen.contains(job_text("first", 5))); ++i) {
    std::this_thread::sleep_for(50ms);
    seen = payloads({sb.work()}, ".prn");
  }
  EXPECT_EQ(seen[job_text("first", 4)], 1);
  EXPECT_EQ(seen[job_text("first", 5)], 1);
  int status = 0;
  EXPECT_TRUE(again.stop_within(90000, status));
}

// Two runs of one service share its spool; one ends with more than a
// hundred jobs queued, killed, or stopped and then started again: the other
// takes them over at once (the killed run never comes back) and every job
// is printed once; the job in hand at a kill, cut before it printed, too.
TEST(ReceivedService, TheQueueOfARunThatEndsIsPrintedByTheOtherOnce) {
  struct {
    const char* what;
    int signal;
    const char* hold;  // seconds each job holds its run while the first queues
  } cases[] = {{"killed", SIGKILL, "60"}, {"stopped and started again", SIGTERM, "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSandbox sb;
    const int port = reserved_port(), other_port = reserved_port();
    const fs::path hold = sb.root() / "hold";
    const fs::path program = sb.root() / "print.sh";
    write_file(program, "#!/bin/sh\ns=$(cat \"" + hold.string() + "\" 2>/dev/null)\n[ -n \"$s\" ] && sleep \"$s\"\n" +
                            "cp \"$1\" \"$(mktemp --suffix=.prn \"" + sb.work().string() + "/outXXXXXX\")\"\n");
    ::chmod(program.c_str(), 0755);
    sb.write_services("[General]\nS=\n[S]\nType=1\nSnmpPort=0\nPort=" + std::to_string(port) + "\nSpawn=" +
                      program.string() + " %1\n");
    auto with_port = [&](int p) {
      return std::vector<std::string>{tessara_exe().string(), "-q", "-service=S", "-port=" + std::to_string(p)};
    };
    constexpr int kJobs = 120;
    write_file(hold, c.hold);
    auto first = std::make_unique<SandboxProcess>(sb, with_port(port));
    SandboxProcess second(sb, with_port(other_port));
    for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(hand_over(port, job_text("queued", i)));
    first->signal(c.signal);
    fs::remove(hold);
    if (c.signal == SIGTERM) {
      int status = 0;
      ASSERT_TRUE(first->stop_within(90000, status));
      first = std::make_unique<SandboxProcess>(sb, with_port(port));
    } else {
      first.reset();
    }
    auto seen = wait_for_payloads({sb.work()}, ".prn", kJobs, 120s);
    // Past the last job: one printed twice would be there by now.
    std::this_thread::sleep_for(2s);
    seen = payloads({sb.work()}, ".prn");
    expect_each_once(seen, "queued", kJobs);
    EXPECT_TRUE(payloads({state_of_s(sb) / "failed"}, "").empty());
  }
}

// The processes a process started (its children), as /proc lists them.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> kids;
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t kid; in >> kid;) kids.push_back(kid);
  return kids;
}

// The starter of the jobs killed, idle or while a job prints: no job is
// kept as failed for it; the service says so and ends with a failure (for
// its manager to start it again), and the next start prints every job it
// acknowledged, the one cut in hand with the note that it may print twice.
TEST(ReceivedService, AKilledStarterLeavesEveryAcknowledgedJobToTheNextStart) {
  const struct {
    const char* what;
    bool printing;
  } cases[] = {{"idle", false}, {"while a job prints", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSandbox sb;
    const int port = reserved_port();
    const fs::path hold = sb.root() / "hold", log = sb.root() / "service.log";
    const fs::path program = sb.root() / "print.sh";
    write_file(program, "#!/bin/sh\nwhile [ -e \"" + hold.string() + "\" ]; do sleep 0.05; done\n" +
                            "cp \"$1\" \"$(mktemp --suffix=.prn \"" + sb.work().string() + "/outXXXXXX\")\"\n");
    ::chmod(program.c_str(), 0755);
    sb.write_settings("[General]\nlogging=1\nlogname=" + log.string() + "\n");
    sb.write_services("[General]\nS=\n[S]\nType=1\nSnmpPort=0\nPort=" + std::to_string(port) + "\nSpawn=" +
                      program.string() + " %1\n");
    const std::vector<std::string> argv{tessara_exe().string(), "-q", "-service=S"};
    int acknowledged = 0;
    {
      SandboxProcess service(sb, argv);
      if (c.printing) write_file(hold, "");
      ASSERT_TRUE(hand_over(port, job_text("starter", acknowledged++)));
      // Idle: the job printed and put away (its program may still be
      // ending when its output is there, and a kill then cuts it in hand).
      if (!c.printing) {
        wait_for_payloads({sb.work()}, ".prn", 1, 30s);
        for (int i = 0; i < 600 && queued_in_spool(sb) > 0; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(queued_in_spool(sb), 0u) << "the job was never put away";
      }
      // The starter, and in the printing row the job's process under it.
      pid_t starter = -1;
      for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(10ms)) {
        const auto kids = children_of(service.pid());
        starter = kids.size() == 1 ? kids.front() : -1;
        if (starter > 0 && (!c.printing || !children_of(starter).empty())) break;
      }
      ASSERT_GT(starter, 0);
      if (c.printing) {
        ASSERT_TRUE(hand_over(port, job_text("starter", acknowledged++)));
      }
      ::kill(starter, SIGKILL);
      // Refused (not acknowledged) once the service has seen the loss.
      std::this_thread::sleep_for(200ms);
      if (hand_over(port, job_text("starter", acknowledged), 5)) ++acknowledged;
      int status = 0;
      EXPECT_TRUE(service.ends_within(20000, status)) << "served on without its starter";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    }
    fs::remove(hold);
    // Wherever the service keeps its failed jobs.
    std::vector<fs::path> failed;
    for (const auto& e : fs::recursive_directory_iterator(sb.root()))
      if (e.is_regular_file() && e.path().parent_path().filename() == "failed") failed.push_back(e.path());
    EXPECT_TRUE(failed.empty()) << failed.front();
    EXPECT_NE(read_file(log).find("The starter of received jobs ended"), std::string::npos);
    SandboxProcess again(sb, argv);
    wait_for_payloads({sb.work()}, ".prn", acknowledged, 60s);
    std::this_thread::sleep_for(1s);
    expect_each_once(payloads({sb.work()}, ".prn"), "starter", acknowledged);
    EXPECT_EQ(read_file(log).find("may print twice") != std::string::npos, c.printing);
    int status = 0;
    EXPECT_TRUE(again.stop_within(90000, status));
  }
}

// A job's client is told it arrived only once the job is in the spool
// under its own name: a run killed at once after that still leaves it to
// the next start, never as a half-received file that the start removes.
// Tried a number of times, as the kill may come at any moment after.
TEST(ReceivedService, AJobAcknowledgedBeforeAKillWaitsInTheSpool) {
  EngineSandbox sb;
  const int port = reserved_port();
  // The first job holds the run, so that the next one waits in the spool.
  sb.write_services("[General]\nS=\n[S]\nType=1\nSnmpPort=0\nPort=" + std::to_string(port) + "\nSpawn=/bin/sleep 3\n");
  const fs::path spool = state_of_s(sb) / "spool";
  for (int attempt = 0; attempt < 12; ++attempt) {
    SCOPED_TRACE(attempt);
    std::error_code ec;
    fs::remove_all(spool, ec);
    auto service = std::make_unique<SandboxProcess>(sb, std::vector<std::string>{tessara_exe().string(), "-q", "-service=S"});
    ASSERT_TRUE(hand_over(port, job_text("held", attempt)));
    ASSERT_TRUE(hand_over(port, job_text("waiting", attempt)));
    service->signal(SIGKILL);
    service.reset();
    std::size_t named = 0;
    for (const auto& e : fs::recursive_directory_iterator(spool, ec))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.' &&
          read_file(e.path()) == job_text("waiting", attempt))
        ++named;
    EXPECT_EQ(named, 1u);
  }
}

// A connection that ends without a byte (a check that the port answers)
// leaves nothing: no failed job, no empty capture; the job after it is
// printed under the first name.
TEST(ReceivedService, AConnectionWithoutDataLeavesNothing) {
  for (const bool capture : {false, true}) {
    SCOPED_TRACE(capture ? "captured" : "printed");
    EngineSandbox sb;
    const int port = reserved_port();
    sb.write_services("[General]\nS=\n[S]\nType=1\nSnmpPort=0\nPort=" + std::to_string(port) + "\n" +
                      (capture ? "DataToFile=1\n" : ""));
    SandboxProcess service(sb, {tessara_exe().string(), "-q", "-service=S", "-vlevel=raw", "-f./out.prn"});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(hand_over(port, ""));
    ASSERT_TRUE(hand_over(port, job_text("after", 0)));
    const auto seen = wait_for_payloads({sb.work()}, ".prn", 1, 30s);
    // The port checks came first: by now any trace of them is there.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read_file(sb.work() / "out.prn"), job_text("after", 0));
    std::vector<std::string> outputs;
    for (const auto& e : fs::directory_iterator(sb.work()))
      if (e.path().extension() == ".prn") outputs.push_back(e.path().filename().string());
    EXPECT_EQ(outputs, std::vector<std::string>{"out.prn"});
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(state_of_s(sb) / "failed", ec) || ec) << "a failed job was kept";
    int status = 0;
    EXPECT_TRUE(service.stop_within(90000, status));
  }
}

TEST(ReceivedService, TheListenerKeepsToItsMostJobSizeAndLeastFreeSpace) {
  struct Case {
    const char* what;
    const char* limits;
    const char* line;
  } cases[] = {
      {"too large", "MaxJobSize=1\n", "Data file refused: larger than 1048576 bytes"},
      {"no room", "MinFreeSpace=1000000000\n", "Data file refused: not enough free space in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSandbox sb;
    const int port = reserved_port();
    sb.write_services("[General]\nS=\n[S]\nType=1\nSnmpPort=0\nPort=" + std::to_string(port) + "\n" + c.limits);
    const fs::path log = sb.work() / "service.log";
    Listener l(sb, {"-q", "-service=S", "-LOG=" + log.string(), "-vlevel=raw", "-f./out.prn"});
    const std::string big(2 << 20, 'b');
    // Refused: the client is not told its job arrived.
    EXPECT_FALSE(hand_over(port, big, 1));
    EXPECT_NE(wait_for_text(log, c.line, 30).find(c.line), std::string::npos) << read_file(log);
    if (std::string(c.what) == "too large") {
      ASSERT_TRUE(hand_over(port, "small enough\n"));
      ASSERT_TRUE(wait_for_files({sb.work() / "out.prn"}, 30));
      EXPECT_EQ(read_file(sb.work() / "out.prn"), "small enough\n");
    }
    // Nothing of a refused job is printed or kept.
    std::this_thread::sleep_for(300ms);
    // The service runs on: a file that goes during the walk ends it.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(sb.root(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (std::error_code kind; it->is_regular_file(kind)) {
        EXPECT_NE(fs::file_size(it->path(), kind), big.size()) << it->path();
      }
    }
  }
}

}  // namespace
}  // namespace tessara::test
