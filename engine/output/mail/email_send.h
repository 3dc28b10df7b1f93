// E-mail delivery: one request, checked, optionally confirmed by the user,
// and sent by its method.  SMTP and CDO go to an SMTP server (CDO with its
// own settings: port 25, no login, no TLS); MAPI goes to the local sendmail;
// Outlook does not exist on this system and fails with the reason traced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessara::output {

struct EmailRecord {
  std::string type;  // SMTP, CDO, MAPI or OUTLOOK, in any case
  std::string server;
  std::int32_t port = 0;  // 0: 25
  std::string from, fromaddress, profile, user;
  std::string password;  // plain text: callers unscramble the stored value
  bool auth = false;
  std::string to, toname, cc, bcc, subject;
  std::string notes;        // the text ("|" for a line break), or a text file's name
  bool notes_as_they_stand = false;  // notes are the message's text itself (a subjob's data)
  std::string attachments;  // one file a line
  bool html = false, confirm = false, ssl = false;
  std::int32_t sslport = 0;  // 0 or less: 465
  std::string signature;
  bool quiet = false;
};

// What the last SendEmail did, a line (ending CR LF) per step.  Never holds
// a password.
extern std::string EmailTrace;

// Sends the request; `error` is empty on success, else the reason in one of
// the texts of this unit ("SMTP send failed", ...), with the detail in
// EmailTrace.  Never throws.
void SendEmail(const EmailRecord& request, std::string& error);

// An attachment line as the file it names: absolute against the current
// folder (a name with a scheme as it stands).
std::string AttachmentFileName(const std::string& name);

// Attachment lines with each file once, however it was named (compared as
// AttachmentFileName gives them), in the order first named; the lines keep
// the names given.
std::string DistinctAttachments(std::string_view lines);

// A note (e-mail or fax): a text file's content, or the text with "|" as
// line breaks.  A job from outside the machine names no file outside its
// base folder.
std::string NoteText(const std::string& notes, bool html);

// The signature of the request being sent: CR LF + its text, or "".
std::string LoadEmailSignature();
// The signature file's text for a name (the user's signature folder when the
// name has no folder; ".txt" or ".htm" tried by the html flag), CR LF first.
std::string LoadSignatureText(const std::string& name, bool html);

// A request filled from the current profile's e-mail items (password
// unscrambled) and the quiet setting; the signature only when asked.
EmailRecord EmailRecordFromProfile(bool with_signature);

// The exit code a failed send ends the run with: the user's Cancel in the
// e-mail dialog is a cancel (23), like Cancel in the PDF and TIFF forms;
// anything else is a failed e-mail (5).
int EmailExitCode(const std::string& error);

// EmailTrace as one log text ("|" between its lines).
std::string EmailTraceText();

// The one line that says why the last send failed: the error and the last
// step of the trace (where the send stopped), e.g. "SMTP send failed: SMTP
// failure: ...".
std::string EmailFailureReason(const std::string& error);

// Writes what the last send did to the log: the trace as a debug line on
// success, and on failure the error and the trace always.
void LogEmailOutcome(const std::string& error);

}  // namespace tessara::output
