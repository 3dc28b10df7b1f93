/*
 * Sends one email request by SMTP, by CDO (plain SMTP to port 25) or by MAPI. It keeps a trace of
 * each step for the log. SendEmail copies the request into the shared working record and merges
 * duplicate attachments. It checks the type, sender and server, may show the confirm dialog,
 * resolves attachment paths, refuses header line breaks, appends the signature and hands off to
 * the sender for the type. Each call to SendEmail clears EmailTrace, so EmailTraceText,
 * EmailFailureReason and LogEmailOutcome describe only the most recent send and must be called
 * after it.
 */
#include "engine/output/mail/email_send.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "engine/input/charset.h"
#include "engine/output/mail/mapi_send.h"
#include "engine/output/mail/mime_message.h"
#include "engine/shell/config.h"
#include "engine/shell/job_params.h"
#include "engine/shell/prepared_outputs.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/display.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/gui/dialogs.h"
#include "platform/net/smtp_send.h"

namespace tessara::output {

// Trace lines, each ending in CRLF. Cleared at the start of each SendEmail and read back by the
// trace and failure functions below.
std::string EmailTrace;

namespace {

namespace fs = std::filesystem;

// EmailExitCode matches this exact text to tell a cancel from a failure, so the error set on
// cancel must be this string unchanged.
constexpr std::string_view kDialogCancelled = "Email send dialog cancelled by user";

// Read by every sender and by LoadEmailSignature. SendEmail wipes its password before overwriting
// it and again after sending.
EmailRecord Working;  // the request being sent, kept until the next one

void trace(const std::string& line) { EmailTrace += line + "\r\n"; }

// An all-blank input gives an empty string; for example "  a b \r" gives "a b".
std::string trimmed(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Splits at LF, trims each piece and drops empty ones, so CRLF text works too: "a\r\n\r\n b" gives
// {"a", "b"}.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string line = trimmed(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (!line.empty()) out.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

// Streaming a stream buffer sets failbit when no characters are inserted, so an empty file reads
// as a failure, just like an unopenable one.
bool read_file(const std::string& path, std::string& data) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream content;
  if (!f || !(content << f.rdbuf())) return false;
  data = content.str();
  return true;
}

// UTF-16LE text (after its byte-order mark) as UTF-8.
std::string utf16le_to_utf8(std::string_view bytes) {
  // Bytes are paired low byte first, so 0x41 0x00 gives 'A'; a trailing odd byte is dropped.
  std::u16string wide;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    wide += char16_t(static_cast<unsigned char>(bytes[i]) | unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8);
  return input::WideToUtf8(wide);
}


// A header text holding a line break would add headers or recipients.
bool refuse_line_breaks(const EmailRecord& r) {
  // The header fields are checked for any line break. Attachment lines are already split at LF and
  // trimmed, so only a CR inside a name is left to find there.
  const struct {
    const std::string* text;
    const char* what;
  } fields[] = {{&r.subject, "subject"}, {&r.from, "sender name"}, {&r.fromaddress, "sender address"},
                {&r.to, "recipients"},   {&r.toname, "recipient names"}, {&r.cc, "copy list"},
                {&r.bcc, "blind copy list"}};
  for (const auto& f : fields)
    if (has_line_break(*f.text)) {
      trace("Email refused: the " + std::string(f.what) + " holds a line break");
      return true;
    }
  for (const auto& line : lines_of(r.attachments))
    if (line.find('\r') != std::string::npos) {
      trace("Email refused: an attachment name holds a line break");
      return true;
    }
  return false;
}

// Strips trailing CRLFs and joins the remaining lines with ": ", so "a\r\nb\r\n" gives "a: b".
std::string text_after(std::string error) {
  while (error.size() >= 2 && error.ends_with("\r\n")) error.resize(error.size() - 2);
  return shell::replace_all(error, "\r\n", ": ");
}

// The file read for an attachment: an output of this run still waiting for
// its name is read from its hidden file, and shown under its own name.
std::string attached_file(const std::string& path) {
  // An empty result from PreparedFileOf means the path is an ordinary file, read where it stands.
  const std::string prepared = shell::PreparedFileOf(path);
  return prepared.empty() ? path : AttachmentFileName(prepared);
}

// The attached files: each line (SMTP also splits lines at commas outside
// double quotes), the name the recipient sees being the file's own name.
// A job from outside the machine attaches nothing outside its base folder.
bool attachment_list(bool split_commas, std::vector<mime_attachment>& out, bool skip_missing, std::string& error) {
  // With split_commas, a line "a.pdf, b.pdf" yields two names. With skip_missing, a missing file
  // is traced and passed over; otherwise the first missing file stops the list with an error.
  for (const auto& line : lines_of(Working.attachments)) {
    std::vector<std::string> names = split_commas ? lines_of(shell::CommaListToLines(line)) : std::vector<std::string>{line};
    for (const auto& name : names) {
      const std::string path = AttachmentFileName(name);
      const std::string read_from = attached_file(path);
      std::error_code ec;
      // A directory, or any error while checking, counts as a missing file.
      if (!fs::is_regular_file(read_from, ec)) {
        if (skip_missing) {
          trace("File to attach, \"" + name + "\" does not exist");
          continue;
        }
        error = "File to attach, \"" + name + "\" does not exist";
        return false;
      }
      // The shown name comes from the requested path, not from the hidden file actually read.
      out.push_back({read_from, fs::path(path).filename().string()});
    }
  }
  return true;
}

// The recipient name list (toname) is not carried into the message; only the address lists are.
mime_message message_of_working() {
  mime_message m;
  m.from_name = Working.from;
  m.from_address = Working.fromaddress;
  m.to = split_address_list(Working.to);
  m.cc = split_address_list(Working.cc);
  m.bcc = split_address_list(Working.bcc);
  m.subject = Working.subject;
  m.body = Working.notes;
  m.html = Working.html;
  m.extra_headers.push_back("X-Mailer: Tessara v3");
  return m;
}

// An address the SMTP envelope can carry as it is: no blanks, angle
// brackets or control characters that would change the command it goes in.
bool envelope_address(const std::string& address) {
  // Bytes at or below space, DEL and angle brackets are rejected; bytes above 127 pass. For
  // example "a b@x" fails and "a@x" passes.
  if (address.empty()) return false;
  for (unsigned char c : address)
    if (c <= ' ' || c == 127 || c == '<' || c == '>') return false;
  return true;
}

// The checks run in order: recipients, then sender, then message building. Nothing is sent unless
// all of them pass.
bool send_to_server(net::smtp_request request, const mime_message& m, std::string& error) {
  request.mail_from = Working.fromaddress;
  for (const auto* list : {&m.to, &m.cc, &m.bcc})
    for (const auto& entry : *list) request.recipients.push_back(address_of(entry));
  // A message for nobody is not a message sent.
  if (request.recipients.empty()) {
    error = "No recipient given";
    return false;
  }
  for (const auto& address : request.recipients)
    if (!envelope_address(address)) {
      error = "Bad recipient address: " + address;
      return false;
    }
  if (!envelope_address(request.mail_from)) {
    error = "Bad sender address: " + request.mail_from;
    return false;
  }
  std::string text;
  if (!build_message(m, text, error)) return false;
  // What the server says beyond the dialogue itself belongs to the trace.
  std::string replies;
  // Server replies are collected apart from the error and traced whether or not the send
  // succeeded.
  request.replies = &replies;
  const bool sent = net::smtp_send(request, text, error);
  if (!replies.empty()) trace("Server replied: " + text_after(shell::replace_all(replies, "\n", "\r\n")));
  return sent;
}

// A port of 0 means 25. With SSL the port becomes sslport, or 465 when that is 0 or less. So port
// 587 with SSL and sslport 0 connects to 465, though the first trace line still shows 587.
bool SendBySmtp() {
  net::smtp_request request;
  request.host = Working.server;
  request.port = Working.port != 0 ? Working.port : 25;
  request.login = Working.auth;
  request.user = Working.user;
  request.password = Working.password;
  trace("Server is " + request.host + ", port " + std::to_string(request.port));
  if (Working.auth) trace("Authenticating user " + Working.user);
  if (Working.ssl) {
    request.port = Working.sslport > 0 ? Working.sslport : 465;
    request.security = net::smtp_security::tls;
    trace("Using SSL on port " + std::to_string(request.port));
  } else if (Working.auth) {
    // A login never crosses the network in plain text.
    request.security = net::smtp_security::starttls;
  } else {
    // Documents do not cross the network in plain text either, wherever
    // the server can help it.
    request.security = net::smtp_security::starttls_when_offered;
  }
  mime_message m = message_of_working();
  std::string error;
  // Short-circuit: a missing attachment fails before any connection is made, and the password is
  // wiped on both paths.
  bool ok = attachment_list(true, m.attachments, false, error) && send_to_server(request, m, error);
  gui::wipe(request.password);
  if (!ok) {
    trace("SMTP failure: " + text_after(error));
    return false;
  }
  trace("Connected successfully to host " + request.host);
  return true;
}

// No login is set and the port is always 25. An empty body is replaced by one space.
bool SendByCdo() {
  net::smtp_request request;
  request.host = Working.server;
  request.port = 25;
  mime_message m = message_of_working();
  if (m.body.empty()) m.body = " ";
  std::string error;
  // The result is not checked because, in skip mode, attachment_list only skips files and never
  // fails.
  attachment_list(false, m.attachments, true, error);
  if (!send_to_server(request, m, error)) {
    trace("CDO unable to send: " + text_after(error));
    return false;
  }
  trace("CDO send successful to " + Working.to);
  return true;
}

// Recipients are split at commas for each list class. Attachments are passed without an existence
// check, and any result other than kMapiSuccess is traced with its numeric code.
bool SendByMapiMail() {
  mapi_mail mail;
  mail.subject = Working.subject;
  mail.note = Working.notes;
  mail.html = Working.html;
  mail.from_name = Working.from;
  mail.from_address = Working.fromaddress;
  const struct {
    const std::string* list;
    int recip_class;
  } lists[] = {{&Working.to, MAPI_TO}, {&Working.cc, MAPI_CC}, {&Working.bcc, MAPI_BCC}};
  for (const auto& l : lists)
    for (const auto& name : lines_of(shell::CommaListToLines(*l.list))) mail.recipients.push_back({l.recip_class, name, ""});
  for (const auto& line : lines_of(Working.attachments)) {
    const std::string path = AttachmentFileName(line);
    mail.files.push_back({attached_file(path), fs::path(path).filename().string()});
  }
  std::string detail;
  int code = SendMapiMail(mail, &detail);
  if (code == kMapiSuccess) return true;
  trace("MAPI unable to send: " + std::to_string(code) + (detail.empty() ? "" : " (" + detail + ")"));
  return false;
}

// Shows the confirm dialog on the working copy; false when the user
// cancelled.  Without a display (or without the dialog module) the request
// goes on as in a quiet run.
bool confirm_with_user(bool& shown) {
  // shown becomes true only when the user presses OK. When dialogs are not allowed, or the dialog
  // is unavailable, sending continues with the record as it was.
  shown = false;
  if (!shell::dialogs_allowed("Email dialog", true)) return true;
  gui::email_form form;
  form.method = Working.type;
  form.to = Working.to;
  form.cc = Working.cc;
  form.bcc = Working.bcc;
  form.attachments = shell::LinesToCommaList(Working.attachments);
  form.subject = Working.subject;
  // The note shown already ends with the signature, so after OK the signature is part of
  // Working.notes.
  form.note = NoteText(Working.notes, Working.html) + LoadEmailSignature();
  form.html = Working.html;
  std::string why;
  switch (gui::email_dialog(form, why)) {
    case gui::shown::unavailable:
      shell::WriteLog("Email dialog skipped: " + why);
      return true;
    case gui::shown::cancelled:
      return false;
    case gui::shown::ok:
      break;
  }
  shown = true;
  Working.to = form.to;
  Working.cc = form.cc;
  Working.bcc = form.bcc;
  Working.subject = form.subject;
  Working.attachments = shell::CommaListToLines(form.attachments);
  // Line breaks typed in the dialog become "|", the separator NoteText turns back into line breaks
  // in its outside-job branch.
  Working.notes = shell::replace_all(shell::replace_all(form.note, "\r\n", "|"), "\n", "|");
  return true;
}

}  // namespace

// URLs pass unchanged. Other names become absolute and lexically normal, so "docs/../a.pdf" from
// /w gives "/w/a.pdf". On error the name is returned as given.
std::string AttachmentFileName(const std::string& name) {
  if (name.find("://") != std::string::npos) return name;
  std::error_code ec;
  auto p = fs::absolute(name, ec);
  return ec ? name : p.lexically_normal().string();
}

// Keeps the first spelling of each file in its original order, joined by LF.
std::string DistinctAttachments(std::string_view lines) {
  std::vector<std::string> files;
  std::string kept;
  for (const auto& name : shell::split_lines(lines)) {
    if (name.empty()) continue;
    // Compared as files: a link to a file, or a path through a linked
    // folder, names the file it leads to.
    std::string file = AttachmentFileName(name);
    struct stat st{};
    // An existing local file is keyed by device and inode, so two paths to one file collide. The
    // leading LF keeps such a key from ever equalling a path.
    if (file.find("://") == std::string::npos && ::stat(file.c_str(), &st) == 0)
      file = "\n" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    if (std::find(files.begin(), files.end(), file) != files.end()) continue;
    files.push_back(std::move(file));
    kept += (kept.empty() ? "" : "\n") + name;
  }
  return kept;
}

// A bare name is looked up under the user's signatures folder. Variables are expanded after that,
// and the exact name is tried before the .txt or .htm form chosen by html. Any miss, unreachable
// file or failed read gives an empty signature.
std::string LoadSignatureText(const std::string& signature, bool html) {
  if (signature.empty()) return {};
  std::string name = signature;
  if (name.find("://") == std::string::npos && name.find('/') == std::string::npos)
    name = shell::UserDataFolder + "signatures/" + name;
  name = shell::ExpandVariables(name);
  std::string file;
  if (shell::is_file(name)) file = name;
  else if (!html && shell::is_file(name + ".txt")) file = name + ".txt";
  else if (html && shell::is_file(name + ".htm")) file = name + ".htm";
  if (file.empty() || !shell::OutsideJobMayReach(file)) return {};
  std::string data;
  if (!read_file(file, data)) return {};
  if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xFE)
    data = utf16le_to_utf8(std::string_view(data).substr(2));
  // The leading CRLF puts the signature on its own line below the note.
  return "\r\n" + data;
}

