// Every job the LPD server acknowledged is printed, whatever stops it or
// fails it: a table of the ways a run ends or a print fails, with and
// without the client's file name (RealName), for a queue program of the
// queue's own (Spawn) and for the engine.  The print-server rows print
// through the private cupsd.
// Each test runs in its own sandbox: its own engine, services and servers;
// nothing of a test stays in this process for the next.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "engine/shell/util.h"
#include "services/lpd_work_files.h"
#include "tests/services/lpd_support.h"
#include "tests/support/dribblers.h"
#include "tests/support/cups_suite.h"

namespace tessara::test {
namespace {

enum class ending {
  term_server,      // SIGTERM to the server alone
  term_group,       // SIGTERM to every process of the service
  kill_group,       // SIGKILL to every process of the service
  term_program_first,  // SIGTERM to every process of the service, the server's seen last
  server_down,      // the print server down, up again for the next start
  printer_missing,  // the queue's printer does not exist
};

struct stop_case {
  ending end;
  bool real_name;
  bool engine;  // the engine as the queue's program, else a Spawn program
};

std::string case_name(const ::testing::TestParamInfo<stop_case>& info) {
  static const char* const kEndings[] = {"TermServer", "TermGroup", "KillGroup", "TermProgramFirst", "PrintServerDown", "PrinterMissing"};
  const stop_case& c = info.param;
  return std::string(kEndings[static_cast<int>(c.end)]) + (c.real_name ? "RealName" : "WorkName") + (c.engine ? "Engine" : "Spawn");
}

std::vector<stop_case> all_cases() {
  std::vector<stop_case> cases;
  for (ending e : {ending::term_server, ending::term_group, ending::kill_group, ending::term_program_first, ending::server_down,
                   ending::printer_missing})
    for (bool real_name : {false, true})
      for (bool engine : {false, true}) cases.push_back({e, real_name, engine});
  return cases;
}

bool print_row(const stop_case& c) { return c.end == ending::server_down || c.end == ending::printer_missing; }

// The processes of a process group but its leader.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid != group && ::getpgid(pid) == group) out.push_back(pid);
  }
  return out;
}

// The files of a folder whose names do not begin with ".", with their text.
std::vector<std::pair<fs::path, std::string>> visible_files(const fs::path& dir) {
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file() && !e.path().filename().string().starts_with(".")) out.emplace_back(e.path(), read_file(e.path()));
  return out;
}

class LpdStopTable : public WithCupsQueues<::testing::TestWithParam<stop_case>> {
 protected:
  static void SetUpTestSuite() { cups_.start({"Office"}); }
  void SetUp() override {
    // Only the print-server rows need the private cupsd.
    if (print_row(GetParam())) WithCupsQueues::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const fs::path& d : {spool(), out(), sb_.root() / "tmp"}) fs::create_directories(d);
    port_ = reserved_port();
  }
  void TearDown() override { ::unsetenv("CUPS_SERVER"); }
  fs::path spool() const { return sb_.root() / "spool"; }
  fs::path out() const { return sb_.root() / "out"; }
  // Failed jobs are kept in the service's state folder.
  fs::path failed() const { return sb_.root() / ".local" / "state" / "tessara" / "Lpd1" / "failed"; }
  std::string stderr_text() const { return read_file(sb_.work() / "stderr.txt"); }

  // The service for the case: the engine prints to a PDF folder (or to
  // the printer, for the print-server rows), a Spawn program copies the
  // file after a while (or runs the engine to the printer).
  void configure(const stop_case& c) {
    const std::string printer = c.end == ending::printer_missing ? "Missing" : "Office";
    std::string externals = print_row(c) ? "" : "paramstessara=/FPDF://" + out().string() + "/\n";
    sb_.write_settings("[General]\ndebug=1\n[Externals]\n" + externals);
    std::string queue = "[_office]\nRealName=" + std::string(c.real_name ? "1" : "0") + "\nPrinter=" + printer + "\n";
    if (!c.engine) {
      if (print_row(c)) {
        queue += "Spawn=" + (bin_dir() / "tessara").string() + " -q -p" + printer + " %1\n";
      } else {
        const fs::path slow = sb_.root() / "slowcopy.sh";
        write_file(slow, "#!/bin/sh\nsleep 4\nt=$(mktemp -p \"" + (sb_.root() / "tmp").string() + "\")\ncp \"$1\" \"$t\" && mv \"$t\" \"$(mktemp -p \"" +
                             out().string() + "\" copy.XXXXXX)\"\n");
        ::chmod(slow.c_str(), 0755);
        queue += "Spawn=" + slow.string() + " %1\n";
      }
    }
    sb_.write_services("[General]\nLpd1=\n[Lpd1]\nType=2\nPort=" + std::to_string(port_) + "\nQueues=office\nWorkDirectory=" +
                       spool().string() + "\nReceiveTimeout=30\n" + queue);
  }
  void print_server(bool up) {
    if (print_row(GetParam())) ::setenv("CUPS_SERVER", up ? server_->server().c_str() : "127.0.0.1:1", 1);
  }
  // The server in a process group of its own, as a service's processes are.
  std::unique_ptr<SandboxProcess> start_server() {
    auto server = std::make_unique<SandboxProcess>(sb_, std::vector<std::string>{"/usr/bin/setsid", ztlpd_exe().string(), "-service=Lpd1"});
    EXPECT_TRUE(eventually([&] { return stderr_text().find("bind successful") != std::string::npos; })) << stderr_text();
    return server;
  }

  EngineSandbox sb_;
  int port_ = 0;
};

