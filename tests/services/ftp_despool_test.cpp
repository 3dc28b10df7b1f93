// The FTP despooler program against a real FTP server on loopback.
// Each test runs in its own sandbox: its own server, despooler and engine;
// nothing of a test stays in this process for the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <set>

#include "engine/shell/config.h"
#include "engine/shell/services_file.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "services/ftp_despool.h"
#include "services/ftp_listing.h"
#include "tests/services/ftp_support.h"
#include "tests/support/ftp_server.h"

namespace tessara::test {
namespace {

// A password as the services file stores it.
std::string hex_of_scrambled(const std::string& plain) { return shell::BytesToHexText(shell::ScramblePassword(plain)); }

class FtpDespool : public ::testing::Test {
 protected:
  // Polls every 2 s, a file is fetched once its listing held still for 3 s
  // and handed on after 3 s more: several polls on a loaded or sanitized build.
  static constexpr auto kFetchWait = std::chrono::milliseconds(45000);
  void SetUp() override {
    if (std::string why = ftp_server_unavailable(); !why.empty()) GTEST_SKIP() << why;
    recorder_ = write_recorder(sb_.root());
    fs::create_directories(spool());
  }
  fs::path site() const { return sb_.root() / "site"; }
  fs::path spool() const { return sb_.root() / "spool"; }
  // The service Ftp1 polling the server every 2 s; Spawn records its calls.
  void services(int port, const std::string& keys = {}, const std::string& spawn = {}) {
    // The test's own keys first: the first of a key counts.
    sb_.write_services("[General]\nFtp1=\n[Ftp1]\n" + keys + "Type=3\nFtpHost=127.0.0.1\nPort=" + std::to_string(port) +
                       "\nFtpInterval=2\nFtpSettle=3\nWorkDirectory=" + spool().string() + "\nSpawn=" +
                       (spawn.empty() ? recorder_.string() + " %1" : spawn) + "\n");
  }
  // Runs the despooler until `ready` holds, then kills it.
  void kill_despooler_once(const std::function<bool()>& ready) {
    SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
    ASSERT_TRUE(eventually(ready, kFetchWait)) << log();
    feeder.signal(SIGKILL);
    int status = 0;
    feeder.stop_within(10000, status);
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  // The despooler's own files: its state folder.
  fs::path state() const { return sb_.root() / ".local" / "state" / "tessara" / "Ftp1"; }
  std::string index() const { return fs::exists(state() / "Ftp1.idx") ? read_file(state() / "Ftp1.idx") : std::string(); }
  std::string log() const { return read_file(sb_.work() / "stderr.txt"); }
  size_t count(const std::string& text) const {
    size_t n = 0;
    const std::string l = log();
    for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
    return n;
  }
  // The index line of the name, split into its four fields; empty if none.
  std::vector<std::string> index_fields(const std::string& name) const {
    for (const std::string& line : text_lines(index())) {
      if (!line.starts_with(name + "|")) continue;
      std::vector<std::string> f;
      size_t start = 0;
      for (int i = 0; i < 3; ++i) {
        const size_t bar = line.find('|', start);
        f.push_back(line.substr(start, bar - start));
        start = bar + 1;
      }
      f.push_back(line.substr(start));
      return f;
    }
    return {};
  }
  // A client's upload (STOR) of `data` as `name`, its time then set to
  // `when` ("YYYYMMDDhhmmss", UTC) when given; with `through`, stored under
  // that name first and renamed onto `name` once whole.  The server's
  // answers.
  std::string upload(int port, const std::string& name, const std::string& data, const std::string& when = {},
                     const std::string& through = {}) {
    const fs::path source = sb_.root() / ("upload-" + name);
    write_file(source, data);
    const fs::path script = sb_.root() / "upload.py";
    write_file(script,
               "import ftplib, sys\nport, name, source, when, through = sys.argv[1:6]\n"
               "f = ftplib.FTP()\nf.connect('127.0.0.1', int(port), timeout=60)\nf.login()\n"
               "target = through or name\nprint(f.storbinary('STOR ' + target, open(source, 'rb')))\n"
               "if when: print(f.sendcmd('MFMT ' + when + ' ' + target))\n"
               "if through: print(f.rename(through, name))\nf.quit()\n");
    ProcessOptions o;
    o.timeout_ms = 60000;
    const ProcessResult r =
        run_process({"/usr/bin/python3", script.string(), std::to_string(port), name, source.string(), when, through}, o);
    return r.out + r.err;
  }
  // The despooler's folders in its state folder: of fetched copies and of
  // files handed on.
  std::vector<fs::path> job_folders() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state(), ec))
      if (e.path().filename().string().starts_with("ztftp-")) found.push_back(e.path());
    return found;
  }
  // Those not of a file handed to the program (which keeps its file).
  std::vector<fs::path> unhanded_folders() const {
    std::set<fs::path> handed;
    for (const auto& c : wait_for_calls(sb_.root(), 1000, 0ms)) handed.insert(fs::path(c.argv.at(0)).parent_path());
    std::vector<fs::path> found;
    for (const fs::path& folder : job_folders())
      if (!handed.count(folder)) found.push_back(folder);
    return found;
  }
  // The fetched copies of these names are all whole in the work folder.
  bool fetched_whole(const std::map<std::string, size_t>& sizes) const {
    size_t whole = 0;
    for (const fs::path& folder : job_folders())
      for (const auto& [name, size] : sizes)
        if (std::error_code ec; fs::file_size(folder / name, ec) == size && !ec) ++whole;
    return whole == sizes.size();
  }
  std::vector<std::string> call_data(size_t n, std::chrono::milliseconds wait) const {
    std::vector<std::string> data;
    for (const auto& c : wait_for_calls(sb_.root(), n, wait)) data.push_back(c.data);
    std::sort(data.begin(), data.end());
    return data;
  }
  // The versions the first n calls printed, each as the letter its 83,000
  // bytes are made of, or '?' for one that was not whole.
  std::string printed_versions(size_t n) const {
    std::string versions;
    for (const std::string& d : call_data(n, 2 * kFetchWait))
      versions += !d.empty() && d == std::string(83000, d[0]) ? d[0] : '?';
    return versions;
  }
  EngineSandbox sb_;
  fs::path recorder_;
};

