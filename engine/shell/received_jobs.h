// Jobs received from outside the machine (listen mode, the socket hand-over,
// despool mode): each printed from the service's own settings, none lost.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace tessara::shell {

// Prints one received work file as a job from outside the machine in a
// child process of its own, so that nothing the job sets ("!SET", "!PARAMS",
// "/OVERLAY=") reaches a later job.  The child's process number, or -1
// (logged) when none could be started.  `print_tos` are the service's
// print-to names; `run` is the run the child makes of it (true: printed).
pid_t StartReceivedJob(const std::string& work, const std::string& print_tos, const std::function<bool()>& run);

// What became of a received job's child (its wait status): true when it
// printed; a failed job's work file is kept in the failed folder with a log
// line, a printed one is removed unless `retain`.
bool FinishReceivedJob(const std::string& work, int wait_status, bool retain);

// Starts the job, waits for it and finishes it: true when it printed.
bool PrintReceivedJob(const std::string& work, const std::string& print_tos, bool retain,
                      const std::function<bool()>& run);

// Where failed received jobs are kept: "failed/" in the service's work
// folder, else in the user's data folder.
std::string FailedJobsFolder();

// Moves a received job's work file into the failed folder under a free
// name, with the line "Received job kept in <path>: <why>"; true when kept.
bool KeepFailedJob(const std::string& work, const std::string& why);

}  // namespace tessara::shell
