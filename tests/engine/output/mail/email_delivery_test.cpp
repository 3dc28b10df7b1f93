// E-mail delivery through the real engine: an e-mail profile sends the
// inputs to an SMTP sink on loopback, a PDF job mails the file it wrote, the
// checks refuse bad requests before anything is sent, TLS is checked against
// a test CA, and the MAPI method hands the message to a recording sendmail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "tests/engine/shell/startup_sandbox.h"
#include "tests/support/background_process.h"
#include "tests/support/http_server.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace tessara::test {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kReport = "Sales report\r\nline two, with = and a dot\r\n.\r\nend\n";

class EmailDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.write_settings("[General]\nlogging=1\nlogname=" + (sb_.work() / "engine.log").string() + "\ndebug=1\n");
    write_file(sb_.work() / "report.txt", kReport);
  }
  // A profile that e-mails its inputs by `method` to the sink.
  void write_profile(const std::string& email_items, int port, const std::string& method = "SMTP") {
    // The items given come first: the first of two equal keys counts.
    write_file(sb_.work() / "smtp.profile", "[Profile]\ntype=3\n[Email]\n" + email_items + "type=" + method +
                                                "\nserver=127.0.0.1\nport=" + std::to_string(port) +
                                                "\nfrom=Report Robot\nfromaddress=reports@example.test\n"
                                                "to=desk@example.test\nsubject=Monthly report\nnotes=Hello|World\n");
  }
  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    ProcessOptions o = sb_.options();
    for (auto& [k, v] : env) o.env[k] = v;
    o.unset_env.push_back("SSL_CERT_FILE");
    o.unset_env.push_back("SSL_CERT_DIR");
    args.insert(args.begin(), "-q");
    return run_process([&] {
      std::vector<std::string> argv{tessara_exe().string()};
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    }(), o);
  }
  std::string log(const ProcessResult& r) const { return r.out + r.err + read_file(sb_.work() / "engine.log"); }
  EngineSandbox sb_;
};

TEST_F(EmailDelivery, AnEmailProfileSendsTheInputAsAttachment) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  write_profile("cc=Boss <boss@example.test>\nbcc=audit@example.test\n", sink.port());
  auto r = run({"-profile=./smtp.profile", "report.txt"});
  ASSERT_EQ(r.exit_code, 0) << log(r);
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u) << log(r);
  const auto& m = mails[0];
  EXPECT_EQ(m.headers.at("subject"), "Monthly report");
  EXPECT_EQ(m.headers.at("to"), "desk@example.test");
  EXPECT_EQ(m.headers.at("cc"), "\"Boss\" <boss@example.test>");
  EXPECT_EQ(m.headers.count("bcc"), 0u) << "a blind copy is never a header";
  EXPECT_EQ(m.headers.at("from"), "\"Report Robot\" <reports@example.test>");
  EXPECT_EQ(m.headers.at("x-mailer"), "Tessara v3");
  EXPECT_EQ(m.envelope_from, "reports@example.test");
  EXPECT_EQ(m.envelope_to, (std::vector<std::string>{"desk@example.test", "boss@example.test", "audit@example.test"}));
  EXPECT_EQ(m.text_type, "text/plain");
  EXPECT_EQ(m.text, "Hello\r\nWorld");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].name, "report.txt");
  EXPECT_EQ(m.attachments[0].bytes, kReport);
  // Without retain-emailed-files the sent input goes.
  EXPECT_FALSE(fs::exists(sb_.work() / "report.txt"));
  EXPECT_TRUE(has(log(r), "Connected successfully to host 127.0.0.1")) << log(r);
}

