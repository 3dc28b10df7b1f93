/*
 * Exercises the shared log writer, WriteLog, and format_date_time by reading back the log file and
 * the texts passed to a display hook. The SharedLog fixture resets the log state, installs
 * remember_hook and points LogFile at a fresh temporary folder before each test. Each test then
 * calls WriteLog and checks the two header lines written before the first message, the line
 * prefixes, CR LF endings, suppression of repeats, escaping of control bytes and waiting on a file
 * lock. The last tests write from many threads, forked processes and whole engine runs at once and
 * check that no line is torn.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/shell/config.h"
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

// Guards g_hooked, because remember_hook can be called from several threads at once.
std::mutex g_hook_mutex;
// Every text WriteLog hands to the display hook, in call order; SetUp empties it before each test.
std::vector<std::string> g_hooked;
void remember_hook(const std::string& text) {
  std::lock_guard lock(g_hook_mutex);  // the threads test logs from several threads
  g_hooked.push_back(text);
}

// Date and time as the log writes them by default, then three blanks.
const std::regex kPrefix(R"(^Tessara \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}   )");
// The debug prefix adds two numbers after the time; the test at 658 checks that one of them is the
// process id.
const std::regex kDebugPrefix(R"(^Tessara \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}   \d+ \d+   )");

class SharedLog : public ::testing::Test {
 protected:
  // ResetLogState runs first so that repeats remembered and header state from an earlier test
  // cannot change this one; the hook is installed before any WriteLog. LogHeaderVersion and
  // version_text combine into the first header line, "Tessara version 3, build 1.2.3".
  void SetUp() override {
    ResetLogState();
    g_hooked.clear();
    SetLogDisplayHook(remember_hook);
    ProgramDefaults.general.logging = true;
    ProgramDefaults.general.debug = false;
    LogFile = (dir_.path() / "tessara.log").string();
    LogHeaderVersion = "Tessara version 3";
    LogHeaderNotice = "notice";
    program_info().version_text = "1.2.3";
    program_info().command_line = "tessara -x";
  }
  // Removes the hook so that later tests outside this fixture never push into g_hooked.
  void TearDown() override {
    SetLogDisplayHook(nullptr);
    ProgramDefaults.general.logging = false;
    ProgramDefaults.general.debug = false;
  }
  // Rereads the whole file on each call, so every check sees the latest writes.
  std::string log_text() const { return read_file(LogFile); }
  std::vector<std::string> log_lines() const { return text_lines(log_text()); }

  TempDir dir_;
};

TEST_F(SharedLog, HeaderOnceThenPrefixedLinesEndingInCrLf) {
  WriteLog("first");
  WriteLog("second");
  std::string text = log_text();
  auto lines = log_lines();
  // Four lines: the version header, the notice, then the two messages.
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_TRUE(std::regex_search(lines[0], kPrefix));
  EXPECT_TRUE(lines[0].ends_with("   Tessara version 3, build 1.2.3")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("   notice"));
  EXPECT_TRUE(std::regex_search(lines[2], kPrefix));
  EXPECT_TRUE(lines[2].ends_with("   first"));
  EXPECT_TRUE(lines[3].ends_with("   second"));
  // Every line ends in CR LF and nothing else.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  // As many CR as LF bytes, so no lone CR is written anywhere.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 4);
  EXPECT_NE(text.find("second\r\n"), std::string::npos);
  EXPECT_EQ(g_hooked, (std::vector<std::string>{"first", "second"}));
}

// With debug on, the header gains a third line holding the command line, which puts the message at
// index 3.
TEST_F(SharedLog, DebugAddsProcessAndThreadAndTheCommandLineHeader) {
  ProgramDefaults.general.debug = true;
  WriteLog("Debug: detail");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u) << log_text();
  EXPECT_TRUE(lines[2].ends_with("     Command line: tessara -x")) << lines[2];
  EXPECT_TRUE(std::regex_search(lines[3], kDebugPrefix)) << lines[3];
  EXPECT_NE(lines[3].find(" " + std::to_string(getpid()) + " "), std::string::npos);
  EXPECT_TRUE(lines[3].ends_with("   Debug: detail"));
}

// Both "Debug:" and "debug:" are kept out of the file without debug, but all three texts still
// reach the hook.
TEST_F(SharedLog, DebugMessagesReachTheHookButNotTheFileWithoutDebug) {
  WriteLog("Debug: hidden");
  WriteLog("debug: hidden too");
  WriteLog("shown");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].ends_with("shown"));
  EXPECT_EQ(g_hooked.size(), 3u);
}

// A plain first call still records "plain", so the once call after it is dropped, while a plain
// call is written every time.
TEST_F(SharedLog, OnceDropsRepeatsIncludingAfterAPlainFirstCall) {
  WriteLog("repeat", true);
  WriteLog("repeat", true);
  WriteLog("plain");
  WriteLog("plain", true);
  WriteLog("plain");  // not once: written again
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u + 3u);
  EXPECT_TRUE(lines[2].ends_with("repeat"));
  EXPECT_TRUE(lines[3].ends_with("plain"));
  EXPECT_TRUE(lines[4].ends_with("plain"));
  EXPECT_EQ(g_hooked, (std::vector<std::string>{"repeat", "plain", "plain"}));
}

// Logging is off, so no file is written; the 1000 messages fill the list of remembered texts, and
// "late" is never added, so both once calls show it.
TEST_F(SharedLog, RememberedListStopsAtOneThousand) {
  ProgramDefaults.general.logging = false;
  for (int i = 0; i < 1000; ++i) WriteLog("m" + std::to_string(i));
  g_hooked.clear();
  WriteLog("m5", true);        // remembered: dropped
  WriteLog("late", true);      // not remembered any more: never suppressed
  WriteLog("late", true);
  EXPECT_EQ(g_hooked, (std::vector<std::string>{"late", "late"}));
}

TEST_F(SharedLog, LoggingOffWritesNoFileButShowsAndRemembers) {
  ProgramDefaults.general.logging = false;
  WriteLog("quietly", true);
  EXPECT_FALSE(std::filesystem::exists(LogFile));
  EXPECT_EQ(g_hooked, std::vector<std::string>{"quietly"});
  // The header goes before the first line in the file, whenever that is.
  ProgramDefaults.general.logging = true;
  // Remembered while logging was off, so this once call is dropped and only "now" follows the
  // header.
  WriteLog("quietly", true);  // remembered while off
  WriteLog("now");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].ends_with("now"));
}

TEST_F(SharedLog, BarsSplitOneMessageIntoUnprefixedLines) {
  WriteLog("head|second part|third");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[2].ends_with("   head"));
  EXPECT_EQ(lines[3], "second part");
  EXPECT_EQ(lines[4], "third");
  // The hook gets one text with the bars turned into newlines, while the file gets one prefixed
  // line and two bare ones.
  EXPECT_EQ(g_hooked, std::vector<std::string>{"head\nsecond part\nthird"});
}

// A message's control characters are shown as their bytes in brackets:
// none ends the line, starts a forged one or reaches a terminal, while
// TAB, letters of any script and the "|" line breaks stay as they are.
TEST_F(SharedLog, ControlCharactersAreShownAndOnlyBarsBreakALine) {
  using namespace std::string_literals;
  const struct {
    std::string message, line;
  } cases[] = {
      {"a\x1b[31mb\x1b]0;title\x07", "a[1B][31mb[1B]]0;title[07]"},
      {"done\rTessara 2026/01/01 00:00:00   forged", "done[0D]Tessara 2026/01/01 00:00:00   forged"},
      {"done\r\nTessara 2026/01/01 00:00:00   forged", "done[0D][0A]Tessara 2026/01/01 00:00:00   forged"},
      {"a\bb\x7f" "c", "a[08]b[7F]c"},
      {"a\0b"s, "a[00]b"},
      {"a\xc2\x85" "b\xc2\x9b" "c", "a[C2][85]b[C2][9B]c"},  // C1 as UTF-8
      {"a\x85" "b\x9b" "c", "a[85]b[9B]c"},                  // C1 as Latin-1 bytes
      {"tab\tkept, \xc3\xa9t\xc3\xa9 \xe6\x97\xa5 \xc2\xa0 \xc2\xbb kept", "tab\tkept, \xc3\xa9t\xc3\xa9 \xe6\x97\xa5 \xc2\xa0 \xc2\xbb kept"},
  };
  for (const auto& c : cases) WriteLog(c.message);
  WriteLog("head\x1b|tail");
  const std::string text = log_text();
  const auto lines = log_lines();
  // Two header lines, one line per case, and two lines from the message that is split at its bar.
  ASSERT_EQ(lines.size(), 2u + std::size(cases) + 2u) << text;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(std::regex_search(lines[2 + i], kPrefix)) << lines[2 + i];
    EXPECT_TRUE(lines[2 + i].ends_with("   " + cases[i].line)) << lines[2 + i];
    EXPECT_EQ(g_hooked[i], cases[i].line);
  }
  // The ESC byte before the bar is escaped, and the split still happens after it.
  EXPECT_TRUE(lines[lines.size() - 2].ends_with("   head[1B]")) << text;
  EXPECT_EQ(lines.back(), "tail");
  EXPECT_EQ(g_hooked.back(), "head[1B]\ntail");
  // The only control bytes in the file: TAB and the CR LF ending each line.
  std::string bytes = text;
  // Removes each CR LF ending first, so any control byte still counted came from a message.
  for (std::size_t at; (at = bytes.find("\r\n")) != std::string::npos;) bytes.erase(at, 2);
  EXPECT_EQ(std::count_if(bytes.begin(), bytes.end(),
                          [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }),
            0)
      << text;
}

TEST_F(SharedLog, TheHeaderShowsControlCharactersOfTheCommandLine) {
  ProgramDefaults.general.debug = true;
  program_info().command_line = "tessara -vdocname=a\x1b[2J\nb";
  WriteLog("line");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u) << log_text();
  // The header's command line is escaped the same way as a message, so its ESC and newline cannot
  // break the line.
  EXPECT_TRUE(lines[2].ends_with("  Command line: tessara -vdocname=a[1B][2J[0A]b")) << lines[2];
}

// An empty message writes no header and calls no hook.
TEST_F(SharedLog, EmptyMessageWritesNothing) {
  WriteLog("");
  EXPECT_FALSE(std::filesystem::exists(LogFile));
  EXPECT_TRUE(g_hooked.empty());
}

// The folder is missing, so the file cannot be opened; the message still reaches the hook, and no
// error text is added there.
TEST_F(SharedLog, UnopenableFileStillReachesTheHook) {
  LogFile = (dir_.path() / "missing-folder" / "x.log").string();
  WriteLog("still shown");
  EXPECT_EQ(g_hooked, std::vector<std::string>{"still shown"});
}

// Another open file description holds the lock on the whole file.
int hold_lock(const std::string& path) {
  // O_CREAT lets the lock be taken before any log file exists.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  // A zero l_len locks from offset 0 to the end of the file, however far it grows.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // An open file description lock conflicts with any other open description, even in this same
  // process, where a classic fcntl record lock would not.
  if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) return -1;
  return fd;
}

// The helper thread closes the descriptor after 300 ms, which releases the lock; the 250 ms bound
// leaves slack for timing.
TEST_F(SharedLog, WaitsForAnotherWritersLock) {
  int fd = hold_lock(LogFile);
  ASSERT_GE(fd, 0);
  std::thread release([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(fd);
  });
  auto start = std::chrono::steady_clock::now();
  WriteLog("after the wait");
  auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_TRUE(log_lines().back().ends_with("after the wait"));
}

TEST_F(SharedLog, GivesUpAfterFiveSecondsAndReportsThroughTheHook) {
  int fd = hold_lock(LogFile);
  ASSERT_GE(fd, 0);
  // The lock is never released here, so WriteLog gives up; the file stays empty and even the
  // header is not written.
  WriteLog("lost line");
  ::close(fd);
  ASSERT_EQ(g_hooked.size(), 2u);
  EXPECT_TRUE(g_hooked[0].starts_with("Unable to lock log file, error: ")) << g_hooked[0];
  // The lock error reaches the hook before the message that was lost.
  EXPECT_EQ(g_hooked[1], "lost line");
  EXPECT_EQ(log_text(), "");
}

// Lines of a concurrent run: every message line whole, every writer's lines
// all present, the continuation lines right after their first line.
void expect_whole_lines(const std::vector<std::string>& lines, int writers, int per_writer,
                        const std::string& filler) {
  std::map<int, int> seen;
  // Anchored at both ends, so a line that another writer broke into or cut short fails the match.
  const std::regex line_re("^Tessara .*   w(\\d+) l(\\d+) " + filler + "$");
  for (const auto& l : lines) {
    // Header lines are skipped; they may appear once per process.
    if (l.ends_with("Tessara version 3, build 1.2.3") || l.ends_with("   notice")) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line_re)) << "torn line: " << l.substr(0, 120);
    ++seen[std::stoi(m[1])];
  }
  ASSERT_EQ(static_cast<int>(seen.size()), writers);
  for (const auto& [w, n] : seen) EXPECT_EQ(n, per_writer) << "writer " << w;
}

TEST_F(SharedLog, ThirtyProcessesWriteThirtyWholeLinesEach) {
  const std::string filler(700, 'x');
  std::vector<pid_t> children;
  for (int w = 0; w < 30; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int l = 0; l < 30; ++l)
        WriteLog("w" + std::to_string(w) + " l" + std::to_string(l) + " " + filler);
      // _exit ends the child without running the test framework's teardown or exit handlers.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto lines = log_lines();
  // Each forked child writes its own two header lines, giving 30 × 2 header lines besides the 900
  // message lines.
  EXPECT_EQ(lines.size(), 30u * 30u + 30u * 2u);  // every child writes its own header
  expect_whole_lines(lines, 30, 30, filler);
}

TEST_F(SharedLog, ThreadsOfOneProcessNeverInterleave) {
  const std::string filler(300, 'y');
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w)
    threads.emplace_back([w, &filler] {
      for (int l = 0; l < 100; ++l)
        WriteLog("w" + std::to_string(w) + " l" + std::to_string(l) + " " + filler);
    });
  for (auto& t : threads) t.join();
  auto lines = log_lines();
  // Threads share one process, so the header is written only once.
  EXPECT_EQ(lines.size(), 8u * 100u + 2u);
  EXPECT_EQ(g_hooked.size(), 8u * 100u);
  expect_whole_lines(lines, 8, 100, filler);
}

TEST(DateTimeFormat, PicturesAsTheLogAndEventsUseThem) {
  std::tm tm {};
  tm.tm_year = 2024 - 1900;
  // tm_mon counts from zero, so 2 is March; tm_isdst of -1 lets mktime decide on daylight saving.
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(42);
  EXPECT_EQ(format_date_time("yyyy/mm/dd", when), "2024/03/07");
  // After "hh", "mm" means minutes; a single "z" writes the milliseconds unpadded as 42, and "zzz"
  // pads them to three digits as 042.
  EXPECT_EQ(format_date_time("hh:mm:ss.z", when), "09:05:03.42");
  EXPECT_EQ(format_date_time("hh:nn:ss.zzz", when), "09:05:03.042");
  EXPECT_EQ(format_date_time("yymmdd", when), "240307");
  EXPECT_EQ(format_date_time("d/m/yy h", when), "7/3/24 9");
}

// Thirty engines started at once, each logging one message of thirty lines
// (a bad switch whose text holds "|"): every engine's lines arrive whole and
// together.
TEST(SharedLogEngines, ThirtyEnginesAtOnceNeverTearALine) {
  EngineSandbox box;
  const std::string log = (box / "engines.log").string();
  const std::string filler(200, 'z');
  std::vector<std::thread> runs;
  std::vector<int> codes(30, -1);
  for (int e = 0; e < 30; ++e) {
    runs.emplace_back([&, e] {
      // "-zz" plus the number is an unknown switch; each of the 29 "|" parts becomes a
      // continuation line of the error message.
      std::string arg = "-zz" + std::to_string(e);
      for (int l = 1; l < 30; ++l) arg += "|e" + std::to_string(e) + " l" + std::to_string(l) + " " + filler;
      codes[e] = box.run({"-LOG=" + log, arg}).exit_code;
    });
  }
  for (auto& t : runs) t.join();
  // Exit code 12 is what each engine run is expected to return for a bad parameter.
  for (int e = 0; e < 30; ++e) EXPECT_EQ(codes[e], 12) << "engine " << e;

  auto lines = text_lines(read_file(log));
  // Per engine: two header lines, the first message line, its 29 continuation lines, and one more
  // line, "Bad command-line parameters".
  ASSERT_EQ(lines.size(), 30u * (2 + 30 + 1));
  const std::regex first_re(R"(^Tessara .*   Bad parameter: -zz(\d+)$)");
  std::set<int> engines;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, first_re)) continue;
    int e = std::stoi(m[1]);
    engines.insert(e);
    // Makes sure all 29 continuation lines exist before they are indexed.
    ASSERT_LE(i + 29, lines.size() - 1);
    for (int l = 1; l < 30; ++l)
      ASSERT_EQ(lines[i + l], "e" + std::to_string(e) + " l" + std::to_string(l) + " " + filler)
          << "engine " << e << " line " << l;
  }
  EXPECT_EQ(engines.size(), 30u);
  int others = 0;
  for (const auto& l : lines) {
    if (l.starts_with("Tessara ")) {
      ASSERT_TRUE(l.ends_with("Bad command-line parameters") || l.find("Bad parameter: -zz") != std::string::npos ||
                  l.find("Tessara version 3, build ") != std::string::npos ||
                  l.ends_with("Tessara print-job engine"))
          << l;
    } else {
      ++others;
    }
  }
  // Only continuation lines lack the prefix, and there are 29 of them for each of the 30 engines.
  EXPECT_EQ(others, 30 * 29);
}

}  // namespace
}  // namespace tessara::shell
