// The event log: one line per job result and per start-up failure, appended
// to a file (events.log) or sent to the system log.  Off unless the setting
// `eventlogenabled` is on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tessara::shell {

inline constexpr std::string_view kDefaultEventFormat = "%date% %time% %status% %pid% %description%";

class TZtEventLog {
 public:
  // Takes the settings; mode 1 empties the file once, here.
  TZtEventLog();
  virtual ~TZtEventLog() = default;
  TZtEventLog(const TZtEventLog&) = delete;
  TZtEventLog& operator=(const TZtEventLog&) = delete;

  // Formats and records one event; never fails its caller.
  void Write(std::string_view text, bool success);

  std::string LogPath;       // EventLogFile
  std::int32_t Mode = 0;     // 0 append, 1 emptied at the first event of a run, 2 system log
  std::int32_t MaxSize = 0;  // eventlogmax, kept but not applied
  std::string Format;        // eventlogformat
  bool UseSystemLog = false;
};

// The system log's socket (mode 2); tests point it at a socket of their own.
extern std::string SystemLogSocket;

// Records one event when event logging is on; nothing otherwise.
void LogJobResult(std::string_view text, bool success);

// The event line for a format (the default one when empty), before "|"
// becomes a line break.
std::string FormatEventLine(std::string_view format, std::string_view text, bool success,
                            std::chrono::system_clock::time_point when);

// Drops the process's event-log instance, so the next event makes a new one
// (tests use it to see mode 1 again).
void ResetEventLog();

}  // namespace tessara::shell
