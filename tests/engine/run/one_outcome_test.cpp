// One outcome per input: whichever delivery an input asks for (a fax, a
// mail, a queue, a conversion before its job), from the command line, a "!"
// line or the library, the exit code, -d and the library's answer agree.  A
// delivery that fails keeps its input and leaves an output file of the name
// as it was; one that succeeds deletes its input under -d.  Raw data whose
// page range holds no page reaches no reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/cups_suite.h"
#include "tests/support/smtp_sink.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kKeep = "KEEP\n";

class OneOutcome : public EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"ztq"}, "ztq"); }
  void SetUp() override {
    EngineOnCupsQueues::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The recording fax client: counts its calls, ends as told.
    fs::create_directories(bin());
    write_file(bin() / "sendfax",
               "#!/bin/sh\nd=\"" + bin().string() +
                   "\"\nn=$(cat \"$d/count\" 2>/dev/null || echo 0)\necho $((n+1)) > \"$d/count\"\n"
                   "exit ${FAKE_SENDFAX_EXIT:-0}\n");
    ::chmod((bin() / "sendfax").c_str(), 0755);
    write_file(cwd() / "notes.txt", "notes for the fax\n");
  }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path cwd() const { return dir_ / "cwd"; }
  fs::path log_file() const { return dir_ / "engine.log"; }
  std::string log() const { return fs::exists(log_file()) ? read_file(log_file()) : std::string(); }
  int fax_calls() const { return fs::exists(bin() / "count") ? std::stoi(read_file(bin() / "count")) : 0; }
  // Settings with the SMTP method at `smtp_port` on loopback.
  void settings(int smtp_port) const {
    write_file(dir_ / "home/.config/tessara/tessara.ini",
               "[General]\nlogging=1\ndebug=1\nlogname=" + log_file().string() +
                   "\n[Email]\ndefaulttype=SMTP\n[EmailSMTP]\nserver=127.0.0.1\nport=" + std::to_string(smtp_port) +
                   "\nfrom=Robot\nfromaddress=robot@example.test\n");
  }
  ProcessOptions options(bool fax_fails) const {
    ProcessOptions o = opts_;
    o.env["PATH"] = bin().string() + ":/usr/bin:/bin";
    o.env["FAKE_SENDFAX_EXIT"] = fax_fails ? "3" : "0";
    return o;
  }
};

