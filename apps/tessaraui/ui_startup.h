// The configuration program's start-up: configuration, profile, command
// line, then either an action that ends the program (registering an
// extension, a despool request without files, a non-interactive run of the
// files named) or the main window.  Without a display only the ending
// actions run.
#pragma once

namespace tessara::ui {

// The program body: returns the process exit code (10 an extension could
// not be registered, 14 despool without a file or folder, 4 a run of the
// command-line files failed).
int ui_main(int argc, char** argv);

}  // namespace tessara::ui
