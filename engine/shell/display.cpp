#include "engine/shell/display.h"

#include <cstdlib>

#include "engine/shell/settings.h"

namespace tessara::shell {

bool have_display() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

bool dialogs_allowed() { return !ProgramDefaults.general.quiet && have_display(); }

}  // namespace tessara::shell
