// The shared sendmail sender as the fax work and courlane call it: the
// message sendmail reads, the attachment limit, and the result codes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/output/mail/mapi_send.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/test_support.h"

namespace tessara::output {
namespace {

namespace fs = std::filesystem;

// Fixture: each test gets a temporary folder placed first on PATH, holding a fake sendmail whose
// outcome is set by make_fake_sendmail's second argument; sent() parses the message.eml the fake
// leaves in that folder.
class MapiSend : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH is saved so TearDown can restore it; an unset PATH is saved as empty.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path().string() + ":/usr/bin:/bin").c_str(), 1);
    test::make_fake_sendmail(dir_.path(), 0);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  test::received_mail sent() const { return test::parse_mail(test::read_file(dir_ / "message.eml")); }
  test::TempDir dir_;
  std::string old_path_;
};

// Sixty files are listed, one per line, but only the first fifty are attached, so the last
// attachment is p49.tif; the number becomes the address FAX:5551234 under the display name "Custom
// recipient".
TEST_F(MapiSend, AFaxGoesToItsNumberWithAtMostFiftyFiles) {
  std::string list;
  for (int i = 0; i < 60; ++i) {
    const std::string name = (dir_.path() / ("p" + std::to_string(i) + ".tif")).string();
    test::write_file(name, "page " + std::to_string(i));
    list += name + "\n";
  }
  EXPECT_EQ(SendByMapi("5551234", "Invoice", "See attached", "", "", list), kMapiSuccess);
  auto m = sent();
  EXPECT_EQ(m.headers["to"], "\"Custom recipient\" <FAX:5551234>");
  EXPECT_EQ(m.headers["subject"], "Invoice");
  ASSERT_EQ(m.attachments.size(), 50u);
  EXPECT_EQ(m.attachments[49].name, "p49.tif");
  EXPECT_EQ(m.attachments[49].bytes, "page 49");
}

TEST_F(MapiSend, ResultCodesAndTheirTexts) {
  mapi_mail mail;
  mail.recipients.push_back({MAPI_TO, "desk@example.test", ""});
  mail.files.push_back({(dir_.path() / "gone.pdf").string(), "gone.pdf"});
  // A listed file that does not exist gives kMapiAttachmentNotFound.
  EXPECT_EQ(SendMapiMail(mail), kMapiAttachmentNotFound);
  mail.files.clear();
  test::make_fake_sendmail(dir_.path(), 67);
  std::string detail;
  EXPECT_EQ(SendMapiMail(mail, &detail), kMapiUnknownRecipient);
  // The detail string receives the message the fake sendmail printed.
  EXPECT_EQ(detail, "fake sendmail: unknown user");
  test::make_fake_sendmail(dir_.path(), 75);
  EXPECT_EQ(SendMapiMail(mail), kMapiFailure);
  ::setenv("PATH", (dir_.path() / "none").c_str(), 1);
  // PATH now points at a missing folder; the expectation is guarded so that a system sendmail in
  // either usual place does not change the result.
  if (!fs::exists("/usr/sbin/sendmail") && !fs::exists("/usr/lib/sendmail")) {
    EXPECT_EQ(SendMapiMail(mail), kMapiNothingSent);
  }

  EXPECT_EQ(MapiErrorText(14), "unknown recipient");
  EXPECT_EQ(MapiErrorText(21), "ambiguous recipient");
  // Lines are counted from 1 and split only on LF, so a CR stays on the line; a line past the end
  // gives an empty string.
  EXPECT_EQ(GetNthLine("one\r\ntwo\n", 1), "one\r");
  EXPECT_EQ(GetNthLine("one\ntwo\n", 2), "two");
  EXPECT_EQ(GetNthLine("one\ntwo\n", 3), "");
}

}  // namespace
}  // namespace tessara::output
