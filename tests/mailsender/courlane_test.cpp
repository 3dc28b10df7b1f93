// courlane through its command line: usage errors, the message handed to a
// recording sendmail first on PATH, and the exit codes of failed sends.  The
// engine's "!COURLANE" starts it with the subjob as its file.
#include <gtest/gtest.h>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/test_support.h"

namespace tessara::test {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets a sandbox whose bin folder holds a fake sendmail; the fake writes its arguments
// to args.txt and the message it got to message.eml, so a message.eml there means a mail was sent.
class Courlane : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    make_fake_sendmail(bin(), 0);
    // The explicit length 22 keeps the literal's closing NUL, one byte past its 21 characters, so
    // the attachment check also covers a zero byte, high bytes and a CRLF.
    write_file(sb_.work() / "report.pdf", std::string("%PDF-1.4\n\x01\x02\xff binary\r\n", 22));
    write_file(sb_.work() / "notes.txt", "first\nsecond\n");
  }
  fs::path bin() const { return sb_.work() / "bin"; }
  // PATH starts with bin so the fake sendmail is found before any installed one.
  ProcessResult courlane(const std::vector<std::string>& args) {
    ProcessOptions o = sb_.options();
    o.env["PATH"] = bin().string() + ":/usr/bin:/bin";
    std::vector<std::string> argv{(bin_dir() / "courlane").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, o);
  }
  bool sent() const { return fs::exists(bin() / "message.eml"); }
  received_mail mail() const { return parse_mail(read_file(bin() / "message.eml")); }
  EngineSandbox sb_;
};

