// The LPD server program against raw LPD clients on loopback.
// Each test runs in its own sandbox: its own engine, services and servers;
// nothing of a test stays in this process for the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "engine/shell/util.h"
#include "tests/services/lpd_support.h"
#include "tests/support/dribblers.h"

namespace tessara::test {
namespace {

class LpdServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(spool());
    recorder_ = write_recorder(sb_.root());
    // The server's debug lines show when it has taken a connection.
    sb_.write_settings("[General]\ndebug=1\n");
  }
  fs::path spool() const { return sb_.root() / "spool"; }
  // The service Lpd1 with the queue office, whose Spawn records its calls.
  void services(const std::string& service_keys = {}, const std::string& spawn = {}) {
    port_ = reserved_port();
    sb_.write_services("[General]\nLpd1=\n[Lpd1]\nType=2\nPort=" + std::to_string(port_) + "\nQueues=office\nWorkDirectory=" +
                       spool().string() + "\n" + service_keys + "ReceiveTimeout=1\n[_office]\nSpawn=" +
                       (spawn.empty() ? recorder_.string() + " %1 %J" : spawn) + "\n");
  }
  // Waits (bounded) until no work file holds the content.
  bool gone(const std::string& content) const {
    for (int i = 0; i < 400; ++i) {
      bool found = false;
      for (const auto& f : spool_files()) found = found || read_file(f) == content;
      if (!found) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Where the server stores its jobs: its state folder, apart from the
  // work folder its jobs write in.
  fs::path state() const { return sb_.root() / ".local" / "state" / "tessara" / "Lpd1"; }
  // The job folders in the state folder.
  std::size_t job_folders() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state(), ec)) n += e.path().filename().string().starts_with("ztlpd-job.");
    return n;
  }
  bool no_stored_job() const {
    std::error_code ec;
    return !fs::exists(state()) || fs::is_empty(state(), ec);
  }
  // The files below the state folder (each job's are in a folder of its own,
  // beside the hidden mark of the server that answers for it), listed again
  // when the server removes a folder while it is read.
  std::vector<fs::path> spool_files() const {
    for (int attempt = 0;; ++attempt) {
      std::vector<fs::path> out;
      std::error_code ec, gone;
      if (!fs::exists(state())) return out;
      for (fs::recursive_directory_iterator it(state(), ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(gone) && !it->path().filename().string().starts_with(".owner.ztmp-"))
          out.push_back(it->path());
      if (!ec) return out;
      if (attempt == 20) throw fs::filesystem_error("listing the state folder", state(), ec);
    }
  }
  // A slow queue program that tells its process id first, so that a test
  // can end it with the server, as a stopped service loses both; it runs
  // the recorder after a while, then `after` (a shell line).  Its Spawn line.
  std::string slow_program(const std::string& after = {}) {
    const fs::path slow = sb_.root() / "slow.sh";
    write_file(slow, "#!/bin/sh\necho $$ > \"" + slow_pid().string() + "\"\nsleep 2\n" + (after.empty() ? "exec " : "") + "\"" +
                         recorder_.string() + "\" \"$@\"\n" + after);
    ::chmod(slow.c_str(), 0755);
    return slow.string() + " %1 %J";
  }
  fs::path slow_pid() const { return sb_.root() / "slow.pid"; }
  bool slow_started() const {
    return eventually([&] { return fs::exists(slow_pid()) && !read_file(slow_pid()).empty(); });
  }
  // The server killed while the slow program has its job, and the program with it.
  void kill_with_slow_program(LpdServerProcess& server) const {
    server.signal(SIGKILL);
    ::kill(std::stoi(read_file(slow_pid())), SIGKILL);
    server.stop();
  }
  EngineSandbox sb_;
  fs::path recorder_;
  int port_ = 0;
};

TEST_F(LpdServer, EachPrintLineHandsTheWorkFileToTheQueueProgram) {
  services();
  LpdServerProcess server(sb_, "Lpd1", port_);
  const std::string data = "hello\nworld\n\x1b" "E";
  ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nProot\nJq1\nldfA001client\n", {{"dfA001client", data}}));
  auto calls = wait_for_calls(sb_.root(), 1, 2000ms);
  ASSERT_EQ(calls.size(), 1u) << server.log();
  ASSERT_EQ(calls[0].argv.size(), 2u);
  // The job's file is alone in a folder of its own inside the service's
  // state folder, apart from its outputs.
  const fs::path job_folder = fs::path(calls[0].argv[0]).parent_path();
  EXPECT_EQ(job_folder.parent_path(), state());
  EXPECT_EQ(job_folder.filename().string().rfind("ztlpd-job.", 0), 0u) << job_folder;
  EXPECT_EQ(calls[0].data, data);
  EXPECT_EQ(calls[0].argv[1], "q1");
  EXPECT_TRUE(server.wait_for_log("Receiving job dfA001client for queue office, size " + std::to_string(data.size())))
      << server.log();

  // Many print lines for one data file (copies): one run, never one per
  // line.  A job name that would be switches in a command text stays one
  // argument.
  fs::remove_all(sb_.root() / "calls");
  fs::create_directories(sb_.root() / "calls");
  write_file(sb_.work() / "victim", "keep me");
  std::string lines;
  for (int i = 0; i < 500; ++i) lines += "ldfA002client\n";
  ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nJx\" -d \"victim\n" + lines, {{"dfA002client", "many"}}));
  calls = wait_for_calls(sb_.root(), 1);
  std::this_thread::sleep_for(500ms);
  calls = wait_for_calls(sb_.root(), 1);
  ASSERT_EQ(calls.size(), 1u) << server.log();
  EXPECT_EQ(calls[0].data, "many");
  ASSERT_EQ(calls[0].argv.size(), 2u);
  EXPECT_EQ(calls[0].argv[1], "x\" -d \"victim");
  EXPECT_NE(fs::path(calls[0].argv[0]).parent_path(), job_folder) << "each job has a folder of its own";
  EXPECT_EQ(read_file(sb_.work() / "victim"), "keep me");
}

TEST_F(LpdServer, RawProbes) {
  services();
  LpdServerProcess server(sb_, "Lpd1", port_);
  {
    // An unknown command: a negative answer and the end.
    LpdClient c(port_);
    ASSERT_TRUE(c.send("\x09office\n"));
    EXPECT_EQ(c.reply(), 1);
    EXPECT_EQ(c.reply(), -1);
  }
  {
    // A queue name of 252 bytes is cut after 251: no line end, refused.
    LpdClient c(port_);
    ASSERT_TRUE(c.send("\x02" + std::string(252, 'q') + "\n"));
    EXPECT_EQ(c.reply(), 1);
  }
  for (const char* name : {"../x", "dfA/../../x", "a\x01" "b"}) {
    // A data file named outside the folder is refused before anything is written.
    LpdClient c(port_);
    ASSERT_TRUE(c.start_job("office"));
    ASSERT_TRUE(c.send("\x03" "5 " + std::string(name) + "\n"));
    EXPECT_EQ(c.reply(), 1) << name;
  }
  EXPECT_FALSE(fs::exists(sb_.root() / "x"));
  EXPECT_FALSE(fs::exists(spool().parent_path() / "x"));
  EXPECT_TRUE(spool_files().empty());
  {
    // A client silent past the time-out is dropped and its part file goes.
    LpdClient c(port_);
    ASSERT_TRUE(c.start_job("office"));
    ASSERT_TRUE(c.send("\x03" "1000 dfA004client\n"));
    ASSERT_EQ(c.reply(), 0);
    ASSERT_TRUE(c.send(std::string(10, 'p')));
    EXPECT_EQ(c.reply(4000ms), 1);
    EXPECT_EQ(c.reply(), -1);
  }
  EXPECT_TRUE(spool_files().empty());
  EXPECT_TRUE(wait_for_calls(sb_.root(), 0).empty());
}

