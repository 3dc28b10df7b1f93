#include "platform/spool/raw_port.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessara::spool
