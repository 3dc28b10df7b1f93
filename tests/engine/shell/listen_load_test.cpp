// The listener under load: every job of many clients at once captured
// once and whole, run after run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/engine/shell/listen_support.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

// Ten runs of 2,000 jobs take about four minutes on a quiet machine of 8
// cores, more beside other tests.
// Test time-out: 1500 seconds
TEST(ListenLoad, TwoThousandJobsFromEightClientsTenTimesEachCapturedOnceAndWhole) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EngineSandbox sb;
    const int port = reserved_port();
    Listener l(sb, {"-q", "-listen", "-port=" + std::to_string(port), "-vlevel=raw", "-f./net.prn"});
    constexpr int kClients = 8, kEach = 250;
    std::atomic<int> handed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        for (int j = 0; j < kEach; ++j) handed += hand_over(port, job_text("load", c * kEach + j)) ? 1 : 0;
      });
    for (auto& t : clients) t.join();
    ASSERT_EQ(handed.load(), kClients * kEach);
    // Bounded, with room for a loaded machine (about 4 minutes a run at a
    // load of 16 on 8 cores).
    const auto seen = wait_for_payloads({sb.work()}, ".prn", kClients * kEach, 600s);
    expect_each_once(seen, "load", kClients * kEach);
    int status = 0;
    EXPECT_TRUE(l.stop_within(60000, status)) << "the listener did not end after a stop";
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tessara::test
