// What a markup job costs is bounded by its size: nests of tables whose tags
// hold an unclosed quote or a stray "<" at any level, tables left open and
// spans of the nest repeated each end within a couple of seconds of CPU on
// PDF, and so does every seed of the markup fuzz corpus.  Through a listener
// such a job holds no other client's job back.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/engine/shell/listen_support.h"
#include "tests/support/test_support.h"

namespace tessara::test {
namespace {

// A document's CPU bound: far above what any of these takes (a few tens of
// milliseconds), far below what a scan that reads a tag again at each ">"
// it swallows takes on the deeper nests (tens of seconds).
constexpr double kCpuSeconds = 2.0;

struct timed_run {
  int status = -1;     // as wait4 reports it
  double cpu = 0;      // user + system seconds
  bool killed = false; // still running after the wall bound
};

// Runs tessara on one document to PDF and measures the CPU it took.
timed_run run_timed(const fs::path& doc, const fs::path& pdf, const std::vector<std::string>& env) {
  const std::vector<std::string> args = {tessara_exe().string(), "-q", "/FPDF://" + pdf.string(), doc.string()};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  timed_run r;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return r;
  rusage use{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const pid_t got = ::wait4(pid, &r.status, WNOHANG, &use);
    if (got == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &r.status, 0, &use);
      r.killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.cpu = double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  return r;
}

struct nest {
  int depth;
  std::string fault;  // "quote": an unclosed quote; "lt": a stray "<"
  std::string tag;    // the tag that holds it: TABLE, TR, TD or FONT
  int level;          // at which level of the nest
  bool closed;        // the nest's tables closed again at the end
  int repeats;        // the nest written this many times
  std::string name() const {
    return std::to_string(depth) + " deep, " + fault + " in " + tag + " at level " + std::to_string(level) +
           (closed ? ", closed" : ", left open") + ", x" + std::to_string(repeats);
  }
};

std::string document(const nest& n) {
  const std::string bad = n.fault == "quote" ? " \"x" : " <y";
  auto open_level = [&](int i) {
    const bool here = i == n.level;
    std::string s = "<TABLE BORDER=1" + std::string(here && n.tag == "TABLE" ? bad : "") + ">";
    s += "<TR" + std::string(here && n.tag == "TR" ? bad : "") + ">";
    s += "<TD" + std::string(here && n.tag == "TD" ? bad : "") + ">";
    if (here && n.tag == "FONT") s += "<FONT FACE=Courier" + bad + ">";
    return s + "c" + std::to_string(i) + " ";
  };
  std::string one;
  for (int i = 0; i < n.depth; ++i) one += open_level(i);
  one += "w";
  if (n.closed)
    for (int i = 0; i < n.depth; ++i) one += "</TD></TR></TABLE>";
  std::string doc = "<ZTML>";
  for (int r = 0; r < n.repeats; ++r) doc += one;
  return doc + "</ZTML>\n";
}

std::vector<nest> family() {
  std::vector<nest> out;
  for (int depth : {8, 40, 200})
    for (const char* fault : {"quote", "lt"})
      for (const char* tag : {"TABLE", "TR", "TD", "FONT"})
        for (int level : {0, depth - 1})
          for (bool closed : {true, false})
            for (int repeats : {1, 3}) out.push_back({depth, fault, tag, level, closed, repeats});
  return out;
}

// Runs every document in a few threads; returns the failures, one a line.
std::string run_all(const std::vector<std::pair<std::string, fs::path>>& docs) {
  EngineSandbox box;
  const std::vector<std::string> env = build_env(box.options());
  const fs::path out = box.work();
  std::atomic<size_t> next{0};
  std::mutex m;
  std::string failures;
  auto worker = [&] {
    for (size_t i; (i = next++) < docs.size();) {
      const fs::path pdf = out / ("d" + std::to_string(i) + ".pdf");
      const timed_run r = run_timed(docs[i].second, pdf, env);
      std::string why;
      if (r.killed) why = "still running after 60 s";
      else if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) why = "status " + std::to_string(r.status);
      else if (r.cpu > kCpuSeconds) why = std::to_string(r.cpu) + " s of CPU";
      else if (!fs::exists(pdf) || fs::file_size(pdf) == 0) why = "no PDF";
      if (!why.empty()) {
        std::lock_guard lock(m);
        failures += docs[i].first + ": " + why + "\n";
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  return failures;
}

TEST(TagScanCost, EveryNestOfBrokenTagsEndsWithinItsBound) {
  TempDir dir;
  std::vector<std::pair<std::string, fs::path>> docs;
  const std::vector<nest> list = family();
  for (size_t i = 0; i < list.size(); ++i) {
    const fs::path doc = dir / ("n" + std::to_string(i) + ".ztml");
    write_file(doc, document(list[i]));
    docs.emplace_back(list[i].name(), doc);
  }
  EXPECT_EQ(run_all(docs), "");
}

TEST(TagScanCost, EveryMarkupFuzzSeedEndsWithinItsBound) {
  std::vector<std::pair<std::string, fs::path>> docs;
  for (const auto& e : fs::directory_iterator(source_dir() / "tests" / "fuzz" / "ztml_seeds"))
    if (e.is_regular_file()) docs.emplace_back(e.path().filename().string(), e.path());
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(run_all(docs), "");
}

// Label cells narrower than a letter: each cell takes one letter and the
// text goes on in the next, so the job ends; it must never start cell after
// cell without placing anything.
TEST(TagScanCost, LabelCellsNarrowerThanALetterStillEnd) {
  TempDir dir;
  const std::string letters(300, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a page 11 units tall", "<ZTML><PAGESIZE Y=11><BODY COLUMNOFFSET=1>NO"},
      {"a page 11 units tall, many letters", "<ZTML><PAGESIZE Y=11><BODY COLUMNOFFSET=1>" + letters},
      {"cells one unit wide", "<ZTML><BODY COLUMNOFFSET=1>" + letters},
      {"cells one unit wide and tall", "<ZTML><BODY COLUMNOFFSET=1 ROWOFFSET=1>" + letters},
      {"a wide page of narrow cells",
       "<ZTML><PAGESIZE X=2147483647 Y=11in><BODY COLUMNOFFSET=1 ROWOFFSET=0.0001in>A<BR>B<BR>" + letters},
  };
  std::vector<std::pair<std::string, fs::path>> docs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path doc = dir / ("l" + std::to_string(i) + ".ztml");
    write_file(doc, cases[i].second);
    docs.emplace_back(cases[i].first, doc);
  }
  EXPECT_EQ(run_all(docs), "");
}

// Replacements work on what the ones before them made: stacked ones that
// each lengthen a line stop at a bound instead of multiplying it.
TEST(TagScanCost, StackedReplacementsEndWithinTheirBound) {
  TempDir dir;
  auto stacked = [](int tags, int lines) {
    std::string doc = "<ZTML>";
    for (int i = 0; i < tags; ++i) doc += "<REPLACE IN=a OUT=aaaaaaaaaa>";
    doc += "\n";
    for (int i = 0; i < lines; ++i) doc += "a\n";
    return doc + "</ZTML>\n";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"7 tags, 10 lines", stacked(7, 10)}, {"8 tags, 1 line", stacked(8, 1)}, {"12 tags, 40 lines", stacked(12, 40)}};
  std::vector<std::pair<std::string, fs::path>> docs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path doc = dir / ("r" + std::to_string(i) + ".ztml");
    write_file(doc, cases[i].second);
    docs.emplace_back(cases[i].first, doc);
  }
  EXPECT_EQ(run_all(docs), "");
}

// A listener takes jobs one after another: the nest is followed by another
// client's plain job, which prints while the nest would still be read if
// its cost grew with the square of its size.
TEST(TagScanCost, AListenerPrintsTheNextClientsJobMeanwhile) {
  EngineSandbox box;
  const int port = reserved_port();
  const fs::path out = box.work() / "out";
  fs::create_directories(out);
  Listener listener(box, {"-q", "-listen", "-port=" + std::to_string(port), "/FPDF://" + (out / "j.pdf").string()});
  ASSERT_TRUE(hand_over(port, document({200, "quote", "TABLE", 0, false, 3})));
  ASSERT_TRUE(hand_over(port, "the next client's job\n"));
  std::string found;
  for (int waited = 0; waited < 300 && found.empty(); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) {
      if (e.path().filename().string()[0] == '.' || fs::file_size(e.path(), ec) == 0 || ec) continue;
      const auto text = run_process({"pdftotext", e.path().string(), "-"});
      if (text.out.find("next client") != std::string::npos) found = e.path().string();
    }
  }
  int status = 0;
  listener.stop_within(10000, status);
  EXPECT_FALSE(found.empty()) << "the plain job was not printed within 30 s\n" << read_file(box.work() / "stderr.txt");
}

}  // namespace
}  // namespace tessara::test
