// Whether the process can show anything on a desktop.
#pragma once

#include <string_view>

namespace tessara::shell {

// True when a display exists (DISPLAY or WAYLAND_DISPLAY is set).
bool have_display();
// The one check before a dialog is shown: never for a received job (the
// display is its service owner's, not the sender's), never when quiet
// (unless the caller has its own quiet, `even_when_quiet`: the library's
// and the mail request's), and only with a display.  With `dialog` named,
// a refusal and a missing display are said ("<dialog> skipped: no
// display").
bool dialogs_allowed(std::string_view dialog = {}, bool even_when_quiet = false);

}  // namespace tessara::shell
