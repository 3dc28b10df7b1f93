/*
 * Delivers mail through the local sendmail. SendMapiMail rejects header texts holding line breaks,
 * sorts the recipients into To, Cc and Bcc, and checks that each attachment is a regular file. It
 * then has build_message write the text, hands it to submit_message, and turns the outcome into
 * the kMapi codes. SendByMapi is the fax path: it turns a number and a list of attachment names,
 * one a line, into one mapi_mail. FaxGatewayAddress and GetNthLine are its helpers.
 */
#include "engine/output/mail/mapi_send.h"

#include <cstring>
#include <filesystem>

#include "engine/output/mail/mime_message.h"
#include "platform/mail/sendmail.h"

namespace tessara::output {

namespace {

// When std::filesystem::absolute fails, the name is kept as given. Otherwise "." and ".." parts
// are resolved on the text alone, without looking at the disk.
std::string absolute_name(const std::string& name) {
  std::error_code ec;
  auto p = std::filesystem::absolute(name, ec);
  return ec ? name : p.lexically_normal().string();
}

// The entry written in the address header for one recipient.
std::string recipient_entry(const mapi_recipient& r) {
  // With only a name, the name is the entry, and a name equal to the address adds nothing.
  // Otherwise the name is quoted before the address in angle brackets; header_address later strips
  // those quotes and quotes the name again with escapes.
  if (r.address.empty()) return r.name;
  if (r.name.empty() || r.name == r.address) return r.address;
  return "\"" + r.name + "\" <" + r.address + ">";
}

}  // namespace

int SendMapiMail(const mapi_mail& mail, std::string* detail) {
  // The reason is stored only when the caller passed detail; on success detail keeps whatever it
  // held.
  auto fail = [&](int code, std::string why) {
    if (detail) *detail = std::move(why);
    return code;
  };
  // A line break in a header text would add headers, or recipients that
  // sendmail -t reads from them.
  if (has_line_break(mail.subject)) return fail(kMapiFailure, "line break in the subject");
  if (has_line_break(mail.from_name) || has_line_break(mail.from_address))
    return fail(kMapiFailure, "line break in the sender");
  mime_message m;
  m.from_name = mail.from_name;
  m.from_address = mail.from_address;
  m.subject = mail.subject;
  m.body = mail.note;
  m.html = mail.html;
  m.bcc_header = true;
  for (const auto& r : mail.recipients) {
    if (has_line_break(r.name) || has_line_break(r.address)) return fail(kMapiFailure, "line break in a recipient");
    if (r.name.empty() && r.address.empty()) continue;
    // MAPI_CC and MAPI_BCC pick their own lists; any other class, MAPI_ORIG included, goes to To.
    std::vector<std::string>& list = r.recip_class == MAPI_CC ? m.cc : r.recip_class == MAPI_BCC ? m.bcc : m.to;
    list.push_back(recipient_entry(r));
  }
  // Recipients with neither name nor address were skipped above, so a mail holding only such
  // recipients also ends here.
  if (m.to.empty() && m.cc.empty() && m.bcc.empty()) return fail(kMapiUnknownRecipient, "no recipient");
  for (const auto& f : mail.files) {
    if (has_line_break(f.path) || has_line_break(f.name)) return fail(kMapiFailure, "line break in an attachment name");
    std::error_code ec;
    // This check runs before build_message reads the files, so the detail names the missing path.
    // A folder counts as not found too.
    if (!std::filesystem::is_regular_file(f.path, ec)) return fail(kMapiAttachmentNotFound, "attachment not found: " + f.path);
    m.attachments.push_back({f.path, f.name.empty() ? std::filesystem::path(f.path).filename().string() : f.name});
  }
  m.extra_headers.push_back("X-Mailer: Tessara v3");
  std::string text, error;
  // build_message fails only when an attached file cannot be read, hence the attachment code.
  if (!build_message(m, text, error)) return fail(kMapiAttachmentNotFound, error);
  tessara::mail::submit_result r = tessara::mail::submit_message(text);
  // No sendmail was found, so nothing was handed over (-1).
  if (!r.found) return fail(kMapiNothingSent, r.error);
  if (r.exit_status == 0) return kMapiSuccess;
  if (r.exit_status == tessara::mail::kSendmailUnknownUser) return fail(kMapiUnknownRecipient, r.error);
  return fail(kMapiFailure, r.error);
}

int SendByMapi(const std::string& faxNumber, const std::string& subject, const std::string& note,
               const std::string& recipientName, const std::string& profile, const std::string& attachments) {
  mapi_mail mail;
  mail.subject = subject;
  mail.note = note;
  // Without a profile the recipient is addressed FAX:number. A profile's gateway address replaces
  // that, and a number the gateway cannot take returns without sending or setting any detail.
  std::string address = "FAX:" + faxNumber;
  if (!profile.empty()) {
    address = FaxGatewayAddress(profile, faxNumber);
    if (address.empty()) return kMapiUnknownRecipient;
  }
  mail.recipients.push_back({MAPI_TO, recipientName.empty() ? "Custom recipient" : recipientName, address});
  if (!attachments.empty()) {
    // Lines are counted as line feeds plus one, and only the first 50 are looked at. An empty
    // line, such as the one after a trailing line feed, is skipped but still counts toward the 50.
    int count = 1;
    for (char c : attachments)
      if (c == '\n') ++count;
    for (int i = 1; i <= std::min(count, 50); ++i) {
      std::string line = GetNthLine(attachments, i);
      if (line.empty()) continue;
      std::string path = absolute_name(line);
      mail.files.push_back({path, std::filesystem::path(path).filename().string()});
    }
  }
  return SendMapiMail(mail);
}

std::string FaxGatewayAddress(const std::string& gateway, const std::string& number) {
  std::string digits;
  for (char c : number) {
    if (c == ' ' || c == '-' || c == '.' || c == '(' || c == ')') continue;
    // A '+' is kept only as the first kept character. So "+49 1" keeps +491, while "1+2" or a
    // letter gives "".
    const bool plus = c == '+' && digits.empty();
    if (!plus && (c < '0' || c > '9')) return {};
    digits += c;
  }
  if (digits.empty() || digits == "+") return {};
  // For example, "(030) 12-34" keeps 0301234, and gateway "gw" gives 0301234@gw. A gateway without
  // %n that already holds "@" is returned unchanged, without the number.
  if (gateway.find("%n") == std::string::npos)
    return gateway.find('@') == std::string::npos ? digits + "@" + gateway : gateway;
  std::string out;
  for (std::size_t i = 0; i < gateway.size(); ++i) {
    // Each "%n" is replaced and its "n" skipped; a "%" not followed by "n" is copied as it stands.
    if (gateway.compare(i, 2, "%n") == 0) {
      out += digits;
      ++i;
    } else {
      out += gateway[i];
    }
  }
  return out;
}

std::string MapiErrorText(int code) {
  switch (code) {
    case kMapiUserAbort: return "user cancel";
    case kMapiLoginFailure: return "login failure";
    case kMapiAttachmentNotFound: return "attachment not found";
    case kMapiUnknownRecipient: return "unknown recipient";
    case 21: return "ambiguous recipient";
    default: break;
  }
  // Codes at or below zero without a case above, success among them, have no text. Other positive
  // codes are read as errno values, and strerror's "Unknown error" text gives "".
  if (code <= 0) return {};
  const char* text = std::strerror(code);
  return text && std::strncmp(text, "Unknown error", 13) != 0 ? text : std::string();
}

// Skips n - 1 line feeds. For example, "a\nb" gives "b" for n = 2, and "a\n" gives "" for n = 2
// because the second line starts at the end of the text.
std::string GetNthLine(std::string_view text, int n) {
  if (n < 1) return {};
  std::size_t start = 0;
  for (int i = 1; i < n; ++i) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) return {};
    start = lf + 1;
  }
  if (start >= text.size()) return {};
  std::size_t lf = text.find('\n', start);
  return std::string(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
}

}  // namespace tessara::output