// "YYYYMMDDhhmmss" (UTC) of a time.
std::string mfmt_time(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
  return text;
}

TEST_F(FtpDespool, FetchesHandsOnIndexesAndDeletesOnTheServer) {
  PyFtpServer server(site());
  ASSERT_TRUE(server.up());
  write_file(site() / "a.txt", "first job\n");
  services(server.port());
  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  // Taken once its listing has held still for the settle time.
  auto calls = wait_for_calls(sb_.root(), 1, kFetchWait);
  ASSERT_EQ(calls.size(), 1u) << log();
  EXPECT_EQ(calls[0].data, "first job\n");
  // Alone in a folder of its own inside the state folder.
  EXPECT_EQ(fs::path(calls[0].argv.at(0)).parent_path().parent_path(), state());
  EXPECT_EQ(fs::path(calls[0].argv.at(0)).parent_path().filename().string().rfind("ztftp-job.", 0), 0u);
  EXPECT_TRUE(eventually([&] { return !fs::exists(site() / "a.txt"); })) << log();
  // Deleted, the file is noted so once the delete was answered.
  EXPECT_TRUE(eventually([&] { return index().find("|Printed and deleted|") != std::string::npos; })) << index();
  const auto fields = index_fields("a.txt");
  ASSERT_EQ(fields.size(), 4u) << index();
  EXPECT_EQ(fields[2], "Printed and deleted");
  EXPECT_NE(fields[3].find("a.txt"), std::string::npos) << "the detail line is the server's listing";

  // A later file on a later poll.
  write_file(site() / "b.txt", "second job\n");
  calls = wait_for_calls(sb_.root(), 2, kFetchWait);
  ASSERT_EQ(calls.size(), 2u) << log();
  EXPECT_TRUE(eventually([&] { return !fs::exists(site() / "b.txt"); })) << log();
  EXPECT_GE(server.logins(), 3u) << "without the kept connection each poll logs in";
  EXPECT_EQ(WEXITSTATUS(feeder.stop()), 0);
  EXPECT_TRUE(contains_line(log(), "Done") || log().find("Done") != std::string::npos) << log();
}

TEST_F(FtpDespool, TheIndexKeepsAFileFromBeingFetchedTwiceUntilItGrows) {
  PyFtpServer server(site());
  ASSERT_TRUE(server.up());
  write_file(site() / "c.txt", "v1");
  // One connection kept from start to stop.
  services(server.port(), "FtpTryDelete=0\nFtpActivelyCheck=1\n");
  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  ASSERT_EQ(wait_for_calls(sb_.root(), 1, kFetchWait).size(), 1u) << log();
  // Two more polls: the file is on the server still, and in the index.
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(wait_for_calls(sb_.root(), 1, 0ms).size(), 1u) << log();
  EXPECT_TRUE(fs::exists(site() / "c.txt"));
  write_file(site() / "c.txt", "v1 and more");
  auto calls = wait_for_calls(sb_.root(), 2, kFetchWait);
  ASSERT_EQ(calls.size(), 2u) << log();
  EXPECT_TRUE(calls[0].data == "v1 and more" || calls[1].data == "v1 and more");
  EXPECT_EQ(server.logins(), 1u) << "every poll went over the one connection";
}

