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
// to the log.
void SendFax(std::string& error);

bool SendFaxByFax32();
bool SendFaxByFaxServer();
bool SendFaxByMapi();

// Fax numbers of a "to" text: lines, each split at "|" when it holds one,
// else at ","; blanks around each number dropped, empty ones left out.
std::vector<std::string> SplitFaxNumbers(const std::string& to);

// The compose dialog over the profile's fax items and the attachments;
// `why` says why it could not be shown.
enum class compose_answer { ok, cancelled, unavailable };
compose_answer ComposeFax(std::string& why);

}  // namespace tessara::fax
