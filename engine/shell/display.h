// Whether the process can show anything on a desktop.
#pragma once

namespace tessara::shell {

// True when a display exists (DISPLAY or WAYLAND_DISPLAY is set).
bool have_display();
// True when a dialog could be shown: a display exists and quiet is off.
bool dialogs_allowed();

}  // namespace tessara::shell
