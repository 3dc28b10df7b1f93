// The shared log: one text file that every program of the system appends to,
// plus an optional display hook the program installs (the engine's console).
//
// Several processes may write one log at once.  Each message is written with
// a single write() while the writer holds an open-file-description lock on the
// file's end, so lines of different processes and threads never interleave.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tessara::shell {

// Appends one message to `LogFile` (when the setting `logging` is on) and hands
// it to the display hook.  With `once` set, a message already seen in this
// process is dropped entirely.  "Debug: " messages reach the file only with
// `debug` on; every "|" starts a new line, and the message's control
// characters are shown (ShowControlCharacters).  Never fails its caller.
void WriteLog(std::string_view message, bool once = false);

// A text as the log shows it: each control character (as
// files::control_character_length finds them) written as its bytes in
// hexadecimal between brackets, "[1B]", "[0D]", "[C2][85]", as MakePrintable
// writes bytes; TAB stays.  No text inside a message can end a line, begin
// another or send a terminal a sequence; the log's own line breaks are the
// "|" of a message.
std::string ShowControlCharacters(std::string_view text);

// While one lives, the messages this thread writes are debug lines written
// as they stand (no "Debug: " in front): a display shows them, but never
// takes one as the reason a run failed.
class DebugLines {
 public:
  DebugLines();
  ~DebugLines();
  DebugLines(const DebugLines&) = delete;
  DebugLines& operator=(const DebugLines&) = delete;

 private:
  bool outer_;
};
bool writing_debug_lines();

// The display hook receives every message WriteLog accepts (and the lock
// failure report).  nullptr removes it.
using LogDisplayHook = void (*)(const std::string& text);
void SetLogDisplayHook(LogDisplayHook hook);
LogDisplayHook GetLogDisplayHook();

// Identification written as the header before a process's first line.
extern std::string LogHeaderVersion;
extern std::string LogHeaderNotice;

// What the log and the event log say about the running program.
struct ProgramInfo {
  std::string short_name = "Tessara";  // line prefix, %abbv%
  std::string title = "Tessara";       // %program%
  std::string major_version = "3";     // %version%
  std::string version_text;            // file version text, %build%
  std::string command_line;            // full command line, passwords masked
};
ProgramInfo& program_info();

// Date and time formats of the process ("yyyy/mm/dd", "hh:mm:ss", with the
// letters y m d h n s z as date/time pictures use them; "mm" after "hh" is
// minutes).  The event log switches the time format to "hh:mm:ss.z".
struct DateTimeFormats {
  std::string short_date = "yyyy/mm/dd";
  std::string long_time = "hh:mm:ss";
};
DateTimeFormats date_time_formats();
void set_date_time_formats(const DateTimeFormats& formats);

// `when` written in a date/time picture.
std::string format_date_time(std::string_view picture,
                             std::chrono::system_clock::time_point when);

// Date and time in the process's formats, joined by one blank.
std::string log_time_text(std::chrono::system_clock::time_point when);

// Writes all of data to a descriptor, going on after short writes and
// interrupts.  False on an error (errno says which).
bool write_all(int fd, std::string_view data);

// Copies what is left to read of one descriptor to another.  0 or an errno
// value.
int copy_fd(int from, int to);

// Empties the log file under a lock on all of it, so writers of other
// processes wait and no line is cut.  headerWritten: the caller writes its
// own header lines next.  False (reason set) when the file cannot be opened,
// locked or emptied.
bool TruncateLogFile(bool headerWritten, std::string* reason = nullptr);

// Forgets the remembered messages and the header flag (for tests and for a
// program that starts a fresh log on purpose).
void ResetLogState();

}  // namespace tessara::shell