TEST_F(EmailDelivery, PdfAndTiffJobsMailTheFileTheyWrote) {
  if (!have_program("qpdf") || !have_program("tiffinfo")) GTEST_SKIP() << "qpdf or tiffinfo is not installed";
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  write_profile("retain-emailed-files=1\n", sink.port());
  struct Case {
    const char* target;
    const char* file;
    const char* type;
    std::vector<std::string> check;
  } cases[] = {
      {"/FPDF://r.pdf?email=sales@example.test?emailsubject=Your file", "r.pdf", "application/pdf", {"qpdf", "--check"}},
      {"/FTIF://r.tif?email=sales@example.test?emailsubject=Your file", "r.tif", "image/tiff", {"tiffinfo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t before = sink.count();
    auto r = run({"-profile=./smtp.profile", c.target, "report.txt"});
    ASSERT_EQ(r.exit_code, 0) << log(r);
    bool found = false;
    auto mails = sink.messages();
    for (std::size_t i = before; i < mails.size(); ++i) {
      const auto& m = mails[i];
      if (m.headers.at("to") != "sales@example.test") continue;
      found = true;
      EXPECT_EQ(m.headers.at("subject"), "Your file");
      ASSERT_EQ(m.attachments.size(), 1u);
      EXPECT_EQ(m.attachments[0].name, c.file);
      EXPECT_EQ(m.attachments[0].content_type, c.type);
      EXPECT_EQ(m.attachments[0].bytes, read_file(sb_.work() / c.file));
      write_file(sb_.work() / "received", m.attachments[0].bytes);
      std::vector<std::string> check = c.check;
      check.push_back((sb_.work() / "received").string());
      auto checked = run_process(check);
      EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    }
    EXPECT_TRUE(found) << log(r);
  }
}

TEST_F(EmailDelivery, BadRequestsFailBeforeAnythingIsSent) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  struct Case {
    const char* what;
    std::string items;
    std::vector<std::string> extra;
    const char* in_log;
  } cases[] = {
      {"sender without @", "fromaddress=reports\n", {}, "Email FROM address required or is wrong format"},
      {"no server", "server=\n", {}, "Email server required"},
      {"unknown method", "", {}, "Unknown email type: GROUPWISE"},
      {"subject with CR LF", "", {"-JHello\r\nBcc: victim@example.test"}, "the subject holds a line break"},
      // A login is never sent over plain text: the sink offers no STARTTLS.
      {"login without TLS", "auth=1\nuser=robot\n", {}, "SMTP failure: "},
      // An input named and not there is no message: no empty mail goes.
      {"missing input", "", {"nosuch.txt"}, "No files found to process: nosuch.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_profile(c.items, sink.port(), std::string(c.what) == "unknown method" ? "GROUPWISE" : "SMTP");
    std::vector<std::string> args{"-profile=./smtp.profile"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const bool missing = std::string(c.what) == "missing input";
    if (!missing) args.push_back("report.txt");
    auto r = run(args);
    EXPECT_EQ(r.exit_code, missing ? 1 : 5) << log(r);
    EXPECT_TRUE(has(log(r), c.in_log)) << log(r);
    EXPECT_TRUE(fs::exists(sb_.work() / "report.txt")) << "a failed send keeps its input";
    EXPECT_EQ(sink.count(), 0u);
  }
}

TEST_F(EmailDelivery, TlsIsCheckedAgainstTheTrustedCertificates) {
  ASSERT_TRUE(make_test_ca(sb_.work()));
  SmtpSink::options o;
  o.smtps_cert = sb_.work() / "server.pem";
  o.smtps_key = sb_.work() / "server.key";
  SmtpSink sink(o);
  ASSERT_NE(sink.port(), 0) << sink.why();
  write_profile("ssl=1\nsslport=" + std::to_string(sink.port()) + "\nretain-emailed-files=1\n", 1);
  // Without the test CA the server is not trusted: nothing goes.
  auto refused = run({"-profile=./smtp.profile", "report.txt"});
  EXPECT_EQ(refused.exit_code, 5) << log(refused);
  EXPECT_TRUE(has(log(refused), "SMTP failure: ")) << log(refused);
  EXPECT_TRUE(has(log(refused), "certificate")) << log(refused);
  EXPECT_EQ(sink.count(), 0u);
  auto sent = run({"-profile=./smtp.profile", "report.txt"}, {{"SSL_CERT_FILE", (sb_.work() / "ca.pem").string()}});
  EXPECT_EQ(sent.exit_code, 0) << log(sent);
  ASSERT_EQ(sink.count(), 1u);
  EXPECT_EQ(sink.messages()[0].attachments.at(0).bytes, kReport);
}

TEST_F(EmailDelivery, ALoginGoesOnlyOverStarttls) {
  ASSERT_TRUE(make_test_ca(sb_.work()));
  SmtpSink::options o;
  o.starttls_cert = sb_.work() / "server.pem";
  o.starttls_key = sb_.work() / "server.key";
  o.login_user = "robot";
  o.login_password = "s3cret-pass";
  SmtpSink sink(o);
  ASSERT_NE(sink.port(), 0) << sink.why();
  // The profile keeps the password scrambled.
  write_profile("auth=1\nuser=robot\npassword=" + shell::BytesToHexText(shell::ScramblePassword("s3cret-pass")) + "\nretain-emailed-files=1\n",
                sink.port());
  auto r = run({"-profile=./smtp.profile", "report.txt"},
               {{"SSL_CERT_FILE", (sb_.work() / "ca.pem").string()}});
  EXPECT_EQ(r.exit_code, 0) << log(r);
  EXPECT_EQ(sink.count(), 1u) << log(r);
  EXPECT_TRUE(has(log(r), "Authenticating user robot")) << log(r);
  EXPECT_FALSE(has(log(r), "s3cret-pass")) << "no password in the log or the trace";
}

// A written file that could not be mailed is a failed run: exit 5, the
// reason in one line on standard error even when quiet, and nothing on
// standard output (no server reply reaches it).
TEST_F(EmailDelivery, AFailedMailOfTheWrittenFileEndsWithTheEmailCode) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  struct Case {
    const char* what;
    std::string items;
    int port;
    const char* target;
    const char* reason;
  } cases[] = {
      {"no recipient", "to=\n", sink.port(), "/FPDF://r.pdf?email=", "SMTP failure: No recipient given"},
      {"no recipient, TIFF", "to=\n", sink.port(), "/FTIF://r.tif?email=", "SMTP failure: No recipient given"},
      {"dead server", "", 1, "/FPDF://r.pdf?email=sales@example.test", "SMTP send failed: SMTP failure: "},
      {"sender without domain", "fromaddress=reports\n", sink.port(), "/FPDF://r.pdf?email=sales@example.test",
       "Email FROM address required or is wrong format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_profile(c.items, c.port);
    // A plain print-to-file profile: only the job's own mail is at stake.
    std::string profile = read_file(sb_.work() / "smtp.profile");
    profile.replace(profile.find("type=3"), 6, "type=1");
    write_file(sb_.work() / "smtp.profile", profile);
    auto r = run({"-profile=./smtp.profile", c.target, "report.txt"});
    EXPECT_EQ(r.exit_code, 5) << log(r);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, c.reason)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(has(read_file(sb_.work() / "engine.log"), c.reason)) << log(r);
  }
  EXPECT_EQ(sink.count(), 0u);
}

// Files named by the job's attachment switch and by the option item both
// go along, each once, before the written file.
TEST_F(EmailDelivery, JobAttachmentsGoOnce) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  write_profile("retain-emailed-files=1\n", sink.port());
  write_file(sb_.work() / "a.csv", "a\n");
  write_file(sb_.work() / "b.csv", "b\n");
  auto r = run({"-profile=./smtp.profile", "/A./a.csv", "/FPDF://r.pdf?email=sales@example.test?emailattachments=./b.csv",
                "report.txt"});
  ASSERT_EQ(r.exit_code, 0) << log(r);
  std::vector<std::string> names;
  for (const auto& m : sink.messages())
    if (m.headers.at("to") == "sales@example.test")
      for (const auto& a : m.attachments) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.csv", "b.csv", "r.pdf"})) << log(r);

  // One file named two ways (absolute by the switch, relative in the item)
  // is still one file.
  const std::string notes = (sb_.work() / "notes.txt").string();
  write_file(notes, "n\n");
  r = run({"-profile=./smtp.profile", "/A" + notes, "/FPDF://ea2.pdf?email=two@example.test?emailattachments=notes.txt",
           "report.txt"});
  ASSERT_EQ(r.exit_code, 0) << log(r);
  names.clear();
  for (const auto& m : sink.messages())
    if (m.headers.at("to") == "two@example.test")
      for (const auto& a : m.attachments) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "ea2.pdf"})) << log(r);
}

