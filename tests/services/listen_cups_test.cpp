// The raw TCP feeder printing through the real engine to the private cupsd
// with the collision policies the configuration program writes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/services/lpd_support.h"
#include "tests/support/cups_suite.h"

namespace tessara::test {
namespace {

class ListenOnCups : public WithCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"ztq"}); }
  void SetUp() override {
    WithCupsQueues<>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(spool());
    // The feeder and the engines it starts print to the private cupsd.
    ::setenv("CUPS_SERVER", server_->server().c_str(), 1);
    sb_.write_settings("[General]\nlogging=1\ndebug=1\nlogname=" + log_file().string() + "\n");
  }
  void TearDown() override { ::unsetenv("CUPS_SERVER"); }
  fs::path spool() const { return sb_.root() / "spool"; }
  fs::path log_file() const { return sb_.work() / "engine.log"; }
  std::string log() const { return fs::exists(log_file()) ? read_file(log_file()) : std::string(); }
  EngineSandbox sb_;
};

// A listener prints under "keep old, rename new" (what it uses unless told
// otherwise), also with the collision choices the service and profile
// editors write: each job prints once on the service's printer, and no job
// lands among the failed ones.
TEST_F(ListenOnCups, JobsPrintOnceUnderTheCollisionPolicies) {
  struct Case {
    const char* what;
    const char* settings;  // more keys of the service
    const char* profile;   // the service's profile, "" for none
  } cases[] = {
      {"service alone", "", ""},
      {"Keep old/rename new", "Collisions=2\n", ""},
      {"profile's Keep new/rename old", "Collisions=1\nProfile=keep\n", "[Profile]\noverwrite=Rename\n"},
      {"profile's Keep old/rename new", "Profile=keep\n", "[Profile]\noverwrite=Protect\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(sb_.config_dir() / "keep.profile", c.profile);
    const int port = reserved_port();
    sb_.write_services("[General]\nListen1=\n[Listen1]\nType=1\nSnmpPort=0\nPort=" + std::to_string(port) +
                       "\nPrinter=ztq\nWorkDirectory=" + spool().string() + "/\n" + c.settings);
    SandboxProcess feeder(sb_, {(bin_dir() / "ztlisten").string(), "-service=Listen1", "-q"});
    const size_t before = listener_->wait_for(0, std::chrono::seconds(0)).size();
    // The feeder is up once it takes a connection.
    ASSERT_TRUE(eventually([&] { return send_job(port, std::string("job: ") + c.what + "\n"); },
                           std::chrono::seconds(20)));
    const auto got = listener_->wait_for(before + 1, std::chrono::seconds(60));
    ASSERT_EQ(got.size(), before + 1) << log() << read_file(sb_.work() / "stderr.txt");
    EXPECT_EQ(got.back().rfind("%PDF", 0), 0u);
    EXPECT_EQ(listener_->wait_for(before + 2, std::chrono::seconds(2)).size(), before + 1);  // once
    std::vector<std::string> failed;
    if (fs::exists(spool() / "failed"))
      for (const auto& e : fs::directory_iterator(spool() / "failed")) failed.push_back(e.path().string());
    EXPECT_EQ(failed, std::vector<std::string>{}) << log();
    int status = 0;
    EXPECT_TRUE(feeder.stop_within(30000, status));
  }
}

}  // namespace
}  // namespace tessara::test
