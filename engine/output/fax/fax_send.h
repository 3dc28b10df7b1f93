// Fax delivery of the current input and the attachments: the FAX32 method
// through the HylaFAX client (one fax, or with "singlefaxes" one per file
// and number), the MAPI method through a mail-to-fax gateway.  WinFax is not
// available on this system.
#pragma once

#include <string>
#include <vector>

namespace tessara::fax {

// Sends FileName and AttachmentsEx by the profile's fax method; `error`
// empty on success, else "WinFax send failed", "Fax32 send failed",
// "Mapi Fax send failed" or "Unknown fax type: " + the method.  Details go
// to the log.  `own_pages`, when set, is a fax file the engine made of the
// job's own pages: it goes first, and as no name the job gave it is read
// whatever a received job may reach.
void SendFax(std::string& error, const std::string& own_pages = {});

bool SendFaxByFax32(const std::string& own_pages = {});
bool SendFaxByFaxServer(const std::string& own_pages = {});
bool SendFaxByMapi(const std::string& own_pages = {});

// Why a fax cannot carry the attachments named in `names` (one a line,
// each line a comma list, as the job gave them) for the job of `input`
// (whose folder a job from outside may read): "Fax not sent: its
// attachment cannot be read: " + the first name that names no file, a
// folder, a file that cannot be read or, for a job from outside the
// machine, one outside what it may reach, + " (" + why + ")".  Empty when
// every name is a file the fax can read.  Every road that sends a fax (a
// fax profile, a "!FAX" or "!FAX32" line, a "FAX32://" output) asks this
// before anything is sent: a fax goes whole or not at all.
std::string FaxAttachmentsRefusal(const std::string& names, const std::string& input);

// True when one of the print-to names (lines) is a "FAX32://" target.
bool NamesFax32Target(const std::string& print_to_names);

// Fax numbers of a "to" text: lines, each split at "|" when it holds one,
// else at ","; blanks around each number dropped, empty ones left out.
std::vector<std::string> SplitFaxNumbers(const std::string& to);

// The compose dialog over the profile's fax items and the attachments;
// `why` says why it could not be shown.
enum class compose_answer { ok, cancelled, unavailable };
compose_answer ComposeFax(std::string& why);

}  // namespace tessara::fax
