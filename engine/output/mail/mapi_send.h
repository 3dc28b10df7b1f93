// Simple MAPI sending on this system: the message is written by us and
// handed to the local sendmail (platform/mail).  Results are MAPI codes, so
// that callers word them as they always have: 0 sent, 14 unknown recipient
// (sendmail's exit 67), 2 any other failure, -1 nothing sent (no sendmail).
// Used by the MAPI e-mail method, the MAPI fax method and courlane.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessara::output {

inline constexpr int kMapiSuccess = 0;
inline constexpr int kMapiUserAbort = 1;
inline constexpr int kMapiFailure = 2;
inline constexpr int kMapiLoginFailure = 3;
inline constexpr int kMapiAttachmentNotFound = 11;
inline constexpr int kMapiUnknownRecipient = 14;
inline constexpr int kMapiNothingSent = -1;

enum mapi_recipient_class { MAPI_ORIG = 0, MAPI_TO = 1, MAPI_CC = 2, MAPI_BCC = 3 };

struct mapi_recipient {
  int recip_class = MAPI_TO;
  std::string name;     // what Simple MAPI would resolve: here an address entry
  std::string address;  // explicit address, or ""
};

struct mapi_file {
  std::string path;  // the file, absolute
  std::string name;  // the name the recipient sees
};

struct mapi_mail {
  std::string subject, note;
  std::string from_name, from_address;  // empty: sendmail's own sender
  std::vector<mapi_recipient> recipients;
  std::vector<mapi_file> files;
  bool html = false;
};

// Sends one message.  `detail` (when given) says why a send failed.
int SendMapiMail(const mapi_mail& mail, std::string* detail = nullptr);

// The engine's fax use: one recipient, up to 50 attachments (one name a
// line).  There is no MAPI logon on this system: the profile names the
// mail-to-fax gateway instead (FaxGatewayAddress); without one the recipient
// is addressed "FAX:" + number.  A number the gateway address cannot take
// gives kMapiUnknownRecipient.
int SendByMapi(const std::string& faxNumber, const std::string& subject, const std::string& note,
               const std::string& recipientName, const std::string& profile, const std::string& attachments);

// The address of a fax number at a mail-to-fax gateway: every "%n" of the
// gateway text becomes the number; a bare domain (no "%n", no "@") gets
// the number and "@" in front.  The number loses its blanks, dashes, dots
// and brackets; empty when anything but digits (and a leading "+") is left.
std::string FaxGatewayAddress(const std::string& gateway, const std::string& number);

// The text of a MAPI result code.
std::string MapiErrorText(int code);

// The n-th line (from 1) of a text whose lines end with a line feed; a
// carriage return stays part of the line; "" when there are fewer lines.
std::string GetNthLine(std::string_view text, int n);

}  // namespace tessara::output
