// Spooler job chaining on a private cupsd: the "!PRINT" subjobs of one input
// reach the queue as the documents of one CUPS job, in order.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/cups_suite.h"
#include "tests/support/test_support.h"

namespace tessara::job {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace tessara::job