std::string LoadEmailSignature() { return LoadSignatureText(Working.signature, Working.html); }

void SendEmail(const EmailRecord& request, std::string& error) {
  // Clearing the error and the trace first means an early return leaves only this request's
  // outcome behind.
  error.clear();
  EmailTrace.clear();
  gui::wipe(Working.password);
  Working = request;
  // A received job's mail goes from the sender the configuration gives,
  // whatever road brought another one.
  shell::KeepConfiguredMailSender(Working.from, Working.fromaddress);
  // A file named twice (by another path, say) is attached once, whoever
  // asked for the mail.
  Working.attachments = DistinctAttachments(Working.attachments);
  const std::string type = shell::to_upper(Working.type);
  const bool server_method = type == "CDO" || type == "SMTP";
  if (Working.type.empty()) {
    error = "No email type defined";
    return;
  }
  if (server_method && Working.fromaddress.find('@') == std::string::npos) {
    error = "Email FROM address required or is wrong format";
    return;
  }
  if (server_method && Working.server.empty()) {
    error = "Email server required";
    return;
  }
  const char* failed = type == "SMTP"      ? "SMTP send failed"
                       : type == "CDO"     ? "CDO send failed"
                       : type == "MAPI"    ? "Mapi send failed"
                       : type == "OUTLOOK" ? "Outlook send failed"
                                           : nullptr;
  if (!failed) {
    // A method this system does not know sends nothing, and says so.
    error = "Unknown email type: " + Working.type;
    trace("Email type " + Working.type + " is not one of SMTP, CDO, MAPI or OUTLOOK");
    return;
  }
  bool dialog_shown = false;
  // OUTLOOK never shows the dialog. Otherwise the dialog shows unless the run is quiet, and only
  // when confirmation is asked for or no recipient is given.
  if (type != "OUTLOOK" && !Working.quiet && (Working.confirm || Working.to.empty())) {
    if (!confirm_with_user(dialog_shown)) {
      error = std::string(kDialogCancelled);
      return;
    }
  }
  if (Working.attachments.empty()) {
    trace("Processing email with no attachments");
  } else {
    // The trace shows the attachment names as requested, before they are turned into absolute
    // paths with CRLF endings.
    trace("Processing file \"" + Working.attachments + "\" by email " + Working.type);
    std::string joined;
    for (const auto& line : lines_of(Working.attachments)) joined += AttachmentFileName(line) + "\r\n";
    Working.attachments = joined;
  }
  // This runs after the dialog, so recipients and subjects edited there are checked too.
  if (refuse_line_breaks(Working)) {
    error = failed;
    return;
  }
  // The dialog's text already ends with the signature.
  Working.notes = (Working.notes_as_they_stand ? Working.notes : NoteText(Working.notes, Working.html)) +
                  (dialog_shown ? std::string() : LoadEmailSignature());

  bool sent = false;
  // OUTLOOK reaches the last branch, so it always ends with "Outlook send failed" after tracing
  // why.
  if (type == "SMTP") sent = SendBySmtp();
  else if (type == "CDO") sent = SendByCdo();
  else if (type == "MAPI") sent = SendByMapiMail();
  else trace("Outlook is not available on this system");
  gui::wipe(Working.password);
  if (!sent) error = failed;
}

