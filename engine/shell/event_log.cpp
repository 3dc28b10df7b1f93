#include "engine/shell/event_log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <mutex>

#include "engine/shell/config.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/settings.h"
#include "engine/shell/variables.h"
#include "engine/shell/shared_log.h"

namespace tessara::shell {

namespace {

std::mutex g_mutex;
std::unique_ptr<TZtEventLog> g_instance;

void replace_field(std::string& text, std::string_view field, std::string_view value) {
  std::size_t pos = 0;
  while ((pos = text.find(field, pos)) != std::string::npos) {
    text.replace(pos, field.size(), value);
    pos += value.size();
  }
}

std::string crlf_for_bars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '|')
      out += "\r\n";
    else
      out += c;
  }
  return out;
}

void append_to_file(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, line + "\r\n");  // a lost event is not reported
  ::close(fd);
}

void report_to_system_log(const std::string& line, bool success) {
  openlog("Tessara", LOG_PID, LOG_USER);
  // The line is data, never a format.
  syslog(success ? LOG_INFO : LOG_ERR, "%s", line.c_str());
  closelog();
}

}  // namespace

TZtEventLog::TZtEventLog()
    : LogPath(EventLogFile),
      Mode(ProgramDefaults.general.eventlogtype),
      MaxSize(ProgramDefaults.general.eventlogmax),
      Format(ProgramDefaults.general.eventlogformat),
      UseSystemLog(Mode == 2) {
  if (Mode == 1 && !LogPath.empty()) ::unlink(LogPath.c_str());
}

std::string FormatEventLine(std::string_view format, std::string_view text, bool success,
                            std::chrono::system_clock::time_point when) {
  std::string line(format.empty() ? kDefaultEventFormat : format);
  // From the first event on, the whole process writes these formats.
  const DateTimeFormats formats{"yyyy/mm/dd", "hh:mm:ss.z"};
  set_date_time_formats(formats);
  const ProgramInfo& info = program_info();

  replace_field(line, "%dt%", log_time_text(when));
  replace_field(line, "%date%", format_date_time(formats.short_date, when));
  replace_field(line, "%time%", format_date_time(formats.long_time, when));
  replace_field(line, "%pid%", std::to_string(static_cast<long>(getpid())));
  replace_field(line, "%tid%", std::to_string(static_cast<long>(syscall(SYS_gettid))));
  replace_field(line, "%status%", success ? "OK" : "Failed");
  replace_field(line, "%exitcode%", success ? "0" : std::to_string(current_exit_code()));
  replace_field(line, "%program%", info.title);
  replace_field(line, "%build%", info.version_text);
  replace_field(line, "%clp%", info.command_line);
  replace_field(line, "%version%", info.major_version);
  replace_field(line, "%abbv%", info.short_name);
  replace_field(line, "%description%", text);
  return line;
}

void TZtEventLog::Write(std::string_view text, bool success) {
  try {
    std::string line =
        crlf_for_bars(FormatEventLine(Format, text, success, std::chrono::system_clock::now()));
    if (UseSystemLog)
      report_to_system_log(line, success);
    else
      append_to_file(LogPath, line);
  } catch (...) {
    // An event that cannot be recorded is lost; the job goes on.
  }
}

void LogJobResult(std::string_view text, bool success) {
  if (!ProgramDefaults.general.eventlogenabled) return;
  std::lock_guard lock(g_mutex);
  try {
    if (!g_instance) g_instance = std::make_unique<TZtEventLog>();
    g_instance->Write(HidePasswords(text), success);
  } catch (...) {
  }
}

void ResetEventLog() {
  std::lock_guard lock(g_mutex);
  g_instance.reset();
}

}  // namespace tessara::shell
