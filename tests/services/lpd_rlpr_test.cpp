// The LPD server against Debian's RFC 1179 clients (rlpr, rlpq, rlprm).
// They always dial port 515, so server and client run in a private network
// namespace of the test's own, where the server may bind that port.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/spool/cups_printer.h"
#include "tests/services/lpd_support.h"
#include "tests/support/cups_suite.h"

namespace tessara::test {
namespace {

// Why the clients cannot run here, or "".
std::string namespace_unavailable() {
  if (!have_program("rlpr") || !have_program("rlpq") || !have_program("rlprm")) return "rlpr is not installed";
  if (!have_program("unshare") || !have_program("ip")) return "unshare or ip is not installed";
  ProcessOptions o;
  o.timeout_ms = 10000;
  // The trial runs `true` under `unshare -rn`, which needs a new user and network namespace; when
  // it exits nonzero, every test of the suite is skipped with this reason instead of failing.
  if (run_process({"unshare", "-rn", "true"}, o).exit_code != 0) return "the kernel refuses unshare -rn";
  return {};
}

// Starts ztlpd for the service Lpd1 inside a fresh network namespace, runs
// the client command there, waits (bounded) until `calls` Spawn calls were
// recorded, and ends the server.  The client's exit code and output.
ProcessResult in_namespace(const EngineSandbox& sb, const std::vector<std::string>& client, int calls,
                           std::map<std::string, std::string> env = {}) {
  const fs::path script = sb.root() / "namespace.sh";
  // The script brings up loopback, or exits 90, which the test sees as the client's code. It polls
  // port 515 for up to 400 × 0.05 s = 20 s and runs the client as "$@". It waits up to 20 s for
  // EXPECT_CALLS `.argv` files and, only when SPOOL is set, up to 30 s for the spool to empty. It
  // then kills the server and exits with the client's code.
  write_file(script,
             "ip link set lo up || exit 90\n"
             "\"$ZTLPD\" -service=Lpd1 2>>\"$SERVER_LOG\" &\n"
             "pid=$!\n"
             "for i in $(seq 1 400); do (exec 3<>/dev/tcp/127.0.0.1/515) 2>/dev/null && break; sleep 0.05; done\n"
             "\"$@\"\n"
             "rc=$?\n"
             "for i in $(seq 1 400); do\n"
             "  [ \"$(ls \"$CALLS\" | grep -c '\\.argv$')\" -ge \"$EXPECT_CALLS\" ] && break; sleep 0.05\n"
             "done\n"
             "if [ -n \"$SPOOL\" ]; then\n"
             "  for i in $(seq 1 600); do [ -z \"$(ls \"$SPOOL\")\" ] && break; sleep 0.05; done\n"
             "fi\n"
             "sleep 0.2\n"
             "kill $pid; wait $pid\n"
             "exit $rc\n");
  ProcessOptions o = sb.options();
  // Caller values go in first, so the fixed keys below override any caller value of the same name;
  // SPOOL comes only from the caller.
  for (auto& [k, v] : env) o.env[k] = v;
  o.env["ZTLPD"] = ztlpd_exe().string();
  o.env["SERVER_LOG"] = (sb.work() / "server.log").string();
  o.env["CALLS"] = (sb.root() / "calls").string();
  o.env["EXPECT_CALLS"] = std::to_string(calls);
  // This covers the script's own bounded waits (20 s, 20 s, 30 s) plus the client's time.
  o.timeout_ms = 90000;
  // Everything after the script path reaches the script as "$@", so `client` is the complete
  // command it runs.
  std::vector<std::string> argv = {"unshare", "-rn", "bash", script.string()};
  argv.insert(argv.end(), client.begin(), client.end());
  return run_process(argv, o);
}

// One CUPS server with the queue Office serves the whole suite, so tests count jobs relative to
// what is already there or cancel what they add.
class LpdClients : public WithCupsQueues<> {
 protected:
  static void SetUpTestSuite() {
    // This runs once per suite; CUPS starts only when the clients can run, and each test then
    // skips with the stored reason.
    skip_ = namespace_unavailable();
    if (skip_.empty()) cups_.start({"Office"});
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    WithCupsQueues<>::SetUp();
    // A skipped or failed base setup returns before anything is written into the sandbox.
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(sb_.root() / "spool");
    recorder_ = write_recorder(sb_.root());
    // This is 9 + 12 = 21 bytes, the "size 21" the server logs for it.
    write_file(sb_.work() / "job.txt", "one line\nand another\n");
  }
  void services(const std::string& service_keys, const std::string& queue_keys = {}) {
    // `service_keys` land in [Lpd1] and must end with a newline; `queue_keys` land in [_office].
    // The Spawn line records the work file (%1) and job name (%J), hence two arguments per call.
    sb_.write_services("[General]\nLpd1=\n[Lpd1]\nType=2\nQueues=office\nWorkDirectory=" + (sb_.root() / "spool").string() +
                       "\n" + service_keys + "[_office]\nPrinter=Office\nSpawn=" + recorder_.string() + " %1 %J\n" +
                       queue_keys);
  }
  std::string server_log() const { return read_file(sb_.work() / "server.log"); }
  // This is static so that the static SetUpTestSuite can set it for every test.
  static inline std::string skip_;
  EngineSandbox sb_;
  fs::path recorder_;
};

TEST_F(LpdClients, RlprPrintsThroughTheQueue) {
  services("");
  ProcessResult r = in_namespace(sb_, {"rlpr", "--timeout=30", "-N", "-H", "127.0.0.1", "-P", "office", "-J", "q1", "job.txt"}, 1);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << server_log();
  auto calls = wait_for_calls(sb_.root(), 1);
  ASSERT_EQ(calls.size(), 1u) << server_log();
  ASSERT_EQ(calls[0].argv.size(), 2u);
  EXPECT_EQ(calls[0].data, "one line\nand another\n");
  // Argument 1 is the %J value, the name given with -J.
  EXPECT_EQ(calls[0].argv[1], "q1");
  EXPECT_NE(server_log().find("Receiving job dfA"), std::string::npos);
  EXPECT_NE(server_log().find(" for queue office, size 21"), std::string::npos) << server_log();

  // Two copies (two print lines): the queue's program runs once.
  fs::remove_all(sb_.root() / "calls");
  fs::create_directories(sb_.root() / "calls");
  // Two copies still expect one Spawn call.
  r = in_namespace(sb_, {"rlpr", "--timeout=30", "-N", "-H", "127.0.0.1", "-P", "office", "-#2", "job.txt"}, 1);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  calls = wait_for_calls(sb_.root(), 1);
  ASSERT_EQ(calls.size(), 1u) << server_log();
  EXPECT_EQ(calls[0].data, "one line\nand another\n");
}

TEST_F(LpdClients, TheEnginePrintsTheCopiesInOneJobTitledForTheQueue) {
  // Without a Spawn line the queue hands jobs to the engine, so no recorder calls are expected (0
  // below).
  sb_.write_settings("[General]\ndebug=1\n[Externals]\nparamstessara=/minimize /vlevel=spooler\n");
  sb_.write_services("[General]\nLpd1=\n[Lpd1]\nType=2\nQueues=office\nWorkDirectory=" + (sb_.root() / "spool").string() +
                     "\n[_office]\nPrinter=Office\n");
  // The shared spooler may already hold jobs from earlier tests, so only the growth is checked.
  const size_t before = spool::list_jobs("Office").size();
  // The server waits until the engine has deleted the work file.
  const ProcessResult r = in_namespace(sb_, {"rlpr", "--timeout=30", "-N", "-H", "127.0.0.1", "-P", "office", "-#2", "job.txt"}, 0,
                                       {{"CUPS_SERVER", server_->socket_path()}, {"SPOOL", (sb_.root() / "spool").string()}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << server_log();
  const auto printed = listener_->wait_for(1, std::chrono::seconds(60));
  ASSERT_GE(printed.size(), 1u) << server_log();
  EXPECT_EQ(printed.back(), "one line\nand another\n");
  // One engine run, one spooler job, with the client's two copies.
  const auto jobs = spool::list_jobs("Office");
  ASSERT_EQ(jobs.size(), before + 1);
  // `rfind` at position 0 tests only for the prefix.
  EXPECT_EQ(jobs.back().title.rfind("ZTLPD:dfA", 0), 0u) << jobs.back().title;
  EXPECT_NE(server_log().find(" -copies=2 "), std::string::npos) << server_log();
  EXPECT_TRUE(fs::is_empty(sb_.root() / "spool"));
}

TEST_F(LpdClients, RulesDenyThePeerBeforeAnythingIsReceived) {
  // After a denial the script waits for no call (0), only for the client to end.
  services("Rules=*=deny\n");
  ProcessResult r = in_namespace(sb_, {"rlpr", "--timeout=30", "-N", "-H", "127.0.0.1", "-P", "office", "job.txt"}, 0);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(server_log().find("Queue security violation"), std::string::npos) << server_log();
  EXPECT_TRUE(fs::is_empty(sb_.root() / "spool"));
  EXPECT_TRUE(wait_for_calls(sb_.root(), 0).empty());

  // Each `in_namespace` starts a new server, which reads the rewritten rules.
  services("Rules=h127.0.0.1=allow\n");
  r = in_namespace(sb_, {"rlpr", "--timeout=30", "-N", "-H", "127.0.0.1", "-P", "office", "job.txt"}, 1);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << server_log();
  EXPECT_EQ(wait_for_calls(sb_.root(), 1).size(), 1u);
}

TEST_F(LpdClients, QueueStateAndRemovalOverTheSpoolersJobs) {
  services("", "Owner=alice\n");
  const std::map<std::string, std::string> cups = {{"CUPS_SERVER", server_->socket_path()}};
  // Both the empty-queue query and the held-job query read the spooler given by CUPS_SERVER.
  ProcessResult r = in_namespace(sb_, {"rlpq", "--timeout=30", "-N", "-H", "127.0.0.1", "-P", "office"}, 0, cups);
  EXPECT_NE(r.out.find("no entries"), std::string::npos) << r.out << r.err << server_log();

  // A held job titled as the engine titles LPD jobs.
  ProcessOptions o;
  o.env = server_->env();
  // The title has the form the engine gives LPD jobs, which is what the queue state lists.
  ASSERT_EQ(run_process({"lp", "-d", "Office", "-H", "hold", "-t", "ZTLPD:dfA042client", (sb_.work() / "job.txt").string()}, o)
                .exit_code,
            0);
  r = in_namespace(sb_, {"rlpq", "--timeout=30", "-N", "-H", "127.0.0.1", "-P", "office"}, 0, cups);
  EXPECT_NE(r.out.find("ZTLPD:dfA042client PAUSED, jobid "), std::string::npos) << r.out << r.err << server_log();

  // "all" from an agent that is not one of the queue's owners cancels nothing.
  r = in_namespace(sb_, {"rlprm", "--timeout=30", "-N", "-H", "127.0.0.1", "-P", "office", "all"}, 0, cups);
  auto held = spool::list_jobs("Office", nullptr, true);
  ASSERT_EQ(held.size(), 1u) << server_log();
  EXPECT_EQ(held[0].title, "ZTLPD:dfA042client");
  // The job is cancelled so it stays out of the shared spooler for later tests.
  spool::cancel_job("Office", held[0].id);
}

// The long form tells the pages printed out of the pages in all, as CUPS
// counts the job's impressions: here a job whose backend has printed two
// pages and is still at work.
TEST_F(LpdClients, TheLongQueueStateCountsTheJobsImpressions) {
  // With no arguments the backend lists one device; for a job it reports two pages on stderr and
  // then sleeps 60 s, so the job stays in the printing state.
  write_file(server_->folder() / "bin" / "backend" / "pages",
             "#!/bin/bash\n"
             "if [ $# -eq 0 ]; then echo 'direct pages \"Unknown\" \"Test pages\"'; exit 0; fi\n"
             "echo 'PAGE: 1 1' >&2\necho 'PAGE: 2 1' >&2\nsleep 60\n");
  fs::permissions(server_->folder() / "bin" / "backend" / "pages", fs::perms(0755));
  ASSERT_TRUE(server_->add_queue("Pages", "pages://two")) << server_->error();
  sb_.write_services("[General]\nLpd1=\n[Lpd1]\nType=2\nQueues=office\nWorkDirectory=" + (sb_.root() / "spool").string() +
                     "\n[_office]\nPrinter=Pages\n");
  ProcessOptions o;
  o.env = server_->env();
  ASSERT_EQ(run_process({"lp", "-d", "Pages", "-t", "ZTLPD:dfA045client", (sb_.work() / "job.txt").string()}, o).exit_code, 0);
  std::vector<spool::JobInfo> jobs;
  // This polls for up to 200 × 100 ms = 20 s until the spooler counts both pages.
  for (int i = 0; i < 200; ++i) {
    jobs = spool::list_jobs("Pages", nullptr, true, true);
    if (!jobs.empty() && jobs[0].impressions_completed == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(jobs.size(), 1u);
  const std::map<std::string, std::string> cups = {{"CUPS_SERVER", server_->socket_path()}};
  const ProcessResult r = in_namespace(sb_, {"rlpq", "--timeout=30", "-N", "-l", "-H", "127.0.0.1", "-P", "office"}, 0, cups);
  // The job is cancelled before the check, so the sleeping backend is released even when the
  // expectation fails.
  spool::cancel_job("Pages", jobs[0].id);
  EXPECT_NE(r.out.find("ZTLPD:dfA045client PRINTING 2 printed out of 2 Size="), std::string::npos) << r.out << r.err << server_log();
}

}  // namespace
}  // namespace tessara::test
