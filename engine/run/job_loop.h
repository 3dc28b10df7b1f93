// Pieces of the per-input job loop (RunJobFile, declared with the shell's
// run entry points in engine/run/job_run.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/input/sfile.h"
#include "engine/run/bang_commands.h"
#include "engine/job/routes.h"

namespace tessara::job {

class zt_job;

// The result text of the last RunJobFile (empty on success).
extern std::string LastRunJobFileResult;

// "Debug: " + text in the shared log, when the profile's logging is on.
void LoopDebugLog(std::string text);
// Reads up to size - data.size() more bytes onto data: 0 more may follow,
// 1 end of input (also a closed pipe), 2 read error.
int ReadInputBlock(input::sfile_ptr& source, std::string& data, size_t size);
// The smallest position of a line feed that ends the line before a "!"
// command line (JudgeBangLine), -1 when none; kind 2 when the whole keyword
// is in the buffer, 1 when the buffer ends before that is decided.
long FindBangKeyword(std::string_view buffer, int& kind);
// The input's start judged by the same rule: its first line that holds more
// than blanks (lines of blanks alone are passed over).  `bang` gets the
// offset of its "!" when it is or may still be a command line, else npos.
bang_line JudgeInputStart(std::string_view data, size_t& bang);
// The 1-based position of that "!", 0 when none.
long FindLeadingBang(std::string_view data);
// IBM FBA carriage control to line feeds, form feeds and carriage returns;
// control_next carries over from one block to the next.
std::string ConvertIbmFba(std::string_view data, bool& control_next);
// True when the data is UTF-8 with at least one multi-byte sequence and
// nothing that is not UTF-8; a sequence cut by the end of the data counts as
// valid unless the data is the whole input.
bool IsMultibyteUtf8(std::string_view data, bool whole_input);
// Wildcard matches of ordinary files, sorted; empty when no more.
std::string NextWildcardMatch(const std::string& pattern, bool first);
std::string FirstReadableMatch(const std::string& pattern);
bool CanOpenExclusive(const std::string& name);
// The document name a job gets for its input.
std::string DocumentNameFor(const std::string& input_name, bool socket);
// Feeds a printer-initialisation file into the job before its data.
bool RunInitFile(zt_job& job, const std::string& name);

// Runs a metafile or image input through the job: printer set-up, open,
// the pages, the end of the job.  Answers the job loop's result code
// (0 done, 2 not printed, 3 cancelled, 10 no printer) and sets the exit
// code on failure.
int PrintPageFileInput(zt_job& job, const std::string& name, bool image, bool scan);

// The picture or metafile a stream holds, from its first bytes as
// IdentifyInput tells it: the stream's name (a URL's, a pipe's; "" for
// standard input) decides only where those bytes have no signature.
std::optional<input_form> StreamPageFileForm(std::string_view name, std::string_view data);

// The size of an input block (the lookaheadbufsize setting, kept in range).
size_t InputBlockSize();

// Moves an input to a fresh name in the temporary folder, across file
// systems too: 0 and the new name, or an errno value with the input left
// where it was.
int MoveInputToTemp(const std::string& name, std::string& moved);

}  // namespace tessara::job