TEST_F(OneOutcome, ExitCodeDeleteAndLibraryAnswerAgreeOnEveryDelivery) {
  if (!have_program("pdfinfo") || !have_program("pdftoppm")) GTEST_SKIP() << "poppler's tools are not installed";
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  const int nobody = reserved_port();
  // A PDF that converts, made by the engine itself.
  settings(nobody);
  write_file(cwd() / "page.txt", "a page of text\n");
  ASSERT_EQ(run_process({tessara_exe().string(), "-q", "/FPDF://./good.pdf", "page.txt"}, options(false)).exit_code, 0)
      << log();

  enum Entry { command, bang, library };
  enum Delivery { fax, mail, queue, convert };
  struct Row {
    const char* what;
    Entry entry;
    Delivery delivery;
    // command: the switches before the input; bang: the input's text;
    // library: the output (zt_set_output) or, for a queue, the printer.
    std::vector<std::string> args;
    std::string text;
    int failed_code;        // the exit code when the delivery fails
    const char* output{};   // a file of this name stays as it was on failure
  };
  const std::string body = "body line\n";
  const std::vector<Row> rows = {
      {"fax to a print-to name", command, fax, {"/FFAX32://5551234"}, body, 6},
      {"!FAX with an attachment", bang, fax, {}, "!FAX /X5551234 /A./notes.txt\n" + body, 6},
      {"!FAX32 with an attachment", bang, fax, {}, "!FAX32 /X5551234 /A./notes.txt\n" + body, 6},
      {"!FAX alone", bang, fax, {}, "!FAX /X5551234\n" + body, 26},
      {"library fax", library, fax, {"FAX32://5551234"}, body, 0},
      {"PDF mailed once written", command, mail, {"/FPDF://./o/x.pdf?email=desk@example.test"}, body, 5},
      {"PDF mailed after the run", command, mail, {"/FPDF://./o/x.pdf", "/EMAIL=desk@example.test"}, body, 5},
      {"!EMAIL as the text", bang, mail, {}, "!EMAIL /EMAIL=desk@example.test /J\"x\" /i\n" + body, 5},
      {"!EMAIL as an attachment", bang, mail, {}, "!EMAIL /EMAIL=desk@example.test /JReport\n" + body, 5},
      {"library PDF mailed once written", library, mail, {"PDF://./o/x.pdf?email=desk@example.test"}, body, 0},
      {"queue", command, queue, {"-p@Q@"}, body, 3},
      {"!PRINT", bang, queue, {}, "!PRINT /P@Q@\n" + body, 3},
      {"library queue", library, queue, {"@Q@"}, body, 0},
      {"PDF converted first", command, convert, {"/CONVERT=PDF2TIF", "/FTIF://./o/x.tif"}, "", 4, "o/x.tif"},
  };

  for (const Row& row : rows) {
    for (const bool fails : {true, false}) {
      SCOPED_TRACE(std::string(row.what) + (fails ? ", the delivery fails" : ", the delivery succeeds"));
      settings(row.delivery == mail && !fails ? sink.port() : nobody);
      fs::remove(log_file());
      fs::remove(bin() / "count");
      fs::remove_all(cwd() / "o");
      fs::create_directories(cwd() / "o");
      const size_t mails_before = sink.count();
      const size_t jobs_before = listener_->wait_for(0, 0ms).size();
      auto named = [&](std::string s) {
        if (const size_t at = s.find("@Q@"); at != std::string::npos) s.replace(at, 3, fails ? "gone" : "ztq");
        return s;
      };
      // The input: the text, or a PDF that converts (or not).
      const std::string input = row.delivery == convert ? "in.pdf" : "in.txt";
      const std::string data =
          row.delivery == convert ? (fails ? std::string("%PDF-1.4\nno document here\n") : read_file(cwd() / "good.pdf"))
                                  : named(row.text);
      write_file(cwd() / input, data);
      if (row.output && fails) write_file(cwd() / row.output, kKeep);

      if (row.entry == library) {
        const bool to_queue = row.delivery == queue;
        write_file(cwd() / "host.py",
                   "import ctypes, sys\n"
                   "lib = ctypes.CDLL(sys.argv[1])\n"
                   "target = sys.argv[2].encode()\n" +
                       std::string(to_queue ? "lib.zt_set_printer(target)\n" : "lib.zt_set_output(target, len(target))\n") +
                       "name = sys.argv[3].encode()\n"
                       "print('answer', lib.zt_print_file(name, len(name), 0), flush=True)\n");
        const auto r = run_process({"/usr/bin/python3", "host.py", ZTDLL_LIBRARY, named(row.args.front()), input},
                                   options(fails));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(has(r.out, fails ? "answer 0" : "answer 1")) << r.out << log();
      } else {
        std::vector<std::string> args{tessara_exe().string(), "-q", "-d"};
        for (const std::string& a : row.args) args.push_back(named(a));
        args.push_back(input);
        const auto r = run_process(args, options(fails));
        EXPECT_EQ(r.exit_code, fails ? row.failed_code : 0) << r.err << log();
        // -d: the input goes exactly when everything it asked for was done.
        EXPECT_EQ(fs::exists(cwd() / input), fails) << "-d and the outcome disagree\n" << log();
        if (fs::exists(cwd() / input)) { EXPECT_EQ(read_file(cwd() / input), data); }
      }
      if (row.output && fails) {
        EXPECT_EQ(fs::exists(cwd() / row.output) ? read_file(cwd() / row.output) : "(removed)", kKeep)
            << "a failed job replaced its output";
      }
      // A succeeding delivery was made; a failing fax was tried once.
      switch (row.delivery) {
        case fax: EXPECT_EQ(fax_calls(), 1) << log(); break;
        case mail: EXPECT_EQ(sink.count(), mails_before + (fails ? 0 : 1)) << log(); break;
        case queue: {
          const auto jobs = listener_->wait_for(jobs_before + (fails ? 0 : 1), fails ? 1s : 20s);
          EXPECT_EQ(jobs.size(), jobs_before + (fails ? 0 : 1)) << "jobs queued\n" << log();
          break;
        }
        case convert:
          if (!fails) { EXPECT_TRUE(read_file(cwd() / "o/x.tif").starts_with("II*")) << log(); }
          break;
      }
    }
  }
}

// Raw data to a reader that takes nothing back (standard output, a pipe):
// whose range holds no page, it gets nothing and the run fails with its
// input kept; whose range holds a page, it gets every byte.
TEST_F(OneOutcome, RawDataWhoseRangeHoldsNoPageReachesNoReader) {
  settings(reserved_port());
  const std::string pages = "page one\fpage two\fpage three\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string text;
    int code;
    std::string got;  // what the reader gets
  };
  const std::vector<Case> cases = {
      {"past the end", {"/FIRSTPAGE=9", "-vlevel=raw", "-fstdout"}, pages, 4, ""},
      {"reversed", {"/FIRSTPAGE=3", "/LASTPAGE=2", "-vlevel=raw", "-fstdout"}, pages, 4, ""},
      {"from page 2", {"/FIRSTPAGE=2", "-vlevel=raw", "-fstdout"}, pages, 0, pages},
      {"!FILE past the end", {}, "!FILE /FIRSTPAGE=9 /Fstdout\n" + pages, 26, ""},
      {"!FILE from page 3", {}, "!FILE /FIRSTPAGE=3 /Fstdout\n" + pages, 0, pages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(cwd() / "in.txt", c.text);
    std::vector<std::string> args{tessara_exe().string(), "-q", "-d"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("in.txt");
    const auto r = run_process(args, options(false));
    EXPECT_EQ(r.exit_code, c.code) << r.err << log();
    EXPECT_EQ(r.out, c.got);
    EXPECT_EQ(fs::exists(cwd() / "in.txt"), c.code != 0);
  }
}

}  // namespace
}  // namespace tessara::test
