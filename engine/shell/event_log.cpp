#include "engine/shell/event_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "engine/shell/config.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/settings.h"
#include "engine/shell/variables.h"
#include "engine/shell/shared_log.h"

namespace tessara::shell {

std::string SystemLogSocket = "/dev/log";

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

// One message to the system log socket, in the form syslog daemons read
// ("<PRI>Mmm dd hh:mm:ss Tessara[pid]: text"), a line of the event each.
void report_to_system_log(const std::string& text, bool success) {
  const std::string path = SystemLogSocket;
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = -1;
  bool stream = false;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    stream = type == SOCK_STREAM;
    fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    ::close(fd);
    fd = -1;
    if (errno != EPROTOTYPE) return;  // no system log: the event is lost
  }
  if (fd < 0) return;
  const int priority = LOG_USER | (success ? LOG_INFO : LOG_ERR);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  const std::string head = "<" + std::to_string(priority) + ">" + stamp + " Tessara[" +
                           std::to_string(static_cast<long>(getpid())) + "]: ";
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find("\r\n", at);
    const std::string message = head + text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A stream socket needs the end of each message marked.
    (void)::send(fd, message.c_str(), message.size() + (stream ? 1 : 0), MSG_NOSIGNAL);
    if (end == std::string::npos) break;
    at = end + 2;
  }
  ::close(fd);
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
    // As in the shared log: control characters shown, "|" the only line break.
    std::string line = crlf_for_bars(
        ShowControlCharacters(FormatEventLine(Format, text, success, std::chrono::system_clock::now())));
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
