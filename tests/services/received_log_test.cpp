// What a stranger's text makes of the log: by every road a job comes in
// (the listener in the engine and under ztlisten, the despooler likewise
// under ztdespool, the socket hand-over, the LPD server and the FTP
// despooler) and on a local run, names holding control characters (ESC
// sequences, CR, LF, BS, DEL, C1, NUL) leave the log file with every line
// beginning with the system's own prefix, or continuing a message the
// system broke itself, and no control byte but the CR LF ending each line.
// Test time-out: 600 seconds
#include <gtest/gtest.h>

#include <regex>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/services/received_service.h"

namespace tessara::test {
namespace {

using namespace std::string_literals;

// Where a log's bytes go wrong, or "" when they do not.  A stranger's text
// (a mark "log<n>m", or "forged") stands only on a line that begins with a
// prefix of the system's ("<program> yyyy/mm/dd hh:mm:ss  "), or on a line
// of an LPD control record, which the system indents; the system's own
// messages of several lines are its own.  No control byte but TAB and the
// CR LF ending each line (C1 as UTF-8, or a byte 0x80 to 0x9F that no UTF-8
// lead byte carries, counts).
std::string fault_in(const std::string& log) {
  static const std::regex prefix(R"(^[A-Za-z]+ \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}  )");
  static const std::regex stranger(R"(log\d+m|forged)");
  std::size_t from = 0;
  while (from < log.size()) {
    std::size_t end = log.find("\r\n", from);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(from, end - from);
    if (!std::regex_search(line, prefix) && !line.starts_with("  ") && std::regex_search(line, stranger))
      return "a line a stranger began: " + line;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      const auto before = i == 0 ? 0u : static_cast<unsigned char>(line[i - 1]);
      const bool c1 = c >= 0x80 && c <= 0x9F && (before < 0x80 || before == 0xC2);
      if ((c < 0x20 && c != '\t') || c == 0x7F || c1)
        return "byte " + std::to_string(c) + " at " + std::to_string(i) + " of: " + line;
    }
    from = end + 2;
  }
  return {};
}

// One name a stranger chooses.  "@M@" is the job's mark.  A job of its own
// names it in a "!" line; else it is the client's file name (a dropped or
// uploaded file, an LPD data file) on the roads that take names.  `shown`
// is how the log shows it.
struct Form {
  const char* what;
  std::string job;
  std::string name;
  std::string shown;
  std::vector<road> roads{};  // the roads that take it as a name; all for a job's own
};

const std::vector<Form>& forms() {
  static const std::vector<Form> all{
      {"ESC sequences", "!PDF \"/F@M@a\x1b[31mb\x1b]0;t\x07" "c.pdf\"\n@M@ text\n", {}, "@M@a[1B][31mb[1B]]0;t[07]c.pdf"},
      {"CR", "!PDF \"/F@M@a\rTessara 2026/01/01 00:00:00   forged.pdf\"\n@M@ text\n", {},
       "@M@a[0D]Tessara 2026/01/01 00:00:00   forged.pdf"},
      {"BS and DEL", "!FILE \"/F@M@a\bb\x7f" "c.txt\"\n@M@ text\n", {}, "@M@a[08]b[7F]c.txt"},
      {"C1", "!PDF \"/F@M@a\xc2\x85" "b\x9b" "c.pdf\"\n@M@ text\n", {}, "@M@a[C2][85]b[9B]c.pdf"},
      {"NUL", "!FILE \"/F@M@a\0b.txt\"\n@M@ text\n"s, {}, "@M@a[00]b.txt"},
      // A client's name: its job is seen (the services write such names
      // into their own work names with "_" for each control character).
      {"LF in a client's name", "!PDF /F@M@.pdf\n@M@ text\n", "@M@a\nTessara 2026.01.01 00:00:00   forged.txt", "@M@a",
       {road::despooler, road::ztdespool, road::ftp}},
      {"ESC and CR in a client's name", "!PDF /F@M@.pdf\n@M@ text\n", "@M@a\x1b[2Jb\rc.txt", "@M@a",
       {road::despooler, road::ztdespool, road::ftp}},
  };
  return all;
}

std::string marked(std::string text, const std::string& mark) {
  for (size_t at; (at = text.find("@M@")) != std::string::npos;) text.replace(at, 3, mark);
  return text;
}

class ReceivedLog : public ::testing::TestWithParam<road> {};

TEST_P(ReceivedLog, NoNameMakesOrForgesALineOrReachesATerminal) {
  const road r = GetParam();
  if (ftp_skipped(r)) GTEST_SKIP();
  ServiceSetup setup;
  if (r == road::socket) setup.print_to = "/F@OUT@/j.prn";
  ReceivingService s(r, setup);
  ASSERT_TRUE(s.start());
  std::vector<std::string> shown;
  for (const Form& f : forms()) {
    if (!f.roads.empty() && std::find(f.roads.begin(), f.roads.end(), r) == f.roads.end()) continue;
    const std::string mark = "log" + std::to_string(shown.size()) + "m";
    ASSERT_TRUE(s.send(marked(f.job, mark), marked(f.name, mark))) << f.what << "\n" << s.log();
    shown.push_back(marked(f.shown, mark));
  }
  // An LPD client's own control file: its lines are logged as they came
  // (a debug line, its lines indented), its names given to the job.
  if (r == road::lpd) {
    const std::string mark = "log" + std::to_string(shown.size()) + "m";
    ASSERT_TRUE(lpd_print(s.port(), "office",
                          "Hclient\nPalice\nJ" + mark + "a\x1b[2Jb\rTessara 2026/01/01 00:00:00   forged\nN" + mark +
                              "\x1b]0;t\x07\xc2\x9b.txt\nldfA900client\n",
                          {{"dfA900client", "!PDF /F" + mark + ".pdf\n" + mark + " text\n"}}));
    shown.push_back(mark + "a[1B][2Jb[0D]Tessara 2026/01/01 00:00:00   forged");
  }
  // Every name said, shown as the log shows it, and a last job printed.
  ASSERT_TRUE(s.send("!PDF /Flast.pdf\nlast\n"));
  const fs::path last = (r == road::socket ? s.out() : s.work()) / "last.pdf";
  const bool all_said = eventually(
      [&] {
        const std::string log = read_file(s.log_file());
        return fs::exists(last) && std::all_of(shown.begin(), shown.end(),
                                               [&](const std::string& n) { return log.find(n) != std::string::npos; });
      },
      std::chrono::seconds(120));
  s.stop();
  const std::string log = read_file(s.log_file());
  EXPECT_TRUE(all_said) << log;
  for (const std::string& n : shown) EXPECT_NE(log.find(n), std::string::npos) << n << "\n" << log;
  EXPECT_EQ(fault_in(log), "") << log;
  // The service's console (standard error): lines of the log's text.
  const fs::path console = s.sandbox().work() / "stderr.txt";
  std::string err = fs::exists(console) ? read_file(console) : std::string();
  for (size_t at; (at = err.find('\n')) != std::string::npos;) err.replace(at, 1, "");
  EXPECT_EQ(err.find_first_of("\r\x1b\b\x7f"s + '\0'), std::string::npos) << err;
  EXPECT_EQ(err.find("\xc2\x85"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Roads, ReceivedLog,
                         ::testing::Values(road::listener, road::ztlisten, road::despooler, road::ztdespool, road::socket,
                                           road::lpd, road::ftp),
                         [](const ::testing::TestParamInfo<road>& i) { return std::string(road_name(i.param)); });

// A local run's log, of names the user gave (a local job's "${10}" makes a
// line end): the output is written under the name as given, and the log
// shows the names.
TEST(LocalRunLog, NamesOfALocalRunAreShownInTheLog) {
  EngineSandbox box;
  const fs::path log = box / "engine.log";
  const std::string input = "log0m-in\x1b[2J\x7f.txt";
  write_file(box.work() / input, "!PDF \"/Flog2m-a${10}Tessara 2026.01.01 00:00:00   forged.pdf\"\nsubjob text\n");
  const std::string output = "log1m-out\x1b]0;t\x07\b\xc2\x85.pdf";
  const ProcessResult run =
      box.run({"-q", "-debug", "-LOG=" + log.string(), "/FPDF://./" + output, (box.work() / input).string()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(fs::exists(box.work() / "log2m-a\nTessara 2026.01.01 00:00:00   forged.pdf"));
  const std::string text = read_file(log);
  for (const char* shown : {"log0m-in[1B][2J[7F].txt", "log1m-out[1B]]0;t[07][08][C2][85].pdf",
                            "log2m-a[0A]Tessara 2026.01.01 00:00:00   forged.pdf"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  EXPECT_EQ(fault_in(text), "") << text;
}

}  // namespace
}  // namespace tessara::test