TEST_F(FtpDespool, RefusedAndFailedFilesStayOnTheServerAndAreIndexedOnce) {
  PyFtpServer server(site());
  ASSERT_TRUE(server.up());
  write_file(site() / "a.txt", "refused");
  write_file(site() / "r.pdf", "%PDF-1.4 allowed");
  services(server.port(), "Rules=*=deny,.pdf=allow\n");
  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  // The refused file holds up nothing: the allowed one is printed, and the
  // refused one indexed, in whichever order the poll meets them.
  auto calls = wait_for_calls(sb_.root(), 1, kFetchWait);
  ASSERT_EQ(calls.size(), 1u) << log();
  EXPECT_EQ(calls[0].data, "%PDF-1.4 allowed");
  EXPECT_TRUE(eventually([&] { return !index_fields("a.txt").empty(); })) << index();
  const auto fields = index_fields("a.txt");
  ASSERT_EQ(fields.size(), 4u) << index();
  EXPECT_EQ(fields[2], "Failed rules");
  std::this_thread::sleep_for(4500ms);
  EXPECT_TRUE(fs::exists(site() / "a.txt"));
  EXPECT_EQ(count("Processing file a.txt "), 1u) << log();
  EXPECT_FALSE(fs::exists(spool() / "a.txt")) << "the refused copy is removed";
}

TEST_F(FtpDespool, AFailedRunKeepsTheFileOnTheServer) {
  PyFtpServer server(site());
  ASSERT_TRUE(server.up());
  write_file(site() / "job.txt", "to a program that fails");
  services(server.port(), {}, "false");
  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  ASSERT_TRUE(eventually([&] { return index_fields("job.txt").size() == 4; }, kFetchWait)) << log();
  EXPECT_EQ(index_fields("job.txt")[2], "Failed");
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(fs::exists(site() / "job.txt")) << log();
  EXPECT_EQ(read_file(site() / "job.txt"), "to a program that fails");
  EXPECT_NE(log().find("FtpDespool spawn command returned exitcode: 1"), std::string::npos) << log();
  EXPECT_EQ(count("Processing file job.txt "), 1u) << log();
  // Its fetched copy is not kept: the file stays on the site.
  EXPECT_TRUE(job_folders().empty()) << log();
}

// A program that runs longer than 15 s is waited for: its job printed is
// indexed so and deleted on the site, never taken for a failure.
TEST_F(FtpDespool, AProgramThatRunsLongIsWaitedForAndItsJobDeletedOnceItPrinted) {
  PyFtpServer server(site());
  ASSERT_TRUE(server.up());
  write_file(site() / "slow.txt", "a slow job\n");
  const fs::path slow = sb_.root() / "slow.sh";
  write_file(slow, "#!/bin/sh\nsleep 17\nexec \"" + recorder_.string() + "\" \"$1\"\n");
  ::chmod(slow.c_str(), 0755);
  services(server.port(), {}, slow.string() + " %1");
  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  ASSERT_TRUE(eventually([&] { return index_fields("slow.txt").size() == 4; }, kFetchWait + 20000ms)) << log();
  EXPECT_EQ(index_fields("slow.txt")[2].rfind("Printed", 0), 0u) << index();
  EXPECT_EQ(call_data(1, 0ms), std::vector<std::string>{"a slow job\n"});
  EXPECT_TRUE(eventually([&] { return !fs::exists(site() / "slow.txt"); })) << log();
  EXPECT_EQ(log().find("failed"), std::string::npos) << log();
}

// The server that cannot be asked just before a delete has not shown a
// change: the printed file stays there, indexed as printed, and is never
// fetched or printed again.
TEST_F(FtpDespool, AFailedLookBeforeTheDeleteIsTriedAgainAtALaterPoll) {
  const fs::path marker = sb_.root() / "fail-next-list";
  const fs::path script = sb_.root() / "flaky_list.py";
  write_file(script, R"(import logging, os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
MARKER = os.path.join(os.path.dirname(sys.argv[2]), "fail-next-list")
class Handler(FTPHandler):
    def ftp_LIST(self, path):
        # Once the job's program has run, the next listing fails once.
        if os.path.exists(MARKER):
            os.remove(MARKER)
            open(MARKER + ".done", "w").close()
            self.respond("451 Requested action aborted: local error in processing.")
            return
        return super().ftp_LIST(path)
logging.basicConfig(level=logging.INFO)
auth = DummyAuthorizer()
auth.add_anonymous(sys.argv[2], perm="elradfmwMT")
Handler.authorizer = auth
FTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
)");
  PyFtpServer server(site(), PyFtpServer::Script{script});
  ASSERT_TRUE(server.up());
  write_file(site() / "once.txt", "printed once\n");
  const fs::path spawn = sb_.root() / "print-then-fail-list";
  write_file(spawn, "#!/bin/sh\n\"" + recorder_.string() + "\" \"$1\"\ntouch \"" + marker.string() + "\"\n");
  fs::permissions(spawn, fs::perms::owner_all);
  services(server.port(), "FtpInterval=1\nFtpSettle=2\n", spawn.string() + " %1");
  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  ASSERT_TRUE(eventually([&] { return fs::exists(marker.string() + ".done"); }, kFetchWait)) << log();
  // Indexed as printed, it is not fetched again; the delete is tried again
  // at a later poll, where the look succeeds.
  EXPECT_TRUE(eventually([&] { return !fs::exists(site() / "once.txt"); }, kFetchWait)) << log();
  std::this_thread::sleep_for(3000ms);  // polls enough to fetch it again
  EXPECT_EQ(call_data(2, 0ms), std::vector<std::string>{"printed once\n"}) << log();
  EXPECT_EQ(count("could not be looked at again before its delete; it stays on the FTP site"), 1u) << log();
  EXPECT_EQ(count("was printed before and is still on the FTP site; it is deleted now"), 1u) << log();
  const auto fields = index_fields("once.txt");
  ASSERT_EQ(fields.size(), 4u) << index();
  EXPECT_EQ(fields[2], "Printed and deleted") << index();
}

