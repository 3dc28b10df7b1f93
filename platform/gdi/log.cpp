// The layer's debug log: the host installs a routine; without one, lines go nowhere.
#include <mutex>

#include "platform/gdi/types.h"

namespace tessara::gdi {
namespace {
std::mutex log_mu;
LogHook& log_hook() {
  static LogHook hook;
  return hook;
}
}  // namespace

void set_log_hook(LogHook hook) {
  std::lock_guard lk(log_mu);
  log_hook() = std::move(hook);
}

void debug_log(std::string_view line) {
  LogHook h;
  {
    std::lock_guard lk(log_mu);
    h = log_hook();
  }
  if (h) h(line);
}

}  // namespace tessara::gdi
