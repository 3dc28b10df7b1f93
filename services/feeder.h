// What the four feeder programs (ztlisten, ztlpd, ztdespool, ztftpdespool)
// and the service host share: their exit codes, the per-service lock file
// by which a running feeder is found and stopped, the stop and capture
// signals, and the serving of one service until it is stopped.
//
// The lock file "ZtServices::<name>.pid" in $XDG_RUNTIME_DIR/tessara (or
// the private temporary folder) holds the running feeder's process id
// under an exclusive lock: a second feeder for the same service is
// refused, and SIGTERM to that process stops it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::services {

// Exit codes of the feeder programs and the service host.
enum FeederExitCode : int {
  feeder_done = 0,
  feeder_bad_command_line = 12,
  feeder_no_folder = 14,        // despool folder missing; FTP site or work file unusable
  feeder_not_started = 19,      // missing parameters, wrong type, no socket, already running
  feeder_no_name = 20,          // service host: no service name
  feeder_declined = 23,
  feeder_access_denied = 29,    // service host: installing needs root
  feeder_other_error = 99,
};

// The lock file of the service's feeder; empty when no folder can be had.
std::string FeederLockFile(std::string_view service);
// The process id of the feeder running the service; 0 when none runs.
pid_t FindRunningFeeder(std::string_view service);
// Sends SIGTERM to the service's running feeder; false when none runs.
bool StopFeeder(std::string_view service);
// Pauses (SIGTSTP) or continues (SIGCONT) the service's running feeder;
// false when none runs.
bool PauseFeeder(std::string_view service, bool pause);
// True while the service's running feeder is paused (its lock file says so).
bool FeederPaused(std::string_view service);

// Holds the service's lock file while the feeder runs.
class FeederLock {
 public:
  FeederLock() = default;
  ~FeederLock() { release(); }
  FeederLock(const FeederLock&) = delete;
  FeederLock& operator=(const FeederLock&) = delete;
  // False, with a log line, when another process holds it.
  bool acquire(std::string_view service);
  void release();
  // Records in the lock file whether the feeder is paused.
  void note_paused(bool paused);

 private:
  int fd_ = -1;
  std::string path_;
};

// Set by SIGTERM and SIGINT (stop) and SIGUSR1 (capture the next job).
// The window's "Interactive" box sets interactive (the next job only).
// SIGTSTP pauses the feeder and SIGCONT continues it: paused, it takes no
// new job; clients that connect wait until it continues.
struct feeder_flags {
  std::atomic<bool> stop{false};
  std::atomic<bool> capture{false};
  std::atomic<bool> interactive{false};
  std::atomic<bool> paused{false};
};
feeder_flags& FeederFlags();
// Installs the handlers that set the flags; SIGPIPE is ignored.
void InstallFeederSignals();

// Serves the current service (CurrentService) until the stop flag is set:
// LPD and FTP despool in this process, raw TCP listen and folder despool
// through the engine started in its listen or despool mode with `engine_args`.
// `ready` runs once the feeder is open; `on_stop` runs when it was stopped,
// before it is closed.  The result is an exit code: feeder_done after a
// stop, feeder_not_started when the opening failed, feeder_no_folder when
// the FTP site was out of reach or no work file could be made.
int ServeFeeder(const std::vector<std::string>& engine_args, const std::function<void()>& ready,
                const std::function<void()>& on_stop);

// ServeFeeder in a window when there is a display and quiet is off: the
// window (with its icon and `hint` in the system tray) shows the log lines
// and the boxes "Capture to file" (`capture_box`) and "Interactive".  The
// feeder runs on a thread of its own meanwhile; without a window it runs
// as ServeFeeder does.  `interactive_box` false leaves "Interactive" out
// (a feeder whose jobs cannot be run interactively).
int ServeFeederInWindow(const std::string& hint, bool capture_box, const std::vector<std::string>& engine_args,
                        const std::function<void()>& ready, const std::function<void()>& on_stop,
                        bool interactive_box = true);

// The program's own console view of the log: debug lines only with the
// debug setting on, nothing with quiet on.
void ShowFeederLine(const std::string& text);
// The same, with the lines also kept for the window (ServeFeederInWindow).
void ShowFeederLineInWindow(const std::string& text);

}  // namespace tessara::services
