// The FTP despooler: one folder on an FTP server watched for an FTP Despool
// service (Type 3).  Every poll lists the folder and, for each file not yet
// handled whose listing (size and time) is the same as at the poll before,
// fetches it into a local work file, applies the service's rules, hands it
// on through FtpSpawnJob, records it in the index and deletes it on the
// server.  A file still being uploaded is so taken only once it is whole.
//
// A file is deleted on the server only once its local copy is complete and
// on disk and the program it was handed to ended with success; a failed
// run is indexed "Failed" and the file stays.  Names the server lists with
// "/", "..", NUL or control characters are skipped.
#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace tessara::services {

// One-shot flags set by the feeder program: the next file is kept as a
// capture (nothing started), and the next start is interactive.
extern std::atomic<bool> FtpCapture;
extern std::atomic<bool> FtpInteractive;

// Connects (a second try after FtpInterval seconds, or when `stop` is set
// earlier, none); false when the site cannot be reached, after the log
// lines: the program then ends with exit code 14.
bool FtpDespoolInit(const std::atomic<bool>* stop = nullptr);
// One poll; true when at least one job was started.  Once `stop` is set
// it ends after the file in hand.
bool FtpDespoolPoll(const std::atomic<bool>* stop = nullptr);
// True when the last poll could not make a local work file: every later
// file would fail the same way, and the program ends with exit code 14.
bool FtpDespoolFatal();
bool FtpDespoolClose();

// The service's allow/deny and size rules applied to a local file.
bool FtpDespoolCheckRules(const std::string& path);
// The index file: the service name + ".idx" in the service's state folder.
std::string FtpIndexFile();
// True when the index holds the name with this detail line, for a file
// still on the server.
bool FtpIndexContains(const std::string& remoteName, const std::string& detail);
// Appends a line (name|time|outcome|detail), keeping the newest 1000; a
// `check` (what tells the version apart: "@" and its time in seconds, then
// "sha256=" and the sum of its bytes, after a "," when both) follows the time.
bool FtpIndexAdd(const std::string& remoteName, const std::string& outcome, const std::string& detail,
                 const std::string& check = {});
// For the name's newest line with this detail, when its outcome is
// "Printed" (its file not deleted yet): the check noted with it, empty when
// none was.
std::optional<std::string> FtpIndexPrintedCheck(const std::string& remoteName, const std::string& detail);
// Gives the name's "Printed" lines with this detail line the outcome
// ("Printed and deleted", "Printed, since replaced") that says its file has
// left the server: such a line keeps no file listed alike later from being
// fetched.
bool FtpIndexMarkGone(const std::string& remoteName, const std::string& detail, const std::string& outcome);

}  // namespace tessara::services