// A pyftpdlib server of the test's own: without MDTM when `mdtm` is
// false (a listing then gives a file's time to the minute only), and, once
// the file `stall` names exists, the next listing is answered only after
// `stall` seconds (the file is removed and STALL.done made first).
fs::path ftp_server_script(const fs::path& dir, bool mdtm, int stall_seconds = 0) {
  const fs::path script = dir / (mdtm ? "server_mdtm.py" : "server_no_mdtm.py");
  write_file(script, std::string(R"(import logging, os, sys, time
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
MARKER = os.path.join(os.path.dirname(sys.argv[2]), "stall")
STALL = )") + std::to_string(stall_seconds) + R"(
class Handler(FTPHandler):
    def ftp_LIST(self, path):
        if STALL and os.path.exists(MARKER):
            os.remove(MARKER)
            open(MARKER + ".done", "w").close()
            time.sleep(STALL)
        return super().ftp_LIST(path)
if not )" + (mdtm ? "True" : "False") + R"(:
    Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k != "MDTM"}
logging.basicConfig(level=logging.INFO)
auth = DummyAuthorizer()
auth.add_anonymous(sys.argv[2], perm="elradfmwMT")
Handler.authorizer = auth
FTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
)");
  return script;
}

// A file uploaded again while the first copy is held, the same size with
// the same time (to the second: its client keeps the file's time), either
// stored over it or renamed onto it, is told apart by its bytes before the
// delete, whether or not the server gives the time to the second (MDTM):
// each version is printed once, and none is deleted unprinted.
class FtpDespoolVersions : public FtpDespool, public ::testing::WithParamInterface<bool> {};

TEST_P(FtpDespoolVersions, AVersionUploadedWhileTheFirstIsHeldIsPrintedNotDeleted) {
  PyFtpServer server(site(), PyFtpServer::Script{ftp_server_script(sb_.root(), GetParam())});
  ASSERT_TRUE(server.up());
  const auto version = [](char c) { return std::string(83000, c); };
  const std::string when = mfmt_time(std::time(nullptr) / 60 * 60 - 55);
  services(server.port(), "FtpSettle=6\n");
  // The two roads a new version takes onto the name.
  struct road {
    const char* name;
    char first, second;
    const char* through;
  };
  const road roads[] = {{"swap.txt", '1', '2', ""}, {"flip.txt", 'A', 'B', "flip.part"}};
  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  for (const road& r : roads) EXPECT_NE(upload(server.port(), r.name, version(r.first), when).find("226"), std::string::npos);
  // Fetched and held: the second versions arrive whole meanwhile, listed
  // as the first.
  ASSERT_TRUE(eventually([&] { return fetched_whole({{"swap.txt", 83000}, {"flip.txt", 83000}}); }, kFetchWait)) << log();
  for (const road& r : roads)
    EXPECT_NE(upload(server.port(), r.name, version(r.second), when, r.through).find("226"), std::string::npos);
  EXPECT_EQ(printed_versions(4), "12AB") << log();
  EXPECT_TRUE(eventually([&] { return !fs::exists(site() / "swap.txt") && !fs::exists(site() / "flip.txt"); })) << log();
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(wait_for_calls(sb_.root(), 5, 0ms).size(), 4u) << "each version once";
  EXPECT_EQ(count("changed since it was fetched; it stays on the FTP site"), 2u) << log();
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpDespoolVersions, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "WithMdtm" : "WithoutMdtm"; });

// A run killed after its job was printed and indexed, before the delete:
// the next run deletes the file (still the one printed) without printing it
// again; with the time to the second and without it.
class FtpDespoolKilled : public FtpDespool, public ::testing::WithParamInterface<bool> {};

