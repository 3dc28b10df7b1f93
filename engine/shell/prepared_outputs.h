// Outputs that wait for their input's outcome.  A job writes its file (or
// each page file of a set) whole under a hidden name beside the final one
// (files::output_file, set aside); what delivers it further (a mail) takes
// it from there; and only when the outcome of the input is a success does
// it take its name.  A failed input leaves every file of those names as it
// was, and no hidden copy behind.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessara::files {
class output_file;
}

namespace tessara::shell {

class run_outcome;

// Whether prepared outputs take their names, decided on `outcome` as it
// stands once every step of the delivery ran (DecideOutcome).  Success:
// each takes its name in turn, while the signals that end the run wait
// until the last has it.  A failed outcome, or a name that cannot be given:
// every file not named yet goes.  0, or ECANCELED (the outcome failed), or
// the errno of the name that failed, that name in `failed_name`; `named`
// gets the names taken.
int NamePreparedOutputs(const std::vector<files::output_file*>& files, const run_outcome& outcome,
                        std::string* failed_name = nullptr, std::vector<std::string>* named = nullptr);

// The outcome a prepared output's naming is decided on: the outcome of the
// input (or library call) running now.  A job outside every input (a
// service's own) is judged by itself alone: the failures a long-lived
// process collected between inputs are no input's.
const run_outcome& InputOutcome();

// A prepared output its job still holds, known by its name while it waits
// (a mail attaches the hidden file under the name the recipient will see);
// the owner forgets it once named, given up or handed on.
void NotePreparedOutput(files::output_file* file);
void ForgetPreparedOutput(files::output_file* file);
// The hidden file prepared for the output `path` names (the latest, when
// several wait for one name), "" when none waits.  The output naming takes
// such a name as taken (MakeUniqueFileName), as a file of it on the disk.
std::string PreparedFileOf(const std::string& path);

// What a job's prepared outputs wait for past the job's end, before they
// take their names: nothing; the mail of the "!" line whose subjob made
// them; or the mail the run sends of its outputs once all its inputs ran.
// The end of the job that made them (job_end) is what a file waits for that
// waits for no mail: a job may end its document and fail afterwards.
enum class naming_wait { none, subjob_mail, run_mail, job_end };
// The "!" lines and the run each set the question that says whether their
// mail follows the job running now; a "!" line's comes first.
void SetOutputNamingDeferral(naming_wait until, bool (*deferred)());
naming_wait OutputNamingWait();

// A job's prepared outputs once the job's own steps (its mail) ran.  When a
// step after the job delivers them (OutputNamingWait), they are taken from
// the job, which ends as it would, and wait, still set aside, in this list
// (true; `set` is left empty); the run's mail takes only the outputs of an
// input that has not failed.  False: the job names them itself.
// `job`, when given, is the job that made them: with no mail to wait for
// they wait for its end (EndJobOutputs), and are held then too.
bool HoldPreparedOutputs(std::vector<std::unique_ptr<files::output_file>>& set, const void* job = nullptr);
// One prepared output: held (HoldPreparedOutputs; 0, `*waits` set), or named
// on the current outcome (NamePreparedOutputs).  `named` is called with the
// name the file got, once it has it (at once, or at its job's end).
int SettlePreparedOutput(files::output_file& file, bool* waits = nullptr, const void* job = nullptr,
                         std::function<void(const std::string&)> named = {});

// A file that no mail waits for (raw data to a file, which later steps of
// the run read by its name) waits for the end of `job` alone; `named` as
// for SettlePreparedOutput.
void HoldForJobEnd(files::output_file& file, const void* job, std::function<void(const std::string&)> named = {});

// The job `job` has ended, as its outcome says (`written`: it committed its
// pages and did not fail): the outputs it left waiting for its end take
// their names on the input's outcome (NamePreparedOutputs), in the order they
// were made, or go, every one, when it did not.  0, ECANCELED, or the errno
// of the name that failed (that name in `failed_name`).
int EndJobOutputs(const void* job, bool written, std::string* failed_name = nullptr);
// The job `job` is given up (cancelled, destroyed): its waiting outputs go.
void DropJobOutputs(const void* job);
// The input running now has ended, as `succeeded` says: the outputs it
// left for the run's mail wait on for it, or go with the failed input.
void EndOfInputsOutputs(bool succeeded);
// The names the outputs waiting for `until` will take, in the order they
// were made.
std::vector<std::string> WaitingOutputNames(naming_wait until);
// Whether an output waiting for the run's mail is to take `path`.  It
// stands for the file it would be without the mail: under "rename" a later
// output of its name moves it aside (MoveWaitingOutput), as that file would
// be moved.
bool RunMailWaitsFor(const std::string& path);
// The output waiting for the run's mail to take `from` (the latest) is to
// take `to` instead, a name in the same folder that this process claimed
// (files::output_file::retarget): true when it was moved.
bool MoveWaitingOutput(const std::string& from, const std::string& to);
// The output waiting for the run's mail to take `path` (the latest) is
// replaced by a file written there now, as it would have been without the
// mail: it goes.  True when one went.
bool DropWaitingOutput(const std::string& path);
// The step that outputs waited for ran: those waiting for `until` take their
// names, or go, on `outcome` (NamePreparedOutputs), as one set.
int NameWaitingOutputs(const run_outcome& outcome, naming_wait until);

}  // namespace tessara::shell