// The e-mail profile attaches each file once, however often and in
// whatever spelling the input and the attachment switch name it.
TEST_F(EmailDelivery, AnEmailProfileAttachesAFileNamedTwiceOnce) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  write_profile("", sink.port());
  const std::string notes_text = "the notes\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> attached;  // name, bytes
  } cases[] = {
      {"input and /A by its full name", {"/A" + (sb_.work() / "report.txt").string(), "report.txt"},
       {{"report.txt", kReport}}},
      {"/A twice, two spellings", {"/Anotes.txt", "/A./notes.txt", "report.txt"},
       {{"report.txt", kReport}, {"notes.txt", notes_text}}},
      {"/A by its name and by a link to it", {"/Anotes.txt", "/Alink.txt", "report.txt"},
       {{"report.txt", kReport}, {"notes.txt", notes_text}}},
      {"/A by its name and through a linked folder", {"/Anotes.txt", "/Afolder/notes.txt", "report.txt"},
       {{"report.txt", kReport}, {"notes.txt", notes_text}}},
  };
  fs::create_symlink("notes.txt", sb_.work() / "link.txt");
  fs::create_directory_symlink(sb_.work(), sb_.work() / "folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(sb_.work() / "report.txt", kReport);
    write_file(sb_.work() / "notes.txt", notes_text);
    const std::size_t before = sink.count();
    std::vector<std::string> args{"-profile=./smtp.profile"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    ASSERT_EQ(r.exit_code, 0) << log(r);
    auto mails = sink.messages();
    ASSERT_EQ(mails.size(), before + 1) << log(r);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& a : mails.back().attachments) got.emplace_back(a.name, a.bytes);
    EXPECT_EQ(got, c.attached) << log(r);
    // The sent input goes, without retain-emailed-files.
    EXPECT_FALSE(fs::exists(sb_.work() / "report.txt"));
  }
}

