#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/shell/config.h"
#include "engine/shell/event_log.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/test_support.h"

namespace tessara::shell {
namespace {

using tessara::test::EngineSandbox;
using tessara::test::read_file;
using tessara::test::TempDir;
using tessara::test::text_lines;

const std::string kPid = std::to_string(getpid());

class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEventLog();
    auto& g = ProgramDefaults.general;
    g.eventlogenabled = true;
    g.eventlogtype = 0;
    g.eventlogformat.clear();
    EventLogFile = (dir_.path() / "events.log").string();
    set_exit_code(0);
    program_info() = ProgramInfo{};
    program_info().version_text = "0.1.0";
    program_info().command_line = "tessara -EMAILPASS=******** a.txt";
  }
  void TearDown() override {
    ProgramDefaults.general.eventlogenabled = false;
    ResetEventLog();
    set_exit_code(0);
  }
  std::string events() const { return read_file(EventLogFile); }

  TempDir dir_;
};

TEST_F(EventLog, DefaultFormatDateTimeStatusPidDescription) {
  LogJobResult("Printed 3 page(s)", true);
  set_exit_code(4);
  LogJobResult("Print failed", false);
  std::string text = events();
  auto lines = text_lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{1,3} )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "OK " + kPid + " Printed 3 page\\(s\\)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "Failed " + kPid + " Print failed")))
      << lines[1];
  EXPECT_TRUE(text.ends_with("Print failed\r\n"));
}

TEST_F(EventLog, EveryFieldOfTheFormat) {
  set_exit_code(12);
  auto when = std::chrono::system_clock::now();
  std::string line = FormatEventLine(
      "%status%;%exitcode%;%program%;%build%;%clp%;%version%;%abbv%;%pid%;%description%", "Bad",
      false, when);
  EXPECT_EQ(line, "Failed;12;Tessara;0.1.0;tessara -EMAILPASS=******** a.txt;3;Tessara;" + kPid + ";Bad");
  EXPECT_EQ(FormatEventLine("%status% %exitcode%", "x", true, when), "OK 0");
  // Date, time and the both-in-one field agree with the switched formats.
  std::string dt = FormatEventLine("%date%|%time%|%dt%", "", true, when);
  std::string date = format_date_time("yyyy/mm/dd", when);
  std::string time = format_date_time("hh:mm:ss.z", when);
  EXPECT_EQ(dt, date + "|" + time + "|" + date + " " + time);
  // A description is not itself a format.
  EXPECT_EQ(FormatEventLine("%description%", "%pid% 100%", true, when), "%pid% 100%");
}

TEST_F(EventLog, FormatWithoutDescriptionAndBarsInTheText) {
  ProgramDefaults.general.eventlogformat = "[%status%]";
  LogJobResult("not in the line", true);
  ResetEventLog();
  ProgramDefaults.general.eventlogformat = "%description%";
  LogJobResult("one|two", true);
  EXPECT_EQ(events(), "[OK]\r\none\r\ntwo\r\n");
}

// As in the shared log: a description's control characters are shown,
// and only "|" starts another line.
TEST_F(EventLog, ControlCharactersInTheTextAreShown) {
  ProgramDefaults.general.eventlogformat = "%status% %description%";
  LogJobResult("Failed: a\x1b[2Jb\r\nOK 1 forged\xc2\x85|next", false);
  EXPECT_EQ(events(), "Failed Failed: a[1B][2Jb[0D][0A]OK 1 forged[C2][85]\r\nnext\r\n");
}

TEST_F(EventLog, OffMeansNoFile) {
  ProgramDefaults.general.eventlogenabled = false;
  LogJobResult("nothing", false);
  EXPECT_FALSE(std::filesystem::exists(EventLogFile));
}

TEST_F(EventLog, ModeOneKeepsOnlyTheLatestRun) {
  ProgramDefaults.general.eventlogtype = 1;
  ProgramDefaults.general.eventlogformat = "%description%";
  LogJobResult("run 1 a", true);
  LogJobResult("run 1 b", true);
  ResetEventLog();  // a new process run
  LogJobResult("run 2", true);
  EXPECT_EQ(events(), "run 2\r\n");

  ProgramDefaults.general.eventlogtype = 0;
  ResetEventLog();
  LogJobResult("appended", true);
  EXPECT_EQ(events(), "run 2\r\nappended\r\n");
}

TEST_F(EventLog, SystemLogModeSendsEachEventToTheSystemLogNotTheFile) {
  // A system log socket of the test's own, in place of /dev/log.
  const std::string socket_path = (dir_.path() / "log").string();
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string saved = SystemLogSocket;
  SystemLogSocket = socket_path;

  ProgramDefaults.general.eventlogtype = 2;
  ProgramDefaults.general.eventlogformat = "%status% %description%";
  LogJobResult("to syslog", true);
  set_exit_code(4);
  LogJobResult("first|second", false);
  SystemLogSocket = saved;

  std::vector<std::string> got;
  char buffer[1024];
  for (int i = 0; i < 3; ++i) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.emplace_back(buffer, std::size_t(n));
  }
  ::close(fd);
  // user.info for a success, user.err for a failure; a "|" makes a line
  // of its own.
  const std::string tag = R"( Tessara\[)" + kPid + R"(\]: )";
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::regex_match(got[0], std::regex("<14>[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d" + tag + "OK to syslog")))
      << got[0];
  EXPECT_TRUE(std::regex_match(got[1], std::regex("<11>.*" + tag + "Failed first"))) << got[1];
  EXPECT_TRUE(std::regex_match(got[2], std::regex("<11>.*" + tag + "second"))) << got[2];
  EXPECT_FALSE(std::filesystem::exists(EventLogFile));
}

// The engine records its start-up failure, password hidden in %clp%.
TEST(EventLogEngine, BadSwitchIsRecordedInTheDefaultFormat) {
  EngineSandbox box;
  const std::string events = (box / "events.log").string();
  box.write_settings("[General]\neventlogenabled=1\neventlogname=" + events + "\n");
  auto r = box.run({"-zz", "a.txt"});
  EXPECT_EQ(r.exit_code, 12) << r.err;
  auto lines = text_lines(read_file(events));
  ASSERT_EQ(lines.size(), 1u) << read_file(events);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{1,3} Failed \d+ Bad command-line parameters)")))
      << lines[0];

  box.write_settings("[General]\neventlogenabled=1\neventlogtype=1\neventlogname=" + events +
                     "\neventlogformat=%exitcode% %clp%\n");
  r = box.run({"-EMAILPASS=s3cret", "-k", "a.txt"});
  EXPECT_EQ(r.exit_code, 12) << r.err;
  std::string text = read_file(events);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("12 "), std::string::npos) << text;
  EXPECT_NE(text.find("-EMAILPASS=******** -k a.txt"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessara::shell
