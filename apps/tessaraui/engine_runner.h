// Every print, preview, e-mail, fax, PDF or TIFF run of the configuration
// program starts the engine program as a separate process: the settings and
// the current profile are saved first (the profile as the job profile the
// engine reads), the engine's arguments are built here as a vector, and its
// exit code is turned into a message.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tessara::ui {

// What the next run is about; every run clears them when it ends.  Lists
// hold one entry a line.
struct RunTexts {
  std::string files;           // the inputs
  std::string current_file;    // the one file a PDF or TIFF run asks about
  std::string print_to_names;  // used when the profile prints to a file
  std::string attachments;
};
extern RunTexts PerRun;

// The program's working copy of the `interactive` setting (kiosk forces 1).
extern int InteractiveLevel;

// The engine program: the file-name part of `objtessara` (without ".exe")
// in this program's own folder.
std::string EnginePath();

// The engine's arguments for a run of the files (lines) with extra engine
// switches, from the job profile, PerRun and the current profile.
std::vector<std::string> EngineArguments(const std::string& files, const std::vector<std::string>& extra);

// Saves the settings and the job profile, runs the engine and waits for it
// while the user interface goes on (the pump).  True when it ended with 0;
// false when it could not start, failed, was ended by a signal, or another
// run is still going.  PerRun is cleared in every case.
bool RunEngineJob(const std::string& files, const std::vector<std::string>& extra = {});

// Logs and (unless quiet) shows the wording of an engine exit code; codes
// without a wording do nothing.
void EngineExitText(int code);

// True while an engine run is going (runs are refused meanwhile).
bool EngineRunning();

// Hooks the window installs: the pump processes pending user-interface
// events during the wait; the run-state hook hears when a run starts and
// ends (the window disables its run controls meanwhile).
void SetRunPump(std::function<void()> pump);
void SetRunStateHook(std::function<void(bool running)> hook);

// A message for the user: a message box when the window has one installed,
// else a line on standard error (no display).
void SetMessageHook(std::function<void(const std::string& text, const std::string& caption)> hook);
void ShowMessage(const std::string& text, const std::string& caption = "Tessara");
// Writes the settings file; when that fails (the old file stays), says
// "Settings not saved: " and why, in the log and, unless quiet, to the user.
bool SaveSettingsOrSay();

}  // namespace tessara::ui