// Inputs named by URL are fetched and attached whole under their own
// names, beside a local input; the fetched copies are gone afterwards, and a
// URL that cannot be fetched fails the send instead of being left out.
TEST_F(EmailDelivery, UrlInputsAreFetchedAndAttachedUnderTheirOwnNames) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  HttpServer http;
  std::string pdf = "%PDF-1.4\n";
  for (int i = 0; i < 300000; ++i) pdf += static_cast<char>((i * 7) % 256);  // NULs and all byte values
  http.route("/docs/report.pdf?v=2", {200, {{"Content-Type", "application/pdf"}}, pdf});
  http.route("/docs/q%201.csv", {200, {}, "a,b\n1,2\n"});
  write_file(sb_.work() / "local.txt", "local\n");
  write_file(sb_.work() / "kept.txt", "by file url\n");
  write_profile("retain-emailed-files=1\n", sink.port());
  auto r = run({"-profile=./smtp.profile", http.url("/docs/report.pdf?v=2"), "local.txt",
                "file://" + (sb_.work() / "kept.txt").string(), http.url("/docs/q%201.csv")});
  ASSERT_EQ(r.exit_code, 0) << log(r);
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u) << log(r);
  const auto& att = mails[0].attachments;
  ASSERT_EQ(att.size(), 4u) << log(r);
  EXPECT_EQ(att[0].name, "report.pdf");
  EXPECT_EQ(att[0].bytes.size(), pdf.size());
  EXPECT_TRUE(att[0].bytes == pdf) << "the fetched file arrives whole";
  EXPECT_EQ(att[1].name, "local.txt");
  EXPECT_EQ(att[2].name, "kept.txt");
  EXPECT_EQ(att[2].bytes, "by file url\n");
  EXPECT_EQ(att[3].name, "q 1.csv");
  EXPECT_EQ(att[3].bytes, "a,b\n1,2\n");
  EXPECT_TRUE(fs::exists(sb_.work() / "kept.txt")) << "a file URL's file is the user's, never removed";
  for (const auto& e : fs::recursive_directory_iterator(sb_.root() / "tmp"))
    EXPECT_EQ(e.path().string().find("mail-inputs"), std::string::npos) << e.path();

  // A URL that cannot be fetched: nothing is sent, the local input stays.
  write_profile("", sink.port());
  auto missing = run({"-profile=./smtp.profile", http.url("/docs/none.pdf"), "local.txt"});
  EXPECT_NE(missing.exit_code, 0) << log(missing);
  EXPECT_TRUE(has(log(missing), "/docs/none.pdf cannot be opened")) << log(missing);
  EXPECT_EQ(sink.count(), 1u) << "nothing sent without the input";
  EXPECT_TRUE(fs::exists(sb_.work() / "local.txt"));
  for (const auto& e : fs::recursive_directory_iterator(sb_.root() / "tmp"))
    EXPECT_EQ(e.path().string().find("mail-inputs"), std::string::npos) << e.path();
}

