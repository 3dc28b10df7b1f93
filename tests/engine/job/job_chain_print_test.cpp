// Spooler job chaining on a private cupsd: the "!PRINT" subjobs of one input
// reach the queue as the documents of one CUPS job, in order.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/background_process.h"
#include "tests/support/cups_suite.h"
#include "tests/support/test_support.h"

namespace tessara::job {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class JobChain : public test::EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Chain"}); }
};

TEST_F(JobChain, BangPrintSubjobsBecomeOneCupsJob) {
  test::write_file(dir_ / "cwd/in.txt", "!PRINT\nfirst document\n!PRINT\nsecond document\n!PRINT\nthird document\n");
  struct Case {
    const char* chain;
    size_t jobs;
  } cases[] = {{"1", 1}, {"0", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("chain-bangprint=") + c.chain);
    test::write_file(dir_ / "home/.config/tessara/chain.profile", std::string("[Tessara]\nchain-bangprint=") + c.chain + "\n");
    const size_t jobs_before = spool::list_jobs("Chain").size();
    const size_t seen = listener_->wait_for(0, 0ms).size();
    auto r = test::run_tessara({"-q", "-vlevel=spooler", "-pChain", "-profile=chain", "in.txt"}, opts_);
    ASSERT_EQ(r.exit_code, 0) << r.err << server_->log();
    auto jobs = spool::list_jobs("Chain");
    EXPECT_EQ(jobs.size() - jobs_before, c.jobs);
    // What reached the printer, in arrival order.
    std::string printed;
    for (size_t have = seen; printed.find("third document") == std::string::npos;) {
      auto got = listener_->wait_for(have + 1, 30s);
      if (got.size() <= have) break;
      for (; have < got.size(); ++have) printed += got[have];
    }
    size_t a = printed.find("first document"), b = printed.find("second document"), d = printed.find("third document");
    ASSERT_NE(d, std::string::npos) << printed << server_->log();
    EXPECT_LT(a, b);
    EXPECT_LT(b, d);
  }
}

