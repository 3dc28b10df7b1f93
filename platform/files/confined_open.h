// Where a process may create its outputs, decided where they are created.
//
// A process that prints a job received from outside the machine is
// confined to a few folders (its output folder, and the engine's temporary
// folder for the files the engine itself makes on the way).  Every file
// that an output, a claim of a name or a subjob creates or replaces passes
// through output_gate(), on the final name as it is about to be opened:
// after variables were expanded, after numbering.  The folders are opened
// once when the confinement starts, and a name is followed beneath one of
// them by the kernel (openat2 with RESOLVE_BENEATH), so that no ".." and
// no link leads out of it, whatever form the name was given in.
#pragma once

#include <string>
#include <vector>

#include "platform/files/output_file.h"

namespace tessara::files {

// Said when a name is refused: the name and the folder it had to stay in.
using refusal_reporter = void (*)(const std::string& path, const std::string& folder);

// Confines the outputs of this process to `folders` (the first one is the
// output folder the refusals name) and everything below them.  Folders that cannot be opened are
// left out; false (nothing confined) when none could be opened, and then
// every output is refused.  Calling it while confined changes nothing and
// answers false.
// Nothing is made in `kept_out` or below it, though it lies in one of the
// folders (a service's spool and failed jobs in its work folder).
bool confine_outputs(const std::vector<std::string>& folders, refusal_reporter report = nullptr,
                     const std::vector<std::string>& kept_out = {});
// Ends the confinement (the folders are closed).
void end_output_confinement();
bool outputs_confined();

// The one gate: 0 when this process may create, or put a file at, `path`;
// else EACCES, with the refusal reported.  Outside a confinement every name
// passes.  A name passes when its folder, reached from one of the confined
// folders without leaving it, exists, and its last part is a file name
// (not "", "." or "..").
int output_gate(const std::string& path);

// The collision policy an output at `path` gets: in a confined process a
// file is never replaced, nor moved aside for the new one (both keep
// another job's output under its own name): the output takes a free
// numbered name.  A file this process made for its own output
// (note_own_file) is the output's to replace.
collision confined_policy(collision wanted, const std::string& path);
// Notes the file open as `fd` as made by this process for an output that
// will take its place (an empty temporary file reserved under its name).
void note_own_file(int fd);
// The same for the policy words ("overwrite", "rename", "protect").
std::string confined_policy_word(const std::string& wanted);

// For tests: follow names one part at a time (as on kernels without
// openat2) instead of letting the kernel do it.
void gate_walk_by_parts_for_tests(bool on);

}  // namespace tessara::files