// The stored password is unscrambled here, the signature is copied only on request, and quiet
// comes from the program defaults rather than the profile.
EmailRecord EmailRecordFromProfile(bool with_signature) {
  const auto& e = shell::CurrentProfile.email;
  EmailRecord r;
  r.type = e.type;
  r.server = e.server;
  r.port = e.port;
  r.from = e.from;
  r.fromaddress = e.fromaddress;
  r.profile = e.profile;
  r.user = e.user;
  r.password = shell::UnscramblePassword(e.password);
  r.auth = e.auth;
  r.to = e.to;
  r.toname = e.toname;
  r.cc = e.cc;
  r.bcc = e.bcc;
  r.subject = e.subject;
  r.notes = e.notes;
  r.html = e.html;
  r.confirm = e.confirm;
  r.ssl = e.ssl;
  r.sslport = e.sslport;
  if (with_signature) r.signature = e.signature;
  r.quiet = shell::ProgramDefaults.general.quiet;
  return r;
}

int EmailExitCode(const std::string& error) {
  return error == kDialogCancelled ? shell::exit_cancelled : shell::exit_email_failed;
}

// Trailing CRLFs are dropped and the rest joined with "|", so the trace fits on one log line.
std::string EmailTraceText() {
  std::string text = EmailTrace;
  while (text.ends_with("\r\n")) text.resize(text.size() - 2);
  return shell::replace_all(text, "\r\n", "|");
}