// A chain of files printed by their type, ended mid-run by a signal or a
// kill, early and late: no job of the chain stays held once the run is gone
// (at once for a signal, after the next run for a kill).  A chain holds only
// the jobs it made: another user's held job of an input's name stays held,
// and an earlier job of the same name is never held.
TEST_F(JobChain, AChainEndedOrKilledMidRunLeavesNoJobHeld) {
  const std::string server = server_->server();
  ASSERT_EQ(test::run_process({"cupsdisable", "-h", server, "Chain"}).exit_code, 0);
  const fs::path cwd = dir_ / "cwd";
  // Documents printed by their type (CUPS makes their jobs), enough of them
  // for the run to be ended half way.
  std::string list;
  for (int i = 1; i <= 150; ++i) {
    const fs::path doc = cwd / ("d" + std::to_string(i) + ".doc");
    test::write_file(doc, "document " + std::to_string(i) + "\n");
    list += doc.string() + "\n";
  }
  test::write_file(cwd / "run.manilink", list);
  test::write_file(dir_ / "home/.config/tessara/tessara.ini",
                   "[General]\nsmartprint=1\nfileext=Text files (*.txt)|*.TXT\nlogging=1\nlogname=" +
                       (dir_ / "engine.log").string() + "\n");
  test::write_file(dir_ / "home/.config/tessara/bytype.profile",
                   "[Profile]\ntype=1\n[ByType]\ntype=printto\n[Print]\nprint-name=Chain\n");
  auto log = [&] { return fs::exists(dir_ / "engine.log") ? test::read_file(dir_ / "engine.log") : std::string(); };
  // Another user's held job, and an earlier job of this user, of an input's name.
  auto r = test::run_process({"lp", "-h", server, "-U", "someone", "-d", "Chain", "-H", "hold", "-t", "d1.doc",
                              (cwd / "d1.doc").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const int earlier = spool::print_file("Chain", (cwd / "d2.doc").string(), "d2.doc");
  ASSERT_GT(earlier, 0);
  auto jobs = [&] { return spool::list_jobs("Chain", nullptr, true); };
  auto state_of = [&](int id) {
    for (const auto& j : jobs())
      if (j.id == id) return j.state;
    return spool::JobState::completed;
  };
  int others = 0;
  for (const auto& j : jobs())
    if (j.user == "someone") others = j.id;
  ASSERT_GT(others, 0);
  // The run's jobs held now (made after `after`, not another user's).  A
  // job a killed run had made but not yet sent its document to waits
  // without one (the server drops it after its own time-out): no hold.
  auto held_of_run = [&](int after) {
    int n = 0;
    for (const auto& j : jobs())
      n += j.id > after && j.user != "someone" && j.state == spool::JobState::held && j.size > 0;
    return n;
  };
  for (int sig : {SIGTERM, SIGKILL}) {
    for (int holds : {1, 30}) {
      SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(holds) + " hold(s)");
      int after = 0;
      for (const auto& j : spool::list_jobs("Chain", nullptr, false)) after = std::max(after, j.id);
      test::BackgroundProcess engine({test::tessara_exe().string(), "-q", "-profile=bytype", "run.manilink"}, opts_);
      for (auto until = std::chrono::steady_clock::now() + 30s;
           held_of_run(after) < holds && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
      const int held = held_of_run(after);
      engine.signal(sig);
      const int status = engine.stop();
      ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was stopped: " << log();
      ASSERT_GE(held, holds) << log();
      EXPECT_EQ(state_of(earlier), spool::JobState::pending) << "an earlier job of an input's name was held";
      if (sig == SIGKILL) {
        EXPECT_GE(held_of_run(after), held) << "only the next run releases a killed run's jobs";
        test::write_file(cwd / "next.txt", "the next run\n");
        auto next = test::run_tessara({"-q", "-pChain", "next.txt"}, opts_);
        EXPECT_EQ(next.exit_code, 0) << next.err;
      }
      // A signal's helper works on its own: it is waited for (bounded).
      for (auto until = std::chrono::steady_clock::now() + 20s;
           held_of_run(after) > 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
      EXPECT_EQ(held_of_run(after), 0) << log();
      EXPECT_EQ(state_of(others), spool::JobState::held) << "another user's job was released";
    }
  }
  for (const auto& j : spool::list_jobs("Chain", nullptr, true)) spool::cancel_job("Chain", j.id);
  EXPECT_EQ(test::run_process({"cupsenable", "-h", server, "Chain"}).exit_code, 0);
}

// "!PRINT" subjobs chained into one CUPS job keep it open while the run goes
// on: a run ended by a signal leaves it closed at once, a killed one once
// the next run has started, so that it prints.
TEST_F(JobChain, AnOpenChainJobOfARunThatIsGoneIsClosed) {
  const std::string server = server_->server();
  ASSERT_EQ(test::run_process({"cupsdisable", "-h", server, "Chain"}).exit_code, 0);
  const fs::path cwd = dir_ / "cwd";
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + "\n";
  std::string in;
  for (int i = 0; i < 40; ++i) in += "!PRINT\n" + body;
  test::write_file(cwd / "in.txt", in);
  test::write_file(dir_ / "home/.config/tessara/chain.profile", "[Tessara]\nchain-bangprint=1\n");
  // The run's open job: made after `after`, still taking documents.
  auto open_of_run = [&](int after) {
    int n = 0;
    for (const auto& j : spool::list_jobs("Chain", nullptr, true))
      n += j.id > after && j.state == spool::JobState::held;
    return n;
  };
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    int after = 0;
    for (const auto& j : spool::list_jobs("Chain", nullptr, true)) after = std::max(after, j.id);
    test::BackgroundProcess engine({test::tessara_exe().string(), "-q", "-vlevel=spooler", "-pChain", "-profile=chain", "in.txt"},
                                   opts_);
    for (auto until = std::chrono::steady_clock::now() + 30s;
         open_of_run(after) == 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(open_of_run(after), 1) << server_->log();
    engine.signal(sig);
    const int status = engine.stop();
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was stopped";
    if (sig == SIGKILL) {
      test::write_file(cwd / "next.txt", "the next run\n");
      auto next = test::run_tessara({"-q", "-pChain", "next.txt"}, opts_);
      EXPECT_EQ(next.exit_code, 0) << next.err;
    }
    for (auto until = std::chrono::steady_clock::now() + 20s;
         open_of_run(after) > 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(open_of_run(after), 0) << server_->log();
  }
  for (const auto& j : spool::list_jobs("Chain", nullptr, true)) spool::cancel_job("Chain", j.id);
  EXPECT_EQ(test::run_process({"cupsenable", "-h", server, "Chain"}).exit_code, 0);
}

}  // namespace
}  // namespace tessara::job
