// What a run made decides how it ends: a job whose outputs committed
// nothing fails and keeps its input on every road (files, a printer's
// document, a queue, "!" subjobs); a device that stops taking data ends the
// job after printertimeout; a plot file reaches a printer drawn, never as
// its commands in text; printer-language data goes to a file without a
// print server; a quiet run's one line is its failure's reason.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/cups_suite.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string last_line(std::string err) {
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  return err.substr(err.find_last_of('\n') + 1);
}

// A 2 x 2 picture, 24 bits a pixel: one page.
std::string small_bmp() {
  auto le = [](std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xFF);
  };
  std::string b = "BM";
  le(b, 54 + 16, 4);
  le(b, 0, 4);
  le(b, 54, 4);
  le(b, 40, 4);
  le(b, 2, 4);
  le(b, 2, 4);
  le(b, 1, 2);
  le(b, 24, 2);
  le(b, 0, 4);
  le(b, 16, 4);
  le(b, 2835, 4);
  le(b, 2835, 4);
  le(b, 0, 4);
  le(b, 0, 4);
  for (int row = 0; row < 2; ++row) b += std::string("\x00\x00\xff\x00\xff\x00\x00\x00", 8);
  return b;
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

class OutputOutcome : public EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"ztq"}, "ztq"); }
  void SetUp() override {
    EngineOnCupsQueues::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    settings("");
  }
  void settings(const std::string& more) {
    write_file(dir_ / "home/.config/tessara/tessara.ini",
               "[General]\nlogging=1\ndebug=1\nlogname=" + (dir_ / "engine.log").string() + "\n" + more);
  }
  fs::path cwd() const { return dir_ / "cwd"; }
  std::string log() const { return fs::exists(dir_ / "engine.log") ? read_file(dir_ / "engine.log") : std::string(); }
  size_t jobs_so_far() { return listener_->wait_for(0, 0ms).size(); }
};

// Every road with a page range that holds no page of its input: the run
// fails (4, or 26 for a "!" subjob), nothing is written or queued, and the
// input stays with -d, also when a later subjob of it printed.
TEST_F(OutputOutcome, NothingCommittedFailsTheRunAndKeepsTheInputOnEveryRoad) {
  struct Road {
    const char* name;
    std::string switch_;  // on the command line
    std::string bang;     // the same output as a "!" line
    bool queue;
  };
  const Road roads[] = {
      {"PDF", "/FPDF://./o/x.pdf", "!PDF /F./o/x.pdf", false},
      {"TIFF", "/FTIF://./o/x.tif", "!PRINT /FTIF://./o/x.tif", false},
      {"EMF", "/FEMF://./o/x.emf", "", false},
      {"printer to file", "-f./o/x.prn", "!PRINT /F./o/x.prn", false},
      {"queue", "-pztq", "!PRINT /Pztq", true},
  };
  struct Input {
    const char* name;
    const char* file;
    std::string data;
    int pages;
  };
  const Input inputs[] = {{"text", "in.txt", "page one\fpage two\fpage three\n", 3}, {"picture", "in.bmp", small_bmp(), 1}};
  // bang_own_range: the range on the "!" line itself, not the command line.
  enum Form { plain, bang_last, bang_then_more, bang_own_range };
  for (const Input& in : inputs) {
    const std::vector<std::vector<std::string>> ranges = {
        {"/FIRSTPAGE=" + std::to_string(in.pages + 2)}, {"/FIRSTPAGE=3", "/LASTPAGE=2"}};
    for (const Road& road : roads) {
      for (const auto& range : ranges) {
        for (Form form : {plain, bang_last, bang_then_more, bang_own_range}) {
          const bool text = in.pages > 1;
          if (form != plain && (!text || road.bang.empty())) continue;  // pictures carry no "!" lines
          SCOPED_TRACE(std::string(in.name) + " to " + road.name + " " + range.front() +
                       (form == plain            ? ""
                        : form == bang_last      ? " as a subjob"
                        : form == bang_own_range ? " as a subjob with its own range"
                                                 : " as a subjob before another"));
          fs::remove(dir_ / "engine.log");
          fs::remove_all(cwd() / "o");
          fs::create_directories(cwd() / "o");
          std::string data = in.data;
          std::string line = road.bang;
          if (form == bang_own_range)
            for (const std::string& r : range) line += " " + r;
          if (form != plain) data = line + "\n" + data;
          if (form == bang_then_more) data += "!FILE /F./o/f.txt\nlater part\n";
          write_file(cwd() / in.file, data);
          std::vector<std::string> args{"-q", "-d"};
          if (form != bang_own_range) args.insert(args.end(), range.begin(), range.end());
          if (form == plain) args.push_back(road.switch_);
          args.push_back(in.file);
          const size_t before = road.queue ? jobs_so_far() : 0;
          const auto r = run_tessara(args, opts_);
          EXPECT_EQ(r.exit_code, form == plain ? 4 : 26) << r.err << log();
          EXPECT_TRUE(fs::exists(cwd() / in.file)) << "the input was deleted";
          const std::vector<std::string> expected =
              form == bang_then_more ? std::vector<std::string>{"f.txt"} : std::vector<std::string>{};
          EXPECT_EQ(files_in(cwd() / "o"), expected) << log();
          for (const auto& e : fs::directory_iterator(cwd()))
            EXPECT_FALSE(has(e.path().filename().string(), "PAGE=")) << "a range word taken for a file name";
          EXPECT_FALSE(has(log(), "Job complete")) << log();
          EXPECT_FALSE(has(log(), "commands complete")) << log();
          if (road.queue) {
            EXPECT_EQ(listener_->wait_for(before + 1, 1s).size(), before) << "a job reached the queue";
          }
        }
      }
    }
  }
}