TEST_P(LpdStopTable, EveryAcknowledgedJobIsPrintedOrKeptWithItsReason) {
  const stop_case c = GetParam();
  configure(c);
  // Long enough for the engine to be printing when the stop comes (over a
  // second, below its page limit); its last line is looked for on the last page.
  constexpr int kLines = 650000;
  std::string data;
  if (c.engine && !print_row(c))
    for (int i = 1; i <= kLines; ++i) data += "line " + std::to_string(i) + " of the report\n";
  else
    data = "the report\nline 2 of the report\n";
  const std::string control = "Hclient\nPalice\nJreport\nldfA001client\nNreport.txt\n";

  print_server(c.end != ending::server_down);
  std::string logs;
  {
    auto server = start_server();
    ASSERT_TRUE(lpd_print(port_, "office", control, {{"dfA001client", data}})) << stderr_text();
    if (print_row(c)) {
      EXPECT_TRUE(eventually([&] { return stderr_text().find("Received job kept in") != std::string::npos; }, 30000ms))
          << stderr_text();
    } else {
      // While its program has it.
      std::this_thread::sleep_for(c.engine ? 300ms : 1500ms);
      const pid_t pid = server->pid();
      if (c.end == ending::term_program_first) {
        // A service manager's stop reaches every process at once, and the
        // end of the job's program may be seen before the server's own
        // signal: here it always is.
        for (pid_t member : group_members(pid)) ::kill(member, SIGTERM);
        std::this_thread::sleep_for(300ms);
      }
      ::kill(c.end == ending::term_server || c.end == ending::term_program_first ? pid : -pid,
             c.end == ending::kill_group ? SIGKILL : SIGTERM);
    }
    int status = 0;
    EXPECT_TRUE(server->stop_within(60000, status)) << stderr_text();
    // Nothing of the group outlives the run.
    ::kill(-server->pid(), SIGKILL);
    logs = stderr_text();
  }

  print_server(true);
  {
    auto server = start_server();
    const bool to_print = !print_row(c);
    if (to_print) { EXPECT_TRUE(eventually([&] { return !visible_files(out()).empty(); }, 40000ms)) << stderr_text(); }
    // Time for a second print, had there been one.
    std::this_thread::sleep_for(c.engine ? 3000ms : 6000ms);
    int status = 0;
    EXPECT_TRUE(server->stop_within(60000, status)) << stderr_text();
    logs += "---- next start\n" + stderr_text();
  }

  EXPECT_EQ(logs.find("unfinished"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("disappeared"), std::string::npos) << logs;
  const auto printed = visible_files(out());
  const auto kept = visible_files(failed());
  if (print_row(c)) {
    EXPECT_TRUE(printed.empty());
    ASSERT_EQ(kept.size(), 1u) << logs;
    EXPECT_EQ(kept[0].second, data);
    if (c.real_name) { EXPECT_EQ(kept[0].first.filename(), "report.txt"); }
    // The reason names the cause the program said last, after its exit code.
    const std::string cause = c.end == ending::server_down ? "Printer \"Office\": The print server is not available"
                                                           : "Printer \"Missing\": The printer name is invalid";
    EXPECT_NE(logs.find("Received job kept in " + kept[0].first.string() + ": exit code 3: " + cause), std::string::npos)
        << logs;
  } else {
    EXPECT_TRUE(kept.empty()) << logs;
    ASSERT_GE(printed.size(), 1u) << logs;
    // Twice only where the stop or the kill cut its program, and then the
    // log says so.
    EXPECT_LE(printed.size(), 2u) << logs;
    if (printed.size() == 2) { EXPECT_NE(logs.find("may print twice"), std::string::npos) << logs; }
    // Whole prints: the data as sent, or a PDF whose last page ends with
    // its last line.  Anything else is what a kill cut short.
    int whole = 0;
    for (const auto& [path, text] : printed) {
      if (!c.engine) {
        whole += text == data;
        continue;
      }
      if (c.real_name) { EXPECT_TRUE(path.filename().string().starts_with("report")) << path; }
      ProcessOptions o;
      o.timeout_ms = 60000;
      const ProcessResult info = run_process({"pdfinfo", path.string()}, o);
      const size_t at = info.out.find("Pages:");
      if (at == std::string::npos) continue;
      const std::string pages = std::to_string(std::stoi(info.out.substr(at + 6)));
      const ProcessResult last = run_process({"pdftotext", "-f", pages, "-l", pages, path.string(), "-"}, o);
      whole += last.out.find("line " + std::to_string(kLines) + " of the report") != std::string::npos;
    }
    EXPECT_GE(whole, 1) << logs;
    if (whole < static_cast<int>(printed.size())) { EXPECT_NE(logs.find("may print twice"), std::string::npos) << logs; }
  }
  // Nothing stays stored to be printed again.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(spool(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == "ztlpd.job") { EXPECT_EQ(read_file(it->path()).find("\nfile\t"), std::string::npos) << it->path(); }
}

// The service Lpd1 whose queues office and lab run a program that does
// `before` and then copies the job's file into `sb`'s "out" folder; its
// port.  `queue_keys`: more of office's keys.
int copying_service(EngineSandbox& sb, const std::string& before, const std::string& queue_keys = "") {
  sb.write_settings("[General]\ndebug=1\n");
  fs::create_directories(sb.root() / "out");
  fs::create_directories(sb.root() / "spool");
  const fs::path program = sb.root() / "copy.sh";
  write_file(program, "#!/bin/sh\n" + before + "cp \"$1\" \"$(mktemp -p \"" + (sb.root() / "out").string() + "\" copy.XXXXXX)\"\n");
  ::chmod(program.c_str(), 0755);
  const int port = reserved_port();
  sb.write_services("[General]\nLpd1=\n[Lpd1]\nType=2\nPort=" + std::to_string(port) + "\nQueues=office,lab\nWorkDirectory=" +
                    (sb.root() / "spool").string() + "\nReceiveTimeout=30\n[_lab]\nSpawn=" + program.string() + " %1\n[_office]\nSpawn=" +
                    program.string() + " %1\n" + queue_keys);
  return port;
}

// ztlpd in a process group of its own, as a service's processes are; up.
std::unique_ptr<SandboxProcess> group_server(const EngineSandbox& sb) {
  auto server = std::make_unique<SandboxProcess>(sb, std::vector<std::string>{"/usr/bin/setsid", ztlpd_exe().string(), "-service=Lpd1"});
  EXPECT_TRUE(eventually([&] { return read_file(sb.work() / "stderr.txt").find("bind successful") != std::string::npos; }));
  return server;
}

// A job is taken for one sent again only when it could be one: the same
// client, queue, control file and bytes as a job the server took whose last
// acknowledgement may not have reached the client.  Cut by a kill (the
// client still connected, the next start resumes the job) or by the client's
// own connection ending before it read it (a reset), and sent again while
// the job prints, after it printed, or after a further restart (a kill -9 of
// the service's processes for a job that had printed): printed once.  A job
// of the same number with other bytes, or the same job from another
// address, prints.  Every other repeat is a job of its own and prints: the
// same job to another queue, the same job again after the client heard its
// last acknowledgement, the same number and bytes twice at once, and many
// identical jobs numbered at random.
enum class resend_row {
  killed_while_printing,
  killed_after_print,
  killed_after_restart,
  reset_while_printing,
  reset_after_print,
  reset_after_restart,
  other_queue,
  again_after_heard,
  twice_at_once,
  hundred_at_random,
};

bool cut_by_kill(resend_row r) { return r <= resend_row::killed_after_restart; }
bool sent_again(resend_row r) { return r <= resend_row::reset_after_restart; }

// Whether a job below the folder is still to be handed on (its description
// names a file).
bool stored_job_in(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == "ztlpd.job" && read_file(it->path()).find("\nfile\t") != std::string::npos) return true;
  return false;
}

