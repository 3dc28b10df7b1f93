// Hands one message to the local mail submission program: `sendmail -t -i`
// (postfix, exim, msmtp and others provide it), the first found in PATH, then
// in /usr/sbin and /usr/lib.  The recipients are those of the message's own
// To, Cc and Bcc headers; the message goes in on standard input.  Started
// with an argument vector, never through a shell.
#pragma once

#include <string>
#include <string_view>

namespace tessara::mail {

struct submit_result {
  bool found = false;    // a sendmail program was found and started
  int exit_status = -1;  // its exit status; -1 when it did not end normally
  std::string error;     // what it wrote to standard error, or why it did not run
};

// Exit status of sendmail for an unknown recipient (EX_NOUSER).
inline constexpr int kSendmailUnknownUser = 67;

submit_result submit_message(std::string_view message, int timeout_s = 120);

// The sendmail program that would be started; "" when there is none.
std::string sendmail_program();

}  // namespace tessara::mail