// Appends the last trace line unless it is empty or a "Processing" line. So "SMTP send failed"
// with a last line "SMTP failure: x" gives "SMTP send failed: SMTP failure: x".
std::string EmailFailureReason(const std::string& error) {
  std::string text = EmailTrace;
  while (text.ends_with("\r\n")) text.resize(text.size() - 2);
  const std::size_t last = text.rfind("\r\n");
  const std::string step = last == std::string::npos ? text : text.substr(last + 2);
  if (step.empty() || step.starts_with("Processing ")) return error;
  return error + ": " + step;
}

void LogEmailOutcome(const std::string& error) {
  const std::string text = EmailTraceText();
  if (error.empty()) {
    if (!text.empty()) shell::WriteLog("Debug: " + text);
    return;
  }
  // The reason first, alone on its line: a quiet run shows that line.
  shell::WriteLog(EmailFailureReason(error));
  if (!text.empty()) shell::WriteLog("Email trace: " + text);
}

std::string NoteText(const std::string& notes, bool html) {
  // For an outside job, notes that name a file it may not reach are used as literal text instead,
  // with "|" turned into CRLF, or into "<br />" for HTML.
  if (!notes.empty() && shell::CommandParameters.from_outside) {
    const std::string path = shell::LocateDataFile(notes, shell::ProgramDefaults.general.defaultnotesdir);
    if (shell::is_file(path) && !shell::OutsideJobMayReach(path)) return shell::replace_all(notes, "|", html ? "<br />" : "\r\n");
  }
  return shell::LoadTextFile(notes, html);
}

}  // namespace tessara::output
