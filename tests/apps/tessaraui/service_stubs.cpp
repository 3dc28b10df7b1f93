/*
 * Recording scripts that answer as systemctl and as the service host, written into a bin folder,
 * keep their state as files under a state folder that the test side sets and reads. Each call
 * appends its arguments to state/calls. Files under enabled and active stand for units, while
 * stopcode, hostcode and hostinstalls decide what the scripts answer. HeldPort keeps a loopback
 * port bound and listening so tests can make a port busy. has_line matches one whole line of the
 * call log.
 */
#include "tests/apps/tessaraui/service_stubs.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace tessara::ui::testing {

namespace fs = std::filesystem;

ServiceStubs::ServiceStubs(const fs::path& bin, const fs::path& state) : bin_(bin), state_(state) {
  fs::create_directories(bin_);
  fs::create_directories(state_ / "enabled");
  fs::create_directories(state_ / "active");
  // Both scripts start by setting D to the state folder, in single quotes so blanks in the path
  // survive. systemctl then logs each call and answers is-enabled with the stored word, exiting 0
  // only for enabled. is-active --quiet NAME is read from the active folder through $3, exiting 3
  // when the unit is absent. stop removes the active file only when stopcode is 0.
  const std::string d = "D='" + state_.string() + "'\n";
  // "stop" takes a while, as a unit going down does.
  test::write_file(bin_ / "systemctl",
                   "#!/bin/sh\n" + d +
                       "echo \"$*\" >> \"$D/calls\"\n"
                       "case \"$1\" in\n"
                       "is-enabled) if [ -f \"$D/enabled/$2\" ]; then w=$(cat \"$D/enabled/$2\"); echo \"$w\";"
                       " [ \"$w\" = enabled ] && exit 0; exit 1; fi; "
                       " exit 1;;\n"
                       "is-active) [ -f \"$D/active/$3\" ] && exit 0; exit 3;;\n"
                       "stop) sleep 0.3; code=$(cat \"$D/stopcode\" 2>/dev/null || echo 0);"
                       " [ \"$code\" = 0 ] && rm -f \"$D/active/$2\"; echo \"stopped $2\" >> \"$D/calls\"; exit $code;;\n"
                       "start) touch \"$D/active/$2\";;\n"
                       "disable) [ -f \"$D/enabled/$2\" ] && echo disabled > \"$D/enabled/$2\";;\n"
                       "esac\nexit 0\n");
  // owner_all replaces the permissions with read, write and run for the owner, so the script can
  // be started.
  fs::permissions(bin_ / "systemctl", fs::perms::owner_all);
  // The host: -install NAME enables tessara-NAME.service when it succeeds.
  test::write_file(host(),
                   "#!/bin/sh\n" + d +
                       "echo \"host $*\" >> \"$D/calls\"\n"
                       "code=$(cat \"$D/hostcode\" 2>/dev/null || echo 0)\n"
                       "if [ \"$code\" = 0 ] && [ -f \"$D/hostinstalls\" ]; then\n"
                       "  [ \"$1\" = -install ] && echo enabled 2>/dev/null > \"$D/enabled/tessara-$3.service\"\n"
                       "  [ \"$1\" = -uninstall ] && rm -f \"$D/enabled/tessara-$3.service\"\n"
                       "fi\nexit $code\n");
  // The host is called as -install or -uninstall, then -silent NAME, so the unit name comes from
  // $3. It changes the enabled folder only when hostcode is 0 and hostinstalls exists.
  fs::permissions(host(), fs::perms::owner_all);
  // Each new set of stubs starts with a host that exits 0.
  host_code(0);
}

void ServiceStubs::enabled(const std::string& unit, const std::string& word) const {
  // An empty word removes the file, so is-enabled prints nothing and exits 1, as for a unit that
  // does not exist.
  if (word.empty()) fs::remove(state_ / "enabled" / unit);
  else test::write_file(state_ / "enabled" / unit, word + "\n");
}

void ServiceStubs::active(const std::string& unit, bool on) const {
  if (on) test::write_file(state_ / "active" / unit, "");
  else fs::remove(state_ / "active" / unit);
}

bool ServiceStubs::is_active(const std::string& unit) const { return fs::exists(state_ / "active" / unit); }

// Read by the stub's stop; any code but 0 leaves the unit active.
void ServiceStubs::stop_code(int code) const { test::write_file(state_ / "stopcode", std::to_string(code) + "\n"); }

void ServiceStubs::host_code(int code, bool installs) const {
  test::write_file(state_ / "hostcode", std::to_string(code) + "\n");
  if (installs) test::write_file(state_ / "hostinstalls", "");
  else fs::remove(state_ / "hostinstalls");
}

std::string ServiceStubs::calls() const {
  // Empty before any call, or after a test removes the log.
  return fs::exists(state_ / "calls") ? test::read_file(state_ / "calls") : std::string();
}

HeldPort::HeldPort() {
  // SOCK_CLOEXEC keeps the socket out of the programs the tests spawn. Port 0 in the zeroed
  // address lets the kernel pick a free port, and getsockname reads which one. Any failed step
  // throws.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no loopback port to hold");
  port_ = ntohs(a.sin_port);
}

void HeldPort::release() {
  // A second call does nothing, since fd_ is -1 after the first.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool has_line(const std::string& text, const std::string& line) {
  // Only an exact whole line matches; a call line that merely contains the text does not count.
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

}  // namespace tessara::ui::testing