// The job sent whole on the client's connection, the control file last,
// without reading the server's last acknowledgement.
bool send_without_last_ack(LpdClient& c, const std::string& control, const std::vector<std::pair<std::string, std::string>>& data) {
  if (!c.start_job("office")) return false;
  for (const auto& [name, content] : data)
    if (!c.send_file('\x03', name, content)) return false;
  return c.send("\x02" + std::to_string(control.size()) + " cfA001client\n") && c.reply() == 0 &&
         c.send(control + std::string(1, '\0'));
}

class LpdSentAgain : public ::testing::TestWithParam<resend_row> {};

TEST_P(LpdSentAgain, OnlyAJobWhoseLastAcknowledgementMayBeLostIsTakenForOneSentAgain) {
  const resend_row row = GetParam();
  EngineSandbox sb;
  const int port = copying_service(sb, row == resend_row::hundred_at_random ? "" : "sleep 3\n");
  const fs::path out = sb.root() / "out";
  const std::string control = "Hclient\nPalice\nJreport\nldfA007client\n";
  const std::vector<std::pair<std::string, std::string>> job{{"dfA007client", "the report\n"}};
  auto printed = [&] {
    std::multiset<std::string> texts;
    for (const auto& e : fs::directory_iterator(out)) texts.insert(read_file(e.path()));
    return texts;
  };
  auto log = [&] { return read_file(sb.work() / "stderr.txt"); };
  std::unique_ptr<SandboxProcess> server = group_server(sb);
  if (!sent_again(row)) {
    std::multiset<std::string> expected;
    if (row == resend_row::hundred_at_random) {
      std::srand(static_cast<unsigned>(::getpid()));
      for (int i = 0; i < 100; ++i) {
        const std::string number = std::to_string(1000 + std::rand() % 1000).substr(1);
        const std::string data_name = std::string("dfA") + number + "client";
        const std::string text = "Hclient\nPalice\nJlabel\nl" + data_name + "\n";
        LpdClient c(port);
        ASSERT_TRUE(c.start_job("office") && c.send_file('\x02', std::string("cfA") + number + "client", text) &&
                    c.send_file('\x03', data_name, "the label\n"))
            << log();
        expected.insert("the label\n");
      }
    } else {
      ASSERT_TRUE(lpd_print(port, "office", control, job)) << log();
      if (row == resend_row::again_after_heard) { ASSERT_TRUE(eventually([&] { return printed().size() == 1; }, 30000ms)) << log(); }
      LpdClient c(port);
      ASSERT_TRUE(c.start_job(row == resend_row::other_queue ? "lab" : "office"));
      ASSERT_TRUE(c.send_file('\x02', "cfA001client", control) && c.send_file('\x03', "dfA007client", "the report\n")) << log();
      expected = {"the report\n", "the report\n"};
    }
    ASSERT_TRUE(eventually([&] { return printed().size() >= expected.size(); }, 60000ms)) << log();
    // Time for one more print, had there been one.
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(printed(), expected) << log();
    EXPECT_EQ(log().find("printed once"), std::string::npos) << log();
    return;
  }
  if (cut_by_kill(row)) {
    // The client, still connected, has not read its last acknowledgement
    // when the service is killed.
    LpdClient held(port);
    ASSERT_TRUE(send_without_last_ack(held, control, job));
    ASSERT_TRUE(eventually([&] { return log().find("Debug: Command:") != std::string::npos; }, 10000ms)) << log();
    ::kill(-server->pid(), SIGKILL);
    server.reset();
    held.close();
    server = std::make_unique<LpdServerProcess>(sb, "Lpd1", port);
  } else {
    LpdClient cut(port);
    ASSERT_TRUE(send_without_last_ack(cut, control, job));
    cut.close();
    std::this_thread::sleep_for(1000ms);
  }
  if (row != resend_row::killed_while_printing && row != resend_row::reset_while_printing) {
    ASSERT_TRUE(eventually([&] { return printed().size() == 1; }, 30000ms)) << log();
    if (row == resend_row::killed_after_restart || row == resend_row::reset_after_restart) {
      // A kill -9 once the server is done with the job (nothing is left to
      // resume), or an ordinary stop.
      if (row == resend_row::reset_after_restart) {
        ASSERT_TRUE(eventually([&] { return !stored_job_in(sb.root()); }, 10000ms)) << log();
        ::kill(-server->pid(), SIGKILL);
      }
      server.reset();
      server = std::make_unique<LpdServerProcess>(sb, "Lpd1", port);
    }
  }
  // The client did not hear its last acknowledgement and sends the job
  // again; then a new job that happens to have the same number, and the
  // same job from another client.
  ASSERT_TRUE(lpd_print(port, "office", control, job)) << log();
  ASSERT_TRUE(lpd_print(port, "office", control, {{"dfA007client", "another report\n"}})) << log();
  const int other = connect_from("127.0.0.2", port);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(lpd_print(port, "office", control, job, other)) << log();
  ASSERT_TRUE(eventually([&] { return printed().size() >= 3; }, 30000ms)) << log();
  // Time for a fourth print, had there been one.
  std::this_thread::sleep_for(4000ms);
  EXPECT_EQ(printed(), (std::multiset<std::string>{"the report\n", "the report\n", "another report\n"})) << log();
  EXPECT_NE(log().find("sent again after its last acknowledgement was cut: printed once"), std::string::npos) << log();
}

