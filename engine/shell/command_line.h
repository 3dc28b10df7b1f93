// The engine's command line: switches into settings, the profile, the
// service record and the job lists.
//
// An argument beginning with "-" is a switch.  One beginning with "/" is a
// switch too, unless its first path component names an existing folder of
// the root ("/home/u/a.txt" is a file, "/Q" and "/FPDF://r.pdf" are
// switches).  "--" ends the switches.  Both prefixes mean the same.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessara::shell {

// --- The process's arguments ------------------------------------------------

// Records the program path and its arguments (argv), and the command line
// text the log, the console and the event log show, passwords hidden.
void SetProgramArguments(int argc, const char* const* argv);
void SetProgramArguments(std::string program, std::vector<std::string> args);
const std::vector<std::string>& ProgramArguments();  // without the program
// The program's file name without folder and extension ("tessara").
const std::string& ProgramShortName();

struct CommandArgument {
  std::string text;
  bool is_switch = false;
  bool literal = false;  // came after "--"
};
// The arguments classified by the switch rule; "--" itself is dropped.
std::vector<CommandArgument> ClassifyArguments(const std::vector<std::string>& args);
// The switch rule for one argument (without the "--" context).
bool IsSwitchArgument(std::string_view arg);

// The command line as one text, each argument with blanks in double quotes,
// the value of a password switch shown as "********".
std::string MaskedCommandLine(std::string_view program, const std::vector<std::string>& args);

// --- Values the switches set besides the settings records ---------------------

extern bool HelpShown;          // the help was written
extern std::string AskFolder;   // folder the input-file dialog starts in
extern std::string MergeSpec;   // MERGE=
extern std::string ConvertSpec; // CONVERT=

// --- Parsing -------------------------------------------------------------------

// Applies ProgramArguments() in five passes.  False at the first bad switch
// ("Bad parameter: " logged) or when a named profile or service is missing.
bool ParseCommandLine();
// The same over given arguments (ProgramArguments() stays as it is).
bool ParseCommandLine(const std::vector<std::string>& args);

// Applies a comma list of job options (the OPTIONS= switch, "!OPTIONS").
void ParseOptionsList(std::string_view list);

// Writes the 138 help lines through the help writer, if one is installed.
void ShowCommandLineHelp();
using HelpWriter = void (*)(const std::string& line);
void SetHelpWriter(HelpWriter writer);

// Puts the values above back to their start (tests, a second parse).
void ResetCommandLineState();

}  // namespace tessara::shell