// Inputs that give an output nothing to write (an empty input where no
// empty page is made, settings lines whose text is dropped, a "!FILE" line
// with no data) fail on every road and keep their input, alone or after an
// input that printed; a form feed alone is a page and prints.
TEST_F(OutputOutcome, AnInputWithNothingToWriteFailsOnEveryRoad) {
  struct Road {
    const char* name;
    std::vector<std::string> args;
    bool queue;
    bool empty_page;  // an empty input still makes its one empty page
  };
  const Road roads[] = {
      {"PDF", {"/FPDF://./o/x.pdf"}, false, true},
      {"TIFF", {"/FTIF://./o/x.tif"}, false, false},
      {"EMF", {"/FEMF://./o/x.emf"}, false, false},
      {"raw file", {"-vlevel=raw", "-f./o/x.prn"}, false, false},
      {"queue", {"-pztq"}, true, false},
  };
  struct Input {
    const char* name;
    std::string data;
    int fails_with;  // 0: it prints
  };
  const Input inputs[] = {
      {"empty", "", 4},
      {"settings lines only", "!SET pdf-title=x\nthe dropped text\n", 4},
      {"a !FILE line with no data", "!FILE /F./o/f.txt\n", 26},
      {"a form feed alone", "\f", 0},
  };
  write_file(cwd() / "good.txt", "");
  for (const Road& road : roads) {
    for (const Input& in : inputs) {
      for (bool after_good : {false, true}) {
        const int code = in.fails_with == 0 || (in.data.empty() && road.empty_page) ? 0 : in.fails_with;
        SCOPED_TRACE(std::string(in.name) + " to " + road.name + (after_good ? " after an input that printed" : ""));
        fs::remove(dir_ / "engine.log");
        fs::remove_all(cwd() / "o");
        fs::create_directories(cwd() / "o");
        write_file(cwd() / "in.txt", in.data);
        write_file(cwd() / "good.txt", "printed\n");
        std::vector<std::string> args{"-q", "-d"};
        args.insert(args.end(), road.args.begin(), road.args.end());
        if (after_good) args.push_back("good.txt");
        args.push_back("in.txt");
        const size_t before = road.queue ? jobs_so_far() : 0;
        const auto r = run_tessara(args, opts_);
        EXPECT_EQ(r.exit_code, code) << r.err << log();
        EXPECT_EQ(fs::exists(cwd() / "in.txt"), code != 0) << log();
        if (after_good) {
          EXPECT_FALSE(fs::exists(cwd() / "good.txt")) << log();
        }
        const size_t made = after_good ? 1 : 0;
        if (code != 0) {
          EXPECT_TRUE(has(log(), "Nothing was printed or written")) << log();
        }
        if (road.queue) {
          EXPECT_EQ(listener_->wait_for(before + made + 1, code == 0 ? 20s : 1s).size(), before + made + (code == 0))
              << log();
        } else {
          EXPECT_EQ(files_in(cwd() / "o").size(), made + (code == 0)) << log();
        }
      }
    }
  }
}

