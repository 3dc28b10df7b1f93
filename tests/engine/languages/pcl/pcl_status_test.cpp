// A PCL job talks back: status inquiries are answered on the connection the
// job came in on, and PJL mistakes are logged.  Through the real engine.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <utility>

#include "tests/engine/shell/listen_support.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

// A font inquiry after the location is set, a memory inquiry, an echo and a
// bad entity, then a page of text.
const std::string kInquiries = "\033E\033*s1T\033*s1U\033*s0I\033*s1M\033*s42X\033*s7IHello\f";

const std::string kAnswers =
    "PCL\r\nINFO FONTS\r\nSELECT=\"<Esc>(8U<Esc>(s0p10.00h12.0v0s0b4099T<Esc>(0X\"\r\nLOCTYPE=3\r\nLOCUNIT=1\r\n\f"
    "PCL\r\nINFO MEMORY\r\nTOTAL=10000000\r\nLARGEST=1000000\r\n\f"
    "PCL\r\nECHO 42\r\n\f"
    "PCL\r\nINFO ENTITY\r\nERROR=INVALID ENTITY\r\n\f";

// Everything the other end sends until it closes, waiting at most 30 s.
std::string read_to_end(int fd) {
  std::string got;
  char buf[4096];
  for (int waited = 0; waited < 300;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r == 0) {
      ++waited;
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

TEST(PclStatus, InquiriesAreAnsweredOnTheJobsConnection) {
  EngineSandbox sb;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::write(pair[0], kInquiries.data(), kInquiries.size()), ssize_t(kInquiries.size()));
  ::shutdown(pair[0], SHUT_WR);
  // As a feeder starts the engine: the connection handed over as fd 7.
  const fs::path log = sb.work() / "engine.log";
  const std::string cmd = "exec 7<&" + std::to_string(pair[1]) + "; exec \"$0\" -q -debug -LOG=" + log.string() +
                          " -socket=7 /FPDF://./out.pdf";
  ::fcntl(pair[1], F_SETFD, 0);
  const auto run = run_process({"/bin/sh", "-c", cmd, tessara_exe().string()}, sb.options());
  ::close(pair[1]);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err << read_file(log);
  EXPECT_EQ(read_to_end(pair[0]), kAnswers);
  ::close(pair[0]);
  EXPECT_NE(read_file(log).find("PCL status returned:"), std::string::npos) << read_file(log);
  EXPECT_NE(run_process({"pdftotext", (sb.work() / "out.pdf").string(), "-"}, sb.options()).out.find("Hello"),
            std::string::npos);
}

TEST(PclStatus, AListenerAnswersOnTheConnectionAndClosesPlainJobsAtOnce) {
  EngineSandbox sb;
  const int port = reserved_port();
  const fs::path log = sb.work() / "engine.log";
  Listener l(sb, {"-q", "-debug", "-LOG=" + log.string(), "-listen", "-port=" + std::to_string(port),
                  "/FPDF://./out.pdf"});
  // A job without inquiries first: its connection closes when it is taken,
  // and the one after it still gets its answers.
  const int plain = connect_to(port);
  ASSERT_GE(plain, 0);
  const std::string text = "\033EPlain\f";
  ASSERT_EQ(::send(plain, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  ::shutdown(plain, SHUT_WR);
  EXPECT_EQ(read_to_end(plain), "");
  ::close(plain);
  const int c = connect_to(port);
  ASSERT_GE(c, 0);
  ASSERT_EQ(::send(c, kInquiries.data(), kInquiries.size(), MSG_NOSIGNAL), ssize_t(kInquiries.size()));
  ::shutdown(c, SHUT_WR);
  EXPECT_EQ(read_to_end(c), kAnswers) << read_file(log);
  ::close(c);
  // An inquiry whose bytes come in reads of their own is still seen.
  const int split = connect_to(port);
  ASSERT_GE(split, 0);
  for (std::string piece : {"\033E\033", "*", "s1MSplit\f"}) {
    ASSERT_EQ(::send(split, piece.data(), piece.size(), MSG_NOSIGNAL), ssize_t(piece.size()));
    std::this_thread::sleep_for(100ms);
  }
  ::shutdown(split, SHUT_WR);
  EXPECT_EQ(read_to_end(split), "PCL\r\nINFO MEMORY\r\nTOTAL=10000000\r\nLARGEST=1000000\r\n\f") << read_file(log);
  ::close(split);
  // All printed, each once.
  ASSERT_TRUE(wait_for_files({sb.work() / "out.pdf", sb.work() / "out0001.pdf", sb.work() / "out0002.pdf"}));
  std::string printed;
  for (const char* name : {"out.pdf", "out0001.pdf", "out0002.pdf"})
    printed += run_process({"pdftotext", (sb.work() / name).string(), "-"}, sb.options()).out;
  EXPECT_NE(printed.find("Plain"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Hello"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Split"), std::string::npos) << printed;
}

// A sender that waits for the answer to its inquiry before it sends the
// rest of its job, over -listen and -socket=: the answer comes as soon as
// the inquiry has arrived, once, and the job prints whole.
TEST(PclStatus, AnInquiryIsAnsweredBeforeTheJobEnds) {
  const std::string memory = "PCL\r\nINFO MEMORY\r\nTOTAL=10000000\r\nLARGEST=1000000\r\n\f";
  // The answer read within 10 s (nothing more is sent meanwhile), then the
  // rest of the job; what came back, and whether the answer came in time.
  // `answered` runs once the answer is in (the engine has surely started).
  auto converse = [&](int fd, bool& in_time, const std::function<void()>& answered) {
    const std::string first = "\033E\033*s0T\033*s1MFirst page\f";
    EXPECT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), ssize_t(first.size()));
    std::string got;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got.size() < memory.size() && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    in_time = got == memory;
    answered();
    const std::string rest = "Second page\f";
    ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    return got + read_to_end(fd);
  };
  for (const bool listen : {true, false}) {
    SCOPED_TRACE(listen ? "-listen" : "-socket=");
    EngineSandbox sb;
    const fs::path log = sb.work() / "engine.log";
    bool in_time = false;
    if (listen) {
      const int port = reserved_port();
      Listener l(sb, {"-q", "-debug", "-LOG=" + log.string(), "-listen", "-port=" + std::to_string(port),
                      "/FPDF://./out.pdf"});
      const int c = connect_to(port);
      ASSERT_GE(c, 0);
      EXPECT_EQ(converse(c, in_time, [] {}), memory) << read_file(log);
      ::close(c);
      ASSERT_TRUE(wait_for_files({sb.work() / "out.pdf"}, 30)) << read_file(log);
    } else {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      const std::string cmd = "exec 7<&" + std::to_string(pair[1]) + "; exec \"$0\" -q -debug -LOG=" + log.string() +
                              " -socket=7 /FPDF://./out.pdf";
      ::fcntl(pair[1], F_SETFD, 0);
      ProcessResult run;
      std::thread engine([&] { run = run_process({"/bin/sh", "-c", cmd, tessara_exe().string()}, sb.options()); });
      // The engine's copy is the only one left once it runs.
      EXPECT_EQ(converse(pair[0], in_time, [&] { ::close(std::exchange(pair[1], -1)); }), memory) << read_file(log);
      engine.join();
      if (pair[1] >= 0) ::close(pair[1]);
      ::close(pair[0]);
      EXPECT_EQ(run.exit_code, 0) << run.out << run.err << read_file(log);
    }
    EXPECT_TRUE(in_time) << read_file(log);
    const std::string printed = run_process({"pdftotext", (sb.work() / "out.pdf").string(), "-"}, sb.options()).out;
    EXPECT_NE(printed.find("First page"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Second page"), std::string::npos) << printed;
  }
}

TEST(PclStatus, AJobFromAFileLogsWhereTheAnswersWouldHaveGone) {
  EngineSandbox sb;
  write_file(sb.work() / "job.pcl", kInquiries);
  const fs::path log = sb.work() / "engine.log";
  const auto run = sb.run({"-q", "-debug", "-LOG=" + log.string(), "/FPDF://./out.pdf", "job.pcl"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(read_file(log).find("PCL status requested, no place to go:\r\nPCL\r\nECHO 42"), std::string::npos)
      << read_file(log);
}

TEST(PclStatus, PjlMistakesAreLogged) {
  const struct {
    std::string job, logged;
  } cases[] = {
      {"\033%-12345X@pjl enter language=pcl\r\n\033EHello\f", "PJL error: @pjl"},
      {"\033%-12345X@PJL SET QTY=1\r\nJUNK LINE\r\n\033EHello\f", "PJL error: JUNK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EngineSandbox sb;
    write_file(sb.work() / "job.pcl", c.job);
    const fs::path log = sb.work() / "engine.log";
    const auto run = sb.run({"-q", "-debug", "-LOG=" + log.string(), "/FPDF://./out.pdf", "job.pcl"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(read_file(log).find(c.logged), std::string::npos) << read_file(log);
  }
}

}  // namespace
}  // namespace tessara::test
