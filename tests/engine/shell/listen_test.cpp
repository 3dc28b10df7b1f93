// Listen mode, the socket hand-over and despool mode through the real
// engine, with clients on the loopback address only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "engine/shell/despool_rtns.h"
#include "engine/shell/listen_rtns.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/variables.h"
#include "tests/engine/shell/listen_support.h"
#include "tests/engine/shell/startup_sandbox.h"

extern char** environ;

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

TEST(Listen, EachConnectionIsOneJobUnderItsOwnName) {
  EngineSandbox sb;
  int port = reserved_port();
  Listener l(sb, {"-q", "-listen", "-port=" + std::to_string(port), "-vlevel=raw", "-f./net.prn"});
  ASSERT_TRUE(send_job(port, "first job\x1b" "E"));
  ASSERT_TRUE(wait_for_files({sb.work() / "net.prn"}));
  ASSERT_TRUE(send_job(port, "second job"));
  ASSERT_TRUE(wait_for_files({sb.work() / "net0001.prn"})) << read_file(sb.work() / "stderr.txt");
  EXPECT_EQ(read_file(sb.work() / "net.prn"), "first job\x1b" "E");
  EXPECT_EQ(read_file(sb.work() / "net0001.prn"), "second job");
}

TEST(Listen, FiftyClientsAtOnceAreAllPrinted) {
  EngineSandbox sb;
  int port = reserved_port();
  Listener l(sb, {"-q", "-listen", "-port=" + std::to_string(port), "-vlevel=raw", "-f./net.prn"});
  std::vector<std::thread> clients;
  std::atomic<int> sent{0};
  for (int i = 0; i < 50; ++i)
    clients.emplace_back([&, i] { sent += send_job(port, "job " + std::to_string(i) + "\n" + std::string(5000, 'x')) ? 1 : 0; });
  for (auto& t : clients) t.join();
  ASSERT_EQ(sent.load(), 50);
  std::set<std::string> got;
  // Up to a minute: each job prints in its own process, slow on a loaded or sanitized build.
  for (int round = 0; round < 1200 && got.size() < 50; ++round) {
    got.clear();
    for (const auto& e : fs::directory_iterator(sb.work()))
      if (e.path().extension() == ".prn") {
        std::string text = read_file(e.path());
        if (text.size() == 5000 + text.find('\n') + 1) got.insert(text.substr(0, text.find('\n')));
      }
    if (got.size() < 50) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got.size(), 50u);
}

TEST(Listen, PortInUseEndsWithCode13) {
  EngineSandbox sb;
  int port = reserved_port();
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  auto r = sb.run({"-listen", "-port=" + std::to_string(port), "-vlevel=raw", "-f./net.prn"});
  ::close(holder);
  EXPECT_EQ(r.exit_code, 13);
  EXPECT_NE(r.err.find("Listen failed for port " + std::to_string(port) + ", check to see if port is already in use"),
            std::string::npos)
      << r.err;
}

TEST(Listen, DenyRuleDropsTheClient) {
  EngineSandbox sb;
  sb.write_services("[General]\nfeed=\n[feed]\nType=0\nRules=u127.*=deny\n");
  int port = reserved_port();
  Listener l(sb, {"-service=feed", "-listen", "-port=" + std::to_string(port), "-vlevel=raw", "-f./net.prn"});
  ASSERT_TRUE(send_job(port, "refused"));
  std::string err;
  for (int i = 0; i < 200 && err.find("Host access denied by Rules") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    err = read_file(sb.work() / "stderr.txt");
  }
  EXPECT_NE(err.find("Host access denied by Rules"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(sb.work() / "net.prn"));
}

TEST(Listen, ANamedAddressIsListenedOnInsteadOfLoopback) {
  EngineSandbox sb;
  sb.write_services("[General]\nfeed=\n[feed]\nType=0\nListenAddress=::1\n");
  int port = reserved_port();
  Listener l(sb, {"-service=feed", "-listen", "-port=" + std::to_string(port), "-vlevel=raw", "-f./net.prn"});
  int fd = -1;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "six", 3, MSG_NOSIGNAL), 3);
  ::close(fd);
  ASSERT_TRUE(wait_for_files({sb.work() / "net.prn"})) << read_file(sb.work() / "stderr.txt");
  EXPECT_EQ(read_file(sb.work() / "net.prn"), "six");
}

