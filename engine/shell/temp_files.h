// Files the engine hands to another program (a fax client, a mail sender, a
// viewer, the printer) get names no other run can take: each is created,
// empty and 0600, under a name made unique at that moment, so two jobs
// running at once never write, send or remove each other's file.
#pragma once

#include <string>
#include <string_view>

namespace tessara::shell {

// The tag of the process mark (files::process_mark) of the engine's files
// and folders in the temporary folder.
inline constexpr std::string_view kTempMark = ".ztmp-";

// Creates the file `stem` + the process mark + six random characters +
// `extension` in the temporary folder and answers its name; empty (errno
// set) when it cannot be made.
std::string CreateTempFile(std::string_view stem, std::string_view extension);

// Creates the folder `stem` + the process mark + six random characters
// (0700) in the temporary folder for files that must keep their
// own names (pages named after their input); it goes, with what it holds,
// when the process ends.  Empty (errno set) when it cannot be made.
std::string CreateTempFolder(std::string_view stem);

// Run at start: removes from the temporary folder what runs that ended
// without their clean-up (killed) left there: the files and folders made
// above and half-written outputs, each only when the process its name
// carries is gone.  Answers how many went.
int RemoveLeftoversOfEndedRuns();

// Files of a run that no signal may leave behind (a job's data handed to
// another program, what that program writes): noted, they are removed by
// RemoveNotedTemporaries, which the ending-signal clean-up and the
// process's exit call; forgotten once the run has removed them itself.  A
// folder noted goes with the files in it (a program's scratch folder).
// With every slot taken the file is not noted: the next run's start still
// sweeps it.
void NoteTemporary(const std::string& path);
void ForgetTemporary(const std::string& path);
// Safe in a signal handler.
void RemoveNotedTemporaries() noexcept;

// Removes the file or folder, with what it holds, when the process ends:
// files that hold a job's content live only for the run that made them.
void RemoveAtExit(const std::string& path);
// For a process that ends without its exit handlers (a job's process,
// ended by _exit): ForgetRemovalsAtExit at its start drops what the process
// it was forked from set to remove (that process's own), and
// RemoveFilesOfThisRun before it ends removes what it set itself (a PCL
// job's assembled fonts, its temporary folders).
void ForgetRemovalsAtExit();
void RemoveFilesOfThisRun();

}  // namespace tessara::shell