// A server that offers STARTTLS gets it without a login too, with its
// certificate checked as for a login: an untrusted one sends nothing.
TEST_F(EmailDelivery, StarttlsIsUsedWheneverOffered) {
  ASSERT_TRUE(make_test_ca(sb_.work()));
  SmtpSink::options o;
  o.starttls_cert = sb_.work() / "server.pem";
  o.starttls_key = sb_.work() / "server.key";
  SmtpSink sink(o);  // refuses mail before STARTTLS
  ASSERT_NE(sink.port(), 0) << sink.why();
  write_profile("retain-emailed-files=1\n", sink.port());
  auto untrusted = run({"-profile=./smtp.profile", "report.txt"});
  EXPECT_EQ(untrusted.exit_code, 5) << log(untrusted);
  EXPECT_TRUE(has(log(untrusted), "certificate")) << log(untrusted);
  EXPECT_EQ(sink.count(), 0u);
  auto r = run({"-profile=./smtp.profile", "report.txt"}, {{"SSL_CERT_FILE", (sb_.work() / "ca.pem").string()}});
  EXPECT_EQ(r.exit_code, 0) << log(r);
  ASSERT_EQ(sink.count(), 1u) << log(r);
  EXPECT_EQ(sink.messages()[0].attachments.at(0).bytes, kReport);
}

TEST_F(EmailDelivery, TheMapiMethodHandsTheMessageToSendmail) {
  fs::create_directories(sb_.work() / "bin");
  const std::string path = (sb_.work() / "bin").string() + ":/usr/bin:/bin";
  for (int code : {0, 67}) {
    SCOPED_TRACE(code);
    make_fake_sendmail(sb_.work() / "bin", code);
    write_profile("retain-emailed-files=1\n", 0, "MAPI");
    auto r = run({"-profile=./smtp.profile", "report.txt"}, {{"PATH", path}});
    EXPECT_EQ(r.exit_code, code == 0 ? 0 : 5) << log(r);
    // Recipients come from the message's own headers; no address or
    // password is ever an argument.
    EXPECT_EQ(read_file(sb_.work() / "bin" / "args.txt"), "-t\n-i\n");
    auto m = parse_mail(read_file(sb_.work() / "bin" / "message.eml"));
    EXPECT_EQ(m.headers["to"], "desk@example.test");
    EXPECT_EQ(m.headers["subject"], "Monthly report");
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].bytes, kReport);
    if (code) {
      EXPECT_TRUE(has(log(r), "Mapi send failed")) << log(r);
      EXPECT_TRUE(has(log(r), "MAPI unable to send: 14")) << log(r);
    }
  }
  // Without any sendmail nothing is sent, and the run says so.
  write_profile("", 0, "MAPI");
  auto none = run({"-profile=./smtp.profile", "report.txt"}, {{"PATH", (sb_.work() / "nothing").string()}});
  if (!fs::exists("/usr/sbin/sendmail") && !fs::exists("/usr/lib/sendmail")) {
    EXPECT_EQ(none.exit_code, 5) << log(none);
    EXPECT_TRUE(has(log(none), "MAPI unable to send: -1")) << log(none);
  }
}

