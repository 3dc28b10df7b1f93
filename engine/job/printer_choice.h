// The printer setup of a profile through the printer dialog: the CUPS
// destinations with their papers and sources, started from the profile's
// printer and stored DEVMODE, and written back into the profile's printer
// items (print-name, printer-devmode, devmode-extra and the ps* items).
#pragma once

#include <string>

#include "engine/shell/settings.h"
#include "platform/gui/dialogs.h"

namespace tessara::job {

// Shows the dialog for `profile`; on ok the profile holds the choice.
gui::shown ChoosePrinterForProfile(shell::ProfileRecord& profile, std::string& why);

}  // namespace tessara::job
