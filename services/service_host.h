// The service host ztservices: every service of the services file can run
// as a systemd service, one process per service, the service's Type
// deciding which feeder it serves.
//
//   ztservices [-install | -uninstall | -pause | -continue] [-silent] [-service=<name> | <name>] [-query]
//
// -install writes the unit "tessara-<name>.service" (the name escaped as
// systemd asks) into the unit folder ($TESSARA_UNIT_DIR, by default
// /usr/local/lib/systemd/system) and enables it (AutoStart 0), leaves it
// disabled (1) or masks it (2 or more), all through `systemctl`;
// -uninstall undoes that.  -query lists the services and their states on
// standard output.  -pause and -continue signal the running service
// (SIGTSTP, SIGCONT): paused, it takes no new job and its clients wait.
// Otherwise the named service is served in the
// foreground, as systemd runs it (Type=notify: ready once the feeder is
// open), until SIGTERM.
#pragma once

#include <string>
#include <string_view>

#include "engine/shell/services_file.h"

namespace tessara::services {

int ztservices_main(int argc, const char* const* argv);

// The service's unit name: "tessara-" + the name escaped as systemd-escape
// does + ".service".
std::string ServiceUnitName(std::string_view service);
// The unit file's text for the service, started as `program` -service=name.
std::string ServiceUnitText(const shell::ServiceRecord& service, const std::string& program);
// The folder the units are written to.
std::string ServiceUnitFolder();

}  // namespace tessara::services
