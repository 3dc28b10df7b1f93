// Starting other programs without a shell: a command text split into
// arguments, job variables put into an argument, a program started and
// optionally waited for.  The engine's custom runs and "!RUN" commands,
// and the services that hand connections on, start programs through these.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::shell {

// Splits a command text into arguments by the Windows rules: blanks and
// tabs separate; double quotes group; 2n backslashes before a quote give n
// and the quote groups, 2n+1 give n and a literal quote; "" inside quotes
// is a literal quote; other backslashes are literal.
std::vector<std::string> SplitCommandLine(std::string_view text);

// Job variables (%filename, %printer, ...) replaced inside one argument.
// The values are not quoted: an argument stays one argument whatever the
// value holds.
std::string SubstituteJobVariablesInArgument(std::string_view argument);

struct spawn_result {
  bool started = false;
  int error = 0;      // errno of a failed start
  bool ended = false; // ended within the wait
  int exit_code = 0;  // 128 + the signal when a signal ended it
  int signal = 0;     // the signal that ended it; 0 when it exited
  bool ended_at_stop = false;  // still running at the end of a stop's wait: ended
};
// Starts a program with its arguments (looked up in PATH), without a shell;
// with a wait, waits up to wait_ms for it to end.  A program waited for is
// the run's child, as with RunCaptured: its own process group, ended with
// the engine and by an ending signal's clean-up, so that nothing it does
// (a fax sent, a mail) outlives a run that ended.  One still running at
// the end of the wait is left to run while the engine runs, unless `stop`
// is set by then: it is ended (SIGTERM, SIGKILL a few seconds later), so
// that nothing it does outlives a stop that keeps its job for the next
// start.  A program not waited for is free to outlive the run.  With
// `error_fd`, the program's standard error goes there instead of to this
// process's.
// With `env`, the program gets that environment instead of this process's.
// `memory_bytes`, when not 0, bounds the address space of a program waited
// for (a received job's, ReceivedJobMemoryBound).
spawn_result SpawnProgram(const std::vector<std::string>& argv, bool wait, int wait_ms,
                          const std::atomic<bool>* stop = nullptr, int error_fd = -1, char** env = nullptr,
                          std::uint64_t memory_bytes = 0);

// The mark every program a service starts for a received job is handed,
// whatever the program is (the engine by any name, a script that runs it
// in turn): the environment variable TESSARA_RECEIVED_JOB holds the folder
// the job's outputs go to when it names none (the service's output
// folder), TESSARA_RECEIVED_SERVICE the service's name.  An engine started
// with it runs its job as a received one (TakeReceivedJobMark), and hands
// it on to what it starts.
inline constexpr char kReceivedJobMark[] = "TESSARA_RECEIVED_JOB";
inline constexpr char kReceivedJobService[] = "TESSARA_RECEIVED_SERVICE";

// This process's environment with the mark of a job `service` received,
// for a program started for that job.
class received_job_environment {
 public:
  received_job_environment(const std::string& service, const std::string& output_folder);
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// The same mark kept on the job's file itself, for an engine that a
// program started with a cleared environment (env -i, sudo) runs on it, and
// for the owner's later runs over a file a received job left (kept, written
// or failed): an extended attribute "user.tessara.received" of the file
// holding the output folder and the service's name, one a line.  It goes
// with the file whatever its name (a rename keeps it, -d removes it with the
// file, a plain copy is the owner's own) and on standard input that is the
// file.  It only ever adds the mark.  Written before a program starts and
// on every file a received job writes; false when it could not be, and
// then the job must not go on unmarked.
inline constexpr char kReceivedJobMarkAttribute[] = "user.tessara.received";
// Older versions kept the mark in a hidden file beside the job's file; the
// services still sweep such names from their folders.
inline constexpr char kReceivedJobMarkerPrefix[] = ".ztreceived.";
struct received_job_marker {
  std::string output_folder;
  std::string service;
};
bool WriteReceivedJobMarker(const std::string& job_file, const std::string& service, const std::string& output_folder);
bool WriteReceivedJobMarkerFd(int fd, const std::string& service, const std::string& output_folder);
bool WriteReceivedJobMarkerFd(int fd, const received_job_marker& mark);
// The mark stays on a file that stays: nothing to remove.  Kept for the
// callers that clear an older version's marker beside the file.
void RemoveReceivedJobMarker(const std::string& job_file);
// The mark of the file a name leads to (links followed: the file that is
// read), or of an open file.
std::optional<received_job_marker> ReadReceivedJobMarker(const std::string& job_file);
std::optional<received_job_marker> ReadReceivedJobMarkerFd(int fd);

// A helper program run to its end with what it said.
struct captured_run {
  bool ok = false;     // started, ended within the wait, and exited 0
  std::string output;  // standard output and error together (at most 64 KiB kept)
};
// Runs a program (looked up in PATH, no shell, standard input empty) and
// keeps its output; one that takes longer than wait_ms is killed.  The
// program is the run's child: it runs in a process group of its own, which
// goes with the engine (the kernel ends it when the engine ends, and an
// ending signal's clean-up ends the group).  `memory_bytes`, when not 0,
// bounds the address space it may take: an allocation past it fails.
// `temp_folder`, when not empty, is the program's temporary folder (TMPDIR):
// what it leaves there when it is killed is found in one place.
struct child_bounds {
  std::uint64_t memory_bytes = 0;
  std::string temp_folder;
};
captured_run RunCaptured(const std::vector<std::string>& argv, int wait_ms, const child_bounds& bounds = {});

// Ends the process groups of the programs RunCaptured and a waiting
// SpawnProgram are running.  Safe in
// a signal handler: the ending-signal clean-up calls it.
void EndRunningChildren() noexcept;

// Splits a command line at blanks outside double quotes (quotes removed).
std::vector<std::string> SplitBangTokens(std::string_view line);

}  // namespace tessara::shell
