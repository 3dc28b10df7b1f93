// The e-mail of the file a PDF or TIFF job wrote: filled by the job's
// option items (email, emailname, emailcc, ...), completed from the profile
// at the end of the document and sent.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tessara::output {

struct job_email_request {
  std::string to, to_name, cc, bcc, subject, notes;
  std::string from, from_address;
  std::string attachments;  // one name a line
  bool confirm = false, html = false;

  // The text an item sets: emailname, emailcc, emailbcc, emailsubject,
  // emailnotes, emailfrom, emailfromaddress; nullptr for other keys.
  std::string* text_field(std::string_view key);
  // The attachments an "emailattachments" item names (a comma list), after
  // the job's attachment list; a job from outside the machine names none
  // outside its base folder.
  void set_attachments(std::string_view comma_list);
  // Completes the request (sender, the job's attachments and `file`, the
  // profile's server settings) and sends it; the trace and any error go to
  // `log`.  False when the message was not handed over: the process then
  // ends with the e-mail failure code.
  bool send(const std::string& file, const std::function<void(const std::string&)>& log);
};

}  // namespace tessara::output
