// Stand-ins for the programs service control drives: `systemctl`, whose
// units' states are files of a folder, and the service host, which records
// its arguments and ends with a chosen code.
#pragma once

#include <filesystem>
#include <string>

namespace tessara::ui::testing {

class ServiceStubs {
 public:
  // The stubs go into `bin` (put it first in PATH for systemctl); their
  // states and records into `state`.
  ServiceStubs(const std::filesystem::path& bin, const std::filesystem::path& state);
  // The unit's is-enabled answer ("enabled", "disabled", "masked"); empty:
  // not installed.
  void enabled(const std::string& unit, const std::string& word) const;
  void active(const std::string& unit, bool on) const;
  bool is_active(const std::string& unit) const;
  // The exit code of the next "systemctl stop".
  void stop_code(int code) const;
  // The service host ends with `code`; with `installs` set, a successful
  // -install leaves the unit enabled.
  void host_code(int code, bool installs = true) const;
  std::filesystem::path host() const { return bin_ / "ztservices"; }
  // Each call of either stub, a line of its arguments ("host" in front of
  // the host's).
  std::string calls() const;

 private:
  std::filesystem::path bin_, state_;
};

// A loopback port held by a listening socket, as another program's.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  void release();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// True when one line of the text is `line`.
bool has_line(const std::string& text, const std::string& line);

}  // namespace tessara::ui::testing