// The digest a stored job carries is of the control file's name and text
// and of each data file's name and bytes as the client sent them, in one
// form across versions: a record an older run made knows a job sent again,
// whose files a start renamed by their client's names (RealName) meanwhile.
TEST(LpdStoredDigest, OfWhatTheClientSentInOneFormAcrossVersions) {
  EngineSandbox sb;
  const int port = copying_service(sb, "sleep 2\n", "RealName=1\n");
  const fs::path out = sb.root() / "out";
  const fs::path state = sb.root() / ".local" / "state" / "tessara" / "Lpd1";
  const std::string control = "Hclient\nPalice\nJreport\nldfA008client\nNreport.txt\nldfB008client\nNsecond.txt\n";
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + " of the second file\n";
  const std::vector<std::pair<std::string, std::string>> data{{"dfA008client", "the report\n"}, {"dfB008client", big}};
  {
    const auto server = group_server(sb);
    // The client has not read its last acknowledgement when the kill comes,
    // before its program copied anything: both files print at the next start.
    LpdClient held(port);
    ASSERT_TRUE(send_without_last_ack(held, control, data));
    ASSERT_TRUE(eventually([&] { return read_file(sb.work() / "stderr.txt").find("Debug: Command:") != std::string::npos; }));
    ::kill(-server->pid(), SIGKILL);
    int status = 0;
    server->stop_within(10000, status);
  }
  std::string stored;
  for (const auto& job : fs::directory_iterator(state))
    if (job.path().filename().string().starts_with("ztlpd-job.")) stored = read_file(job.path() / "ztlpd.job");
  const std::string expected = services::Sha256("cfA001client\n" + control + "\ndfA008client\t" + services::Sha256(data[0].second) +
                                                "\ndfB008client\t" + services::Sha256(big) + "\n");
  EXPECT_NE(stored.find("\ndigest\t" + expected + "\n"), std::string::npos) << stored;

  LpdServerProcess server(sb, "Lpd1", port);
  auto printed = [&] {
    std::multiset<std::string> texts;
    for (const auto& e : fs::directory_iterator(out)) texts.insert(read_file(e.path()));
    return texts;
  };
  ASSERT_TRUE(eventually([&] { return printed().size() == 2; }, 30000ms)) << server.log();
  ASSERT_TRUE(lpd_print(port, "office", control, data)) << server.log();
  // Time for a third print, had there been one.
  std::this_thread::sleep_for(4000ms);
  EXPECT_EQ(printed(), (std::multiset<std::string>{"the report\n", big})) << server.log();
  EXPECT_TRUE(server.wait_for_log("sent again after its last acknowledgement was cut: printed once", 0ms)) << server.log();
}

