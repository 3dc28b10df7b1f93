// Jobs from outside the machine (listen mode, the socket hand-over, despool
// mode) through the real engine: their "!" commands and markup reach only
// their folders, each starts from the service's settings, a silent client
// stalls nobody, a job that fails is kept, and a job is bounded in pages
// and time.
// Each test runs in its own sandbox: its own engine, services and servers;
// nothing of a test stays in this process for the next.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>

#include "engine/run/bang_commands.h"
#include "tests/engine/shell/listen_support.h"
#include "tests/support/dribblers.h"
#include "tests/support/http_server.h"

namespace tessara::test {
namespace {

enum class entry { listen, socket, despool };

const char* entry_name(entry e) {
  return e == entry::listen ? "listen" : e == entry::socket ? "socket" : "despool";
}

// One engine serving one entry mode in a sandbox; the engine's log is
// work/tessara.log.
class OutsideEngine {
 public:
  // `descriptor_limit`: the listener runs under that limit (soft and hard).
  OutsideEngine(EngineSandbox& sb, entry mode, std::vector<std::string> output, const std::string& service_extra = {},
                int descriptor_limit = 0)
      : sb_(sb), mode_(mode), output_(std::move(output)) {
    fs::create_directories(sb.work() / "drop");
    sb.write_services("[General]\nfeed=\n[feed]\nType=0\nListenInterval=0\n" + service_extra);
    std::vector<std::string> args{"-service=feed", "-q", "-debug", "-LOG=" + log().string()};
    if (mode == entry::listen) {
      port_ = reserved_port();
      args.insert(args.end(), {"-listen", "-port=" + std::to_string(port_)});
      args.insert(args.end(), output_.begin(), output_.end());
      if (descriptor_limit > 0) {
        args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -n " + std::to_string(descriptor_limit) + " && exec \"$0\" \"$@\"",
                                   tessara_exe().string()});
        engine_ = std::make_unique<SandboxProcess>(sb, args);
      } else {
        engine_ = std::make_unique<Listener>(sb, args);
      }
    } else if (mode == entry::despool) {
      args.push_back("-despool");
      args.insert(args.end(), output_.begin(), output_.end());
      args.push_back("drop");
      engine_ = std::make_unique<Listener>(sb, args);
    }
  }
  fs::path log() const { return sb_.work() / "tessara.log"; }

  // Hands one job in; the socket hand-over runs its engine to the end.
  void send(const std::string& data) {
    ++sent_;
    if (mode_ == entry::listen) {
      EXPECT_TRUE(send_job(port_, data));
    } else if (mode_ == entry::despool) {
      const fs::path name = sb_.work() / ("job" + std::to_string(sent_) + ".txt");
      write_file(name, data);
      fs::rename(name, sb_.work() / "drop" / name.filename());
    } else {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      ASSERT_EQ(::write(pair[0], data.data(), data.size()), static_cast<ssize_t>(data.size()));
      ::shutdown(pair[0], SHUT_WR);
      // As a feeder starts it: the connection, the switches, no service.
      const std::string cmd = "exec 7<&" + std::to_string(pair[1]) + "; exec \"$0\" -q -debug -LOG=" +
                              log().string() + " -socket=7 \"$@\"";
      std::vector<std::string> argv{"/bin/sh", "-c", cmd, tessara_exe().string()};
      argv.insert(argv.end(), output_.begin(), output_.end());
      last_exit_ = run_process(argv, sb_.options()).exit_code;
      ::close(pair[0]);
      ::close(pair[1]);
    }
  }
  int port() const { return port_; }
  int last_exit() const { return last_exit_; }

 private:
  EngineSandbox& sb_;
  entry mode_;
  std::vector<std::string> output_;
  int last_exit_ = -1;
  int port_ = 0;
  int sent_ = 0;
  std::unique_ptr<SandboxProcess> engine_;
};

// Every PDF in the folder, as text with its attachments counted.
std::string pdfs_summary(const fs::path& folder) {
  std::string s;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".pdf") {
      const std::string bytes = read_file(e.path());
      s += e.path().filename().string() + (bytes.find("/EmbeddedFile") != std::string::npos ? " with attachment" : "") + "\n";
    }
  return s;
}