TEST_F(EmailDelivery, OutlookIsNotAvailable) {
  write_profile("", 0, "OUTLOOK");
  auto r = run({"-profile=./smtp.profile", "report.txt"});
  EXPECT_EQ(r.exit_code, 5) << log(r);
  EXPECT_TRUE(has(log(r), "Outlook send failed")) << log(r);
  EXPECT_TRUE(has(log(r), "Outlook is not available on this system")) << log(r);
}

TEST_F(EmailDelivery, BangEmailSendsTheSubjob) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  write_file(sb_.work() / "extra.csv", "a,b\n1,2\n");
  sb_.write_settings("[General]\nlogging=1\nlogname=" + (sb_.work() / "engine.log").string() +
                     "\ndebug=1\n[Email]\ndefaulttype=SMTP\n[EmailSMTP]\nserver=127.0.0.1\nport=" +
                     std::to_string(sink.port()) + "\nfrom=Robot\nfromaddress=robot@example.test\n");
  write_file(sb_.work() / "job.txt",
             "!EMAIL /EMAIL=ops@example.test /JNightly /A./extra.csv\nsubjob line 1\nsubjob line 2\n"
             "!EMAIL /EMAIL=ops@example.test /JAs body /i\nThe body text\n");
  auto r = run({"-vlevel=raw", "-f./rest.prn", "job.txt"});
  EXPECT_EQ(r.exit_code, 0) << log(r);
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 2u) << log(r);
  EXPECT_EQ(mails[0].headers.at("subject"), "Nightly");
  ASSERT_EQ(mails[0].attachments.size(), 2u);
  EXPECT_EQ(mails[0].attachments[0].bytes, "subjob line 1\nsubjob line 2\n");
  EXPECT_EQ(mails[0].attachments[1].name, "extra.csv");
  EXPECT_EQ(mails[0].attachments[1].bytes, "a,b\n1,2\n");
  // "/i": the subjob is the message's text, not an attachment.
  EXPECT_EQ(mails[1].attachments.size(), 0u);
  EXPECT_TRUE(has(mails[1].text, "The body text")) << mails[1].text;
  EXPECT_TRUE(has(log(r), "Bang subjob email sent to ops@example.test")) << log(r);
}

// "!EMAIL" attaches a file named twice once, as the e-mail profile does.
TEST_F(EmailDelivery, BangEmailAttachesAFileNamedTwiceOnce) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  write_file(sb_.work() / "notes.txt", "the notes\n");
  sb_.write_settings("[General]\nlogging=1\nlogname=" + (sb_.work() / "engine.log").string() +
                     "\ndebug=1\n[Email]\ndefaulttype=SMTP\n[EmailSMTP]\nserver=127.0.0.1\nport=" +
                     std::to_string(sink.port()) + "\nfrom=Robot\nfromaddress=robot@example.test\n");
  write_file(sb_.work() / "job.txt", "!EMAIL /EMAIL=ops@example.test /Anotes.txt /A./notes.txt\nsubjob line\n");
  auto r = run({"job.txt"});
  EXPECT_EQ(r.exit_code, 0) << log(r);
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u) << log(r);
  std::vector<std::string> names;
  for (const auto& a : mails[0].attachments) names.push_back(a.name);
  ASSERT_EQ(names.size(), 2u) << log(r);
  EXPECT_EQ(names[1], "notes.txt");
}