// A stored job is read back whatever its client named its files: a
// control file named "...control" once made the description's own
// "control" line be taken from the name, and the job was never printed.
TEST(LpdStoredJob, AControlFileNamedControlIsResumed) {
  EngineSandbox sb;
  const int port = copying_service(sb, "sleep 3\n");
  const fs::path out = sb.root() / "out";
  {
    const auto server = group_server(sb);
    LpdClient c(port);
    ASSERT_TRUE(c.start_job("office"));
    ASSERT_TRUE(c.send_file('\x02', "cfA001control", "Hclient\nJreport\nldfA001control\n"));
    ASSERT_TRUE(c.send_file('\x03', "dfA001control", "the report\n"));
    ::kill(-server->pid(), SIGKILL);
    int status = 0;
    server->stop_within(10000, status);
  }
  LpdServerProcess server(sb, "Lpd1", port);
  auto printed = [&] {
    std::vector<std::string> texts;
    for (const auto& e : fs::directory_iterator(out)) texts.push_back(read_file(e.path()));
    return texts;
  };
  EXPECT_TRUE(eventually([&] { return printed() == std::vector<std::string>{"the report\n"}; }, 20000ms)) << server.log();
}

std::string resent_name(const ::testing::TestParamInfo<resend_row>& info) {
  static const char* const kRows[] = {"KilledWhileItPrints", "KilledAfterItPrinted", "KilledAfterARestart",
                                      "ResetWhileItPrints",  "ResetAfterItPrinted",  "ResetAfterARestart",
                                      "ToAnotherQueue",      "AgainAfterItsAckWasHeard", "TwiceAtOnce",
                                      "HundredAtRandomNumbers"};
  return kRows[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Resends, LpdSentAgain,
                         ::testing::Values(resend_row::killed_while_printing, resend_row::killed_after_print,
                                           resend_row::killed_after_restart, resend_row::reset_while_printing,
                                           resend_row::reset_after_print, resend_row::reset_after_restart,
                                           resend_row::other_queue, resend_row::again_after_heard,
                                           resend_row::twice_at_once, resend_row::hundred_at_random),
                         resent_name);

// A kill right after a job's program ended whole, before the server is done
// with the job's folder, never prints the job again unannounced: the stored
// job no longer names the file by the time the note of the file being with
// its program goes.  The window is held open by delaying the server's file
// removals (strace).
TEST(LpdHandOnWindow, AKillRightAfterTheProgramEndedPrintsTheJobOnce) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "no strace";
  EngineSandbox sb;
  const int port = copying_service(sb, "");
  const fs::path out = sb.root() / "out";
  const fs::path state = sb.root() / ".local" / "state" / "tessara" / "Lpd1";
  std::string logs;
  {
    const auto server = group_server(sb);
    EngineSandbox tracer;
    SandboxProcess strace(tracer, {"/usr/bin/strace", "-f", "-qq", "-o", (sb.root() / "strace.txt").string(), "-e", "trace=unlink",
                                   "-e", "inject=unlink:delay_exit=4000000", "-p", std::to_string(server->pid())});
    if (!eventually([&] { return fs::exists(sb.root() / "strace.txt"); }, 5000ms) ||
        read_file(tracer.work() / "stderr.txt").find("attach") != std::string::npos)
      GTEST_SKIP() << "strace cannot attach: " << read_file(tracer.work() / "stderr.txt");
    std::this_thread::sleep_for(1000ms);
    ASSERT_TRUE(lpd_print(port, "office", "Hclient\nJreport\nldfA001client\n", {{"dfA001client", "the report\n"}}));
    // The program is done and the note gone: the server is in the window.
    auto in_window = [&] {
      if (fs::is_empty(out)) return false;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(state, ec))
        if (e.path().filename().string().starts_with("ztlpd-job.") && !fs::exists(e.path() / ".ztlpd.handing")) return true;
      return false;
    };
    ASSERT_TRUE(eventually(in_window, 20000ms)) << read_file(sb.work() / "stderr.txt");
    ::kill(-server->pid(), SIGKILL);
    int status = 0;
    server->stop_within(10000, status);
    strace.stop_within(10000, status);
    logs = read_file(sb.work() / "stderr.txt");
  }
  LpdServerProcess server(sb, "Lpd1", port);
  // Time for a second print, had there been one.
  std::this_thread::sleep_for(3000ms);
  std::size_t copies = 0;
  for (const auto& e : fs::directory_iterator(out)) copies += read_file(e.path()) == "the report\n";
  logs += server.log();
  EXPECT_TRUE(copies == 1 || (copies == 2 && logs.find("may print twice") != std::string::npos)) << copies << "\n" << logs;
}