TEST(Listen, SnmpAnswersAsAPrinterAndWalksComplete) {
  EngineSandbox sb;
  const std::string snmp = std::to_string(reserved_port(SOCK_DGRAM));
  sb.write_services("[General]\nfeed=\n[feed]\nType=0\nSnmpPort=" + snmp + "\n");
  int port = reserved_port();
  Listener l(sb, {"-service=feed", "-listen", "-port=" + std::to_string(port), "-vlevel=raw", "-f./net.prn"});
  // snmpget's own retries (5, a second apart) wait for the engine to start.
  const std::string agent = "127.0.0.1:" + snmp;
  for (const char* version : {"-v1", "-v2c"}) {
    SCOPED_TRACE(version);
    auto get = run_process({"snmpget", version, "-c", "public", "-On", agent, "1.3.6.1.2.1.1.1.0"});
    EXPECT_EQ(get.exit_code, 0) << get.err;
    EXPECT_EQ(get.out, ".1.3.6.1.2.1.1.1.0 = STRING: \"Tessara Listener\"\n");
    // snmpwalk itself fails a walk whose identifiers do not increase; v2c
    // walks by GETBULK.
    auto walk = run_process({"snmpwalk", version, "-c", "public", "-On", agent, "1.3.6.1"});
    EXPECT_EQ(walk.exit_code, 0) << walk.err;
    auto lines = text_lines(walk.out);
    ASSERT_GE(lines.size(), 10u) << walk.out;
    EXPECT_EQ(lines[5], ".1.3.6.1.2.1.43.5.1.1.1.1 = INTEGER: 1235");
    EXPECT_EQ(lines[9], ".1.3.6.1.4.1.11.4.3.5.7.0 = INTEGER: 1");
  }
  std::string log = wait_for_text(sb.work() / "stderr.txt", "SNMP response: Tessara Listener");
  EXPECT_NE(log.find("SNMP request from 127.0.0.1: GET 1.3.6.1.2.1.1.1.0"), std::string::npos) << log;
}

// A flood of datagrams gives a bounded number of short log lines.
TEST(Listen, SnmpLoggingIsBounded) {
  EngineSandbox sb;
  const int snmp = reserved_port(SOCK_DGRAM);
  sb.write_services("[General]\nfeed=\n[feed]\nType=0\nSnmpPort=" + std::to_string(snmp) + "\n");
  const fs::path log = sb / "snmp.log";
  int port = reserved_port();
  Listener l(sb, {"-service=feed", "-q", "-debug", "-LOG=" + log.string(), "-listen", "-port=" + std::to_string(port), "-vlevel=raw",
                  "-f./net.prn"});
  ASSERT_TRUE(send_job(port, "up\n"));  // the agent is up once the listener takes jobs
  ASSERT_TRUE(wait_for_files({sb.work() / "net.prn"}, 60));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(snmp));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string junk(4000, '\x30');
  for (int i = 0; i < 500; ++i)
    ::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
  std::this_thread::sleep_for(2s);
  const std::string text = read_file(log);
  std::size_t lines = 0;
  for (const auto& line : text_lines(text))
    if (line.find("SNMP") != std::string::npos) {
      ++lines;
      EXPECT_LT(line.size(), 2000u);
    }
  EXPECT_GT(lines, 0u);
  EXPECT_LE(lines, 61u);
}