TEST_F(Courlane, UsageErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // Runs without arguments or with an unknown switch fail with 81 or 80. A missing file or
    // include file fails with 81 and is named. With -q the same failure prints nothing.
    const char* reason;  // "" : nothing on the console at all
  } cases[] = {
      {{}, 81, "Must provide a valid file name, include file or note text for message body"},
      {{"-x"}, 80, "Parameter error"},
      {{"/"}, 80, "Parameter error"},
      {{"-edesk@example.test", "report.pdf", "nothere.pdf"}, 81, "Missing or invalid file name(s): nothere.pdf"},
      {{"-edesk@example.test", "-imissing.txt"}, 81, "Missing or invalid file name(s): missing.txt"},
      {{"-q", "-edesk@example.test", "nothere.pdf"}, 81, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto r = courlane(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (*c.reason) {
      // Every error that is shown comes with the usage text, and all its lines end in CRLF.
      EXPECT_TRUE(has(r.out, "Format:\r\nCourlane [options] [filename filename2...]\r\n")) << r.out;
      EXPECT_TRUE(has(r.out, std::string(c.reason) + "\r\n")) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(sent());
  }
}

TEST_F(Courlane, MailsTheNoteAndTheFiles) {
  auto note = courlane({"-edesk@example.test", "-nHello|World"});
  ASSERT_EQ(note.exit_code, 0) << note.out << note.err;
  // -t takes the recipients from the message headers, and -i keeps a lone dot from ending the
  // message.
  EXPECT_EQ(read_file(bin() / "args.txt"), "-t\n-i\n");
  auto m = mail();
  EXPECT_EQ(m.headers["to"], "desk@example.test");
  // A '|' in the note text becomes a CRLF line break.
  EXPECT_EQ(m.text, "Hello\r\nWorld\r\n");
  EXPECT_TRUE(m.attachments.empty());

  // A list file, a path from the root (a file, not a switch), an include
  // file as the body, copies and a subject.
  write_file(sb_.work() / "files.lst", "  report.pdf \n\n@\n");
  const std::string root_path = (sb_.work() / "notes.txt").string();
  // Switches may start with '/' as well as '-'. Spaces around a list file's names are trimmed, and
  // its blank line and lone '@' add no attachment. An absolute path is taken as a file, not a
  // switch.
  auto files = courlane({"/eboss@example.test, desk@example.test", "/cops@example.test", "/baudit@example.test",
                         "/sMonth end", "-inotes.txt", "@files.lst", root_path});
  ASSERT_EQ(files.exit_code, 0) << files.out << files.err;
  m = mail();
  EXPECT_EQ(m.headers["to"], "boss@example.test, desk@example.test");
  EXPECT_EQ(m.headers["cc"], "ops@example.test");
  EXPECT_EQ(m.headers["bcc"], "audit@example.test") << "sendmail -t reads and removes it";
  EXPECT_EQ(m.headers["subject"], "Month end");
  // The include file's lines are joined with CRLF, and its final newline is dropped.
  EXPECT_EQ(m.text, "first\r\nsecond");
  // Attachments follow the order on the command line: the list's report.pdf comes first, then the
  // absolute path.
  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_EQ(m.attachments[0].name, "report.pdf");
  EXPECT_EQ(m.attachments[0].bytes, read_file(sb_.work() / "report.pdf"));
  EXPECT_EQ(m.attachments[1].name, "notes.txt");
  EXPECT_EQ(m.attachments[1].bytes, "first\nsecond\n");
}

TEST_F(Courlane, FailedSendsEndWithTheirCodes) {
  make_fake_sendmail(bin(), 67);
  auto unknown = courlane({"-enobody@example.test", "report.pdf"});
  // The fake sendmail exits 67, and courlane reports error 14, unknown recipient, and exits 64.
  EXPECT_EQ(unknown.exit_code, 64) << unknown.out << unknown.err;
  EXPECT_TRUE(has(unknown.out, "error 14: unknown recipient")) << unknown.out;

  make_fake_sendmail(bin(), 0);
  // The file left by the earlier run is removed, so sent() only sees what the following runs
  // write.
  fs::remove(bin() / "message.eml");
  // A line break in a header text would add a recipient: refused.
  auto injected = courlane({"-edesk@example.test\nBcc: victim@example.test", "report.pdf"});
  // A line break in a recipient or in the subject is refused with 52 before sendmail is started.
  EXPECT_EQ(injected.exit_code, 52) << injected.out << injected.err;
  auto subject = courlane({"-edesk@example.test", "-sHi\r\nBcc: victim@example.test", "report.pdf"});
  EXPECT_EQ(subject.exit_code, 52) << subject.out << subject.err;
  EXPECT_FALSE(sent());

  // A fax needs the mail-to-fax gateway: without one nothing is sent.
  auto fax = courlane({"-f5551234", "report.pdf"});
  // A fax with no -p profile fails with 49.
  EXPECT_EQ(fax.exit_code, 49) << fax.out << fax.err;
  EXPECT_TRUE(has(fax.out, "MAPI fax requires a profile")) << fax.out;
  EXPECT_FALSE(sent());
}

TEST_F(Courlane, AFaxGoesToTheGatewayTheProfileNames) {
  make_fake_sendmail(bin(), 0);
  auto fax = courlane({"-f555 1234", "-p%n@fax.example.test", "-sInvoice", "report.pdf"});
  EXPECT_EQ(fax.exit_code, 0) << fax.out << fax.err;
  ASSERT_TRUE(sent());
  auto m = mail();
  EXPECT_EQ(m.headers["to"], "5551234@fax.example.test");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].bytes, read_file(sb_.work() / "report.pdf"));
  // A number that is no number would change the address: refused.
  fs::remove(bin() / "message.eml");
  auto odd = courlane({"-f5551234@evil.example.test,x", "-p%n@fax.example.test", "report.pdf"});
  // A number that holds '@' or ',' is refused with 64, and nothing is sent.
  EXPECT_EQ(odd.exit_code, 64) << odd.out << odd.err;
  EXPECT_FALSE(sent());
}

TEST_F(Courlane, BangCourlaneMailsTheSubjob) {
  // Logging to engine.log is turned on so a failure shows the engine's side in the test's message.
  sb_.write_settings("[General]\nlogging=1\nlogname=" + (sb_.work() / "engine.log").string() + "\ndebug=1\n");
  write_file(sb_.work() / "job.txt", "!COURLANE -eops@example.test \"-sFrom a job\"\nsubjob line\n");
  ProcessOptions o = sb_.options();
  o.env["PATH"] = bin().string() + ":/usr/bin:/bin";
  // The job's first line starts courlane with a quoted subject. The file named with -A comes out
  // as the first attachment, and the rest of the job, the subjob, as the second.
  auto r = run_process({tessara_exe().string(), "-q", "-vlevel=raw", "-f./rest.prn", "-A./report.pdf", "job.txt"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << read_file(sb_.work() / "engine.log");
  ASSERT_TRUE(sent()) << read_file(sb_.work() / "engine.log");
  auto m = mail();
  EXPECT_EQ(m.headers["to"], "ops@example.test");
  EXPECT_EQ(m.headers["subject"], "From a job");
  ASSERT_EQ(m.attachments.size(), 2u) << m.raw;
  EXPECT_EQ(m.attachments[0].bytes, read_file(sb_.work() / "report.pdf"));
  EXPECT_EQ(m.attachments[1].bytes, "subjob line\n");
}

}  // namespace
}  // namespace tessara::test
