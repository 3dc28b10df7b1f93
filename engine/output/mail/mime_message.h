// Our own Internet message: headers, one text part and the attached files
// (base64), as SMTP and sendmail take it.  No header is written from a text
// holding a line break: callers refuse such texts first (has_line_break).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessara::output {

struct mime_attachment {
  std::string path;  // the file read
  std::string name;  // the name the recipient sees
};

struct mime_message {
  std::string from_name, from_address;
  // Address entries as written: a@b, Name <a@b> or "Name, Jr." <a@b>.
  std::vector<std::string> to, cc, bcc;
  bool bcc_header = false;  // only for sendmail -t, which reads and removes it
  std::string subject;
  std::string body;  // lines ending CR LF (a lone LF is taken as one)
  bool html = false;
  std::vector<mime_attachment> attachments;
  std::vector<std::string> extra_headers;  // "Name: value"
};

// The whole message, lines ending CR LF.  False when an attached file
// cannot be read (error says which and why).
bool build_message(const mime_message& message, std::string& out, std::string& error);

// The MIME type for a file name's extension; application/octet-stream when
// unknown.
std::string content_type_for(std::string_view file_name);

// The entries of an address list: split at commas and semicolons outside
// double quotes and angle brackets, trimmed, empty ones dropped.
std::vector<std::string> split_address_list(std::string_view list);
// The bare address of an entry: what is inside <...>, else the entry.
std::string address_of(std::string_view entry);

bool has_line_break(std::string_view text);

// Base64 of the bytes in lines of 76 characters, each ending CR LF.
void append_base64_lines(std::string& out, std::string_view bytes);

}  // namespace tessara::output
