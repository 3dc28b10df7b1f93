// What the start-up hands over to the job loop and the long-running modes.
// Each routine here answers for one kind of run; until that run is built it
// logs that it is not available, records the failure and sets the exit code
// that names it, so no caller ever takes it for success.
#pragma once

#include <string>

#include "engine/job/translators.h"

namespace tessara::run {

// What one run works with: the table of parts every job of the run carries.
// The settings records (profile, service, parameters) and the run's names
// are still the shell's globals.
struct run_context {
  const job::translators& parts;
};

}  // namespace tessara::run

namespace tessara::shell {

using run::run_context;

// Runs every expanded input (FileNamesEx, AttachmentsEx) with its print-to
// name.  True when every run succeeded.
bool RunJobs(run_context& ctx);
// The output of an input past the last output name: beside the last one
// named, under the next free number (o.prn, then o0001.prn), as a kept-alive
// run numbers its late inputs.  It never replaces an output of the run and
// never lands where the user does not look.
std::string FurtherOutputName(const std::string& input, const std::string& last_named);
// One input through the job loop; with keep-alive on it keeps polling for
// the input to reappear; with `exttoreg` set it registers the extension first.
bool RunJobFile(run_context& ctx);
// One run by the profile's type without input files (e-mail without files).
bool ProcessFile(run_context& ctx);
// MERGE= / CONVERT= post steps over the expanded inputs; replaces FileNamesEx.
bool RunPostSteps(run_context& ctx);
// Removes what the post steps made for the run's own use (the pages of
// converted PDFs); the end of a run calls it.
void RemovePostStepFiles();
// One input run through the job loop to a print-to name, as a step inside
// another run: the profile, the names, the job
// parameters and the current job are put back as they were afterwards.
// True when the run succeeded.
bool RenderFileTo(run_context& ctx, const std::string& input, const std::string& print_to);

// The long-running modes and the socket hand-over; each returns when the
// mode ends, with the exit code set.
void RunListenMode(run_context& ctx);
void RunDespoolMode(run_context& ctx);
void RunWaitForFileMode(run_context& ctx);
void RunSocketHandOver(run_context& ctx);

// Set by a ".manilink" list file: the runs chain their spooler jobs.
extern bool ChainSpoolerJobs;

}  // namespace tessara::shell