// The settings the README gives ([Email] defaulttype, [EmailSMTP] server,
// port, fromaddress; no display name) serve "!EMAIL" as they serve
// "?email=".  Settings that lack what the sender needs fail with a line on
// standard error that says what is missing, logging or not.
TEST_F(EmailDelivery, BangEmailTakesTheReadmeSettings) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  write_file(sb_.work() / "e.txt", "!EMAIL /EMAIL=b@example.com\nx\n");
  const std::string readme = "[Email]\ndefaulttype=SMTP\n[EmailSMTP]\nserver=127.0.0.1\nport=" +
                             std::to_string(sink.port()) + "\n";
  sb_.write_settings(readme + "fromaddress=robot@example.test\n");
  auto r = run_process({tessara_exe().string(), "-debug", "e.txt"}, sb_.options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u) << r.err;
  EXPECT_EQ(mails[0].envelope_to, std::vector<std::string>{"b@example.com"});
  ASSERT_EQ(mails[0].attachments.size(), 1u);
  EXPECT_EQ(mails[0].attachments[0].bytes, "x\n");

  sb_.write_settings(readme);
  auto missing = run_process({tessara_exe().string(), "-debug", "e.txt"}, sb_.options());
  EXPECT_EQ(missing.exit_code, 5) << missing.err;
  EXPECT_TRUE(has(missing.err, "!email settings for SMTP not properly configured: [EmailSMTP] has no fromaddress"))
      << missing.err;
  EXPECT_EQ(sink.count(), 1u);
}

}  // namespace
}  // namespace tessara::test

namespace tessara::test {
namespace {

// The confirm dialog on a private virtual display, driven through its own
// controls by TESSARA_GUI_SCRIPT.
class EmailDialog : public EmailDelivery {
 protected:
  void SetUp() override {
    if (!fs::exists(bin_dir() / "libtessara_gui.so")) GTEST_SKIP() << "built without the dialog module (Qt 6)";
    if (display_.name().empty()) GTEST_SKIP() << display_.why();
    EmailDelivery::SetUp();
    fs::create_directories(sb_.work() / "run");
    fs::permissions(sb_.work() / "run", fs::perms::owner_all);
  }
  ProcessResult run_shown(const std::string& script,
                          std::vector<std::string> args = {"-profile=./smtp.profile", "report.txt"}) {
    ProcessOptions o = sb_.options();
    o.env["DISPLAY"] = display_.name();
    o.env["XDG_RUNTIME_DIR"] = (sb_.work() / "run").string();
    o.env["TESSARA_GUI_SCRIPT"] = script;
    o.unset_env = {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    args.insert(args.begin(), tessara_exe().string());
    return run_process(args, o);
  }
  VirtualDisplay display_;
};

// Cancel is the user's no, not a failed e-mail: exit code 23, as Cancel in
// the PDF and TIFF forms, whether the dialog comes from an e-mail profile or
// from a written file's "?email=".
TEST_F(EmailDialog, CancelSendsNothingAndEndsAsCancelled) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  write_profile("confirm=1\n", sink.port());
  // The same method, without the e-mail profile type.
  write_file(sb_.work() / "pm.profile", "[Email]\ntype=SMTP\nserver=127.0.0.1\nport=" + std::to_string(sink.port()) +
                                            "\nfromaddress=reports@example.test\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"profile", {"-profile=./smtp.profile", "report.txt"}},
      {"pdf", {"-profile=./pm.profile", "/FPDF://c.pdf?email=desk@example.test?confirm=1", "report.txt"}},
  };
  for (const auto& c : cases) {
    auto r = run_shown("?;btnCancel", c.args);
    EXPECT_EQ(r.exit_code, 23) << c.what << "\n" << log(r);
    EXPECT_TRUE(has(r.err, "GUI: title=Email via SMTP")) << c.what << r.err;
    EXPECT_TRUE(has(r.err, "edtToAddress=desk@example.test")) << c.what << r.err;
    EXPECT_TRUE(has(log(r), "Email send dialog cancelled by user")) << c.what << log(r);
    EXPECT_EQ(sink.count(), 0u) << c.what;
    EXPECT_TRUE(fs::exists(sb_.work() / "report.txt")) << c.what;
  }
}

TEST_F(EmailDialog, SendNeedsARecipientAndTakesTheUsersText) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  fs::create_directories(sb_.config_dir() / "signatures");
  write_file(sb_.config_dir() / "signatures" / "Work.txt", "-- \r\nThe Robot");
  // No recipient: the dialog opens although confirm is off.
  write_profile("to=\nsignature=Work\n", sink.port());
  auto r = run_shown("?;btnSend;?;edtToAddress=boss@example.test;edtSubject=Checked;"
                     "memNote=Line one\\nLine two\\n-- \\nThe Robot;btnSend");
  EXPECT_EQ(r.exit_code, 0) << log(r);
  // The signature shows in the text the user sees, and goes once.
  EXPECT_TRUE(has(r.err, "memNote=Hello\\nWorld\\n-- \\nThe Robot")) << r.err;
  EXPECT_TRUE(has(r.err, "lblMessage=Must enter an email address to send to")) << r.err;
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u) << log(r);
  EXPECT_EQ(mails[0].headers.at("to"), "boss@example.test");
  EXPECT_EQ(mails[0].headers.at("subject"), "Checked");
  EXPECT_EQ(mails[0].text, "Line one\r\nLine two\r\n-- \r\nThe Robot");
  ASSERT_EQ(mails[0].attachments.size(), 1u);
  EXPECT_EQ(mails[0].attachments[0].bytes, kReport);
}

}  // namespace
}  // namespace tessara::test

