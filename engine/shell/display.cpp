#include "engine/shell/display.h"

#include <cstdlib>
#include <string>

#include "engine/shell/received_capability.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"

namespace tessara::shell {

bool have_display() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

bool dialogs_allowed(std::string_view dialog, bool even_when_quiet) {
  // A received job's first: the answer holds (and is said) whether or not
  // the run is quiet.
  if (dialog.empty() ? !ReceivedJobMay(capability::show_dialog).allowed
                     : !ReceivedJobMayOrSay(capability::show_dialog, dialog))
    return false;
  if (ProgramDefaults.general.quiet && !even_when_quiet) return false;
  if (!have_display()) {
    if (!dialog.empty()) WriteLog(std::string(dialog) + " skipped: no display");
    return false;
  }
  return true;
}

}  // namespace tessara::shell