TEST(ListenSpawn, AFeederHandsEachConnectionOn) {
  struct Case {
    const char* what;
    const char* rules;
    bool data_to_file;
    const char* spawn;
    const char* result;  // the file that must hold the job
  } cases[] = {
      {"the socket itself to a started engine", "", false, "", "got.prn"},
      {"a work file to a started engine", "u*=allow", false, "", "got.prn"},
      {"the capture file only", "", true, "", "ztlistenfile"},
      {"a work file to the service's program", "", false, "/bin/cp %1 copied.prn", "copied.prn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSandbox sb;
    sb.enter();
    shell::CurrentService = {};
    shell::CurrentService.Rules = c.rules;
    shell::CurrentService.DataToFile = c.data_to_file;
    shell::CurrentService.Spawn = c.spawn;
    shell::CurrentService.WorkDirectory = sb.work().string();
    shell::PrintToNames = c.data_to_file ? "" : "./got.prn";
    shell::ProgramDefaults.externals.paramstessara = "/minimize /vlevel=raw";
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::string payload = std::string("job for ") + c.what + "\n";
    ASSERT_EQ(::write(pair[0], payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    ::shutdown(pair[0], SHUT_WR);
    EXPECT_TRUE(shell::ListenSpawnJob(pair[1], tessara_exe().string()));
    ::close(pair[0]);
    EXPECT_EQ(read_file(sb.work() / c.result), payload);
    // Nothing is left behind but the result (the engine deleted its work file).
    const auto files = std::distance(fs::directory_iterator(sb.work()), fs::directory_iterator());
    EXPECT_EQ(files, c.spawn[0] ? 2 : 1);  // the service's program keeps its input
  }
  shell::CurrentService = {};
  shell::PrintToNames.clear();
  shell::ProgramDefaults.externals.paramstessara = "/minimize ";
}

TEST(ListenSpawn, TheEngineCommandCarriesTheServiceAndSettings) {
  shell::CurrentService = {};
  shell::CurrentService.Profile = "my profile";
  shell::CurrentService.Printer = "Office Laser";
  shell::PrintToNames = "./a.prn\n./b.prn";
  shell::ProgramDefaults.externals.paramstessara = "/minimize /q \"/vdocname=ZTS\"";
  auto argv = shell::ListenEngineCommand("/opt/tessara", "/tmp/work file", 7);
  EXPECT_EQ(argv, (std::vector<std::string>{"/opt/tessara", "/minimize", "/vdocname=Listen Svc", "/tmp/work file", "/d",
                                            "/outside", "/q", "/f./a.prn,./b.prn", "/profile=my profile", "/pOffice Laser"}));
  argv = shell::ListenEngineCommand("/opt/tessara", "", 7);
  EXPECT_EQ(argv[3], "/socket=7");
  shell::CurrentService = {};
  shell::PrintToNames.clear();
  shell::ProgramDefaults.externals.paramstessara = "/minimize ";
}

TEST(Listen, HostRulesLastMatchWins) {
  using shell::CheckHostRules;
  EXPECT_TRUE(CheckHostRules("u10.1.2.3", ""));
  EXPECT_TRUE(CheckHostRules("u10.1.2.3", "u10.*=allow"));
  EXPECT_FALSE(CheckHostRules("u192.168.0.5", "u10.*=allow"));
  EXPECT_FALSE(CheckHostRules("u10.1.2.3", "u10.*=allow *=deny"));
  EXPECT_TRUE(CheckHostRules("uPRINTHOST", "*=deny,uprinthost=allow"));
  EXPECT_FALSE(CheckHostRules("direct", "u10.*=allow"));
}

// A client is an IPv4 address, or an IPv6 /64 (an IPv4-mapped address is
// its IPv4 address).
TEST(Listen, ClientsAreAnIpv4AddressOrAnIpv6Slash64) {
  const struct {
    const char* peer;
    const char* client;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::5", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::ClientOf(c.peer), c.client) << c.peer;
}

// Every receiver taken and clients that hold no slow connection waiting,
// for a receiver or for a place: as many held connections give way, judged
// by their pace once read (a whole second of waiting for their clients):
// the slowest over their last second first, then the one whose client
// holds the most, then the longest held.  One not yet read, one at an
// ordinary pace, or any when the waiting client holds slow ones, never
// gives way.  Addresses of one IPv6 /64 are one client.
TEST(Listen, WithEveryReceiverTakenTheSlowestReadGivesWayToAClientHoldingNone) {
  using shell::receiver_share;
  using outcome = receiver_share::turn::outcome;
  using namespace std::chrono;
  // What a holder has received by when (seconds spent waiting for it).
  struct note {
    double waited;
    long long bytes;
  };
  const std::vector<note> idle = {{2, 0}};
  const std::vector<note> dribbling = {{2, 600}};
  const std::vector<note> normal_pace = {{2, 200 * 1024}};
  const struct {
    const char* name;
    std::vector<std::pair<const char*, std::vector<note>>> holders;  // in the order they took their receivers
    std::vector<const char*> waiters;
    std::set<std::size_t> cut;  // the holders that give way
    std::vector<const char*> for_a_place = {};  // clients waiting for a place
  } cases[] = {
      {"idle: the most of two", {{"10.0.0.1", idle}, {"10.0.0.2", idle}, {"10.0.0.1", idle}}, {"10.0.0.3"}, {0}},
      {"idle, one each: the longest-held", {{"10.0.0.1", idle}, {"10.0.0.2", idle}, {"10.0.0.4", idle}}, {"10.0.0.3"}, {0}},
      {"a /64 is one client", {{"10.0.0.1", idle}, {"2001:db8::1", idle}, {"2001:db8::2", idle}}, {"10.0.0.3"}, {1}},
      {"a waiter whose client holds one", {{"10.0.0.1", idle}, {"10.0.0.2", idle}, {"10.0.0.2", idle}}, {"10.0.0.1"}, {}},
      {"a waiter of a /64 that holds some", {{"2001:db8::1", idle}, {"2001:db8::2", idle}, {"10.0.0.1", idle}},
       {"2001:db8::3"}, {}},
      {"none read yet", {{"10.0.0.1", {{0.5, 0}}}, {"10.0.0.2", {{0.9, 10}}}}, {"10.0.0.3"}, {}},
      {"the slowest, not the longest held",
       {{"10.0.0.1", normal_pace}, {"10.0.0.2", dribbling}, {"10.0.0.4", {{2, 300}}}},
       {"10.0.0.3"},
       {2}},
      {"a burst counts for one second",
       {{"10.0.0.1", {{0.01, 256 * 1024}, {2.5, 256 * 1024 + 150}}}, {"10.0.0.2", {{2.5, 250 * 1024}}}},
       {"10.0.0.3"},
       {0}},
      {"a waiter whose client holds one at a normal pace",
       {{"10.0.0.1", normal_pace}, {"10.0.0.2", dribbling}},
       {"10.0.0.1"},
       {1}},
      {"a client waiting for a place",
       {{"10.0.0.1", normal_pace}, {"10.0.0.2", dribbling}, {"10.0.0.4", idle}},
       {},
       {2},
       {"10.0.0.3"}},
      {"more waiting than slow holders: never one at a normal pace",
       {{"10.0.0.1", normal_pace}, {"10.0.0.2", dribbling}, {"10.0.0.4", idle}},
       {"10.0.0.3", "10.0.0.5", "10.0.0.6"},
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_share share(static_cast<int>(c.holders.size()));
    std::vector<std::unique_ptr<receiver_share::turn>> held;
    for (const auto& [peer, notes] : c.holders) {
      held.push_back(std::make_unique<receiver_share::turn>(share, peer));
      ASSERT_TRUE(held.back()->take(milliseconds(1000)));
      std::this_thread::sleep_for(milliseconds(2));
    }
    auto pass = [&](std::size_t i) {
      const note& last = c.holders[i].second.back();
      return held[i]->pass(milliseconds(50), last.bytes, duration_cast<steady_clock::duration>(duration<double>(last.waited)));
    };
    // Their receipts so far, while nobody waits.
    for (std::size_t i = 0; i < held.size(); ++i)
      for (const note& n : c.holders[i].second)
        ASSERT_EQ(held[i]->pass(milliseconds(50), n.bytes, duration_cast<steady_clock::duration>(duration<double>(n.waited))),
                  outcome::kept);
    std::atomic<std::size_t> got{0}, settled{0};
    std::atomic<bool> looked{false};
    std::vector<std::thread> waiting;
    for (const char* peer : c.waiters)
      waiting.emplace_back([&, peer] {
        receiver_share::turn t(share, peer);
        if (t.take(milliseconds(1000))) ++got;
        ++settled;
        // A receiver got is held until every waiter is done waiting.
        while (!looked) std::this_thread::sleep_for(milliseconds(10));
      });
    for (const char* client : c.for_a_place) share.wait_for_place(client, true);
    std::this_thread::sleep_for(milliseconds(100));
    // Each holder looks now and then, as a receipt does between reads.
    std::set<std::size_t> cut;
    for (int round = 0; round < 10; ++round) {
      for (std::size_t i = 0; i < held.size(); ++i)
        if (!cut.count(i) && pass(i) == outcome::cut) cut.insert(i);
      std::this_thread::sleep_for(milliseconds(50));
    }
    while (settled < waiting.size()) std::this_thread::sleep_for(milliseconds(10));
    looked = true;
    for (auto& t : waiting) t.join();
    EXPECT_EQ(cut, c.cut);
    EXPECT_EQ(got.load(), std::min(c.cut.size(), c.waiters.size()));
    share.stop();
  }
}

// The crowd rule on its own, at chosen moments: whatever their pace, held
// receivers are taken in turns (one held kTurnBound or longer gives it up,
// of the client holding the most first, then the longest held), a place is
// freed by cutting a read one whatever its pace (of the client holding the
// most, then, of clients holding several, the slowest, then the one placed
// last; never the fastest read one of a client that holds only it, however
// long under way, nor the one placed first of those), and slow
// ones are cut before either.
TEST(Listen, GiveWayToTakesTurnsAndCutsTheSlowestForAPlace) {
  using shell::way_given;
  using how = way_given::how;
  using namespace std::chrono;
  const auto now = steady_clock::now();
  // A receipt's pace: the bytes over its last second, read after `waited`
  // seconds of waiting for its client.
  auto pace = [](long long last_second, double waited = 3) {
    const auto at = [](double s) { return duration_cast<steady_clock::duration>(duration<double>(s)); };
    shell::receipt_pace p(at(0), 0);
    if (waited > 1) p.note(at(waited - 1), 1000000);
    p.note(at(waited), 1000000 + last_second);
    return p;
  };
  const shell::receipt_pace slow = pace(300), ordinary = pace(8 * 1024), quicker = pace(9 * 1024),
                            fast = pace(500 * 1024), unread = pace(0, 0.5), upload = pace(100 * 1024);
  // A crowd's connection that waited for its turn while its client's bytes
  // piled up, then read them at once: 180 KB in its last second, all it
  // ever received.
  shell::receipt_pace stored(duration_cast<steady_clock::duration>(seconds(0)), 0);
  stored.note(duration_cast<steady_clock::duration>(milliseconds(1500)), 180 * 1024);
  struct holder {
    int client_holds;
    double since_s, taken_s;  // seconds ago: its receiver, its place
    const shell::receipt_pace* pace;
  };
  const struct {
    const char* name;
    shell::owed_turns owed;
    std::vector<holder> holders;
    std::vector<std::pair<std::size_t, how>> given;
  } cases[] = {
      {"an ordinary crowd takes turns: the longest held past the bound",
       {1, 0},
       {{1, 5, 5, &ordinary}, {1, 3, 30, &ordinary}, {1, 1, 40, &fast}},
       {{0, how::turn}}},
      {"none held past the turn bound", {2, 0}, {{1, 1.5, 40, &ordinary}, {1, 1, 40, &fast}}, {}},
      {"the client holding the most first", {1, 0}, {{1, 9, 9, &ordinary}, {3, 3, 3, &ordinary}}, {{1, how::turn}}},
      {"as many as are owed, and no more", {2, 0},
       {{1, 4, 4, &ordinary}, {1, 6, 6, &ordinary}, {1, 5, 5, &ordinary}}, {{1, how::turn}, {2, how::turn}}},
      {"the slow are cut first; a fast one only yields its receiver",
       {2, 0},
       {{1, 1.5, 1.5, &slow}, {1, 1, 5, &ordinary}, {1, 9, 40, &fast}},
       {{0, how::too_slow}, {2, how::turn}}},
      {"a place: the crowd placed last, never the fast upload under way longer",
       {0, 1},
       {{1, 1, 40, &fast}, {1, 1, 12, &ordinary}, {1, 1, 11, &ordinary}},
       {{2, how::for_place}}},
      {"a place among clients of one each: the one placed last, not the slowest",
       {0, 1},
       {{1, 1, 40, &quicker}, {1, 1, 12, &ordinary}, {1, 1, 11, &quicker}},
       {{2, how::for_place}}},
      {"a crowd a little faster than an upload begun first: the crowd gives way",
       {0, 2},
       {{1, 1, 40, &ordinary}, {1, 1, 12, &quicker}, {1, 1, 11, &quicker}, {1, 1, 10, &quicker}},
       {{2, how::for_place}, {3, how::for_place}}},
      {"a place among clients of two each: the slowest before the one placed last",
       {0, 1},
       {{2, 1, 40, &quicker}, {2, 1, 12, &ordinary}, {2, 1, 11, &quicker}},
       {{1, how::for_place}}},
      {"a place: the client holding the most first", {0, 1}, {{1, 1, 40, &ordinary}, {2, 1, 12, &fast}},
       {{1, how::for_place}}},
      {"a place: a slow one first", {0, 1}, {{1, 5, 5, &ordinary}, {1, 9, 9, &slow}}, {{1, how::too_slow}}},
      {"a place, none read: none cut", {0, 1}, {{1, 1, 20, &unread}}, {}},
      {"more places owed than are read: neither the fastest nor the one placed first",
       {0, 3},
       {{1, 1, 40, &ordinary}, {1, 1, 12, &fast}, {1, 1, 11, &quicker}, {1, 1, 2, &unread}},
       {{2, how::for_place}}},
      {"a connection that read its store at once is no faster than the upload placed after it",
       {0, 1},
       {{1, 1, 40, &ordinary}, {1, 1, 10, &upload}, {1, 1, 12, &stored}},
       {{2, how::for_place}}},
      {"a place, only a client's one fast upload read: none cut", {0, 1}, {{1, 1, 40, &fast}, {1, 1, 2, &unread}}, {}},
      {"a cut for a place frees a receiver too",
       {1, 1},
       {{1, 3, 12, &ordinary}, {1, 3, 4, &ordinary}},
       {{1, how::for_place}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<shell::held_receipt> held;
    for (std::size_t i = 0; i < c.holders.size(); ++i) {
      const holder& h = c.holders[i];
      auto ago = [&](double s) { return now - duration_cast<steady_clock::duration>(duration<double>(s)); };
      held.push_back({i, {0, 0}, h.client_holds, ago(h.since_s), ago(h.taken_s), h.pace});
    }
    std::vector<std::pair<std::size_t, how>> given;
    for (const way_given& g : shell::GiveWayTo(c.owed, held, now)) given.emplace_back(g.id, g.kind);
    std::sort(given.begin(), given.end());
    EXPECT_EQ(given, c.given);
  }
}

TEST(SocketHandOver, TheHandedSocketsBytesArePrinted) {
  EngineSandbox sb;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::string payload = "handed over\n";
  ASSERT_EQ(::write(pair[0], payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  ::shutdown(pair[0], SHUT_WR);
  // The engine inherits the connection on fd 7.
  std::string cmd = "exec 7<&" + std::to_string(pair[1]) + "; exec \"$0\" -q -socket=7 -vlevel=raw -f./got.prn";
  auto r = run_process({"/bin/sh", "-c", cmd, tessara_exe().string()}, sb.options());
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(sb.work() / "got.prn"), payload);
}

TEST(Despool, DroppedFilesArePrintedOnceWhenStableAndRefusedOnesRemoved) {
  EngineSandbox sb;
  fs::create_directories(sb.work() / "drop");
  sb.write_services("[General]\nfeed=\n[feed]\nType=0\nListenInterval=0\nRules=*=allow .tmp=deny\n");
  Listener l(sb, {"-service=feed", "-despool", "-vlevel=raw", "-f./out.prn", "drop"});
  // Still growing across several polls: left where it is until it stops.
  std::string whole;
  for (int i = 0; i < 12; ++i) {
    { std::ofstream(sb.work() / "drop" / "a.txt", std::ios::app) << "part" << i << ' '; }
    whole += "part" + std::to_string(i) + " ";
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(fs::exists(sb.work() / "out.prn")) << "taken while growing, after " << i;
  }
  ASSERT_TRUE(wait_for_files({sb.work() / "out.prn"})) << read_file(sb.work() / "stderr.txt");
  EXPECT_EQ(read_file(sb.work() / "out.prn"), whole);
  EXPECT_FALSE(fs::exists(sb.work() / "drop" / "a.txt"));
  write_file(sb.work() / "drop" / "b.TMP", "never printed");
  std::string err = wait_for_text(sb.work() / "stderr.txt", ", access denied by Rules");
  EXPECT_NE(err.find(", access denied by Rules"), std::string::npos) << err;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(sb.work() / "drop" / "b.TMP"));
  EXPECT_FALSE(fs::exists(sb.work() / "out0001.prn"));
  EXPECT_EQ(read_file(sb.work() / "out.prn"), whole);
}

TEST(Despool, CopiesInTheWatchedFolderGoToItsDespoolSubfolder) {
  EngineSandbox sb;
  fs::create_directories(sb.work() / "drop");
  sb.write_services("[General]\nfeed=\n[feed]\nType=0\nListenInterval=0\nWorkDirectory=" + (sb.work() / "drop").string() +
                    "\n");
  Listener l(sb, {"-service=feed", "-despool", "-vlevel=raw", "-f./out.prn", "drop"});
  write_file(sb.work() / "drop" / "a.txt", "once\n");
  ASSERT_TRUE(wait_for_files({sb.work() / "out.prn"})) << read_file(sb.work() / "stderr.txt");
  // Several polls later the copy has not come round as a dropped file.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(read_file(sb.work() / "out.prn"), "once\n");
  EXPECT_FALSE(fs::exists(sb.work() / "out0001.prn"));
  // The printed copy is gone from its spool below "despool/".
  for (const auto& e : fs::recursive_directory_iterator(sb.work() / "drop" / "despool")) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(sb.work() / "drop"), fs::directory_iterator()), 1);
}

TEST(Despool, RulesBySizeAndExtension) {
  using shell::DespoolCheckRules;
  EXPECT_TRUE(DespoolCheckRules("a.txt", 10, ""));
  EXPECT_FALSE(DespoolCheckRules("a.TMP", 10, "*=allow .tmp=deny"));
  EXPECT_TRUE(DespoolCheckRules("a.txt", 10, "*=allow .tmp=deny"));
  EXPECT_TRUE(DespoolCheckRules("a.txt", 99, "<100=allow"));
  EXPECT_FALSE(DespoolCheckRules("a.txt", 100, "<100=allow"));
  EXPECT_FALSE(DespoolCheckRules("a.txt", 1, "<0=allow"));
  EXPECT_FALSE(DespoolCheckRules("a.txt", 1, "<x=allow"));
}

TEST(Despool, ACopyIsCompleteBeforeTheDroppedFileGoes) {
  TempDir dir;
  fs::create_directories(dir / "work");
  write_file(dir / "in.txt", std::string(200000, 'z'));
  std::string copy = shell::CaptureDespoolFile((dir / "in.txt").string(), (dir / "work").string() + "/");
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(read_file(copy), std::string(200000, 'z'));
  EXPECT_FALSE(fs::exists(dir / "in.txt"));
  // Unreadable (a folder by that name): no copy is left and it stays.
  fs::create_directories(dir / "odd.txt");
  EXPECT_TRUE(shell::CaptureDespoolFile((dir / "odd.txt").string(), (dir / "work").string() + "/").empty());
  EXPECT_TRUE(fs::exists(dir / "odd.txt"));
  EXPECT_FALSE(fs::exists(dir / "work" / "odd.txt"));
}

}  // namespace
}  // namespace tessara::test
