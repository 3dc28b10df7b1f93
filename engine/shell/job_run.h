// What the start-up hands over to the job loop and the long-running modes.
// Each routine here answers for one kind of run; until that run is built it
// logs that it is not available, records the failure and sets the exit code
// that names it, so no caller ever takes it for success.
#pragma once

#include <string>

namespace tessara::shell {

// Runs every expanded input (FileNamesEx, AttachmentsEx) with its print-to
// name.  True when every run succeeded.
bool RunJobs();
// One input through the job loop; with keep-alive on it keeps polling for
// the input to reappear; with `exttoreg` set it registers the extension first.
bool RunJobFile();
// One run by the profile's type without input files (e-mail without files).
bool ProcessFile();
// MERGE= / CONVERT= post steps over the expanded inputs; replaces FileNamesEx.
bool RunPostSteps();

// The long-running modes and the socket hand-over; each returns when the
// mode ends, with the exit code set.
void RunListenMode();
void RunDespoolMode();
void RunWaitForFileMode();
void RunSocketHandOver();

// Set by a ".manilink" list file: the runs chain their spooler jobs.
extern bool ChainSpoolerJobs;

}  // namespace tessara::shell