// A job folder a kill left once its job was handed on, its description
// naming no file to print, still holding the note of a file being with its
// program or a copy of the description being written, is removed by the
// next start, as the log of the run that could not remove it says.
TEST(LpdHandOnWindow, AFolderOfAJobHandedOnIsRemovedByTheNextStart) {
  EngineSandbox sb;
  const int port = copying_service(sb, "");
  const fs::path state = sb.root() / ".local" / "state" / "tessara" / "Lpd1";
  const std::string description = "queue\toffice\npeer\t127.0.0.1\ncf\tcfA001client\ncontrol\nHclient\nldfA001client\n";
  const std::vector<std::vector<std::string>> leftovers{{".ztlpd.handing"}, {"ztlpd.job.Ab12Cd"}, {".ztlpd.handing", "ztlpd.job.Ab12Cd"}};
  for (std::size_t i = 0; i < leftovers.size(); ++i) {
    const fs::path job = state / ("ztlpd-job.left" + std::to_string(i));
    fs::create_directories(job);
    fs::permissions(job, fs::perms::owner_all, fs::perm_options::replace);
    write_file(job / "ztlpd.job", description);
    for (const std::string& name : leftovers[i]) write_file(job / name, name == ".ztlpd.handing" ? "" : description);
  }
  LpdServerProcess server(sb, "Lpd1", port);
  auto left = [&] {
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(state))
      if (e.path().filename().string().starts_with("ztlpd-job.")) folders.push_back(e.path().filename().string());
    return folders;
  };
  EXPECT_TRUE(eventually([&] { return left().empty(); }, 10000ms)) << ::testing::PrintToString(left()) << server.log();
  EXPECT_EQ(server.log().find("a later start removes it"), std::string::npos) << server.log();
}

// A start takes the job of a server killed meanwhile even when another
// process has the number its mark names by then: the owner is known by a
// lock the kernel releases at its death, not by its process number.
TEST(LpdJobOwner, AKilledServersJobIsResumedThoughItsProcessNumberIsTaken) {
  EngineSandbox sb;
  const int port = copying_service(sb, "sleep 3\n");
  const fs::path out = sb.root() / "out";
  const fs::path state = sb.root() / ".local" / "state" / "tessara" / "Lpd1";
  pid_t killed = 0;
  {
    const auto server = group_server(sb);
    ASSERT_TRUE(lpd_print(port, "office", "Hclient\nJreport\nldfA001client\n", {{"dfA001client", "the report\n"}}));
    killed = server->pid();
    ::kill(-killed, SIGKILL);
    int status = 0;
    server->stop_within(10000, status);
  }
  // The number the mark names, given to a live process (this test's): a
  // reused process number, without waiting for the system to wrap around.
  const std::string was = ".owner.ztmp-" + std::to_string(killed) + ".";
  int renamed = 0;
  for (const auto& job : fs::directory_iterator(state)) {
    if (!job.path().filename().string().starts_with("ztlpd-job.")) continue;
    for (const auto& e : fs::directory_iterator(job.path()))
      if (const std::string name = e.path().filename().string(); name.starts_with(was)) {
        fs::rename(e.path(), job.path() / (".owner.ztmp-" + std::to_string(::getpid()) + "." + name.substr(was.size())));
        ++renamed;
      }
  }
  ASSERT_EQ(renamed, 1);
  LpdServerProcess server(sb, "Lpd1", port);
  EXPECT_TRUE(eventually([&] { return !fs::is_empty(out); }, 20000ms)) << server.log();
  EXPECT_NE(server.log().find("Resuming the job stored in "), std::string::npos) << server.log();
}

// An acknowledged job is printed or kept however long its program runs:
// the server waits for a program past the stop's wait (15 s) in the
// background, and the job stays stored until its program ended.  A stop of
// the whole service (as a service manager's: SIGTERM to every process) 17 s
// into a 20 s program ends the program, and the next start prints the job;
// a program that fails after 17 s has its job kept in failed/ with its
// reason.  Each for a queue program of its own and for the engine (to a
// print server that accepts and never answers); and the server stopped
// alone 1 s into a 25 s program ends the program once the stop's wait is
// over, and the next start prints the job once.
enum class stop_wait_row { spawn_stopped, spawn_fails, engine_stopped, engine_fails, spawn_server_alone_stopped };

class LpdStopWait : public ::testing::TestWithParam<stop_wait_row> {};

