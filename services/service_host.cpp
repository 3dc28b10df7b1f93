// The service host's command line, installation through systemd, status
// query and foreground run.
#include "services/service_host.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "engine/shell/event_log.h"
#include "engine/shell/listen_rtns.h"
#include "engine/shell/services_file.h"
#include "engine/shell/services_writer.h"
#include "engine/shell/settings.h"
#include "engine/shell/spawn.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "services/feeder.h"
#include "services/lpd_server.h"

namespace tessara::services {

using namespace shell;

namespace {

struct host_command {
  bool install = false, uninstall = false, silent = false, query = false, pause = false, resume = false;
  std::string name;
};

// Switches begin with "/" or "-" and are compared in upper case; any other
// argument is the service name (a later one replaces an earlier one).  Only
// the QUERY switch asks for the status list: a service may be called
// "QueryIn".
host_command parse_host_command(const std::vector<std::string>& args) {
  host_command c;
  for (const std::string& a : args) {
    if (a.empty()) continue;
    if (a[0] != '/' && a[0] != '-') {
      c.name = a;
      continue;
    }
    const std::string word = to_upper(a.substr(a.starts_with("--") ? 2 : 1));
    if (word == "INSTALL") c.install = true;
    else if (word == "UNINSTALL") c.uninstall = true;
    else if (word == "SILENT") c.silent = true;
    else if (word == "QUERY") c.query = true;
    else if (word == "PAUSE") c.pause = true;
    else if (word == "CONTINUE") c.resume = true;
    else if (word.starts_with("SERVICE=")) c.name = a.substr(a.find('=') + 1);
  }
  return c;
}

// A text for a unit file setting: "%" doubled (specifiers), and for
// command lines "$" doubled and the whole in double quotes with "\" and
// '"' escaped, so that it stays one argument.
// One line of text: control characters become blanks, and a trailing "\"
// goes (systemd would join the next line to it).
std::string unit_value(std::string_view text) {
  std::string out = replace_all(text, "%", "%%");
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  while (!out.empty() && (out.back() == '\\' || out.back() == ' ')) out.pop_back();
  return out;
}
std::string unit_argument(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

bool has_control(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// systemctl with the arguments; its exit code, or -1 when it did not run.
int systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const spawn_result r = SpawnProgram(argv, true, 120000);
  if (!r.started || !r.ended) return -1;
  return r.exit_code;
}

// Tells systemd (when it started us with a notify socket) how we are.
void notify_systemd(const std::string& state) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (!socket_name || !*socket_name) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket_name;
  if (path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') addr.sun_path[0] = 0;  // the abstract namespace
  else ++len;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
}

// A message the window would show in a box (unless silent): logged, and
// on the console unless quiet.
void say(const std::string& text) { WriteLog(text); }

int access_denied() {
  const std::string text = "Access denied, try running as Administrator";
  WriteLog(text);
  LogJobResult(text, false);
  return feeder_access_denied;
}

int program_error(int code) {
  const std::string text = "Program error: " + std::to_string(code);
  WriteLog(text);
  LogJobResult(text, false);
  return feeder_other_error;
}

// The folders a service writes in: its work folder and its watched folders,
// as absolute names that a unit can carry (no quote, "\" or control
// character).
std::vector<std::string> service_folders(const ServiceRecord& s) {
  std::vector<std::string> folders;
  std::vector<std::string> names = split_lines(s.Directory);
  names.insert(names.begin(), s.WorkDirectory);
  for (std::string name : names) {
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name.empty() || name.front() != '/' || has_control(name) || name.find_first_of("\\\"'") != std::string::npos)
      continue;
    if (std::find(folders.begin(), folders.end(), name) == folders.end()) folders.push_back(name);
  }
  return folders;
}

bool receives_from_network(const ServiceRecord& s) {
  return s.Type == service_listen || s.Type == service_lpd || s.Type == service_ftp_despool;
}

std::string run_as_user(const ServiceRecord& s) {
  // A Windows-style ".\user" is the local user.
  std::string user = s.RunAsUser;
  if (user.starts_with(".\\")) user.erase(0, 2);
  return user;
}

// The work folder as the unit names it, when it is one a unit can carry.
std::string unit_work_folder(const ServiceRecord& s) {
  std::string work = s.WorkDirectory;
  while (work.size() > 1 && work.back() == '/') work.pop_back();
  const std::vector<std::string> folders = service_folders(s);
  return !work.empty() && !folders.empty() && folders.front() == work ? work : std::string();
}

std::string unit_path(const std::string& name) { return ServiceUnitFolder() + "/" + ServiceUnitName(name); }

int install(const host_command& c) {
  const std::string& name = CurrentService.Name;
  if (!c.silent) say("Installing service name of \"" + name + "\".");
  if (!IsUserAdmin()) return access_denied();
  if (has_control(name) || has_control(CurrentService.RunAsUser)) {
    WriteLog("Service name or user holds control characters: " + MakePrintable(name));
    return program_error(EINVAL);
  }
  if (receives_from_network(CurrentService)) {
    const std::string user = run_as_user(CurrentService);
    if (user.empty() || user == "root")
      say("Warning: service \"" + name + "\" takes jobs from the network and would run as root; "
          "set RunAsUser to an account of its own");
  }
  // The unit starts the service in its work folder, which must be there.
  if (const std::string work = unit_work_folder(CurrentService); !work.empty() && !is_dir(work)) {
    std::error_code ec;
    std::filesystem::create_directories(work, ec);
    if (ec) say("Work folder " + work + " could not be made: " + ec.message());
  }
  const std::string folder = ServiceUnitFolder();
  if (!is_dir(folder) && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return program_error(errno);
  const std::string path = unit_path(name);
  // A unit left masked by an earlier install would stand in the way.
  systemctl({"unmask", ServiceUnitName(name)});
  if (!ReplaceFileText(path, ServiceUnitText(CurrentService, ProgramFolder + "ztservices")) || ::chmod(path.c_str(), 0644) != 0)
    return program_error(errno ? errno : EIO);
  if (int rc = systemctl({"daemon-reload"}); rc != 0) return program_error(rc);
  const std::string unit = ServiceUnitName(name);
  int rc = 0;
  if (CurrentService.AutoStart <= 0)
    rc = systemctl({"enable", unit});
  else if (CurrentService.AutoStart == 1)
    rc = systemctl({"disable", unit});
  else
    rc = systemctl({"mask", unit});
  if (rc != 0) return program_error(rc);
  WriteLog("Service installed: " + name);
  return feeder_done;
}

int uninstall() {
  const std::string& name = CurrentService.Name;
  if (!IsUserAdmin()) return access_denied();
  const std::string unit = ServiceUnitName(name);
  systemctl({"disable", "--now", unit});
  systemctl({"unmask", unit});
  if (::unlink(unit_path(name).c_str()) != 0 && errno != ENOENT) return program_error(errno);
  systemctl({"daemon-reload"});
  WriteLog("Service removed: " + name);
  return feeder_done;
}

int query() {
  std::string text = "Tessara Services Query\n";
  const ServiceRecord saved = CurrentService;
  for (const std::string& name : split_comma_list(ListServiceNames())) {
    std::string state;
    if (!ReadServiceRecord(name))
      state = "Something wrong with service (bad name or missing entry)";
    else if (FeederPaused(name))
      state = "Paused";
    else if (FindRunningFeeder(name) > 0 || systemctl({"is-active", "--quiet", ServiceUnitName(name)}) == 0)
      state = "Running";
    else if (is_file(unit_path(name)))
      state = "Installed, not running";
    else
      state = "Service not installed";
    text += "  " + name + "   -->  " + state + "\n";
  }
  CurrentService = saved;
  write_all(STDOUT_FILENO, text);
  return feeder_done;
}

// Pauses or continues the running service: its feeder found by its lock
// file, else its systemd unit (whose feeder's lock file may lie in the
// unit's private temporary folder).
int pause_or_continue(const std::string& name, bool pause) {
  const bool done = PauseFeeder(name, pause) ||
                    (systemctl({"is-active", "--quiet", ServiceUnitName(name)}) == 0 &&
                     systemctl({"kill", "--kill-whom=main", std::string("--signal=") + (pause ? "SIGTSTP" : "SIGCONT"),
                                ServiceUnitName(name)}) == 0);
  if (!done) {
    WriteLog("Service is not running: " + name);
    return feeder_not_started;
  }
  WriteLog((pause ? "Service pause asked: " : "Service continue asked: ") + name);
  return feeder_done;
}

int serve() {
  const std::string name = CurrentService.Name;
  FeederLock lock;
  if (!lock.acquire(name)) return feeder_not_started;
  const int code = ServeFeeder(
      {},
      [&] {
        WriteLog("Service started: " + name);
        notify_systemd("READY=1\nSTATUS=Serving " + name);
      },
      [&] {
        notify_systemd("STOPPING=1");
        WriteLog("Service stopped: " + name);
      });
  if (code != feeder_done) WriteLog("Service could not be started: " + name);
  return code;
}

}  // namespace

std::string ServiceUnitFolder() {
  const char* folder = std::getenv("TESSARA_UNIT_DIR");
  std::string out = folder && *folder ? folder : "/usr/local/lib/systemd/system";
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string ServiceUnitName(std::string_view service) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "tessara-";
  for (std::size_t i = 0; i < service.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(service[i]);
    if (c == '/') {
      out += '-';
    } else if (std::isalnum(c) || c == ':' || c == '_' || (c == '.' && i > 0)) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + ".service";
}

std::string ServiceUnitText(const ServiceRecord& s, const std::string& program) {
  std::string text = "[Unit]\n";
  const std::string shown = s.GeneralValue.empty() ? s.Name : s.GeneralValue;
  text += "Description=" + unit_value(s.Description.empty() ? "Tessara service " + shown : shown + ": " + s.Description) + "\n";
  text += "After=network.target\n\n[Service]\nType=notify\nNotifyAccess=main\n";
  // A service that ends on a failure (the starter of its received jobs
  // lost, say) leaves its acknowledged jobs queued: it comes back to print
  // them.
  text += "Restart=on-failure\nRestartSec=5\n";
  text += "ExecStart=" + unit_argument(program) + " " + unit_argument("-service=" + s.Name) + "\n";
  const std::string user = run_as_user(s);
  if (!user.empty()) text += "User=" + unit_value(user) + "\n";
  // Started in its own work folder (else its user's home), never in "/":
  // relative names of its settings and of received jobs resolve there.
  const std::string work = unit_work_folder(s);
  text += "WorkingDirectory=" + (work.empty() ? std::string("~") : unit_value(work)) + "\n";
  // Hardening that takes no feature away: nothing gains privileges, the
  // system's own folders are read-only, and the temporary folder is the
  // service's own unless one of its folders lies in a shared one.
  text += "NoNewPrivileges=yes\nProtectSystem=full\n";
  const std::vector<std::string> folders = service_folders(s);
  bool shared_tmp = false;
  for (const std::string& f : folders)
    shared_tmp = shared_tmp || f == "/tmp" || f.starts_with("/tmp/") || f == "/var/tmp" || f.starts_with("/var/tmp/");
  if (!shared_tmp) text += "PrivateTmp=yes\n";
  // "-": a folder made later does not keep the service from starting.  The
  // all-users settings folder holds the log and the event log.
  std::vector<std::string> writable = folders;
  std::string common = CommonDataFolder;
  while (common.size() > 1 && common.back() == '/') common.pop_back();
  if (common.starts_with("/") && !has_control(common) && common.find_first_of("\\\"'") == std::string::npos &&
      std::find(writable.begin(), writable.end(), common) == writable.end())
    writable.push_back(common);
  for (const std::string& f : writable)
    text += "ReadWritePaths=" + unit_value(f.find(' ') == std::string::npos ? "-" + f : "\"-" + f + "\"") + "\n";
  int port = 0;
  if (s.Type == service_lpd) port = s.Port > 0 ? s.Port : 515;
  if (s.Type == service_listen) port = s.Port > 0 ? s.Port : 9100;
  if (port > 0 && port < 1024) text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  // Descriptors for every connection the service's limits let in, so that
  // a crowd meets those limits, not the system's default of 1024.
  if (s.Type == service_lpd) text += "LimitNOFILE=" + std::to_string(LpdDescriptorsWanted(LpdLimitsOf(s.Name))) + "\n";
  if (s.Type == service_listen) text += "LimitNOFILE=" + std::to_string(ListenDescriptorsWanted()) + "\n";
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

int ztservices_main(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--help") {
      write_all(STDOUT_FILENO,
                "ztservices: runs a service of ztservices.ini as a systemd service\n"
                "Usage: ztservices [-install | -uninstall | -pause | -continue] [-silent] [-service=<name> | <name>] [-query]\n");
      return feeder_done;
    }
  InstallFeederSignals();
  SetProgramArguments(argc, argv);
  LogHeaderVersion = "Tessara version 3";
  LogHeaderNotice = "Tessara service host";
  program_info().short_name = "ZtServices";
  program_info().title = "ZtServices";
  SetLogDisplayHook(ShowFeederLine);
  LoadConfiguration();
  ResetProfile();
  ClearServiceRecord();
  WriteLog("Debug: Defaults file: " + SettingsFile);
  const host_command c = parse_host_command(ProgramArguments());
  if (c.silent) ProgramDefaults.general.quiet = true;
  WriteLog("Debug: Services file: " + ServicesFile);
  if (c.query) return query();
  if (c.name.empty()) {
    WriteLog("Service name was not provided");
    if (!c.silent && (c.install || c.uninstall)) say("A service name was not provided");
    return feeder_no_name;
  }
  if (!ReadServiceRecord(c.name)) {
    WriteLog("Service name is not found in ztservices file");
    return feeder_not_started;
  }
  WriteLog("Debug: Service name is " + c.name);
  if (c.install) return install(c);
  if (c.uninstall) return uninstall();
  if (c.pause || c.resume) return pause_or_continue(c.name, c.pause);
  if (is_file(MasterProfileFile)) LoadProfile(MasterProfileFile, false);
  return serve();
}

}  // namespace tessara::services