// A subcommand and its file, as the two steps a client sends: the
// subcommand line, then the content with its end octet.
std::vector<std::string> file_steps(char kind, const std::string& name, const std::string& content) {
  return {std::string(1, kind) + std::to_string(content.size()) + " " + name + "\n", content + std::string(1, '\0')};
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every way a connection leaves received files that will never print:
// nothing of them stays in the work folder, and the log says so once.
TEST_F(LpdServer, UnfinishedJobsLeaveNothingBehind) {
  services();
  LpdServerProcess server(sb_, "Lpd1", port_);
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<std::string> steps;  // sent one after another, each acknowledged
    std::string last;                // then sent without waiting, and the client closes
    const char* log;
  } cases[] = {
      {"gone right after the data file's last acknowledgement", file_steps('\x03', "dfA003client", std::string(100000, 'z')),
       "", "ended without a control file, 1 received data file(s) removed"},
      {"two data files, then a subcommand that is no subcommand",
       join(file_steps('\x03', "dfA013client", "one"), file_steps('\x03', "dfA014client", "two")), "\x09",
       "ended without a control file, 2 received data file(s) removed"},
      {"a data file of unknown size, running to the connection's end", {"\x03" "0 dfA015client\n"}, "to the end",
       "ended without a control file, 1 received data file(s) removed"},
      {"a control file naming a data file that never came",
       join(file_steps('\x02', "cfA016client", "Jq6\nldfA016client\nldfA017client\n"),
            file_steps('\x03', "dfA016client", "first")),
       "", "ended before its job was complete, 1 received data file(s) removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t logged = count_of(server.log(), c.log);
    {
      LpdClient client(port_);
      ASSERT_TRUE(client.start_job("office"));
      for (const auto& step : c.steps) {
        ASSERT_TRUE(client.send(step));
        ASSERT_EQ(client.reply(), 0) << server.log();
      }
      // The job's folder is there (a file still arriving has no name yet).
      ASSERT_FALSE(no_stored_job());
      if (!c.last.empty()) {
        ASSERT_TRUE(client.send(c.last));
      }
    }
    EXPECT_TRUE(eventually([&] { return no_stored_job(); })) << server.log();
    EXPECT_TRUE(eventually([&] { return count_of(server.log(), c.log) == logged + 1; })) << server.log();
  }
  EXPECT_TRUE(wait_for_calls(sb_.root(), 0).empty());
}

// "01 LF" in a job throws away what the job received so far, is
// acknowledged, and the connection goes on with a new job.
TEST_F(LpdServer, AbortJobThrowsAwayWhatTheJobReceived) {
  // Time to see that no answer comes before the next subcommand.
  services("ReceiveTimeout=10\n");
  LpdServerProcess server(sb_, "Lpd1", port_);
  {
    LpdClient c(port_);
    ASSERT_TRUE(c.start_job("office"));
    // A control file waiting for a second data file, and the first of them.
    ASSERT_TRUE(c.send_file('\x02', "cfA018client", "Jq8\nldfA018client\nldfA019client\n"));
    ASSERT_TRUE(c.send_file('\x03', "dfA018client", "aborted"));
    ASSERT_EQ(spool_files().size(), 1u);
    ASSERT_TRUE(c.send("\x01\n"));
    EXPECT_TRUE(server.wait_for_log("Job aborted by the client, 1 received file(s) removed")) << server.log();
    EXPECT_TRUE(spool_files().empty());
    EXPECT_EQ(c.reply(500ms), -2) << "abort has no answer";
    // A new job on the same connection, under the aborted file's name: it
    // prints alone, once its own data file is there.
    ASSERT_TRUE(c.send_file('\x02', "cfA020client", "Jq9\nldfA018client\n"));
    ASSERT_TRUE(c.send_file('\x03', "dfA018client", "after the abort"));
    const auto calls = wait_for_calls(sb_.root(), 1);
    ASSERT_EQ(calls.size(), 1u) << server.log();
    EXPECT_EQ(calls[0].data, "after the abort");
    EXPECT_EQ(calls[0].argv.at(1), "q9");
  }
  {
    // Abort with operands: removed all the same, and refused.
    LpdClient c(port_);
    ASSERT_TRUE(c.start_job("office"));
    ASSERT_TRUE(c.send_file('\x03', "dfA021client", "operands"));
    ASSERT_TRUE(c.send("\x01" "all\n"));
    EXPECT_EQ(c.reply(), 1);
    EXPECT_EQ(c.reply(), -1);
    EXPECT_TRUE(gone("operands"));
  }
  {
    // Cut before its line end: removed.
    LpdClient c(port_);
    ASSERT_TRUE(c.start_job("office"));
    ASSERT_TRUE(c.send_file('\x03', "dfA022client", "cut"));
    ASSERT_TRUE(c.send("\x01"));
  }
  EXPECT_TRUE(gone("cut"));
  EXPECT_TRUE(eventually([&] { return count_of(server.log(), "Job aborted by the client, 1 received file(s) removed") == 3; }))
      << server.log();
  EXPECT_EQ(wait_for_calls(sb_.root(), 1).size(), 1u);
}

// In a capture, abort removes the files the capture stored for the job.
TEST_F(LpdServer, AbortInACaptureRemovesItsFiles) {
  // Time to see that no answer comes before the next subcommand.
  services("ReceiveTimeout=10\n");
  LpdServerProcess server(sb_, "Lpd1", port_);
  server.signal(SIGUSR1);
  std::this_thread::sleep_for(300ms);
  LpdClient c(port_);
  ASSERT_TRUE(c.start_job("office"));
  ASSERT_TRUE(c.send_file('\x02', "cfA023client", "ldfA023client\n"));
  ASSERT_TRUE(c.send_file('\x03', "dfA023client", "captured"));
  ASSERT_TRUE(fs::exists(spool() / "dfA023client"));
  ASSERT_TRUE(c.send("\x01\n"));
  EXPECT_TRUE(server.wait_for_log("Job aborted by the client, 2 received file(s) removed")) << server.log();
  EXPECT_EQ(c.reply(500ms), -2) << "abort has no answer";
  EXPECT_FALSE(fs::exists(spool() / "cfA023client"));
  EXPECT_FALSE(fs::exists(spool() / "dfA023client"));
  // What the capture stores after the abort stays.
  ASSERT_TRUE(c.send_file('\x03', "dfA024client", "kept"));
  c.close();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(read_file(spool() / "dfA024client"), "kept");
}

TEST_F(LpdServer, LimitsOnSizeAndConnections) {
  services("MaxJobSize=1\nMaxConnections=2\nReceiveTimeout=5\n");
  LpdServerProcess server(sb_, "Lpd1", port_);
  {
    LpdClient c(port_);
    ASSERT_TRUE(c.start_job("office"));
    ASSERT_TRUE(c.send("\x03" + std::to_string(2 << 20) + " dfA005client\n"));
    EXPECT_EQ(c.reply(), 1);
  }
  {
    // A file of unknown size (count 0) is cut off at the limit.
    LpdClient c(port_);
    ASSERT_TRUE(c.start_job("office"));
    ASSERT_TRUE(c.send("\x03" "0 dfA006client\n"));
    ASSERT_EQ(c.reply(), 0);
    c.send(std::string(3 << 20, 'y'));
    EXPECT_NE(c.reply(), 0);  // a negative answer, or the connection reset under the rest
  }
  EXPECT_TRUE(spool_files().empty());
  // Two connections the server has taken (each answered; the ones above
  // may take a moment to be let go), then a third.
  auto taken = [&] {
    for (int i = 0; i < 50; ++i) {
      auto c = std::make_unique<LpdClient>(port_);
      if (c->start_job("office")) return c;
      std::this_thread::sleep_for(100ms);
    }
    return std::unique_ptr<LpdClient>();
  };
  auto a = taken();
  ASSERT_TRUE(a);
  const auto b = taken();
  ASSERT_TRUE(b);
  // A third waits for one of them to end, unanswered, then is taken.
  LpdClient third(port_);
  ASSERT_TRUE(third.send("\x02office\n"));
  EXPECT_EQ(third.reply(1000ms), -2);
  a.reset();
  EXPECT_EQ(third.reply(), 0) << "taken once a connection ended";
}

TEST_F(LpdServer, RulesCheckThePeersAddressFirst) {
  services("Rules=*=deny\n");
  {
    LpdServerProcess server(sb_, "Lpd1", port_);
    LpdClient c(port_);
    ASSERT_TRUE(c.send("\x02office\n"));
    EXPECT_EQ(c.reply(), 1);
    EXPECT_TRUE(server.wait_for_log("Queue security violation: Host 127.0.0.1 denied access")) << server.log();
  }
  EXPECT_TRUE(spool_files().empty());
  services("Rules=*=deny,h127.0.0.1=allow,uroot=deny\n");
  LpdServerProcess server(sb_, "Lpd1", port_);
  ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nPalice\nJq1\nldfA007client\n", {{"dfA007client", "allowed"}}));
  EXPECT_EQ(wait_for_calls(sb_.root(), 1).size(), 1u) << server.log();
  // A refused user's job leaves nothing behind.
  ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nProot\nJq1\nldfA008client\n", {{"dfA008client", "refused"}}));
  EXPECT_TRUE(server.wait_for_log("Queue security violation: User root denied access")) << server.log();
  EXPECT_TRUE(gone("refused"));
}

TEST_F(LpdServer, UnknownQueues) {
  services("DefaultQueue=office\n");
  {
    LpdServerProcess server(sb_, "Lpd1", port_);
    ASSERT_TRUE(lpd_print(port_, "nosuch", "Jq2\nldfA009client\n", {{"dfA009client", "by default"}}));
    auto calls = wait_for_calls(sb_.root(), 1);
    ASSERT_EQ(calls.size(), 1u) << server.log();
    EXPECT_EQ(calls[0].data, "by default");
  }
  // Without a default queue the job is refused at once, before the client
  // sends anything it would then lose.
  fs::remove_all(spool());
  fs::remove_all(state());
  fs::create_directories(spool());
  services();
  LpdServerProcess server(sb_, "Lpd1", port_);
  LpdClient c(port_);
  ASSERT_TRUE(c.send("\x02nosuch\n"));
  EXPECT_EQ(c.reply(), 1);
  EXPECT_TRUE(server.wait_for_log("Queue requested does not exist: nosuch")) << server.log();
  EXPECT_TRUE(fs::is_empty(spool()));
  EXPECT_TRUE(no_stored_job());
}

// Jobs waiting for their turn (MaxJobs) are stored: a kill or a stop while
// they wait loses none, and the next start prints each once.
TEST_F(LpdServer, JobsWaitingForTheirTurnSurviveAKillOrAStop) {
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "kill" : "stop");
    fs::remove_all(sb_.root() / "calls");
    fs::create_directories(sb_.root() / "calls");
    fs::remove(slow_pid());
    services("MaxJobs=1\n", slow_program());
    std::multiset<std::string> sent;
    {
      LpdServerProcess server(sb_, "Lpd1", port_);
      for (int i = 0; i < 4; ++i) {
        // Another job in each case, never one sent again.
        const std::string name = "dfA00" + std::to_string(i) + "client",
                          data = std::string(kill ? "killed" : "stopped") + " while waiting " + std::to_string(i);
        ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nJw\nl" + name + "\n", {{name, data}})) << server.log();
        sent.insert(data);
        if (i == 0) {
          ASSERT_TRUE(slow_started());
        }
      }
      if (kill) {
        kill_with_slow_program(server);
      } else {
        server.stop();
        EXPECT_NE(server.log().find("3 jobs waiting for their turn stay stored"), std::string::npos) << server.log();
      }
    }
    LpdServerProcess server(sb_, "Lpd1", port_);
    const auto calls = wait_for_calls(sb_.root(), 4, 60000ms);
    std::multiset<std::string> printed;
    for (const auto& call : calls) printed.insert(call.data);
    EXPECT_TRUE(printed == sent) << calls.size() << " printed\n" << server.log();
    EXPECT_TRUE(eventually([&] { return job_folders() == 0; })) << server.log();
  }
}

