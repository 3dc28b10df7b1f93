// The engine program's start-up: configuration, profile, command line and
// the checks that decide which run or mode the process performs.
//
// The console stands in for the main window: every line the window would
// show goes to standard error, unless quiet.  Lines are held until the quiet
// switches have been read, so a quiet run prints nothing at all.  Where the
// window would stay open for the user to read, the process ends with its
// exit code already set.
#pragma once

#include <string>
#include <string_view>

#include "engine/run/job_run.h"

namespace tessara::shell {

// The program body: returns the process exit code.
// With hide_in_process_list, argv is the process's own argument memory and
// its passwords are hidden once the engine has its copies.
int engine_main(int argc, const char* const* argv, bool hide_in_process_list = false);
// Rewrites the process's own argument strings (what `ps` shows) so that
// every password in them reads "********"; the engine keeps its own copies.
void HidePasswordsInProcessArguments(int argc, char** argv);

// Display hook of the shared log and writer of the command-line help.
void ShowLogLine(const std::string& text);
// The lines shown so far are no reason for a failure that comes later: a
// step that succeeded just said so (a quiet run's one line is the failure's,
// and one that failed before keeps it).
void ForgetQuietReason();

// An error that reached the top: exit code 99, logged and recorded.
void AppExceptionHandler(std::string_view message);

// The interactive job dialog, installed with the program's parts (it lives
// with the output formats); without it the start-up skips the dialog.
enum class interactive_answer { ok, cancelled, not_shown };
extern interactive_answer (*InteractiveDialog)(std::string& why);

// The main form: its creation performs the whole start-up, and the run or
// mode it chooses works with the form's run context.
class TZTMainFrm {
 public:
  explicit TZTMainFrm(run::run_context& context) : ctx(context) {}
  void FormCreate();

 private:
  run::run_context& ctx;
  bool profile_by_url();
  bool interactive_dialog();
  void expand_inputs();
  bool outside_inputs();
  bool email_check();
  bool fax_check();
  bool window_and_title();
  bool AskForFiles();
  void select_mode();
  void single_run();
};

// The console's held lines go out (or are dropped when quiet); later lines
// are written at once.  engine_main calls it; tests of the start-up too.
void release_console();

}  // namespace tessara::shell
