// An SMTP sink on loopback (aiosmtpd, tests/support/smtp_sink.py) for the
// mail tests, the messages it took read back and taken apart, and a test CA
// made with openssl for the TLS cases.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tessara::test {

namespace fs = std::filesystem;

// One message taken apart: headers (names in lower case, folded lines
// joined), the text of its first text part (decoded), its attachments
// (decoded).
struct received_mail {
  std::string envelope_from;
  std::vector<std::string> envelope_to;
  std::string raw;
  std::map<std::string, std::string> headers;
  std::string text;
  std::string text_type;  // "text/plain", "text/html"
  struct part {
    std::string name, content_type, bytes;
  };
  std::vector<part> attachments;
};

received_mail parse_mail(const std::string& raw);

class SmtpSink {
 public:
  struct options {
    fs::path smtps_cert, smtps_key;        // TLS from the first byte
    fs::path starttls_cert, starttls_key;  // STARTTLS offered and required
    std::string login_user, login_password;
  };
  SmtpSink() : SmtpSink(options{}) {}
  explicit SmtpSink(const options& o);
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int port() const { return port_; }  // 0 when the sink could not start (why())
  const std::string& why() const { return why_; }
  // The messages taken so far, in order of arrival; from the `from`th on
  // (0 for all).
  std::vector<received_mail> messages(std::size_t from = 0) const;
  // How many messages were taken so far (none of them read).
  std::size_t count() const;

 private:
  fs::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string why_;
};

// A CA and a server certificate for "localhost" and 127.0.0.1 signed by it,
// made in `folder`: ca.pem, server.pem, server.key.  False when openssl
// failed.
bool make_test_ca(const fs::path& folder);

// A fake `sendmail` in `folder` (put first on PATH by the test) that writes
// its arguments to args.txt (one a line) and its standard input to
// message.eml there, then ends with `exit_code`.
void make_fake_sendmail(const fs::path& folder, int exit_code);

}  // namespace tessara::test
