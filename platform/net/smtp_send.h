// One message handed to an SMTP server.  TLS is TLS 1.2 or later with the
// server's certificate and host name checked (the system's CAs, or the file
// SSL_CERT_FILE names); a connection that was asked to be secure never goes
// on in plain text.  A login is only ever sent over TLS.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessara::net {

enum class smtp_security {
  none,      // plain text
  starttls,  // plain connection upgraded with STARTTLS; refused when the server cannot
  starttls_when_offered,  // STARTTLS when the server offers it (checked as above), else plain text
  tls,       // TLS from the first byte (SMTPS)
};

struct smtp_request {
  std::string host;
  int port = 25;
  smtp_security security = smtp_security::none;
  bool login = false;  // authenticate with user and password
  std::string user, password;
  std::string mail_from;                // envelope sender address
  std::vector<std::string> recipients;  // envelope recipient addresses
  long connect_timeout_s = 30;
  // A server that answers nothing, or a transfer slower than one byte a
  // second, for this long is given up.
  long stall_timeout_s = 60;
  // Where text the server sends outside the dialogue goes (never the
  // process's output); nullptr drops it.
  std::string* replies = nullptr;
};

// Sends `message` (the whole message, lines ending CR LF).  False when the
// server did not take it; `error` then says why in the library's words.
bool smtp_send(const smtp_request& request, std::string_view message, std::string& error);

// True when `text` can stand as a host name in a server address (no
// blanks, slashes, "@" or the like that would change where it leads).
bool smtp_host_usable(std::string_view text);

}  // namespace tessara::net