namespace tessara::test {
namespace {

// A job that arrives over the network, at a service that lets its jobs
// mail: its "!EMAIL" attaches only files of its own folder, and its
// "!COURLANE" starts nothing.
TEST(EmailFromOutside, AJobFromTheNetworkReachesNoFileAndStartsNothing) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0) << sink.why();
  EngineSandbox sb;
  fs::create_directories(sb.work() / "bin");
  make_fake_sendmail(sb.work() / "bin", 0);
  write_file(sb.work() / "secret.txt", "not for mailing");
  sb.write_settings("[General]\nlogging=1\nlogname=" + (sb.work() / "engine.log").string() +
                    "\ndebug=1\n[Email]\ndefaulttype=SMTP\n[EmailSMTP]\nserver=127.0.0.1\nport=" +
                    std::to_string(sink.port()) + "\nfrom=Robot\nfromaddress=robot@example.test\n");
  // A free loopback port for the engine to listen on.
  const int port = reserved_port();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  ProcessOptions o = sb.options();
  o.env["PATH"] = (sb.work() / "bin").string() + ":/usr/bin:/bin";
  sb.write_services("[General]\nL1=\n[L1]\nType=1\nSnmpPort=0\nPort=" + std::to_string(port) + "\nAllowMail=1\n");
  BackgroundProcess engine({tessara_exe().string(), "-q", "-service=L1", "-vlevel=raw", "-f./net.prn"}, o);
  const std::string job = "!EMAIL /EMAIL=ops@example.test /A" + (sb.work() / "secret.txt").string() +
                          "\nsubjob text\n!COURLANE -eops@example.test\ncourlane text\n";
  bool sent = false;
  for (int i = 0; i < 100 && !sent; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      sent = ::send(fd, job.data(), job.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(job.size());
    ::close(fd);
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(sent);
  std::string log;
  for (int i = 0; i < 200 && !has(log, "!COURLANE refused"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = read_file(sb.work() / "engine.log");
  }
  EXPECT_TRUE(has(log, "Attachment refused for a job from outside the machine: " + (sb.work() / "secret.txt").string()))
      << log;
  EXPECT_TRUE(has(log, "!COURLANE refused for a job from outside the machine")) << log;
  EXPECT_FALSE(fs::exists(sb.work() / "bin" / "message.eml")) << "courlane was started";
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u) << log;
  ASSERT_EQ(mails[0].attachments.size(), 1u);
  EXPECT_EQ(mails[0].attachments[0].bytes, "subjob text\n");
}

}  // namespace
}  // namespace tessara::test
