// Outputs that wait for their input's outcome.  A job writes its file (or
// each page file of a set) whole under a hidden name beside the final one
// (files::output_file, set aside); what delivers it further (a mail) takes
// it from there; and only when the outcome of the input is a success does
// it take its name.  A failed input leaves every file of those names as it
// was, and no hidden copy behind.
#pragma once

#include <string>
#include <vector>

namespace tessara::files {
class output_file;
}

namespace tessara::shell {

class run_outcome;

// Whether prepared outputs take their names, decided on `outcome` as it
// stands once every step of the delivery ran.  Success: each takes its name
// in turn, while the signals that end the run wait until the last has it.
// A failed outcome, or a name that cannot be given: every file not named
// yet goes.  0, or ECANCELED (the outcome failed), or the errno of the name
// that failed, that name in `failed_name`; `named` gets the names taken.
int NamePreparedOutputs(const std::vector<files::output_file*>& files, const run_outcome& outcome,
                        std::string* failed_name = nullptr, std::vector<std::string>* named = nullptr);

// The outcome a prepared output's naming is decided on: the outcome of the
// input (or library call) running now.  A job outside every input (a
// service's own) is judged by itself alone: the failures a long-lived
// process collected between inputs are no input's.
const run_outcome& InputOutcome();

// A prepared output waiting for its name, known by that name while it waits
// (a mail attaches the hidden file under the name the recipient will see);
// the owner forgets it once named or given up.
void NotePreparedOutput(files::output_file* file);
void ForgetPreparedOutput(files::output_file* file);
// The hidden file prepared for the output `path` names, "" when none waits.
std::string PreparedFileOf(const std::string& path);

// Whether a job's prepared output waits past the job's end for a step that
// follows it (a "!" line's mail of the file): it is then noted
// (NotePreparedOutput) and not named, and NameWaitingOutputs names every
// waiting one on the input's outcome once that step ran.  The "!" lines set
// the question they answer.
void SetOutputNamingDeferral(bool (*deferred)());
bool OutputNamingDeferred();
int NameWaitingOutputs(const run_outcome& outcome);

// A job's one prepared output once the job's own steps (its mail) ran: left
// waiting when naming is deferred (0; the file is still set aside), else
// named on the current outcome (NamePreparedOutputs).
int SettlePreparedOutput(files::output_file& file);

}  // namespace tessara::shell
