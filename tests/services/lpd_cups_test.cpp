// The LPD server printing through the real engine to the private cupsd:
// queues whose profile follows the job's name, queues converted from the
// old settings file, and removal requests judged by each job's own user.
#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdlib>

#include "platform/spool/cups_printer.h"
#include "tests/services/lpd_support.h"
#include "tests/support/cups_suite.h"

namespace tessara::test {
namespace {

class LpdOnCups : public WithCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Office"}); }
  void SetUp() override {
    WithCupsQueues<>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(spool());
    // The server and the engines it starts print to the private cupsd.
    ::setenv("CUPS_SERVER", server_->server().c_str(), 1);
    sb_.write_settings("[General]\nlogging=1\ndebug=1\nlogname=" + log_file().string() +
                       "\n[Externals]\nparamstessara=/minimize /vlevel=spooler\n");
    port_ = reserved_port();
  }
  void TearDown() override { ::unsetenv("CUPS_SERVER"); }
  fs::path spool() const { return sb_.root() / "spool"; }
  fs::path log_file() const { return sb_.work() / "engine.log"; }
  std::string log() const { return fs::exists(log_file()) ? read_file(log_file()) : std::string(); }
  void services(const std::string& queues, const std::string& sections) {
    sb_.write_services("[General]\nLpd1=\n[Lpd1]\nType=2\nPort=" + std::to_string(port_) + "\nQueues=" + queues +
                       "\nWorkDirectory=" + spool().string() + "\n" + sections);
  }

 public:
  // Runs a CUPS command against the private server.
  int cups_command(const std::vector<std::string>& argv) const {
    ProcessOptions o;
    o.env = server_->env();
    o.timeout_ms = 20000;
    return run_process(argv, o).exit_code;
  }

 protected:
  EngineSandbox sb_;
  int port_ = 0;
};

TEST_F(LpdOnCups, AutoProfileAndConvertedQueuesPrint) {
  // A profile saved by the configuration program, found by the job's name.
  write_file(sb_.config_dir() / "invoice.profile", "[Profile]\ndocname=Invoice\n");
  services("auto, converted",
           "[_auto]\nPrinter=Office\nProfile=AUTO\n"
           // As the conversion of an old ztlpd.ini writes it: the engine's
           // old program name and the default parameters, without the file.
           "[_converted]\nPrinter=Office\nSpawn=tessara.exe /minimize /vlevel=spooler\n");
  LpdServerProcess server(sb_, "Lpd1", port_);
  const size_t before = listener_->wait_for(0, std::chrono::seconds(0)).size();
  struct Job {
    const char* queue;
    const char* name;
    std::string data;
  } jobs[] = {
      {"auto", "invoice", "by the invoice profile\n"},
      {"auto", "nomatch", "with the queue's settings\n"},
      {"converted", "old", "through a converted queue\n"},
  };
  int n = 1;
  for (const auto& j : jobs) {
    const std::string df = "dfA00" + std::to_string(n++) + "client";
    ASSERT_TRUE(lpd_print(port_, j.queue, std::string("Hclient\nPalice\nJ") + j.name + "\nl" + df + "\n", {{df, j.data}}))
        << j.queue;
  }
  const auto printed = listener_->wait_for(before + 3, std::chrono::seconds(90));
  ASSERT_GE(printed.size(), before + 3) << log();
  std::vector<std::string> got(printed.end() - 3, printed.end());
  for (const auto& j : jobs) EXPECT_NE(std::find(got.begin(), got.end(), j.data), got.end()) << j.data << "\n" << log();
  EXPECT_NE(log().find("Debug: switching to profile: invoice"), std::string::npos) << log();
  EXPECT_EQ(log().find("spawn command returned exitcode"), std::string::npos) << log();
  EXPECT_EQ(log().find("failed for LPD"), std::string::npos) << log();
}

TEST_F(LpdOnCups, RemovalIsForTheJobsOwnUserOrTheQueuesOwners) {
  services("office", "[_office]\nPrinter=Office\nOwner=boss\n");
  // Jobs wait in the spooler while the printer is stopped.
  ASSERT_EQ(cups_command({"cupsdisable", "Office"}), 0);
  struct enable_again {
    const LpdOnCups* t;
    ~enable_again() { t->cups_command({"cupsenable", "Office"}); }
  } enable{this};
  LpdServerProcess server(sb_, "Lpd1", port_);
  ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nPalice\nJa\nldfA001client\n", {{"dfA001client", "alice's job\n"}}));
  ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nPbob\nJb\nldfA002client\n", {{"dfA002client", "bob's job\n"}}));
  auto pending = [] {
    std::vector<std::string> titles;
    for (const auto& j : spool::list_jobs("Office", nullptr, true)) titles.push_back(j.title);
    std::sort(titles.begin(), titles.end());
    return titles;
  };
  ASSERT_TRUE(eventually([&] { return pending().size() == 2; }, 60000ms)) << log();
  auto remove = [&](const std::string& agent, const std::string& item) {
    LpdClient c(port_);
    EXPECT_TRUE(c.send("\x05office " + agent + " " + item + "\n"));
    return c.read_all();
  };
  // The spooler's user (the account the server runs as) and anybody else
  // remove nothing of alice's job.
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  for (const std::string& agent : {std::string(me->pw_name), std::string("mallory")}) {
    SCOPED_TRACE(agent);
    for (const char* item : {"ZTLPD:dfA001client", "all", "alice", "1"})
      EXPECT_EQ(remove(agent, item).find("Killed job"), std::string::npos) << item;
  }
  EXPECT_EQ(pending().size(), 2u) << log();
  // A user name in the list is that user's jobs (RFC 1179): bob may not
  // remove alice's, nor is his own removed by asking for hers.
  EXPECT_EQ(remove("bob", "alice").find("Killed job"), std::string::npos) << log();
  EXPECT_EQ(pending().size(), 2u) << log();
  // Alice removes hers, and only hers.
  EXPECT_NE(remove("alice", "ZTLPD:dfA001client").find("Killed job ZTLPD:dfA001client"), std::string::npos) << log();
  EXPECT_TRUE(eventually([&] { return pending() == std::vector<std::string>{"ZTLPD:dfA002client"}; })) << log();
  EXPECT_EQ(remove("alice", "ZTLPD:dfA002client").find("Killed job"), std::string::npos);
  EXPECT_EQ(remove("alice", "bob").find("Killed job"), std::string::npos);
  // A queue owner may remove any user's jobs.
  EXPECT_NE(remove("boss", "bob").find("Killed job"), std::string::npos) << log();
  EXPECT_TRUE(eventually([&] { return pending().empty(); })) << log();
}

}  // namespace
}  // namespace tessara::test
