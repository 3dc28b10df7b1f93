// The four feeder programs, each one service of the services file run in
// the foreground until SIGTERM (or SIGINT) ends it: ztlisten (raw TCP,
// Type 1), ztlpd (LPD, Type 2), ztdespool (folder, Type 0) and
// ztftpdespool (FTP, Type 3).  SIGUSR1 captures the next job to a file
// (ztlpd, ztftpdespool).  The program bodies return the exit code.
#pragma once

namespace tessara::services {

int ztlisten_main(int argc, const char* const* argv);
int ztlpd_main(int argc, const char* const* argv);
int ztdespool_main(int argc, const char* const* argv);
int ztftpdespool_main(int argc, const char* const* argv);

}  // namespace tessara::services
