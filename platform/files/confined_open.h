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

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/output_file.h"

namespace tessara::files {

// Said when a name is refused: the name and why ("outside <folder>", with
// the folder it had to stay in; "a hidden name in <folder>"; "in the
// engine's own folders"; "the name of one of the engine's own files").
using refusal_reporter = void (*)(const std::string& path, const std::string& why);

// Confines the outputs of this process to `folders` (the first one is the
// output folder the refusals name) and everything below them.  Folders that cannot be opened are
// left out; false (nothing confined) when none could be opened, and then
// every output is refused.  Calling it while confined changes nothing and
// answers false.
// Nothing is made in `kept_out` or below it (the engine's own folders:
// its settings, a service's state folder), wherever they lie, save in one
// of `folders` that lies inside one of them.
// `mark`, when given, marks each file the process makes in them, on the
// new file's descriptor as it is made (the mark of a received job, which
// the owner's later runs over the file honour).
using output_marker = std::function<bool(int fd)>;
bool confine_outputs(const std::vector<std::string>& folders, refusal_reporter report = nullptr,
                     const std::vector<std::string>& kept_out = {}, output_marker mark = {});
// Marks a file just made (`fd`) in the folder `folder_fd` with the
// confinement's mark: true when marked, or when there is nothing to mark
// with.  A file in the output folder that could not be marked is false
// (errno set): it must not stay there unmarked.  The engine's own files on
// the way (in its temporary folder, removed with the run) are marked where
// the file system takes it.
bool mark_output(int fd, int folder_fd);
// Ends the confinement (the folders are closed).
void end_output_confinement();
bool outputs_confined();

// The length in bytes of the control character that begins `text`, or 0
// when what begins it is none: C0 (NUL included) and DEL are one byte, C1
// (U+0080 to U+009F) two as UTF-8, or one where that byte is no part of a
// UTF-8 sequence (a Latin-1 code).  Such a character forges log, index and
// queue lines, drives a terminal, or cuts a name short where it is handed on.
std::size_t control_character_length(std::string_view text);
// How far to step from the start of `text` to the next character: a whole
// UTF-8 sequence, or one byte.
std::size_t character_length(std::string_view text);
// Whether a name holds one.
bool holds_control_character(std::string_view name);

// What one part of a name below an output folder is: fine (a name the
// engine reads as this file and nothing more), hidden (it begins with "."),
// a control character in it, the name of one of the services' own work
// files (LPD and FTP job folders and descriptions, an FTP index), which a
// start would take for its own, or a name the engine, run over it by the
// owner ("tessara -d *" in that folder), reads as more than a file: a
// switch (a leading "-"), a list of files (a leading "@", ".manifest",
// ".manilink"), settings (".profile", ".ini"), a wildcard ("*", "?") or a
// variable ("${...}").  The gate judges every part below the folder by it;
// a service judges a client's name by it before it gives a file that name,
// and keeps a client's name it refuses in a form it passes.
enum class name_part { fine, hidden, control, engine_file, switch_like, list, settings, pattern, variable };
name_part refused_name_part(std::string_view part);
// What the engine reads a name as beyond "this file", judged on its own
// (a hidden name, a work file's name, one with a control character may
// have a meaning too): switch_like, list, settings, pattern, variable, or
// fine when it has none.
name_part name_meaning(std::string_view part);
// Why a part of that kind is refused, as the logs say it ("a hidden name").
const char* name_part_refusal(name_part kind);

// The one gate: 0 when this process may create, or put a file at, `path`;
// else EACCES, with the refusal reported.  Outside a confinement every name
// passes.  A name passes when its folder, reached from one of the confined
// folders without leaving it, exists, its last part is a file name (not
// "", "." or ".."), no part of it below that folder is refused by
// refused_name_part (a received job writes visible files, never a home's
// ".ssh/" or ".config/", nor one a service takes for its own work file),
// no character of it is a control character (holds_control_character),
// no folder kept out holds it more closely than the confined one, and it
// is not a folder kept out nor one that holds one.
// With `folder_fd`, the folder the name was judged in, opened (O_PATH),
// is handed out for the file to be made in it (the caller closes it): no
// swap of a part of the name for a link after the look leads elsewhere.
// Unconfined, that is the folder as the name gives it.
int output_gate(const std::string& path, int* folder_fd = nullptr);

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
