// The HylaFAX client: one `sendfax` call per fax.  Every value is one
// argument of its own, and the program is started without a shell.
#pragma once

#include <string>
#include <vector>

namespace tessara::fax {

struct fax_recipient {
  std::string name;    // may be empty
  std::string number;
};

struct sendfax_request {
  std::string server;   // -h: the fax server's host, empty for the client's default
  std::string from;     // -f: the sender
  std::string subject;  // -r
  std::string note;     // -c: the cover page's comments
  std::string cover;    // -C: a cover-page template; empty: -n (no cover page)
  std::vector<fax_recipient> recipients;  // -d name@number
  std::vector<std::string> files;         // sent in this order as one fax
};

// The argument vector of the request (program name first); empty with `why`
// when a value holds a line break or there is no recipient or file.
std::vector<std::string> SendfaxArguments(const sendfax_request& request, std::string& why);

// Runs sendfax and waits for it; false with `why` when it could not be
// started, failed or did not end in time.
bool RunSendfax(const sendfax_request& request, std::string& why);

}  // namespace tessara::fax
