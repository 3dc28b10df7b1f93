// courlane: sends files, an include file or a note as e-mail (or fax) from
// its command line, and ends with an exit code: 0 sent, 50 + the MAPI code
// when sending failed (49 when nothing could be sent), 80 parameter error,
// 81 no valid file, include file or note, or a file that does not exist,
// 1 an unexpected error.
#pragma once

#include <string>

namespace tessara::mailsender {

int courlane_main(int argc, char** argv);

// The sender: the MAPI result code, or -1 when nothing was sent.  `error`
// receives the reason of a failure.
struct courlane_request {
  bool is_fax = false;
  std::string address, bcc, cc, include_file, subject, note, recipient_names, profile;
  std::string attachments;  // one name a line
  bool quiet = false, debug = false, user_dialog = false;
};
int SendByMapiEx(const courlane_request& request, std::string& error);

// The console wording of a MAPI result code.
std::string MapiErrorText(int code);

}  // namespace tessara::mailsender