// A plot file drawn for the queue: a PDF of its lines, not its commands
// as text; a plot wrapped in PJL goes as it came, as PCL does.
TEST_F(OutputOutcome, APlotFileReachesAQueueDrawn) {
  const std::string plot = "IN;SP1;PA0,0;PD1000,0,1000,1000,0,1000,0,0;PU;";
  // As CAD programs write them too: plotter device-control instructions
  // first, or blank lines and lower-case commands.
  const std::string device_control = "\x1b.(;\x1b.I81;;17:\x1b.N;19:" + plot;
  std::string lower = "\r\n  " + plot;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  // What comes before the first instruction (a line end, a byte order
  // mark, a NUL), and instructions without a terminator after IN.
  const std::pair<const char*, std::string> files[] = {
      {"sq.plt", plot},
      {"sq.txt", plot},
      {"dc.plt", device_control},
      {"dc.txt", device_control},
      {"lc.txt", lower},
      {"crlf_dc.txt", "\r\n" + device_control},
      {"bom.txt", "\xEF\xBB\xBF" + plot},
      {"nul.txt", std::string(1, '\0') + plot},
      {"spaced.txt", "IN SP1 PA0,0;PD1000,0,1000,1000,0,1000,0,0;PU;"},
      {"joined.txt", "INSP1;PA0,0;PD1000,0,1000,1000,0,1000,0,0;PU;"}};
  for (const auto& [name, data] : files) write_file(cwd() / name, data);
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    const size_t before = jobs_so_far();
    const auto r = run_tessara({"-q", "-pztq", name}, opts_);
    ASSERT_EQ(r.exit_code, 0) << r.err << log();
    const auto jobs = listener_->wait_for(before + 1, 20s);
    ASSERT_EQ(jobs.size(), before + 1);
    const std::string job = jobs.back();
    ASSERT_TRUE(job.starts_with("%PDF")) << job.substr(0, 80);
    write_file(dir_ / "job.pdf", job);
    const std::string text = run_process({"pdftotext", (dir_ / "job.pdf").string(), "-"}).out;
    EXPECT_FALSE(has(text, "IN;") || has(text, "in;")) << text;
    EXPECT_FALSE(has(text, "PD1000") || has(text, "pd1000")) << text;
    // The square's lines are in the page.
    const auto qdf = run_process({"qpdf", "--qdf", "--object-streams=disable", (dir_ / "job.pdf").string(), "-"});
    EXPECT_TRUE(has(qdf.out, " l\n") || has(qdf.out, " l ")) << "no line drawn";
  }
  const std::string wrapped = "\x1b%-12345X@PJL ENTER LANGUAGE=HPGL2\r\n" + plot + "\x1b%-12345X";
  write_file(cwd() / "wrapped.prn", wrapped);
  const size_t before = jobs_so_far();
  ASSERT_EQ(run_tessara({"-q", "-pztq", "wrapped.prn"}, opts_).exit_code, 0) << log();
  const auto jobs = listener_->wait_for(before + 1, 20s);
  ASSERT_EQ(jobs.size(), before + 1);
  EXPECT_EQ(jobs.back(), wrapped);
}

