// Running the named inputs by the profile's type: print, print to a file,
// print by file type, or a custom program (RunJobs and ProcessFile are
// declared with the shell's run entry points in engine/shell/job_run.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessara::job {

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
  int exit_code = 0;
};
// Starts a program with its arguments (looked up in PATH), without a shell;
// with a wait, waits up to wait_ms for it to end.
spawn_result SpawnProgram(const std::vector<std::string>& argv, bool wait, int wait_ms);

// A custom program of the profile (ByCustom items), optionally waited for.
// On failure `reason` says why.
bool ByCustom(bool wait, std::string* reason = nullptr);
// The input handed to the desktop by its type: printed through CUPS, or
// opened with its viewer.  On failure `reason` says why.
bool ByFileType(std::string* reason = nullptr);

}  // namespace tessara::job
