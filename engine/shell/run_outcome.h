// What became of one input's run.  Every step of the run (the output file
// or queue job, each "!" subjob, a mail, a fax, a step before the jobs such
// as a conversion) adds its failure, with the exit code that failure
// carries, to the outcome of the input it ran for.  The exit code, "-d",
// the library's answer and the result lines are all read from it, by
// DecideOutcome, and from nothing set beside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessara::shell {

struct run_failure {
  int exit_code = 0;  // never 0: a failure always carries a code
  std::string step;   // what failed, for the log; may be empty
};

class run_outcome {
 public:
  // A step failed.  A code of 0 is taken as a failed output (4).
  void add_failure(int exit_code, std::string_view step = {});
  bool failed() const { return !failures_.empty(); }
  const std::vector<run_failure>& failures() const { return failures_; }
  // The code of the latest failure, 0 when nothing failed.
  int last_code() const { return failures_.empty() ? 0 : failures_.back().exit_code; }

 private:
  std::vector<run_failure> failures_;
};

// The outcome of the input (or library call) running now.  Outside every
// scope it is the process's own, which collects what fails before or
// between inputs.  Safe from any thread.
run_outcome& CurrentOutcome();

// Whether an input's (or a library call's) outcome is the current one, not
// the process's own.
bool OutcomeScoped();

// Gives an input, or one library call, an outcome of its own for as long as
// the scope lives; the outcome it stood in for comes back afterwards.  A
// run nested inside another (a file rendered for a fax line) is a scope of
// its own: its failures are its caller's to judge.
class outcome_scope {
 public:
  outcome_scope();
  ~outcome_scope();
  outcome_scope(const outcome_scope&) = delete;
  outcome_scope& operator=(const outcome_scope&) = delete;
  run_outcome& outcome() { return own_; }

 private:
  run_outcome own_;
  run_outcome* outer_;
};

// A failure that a step before the jobs (a conversion, a merge) met for an
// input by name: the input's outcome takes it when its run starts
// (AdoptNotedFailures).
void NoteFailureForInput(const std::string& input, int exit_code, std::string_view step);
// Moves the failures noted for `input` into the current outcome.
void AdoptNotedFailures(const std::string& input);
// Forgets every failure noted for inputs (a new list of inputs).
void ForgetNotedFailures();

// Files a step before the jobs made of an input (a PDF's pages as TIFF
// files) are run in its place: the input may go ("-d") once the job of
// every file made of it succeeded, and never when one failed.
void NoteMadeOfInput(const std::string& input, const std::vector<std::string>& made);
// The job of `file` ended, as `verdict` says: when it was the last file made
// of an input and every one of them succeeded, that input ("" otherwise).
struct outcome_verdict;
std::string InputDoneWith(const std::string& file, const outcome_verdict& verdict);

// While one lives, the run mails its outputs once every input ran (a
// profile, or /EMAIL= with a file output): the outputs of each input wait
// for that mail, and so does its "-d".
class run_mail_follows {
 public:
  explicit run_mail_follows(bool on);
  ~run_mail_follows();
  run_mail_follows(const run_mail_follows&) = delete;
  run_mail_follows& operator=(const run_mail_follows&) = delete;

 private:
  bool outer_;
};
bool RunMailFollows();

// "-d" for an input whose outputs the run still mails after its jobs: the
// input goes only once that mail went.  The outermost run takes the list
// after its mail (TakeDeferredDeletes) and deletes what the mail's verdict
// allows.
void DeferInputDelete(const std::string& input);
bool InputDeleteDeferred(const std::string& input);
std::vector<std::string> TakeDeferredDeletes(const outcome_verdict& verdict);

// What follows from an outcome; the one place it is decided.
struct outcome_verdict {
  bool succeeded = true;      // every delivery the input asked for was made
  int exit_code = 0;          // the code the run ends with for it (0 on success)
  bool delete_input = false;  // the input may go ("-d")
};
// `delete_asked`: "-d" is on and the input is a file that can be deleted.
outcome_verdict DecideOutcome(const run_outcome& outcome, bool delete_asked = false);

}  // namespace tessara::shell
