// The LPD feeder program: one LPD service of the services file, run in the
// foreground until SIGTERM (or SIGINT) ends it.  SIGUSR1 captures the next
// connection to files instead of printing it.
#pragma once

namespace tessara::services {

// Exit codes of the feeder programs.
enum FeederExitCode : int {
  feeder_done = 0,
  feeder_bad_command_line = 12,
  feeder_not_started = 19,  // missing parameters, wrong service type, no socket
};

// The program body; returns the exit code.
int ztlpd_main(int argc, const char* const* argv);

}  // namespace tessara::services
