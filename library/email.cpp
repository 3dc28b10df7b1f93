// zt_set_email and zt_send_email: the library's e-mail settings and a
// direct send with them.
#include <unistd.h>

#include <stdexcept>

#include "engine/output/mail/email_send.h"
#include "engine/shell/job_params.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "library/file_printing.h"
#include "library/library_state.h"

namespace tessara::library {

namespace {

std::string default_sender_address() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "tessara@localhost";
  return std::string("tessara@") + host;
}

}  // namespace

// Each call starts from a fresh record, so a key left out falls back to its built-in default
// rather than to an earlier call's value. Only `html` and `confirm` carry over, from the library
// state. Every key is applied even when another is rejected; the result is just false then.
bool SetEmailSettings(const std::string& text) {
  library_state& s = state();
  output::EmailRecord& e = s.email_defaults;
  e = output::EmailRecord{};
  e.type = "mapi";
  e.from = "Tessara DLL";
  e.fromaddress = default_sender_address();
  e.profile = "Outlook";
  e.html = s.email_html;
  e.confirm = s.email_confirm;
  bool ok = true;
  for (const auto& [key, value] : SplitItems(text)) {
    // SendEmailNow unscrambles this when it builds a send.
    if (key == "password") e.password = shell::ScramblePassword(value);  // stored scrambled
    else if (key == "server") e.server = value;
    else if (key == "fromaddress") e.fromaddress = value;
    else if (key == "from") e.from = value;
    else if (key == "profile") e.profile = value;
    else if (key == "user") e.user = value;
    else if (key == "auth") e.auth = ItemFlag(value);
    else if (key == "confirm") e.confirm = ItemFlag(value);
    else if (key == "html") e.html = ItemFlag(value);
    else if (key == "port") {
      try {
        size_t used = 0;
        // `std::stoi` accepts a leading number, and an out-of-range value throws; both cases land
        // in the catch below and leave the port unchanged.
        const int port = std::stoi(value, &used);
        // This rejects trailing characters: for "25x", `used` is 2 against a size of 3, so it
        // throws and the call returns false.
        if (used != value.size()) throw std::invalid_argument("port");
        e.port = port;
      } catch (...) {
        ok = false;
      }
    } else if (key == "type") {
      // The type is matched and stored upper-cased, so "smtp" is kept as "SMTP". Only the default
      // set above stays lower-case "mapi".
      const std::string t = shell::to_upper(value);
      if (t == "SMTP" || t == "CDO" || t == "MAPI" || t == "OUTLOOK")
        e.type = t;
      else
        ok = false;
    } else {
      ok = false;
    }
  }
  return ok;
}

// The request's keys override the stored settings for this one send. Only `html` and `confirm` are
// written back, at the end.
bool SendEmailNow(const std::string& text) {
  library_state& s = state();
  const output::EmailRecord& stored = s.email_defaults;
  output::EmailRecord r;
  // The method and server are those zt_set_email stored.
  r.type = stored.type.empty() ? "mapi" : stored.type;
  r.server = stored.server;
  r.port = stored.port;
  r.profile = stored.profile;
  r.user = stored.user;
  r.password = shell::UnscramblePassword(stored.password);
  r.auth = stored.auth;
  r.from = stored.from.empty() ? "Tessara DLL" : stored.from;
  r.fromaddress = stored.fromaddress.empty() ? default_sender_address() : stored.fromaddress;
  r.html = s.email_html;
  r.confirm = s.email_confirm;
  // An unknown key makes the result false but does not stop the send.
  bool ok = true;
  for (const auto& [key, value] : SplitItems(text)) {
    if (key == "email") r.to = value;
    else if (key == "emailname") r.toname = value;
    else if (key == "emailfromaddress") r.fromaddress = value;
    else if (key == "emailfrom") r.from = value;
    else if (key == "emailsubject") r.subject = value;
    else if (key == "emailnotes") r.notes = value;
    else if (key == "emailcc") r.cc = value;
    else if (key == "emailbcc") r.bcc = value;
    else if (key == "emailattachments") {
      // A comma list (names with blanks quoted); the request takes a name a line.
      r.attachments.clear();
      // Each name ends with a newline, so two names give "a\nb\n", which split_lines splits again
      // below.
      for (const std::string& name : shell::split_comma_list(value)) r.attachments += name + "\n";
    }
    else if (key == "confirm") r.confirm = ItemFlag(value);
    else if (key == "html") r.html = ItemFlag(value);
    else ok = false;
  }
  // SSL is always off here and its port is fixed at 465, whatever zt_set_email stored.
  r.ssl = false;
  r.sslport = 465;
  r.quiet = true;
  // A refusal in this block returns before anything is sent and before html and confirm are
  // remembered.
  if (shell::CommandParameters.from_outside) {
    // A received job mails only where its service lets it, from the
    // configured sender, and only files it may read.
    if (!shell::ReceivedJobMayOrSay(shell::capability::send_mail, "E-mail to " + r.to)) return false;
    shell::KeepConfiguredMailSender(r.from, r.fromaddress);
    for (const std::string& name : shell::split_lines(r.attachments))
      if (!name.empty() && !shell::OutsideJobMayReach(name)) {
        shell::WriteLog("Attachment refused for a job from outside the machine: " + shell::MakePrintable(name));
        return false;
      }
  }
  std::string error;
  output::SendEmail(r, error);
  output::LogEmailOutcome(error);
  // These are remembered even when the send failed, so the next send and the next zt_set_email
  // start from them.
  s.email_html = r.html;
  s.email_confirm = r.confirm;
  // SendEmail reports failure only through `error`: an empty string means it went.
  return ok && error.empty();
}

}  // namespace tessara::library