TEST(OutsideJobs, CommandsAndMarkupReachOnlyTheirFolders) {
  HttpServer http;
  http.route("/form.emf", {200, {}, "not a form"});
  for (entry mode : {entry::listen, entry::socket, entry::despool}) {
    SCOPED_TRACE(entry_name(mode));
    EngineSandbox sb;
    // The base folder is the working folder, which holds the engine's log.
    write_file(sb.config_dir() / "master.profile", "[Print]\nmarkup-base=" + sb.work().string() + "\n");
    const std::string secret = (sb / "secret.emf").string();
    write_file(secret, "private");
    struct Action {
      const char* what;
      std::string job, refusal;
      fs::path never;  // must not appear
    } actions[] = {
        {"!FILE /F absolute", "!FILE /F" + (sb / "evil_abs.txt").string() + "\nowned\n",
         "!FILE /F refused for a job from outside the machine: " + (sb / "evil_abs.txt").string() + ":", sb / "evil_abs.txt"},
        {"!FILE /F ../", "!FILE /F../evil_rel.txt\nowned\n",
         "!FILE /F refused for a job from outside the machine: ../evil_rel.txt:", sb / "evil_rel.txt"},
        {"!PDF /F", "!PDF /F" + (sb / "evil.pdf").string() + "\nowned\n",
         "!PDF /F refused for a job from outside the machine: " + (sb / "evil.pdf").string() + ":", sb / "evil.pdf"},
        {"!PDF /OVERLAY= file", "!PDF /Fa.pdf /OVERLAY=" + secret + "\nhello\n",
         "!PDF /OVERLAY= refused for a job from outside the machine: " + secret + ":", {}},
        {"!PDF /OVERLAY= URL", "!PDF /Fb.pdf /OVERLAY=" + http.url("/form.emf") + "\nhello\n",
         "!PDF /OVERLAY= refused for a job from outside the machine: " + http.url("/form.emf") + ": a URL", {}},
        {"!SET overlay=", "!SET overlay=" + secret + "\nhello\n",
         "!SET overlay refused for a job from outside the machine: " + secret, {}},
        {"ATTACH of the log", "<ZTML><BODY><ATTACH SRC=\"tessara.log\">hello</BODY>\n",
         "Attachment refused: " + (sb.work() / "tessara.log").string(), {}},
    };
    OutsideEngine engine(sb, mode, {"/FPDF://./out.pdf"});
    for (const auto& a : actions) engine.send(a.job);
    std::string log;
    for (const auto& a : actions) {
      log = wait_for_text(engine.log(), a.refusal, 60);
      EXPECT_NE(log.find(a.refusal), std::string::npos) << a.what << "\n" << log;
    }
    // Every job has ended (printed or kept) before the files are looked at.
    for (int i = 0; i < 600; ++i) {
      log = read_file(engine.log());
      std::size_t ended = 0;
      for (std::size_t at = 0; (at = log.find("Job with bang commands complete", at)) != std::string::npos; ++at) ++ended;
      for (std::size_t at = 0; (at = log.find("Job complete for", at)) != std::string::npos; ++at) ++ended;
      // A job left with nothing to print (the "!SET" one) fails, and is kept.
      for (std::size_t at = 0; (at = log.find("Unable to print: ", at)) != std::string::npos; ++at) ++ended;
      if (ended >= std::size(actions)) break;
      std::this_thread::sleep_for(100ms);
    }
    for (const auto& a : actions) {
      if (!a.never.empty()) {
        EXPECT_FALSE(fs::exists(a.never)) << a.what;
      }
    }
    EXPECT_EQ(pdfs_summary(sb.work()).find("with attachment"), std::string::npos) << pdfs_summary(sb.work());
  }
  EXPECT_TRUE(http.requests().empty()) << http.requests().front();
}

// The PDF without what differs from run to run: dates and the identifier.
std::string steady_pdf(const fs::path& file) {
  std::string s = read_file(file);
  s = std::regex_replace(s, std::regex(R"(/(CreationDate|ModDate) \([^)]*\))"), "/$1 ()");
  s = std::regex_replace(s, std::regex(R"(/ID \[[^\]]*\])"), "/ID []");
  return s;
}