TEST_P(FtpDespoolKilled, AfterThePrintTheNextRunDeletesTheFile) {
  const bool mdtm = GetParam();
  PyFtpServer server(site(), PyFtpServer::Script{ftp_server_script(sb_.root(), mdtm, 6)});
  ASSERT_TRUE(server.up());
  write_file(site() / "kept.txt", std::string(5000, 'k'));
  // The job's program marks the next listing (the look before the delete)
  // to stall: the run is killed in it.
  const fs::path spawn = sb_.root() / "print-then-stall";
  write_file(spawn, "#!/bin/sh\n\"" + recorder_.string() + "\" \"$1\"\ntouch \"" + (sb_.root() / "stall").string() + "\"\n");
  fs::permissions(spawn, fs::perms::owner_all);
  services(server.port(), "FtpInterval=1\nFtpSettle=2\n", spawn.string() + " %1");
  ASSERT_NO_FATAL_FAILURE(kill_despooler_once([&] { return fs::exists(sb_.root() / "stall.done"); }));
  ASSERT_TRUE(fs::exists(site() / "kept.txt"));
  auto fields = index_fields("kept.txt");
  ASSERT_EQ(fields.size(), 4u) << index();
  EXPECT_EQ(fields[2], "Printed") << index();
  std::this_thread::sleep_for(6000ms);  // the server answers again

  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  EXPECT_TRUE(eventually([&] { return !fs::exists(site() / "kept.txt"); }, kFetchWait)) << log();
  EXPECT_EQ(count("was printed before and is still on the FTP site; it is deleted now"), 1u) << log();
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(call_data(2, 0ms), std::vector<std::string>{std::string(5000, 'k')}) << "printed once";
  fields = index_fields("kept.txt");
  ASSERT_EQ(fields.size(), 4u) << index();
  EXPECT_EQ(fields[2], "Printed and deleted") << index();
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpDespoolKilled, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithMdtm" : "WithoutMdtm"); });

// A name with a control character is no plain file name: skipped, and left
// on the server.  ".." inside a name climbs nowhere without a "/": "x..y"
// is printed as any other file.
TEST_F(FtpDespool, NamesThatAreNotPlainFileNamesAreSkipped) {
  PyFtpServer server(site());
  ASSERT_TRUE(server.up());
  write_file(site() / "bad\tname.txt", "never fetched");
  write_file(site() / "x..y", "fetched too");
  write_file(site() / "good.txt", "fetched");
  services(server.port());
  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  auto calls = wait_for_calls(sb_.root(), 2, kFetchWait);
  ASSERT_EQ(calls.size(), 2u) << log();
  std::vector<std::string> data{calls[0].data, calls[1].data};
  std::sort(data.begin(), data.end());
  EXPECT_EQ(data, (std::vector<std::string>{"fetched", "fetched too"})) << log();
  EXPECT_NE(log().find("skipped the file name bad"), std::string::npos) << log();
  EXPECT_TRUE(fs::exists(site() / "bad\tname.txt"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(site() / "x..y"); })) << "printed and deleted" << log();
  EXPECT_EQ(WEXITSTATUS(feeder.stop()), 0);
}

// An upload the server shows empty, and one that pauses, are left until
// they have held still, not empty, for the settle time: each is printed
// once, whole, and deleted only then.
TEST_F(FtpDespool, StalledAndPausedUploadsArePrintedWholeOnce) {
  PyFtpServer server(site());
  ASSERT_TRUE(server.up());
  write_file(site() / "stalled.txt", "");
  write_file(site() / "paused.txt", "first half\n");
  services(server.port(), "FtpInterval=1\nFtpSettle=5\n");
  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  // Several polls see both unchanged: neither is taken yet.
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(wait_for_calls(sb_.root(), 1, 0ms).empty()) << log();
  EXPECT_TRUE(fs::exists(site() / "stalled.txt"));
  EXPECT_EQ(read_file(site() / "paused.txt"), "first half\n");
  write_file(site() / "stalled.txt", "now whole\n");
  write_file(site() / "paused.txt", "first half\nsecond half\n");
  auto calls = wait_for_calls(sb_.root(), 2, kFetchWait);
  ASSERT_EQ(calls.size(), 2u) << log();
  std::vector<std::string> data{calls[0].data, calls[1].data};
  std::sort(data.begin(), data.end());
  EXPECT_EQ(data, (std::vector<std::string>{"first half\nsecond half\n", "now whole\n"}));
  EXPECT_TRUE(eventually([&] { return !fs::exists(site() / "stalled.txt") && !fs::exists(site() / "paused.txt"); })) << log();
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(wait_for_calls(sb_.root(), 3, 0ms).size(), 2u) << "each once";
}

// A client's own upload (STOR) that pauses longer than the settle time:
// the copy fetched during the pause is not printed, the file is not deleted
// under the upload, and the whole file is printed once after it ends.
TEST_F(FtpDespool, AnUploadPausedPastTheSettleTimeIsPrintedWholeOnce) {
  PyFtpServer server(site());
  ASSERT_TRUE(server.up());
  std::string first, second;
  for (int i = 1; i <= 5000; ++i) first += "line " + std::to_string(i) + "\n";
  for (int i = 5001; i <= 10000; ++i) second += "line " + std::to_string(i) + "\n";
  write_file(sb_.root() / "first", first);
  write_file(sb_.root() / "second", second);
  // The upload pauses 7.5 s after its first half: past the settle time
  // (4 s), short of twice it.
  const fs::path upload = sb_.root() / "upload.py";
  write_file(upload,
             "import ftplib, sys, time\n"
             "f = ftplib.FTP()\nf.connect('127.0.0.1', int(sys.argv[1]), timeout=60)\nf.login()\n"
             "c = f.transfercmd('STOR paused.txt')\n"
             "c.sendall(open(sys.argv[2], 'rb').read())\ntime.sleep(7.5)\n"
             "c.sendall(open(sys.argv[3], 'rb').read())\nc.close()\nprint(f.voidresp())\n");
  services(server.port(), "FtpInterval=1\nFtpSettle=4\n");
  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  ASSERT_TRUE(eventually([&] { return log().find("Despool watch list:") != std::string::npos; })) << log();
  ProcessOptions o;
  o.timeout_ms = 60000;
  const ProcessResult up = run_process({"/usr/bin/python3", upload.string(), std::to_string(server.port()),
                                        (sb_.root() / "first").string(), (sb_.root() / "second").string()},
                                       o);
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_NE(up.out.find("226"), std::string::npos) << up.out;
  auto calls = wait_for_calls(sb_.root(), 1, kFetchWait);
  ASSERT_EQ(calls.size(), 1u) << log();
  EXPECT_EQ(calls[0].data.size(), first.size() + second.size()) << log();
  EXPECT_TRUE(calls[0].data == first + second);
  EXPECT_TRUE(eventually([&] { return !fs::exists(site() / "paused.txt"); })) << log();
  // Fetched during the pause (as a loaded machine's polls allow), the copy
  // was dropped once the upload went on.
  if (count("Processing file paused.txt") > 1) {
    EXPECT_EQ(count("paused.txt changed after it was fetched"), 1u) << log();
  }
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(wait_for_calls(sb_.root(), 2, 0ms).size(), 1u) << "once";
  // Nothing of the job is left in the work folder.
}