// A job the server acknowledged is printed even when the server dies before
// it has handed the job on: the next start finds it stored.
TEST_F(LpdServer, AnAcknowledgedJobSurvivesAKillBeforeItIsHandedOn) {
  const std::string slow = slow_program();
  services({}, slow);
  {
    LpdServerProcess server(sb_, "Lpd1", port_);
    ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nJkept\nldfA030client\n", {{"dfA030client", "taken before the kill"}}));
    ASSERT_TRUE(slow_started());
    kill_with_slow_program(server);
  }
  EXPECT_TRUE(wait_for_calls(sb_.root(), 1, 3000ms).empty()) << "the program died with the server";
  LpdServerProcess server(sb_, "Lpd1", port_);
  const auto calls = wait_for_calls(sb_.root(), 1);
  ASSERT_EQ(calls.size(), 1u) << server.log();
  EXPECT_EQ(calls[0].data, "taken before the kill");
  EXPECT_EQ(calls[0].argv.at(1), "kept");
  EXPECT_TRUE(server.wait_for_log("Resuming the job stored in ")) << server.log();
  // Once: a later start has nothing left to resume.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(wait_for_calls(sb_.root(), 2, 0ms).size(), 1u);
}

// A job received while a start resumes the jobs stored before it is handed
// on once, by its own connection: the resume takes only what was there.
TEST_F(LpdServer, AJobReceivedWhileStoredJobsResumeIsHandedOnOnce) {
  // A slow queue program, as in the test above, for both queues; the second
  // queue's work folder is looked at after the first one's.
  const std::string slow = slow_program();
  const fs::path second = sb_.root() / "second";
  fs::create_directories(second);
  services({}, slow);
  sb_.write_services(read_file(sb_.config_dir() / "ztservices.ini") + "[_second]\nTempDir=" + second.string() +
                     "\nSpawn=" + slow + "\n");
  sb_.write_services(shell::replace_all(read_file(sb_.config_dir() / "ztservices.ini"), "Queues=office", "Queues=office,second"));
  {
    LpdServerProcess server(sb_, "Lpd1", port_);
    ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nJstored\nldfA050client\n", {{"dfA050client", "stored"}}));
    ASSERT_TRUE(slow_started());
    kill_with_slow_program(server);
  }
  LpdServerProcess server(sb_, "Lpd1", port_);
  ASSERT_TRUE(server.wait_for_log("Resuming the job stored in ")) << server.log();
  ASSERT_TRUE(lpd_print(port_, "second", "Hclient\nJnew\nldfA051client\n", {{"dfA051client", "new"}}));
  auto calls = wait_for_calls(sb_.root(), 2);
  ASSERT_EQ(calls.size(), 2u) << server.log();
  // Time for a second run of the new job, had the resume taken it too.
  std::this_thread::sleep_for(3000ms);
  calls = wait_for_calls(sb_.root(), 3, 0ms);
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.argv.at(1));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new", "stored"})) << server.log();
}

// A job stored in a queue's TempDir= folder is printed at the next start
// after the line went from the settings: the server finds its jobs where
// it stored them, not only where its settings say now.
TEST_F(LpdServer, AJobStoredInATempDirIsPrintedAfterTheTempDirLineWent) {
  const std::string slow = slow_program();
  const fs::path own = sb_.root() / "own";
  fs::create_directories(own);
  services({}, slow);
  const std::string settings = read_file(sb_.config_dir() / "ztservices.ini");
  sb_.write_services(settings + "TempDir=" + own.string() + "\n");
  {
    LpdServerProcess server(sb_, "Lpd1", port_);
    ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nJstored\nldfA070client\n", {{"dfA070client", "stored in its TempDir"}}));
    ASSERT_TRUE(slow_started());
    kill_with_slow_program(server);
  }
  ASSERT_FALSE(fs::is_empty(own));
  sb_.write_services(settings);
  LpdServerProcess server(sb_, "Lpd1", port_);
  const auto calls = wait_for_calls(sb_.root(), 1, 10000ms);
  ASSERT_EQ(calls.size(), 1u) << server.log();
  EXPECT_EQ(calls[0].data, "stored in its TempDir");
  EXPECT_TRUE(server.wait_for_log("Resuming the job stored in " + own.string() + "/")) << server.log();
  // Once: a later start has nothing left to resume.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(wait_for_calls(sb_.root(), 2, 0ms).size(), 1u);
}

// Makes a folder, and with `inside` the folders in it, read-only for the
// server, or writable again; false when that cannot be done here.  Root
// writes past the mode bits: it is made immutable instead.
bool read_only_folders(const fs::path& top, bool inside, bool on) {
  std::vector<fs::path> folders{top};
  std::error_code ec;
  if (inside)
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory()) folders.push_back(it->path());
  for (const fs::path& f : folders) {
    if (::geteuid() != 0) {
      if (::chmod(f.c_str(), on ? 0500 : 0700) != 0) return false;
      continue;
    }
    ProcessOptions o;
    o.timeout_ms = 10000;
    if (run_process({"chattr", on ? "+i" : "-i", f.string()}, o).exit_code != 0) return false;
  }
  return true;
}

// The state folder (with `inside`: and the job's folder) made read-only
// while the job's program has it.  Where what became of the job cannot be
// recorded, it is printed again at the next start, and the log says so
// where the write failed, with the system's error; where only its folder
// cannot be removed, it is printed once and no start takes it for a
// receipt never acknowledged.
class LpdUnrecorded : public LpdServer, public ::testing::WithParamInterface<bool> {};

