// Running the named inputs by the profile's type: print, print to a file,
// print by file type, or a custom program (RunJobs and ProcessFile are
// declared with the shell's run entry points in engine/run/job_run.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/shell/spawn.h"

namespace tessara::job {

// The spawning helpers, as the run's own code names them.
using shell::spawn_result;
using shell::SpawnProgram;
using shell::SplitCommandLine;
using shell::SubstituteJobVariablesInArgument;

// A custom program of the profile (ByCustom items), optionally waited for.
// On failure `reason` says why.
bool ByCustom(bool wait, std::string* reason = nullptr);
// The last custom program started was not waited for or was still running
// when the wait ended: the files it was handed are still in use.
extern bool CustomProgramMayRun;
// A program started and waited for has failed when it could not be started
// or ended with a code other than 0 (a signal's end included).  One still
// running when the wait ran out, or whose wait itself failed, has not.
bool WaitedProgramFailed(const spawn_result& r);
// The last custom program ByCustom waited for failed (WaitedProgramFailed);
// false when it was not waited for.
extern bool CustomProgramFailed;
// The input handed to the desktop by its type: printed through CUPS, or
// opened with its viewer.  On failure `reason` says why.
bool ByFileType(std::string* reason = nullptr);

}  // namespace tessara::job