TEST_P(LpdStopWait, AJobWhoseProgramOutlastsTheWaitIsPrintedOrKept) {
  const stop_wait_row row = GetParam();
  const bool engine = row == stop_wait_row::engine_stopped || row == stop_wait_row::engine_fails;
  const bool fails = row == stop_wait_row::spawn_fails || row == stop_wait_row::engine_fails;
  EngineSandbox sb;
  const fs::path out = sb.root() / "out";
  const fs::path failed = sb.root() / ".local" / "state" / "tessara" / "Lpd1" / "failed";
  // Slow only the first time, as a program that takes long for a while.
  const fs::path once = sb.root() / "slow-once";
  const std::string slow = "if [ ! -e \"" + once.string() + "\" ]; then : > \"" + once.string() + "\"; sleep " +
                           (row == stop_wait_row::spawn_server_alone_stopped ? "25" : "20") + "; fi\n";
  const int port = copying_service(sb, fails ? "sleep 17\necho 'the printer did not answer' >&2\nexit 3\n" : slow);
  // A print server that takes connections and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 64), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &size), 0);
  struct closer {
    int fd;
    ~closer() {
      ::close(fd);
      ::unsetenv("CUPS_SERVER");
    }
  } close_silent{silent};
  if (engine) {
    // The engine as the queue's program, printing to the silent server.
    sb.write_services("[General]\nLpd1=\n[Lpd1]\nType=2\nPort=" + std::to_string(port) + "\nQueues=office\nWorkDirectory=" +
                      (sb.root() / "spool").string() + "\nReceiveTimeout=30\n[_office]\nPrinter=Office\n");
    ::setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
  }
  const std::string control = "Hclient\nPalice\nJreport\nldfA009client\n";
  std::string logs;
  {
    std::unique_ptr<SandboxProcess> server = group_server(sb);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(lpd_print(port, "office", control, {{"dfA009client", "the report\n"}})) << read_file(sb.work() / "stderr.txt");
    if (fails) {
      EXPECT_TRUE(eventually([&] { return read_file(sb.work() / "stderr.txt").find("Received job kept in") != std::string::npos; },
                             90000ms))
          << read_file(sb.work() / "stderr.txt");
    } else if (row == stop_wait_row::spawn_server_alone_stopped) {
      std::this_thread::sleep_for(1000ms);
      ::kill(server->pid(), SIGTERM);
    } else {
      std::this_thread::sleep_until(sent + 17s);
      ::kill(-server->pid(), SIGTERM);
    }
    int status = 0;
    EXPECT_TRUE(server->stop_within(60000, status)) << read_file(sb.work() / "stderr.txt");
    ::kill(-server->pid(), SIGKILL);
    logs = read_file(sb.work() / "stderr.txt");
  }
  // The next start, with the engine printing to PDF files.
  ::unsetenv("CUPS_SERVER");
  if (engine) sb.write_settings("[General]\ndebug=1\n[Externals]\nparamstessara=/FPDF://" + out.string() + "/\n");
  {
    LpdServerProcess server(sb, "Lpd1", port);
    if (!fails) { EXPECT_TRUE(eventually([&] { return !fs::is_empty(out); }, 30000ms)) << logs << server.log(); }
    // Time for the program ended at the stop to copy it, had it lived on,
    // or for a print of a job that failed, had there been one.
    std::this_thread::sleep_for(fails ? 3000ms : 10000ms);
    logs += "---- next start\n" + server.log();
  }
  std::vector<std::string> printed, kept;
  for (const auto& e : fs::directory_iterator(out)) printed.push_back(engine ? e.path().extension().string() : read_file(e.path()));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(failed, ec)) kept.push_back(read_file(e.path()));
  if (fails) {
    EXPECT_TRUE(printed.empty()) << logs;
    EXPECT_EQ(kept, std::vector<std::string>{"the report\n"}) << logs;
    EXPECT_NE(logs.find(engine ? ": exit code " : ": exit code 3: the printer did not answer"), std::string::npos) << logs;
  } else {
    EXPECT_TRUE(kept.empty()) << logs;
    EXPECT_EQ(printed, std::vector<std::string>{engine ? ".pdf" : "the report\n"}) << logs;
    EXPECT_NE(logs.find("Resuming the job stored in "), std::string::npos) << logs;
  }
}

std::string stop_wait_name(const ::testing::TestParamInfo<stop_wait_row>& info) {
  static const char* const kRows[] = {"SpawnStoppedAt17sOf20s", "SpawnFailsAfter17s", "EngineStoppedAt17s",
                                      "EngineFailsOnASilentPrintServer", "SpawnServerAloneStoppedAt1sOf25s"};
  return kRows[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Rows, LpdStopWait,
                         ::testing::Values(stop_wait_row::spawn_stopped, stop_wait_row::spawn_fails, stop_wait_row::engine_stopped,
                                           stop_wait_row::engine_fails, stop_wait_row::spawn_server_alone_stopped),
                         stop_wait_name);

// A kill of the whole service while the engine writes a job's output leaves
// the name it claimed and its partial behind; the next start prints the job
// again under that name, and nothing of the killed run stays.  The killed
// engine's parent dies with it, so no one may have collected its end yet:
// its process number still answers (as a zombie's does) though the run is gone.
struct killed_output_case {
  std::chrono::milliseconds after_writing_began;
  bool real_name;
};

class LpdKilledOutput : public ::testing::TestWithParam<killed_output_case> {};

TEST_P(LpdKilledOutput, TheJobPrintedAgainGetsItsOwnNameAndNothingOfTheKilledRunStays) {
  const killed_output_case c = GetParam();
  EngineSandbox sb;
  const fs::path out = sb.root() / "out", spool = sb.root() / "spool";
  fs::create_directories(out);
  fs::create_directories(spool);
  sb.write_settings("[General]\ndebug=1\n[Externals]\nparamstessara=/FTIF://" + out.string() + "/\n");
  const int port = reserved_port();
  sb.write_services("[General]\nLpd1=\n[Lpd1]\nType=2\nPort=" + std::to_string(port) + "\nQueues=office\nWorkDirectory=" +
                    spool.string() + "\nReceiveTimeout=30\n[_office]\nRealName=" + (c.real_name ? "1" : "0") + "\n");
  std::string data;
  for (int i = 1; i <= 100000; ++i) data += "line " + std::to_string(i) + " of the report\n";
  auto names = [&](bool hidden) {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec))
      if (const std::string name = e.path().filename().string(); name.starts_with(".") == hidden) found.insert(name);
    return found;
  };
  std::set<std::string> claimed;
  std::string logs;
  {
    const auto server = group_server(sb);
    ASSERT_TRUE(lpd_print(port, "office", "Hclient\nPalice\nJreport\nldfA001client\nNreport.txt\n", {{"dfA001client", data}}))
        << read_file(sb.work() / "stderr.txt");
    // The engine has claimed its name and writes beside it.
    ASSERT_TRUE(eventually([&] { return !names(true).empty(); }, 30000ms)) << read_file(sb.work() / "stderr.txt");
    std::this_thread::sleep_for(c.after_writing_began);
    claimed = names(false);
    ::kill(-server->pid(), SIGKILL);
    int status = 0;
    EXPECT_TRUE(server->stop_within(10000, status));
    logs = read_file(sb.work() / "stderr.txt");
  }
  // Killed while it wrote: its claim (still empty) and its partial are
  // there, and the claim is what the job is called.
  ASSERT_EQ(claimed.size(), 1u) << logs;
  const std::string name = *claimed.begin();
  ASSERT_EQ(fs::file_size(out / name), 0u) << "the engine was done before the kill\n" << logs;
  ASSERT_FALSE(names(true).empty()) << logs;
  if (c.real_name) { EXPECT_EQ(name, "report.tif"); }
  {
    const auto server = group_server(sb);
    EXPECT_TRUE(eventually([&] { return names(true).empty() && !names(false).empty() && fs::file_size(out / *names(false).begin()) > 0; },
                           60000ms))
        << read_file(sb.work() / "stderr.txt");
    // Time for another output, had there been one.
    std::this_thread::sleep_for(1000ms);
    ::kill(server->pid(), SIGTERM);
    int status = 0;
    EXPECT_TRUE(server->stop_within(30000, status));
    logs += "---- next start\n" + read_file(sb.work() / "stderr.txt");
  }
  EXPECT_EQ(names(false), std::set<std::string>{name}) << logs;
  EXPECT_EQ(names(true), std::set<std::string>{}) << logs;
  ProcessOptions o;
  o.timeout_ms = 60000;
  const ProcessResult info = run_process({"tiffinfo", (out / name).string()}, o);
  EXPECT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("Image Width"), std::string::npos);
}