class OutputOutcomeAlone : public ::testing::Test {
 protected:
  void SetUp() override { settings(""); }
  void settings(const std::string& more) {
    sb_.write_settings("[General]\nlogging=1\ndebug=1\nlogname=" + (sb_ / "engine.log").string() + "\n" + more);
  }
  std::string log() const { return fs::exists(sb_ / "engine.log") ? read_file(sb_ / "engine.log") : std::string(); }
  ProcessResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    ProcessOptions o = sb_.options();
    for (const auto& [k, v] : env) o.env[k] = v;
    return run_tessara(args, o);
  }
  EngineSandbox sb_;
};

// Runs the engine with its standard output on a terminal nobody reads: a
// pseudo-terminal whose other end is held open but never read.  Answers the
// exit code (-1 when it had to be killed), and whether the terminal's modes
// were as before afterwards.
struct TerminalRun {
  int exit_code = -1;
  bool modes_kept = false;
};
TerminalRun run_on_unread_terminal(const std::vector<std::string>& args, const ProcessOptions& opt,
                                   const fs::path& err_file) {
  TerminalRun result;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return result;
  const int line = ::grantpt(master) == 0 && ::unlockpt(master) == 0
                       ? ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC)
                       : -1;
  termios before{};
  if (line >= 0 && ::tcgetattr(line, &before) == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, line, 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, opt.cwd.c_str());
    std::vector<std::string> argv{tessara_exe().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = build_env(opt);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    for (auto& e : env) ev.push_back(e.data());
    av.push_back(nullptr);
    ev.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, av[0], &actions, nullptr, av.data(), ev.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + 60s; pid > 0;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    termios after{};
    result.modes_kept = ::tcgetattr(line, &after) == 0 && after.c_iflag == before.c_iflag &&
                        after.c_oflag == before.c_oflag && after.c_cflag == before.c_cflag &&
                        after.c_lflag == before.c_lflag && cfgetospeed(&after) == cfgetospeed(&before);
  }
  if (line >= 0) ::close(line);
  ::close(master);
  return result;
}