// A folder on the site is no job and holds up no file after it; a file
// that changed after it was fetched (its upload went on) is not deleted.
TEST_F(FtpDespool, FoldersAreSkippedAndAChangedFileStaysOnTheSite) {
  PyFtpServer server(site());
  ASSERT_TRUE(server.up());
  for (const char* folder : {"a_folder", "m_folder", "z_folder"}) {
    fs::create_directories(site() / folder);
    write_file(site() / folder / "inner.txt", "not a job of this folder");
  }
  write_file(site() / "b.txt", "after the folders\n");
  write_file(site() / "c.txt", "v1\n");
  // The program prints, and meanwhile the upload of c.txt goes on.
  const fs::path grow = sb_.root() / "grow.sh";
  write_file(grow, "#!/bin/sh\n\"" + recorder_.string() + "\" \"$1\"\ncase \"$1\" in */c.txt) printf 'more\\n' >> \"" +
                       (site() / "c.txt").string() + "\";; esac\n");
  ::chmod(grow.c_str(), 0755);
  services(server.port(), {}, grow.string() + " %1");
  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  const auto calls = wait_for_calls(sb_.root(), 2, kFetchWait);
  ASSERT_GE(calls.size(), 2u) << log();
  std::vector<std::string> data;
  for (const auto& c : calls) data.push_back(c.data);
  EXPECT_NE(std::find(data.begin(), data.end(), "after the folders\n"), data.end()) << log();
  EXPECT_NE(std::find(data.begin(), data.end(), "v1\n"), data.end()) << log();
  EXPECT_TRUE(eventually([&] { return !fs::exists(site() / "b.txt"); })) << log();
  // The program records its call before it adds to c.txt: the verdict on
  // c.txt comes after both.
  EXPECT_TRUE(eventually([&] {
    return log().find("FtpDespool: c.txt changed since it was fetched; it stays on the FTP site") != std::string::npos;
  })) << log();
  EXPECT_TRUE(fs::exists(site() / "c.txt")) << log();
  EXPECT_EQ(read_file(site() / "c.txt").rfind("v1\nmore\n", 0), 0u);
  EXPECT_EQ(count("skipped the folder a_folder"), 1u) << log();
  EXPECT_TRUE(fs::exists(site() / "a_folder" / "inner.txt"));
}

// A file uploaded again under its name with the same size within the
// minute lists as before: while the first is held after its fetch, and just
// after the first was deleted.  Each version is printed once, and none is
// deleted unprinted.
TEST_F(FtpDespool, AFileUploadedAgainWithTheSameSizeWithinTheMinuteIsPrintedOnceForEachVersion) {
  PyFtpServer server(site());
  ASSERT_TRUE(server.up());
  const auto version = [](char c) { return std::string(83000, c); };
  // Every upload at a time of one minute past, a different second each:
  // what the listing shows is the same line for all.
  const std::time_t minute = std::time(nullptr) / 60 * 60 - 60;
  // Held 6 s after the fetch, long enough to upload the second version
  // meanwhile on a loaded machine.
  services(server.port(), "FtpSettle=6\n");
  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  EXPECT_NE(upload(server.port(), "swap.txt", version('1'), mfmt_time(minute + 5)).find("226"), std::string::npos);
  EXPECT_NE(upload(server.port(), "same.txt", version('A'), mfmt_time(minute + 5)).find("226"), std::string::npos);

  // swap.txt: a second version arrives whole (stored under another name,
  // renamed onto it) while the first is held.
  ASSERT_TRUE(eventually([&] { return fetched_whole({{"swap.txt", 83000}}); }, kFetchWait)) << log();
  EXPECT_NE(upload(server.port(), "swap.txt", version('2'), mfmt_time(minute + 35), "swap.part").find("226"),
            std::string::npos);

  // same.txt: a second version once the first was printed and deleted.
  ASSERT_TRUE(eventually([&] { return !fs::exists(site() / "same.txt"); }, kFetchWait)) << log();
  EXPECT_NE(upload(server.port(), "same.txt", version('B'), mfmt_time(minute + 40)).find("226"), std::string::npos);

  EXPECT_EQ(printed_versions(4), "12AB") << log();
  EXPECT_TRUE(eventually([&] { return !fs::exists(site() / "swap.txt") && !fs::exists(site() / "same.txt"); })) << log();
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(wait_for_calls(sb_.root(), 5, 0ms).size(), 4u) << "each version once";
}