std::string killed_output_name(const ::testing::TestParamInfo<killed_output_case>& info) {
  return "After" + std::to_string(info.param.after_writing_began.count()) + "ms" + (info.param.real_name ? "RealName" : "WorkName");
}

INSTANTIATE_TEST_SUITE_P(Kills, LpdKilledOutput,
                         ::testing::Values(killed_output_case{0ms, false}, killed_output_case{0ms, true},
                                           killed_output_case{300ms, false}, killed_output_case{300ms, true},
                                           killed_output_case{600ms, false}, killed_output_case{600ms, true}),
                         killed_output_name);

INSTANTIATE_TEST_SUITE_P(Stops, LpdStopTable, ::testing::ValuesIn(all_cases()), case_name);

// A job whose program fails while its failed folder cannot be made (a file
// in its place, as a full or read-only disk would have it) is neither
// printed nor kept: it stays stored, and the start after the folder is
// mended prints it.
TEST(LpdFailedFolder, AJobThatCannotBeKeptStaysStoredForTheNextStart) {
  EngineSandbox sb;
  const fs::path failed = sb.root() / ".local" / "state" / "tessara" / "Lpd1" / "failed";
  const fs::path fail_once = sb.root() / "fail";
  write_file(fail_once, "");
  const int port = copying_service(sb, "if [ -e \"" + fail_once.string() + "\" ]; then echo 'printer on fire' >&2; exit 3; fi\n");
  fs::create_directories(failed.parent_path());
  write_file(failed, "not a folder\n");
  std::string logs;
  {
    std::unique_ptr<SandboxProcess> server = group_server(sb);
    ASSERT_TRUE(lpd_print(port, "office", "Hclient\nPalice\nJreport\nldfA011client\n", {{"dfA011client", "the report\n"}}))
        << read_file(sb.work() / "stderr.txt");
    EXPECT_TRUE(eventually([&] { return read_file(sb.work() / "stderr.txt").find("tried again at the next start") != std::string::npos; },
                           30000ms))
        << read_file(sb.work() / "stderr.txt");
    ::kill(-server->pid(), SIGTERM);
    int status = 0;
    EXPECT_TRUE(server->stop_within(30000, status));
    ::kill(-server->pid(), SIGKILL);
    logs = read_file(sb.work() / "stderr.txt");
  }
  EXPECT_TRUE(fs::is_empty(sb.root() / "out")) << logs;
  fs::remove(failed);
  fs::remove(fail_once);
  {
    LpdServerProcess server(sb, "Lpd1", port);
    EXPECT_TRUE(eventually([&] { return !fs::is_empty(sb.root() / "out"); }, 30000ms)) << logs << server.log();
    std::this_thread::sleep_for(1000ms);
    logs += "---- next start\n" + server.log();
  }
  std::vector<std::string> printed;
  for (const auto& e : fs::directory_iterator(sb.root() / "out")) printed.push_back(read_file(e.path()));
  EXPECT_EQ(printed, std::vector<std::string>{"the report\n"}) << logs;
}

}  // namespace
}  // namespace tessara::test