TEST_P(LpdUnrecorded, AJobWhoseEndCannotBeRecordedIsLoggedWithTheFailedWrite) {
  const bool inside = GetParam();
  const std::string slow = slow_program("rm -f \"$1\" 2>/dev/null || :\n");
  services({}, slow);
  const std::string error = std::strerror(::geteuid() == 0 ? EPERM : EACCES);
  std::string logs, job;
  {
    LpdServerProcess server(sb_, "Lpd1", port_);
    ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nJonce\nldfA080client\n", {{"dfA080client", "printed"}}));
    ASSERT_TRUE(slow_started());
    for (const auto& e : fs::directory_iterator(state()))
      if (e.path().filename().string().starts_with("ztlpd-job.")) job = e.path().string() + "/";
    // Writable again whatever the test does next, so that its sandbox goes.
    struct writable_again {
      fs::path top;
      bool inside;
      ~writable_again() { read_only_folders(top, inside, false); }
    } again{state(), inside};
    if (!read_only_folders(state(), inside, true)) GTEST_SKIP() << "no read-only folder here";
    EXPECT_EQ(wait_for_calls(sb_.root(), 1).size(), 1u);
    EXPECT_TRUE(server.wait_for_log("Debug: Lpd spawn completed")) << server.log();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(read_only_folders(state(), inside, false));
    server.stop();
    logs = server.log();
  }
  if (inside) {
    EXPECT_NE(logs.find("What became of the job stored in " + job + " could not be recorded (" + job + "ztlpd.job: " + error +
                        "): it is handed on again at the next start"),
              std::string::npos)
        << logs;
  } else {
    EXPECT_NE(logs.find("The folder of the job stored in " + job + " could not be removed once the job was handed on: " + error),
              std::string::npos)
        << logs;
  }
  LpdServerProcess server(sb_, "Lpd1", port_);
  const std::size_t prints = inside ? 2 : 1;
  EXPECT_EQ(wait_for_calls(sb_.root(), prints).size(), prints) << server.log();
  // Time for a further print, had there been one.
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(wait_for_calls(sb_.root(), prints + 1, 0ms).size(), prints) << server.log();
  logs += "---- next start\n" + server.log();
  EXPECT_EQ(logs.find("unfinished"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Unable to store the job"), std::string::npos) << logs;
  if (inside) { EXPECT_NE(logs.find("or what became of it could not be recorded: printed again"), std::string::npos) << logs; }
  // Nothing is left of it then.
  EXPECT_TRUE(eventually([&] { return !fs::exists(job); })) << logs;
}

INSTANTIATE_TEST_SUITE_P(ReadOnly, LpdUnrecorded, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "JobFolderToo" : "StateFolderOnly"; });

// A queue that keeps what it receives (DataToFile) puts each job's data, and
// nothing else, straight into its work folder, named only once complete.
TEST_F(LpdServer, AKeepingQueueStoresEachJobWholeInTheWorkFolder) {
  services();
  sb_.write_services(shell::replace_all(read_file(sb_.config_dir() / "ztservices.ini"), "Queues=office", "Queues=office,keep") +
                     "[_keep]\nDataToFile=1\n");
  auto kept = [&] {
    std::map<std::string, std::string> files;  // content -> name
    for (const auto& e : fs::directory_iterator(spool())) files[read_file(e.path())] = e.path().filename().string();
    return files;
  };
  std::optional<LpdServerProcess> server(std::in_place, sb_, "Lpd1", port_);
  {
    // Half a data file: nothing of it has a name yet.
    LpdClient c(port_);
    ASSERT_TRUE(c.start_job("keep"));
    ASSERT_TRUE(c.send_file('\x02', "cfA060client", "Hclient\nldfA060client\n"));
    ASSERT_TRUE(c.send("\x03" "9 dfA060client\n"));
    ASSERT_EQ(c.reply(), 0);
    ASSERT_TRUE(c.send("first"));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(fs::is_empty(spool()));
    ASSERT_TRUE(c.send(" job" + std::string(1, '\0')));
    ASSERT_EQ(c.reply(), 0);
    EXPECT_EQ(kept().size(), 1u);
    EXPECT_EQ(kept().count("first job"), 1u);
  }
  // Jobs from several clients at once, one after another on each.
  std::vector<std::thread> clients;
  std::atomic<int> acknowledged{0};
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string df = "dfA" + std::to_string(100 + t * 10 + i) + "client";
        if (lpd_print(port_, "keep", "Hclient\nl" + df + "\n", {{df, "job " + std::to_string(t) + "." + std::to_string(i)}}))
          ++acknowledged;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(acknowledged, 40);
  {
    // A client gone in mid-file leaves nothing.
    LpdClient c(port_);
    ASSERT_TRUE(c.start_job("keep"));
    ASSERT_TRUE(c.send("\x03" "100 dfA070client\n"));
    ASSERT_EQ(c.reply(), 0);
    ASSERT_TRUE(c.send("cut short"));
  }
  EXPECT_TRUE(server->wait_for_log("the client ended after 9 bytes")) << server->log();
  // Once stopped, the server leaves exactly the kept files.
  int status = -1;
  EXPECT_TRUE(server->stop_within(10000, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  server.reset();
  const auto files = kept();
  EXPECT_EQ(files.size(), 41u);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i) EXPECT_EQ(files.count("job " + std::to_string(t) + "." + std::to_string(i)), 1u) << t << "." << i;
  for (const auto& [content, name] : files) EXPECT_EQ(name.rfind("ztlpdfile", 0), 0u) << name;
  EXPECT_TRUE(wait_for_calls(sb_.root(), 0).empty());
}

// The crowds of the dribbler table (never silent for the 5 s time-out;
// those of eight addresses or more fill every connection between them,
// from a few addresses, from many, or from many of one IPv6 /64): a job
// from another address prints within seconds, and a crowd below the least
// rate is cut once past its receipt's bound (its early bytes buy it no more
// than the time-out).
class LpdDribblers : public LpdServer, public ::testing::WithParamInterface<dribblers::crowd> {};

TEST_P(LpdDribblers, StopNobodyElse) {
  const dribblers::crowd& c = GetParam();
  if (c.ipv6)
    if (const std::string why = enter_private_network(); !why.empty()) GTEST_SKIP() << why;
  services(std::string("ReceiveTimeout=5\n") + (c.ipv6 ? "ListenAddress=::\n" : ""));
  LpdServerProcess server(sb_, "Lpd1", port_);
  const size_t before = wait_for_calls(sb_.root(), 100, 0ms).size();
  // A whole job on one connection, sent without waiting for each answer,
  // its data file at `rate` bytes a second (all at once when 0); a steady
  // one's data file is steady_size.
  auto job = [&](const char* from, const std::string& name, const std::string& host, const std::string& data,
                 std::size_t rate) {
    const std::string control = "H" + host + "\nJq1\nl" + name + "\n";
    return std::make_unique<steady_sender>(
        port_, from, "\x02office\n\x03" + std::to_string(data.size()) + " " + name + "\n", data,
        std::string(1, '\0') + "\x02" + std::to_string(control.size()) + " cf" + name.substr(2) + "\n" + control +
            std::string(1, '\0'),
        rate);
  };
  auto steady_job = [&](char which, std::size_t rate) {
    return job(which == 'b' || c.one_honest_address ? dribblers::kSteadyBefore : dribblers::kSteadyAfter,
               std::string("dfA033steady") + which, "steady", std::string(dribblers::steady_size(c), which), rate);
  };
  std::unique_ptr<steady_sender> steady_before;
  if (c.beside_steady_jobs) {
    steady_before = steady_job('b', 100 * 1024);
    ASSERT_TRUE(server.wait_for_log("Debug: Processing input on socket", 10000ms)) << server.log();
  }
  // A data file's count one digit at a time; a crowd with more to say
  // sends the data file itself.
  const bool data = c.burst > 0 || c.drip_bytes > 1;
  dribblers slow(port_, c, 8, data ? "\x02office\n\x03" "10000000 dfA001crowd\n" : "\x02office\n\x03", data ? 'x' : '1');
  ASSERT_GE(slow.connected(), 64u);
  // The crowd is served (8 from a client, 64 in all) before the other
  // client comes; the server's own start was one more.  The addresses of
  // one IPv6 /64 are one client.
  const int per_address = std::min(c.per_address > 0 ? c.per_address : 8, 8);
  const int clients = c.ipv6 ? 1 : c.addresses;
  ASSERT_TRUE(wait_for_occurrences([&] { return server.log(); }, "Debug: Processing input on socket",
                                   1 + static_cast<std::size_t>(std::min(clients * per_address, 64))))
      << server.log();
  if (steady_before) {
    // Jobs at a normal pace never give way to the crowd, nor wait it out:
    // every step of every one acknowledged, and each printed.
    std::multiset<std::string> sent = {std::string(dribblers::steady_size(c), 'b'),
                                       std::string(dribblers::steady_size(c), 'a')};
    const auto steady_after = steady_job('a', 100 * 1024);
    // One after another; or, from the address of both jobs above, all at
    // once, each acknowledged and stored within three times the receive
    // time-out (far less than its own uploads take).
    std::vector<std::unique_ptr<steady_sender>> smalls;
    const auto smalls_sent = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      std::string small = "small job " + std::to_string(i) + " at once";
      small.resize(25, '.');
      sent.insert(small);
      const std::string name = "dfA04" + std::to_string(i) + "small";
      if (c.one_honest_address)
        smalls.push_back(job(dribblers::kSteadyBefore, name, "small", small, 0));
      else
        EXPECT_TRUE(lpd_print(port_, "office", "Hsmall\nJq1\nl" + name + "\n", {{name, small}})) << i << server.log();
    }
    for (const auto& small : smalls) {
      EXPECT_TRUE(small->taken_whole()) << server.log();
      EXPECT_EQ(small->answers(), std::string(5, '\0')) << server.log();
    }
    if (c.one_honest_address) {
      EXPECT_LT(std::chrono::steady_clock::now() - smalls_sent, 15s) << server.log();
    }
    for (steady_sender* steady : {steady_before.get(), steady_after.get()}) {
      EXPECT_TRUE(steady->taken_whole()) << server.log();
      EXPECT_EQ(steady->answers(), std::string(5, '\0')) << server.log();
    }
    const auto calls = wait_for_calls(sb_.root(), before + sent.size(), 60000ms);
    std::multiset<std::string> printed;
    for (const auto& call : calls) printed.insert(call.data);
    EXPECT_EQ(calls.size(), before + sent.size()) << server.log();
    for (const std::string& job : sent) EXPECT_EQ(printed.count(job), sent.count(job)) << job.substr(0, 30);
    for (const char* honest : {"127.0.0.1", dribblers::kSteadyBefore, dribblers::kSteadyAfter})
      EXPECT_EQ(server.log().find(std::string("Connection from ") + honest + " gives way"), std::string::npos);
    // The crowd was cut, and came back; the log says the pace it was cut on.
    EXPECT_GT(slow.reconnections(), 0u);
    EXPECT_NE(server.log().find(" bytes in its last second), dropped"), std::string::npos);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(lpd_print(port_, "office", "Hother\nJq1\nldfA032other\n", {{"dfA032other", "while others dribble"}}))
      << server.log();
  const auto calls = wait_for_calls(sb_.root(), before + 1);
  ASSERT_EQ(calls.size(), before + 1) << server.log();
  EXPECT_EQ(calls.back().data, "while others dribble");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  if (c.cut) {
    EXPECT_TRUE(server.wait_for_log("too slow (", 30000ms)) << server.log();
  }
}

INSTANTIATE_TEST_SUITE_P(Crowds, LpdDribblers, ::testing::ValuesIn(dribblers::kCrowds),
                         [](const auto& info) { return std::string(info.param.name); });

// The pace column of the crowd table (see dribblers::kPaces): seventy
// addresses, one connection each, at 300 bytes or 8 KB a second, take every
// connection served at once, and 330 at 30 KB a second every place beside
// an upload at 20 KB a second; honest jobs from other addresses, one begun
// before the crowd, are each acknowledged within 15 s of their last byte
// and printed, and none of them gives way.
class LpdPacedCrowd : public LpdServer, public ::testing::WithParamInterface<dribblers::paced_crowd> {};

TEST_P(LpdPacedCrowd, HonestJobsAreTakenWithinABound) {
  services("ReceiveTimeout=5\n");
  LpdServerProcess server(sb_, "Lpd1", port_);
  const size_t before = wait_for_calls(sb_.root(), 100, 0ms).size();
  // A whole job on one connection, sent without waiting for each answer.
  auto job = [&](const dribblers::honest_job& h, const std::string& name) {
    const std::string control = "Hhonest\nJq1\nl" + name + "\n";
    return std::make_unique<steady_sender>(
        port_, h.from, "\x02office\n\x03" + std::to_string(h.size) + " " + name + "\n", std::string(h.size, h.fill),
        std::string(1, '\0') + "\x02" + std::to_string(control.size()) + " cf" + name.substr(2) + "\n" + control +
            std::string(1, '\0'),
        h.rate);
  };
  std::vector<std::unique_ptr<steady_sender>> honest;
  const dribblers::honest_job& first = GetParam().before;
  honest.push_back(job(first, "dfA050honest"));
  // Begun before the crowd: its data are being received.
  ASSERT_TRUE(server.wait_for_log("Receiving job dfA050honest", 10000ms)) << server.log();
  dribblers crowd(port_, GetParam(), GetParam().lpd_addresses, "\x02office\n\x03" "10000000 dfA001crowd\n");
  ASSERT_EQ(crowd.connected(), static_cast<std::size_t>(GetParam().lpd_addresses));
  // Every connection served at once is taken (the honest one among them).
  ASSERT_TRUE(wait_for_occurrences([&] { return server.log(); }, "Debug: Processing input on socket", 1 + 64))
      << server.log();
  for (const auto& h : dribblers::kHonestAfter) honest.push_back(job(h, "dfA05" + std::to_string(honest.size()) + "honest"));
  std::multiset<std::string> sent;
  for (std::size_t i = 0; i < honest.size(); ++i) {
    const dribblers::honest_job& h = i == 0 ? first : dribblers::kHonestAfter[i - 1];
    sent.insert(std::string(h.size, h.fill));
    SCOPED_TRACE(h.from);
    EXPECT_TRUE(honest[i]->taken_whole()) << server.log();
    EXPECT_EQ(honest[i]->answers(), std::string(5, '\0')) << server.log();
    EXPECT_LT(honest[i]->last_answer_after_last_byte(), 15s) << server.log();
  }
  const auto calls = wait_for_calls(sb_.root(), before + sent.size(), 60000ms);
  std::multiset<std::string> printed;
  for (const auto& call : calls) printed.insert(call.data);
  EXPECT_TRUE(printed == sent) << calls.size() << " printed\n" << server.log();
  for (const dribblers::honest_job& h : {first, dribblers::kHonestAfter[0], dribblers::kHonestAfter[1]}) {
    EXPECT_EQ(server.log().find(std::string("Connection from ") + h.from + " gives way"), std::string::npos);
    EXPECT_EQ(server.log().find(std::string("Connection from ") + h.from + " too slow"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Paces, LpdPacedCrowd, ::testing::ValuesIn(dribblers::kPaces),
                         [](const auto& info) { return std::string(info.param.name); });

// Every place taken by a crowd at an ordinary pace (four connections served
// and sixteen waiting: twenty places; nineteen addresses at 8 KB a second,
// coming back at once when cut, beside an upload at 100 KB a second begun
// before them): a client that holds none is given a place by cutting a
// crowd connection, never the upload, and its job is acknowledged within
// 15 s of its last byte and printed, as is the upload.
TEST_F(LpdServer, ACrowdAtAnOrdinaryPaceInEveryPlaceGivesOneUpForAClientThatHoldsNone) {
  services("MaxConnections=4\nReceiveTimeout=10\n");
  LpdServerProcess server(sb_, "Lpd1", port_);
  const size_t before = wait_for_calls(sb_.root(), 100, 0ms).size();
  auto job = [&](const char* from, const std::string& name, const std::string& data, std::size_t rate) {
    const std::string control = "Hhonest\nJq1\nl" + name + "\n";
    return std::make_unique<steady_sender>(
        port_, from, "\x02office\n\x03" + std::to_string(data.size()) + " " + name + "\n", data,
        std::string(1, '\0') + "\x02" + std::to_string(control.size()) + " cf" + name.substr(2) + "\n" + control +
            std::string(1, '\0'),
        rate);
  };
  const std::string upload(2 * 1024 * 1024, 'u'), small = "beside a crowd everywhere";
  const auto first = job(dribblers::kSteadyBefore, "dfA060upload", upload, 100 * 1024);
  ASSERT_TRUE(server.wait_for_log("Debug: Processing input on socket", 10000ms)) << server.log();
  dribblers crowd(port_, dribblers::paced_crowd{"", 8 * 1024, 19, 19, dribblers::kHonestBefore}, 19, "\x02office\n\x03" "10000000 dfA001crowd\n");
  ASSERT_EQ(crowd.connected(), 19u);
  // Each served in its turn.
  ASSERT_TRUE(wait_for_occurrences([&] { return server.log(); }, "Debug: Processing input on socket", 20)) << server.log();
  const auto other = job("127.0.0.1", "dfA061small", small, 0);
  EXPECT_TRUE(other->taken_whole()) << server.log();
  EXPECT_EQ(other->answers(), std::string(5, '\0')) << server.log();
  EXPECT_LT(other->last_answer_after_last_byte(), 15s) << server.log();
  EXPECT_TRUE(first->taken_whole()) << server.log();
  EXPECT_EQ(first->answers(), std::string(5, '\0')) << server.log();
  const auto calls = wait_for_calls(sb_.root(), before + 2, 60000ms);
  std::multiset<std::string> printed;
  for (const auto& call : calls) printed.insert(call.data);
  EXPECT_TRUE(printed == (std::multiset<std::string>{upload, small})) << server.log();
  EXPECT_NE(server.log().find("gives way: a client that holds none waits for a place; cut"), std::string::npos)
      << server.log();
  EXPECT_NE(server.log().find(" gave way ("), std::string::npos) << server.log();
  EXPECT_EQ(server.log().find(std::string("Connection from ") + dribblers::kSteadyBefore + " gives way"), std::string::npos);
  EXPECT_EQ(server.log().find("refused"), std::string::npos) << server.log();
}

// A client's jobs sent one after another, each acknowledged while those
// before it are still handed on, never count against its share of
// connections: none is refused and every one prints.  A client that goes
// on with another job on the same connection after one was handed on
// takes a place again, and both print.
TEST_F(LpdServer, AcknowledgedJobsHoldNoPlaceWhileTheyAreHandedOn) {
  services("MaxHostConnections=2\n", slow_program());
  LpdServerProcess server(sb_, "Lpd1", port_);
  const size_t before = wait_for_calls(sb_.root(), 100, 0ms).size();
  std::multiset<std::string> sent;
  for (int i = 0; i < 5; ++i) {
    const std::string df = "dfA" + std::to_string(200 + i) + "client";
    sent.insert("one after another " + std::to_string(i));
    EXPECT_TRUE(lpd_print(port_, "office", "Hclient\nl" + df + "\n", {{df, "one after another " + std::to_string(i)}}))
        << i << server.log();
  }
  {
    LpdClient c(port_);
    ASSERT_TRUE(c.start_job("office"));
    for (int i = 0; i < 2; ++i) {
      const std::string n = std::to_string(210 + i);
      sent.insert("on one connection " + n);
      ASSERT_TRUE(c.send_file('\x02', "cfA" + n + "client", "Hclient\nldfA" + n + "client\n")) << server.log();
      ASSERT_TRUE(c.send_file('\x03', "dfA" + n + "client", "on one connection " + n)) << server.log();
    }
  }
  const auto calls = wait_for_calls(sb_.root(), before + sent.size(), 60000ms);
  std::multiset<std::string> printed;
  for (const auto& call : calls) printed.insert(call.data);
  EXPECT_TRUE(printed == sent) << server.log();
  EXPECT_EQ(server.log().find("refused"), std::string::npos) << server.log();
}

// A crowd of a few addresses, each holding its share of connections, takes
// no more than three quarters of the places (connections served and
// waiting for their turn): the last are kept for clients that hold none,
// so another client's job is taken and printed before any of the crowd's
// connections has waited out its turn.
TEST_F(LpdServer, ACrowdOfAFewAddressesLeavesTheLastPlacesToClientsThatHoldNone) {
  // 4 served and 16 waiting: 15 places for clients that hold some.
  services("MaxConnections=4\nReceiveTimeout=5\n");
  LpdServerProcess server(sb_, "Lpd1", port_);
  const size_t before = wait_for_calls(sb_.root(), 100, 0ms).size();
  dribblers crowd(port_, 3, 8, "\x02office\n\x03", '1');
  ASSERT_EQ(crowd.connected(), 24u);
  // Served (and the server's own start).
  ASSERT_TRUE(wait_for_occurrences([&] { return server.log(); }, "Debug: Processing input on socket", 5)) << server.log();
  ASSERT_TRUE(lpd_print(port_, "office", "Hother\nJq1\nldfA031other\n", {{"dfA031other", "beside a crowd of a few"}}))
      << server.log();
  EXPECT_NE(server.log().find("refused: the last places are kept for addresses that hold no slow connection"), std::string::npos);
  const auto calls = wait_for_calls(sb_.root(), before + 1);
  ASSERT_EQ(calls.size(), before + 1) << server.log();
  EXPECT_EQ(calls.back().data, "beside a crowd of a few");
  EXPECT_EQ(server.log().find("refused: 4 connections are open"), std::string::npos) << server.log();
}

// A server killed between a job's data file and its control file leaves the
// data file (whole, acknowledged) in the job's folder with no job record:
// the next start removes it and says so.
TEST_F(LpdServer, AJobCutBeforeItsControlFileIsRemovedAtTheNextStart) {
  services();
  {
    LpdServerProcess server(sb_, "Lpd1", port_);
    LpdClient client(port_);
    ASSERT_TRUE(client.start_job("office"));
    for (const auto& step : file_steps('\x03', "dfA040client", "another client's data\n")) {
      ASSERT_TRUE(client.send(step));
      ASSERT_EQ(client.reply(), 0) << server.log();
    }
    ASSERT_EQ(spool_files().size(), 1u);
    server.signal(SIGKILL);
    server.stop();
  }
  ASSERT_EQ(spool_files().size(), 1u) << "the kill left the data file";
  LpdServerProcess server(sb_, "Lpd1", port_);
  EXPECT_TRUE(server.wait_for_log("Removed the unfinished job in ")) << server.log();
  EXPECT_TRUE(eventually([&] { return no_stored_job(); })) << server.log();
  EXPECT_TRUE(wait_for_calls(sb_.root(), 1, 1000ms).empty());
}

// A start resumes only job folders of the service's own: in a work folder
// others can write in (an older version's, a shared TempDir=), a folder
// another user could have made or changed (writable by others), or whose
// description or data file is a link (to a file only the service may
// read), is left as it is and never printed; the service's own stored
// job beside them is.
TEST_F(LpdServer, AStartResumesOnlyJobFoldersOfItsOwn) {
  services();
  ::chmod(spool().c_str(), 01777);
  const fs::path secret = sb_.root() / "secret.txt";
  write_file(secret, "SECRET of the service account\n");
  ::chmod(secret.c_str(), 0600);
  const struct {
    const char* folder;
    unsigned mode;
    bool data_link, description_link;
    bool printed;
  } cases[] = {
      {"ztlpd-job.evil2", 0777, true, false, false},   // the local user's, naming a link
      {"ztlpd-job.open", 0777, false, false, false},   // writable by others
      {"ztlpd-job.evil3", 0700, true, false, false},   // its data file a link
      {"ztlpd-job.evil4", 0700, false, true, false},   // its description a link
      {"ztlpd-job.legit", 0700, false, false, true},   // an older version's job of its own
  };
  int n = 90;
  for (const auto& c : cases) {
    const fs::path dir = spool() / c.folder;
    fs::create_directories(dir);
    const std::string df = "dfA0" + std::to_string(n++) + "client";
    const std::string description = "queue\toffice\npeer\t127.0.0.1\nfile\t" + df + "\tdata\ncontrol\nHclient\nJ" +
                                    c.folder + "\nl" + df + "\n";
    if (c.description_link) {
      write_file(sb_.root() / (std::string(c.folder) + ".job"), description);
      fs::create_symlink(sb_.root() / (std::string(c.folder) + ".job"), dir / "ztlpd.job");
    } else {
      write_file(dir / "ztlpd.job", description);
    }
    if (c.data_link)
      fs::create_symlink(secret, dir / "data");
    else
      write_file(dir / "data", std::string("data of ") + c.folder + "\n");
    ::chmod(dir.c_str(), c.mode);
  }
  LpdServerProcess server(sb_, "Lpd1", port_);
  const auto calls = wait_for_calls(sb_.root(), 2, 5000ms);
  ASSERT_EQ(calls.size(), 1u) << server.log();
  EXPECT_EQ(calls[0].data, "data of ztlpd-job.legit\n");
  EXPECT_EQ(calls[0].argv.at(1), "ztlpd-job.legit");
  for (const auto& c : cases) {
    if (c.printed) continue;
    EXPECT_TRUE(server.wait_for_log("The job folder " + (spool() / c.folder).string() + " is not this service's own"))
        << c.folder << "\n" << server.log();
    EXPECT_TRUE(fs::exists(spool() / c.folder / "ztlpd.job")) << c.folder;
  }
}

// Two services sharing a work folder: the start of one leaves the other's
// jobs alone, a job handed over and still printing (printed once, never
// resumed by the newcomer) as well as one still arriving (never taken for
// a job its server was killed in: it arrives whole and prints).
TEST_F(LpdServer, AStartLeavesTheJobsOfAnotherLiveServiceSharingItsWorkFolder) {
  const fs::path slow = sb_.root() / "slow-record.sh";
  write_file(slow, "#!/bin/sh\nsleep 3\nexec " + recorder_.string() + " \"$@\"\n");
  ::chmod(slow.c_str(), 0755);
  services("ReceiveTimeout=30\n", slow.string() + " %1 %J");
  EngineSandbox other_sb;
  other_sb.write_settings("[General]\ndebug=1\n");
  const int other_port = reserved_port();
  other_sb.write_services("[General]\nLpd2=\n[Lpd2]\nType=2\nPort=" + std::to_string(other_port) +
                          "\nQueues=office\nWorkDirectory=" + spool().string() + "\nReceiveTimeout=5\n[_office]\nSpawn=" +
                          slow.string() + " %1 %J\n");
  LpdServerProcess server(sb_, "Lpd1", port_);
  ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nJq1\nldfA001client\n", {{"dfA001client", "printed once"}}));
  LpdClient arriving(port_);
  ASSERT_TRUE(arriving.start_job("office"));
  const std::string data = "still arriving\n";
  ASSERT_TRUE(arriving.send("\x03" + std::to_string(data.size()) + " dfA002client\n"));
  ASSERT_EQ(arriving.reply(), 0);
  ASSERT_TRUE(arriving.send(data.substr(0, 5)));
  std::this_thread::sleep_for(500ms);
  {
    LpdServerProcess second(other_sb, "Lpd2", other_port);
    // Its look through the work folder at start is done well within this.
    std::this_thread::sleep_for(1500ms);
  }
  ASSERT_TRUE(arriving.send(data.substr(5) + std::string(1, '\0')));
  EXPECT_EQ(arriving.reply(), 0) << server.log();
  const std::string control = "Hclient\nJq2\nldfA002client\n";
  EXPECT_TRUE(arriving.send_file('\x02', "cfA002client", control)) << server.log();
  arriving.close();
  const auto calls = wait_for_calls(sb_.root(), 3, 12000ms);
  std::multiset<std::string> printed;
  for (const auto& c : calls) printed.insert(c.data);
  EXPECT_EQ(printed, (std::multiset<std::string>{"printed once", data})) << server.log();
}

// A job handed over whole and still printing when the server is stopped is
// printed exactly once: seen to its end before the server ends, whether
// the stop reached the server alone, or (as a service manager stops a
// service) every process of the service, its program too, which leaves the
// job stored for the next start.
TEST_F(LpdServer, AJobPrintingAtAStopIsPrintedExactlyOnce) {
  const fs::path slow = sb_.root() / "slow-record.sh";
  write_file(slow, "#!/bin/sh\nsleep 8\nexec " + recorder_.string() + " \"$@\"\n");
  ::chmod(slow.c_str(), 0755);
  const struct {
    const char* name;
    bool whole_group;
  } cases[] = {{"the server alone", false}, {"every process of the service", true}};
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sb_.root() / "calls");
    fs::create_directories(sb_.root() / "calls");
    services("ReceiveTimeout=30\n", slow.string() + " %1 %J");
    {
      // A process group of its own, as a service's processes are.
      SandboxProcess server(sb_, {"/usr/bin/setsid", ztlpd_exe().string(), "-service=Lpd1"});
      ASSERT_TRUE(eventually([&] { return read_file(sb_.work() / "stderr.txt").find("bind successful") != std::string::npos; }))
          << read_file(sb_.work() / "stderr.txt");
      // A job of its own each time: the same job again would be taken for
      // one its client sent again.
      const std::string data_file = "dfA00" + std::to_string(++job) + "client";
      ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nJq1\nl" + data_file + "\n", {{data_file, "printed once"}}))
          << read_file(sb_.work() / "stderr.txt");
      std::this_thread::sleep_for(500ms);
      ::kill(c.whole_group ? -server.pid() : server.pid(), SIGTERM);
      int status = 0;
      ASSERT_TRUE(server.stop_within(60000, status));
    }
    LpdServerProcess again(sb_, "Lpd1", port_);
    // Long enough for a program left running and a resumed job both.
    const auto calls = wait_for_calls(sb_.root(), 2, 12000ms);
    ASSERT_EQ(calls.size(), 1u) << again.log();
    EXPECT_EQ(calls.front().data, "printed once");
  }
}

// One address that opens many connections and sends nothing takes only its
// own share: another address's job still prints at once.
TEST_F(LpdServer, SilentConnectionsFromOneAddressStopNobodyElse) {
  services("ReceiveTimeout=60\n");
  LpdServerProcess server(sb_, "Lpd1", port_);
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_from("127.0.0.2", port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  EXPECT_TRUE(server.wait_for_log("connections from this address are open")) << server.log();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(lpd_print(port_, "office", "Hother\nJq1\nldfA031other\n", {{"dfA031other", "from another address"}}));
  const auto calls = wait_for_calls(sb_.root(), 1);
  ASSERT_EQ(calls.size(), 1u) << server.log();
  EXPECT_EQ(calls[0].data, "from another address");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  for (int fd : idle) ::close(fd);
}

// A client's source name (N) names the file only inside its job's own
// folder, and never takes the name of one of the engine's files.
TEST_F(LpdServer, SourceNamesStayInTheJobsFolder) {
  services({}, {});
  sb_.write_services(read_file(sb_.config_dir() / "ztservices.ini") + "RealName=1\n");
  LpdServerProcess server(sb_, "Lpd1", port_);
  const struct {
    const char* name;
    const char* taken;  // the file's name, or nullptr: a made name
  } cases[] = {{"payroll.txt", "payroll.txt"}, {"tessara.log", nullptr},
               // Settings' names are kept as every client's such name is.
               {"ztservices.ini", "_ztservices.ini_"}, {"MASTER.PROFILE", "_MASTER.PROFILE_"}, {"ztlpd.job", nullptr},     {"../../escape.txt", nullptr},  // sent on as ".._.._escape.txt": hidden
               // Hidden names (".." is sent on as "._"), and a service's work names.
               {".forward", nullptr},          {".bash_profile", nullptr}, {"..", nullptr},
               {"F1.idx", nullptr},            {"ztftp-job.F1.x", nullptr}};
  int n = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sb_.root() / "calls");
    fs::create_directories(sb_.root() / "calls");
    const std::string df = "dfA0" + std::to_string(n++) + "client";
    ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nJq\nl" + df + "\nN" + c.name + "\n", {{df, c.name}}));
    const auto calls = wait_for_calls(sb_.root(), 1);
    ASSERT_EQ(calls.size(), 1u) << server.log();
    const fs::path file = calls[0].argv.at(0);
    EXPECT_EQ(file.parent_path().parent_path(), state());
    if (c.taken)
      EXPECT_EQ(file.filename(), c.taken);
    else
      EXPECT_EQ(file.filename().string().rfind("ztlpdfile", 0), 0u) << file;
    EXPECT_EQ(calls[0].data, c.name);
  }
  EXPECT_FALSE(fs::exists(sb_.root() / "escape.txt"));
  EXPECT_TRUE(server.wait_for_log("Source name tessara.log refused")) << server.log();
  EXPECT_TRUE(server.wait_for_log("Source name .forward refused: a hidden name")) << server.log();
}

// A queue that keeps its files (DataToFile) names them in the work folder
// by the client's name only as the output gate would: never a hidden name
// (a home's ".forward"), nor one of a service's work files; those keep
// the made name.
TEST_F(LpdServer, AKeepingQueueGivesOnlyVisibleNamesOfItsOwn) {
  services();
  sb_.write_services(shell::replace_all(read_file(sb_.config_dir() / "ztservices.ini"), "Queues=office", "Queues=office,raw") +
                     "[_raw]\nDataToFile=1\nRealName=1\n");
  LpdServerProcess server(sb_, "Lpd1", port_);
  const struct {
    const char* name;
    const char* taken;  // the file's name in the work folder, or nullptr: a made name
  } cases[] = {{"kept.txt", "kept.txt"}, {".forward", nullptr},  {".bash_profile", nullptr},
               {"..", nullptr},          {"Lpd1.idx", nullptr}, {"ztlpd-job.x", nullptr}};
  int n = 80;
  std::size_t done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string df = "dfA0" + std::to_string(n++) + "client";
    const std::string data = std::string("kept as ") + c.name;
    ASSERT_TRUE(lpd_print(port_, "raw", "Hclient\nl" + df + "\nN" + c.name + "\n", {{df, data}}));
    // Kept under its last name once the log says so.
    ++done;
    ASSERT_TRUE(eventually([&] {
      const std::string log = server.log();
      std::size_t said = 0;
      for (size_t at = log.find("LPD capture to file complete"); at != std::string::npos;
           at = log.find("LPD capture to file complete", at + 1))
        ++said;
      return said >= done;
    })) << server.log();
    fs::path kept;
    for (const auto& e : fs::directory_iterator(spool()))
      if (e.is_regular_file() && read_file(e.path()) == data) kept = e.path();
    ASSERT_FALSE(kept.empty()) << server.log();
    if (c.taken) {
      EXPECT_EQ(kept.filename(), c.taken);
    } else {
      EXPECT_EQ(kept.filename().string().rfind("ztlpdfile", 0), 0u) << kept;
    }
  }
  for (const char* never : {".forward", ".bash_profile", "._", "Lpd1.idx", "ztlpd-job.x"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(spool() / never))) << never;
}

TEST_F(LpdServer, CaptureKeepsTheNextConnectionsFilesUnderTheirNames) {
  services();
  LpdServerProcess server(sb_, "Lpd1", port_);
  server.signal(SIGUSR1);
  std::this_thread::sleep_for(300ms);
  const std::string control = "Hclient\nJq1\nldfA011client\n";
  ASSERT_TRUE(lpd_print(port_, "office", control, {{"dfA011client", "captured\n"}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(read_file(spool() / "cfA001client"), control);
  EXPECT_EQ(read_file(spool() / "dfA011client"), "captured\n");
  EXPECT_TRUE(wait_for_calls(sb_.root(), 0).empty());
  // Only the next connection: the one after it prints.
  ASSERT_TRUE(lpd_print(port_, "office", "Jq2\nldfA012client\n", {{"dfA012client", "printed"}}));
  EXPECT_EQ(wait_for_calls(sb_.root(), 1).size(), 1u) << server.log();
}

// Jobs run at once are bounded (MaxJobs), and one client runs at most
// half of them: sixty jobs from one address to a queue whose program takes
// three seconds run twelve at most at once, six of that address, and all
// print; a job from another address sent while they wait is not kept
// behind them.
TEST_F(LpdServer, JobsRunBoundedAndOneClientRunsItsShare) {
  const fs::path runs = sb_.root() / "runs";
  fs::create_directories(runs);
  const fs::path timed = sb_.root() / "timed.sh";
  write_file(timed, "#!/bin/sh\nr=$(mktemp \"" + runs.string() + "/run.XXXXXX\")\n"
                    "echo \"$2 $(date +%s%N)\" > \"$r\"\nsleep 3\n\"" + recorder_.string() + "\" \"$@\"\n"
                    "echo \"$(date +%s%N)\" >> \"$r\"\n");
  ::chmod(timed.c_str(), 0755);
  services("MaxJobs=12\n", timed.string() + " %1 %J");
  LpdServerProcess server(sb_, "Lpd1", port_);
  constexpr int kJobs = 60;
  for (int i = 0; i < kJobs; ++i) {
    const std::string name = "dfA" + std::to_string(100 + i) + "client";
    ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nJmany\nl" + name + "\n", {{name, "job " + std::to_string(i)}}))
        << i << server.log();
  }
  ASSERT_TRUE(lpd_print(port_, "office", "Hother\nJother\nldfA001other\n", {{"dfA001other", "other"}},
                        connect_from("127.0.0.2", port_)))
      << server.log();
  const auto calls = wait_for_calls(sb_.root(), kJobs + 1, 90000ms);
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kJobs + 1)) << server.log();
  std::multiset<std::string> printed, sent{"other"};
  for (const auto& call : calls) printed.insert(call.data);
  for (int i = 0; i < kJobs; ++i) sent.insert("job " + std::to_string(i));
  EXPECT_TRUE(printed == sent);
  // Each run's start and end, as its program saw them.
  struct run {
    std::string who;
    long long start, end;
  };
  std::vector<run> all;
  ASSERT_TRUE(eventually([&] {
    all.clear();
    for (const auto& e : fs::directory_iterator(runs)) {
      std::istringstream in(read_file(e.path()));
      run r{};
      if (in >> r.who >> r.start >> r.end) all.push_back(r);
    }
    return all.size() == static_cast<std::size_t>(kJobs + 1);
  }));
  std::size_t most = 0, most_many = 0;
  long long other_start = 0, last_many_start = 0;
  for (const run& r : all) {
    std::size_t at_once = 0, many_at_once = 0;
    for (const run& o : all)
      if (o.start <= r.start && r.start < o.end) ++at_once, many_at_once += o.who == "many";
    most = std::max(most, at_once);
    most_many = std::max(most_many, many_at_once);
    if (r.who == "other") other_start = r.start;
    else last_many_start = std::max(last_many_start, r.start);
  }
  EXPECT_LE(most, 12u);
  EXPECT_LE(most_many, 6u);
  EXPECT_GE(most_many, 2u) << "the jobs ran one by one";
  EXPECT_LT(other_start, last_many_start) << "the other address's job waited behind the whole burst";
}

// A queue whose program keeps its file (RetainTempFiles) leaves no job
// folder behind in the state folder: the kept file goes to the service's
// output folder, the folder with the job.
TEST_F(LpdServer, AKeptFileLeavesNoJobFolderBehind) {
  port_ = reserved_port();
  sb_.write_services("[General]\nLpd1=\n[Lpd1]\nType=2\nPort=" + std::to_string(port_) + "\nQueues=office\nWorkDirectory=" +
                     spool().string() + "\nReceiveTimeout=1\n[_office]\nRetainTempFiles=1\nSpawn=" + recorder_.string() +
                     " %1 %J\n");
  LpdServerProcess server(sb_, "Lpd1", port_);
  for (int i = 0; i < 3; ++i) {
    const std::string name = "dfA00" + std::to_string(i) + "client";
    ASSERT_TRUE(lpd_print(port_, "office", "Hclient\nJkept\nl" + name + "\n", {{name, "kept " + std::to_string(i)}}))
        << server.log();
  }
  ASSERT_EQ(wait_for_calls(sb_.root(), 3).size(), 3u) << server.log();
  EXPECT_TRUE(eventually([&] { return job_folders() == 0; })) << job_folders() << " job folders\n" << server.log();
  std::multiset<std::string> kept;
  for (const auto& e : fs::directory_iterator(spool()))
    if (e.is_regular_file() && read_file(e.path()).starts_with("kept ")) kept.insert(read_file(e.path()));
  EXPECT_EQ(kept, (std::multiset<std::string>{"kept 0", "kept 1", "kept 2"})) << server.log();
}

TEST_F(LpdServer, StartChecksAndTheEnd) {
  struct Case {
    const char* services;
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {"[General]\nL=\n[L]\nType=1\nQueues=q\n", {"-service=L"}, 19, "Service type is not LPD for service L"},
      {"[General]\nL=\n[L]\nType=2\n", {"-service=L"}, 19, "LPD service queues are missing"},
      {"[General]\nL=\n[L]\nType=2\nQueues=q\n", {"-service=L", "-zz"}, 12, "Bad command-line parameter"},
      {"[General]\nL=\n", {}, 19, "Service type not found. Format is ZTLPD /service=<servicename>"},
  };
  for (const auto& c : cases) {
    sb_.write_services(c.services);
    std::vector<std::string> argv = {ztlpd_exe().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessOptions o = sb_.options();
    o.timeout_ms = 10000;
    const ProcessResult r = run_process(argv, o);
    EXPECT_EQ(r.exit_code, c.code) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The port held by another program.
  services();
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ProcessOptions o = sb_.options();
  o.timeout_ms = 10000;
  const ProcessResult held = run_process({ztlpd_exe().string(), "-service=Lpd1"}, o);
  ::close(holder);
  EXPECT_EQ(held.exit_code, 19);
  EXPECT_NE(held.err.find("Could not initialize LPD service Lpd1"), std::string::npos) << held.err;

  for (const char* gnu : {"--help", "--version"}) {
    const ProcessResult r = run_process({ztlpd_exe().string(), gnu}, o);
    EXPECT_EQ(r.exit_code, 0) << gnu;
    EXPECT_NE(r.out.find("ztlpd"), std::string::npos) << r.out;
  }

  LpdServerProcess server(sb_, "Lpd1", port_);
  EXPECT_TRUE(server.wait_for_log("Running service Lpd1 watching on queues  office")) << server.log();
  const int status = server.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(server.log().find("Done"), std::string::npos);
}

}  // namespace
// Two clients at once, each with a fax job for the service's fax target
// and a data file of the same name, and a fax client that takes a second
// to connect before it reads its file: each job's own pages go out.
TEST(LpdFax, TwoClientsAtOnceEachFaxTheirOwnPages) {
  if (!have_program("tiffinfo")) GTEST_SKIP() << "tiffinfo is not installed";
  EngineSandbox sb;
  const int port = reserved_port();
  const fs::path bin = sb / "bin", calls = sb / "calls";
  fs::create_directories(bin);
  fs::create_directories(calls);
  // Each call's files are copied into a folder that takes its name when whole.
  write_file(bin / "sendfax", "#!/bin/sh\nsleep 1\nd=$(mktemp -d \"" + calls.string() +
                                  "/.call.XXXXXX\")\nfor a in \"$@\"; do case \"$a\" in /*) [ -f \"$a\" ] && "
                                  "cp \"$a\" \"$d/\";; esac; done\nmv \"$d\" \"${d%/*}/${d##*/.}\"\n");
  ::chmod((bin / "sendfax").c_str(), 0755);
  sb.write_settings("[General]\ndebug=1\n");
  sb.write_services("[General]\nLpd1=\n[Lpd1]\nType=2\nPort=" + std::to_string(port) +
                    "\nQueues=office\nWorkDirectory=" + (sb / "spool").string() + "\n[_office]\nPrinter=\n");
  fs::create_directories(sb / "spool");
  // The server and the engines it starts find the fax client first.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  SandboxProcess server(sb, {ztlpd_exe().string(), "-service=Lpd1", "-fFAX32://5551234"});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(eventually([&] {
    const int fd = loopback_connect(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  std::atomic<int> sent{0};
  auto client = [&](const std::string& job, const std::string& pages) {
    if (lpd_print(port, "office", "Hclient\nJ" + job + "\nldfA001client\n", {{"dfA001client", pages}})) ++sent;
  };
  std::thread one(client, "one", "ONE PAGE\n"), three(client, "three", "PAGE\fPAGE\fPAGE\n");
  one.join();
  three.join();
  ASSERT_EQ(sent, 2) << read_file(sb.work() / "stderr.txt");
  std::multiset<std::size_t> pages;
  ASSERT_TRUE(eventually(
      [&] {
        pages.clear();
        for (const auto& call : fs::directory_iterator(calls)) {
          if (call.path().filename().string().starts_with(".")) continue;
          for (const auto& file : fs::directory_iterator(call.path())) {
            const std::string info = run_process({"tiffinfo", file.path().string()}).out;
            std::size_t n = 0;
            for (std::size_t at = info.find("TIFF Directory at"); at != std::string::npos;
                 at = info.find("TIFF Directory at", at + 1))
              ++n;
            pages.insert(n);
          }
        }
        return pages.size() == 2;
      },
      60000ms))
      << read_file(sb.work() / "stderr.txt");
  EXPECT_EQ(pages, (std::multiset<std::size_t>{1, 3})) << read_file(sb.work() / "stderr.txt");
}

}  // namespace tessara::test