// Job A sets every key "!SET" may set; job B then prints as it prints alone.
TEST(OutsideJobs, EachReceivedJobStartsFromTheServicesSettings) {
  if (!have_program("pdftotext")) GTEST_SKIP() << "poppler missing";
  std::string a = "!SET debug=0\n";
  for (std::string_view key : job::BangSettableKeys()) a += "!SET " + std::string(key) + "=7\n";
  a += "A's own text\n";
  const std::string b = "B line one\nB line two\n";

  auto b_after = [&](bool send_a) {
    EngineSandbox sb;
    OutsideEngine engine(sb, entry::listen, {"/FPDF://./out.pdf"});
    if (send_a) {
      engine.send(a);
      // Printed or kept: either way it is over, and its file goes.
      for (int i = 0; i < 600; ++i) {
        const std::string log = read_file(engine.log());
        if (log.find("Job complete for") != std::string::npos || log.find("Received job kept in") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
      }
      for (const auto& e : fs::directory_iterator(sb.work()))
        if (e.path().extension() == ".pdf") fs::remove(e.path());
    }
    engine.send(b);
    const fs::path pdf = sb.work() / "out.pdf";
    EXPECT_TRUE(wait_for_files({pdf}, 60)) << read_file(engine.log());
    std::this_thread::sleep_for(200ms);
    return steady_pdf(pdf);
  };
  const std::string alone = b_after(false), after = b_after(true);
  ASSERT_FALSE(alone.empty());
  EXPECT_TRUE(alone == after) << "job B changed by job A's settings";
}

// A client that connects and says nothing holds only its own connection:
// a job sent after it is printed at once, and the silent one is closed at
// the receive time-out.
TEST(OutsideJobs, ASilentClientStallsNobody) {
  EngineSandbox sb;
  OutsideEngine engine(sb, entry::listen, {"-vlevel=raw", "-f./net.prn"}, "ReceiveTimeout=20\n");
  const int silent = connect_to(engine.port());
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(send_job(engine.port(), "after the silent one\n"));
  ASSERT_TRUE(wait_for_files({sb.work() / "net.prn"}, 60)) << read_file(engine.log());
  EXPECT_EQ(read_file(sb.work() / "net.prn"), "after the silent one\n");
  // Printed while the silent client still held its connection.
  const std::string closed = "Connection silent past the receive time-out";
  EXPECT_EQ(read_file(engine.log()).find(closed), std::string::npos);
  EXPECT_NE(wait_for_text(engine.log(), closed, 90).find(closed), std::string::npos);
  // The listener ended it with a reset: its job was not taken, and an
  // orderly close would tell the client that it had been.
  char c;
  EXPECT_EQ(::recv(silent, &c, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(silent);
}

// The crowds of the dribbler table (never silent for the 5 s time-out,
// holding every receiver between them or more than their share, from a few
// addresses or from hundreds, or from hundreds of one IPv6 /64): a job
// from another address prints within seconds, a crowd below the least rate
// is cut once past its receipt's bound (its early bytes buy it no more than
// the time-out), and one address past its share has its surplus refused.
class DribblingClients : public ::testing::TestWithParam<dribblers::crowd> {};

TEST_P(DribblingClients, StallNobody) {
  const dribblers::crowd& c = GetParam();
  if (c.ipv6)
    if (const std::string why = enter_private_network(); !why.empty()) GTEST_SKIP() << why;
  EngineSandbox sb;
  OutsideEngine engine(sb, entry::listen, {"-vlevel=raw", "-f./net.prn"},
                       std::string("ReceiveTimeout=5\n") + (c.ipv6 ? "ListenAddress=::\n" : ""));
  ASSERT_NE(wait_for_text(engine.log(), "Socket init bind successful", 30).find("bind successful"), std::string::npos);
  // A job arriving at 100 KB a second (see steady_size).
  auto steady_job = [&](char which) {
    std::string job;
    for (int i = 0; job.size() < dribblers::steady_size(c); ++i)
      job += std::string("a job at a normal pace, ") + which + ", line " + std::to_string(i) + "\n";
    return job;
  };
  std::optional<steady_sender> before;
  if (c.beside_steady_jobs) {
    before.emplace(engine.port(), dribblers::kSteadyBefore, "", steady_job('b'), "", 100 * 1024);
    const std::string taken = std::string("Received request from ") + dribblers::kSteadyBefore;
    ASSERT_NE(wait_for_text(engine.log(), taken, 30).find(taken), std::string::npos);
  }
  // The listener's share of one address: 32.
  dribblers slow(engine.port(), c, 32, "x");
  ASSERT_GE(slow.connected(), 64u);
  // The crowd is taken (or refused) before the other client comes.
  ASSERT_TRUE(wait_for_occurrences([&] { return read_file(engine.log()); }, "Received request from ", slow.connected()))
      << read_file(engine.log());
  if (before) {
    // Jobs at a normal pace never give way to the crowd, nor wait it out:
    // every one is taken whole and printed.
    std::multiset<std::string> sent = {steady_job('b'), steady_job('a')};
    const char* small_from = c.one_honest_address ? dribblers::kSteadyBefore : "127.0.0.1";
    steady_sender after(engine.port(), c.one_honest_address ? dribblers::kSteadyBefore : dribblers::kSteadyAfter, "",
                        steady_job('a'), "", 100 * 1024);
    // One after another; or, from the address of both jobs above, all at
    // once, each taken within the receive time-out.
    std::vector<std::unique_ptr<steady_sender>> smalls;
    const auto smalls_sent = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      std::string small = "small job " + std::to_string(i) + " at once";
      small.resize(24, '.');
      small += '\n';
      sent.insert(small);
      smalls.push_back(std::make_unique<steady_sender>(engine.port(), small_from, "", small, "", 0));
      if (!c.one_honest_address) {
        EXPECT_TRUE(smalls.back()->taken_whole()) << i << read_file(engine.log());
      }
    }
    for (const auto& small : smalls) EXPECT_TRUE(small->taken_whole()) << read_file(engine.log());
    if (c.one_honest_address) {
      EXPECT_LT(std::chrono::steady_clock::now() - smalls_sent, 5s) << read_file(engine.log());
    }
    EXPECT_TRUE(before->taken_whole()) << read_file(engine.log());
    EXPECT_TRUE(after.taken_whole()) << read_file(engine.log());
    std::multiset<std::string> printed;
    for (int round = 0; round < 1200 && printed != sent; ++round) {
      printed.clear();
      for (const auto& e : fs::directory_iterator(sb.work()))
        if (e.path().extension() == ".prn") printed.insert(read_file(e.path()));
      if (printed != sent) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(printed == sent) << printed.size() << " printed of " << sent.size() << "\n" << read_file(engine.log());
    for (const char* honest : {"127.0.0.1", dribblers::kSteadyBefore, dribblers::kSteadyAfter})
      EXPECT_EQ(read_file(engine.log()).find(std::string("Connection from ") + honest + " gives way"), std::string::npos);
    // The crowd was cut, and came back; the log says the pace it was cut on.
    EXPECT_GT(slow.reconnections(), 0u);
    EXPECT_NE(read_file(engine.log()).find(" bytes in its last second), closed"), std::string::npos);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_job(engine.port(), "while others dribble\n"));
  ASSERT_TRUE(wait_for_files({sb.work() / "net.prn"}, 20)) << read_file(engine.log());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(read_file(sb.work() / "net.prn"), "while others dribble\n");
  if (c.cut) {
    EXPECT_NE(wait_for_text(engine.log(), "too slow (", 30).find("too slow ("), std::string::npos);
  }
  // A cut is no write failure.
  EXPECT_EQ(read_file(engine.log()).find("Failed writing file"), std::string::npos);
  if (c.addresses == 1) {
    EXPECT_NE(read_file(engine.log()).find("refused: 32 connections from this address are open and 128 wait"),
              std::string::npos)
        << read_file(engine.log());
  }
}

INSTANTIATE_TEST_SUITE_P(Crowds, DribblingClients, ::testing::ValuesIn(dribblers::kCrowds),
                         [](const auto& info) { return std::string(info.param.name); });

// The pace column of the crowd table (see dribblers::kPaces): 300
// addresses, one connection each, at 300 bytes or 8 KB a second, take
// every connection read at once, and 540 at 30 KB a second every place
// beside an upload at 20 KB a second; honest jobs from other addresses, one
// begun before the crowd, are each taken within 15 s of their last byte
// and printed, and none of them gives way.
class PacedCrowd : public ::testing::TestWithParam<dribblers::paced_crowd> {};

TEST_P(PacedCrowd, HonestJobsAreTakenWithinABound) {
  EngineSandbox sb;
  OutsideEngine engine(sb, entry::listen, {"-vlevel=raw", "-f./net.prn"}, "ReceiveTimeout=5\n");
  ASSERT_NE(wait_for_text(engine.log(), "Socket init bind successful", 30).find("bind successful"), std::string::npos);
  auto text = [](const dribblers::honest_job& h) {
    std::string job(h.size - 1, h.fill);
    return job + '\n';
  };
  std::vector<std::unique_ptr<steady_sender>> honest;
  const dribblers::honest_job& first = GetParam().before;
  std::multiset<std::string> sent{text(first)};
  honest.push_back(std::make_unique<steady_sender>(engine.port(), first.from, "", text(first), "", first.rate));
  const std::string taken = std::string("Received request from ") + first.from;
  ASSERT_NE(wait_for_text(engine.log(), taken, 30).find(taken), std::string::npos);
  dribblers crowd(engine.port(), GetParam(), GetParam().listen_addresses, "x");
  ASSERT_EQ(crowd.connected(), static_cast<std::size_t>(GetParam().listen_addresses));
  ASSERT_TRUE(wait_for_occurrences([&] { return read_file(engine.log()); }, "Received request from ",
                                   1 + crowd.connected()))
      << read_file(engine.log());
  for (const auto& h : dribblers::kHonestAfter) {
    sent.insert(text(h));
    honest.push_back(std::make_unique<steady_sender>(engine.port(), h.from, "", text(h), "", h.rate));
  }
  for (const auto& h : honest) {
    EXPECT_TRUE(h->taken_whole()) << read_file(engine.log());
    EXPECT_LT(h->close_after_last_byte(), 15s) << read_file(engine.log());
  }
  // Printed, each whole (a name is claimed before its file is written).
  std::multiset<std::string> printed;
  for (int round = 0; round < 1200 && printed != sent; ++round) {
    printed.clear();
    for (const auto& e : fs::directory_iterator(sb.work()))
      if (e.path().extension() == ".prn" && fs::file_size(e.path()) > 0) printed.insert(read_file(e.path()));
    if (printed != sent) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(printed == sent) << printed.size() << " printed of " << sent.size() << "\n" << read_file(engine.log());
  const std::string log = read_file(engine.log());
  for (const dribblers::honest_job& h : {first, dribblers::kHonestAfter[0], dribblers::kHonestAfter[1]}) {
    EXPECT_EQ(log.find(std::string("Connection from ") + h.from + " gives way"), std::string::npos);
    EXPECT_EQ(log.find(std::string("Connection from ") + h.from + " too slow"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Paces, PacedCrowd, ::testing::ValuesIn(dribblers::kPaces),
                         [](const auto& info) { return std::string(info.param.name); });

// Under the descriptor limit most systems give a service (1024), a crowd
// from seven addresses with far more connections than their shares takes
// only what the listener has room for (it says how much at start): a job
// from another address is neither reset nor kept waiting.
TEST(OutsideJobs, ACrowdLeavesDescriptorsForOthers) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 4096) GTEST_SKIP() << "the crowd needs 1200 descriptors here";
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 4096));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  EngineSandbox sb;
  OutsideEngine engine(sb, entry::listen, {"-vlevel=raw", "-f./net.prn"}, "ReceiveTimeout=60\n", 1024);
  const std::string up = wait_for_text(engine.log(), "Socket init bind successful", 30);
  ASSERT_NE(up.find("bind successful"), std::string::npos) << up;
  EXPECT_NE(up.find("Descriptor limit 1024"), std::string::npos) << up;
  dribblers crowd(engine.port(), 7, 160, "x");
  ASSERT_GE(crowd.connected(), 7u * 160u);
  // Taken or refused, every one (short of descriptors, a listener takes
  // none past them).
  wait_for_occurrences([&] { return read_file(engine.log()); }, "Received request from 127.0.0.", crowd.connected());
  const int other = connect_to(engine.port());
  ASSERT_GE(other, 0);
  const std::string job = "beside the crowd\n";
  ASSERT_EQ(::send(other, job.data(), job.size(), MSG_NOSIGNAL), static_cast<ssize_t>(job.size()));
  ::shutdown(other, SHUT_WR);
  // Taken whole: the listener closes it in order, never with a reset.
  pollfd p{other, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << read_file(engine.log());
  char c;
  EXPECT_EQ(::recv(other, &c, 1, 0), 0) << std::strerror(errno);
  ::close(other);
  ASSERT_TRUE(wait_for_files({sb.work() / "net.prn"}, 20)) << read_file(engine.log());
  EXPECT_EQ(read_file(sb.work() / "net.prn"), job);
  EXPECT_EQ(read_file(engine.log()).find("Too many open files"), std::string::npos);
}

// Connections past an address's share wait for its turn rather than being
// refused: a burst of jobs from one host is printed whole.
TEST(OutsideJobs, ABurstFromOneAddressWaitsForItsShare) {
  EngineSandbox sb;
  OutsideEngine engine(sb, entry::listen, {"-vlevel=raw", "-f./net.prn"}, "MaxHostConnections=2\n");
  ASSERT_NE(wait_for_text(engine.log(), "Socket init bind successful", 30).find("bind successful"), std::string::npos);
  // Two open connections hold the address's share.
  const int holders[2] = {connect_to(engine.port()), connect_to(engine.port())};
  ASSERT_GE(holders[0], 0);
  ASSERT_GE(holders[1], 0);
  std::this_thread::sleep_for(300ms);
  constexpr int kJobs = 6;
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(send_job(engine.port(), "burst " + std::to_string(i) + "\n"));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(sb.work() / "net.prn")) << "nothing is taken while the share is held";
  for (int i = 0; i < 2; ++i) {
    const std::string held = "holder " + std::to_string(i) + "\n";
    ASSERT_EQ(::send(holders[i], held.data(), held.size(), MSG_NOSIGNAL), static_cast<ssize_t>(held.size()));
    ::close(holders[i]);
  }
  std::set<std::string> got;
  for (int round = 0; round < 600 && got.size() < kJobs + 2; ++round) {
    got.clear();
    // An empty file is a name claimed for a job still being written.
    for (const auto& e : fs::directory_iterator(sb.work()))
      if (e.path().extension() == ".prn")
        if (std::string text = read_file(e.path()); !text.empty()) got.insert(text);
    if (got.size() < kJobs + 2) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kJobs + 2)) << read_file(engine.log());
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(got.count("burst " + std::to_string(i) + "\n"), 1u) << i;
  EXPECT_EQ(read_file(engine.log()).find("refused:"), std::string::npos);
}

// A job whose printing fails is kept, byte for byte, in the failed folder
// with a log line; the service goes on with the next job.
// An 8 x 8 colour TIFF of one strip whose coding (34712, JPEG 2000) this
// build does not decode.
std::string undecodable_tiff() {
  auto le = [](std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xFF);
  };
  const std::uint32_t entries[][3] = {{256, 3, 8}, {257, 3, 8},     {258, 3, 8},  {259, 3, 34712}, {262, 3, 2},
                                      {273, 4, 0}, {277, 3, 3},     {278, 3, 8},  {279, 4, 192}};
  const std::uint32_t strip = 8 + 2 + 9 * 12 + 4;
  std::string t = "II*";
  t += '\0';
  le(t, 8, 4);
  le(t, 9, 2);
  for (const auto& e : entries) {
    le(t, e[0], 2);
    le(t, e[1], 2);
    le(t, 1, 4);
    le(t, e[0] == 273 ? strip : e[2], e[1] == 3 ? 2 : 4);
    if (e[1] == 3) le(t, 0, 2);
  }
  le(t, 0, 4);
  return t + std::string(192, '\x40');
}

TEST(OutsideJobs, AJobThatFailsIsKept) {
  struct Job {
    const char* what;
    std::string data;
    std::string output;
    const char* reason;  // a piece of the log's line, "" when none is asked
  };
  // The output folder does not exist: the PDF cannot be written.
  const Job jobs[] = {{"a PDF that cannot be written", "kept line 1\nkept line 2\n", "/FPDF://./missing/out.pdf", ""},
                      {"a picture page that cannot be decoded", undecodable_tiff(), "/FPDF://./out.pdf", "34712"}};
  for (const Job& job : jobs) {
    for (entry mode : {entry::listen, entry::socket, entry::despool}) {
      SCOPED_TRACE(std::string(job.what) + ", " + entry_name(mode));
      EngineSandbox sb;
      const fs::path spool = sb / "spool";
      fs::create_directories(spool);
      OutsideEngine engine(sb, mode, {job.output}, "WorkDirectory=" + spool.string() + "\n");
      engine.send(job.data);
      const std::string log = wait_for_text(engine.log(), "Received job kept in", 60);
      // In the service's state folder; without a service, in that of received jobs.
      const fs::path failed = sb / ".local" / "state" / "tessara" / (mode == entry::socket ? "received" : "feed") / "failed";
      ASSERT_NE(log.find("Received job kept in " + failed.string()), std::string::npos) << log;
      EXPECT_NE(log.find(job.reason), std::string::npos) << log;
      std::vector<fs::path> kept;
      for (const auto& e : fs::directory_iterator(failed)) kept.push_back(e.path());
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_TRUE(read_file(kept[0]) == job.data);
      EXPECT_FALSE(fs::exists(sb.work() / "out.pdf"));
      if (mode == entry::socket) {
        EXPECT_NE(engine.last_exit(), 0);
      }
    }
  }
}

// A job that asks for endless pages is stopped at the most pages a job from
// outside may take, fails, leaves no output, and is kept.
TEST(OutsideJobs, AJobIsBoundedInPages) {
  // Pages for the asking: 40,000 form feeds.
  std::string amplifier;
  for (int i = 0; i < 40000; ++i) amplifier += "p\f";
  struct Case {
    const char* what;
    std::string settings, line;
  } cases[] = {
      {"pages", "[General]\noutside-maxpages=20\n", "Job stopped: more than 20 pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSandbox sb;
    sb.write_settings(c.settings);
    OutsideEngine engine(sb, entry::socket, {"/FPDF://./out.pdf"});
    engine.send(amplifier);
    EXPECT_NE(engine.last_exit(), 0);
    const std::string log = read_file(engine.log());
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("Received job kept in"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(sb.work() / "out.pdf"));
  }
}

// Jobs from the machine itself: past "maxpages" the job fails with its
// reason, where pages past a page range asked for end it quietly; drawn
// text and PostScript that Ghostscript turns alike.
TEST(OutsideJobs, ALocalJobPastItsMostPagesFails) {
  EngineSandbox sb;
  std::string text, ps = "%!PS\n";
  for (int i = 1; i <= 5; ++i) {
    text += "page " + std::to_string(i) + "\f";
    ps += "/Courier findfont 20 scalefont setfont 72 720 moveto (page " + std::to_string(i) + ") show showpage\n";
  }
  write_file(sb.work() / "five.txt", text);
  write_file(sb.work() / "five.ps", ps);
  for (const char* input : {"five.txt", "five.ps"}) {
    for (const char* output : {"out.pdf", "out.tif"}) {
      SCOPED_TRACE(std::string(input) + " to " + output);
      const std::string scheme = std::string(output).ends_with(".pdf") ? "/FPDF://./" : "/FTIF://./";
      sb.write_settings("[General]\nmaxpages=3\n");
      fs::remove(sb / "run.log");
      auto r = sb.run({"-q", "-LOG=" + (sb / "run.log").string(), scheme + output, input});
      EXPECT_EQ(r.exit_code, 4) << r.err;
      EXPECT_NE(read_file(sb / "run.log").find("Job stopped: more than 3 pages"), std::string::npos) << read_file(sb / "run.log");
      EXPECT_FALSE(fs::exists(sb.work() / output));
      // A range ends quietly.
      for (const std::vector<std::string>& range : {std::vector<std::string>{"-lastpage=3"}, {"-firstpage=2", "-lastpage=3"}}) {
        SCOPED_TRACE(range.back() + " from " + range.front());
        sb.write_settings("");
        std::vector<std::string> args{"-q"};
        args.insert(args.end(), range.begin(), range.end());
        args.push_back(scheme + "range-" + output);
        args.push_back(input);
        fs::remove(sb.work() / ("range-" + std::string(output)));
        r = sb.run(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(fs::exists(sb.work() / ("range-" + std::string(output))));
      }
    }
  }
  sb.write_settings("");
  auto r = sb.run({"-q", "-lastpage=3", "/FPDF://./range.pdf", "five.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(run_process({"pdfinfo", (sb.work() / "range.pdf").string()}).out.find("Pages:           3\n"), std::string::npos);
}

// The time bound, whatever the machine's speed: once the engine has begun
// its input, the input stops for two seconds after its first page, so the
// second page starts past a one-second bound; the job fails with its reason
// and writes no output.  (Waiting for the engine first matters on a loaded
// machine, where its start-up alone can outlast the pause.)
TEST(OutsideJobs, AJobPastItsMostSecondsFails) {
  EngineSandbox sb;
  sb.write_settings("[General]\nmaxseconds=1\n");
  const std::string log = (sb / "run.log").string();
  const std::string cmd = "{ printf 'page 1\\f'; i=0; until grep -q 'Processing file' \"" + log +
                          "\" 2>/dev/null || [ $i -ge 600 ]; do sleep 0.1; i=$((i+1)); done; sleep 2; "
                          "printf 'page 2\\fpage 3\\f'; } | \"" +
                          tessara_exe().string() + "\" -q -LOG=\"" + log + "\" /FPDF://./out.pdf -";
  auto r = run_process({"sh", "-c", cmd}, sb.options());
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(read_file(sb / "run.log").find("Job stopped: it took more than 1 seconds"), std::string::npos)
      << read_file(sb / "run.log");
  EXPECT_FALSE(fs::exists(sb.work() / "out.pdf"));
}

// A received job past the service's JobTimeLimit is ended, kept as
// failed, and takes its temporaries with it: PostScript that never ends
// leaves neither Ghostscript's files nor the engine's in the service's
// temporary folder.
TEST(OutsideJobs, AJobPastItsTimeLimitLeavesNoTemporaries) {
  if (!have_program("gs")) GTEST_SKIP() << "Ghostscript is not installed";
  EngineSandbox sb;
  OutsideEngine engine(sb, entry::listen, {"/FPDF://./out.pdf"}, "JobTimeLimit=2\n");
  ASSERT_NE(wait_for_text(engine.log(), "Socket init bind successful", 30).find("bind successful"), std::string::npos);
  engine.send("%!PS\n{ 1 pop } loop\n");
  const std::string log = wait_for_text(engine.log(), "Received job kept in", 60);
  ASSERT_NE(log.find("ran past its time limit and was ended"), std::string::npos) << log;
  ASSERT_NE(log.find("Received job kept in"), std::string::npos) << log;
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(sb / "tmp", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("distill") || name.starts_with("gs")) left.push_back(e.path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{}) << log;
  EXPECT_FALSE(fs::exists(sb.work() / "out.pdf"));
}

// The drop folder: a planted link is not followed, a name with a line end
// reaches no other file, and a file whose writer pauses is taken whole.
TEST(OutsideJobs, DespoolTakesOnlyWholeDroppedFiles) {
  EngineSandbox sb;
  write_file(sb / "private.txt", "private\n");
  write_file(sb.work() / "victim", "keep me\n");
  OutsideEngine engine(sb, entry::despool, {"-vlevel=raw", "-f./out.prn"});
  fs::create_symlink(sb / "private.txt", sb.work() / "drop" / "link.txt");
  EXPECT_NE(wait_for_text(engine.log(), "is a link, not a dropped file", 30).find("link.txt is a link"), std::string::npos);
  // Hidden names are left alone, and said so once each.
  for (const char* hidden : {"..d6.txt", ".report.txt"}) write_file(sb.work() / "drop" / hidden, "hidden\n");
  EXPECT_NE(wait_for_text(engine.log(), ".report.txt has a hidden name", 30).find(".report.txt has a hidden name"),
            std::string::npos);
  wait_for_text(engine.log(), "..d6.txt has a hidden name", 30);
  // "a\nvictim": as lines, the second would name the file beside the copy.
  write_file(sb.work() / "drop" / "a\nvictim", "odd name\n");
  ASSERT_TRUE(wait_for_files({sb.work() / "out.prn"}, 60)) << read_file(engine.log());
  EXPECT_EQ(read_file(sb.work() / "out.prn"), "odd name\n");
  EXPECT_EQ(read_file(sb.work() / "victim"), "keep me\n");
  // A writer that stops for four seconds with the file open.
  {
    std::ofstream w(sb.work() / "drop" / "slow.txt");
    w << "first half " << std::flush;
    std::this_thread::sleep_for(4s);
    w << "second half\n";
  }
  ASSERT_TRUE(wait_for_files({sb.work() / "out0001.prn"}, 60)) << read_file(engine.log());
  EXPECT_EQ(read_file(sb.work() / "out0001.prn"), "first half second half\n");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(sb.work() / "out0002.prn"));
  EXPECT_TRUE(fs::exists(sb.work() / "drop" / "link.txt"));
  EXPECT_EQ(read_file(sb / "private.txt"), "private\n");
  const std::string log = read_file(engine.log());
  for (const char* hidden : {"..d6.txt", ".report.txt"}) {
    EXPECT_TRUE(fs::exists(sb.work() / "drop" / hidden)) << hidden;
    const std::string said = std::string(hidden) + " has a hidden name";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said, log.find(said) + 1), std::string::npos) << "once: " << log;
  }
}

// A "!FILE" subjob is written whole or not at all: a failed write leaves no
// file under its name, fails the run and keeps the input under -D.
TEST(OutsideJobs, AFileSubjobIsWholeOrNothing) {
  EngineSandbox sb;
  struct Case {
    const char* what;
    std::string job;
    std::vector<std::string> shell;  // how the engine is started
  } cases[] = {
      {"missing folder", "!FILE /F./missing/x.txt\nsubjob data\n", {}},
      {"file too large", "!FILE /F./big.txt\n" + std::string(200000, 'b') + "\n", {"/bin/bash", "-c", "ulimit -f 64; exec \"$0\" \"$@\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(sb.work() / "in.txt", c.job);
    const fs::path log = sb / (std::string(c.what) + ".log");
    std::vector<std::string> argv = c.shell;
    argv.push_back(tessara_exe().string());
    for (const char* a : {"-q", "-D", "-vlevel=raw"}) argv.push_back(a);
    argv.push_back("-LOG=" + log.string());
    argv.push_back("in.txt");
    auto r = run_process(argv, sb.options());
    EXPECT_NE(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::exists(sb.work() / "in.txt"));
    EXPECT_FALSE(fs::exists(sb.work() / "big.txt"));
    const std::string text = read_file(log);
    EXPECT_EQ(text.find("complete"), std::string::npos) << text;
    for (const auto& e : fs::directory_iterator(sb.work()))
      EXPECT_NE(e.path().filename().string().front(), '.') << "temporary file left: " << e.path();
  }
}

}  // namespace
}  // namespace tessara::test
