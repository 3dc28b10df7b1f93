// The printer setup of a profile through the printer dialog: the CUPS
// destinations with their papers and sources, started from the profile's
// printer and stored DEVMODE, and written back into the profile's printer
// items (print-name, printer-devmode, devmode-extra and the ps* items).
#pragma once

#include <string>

#include "engine/shell/settings.h"
#include "platform/gui/dialogs.h"

namespace tessara::job {

// Shows the dialog for `profile`; on ok the profile holds the choice.  With
// `print_to_file` (a job's own dialog) the "print to file" box is offered,
// ticked as it says, and on ok it holds whether the box was ticked.
gui::shown ChoosePrinterForProfile(shell::ProfileRecord& profile, std::string& why, bool* print_to_file = nullptr);

}  // namespace tessara::job
