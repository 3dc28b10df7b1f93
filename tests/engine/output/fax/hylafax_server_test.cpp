// A fax through a real HylaFAX server: faxq and hfaxd run on a private copy
// of the spool, listening on loopback, and the engine's fax goes through the
// real sendfax.  With no modem the job stays in the send queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/background_process.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace tessara::test {
namespace {

constexpr const char* kSpool = "/var/spool/hylafax";

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(HylafaxServer, AFaxRunQueuesTheJobOnTheServer) {
  for (const char* program : {"/usr/sbin/faxq", "/usr/sbin/hfaxd"})
    if (!fs::exists(program)) GTEST_SKIP() << "needs the package hylafax-server (" << program << ")";
  if (!have_program("sendfax") || !have_program("faxstat")) GTEST_SKIP() << "needs the package hylafax-client";
  if (::geteuid() != 0) GTEST_SKIP() << "the HylaFAX daemons take their spool's owner only when started as root";
  if (!fs::is_directory(fs::path(kSpool) / "sendq")) GTEST_SKIP() << "no HylaFAX spool at " << kSpool;

  EngineSandbox sb;
  // A private spool: the package's tree, loopback clients let in without a
  // password, the scheduler's FIFO and the set-up cache faxq looks for.
  const fs::path spool = sb.root() / "spool";
  ASSERT_EQ(run_process({"cp", "-a", kSpool, spool.string()}).exit_code, 0);
  write_file(spool / "etc" / "hosts.hfaxd", "127.0.0.1\n");
  ASSERT_EQ(run_process({"chown", "--reference=" + (spool / "sendq").string(), (spool / "etc" / "hosts.hfaxd").string()}).exit_code, 0);
  fs::permissions(spool / "etc" / "hosts.hfaxd", fs::perms::owner_read | fs::perms::owner_write);
  write_file(spool / "etc" / "setup.cache", "");
  write_file(spool / "etc" / "config", "");
  ASSERT_EQ(run_process({"mkfifo", "-m", "600", (spool / "FIFO").string()}).exit_code, 0);
  ASSERT_EQ(run_process({"chown", "--reference=" + (spool / "sendq").string(), (spool / "FIFO").string()}).exit_code, 0);

  // A port free on loopback (given back for hfaxd to take).
  int port = 0;
  const int probe = listen_on_loopback(port);
  ASSERT_GE(probe, 0);
  ::close(probe);
  ProcessOptions o;
  o.cwd = spool;
  BackgroundProcess faxq({"/usr/sbin/faxq", "-q", spool.string(), "-D"}, o, sb.root() / "faxq.err");
  BackgroundProcess hfaxd({"/usr/sbin/hfaxd", "-d", "-q", spool.string(), "-l", "127.0.0.1", "-i", std::to_string(port)},
                          o, sb.root() / "hfaxd.err");
  ASSERT_TRUE(faxq.started() && hfaxd.started());
  for (int i = 0; i < 100 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(accepts(port)) << read_file(sb.root() / "hfaxd.err");

  const std::string server = "127.0.0.1:" + std::to_string(port);
  sb.write_settings("[General]\nlogging=1\nlogname=" + (sb.work() / "engine.log").string() + "\ndebug=1\n[Fax32]\nfaxserver=" +
                    server + "\n");
  write_file(sb.work() / "fax.profile", "[Profile]\ntype=4\n[Fax]\ntype=Fax32\nto=5551234\nname=Sales\n");
  write_file(sb.work() / "report.txt", "Sales report\r\n\fPage two\r\n");
  write_file(sb.work() / "notes.txt", "A second file\r\n");
  auto r = sb.run({"-q", "-profile=./fax.profile", "report.txt", "notes.txt"});
  const std::string log = r.out + r.err + read_file(sb.work() / "engine.log");
  ASSERT_EQ(r.exit_code, 0) << log << read_file(sb.root() / "hfaxd.err");

  ProcessOptions q;
  q.timeout_ms = 20000;
  auto status = run_process({"faxstat", "-s", "-h", server}, q);
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("5551234"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace tessara::test