// A terminal nobody reads, a FIFO whose reader never reads and one that
// nobody opens stand for a printer that stops taking data: every output
// (raw bytes, PDF, TIFF, EMF, a "!FILE" and a "!PDF" subjob) fails the job
// after printertimeout, not after the default five minutes, nor never, and
// a terminal keeps its modes.
TEST_F(OutputOutcomeAlone, AReaderThatTakesNoDataFailsEveryOutputAfterPrinterTimeout) {
  // Without debug lines: the reason must reach the log and the quiet line
  // on its own.
  sb_.write_settings("[General]\nlogging=1\nlogname=" + (sb_ / "engine.log").string() + "\nprintertimeout=3\n");
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "line " + std::to_string(i) + " of a text larger than any pipe holds\n";
  write_file(sb_.work() / "big.txt", big);
  // A picture: one page whose TIFF and EMF are larger than a pipe or a
  // terminal holds.
  {
    constexpr int32_t side = 600, row = side * 3;
    std::string bmp = "BM";
    auto put32 = [&](uint32_t v) { for (int b = 0; b < 4; ++b) bmp.push_back(char(v >> (8 * b))); };
    auto put16 = [&](uint16_t v) { bmp.push_back(char(v)); bmp.push_back(char(v >> 8)); };
    put32(54 + row * side); put32(0); put32(54);
    put32(40); put32(side); put32(side); put16(1); put16(24); put32(0); put32(row * side);
    put32(2835); put32(2835); put32(0); put32(0);
    uint32_t noise = 12345;
    for (int32_t i = 0; i < row * side; ++i) bmp.push_back(char((noise = noise * 1103515245u + 12345u) >> 24));
    write_file(sb_.work() / "pic.bmp", bmp);
  }
  enum Form { raw, pdf, tiff, emf, bang_file, bang_pdf };
  enum Reader { terminal, fifo_unread, fifo_unopened };
  const char* form_names[] = {"raw", "pdf", "tiff", "emf", "bangfile", "bangpdf"};
  const char* reader_names[] = {"a terminal nobody reads", "a FIFO whose reader never reads", "a FIFO nobody opens"};
  for (Form form : {raw, pdf, tiff, emf, bang_file, bang_pdf})
    for (Reader reader : {terminal, fifo_unread, fifo_unopened}) {
      const std::string form_name = form_names[form];
      SCOPED_TRACE(form_name + " to " + reader_names[reader]);
      std::string target = "STDOUT";
      int held = -1;
      if (reader != terminal) {
        const fs::path fifo = sb_.work() / (std::to_string(reader) + form_name + ".fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        if (reader == fifo_unread) held = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        target = "./" + fifo.filename().string();
      }
      fs::remove(sb_ / "engine.log");
      const std::string input = form == tiff || form == emf ? "pic.bmp" : form == bang_file || form == bang_pdf ? "sub.txt" : "big.txt";
      if (form == bang_file || form == bang_pdf)
        write_file(sb_.work() / "sub.txt", (form == bang_file ? "!FILE /F" : "!PDF /F") + target + "\n" + big);
      std::vector<std::string> args = form == raw    ? std::vector<std::string>{"-q", "-vlevel=raw", "-f" + target}
                                      : form == pdf  ? std::vector<std::string>{"-q", "/FPDF://" + target}
                                      : form == tiff ? std::vector<std::string>{"-q", "/FTIF://" + target}
                                      : form == emf  ? std::vector<std::string>{"-q", "/FEMF://" + target}
                                                     : std::vector<std::string>{"-q"};
      args.push_back(input);
      const auto start = std::chrono::steady_clock::now();
      int exit_code = -1;
      std::string err;
      if (reader == terminal) {
        const TerminalRun r = run_on_unread_terminal(args, sb_.options(), sb_ / "err.txt");
        exit_code = r.exit_code;
        err = read_file(sb_ / "err.txt");
        EXPECT_TRUE(r.modes_kept) << "the terminal's modes changed";
      } else {
        const auto r = run(args);
        EXPECT_FALSE(r.timed_out);
        exit_code = r.exit_code;
        err = r.err;
      }
      const auto took = std::chrono::steady_clock::now() - start;
      if (held >= 0) ::close(held);
      EXPECT_EQ(exit_code, form == bang_file || form == bang_pdf ? 26 : 4) << err << log();
      EXPECT_GE(took, 2s);
      EXPECT_LT(took, 30s);
      EXPECT_TRUE(has(log(), reader == fifo_unopened ? "Connection timed out" : "the printer took no data for 3 seconds"))
          << log();
      EXPECT_TRUE(has(err, "timed out")) << err;
      EXPECT_TRUE(fs::exists(sb_.work() / input));
      EXPECT_FALSE(fs::exists(sb_.work() / "STDOUT")) << "standard output was taken for a file's name";
    }
}

// PostScript in PJL, and PCL after a line of text, go to a file as they
// came with no print server to ask.
TEST_F(OutputOutcomeAlone, PrinterLanguageDataGoesToAFileWithoutAPrintServer) {
  const std::string cases[] = {
      "\x1b%-12345X@PJL JOB\r\n@PJL ENTER LANGUAGE=POSTSCRIPT\r\n%!PS\n/Courier findfont 12 scalefont setfont 72 720 "
      "moveto (PJL PS) show showpage\n\x1b%-12345X",
      "Hello\x1b" "E\r\n",
  };
  for (const std::string& data : cases) {
    SCOPED_TRACE(data.substr(0, 20));
    write_file(sb_.work() / "in.prn", data);
    fs::remove(sb_.work() / "o.prn");
    const auto r = run({"-q", "-f./o.prn", "in.prn"}, {{"CUPS_SERVER", "127.0.0.1:1"}});
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    ASSERT_TRUE(fs::exists(sb_.work() / "o.prn")) << log();
    EXPECT_TRUE(read_file(sb_.work() / "o.prn") == data) << "the copy differs from the input";
  }
}

// A quiet run that fails after a subjob printed says why it failed, not
// that the subjob printed.
TEST_F(OutputOutcomeAlone, AQuietFailureAfterASubjobSaysItsReason) {
  write_file(sb_.work() / "in.txt", "!PDF /F./bp.pdf\nhello\n!PDF /F/proc/nowhere/x.pdf\nmore\n");
  const auto r = run({"-q", "in.txt"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(fs::exists(sb_.work() / "bp.pdf"));
  EXPECT_FALSE(has(last_line(r.err), "Bang subjob")) << r.err;
  EXPECT_TRUE(has(last_line(r.err), "/proc/nowhere/x.pdf")) << r.err;
}

// A job handed over on a connection (-socket=, as a feeder starts it) that
// writes nothing fails and leaves no output; a quiet run's line is the
// reason, not the first line of its receipt. What came is kept in failed/;
// a connection without a byte (a check that the port answers) leaves
// nothing to keep.
TEST_F(OutputOutcomeAlone, AReceivedJobThatWritesNothingFailsAndSaysWhy) {
  struct Input {
    const char* name;
    std::string data;
    int code;
    const char* reason;
    size_t kept;
  };
  const Input inputs[] = {
      {"empty", "", 4, "Nothing was printed or written: the job has no pages", 0},
      {"a \"!\" range after its end", "!PDF /F./x.pdf /FIRSTPAGE=3 /LASTPAGE=2\nhi\n", 26,
       "Can't print pages 3 through 2", 1},
      {"a \"!\" first page past the end", "!PDF /F./x.pdf /FIRSTPAGE=5\nhi\n", 26, "Can't start on page 5", 1},
  };
  const std::vector<std::string> outputs[] = {
      {"-vlevel=raw", "-f./o/x.prn"}, {"/FTIF://./o/x.tif"}, {"/FEMF://./o/x.emf"}};
  const fs::path failed = sb_ / ".local" / "state" / "tessara" / "received" / "failed";
  for (const Input& in : inputs)
    for (const auto& out : outputs) {
      SCOPED_TRACE(std::string(in.name) + " to " + out.back());
      fs::remove_all(sb_.work() / "o");
      fs::create_directories(sb_.work() / "o");
      const size_t kept = files_in(failed).size();
      fs::remove(sb_ / "engine.log");
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      ASSERT_EQ(::write(pair[0], in.data.data(), in.data.size()), static_cast<ssize_t>(in.data.size()));
      ::shutdown(pair[0], SHUT_WR);
      std::vector<std::string> argv{"/bin/sh", "-c",
                                    "exec 7<&" + std::to_string(pair[1]) + "; exec \"$0\" -q -socket=7 \"$@\"",
                                    tessara_exe().string()};
      argv.insert(argv.end(), out.begin(), out.end());
      const auto r = run_process(argv, sb_.options());
      ::close(pair[0]);
      ::close(pair[1]);
      EXPECT_EQ(r.exit_code, in.code) << r.err << log();
      EXPECT_TRUE(has(last_line(r.err), in.reason)) << r.err;
      EXPECT_TRUE(files_in(sb_.work() / "o").empty());
      EXPECT_EQ(files_in(failed).size(), kept + in.kept) << log();
    }
}

// A "!" subjob whose output cannot be made fails as a subjob (26) on every
// kind of output, and the input stays under -d.
TEST_F(OutputOutcomeAlone, ASubjobWhoseOutputCannotBeMadeEndsAsAFailedSubjob) {
  for (const char* line : {"!FILE /F./no/such/x.txt", "!PDF /F./no/such/x.pdf", "!PRINT /FTIF://./no/such/x.tif"}) {
    SCOPED_TRACE(line);
    write_file(sb_.work() / "in.txt", std::string(line) + "\nbody line\n");
    const auto r = run({"-q", "-d", "in.txt"});
    EXPECT_EQ(r.exit_code, 26) << r.err << log();
    EXPECT_TRUE(fs::exists(sb_.work() / "in.txt"));
  }
}

// A "!FILE" subjob's data goes whole when its range holds one of its pages
// (pieces between form feeds), and is no file when it holds none.
TEST_F(OutputOutcomeAlone, AFileSubjobWritesItsDataOnlyWhenItsRangeHoldsAPage) {
  struct Case {
    const char* range;
    int code;
    const char* reason;  // empty when the file is written
  };
  const Case cases[] = {
      {"/FIRSTPAGE=9", 26, "Can't start on page 9; job contains 3 pages"},
      {"/FIRSTPAGE=3 /LASTPAGE=1", 26, "Can't print pages 3 through 1; job contains 3 pages"},
      {"/FIRSTPAGE=3", 0, ""},
  };
  const std::string body = "P1\fP2\fP3\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    fs::remove(sb_.work() / "b.prn");
    write_file(sb_.work() / "in.txt", "!FILE /F./b.prn " + std::string(c.range) + "\n" + body);
    const auto r = run({"-q", "-d", "in.txt"});
    EXPECT_EQ(r.exit_code, c.code) << r.err << log();
    EXPECT_EQ(fs::exists(sb_.work() / "in.txt"), c.code != 0) << "-d and the exit code disagree";
    if (*c.reason) {
      EXPECT_TRUE(has(last_line(r.err), c.reason)) << r.err;
      EXPECT_FALSE(fs::exists(sb_.work() / "b.prn"));
    } else {
      ASSERT_TRUE(fs::exists(sb_.work() / "b.prn"));
      EXPECT_EQ(read_file(sb_.work() / "b.prn"), body);
    }
  }
}

// A "!PDF" line may name a TIFF output, to a file or to standard output.
TEST_F(OutputOutcomeAlone, APdfSubjobWritesTheTiffItNames) {
  for (const char* to : {"TIF://./x.tif", "TIF://STDOUT"}) {
    SCOPED_TRACE(to);
    fs::remove(sb_.work() / "x.tif");
    write_file(sb_.work() / "in.txt", "!PDF /F" + std::string(to) + "\nhello\n");
    const auto r = run({"-q", "in.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    const std::string tif = std::string(to).ends_with("STDOUT") ? r.out
                            : fs::exists(sb_.work() / "x.tif") ? read_file(sb_.work() / "x.tif")
                                                               : std::string();
    EXPECT_TRUE(tif.starts_with(std::string("II*\0", 4)) || tif.starts_with(std::string("MM\0*", 4)))
        << "no TIFF written";
  }
}

// Pages of a PCL job that print their "!" lines: a later page's PDF subjob
// holds that page's text only, none of the PCL around the command line,
// also when the run sends its own output raw.
TEST_F(OutputOutcomeAlone, ALaterPagesPdfSubjobPrintsNoPclOfItsCommandLine) {
  write_file(sb_.config_dir() / "bang.profile", "[Tessara]\npclbang=1\n");
  for (const std::vector<std::string>& level : {std::vector<std::string>{}, std::vector<std::string>{"-vlevel=raw"}}) {
    SCOPED_TRACE(level.empty() ? "as the text says" : level.front());
    fs::remove(sb_.work() / "k2.pdf");
    write_file(sb_.work() / "in.pcl",
               "\x1b" "E\x1b&a0R!FILE /Fk1.pcl\r\nPage1 file\f\x1b&a0R!PDF /Fk2.pdf\r\nPage2 pdf\f");
    std::vector<std::string> args{"-q", "-profile=bang"};
    args.insert(args.begin() + 1, level.begin(), level.end());
    args.push_back("in.pcl");
    const auto r = run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err << log();
    const std::string text = run_process({"pdftotext", (sb_.work() / "k2.pdf").string(), "-"}).out;
    EXPECT_TRUE(has(text, "Page2 pdf")) << text;
    EXPECT_FALSE(has(text, "&a0R")) << text;
    EXPECT_FALSE(has(text, "!PDF")) << text;
  }
}

}  // namespace
}  // namespace tessara::test