// Copies fetched and not yet handed on when the program was killed are
// removed at its next start; the files, still on the server, are fetched
// again and printed once.
TEST_F(FtpDespool, FetchedCopiesLeftByAKilledRunAreRemovedAtTheNextStart) {
  PyFtpServer server(site());
  ASSERT_TRUE(server.up());
  const std::map<std::string, size_t> files{{"k1.txt", 20000}, {"k2.txt", 30000}, {"k3.txt", 40000}};
  for (const auto& [name, size] : files) write_file(site() / name, std::string(size, name[1]));
  services(server.port(), "FtpInterval=1\nFtpSettle=5\n");
  ASSERT_NO_FATAL_FAILURE(kill_despooler_once([&] { return fetched_whole(files); }));
  ASSERT_TRUE(wait_for_calls(sb_.root(), 1, 0ms).empty()) << "killed while the copies were held";
  ASSERT_EQ(job_folders().size(), files.size());
  for (const auto& [name, size] : files) EXPECT_TRUE(fs::exists(site() / name));

  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  EXPECT_TRUE(eventually([&] { return count("removed the fetched copy left in") == files.size(); })) << log();
  const auto data = call_data(3, 2 * kFetchWait);
  EXPECT_EQ(data, (std::vector<std::string>{std::string(20000, '1'), std::string(30000, '2'), std::string(40000, '3')}))
      << log();
  EXPECT_TRUE(eventually([&] { return fs::is_empty(site()); })) << log();
  int status = 0;
  EXPECT_TRUE(feeder.stop_within(30000, status));
  EXPECT_TRUE(unhanded_folders().empty()) << "none left";
  EXPECT_EQ(job_folders().size(), files.size()) << "the files handed on stay the program's";
}

// A despooler killed while the program it handed a file to still runs
// leaves that job's folder (the client's whole file) marked as its own: the
// next start removes it, and the file, never printed to the end, is fetched
// again and printed once.
TEST_F(FtpDespool, AJobFolderLeftByAKilledRunIsRemovedAtTheNextStart) {
  PyFtpServer server(site());
  ASSERT_TRUE(server.up());
  write_file(site() / "held.txt", std::string(20000, 'h'));
  // The first call hangs (the program still at work when the despooler is
  // killed); a later one takes its file and ends.
  const fs::path hang = sb_.root() / "hang.sh";
  const std::string first = (sb_.root() / "first").string(), printed = (sb_.root() / "printed").string();
  write_file(hang, "#!/bin/sh\nif [ -e \"" + first + "\" ]; then cat \"$1\" > \"" + printed +
                       "\"; rm -f \"$1\"; exit 0; fi\necho $$ > \"" + first + "\"\nexec sleep 60\n");
  ::chmod(hang.c_str(), 0755);
  services(server.port(), "FtpInterval=1\nFtpSettle=0\n", hang.string() + " %1");
  ASSERT_NO_FATAL_FAILURE(kill_despooler_once([&] { return fs::exists(sb_.root() / "first"); }));
  ASSERT_TRUE(eventually([&] { return !read_file(sb_.root() / "first").empty(); }));
  ::kill(std::stoi(read_file(sb_.root() / "first")), SIGKILL);
  ASSERT_EQ(job_folders().size(), 1u) << "the killed run's job folder";
  EXPECT_TRUE(fs::exists(site() / "held.txt"));

  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  EXPECT_TRUE(eventually([&] { return count("removed the job folder") == 1; }, kFetchWait)) << log();
  EXPECT_TRUE(eventually([&] { return read_file(sb_.root() / "printed") == std::string(20000, 'h'); }, kFetchWait))
      << "printed whole once it is fetched again\n" << log();
  EXPECT_TRUE(eventually([&] { return fs::is_empty(site()); }, kFetchWait)) << log();
  int status = 0;
  EXPECT_TRUE(feeder.stop_within(30000, status));
  EXPECT_TRUE(job_folders().empty()) << "nothing left";
}

