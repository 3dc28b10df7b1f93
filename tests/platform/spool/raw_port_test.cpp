#include "platform/spool/raw_port.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tests/support/test_support.h"

namespace tessara::spool {
namespace {

TEST(RawPort, PortNamesMapToDevices) {
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {
      {"LPT1", "/dev/lp0"},   {"lpt2:", "/dev/lp1"},          {"COM1", "/dev/ttyS0"},
      {"com3:", "/dev/ttyS2"}, {"USB001", "/dev/usb/lp0"},    {"PRN", "/dev/lp0"},
      {"/dev/usb/lp1", "/dev/usb/lp1"}, {"out.prn", "out.prn"}, {"LPTX", "LPTX"},
  };
  for (const auto& c : cases) EXPECT_EQ(port_device_path(c.name), c.path) << c.name;
}

TEST(RawPort, FileIsCreatedTruncatedAndWrittenExactly) {
  test::TempDir dir;
  auto path = dir / "out.prn";
  test::write_file(path, "old content that is longer");
  RawPort port;
  ASSERT_EQ(port.open(path.string()), 0);
  EXPECT_FALSE(port.is_device());
  std::string data("\x1b" "E\0\xff" "bytes\r\n", 10);
  EXPECT_EQ(port.write(data), 0);
  EXPECT_EQ(port.flush(), 0);
  EXPECT_EQ(port.close(), 0);
  EXPECT_EQ(test::read_file(path), data);
}

TEST(RawPort, DeviceIsWrittenWithoutTruncation) {
  RawPort port;
  ASSERT_EQ(port.open("/dev/null"), 0);
  EXPECT_TRUE(port.is_device());
  EXPECT_FALSE(port.is_serial());
  SerialSettings s;
  s.baud = 9600;
  EXPECT_EQ(port.configure_serial(s), 0);  // not a serial line: nothing to set
  EXPECT_EQ(port.write("data"), 0);
  EXPECT_EQ(port.flush(), 0);
}

TEST(RawPort, OpenFailuresAnswerErrno) {
  RawPort port;
  EXPECT_EQ(port.open("/nonexistent-folder/x.prn"), ENOENT);
  EXPECT_EQ(port.open(""), ENOENT);
  EXPECT_EQ(port.write("x"), EBADF);
}

// A device that stops taking data, however it is reached, fails the write
// within the time-out instead of holding the job for ever: a terminal line
// nobody reads (a device node that blocks as a printer port does), a FIFO
// whose reader never reads, and a FIFO nobody opens.
TEST(RawPort, AWriteThatMakesNoProgressGivesUpAfterTheTimeOut) {
  using clock = std::chrono::steady_clock;
  test::TempDir dir;
  struct Case {
    const char* what;
    // Makes the device; answers its path and a descriptor to close after.
    std::function<std::string(int&)> make;
  } cases[] = {
      {"terminal line not read",
       [](int& keep) {
         keep = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         if (keep < 0 || ::grantpt(keep) != 0 || ::unlockpt(keep) != 0) return std::string();
         const char* name = ::ptsname(keep);
         return name ? std::string(name) : std::string();
       }},
      {"FIFO not read",
       [&](int& keep) {
         const std::string path = (dir / "read.fifo").string();
         if (::mkfifo(path.c_str(), 0600) != 0) return std::string();
         keep = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         return path;
       }},
      {"FIFO never opened",
       [&](int& keep) {
         keep = -1;
         const std::string path = (dir / "none.fifo").string();
         return ::mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
       }},
  };
  const std::string block(256 * 1024, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int keep = -1;
    const std::string path = c.make(keep);
    ASSERT_FALSE(path.empty());
    RawPort port;
    port.set_timeouts({1000, 1000});
    const auto start = clock::now();
    int rc = port.open(path);
    // More than any buffer on the way holds, in several writes.
    for (int i = 0; rc == 0 && i < 64; ++i) rc = port.write(block);
    const auto took = clock::now() - start;
    EXPECT_EQ(rc, ETIMEDOUT);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
    port.abandon();
    if (keep >= 0) ::close(keep);
  }
}

}  // namespace
}  // namespace tessara::spool
