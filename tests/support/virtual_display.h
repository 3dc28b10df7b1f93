// A private X display (Xvfb) for tests that show dialogs: started on a free
// display number, reachable only through its local socket, stopped at the end.
#pragma once

#include <sys/types.h>

#include <string>

namespace tessara::test {

class VirtualDisplay {
 public:
  // The screen as Xvfb takes it: width x height x depth.
  explicit VirtualDisplay(const std::string& screen = "1024x768x24");
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", or "" when Xvfb could not be started (why() says).
  const std::string& name() const { return name_; }
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string why_;
};

}  // namespace tessara::test