// SIGTERM while 50 fetched files wait to be handed on: the program ends
// after the job in hand; every file not printed is still on the server, and
// no copy is left behind.
TEST_F(FtpDespool, AStopWithFiftyFetchedFilesWaitingEndsAfterTheJobInHand) {
  PyFtpServer server(site());
  ASSERT_TRUE(server.up());
  std::map<std::string, size_t> files;
  for (int i = 0; i < 50; ++i) {
    const std::string name = "f" + std::to_string(100 + i) + ".txt";
    write_file(site() / name, name + "\n");
    files[name] = name.size() + 1;
  }
  // Each job takes a second.
  const fs::path slow = sb_.root() / "slow.sh";
  write_file(slow, "#!/bin/sh\n\"" + recorder_.string() + "\" \"$1\"\nsleep 1\n");
  ::chmod(slow.c_str(), 0755);
  services(server.port(), "FtpInterval=1\nFtpSettle=3\n", slow.string() + " %1");
  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  ASSERT_TRUE(eventually([&] { return fetched_whole(files); }, kFetchWait)) << log();
  ASSERT_EQ(wait_for_calls(sb_.root(), 1, kFetchWait).size(), 1u) << log();
  int status = 0;
  ASSERT_TRUE(feeder.stop_within(30000, status)) << "still handing on files 30 s after SIGTERM";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto calls = wait_for_calls(sb_.root(), 50, 0ms);
  EXPECT_LT(calls.size(), 50u);
  std::set<std::string> printed;
  for (const auto& c : calls) printed.insert(c.data);
  for (const auto& [name, size] : files) {
    if (!printed.count(name + "\n")) {
      EXPECT_TRUE(fs::exists(site() / name)) << name << " was deleted unprinted";
    }
  }
  EXPECT_TRUE(unhanded_folders().empty()) << "the copies not handed on are removed at the stop";
}

TEST_F(FtpDespool, DataToFileKeepsTheFilesAndStartsNothing) {
  PyFtpServer server(site(), "printer", "s3cret");
  ASSERT_TRUE(server.up());
  write_file(site() / "keep.bin", std::string("\x00\x01\x02\xff binary", 11));
  // Kept under a visible name that is none of the engine's.
  write_file(site() / ".forward", "|/bin/touch planted\n");
  write_file(site() / "Ftp1.idx", "planted|x|Printed|line\n");
  // Active mode: the server connects back for each transfer.
  services(server.port(), "DataToFile=1\nFtpPassive=0\nFtpUser=printer\nFtpPassword=" + hex_of_scrambled("s3cret") + "\n");
  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  ASSERT_TRUE(eventually([&] { return index_fields("keep.bin").size() == 4; }, kFetchWait)) << log();
  EXPECT_EQ(read_file(spool() / "keep.bin"), std::string("\x00\x01\x02\xff binary", 11));
  EXPECT_TRUE(eventually([&] { return !fs::exists(site() / "keep.bin"); })) << log();
  EXPECT_TRUE(eventually([&] { return index_fields("keep.bin").at(2) == "Printed and deleted"; })) << index();
  EXPECT_TRUE(wait_for_calls(sb_.root(), 1, 0ms).empty());
  EXPECT_EQ(log().find("s3cret"), std::string::npos) << "the password is never logged";
  ASSERT_TRUE(eventually([&] { return fs::exists(spool() / "_.forward_") && fs::exists(spool() / "_Ftp1.idx_"); }, kFetchWait))
      << log();
  EXPECT_EQ(read_file(spool() / "_.forward_"), "|/bin/touch planted\n");
  EXPECT_FALSE(fs::exists(spool() / ".forward"));
  EXPECT_FALSE(fs::exists(spool() / "Ftp1.idx"));
}

TEST_F(FtpDespool, CaptureKeepsExactlyTheNextFile) {
  PyFtpServer server(site());
  ASSERT_TRUE(server.up());
  services(server.port());
  SandboxProcess feeder(sb_, {ztftpdespool_exe().string(), "-service=Ftp1"});
  ASSERT_TRUE(eventually([&] { return log().find("Despool watch list:") != std::string::npos; })) << log();
  feeder.signal(SIGUSR1);  // as the window's "Capture to file" box
  write_file(site() / "x.txt", "kept");
  // Held for a second settle time after the fetch, as every file is.
  ASSERT_TRUE(eventually([&] { return log().find("Capture to file complete, file is " + (spool() / "x.txt").string()) != std::string::npos; },
                         kFetchWait))
      << log();
  EXPECT_EQ(read_file(spool() / "x.txt"), "kept");
  write_file(site() / "y.txt", "handed on");
  const auto calls = wait_for_calls(sb_.root(), 1, kFetchWait);
  ASSERT_EQ(calls.size(), 1u) << log();
  EXPECT_EQ(calls[0].data, "handed on");
}

TEST_F(FtpDespool, NoServerEndsWithExitCode14) {
  const int port = reserved_port();
  services(port, "FtpInterval=1\n");
  ProcessOptions o = sb_.options();
  o.timeout_ms = 30000;
  const ProcessResult r = run_process({ztftpdespool_exe().string(), "-service=Ftp1"}, o);
  EXPECT_EQ(r.exit_code, 14) << r.err;
  EXPECT_NE(r.err.find("Could not connect to the FTP site 127.0.0.1, will retry in 1 seconds"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Could not connect to the FTP site 127.0.0.1, could not start FtpDespool service"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Could not log into FTP site. Check server, user name, password and that you have Internet access."),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tessara::test
