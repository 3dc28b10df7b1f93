// Folders, located files and the loading of settings and profiles.
#include "engine/shell/config.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "engine/shell/confine.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/unique_fd.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

#ifndef TESSARA_VERSION_TEXT
#define TESSARA_VERSION_TEXT "0.0.0"
#endif

namespace tessara::shell {

namespace fs = std::filesystem;

std::string UserDataFolder;
std::string CommonDataFolder;
std::string UserDocumentsFolder;
std::string CommonDocumentsFolder;
std::string ProgramFolder;
std::string SharedDataFolder;
std::string CurrentFolder;
std::string TempFolder;
std::string SettingsFile;
std::string ServicesFile;
std::string MasterProfileFile;
std::string LogFile;
std::string EventLogFile;
std::string JobProfileFile;
std::string ProfileName;
std::int32_t InteractiveLevel = 0;
FolderReadOnlyFlags FolderReadOnly;

namespace {

constexpr std::string_view kAllUsersFolder = "/etc/tessara/";

std::string with_slash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// Creates the folder (and missing parents) private to the user.
bool make_folder(const std::string& path) {
  std::error_code ec;
  if (is_dir(path)) return true;
  fs::create_directories(path, ec);
  if (ec) return false;
  ::chmod(path.c_str(), 0700);
  return is_dir(path);
}

std::string home_folder() {
  std::string home = GetEnvVar("HOME");
  return home.empty() || home[0] != '/' ? std::string() : home;
}

std::string config_home() {
  std::string x = GetEnvVar("XDG_CONFIG_HOME");
  if (!x.empty() && x[0] == '/') return x;
  std::string home = home_folder();
  return home.empty() ? std::string() : home + "/.config";
}

// A folder of the XDG user-dirs file (XDG_DOCUMENTS_DIR="$HOME/Documents"),
// else $HOME/<fallback>.
std::string xdg_user_dir(std::string_view key, std::string_view fallback) {
  std::string home = home_folder();
  std::string cfg = config_home();
  if (!cfg.empty()) {
    std::ifstream f(cfg + "/user-dirs.dirs");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind(std::string(key) + "=", 0) != 0) continue;
      std::string v = line.substr(key.size() + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v.rfind("$HOME", 0) == 0) {
        if (home.empty()) return {};
        v = home + v.substr(5);
      }
      if (!v.empty() && v[0] == '/') return v;
    }
  }
  return home.empty() ? std::string() : home + "/" + std::string(fallback);
}

std::string file_part(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_part(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A configured name resolved against a base folder: names with a folder part
// stay, bare names go into the base, an empty name gives the fallback.
std::string resolve_in(const std::string& configured, const std::string& base, std::string_view fallback) {
  if (!folder_part(configured).empty()) return configured;
  return with_slash(base) + (configured.empty() ? std::string(fallback) : configured);
}

}  // namespace

std::string xdg_documents_folder() {
  // Without the documents folder the home folder serves, as the user-dirs
  // convention has it for a folder that is not set up: outputs then never
  // land in the temporary folder, which the system clears.
  std::string docs = xdg_user_dir("XDG_DOCUMENTS_DIR", "Documents");
  return docs.empty() || is_dir(docs) ? docs : home_folder();
}
std::string xdg_desktop_folder() { return xdg_user_dir("XDG_DESKTOP_DIR", "Desktop"); }
std::string xdg_config_folder() { return config_home(); }
std::string xdg_state_folder() {
  std::string x = GetEnvVar("XDG_STATE_HOME");
  if (!x.empty() && x[0] == '/') return x;
  std::string home = home_folder();
  return home.empty() ? std::string() : home + "/.local/state";
}

void InitDataFolders() {
  std::string cfg = config_home();
  UserDataFolder = !cfg.empty() && make_folder(cfg + "/tessara") ? cfg + "/tessara/" : std::string();
  // The all-users folder belongs to the administrator: used when present.
  CommonDataFolder = is_dir(std::string(kAllUsersFolder)) ? std::string(kAllUsersFolder) : std::string();
  std::string docs = xdg_documents_folder();
  UserDocumentsFolder = is_dir(docs) && make_folder(docs + "/Tessara") ? docs + "/Tessara/" : std::string();
  CommonDocumentsFolder.clear();
  std::string exe = program_path();
  ProgramFolder = folder_part(exe);
  SharedDataFolder.clear();
  if (!ProgramFolder.empty()) {
    std::error_code ec;
    auto shared = fs::weakly_canonical(fs::path(ProgramFolder) / ".." / "share" / "tessara", ec);
    if (!ec && is_dir(shared.string())) SharedDataFolder = with_slash(shared.string());
  }
}

namespace {

std::string temp_base() {
  std::string base = GetEnvVar("TMPDIR");
  if (base.empty() || base[0] != '/') base = "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

std::string fresh_temp_folder_made;

void remove_fresh_temp_folder() {
  if (!fresh_temp_folder_made.empty()) ::rmdir(fresh_temp_folder_made.c_str());
}

}  // namespace

std::string RefusedTempFolder;

std::string make_fresh_temp_folder() {
  std::string path = temp_base() + "/tessara-" + std::to_string(::geteuid()) + "-XXXXXX";
  if (!::mkdtemp(path.data())) return {};
  if (fresh_temp_folder_made.empty()) std::atexit(remove_fresh_temp_folder);
  fresh_temp_folder_made = path;
  return path + "/";
}

std::string make_private_temp_folder() {
  const std::string base = temp_base();
  const uid_t uid = ::geteuid();
  std::string path = base + "/tessara-" + std::to_string(uid);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Only a real folder of our own will do: a link or someone else's folder
  // under a shared /tmp could hand our files to another user.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return {};
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return {};
  return path + "/";
}

bool IsFolderReadOnly(const std::string& folder) {
  if (folder.empty()) return true;
  // Tried with a file that never has a name, so a start leaves nothing
  // behind in the folders it looks at, even when killed.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  if (errno != EOPNOTSUPP && errno != EINVAL && errno != EISDIR) return true;
  // The file system makes no unnamed files: the kernel's own ones take none
  // at all; of the others the system is asked.
  struct statfs fs_info{};
  if (::statfs(folder.c_str(), &fs_info) == 0 &&
      (fs_info.f_type == PROC_SUPER_MAGIC || fs_info.f_type == SYSFS_MAGIC))
    return true;
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0;
}

std::string LocateSettingsFile(const std::string& name) {
  // Settings come from the user's folder, the all-users folder or what the
  // installation put beside the program, never from the folder a run was
  // started in: a file planted there would set the engine's switches.
  const std::string* search[] = {&UserDataFolder, &CommonDataFolder, &ProgramFolder, &SharedDataFolder};
  for (const std::string* f : search)
    if (!f->empty() && path_exists(*f + name)) return *f + name;
  if (!UserDataFolder.empty() && !FolderReadOnly.user_data) return UserDataFolder + name;
  if (!CommonDataFolder.empty() && !FolderReadOnly.common_data) return CommonDataFolder + name;
  return TempFolder + name;
}

std::string LocateDataFile(const std::string& name, const std::string& folder) {
  std::string expanded = ExpandVariables(name);
  if (expanded.empty() || expanded.back() == '/' || expanded.find("://") != std::string::npos) return expanded;
  std::string dir = folder_part(expanded);
  if (!dir.empty() && is_dir(dir)) return expanded;
  const std::string file = file_part(expanded);
  if (!folder.empty() && is_dir(folder)) return with_slash(folder) + file;
  const std::string* search[] = {&UserDataFolder, &CommonDataFolder, &ProgramFolder, &SharedDataFolder,
                                 &CurrentFolder};
  for (const std::string* f : search)
    if (!f->empty() && path_exists(*f + file)) return *f + file;
  const std::pair<const std::string*, bool> writable[] = {
      {&UserDataFolder, !FolderReadOnly.user_data},
      {&CommonDataFolder, !FolderReadOnly.common_data},
      {&ProgramFolder, !FolderReadOnly.program},
      {&CurrentFolder, !FolderReadOnly.current},
  };
  for (const auto& [f, ok] : writable)
    if (ok && !f->empty()) return *f + file;
  return TempFolder + file;
}

void LoadConfiguration() {
  InitDataFolders();
  std::error_code ec;
  CurrentFolder = with_slash(fs::current_path(ec).string());
  TempFolder = make_private_temp_folder();
  RefusedTempFolder.clear();
  if (TempFolder.empty()) {
    // Someone else's folder, or a link, at our name: never fall back to a
    // shared place such as the program's folder.
    RefusedTempFolder = temp_base() + "/tessara-" + std::to_string(::geteuid());
    TempFolder = make_fresh_temp_folder();
  }
  FolderReadOnly.user_data = IsFolderReadOnly(UserDataFolder);
  FolderReadOnly.common_data = IsFolderReadOnly(CommonDataFolder);
  FolderReadOnly.program = IsFolderReadOnly(ProgramFolder);
  FolderReadOnly.current = IsFolderReadOnly(CurrentFolder);
  FolderReadOnly.user_documents = IsFolderReadOnly(UserDocumentsFolder);
  FolderReadOnly.common_documents = IsFolderReadOnly(CommonDocumentsFolder);
  SettingsFile = LocateSettingsFile("tessara.ini");
  ServicesFile = LocateSettingsFile("ztservices.ini");
  MasterProfileFile = LocateSettingsFile("master.profile");
  // A missing file gives every default; an existing one is read by LoadDefaults.
  if (!LoadDefaults()) ReadIniTable("", SettingsTable(), false);
  ResolveDataPaths();
}

bool LoadDefaults() {
  if (!is_file(SettingsFile)) return false;
  ReadIniTable(SettingsFile, SettingsTable(), false);
  // The log's place comes from these settings: resolve it before the first line.
  ResolveDataPaths();
  WriteLog("Default file " + SettingsFile + " loaded", true);
  auto& x = ProgramDefaults.externals;
  // Quiet is the feeder's to decide: a "/q" word goes, never the letters
  // inside a value ("-f/srv/queues/out/", "/FPDF:///srv/q/").
  std::string kept;
  const std::string& given = x.paramstessara;
  for (std::size_t at = 0; at <= given.size();) {
    const std::size_t end = std::min(given.find(' ', at), given.size());
    const std::string_view word = std::string_view(given).substr(at, end - at);
    // "/q", also glued ("/q/Q"), is a word of quiet switches alone.
    bool quiet = !word.empty() && word.size() % 2 == 0;
    for (std::size_t i = 0; quiet && i < word.size(); i += 2) quiet = word[i] == '/' && (word[i + 1] == 'q' || word[i + 1] == 'Q');
    if (!quiet) kept += word;
    if (end < given.size()) kept += ' ';
    at = end + 1;
  }
  x.paramstessara = kept;
  // Program names fall back to their default bare names unless they name a
  // program in an existing folder.
  for (const auto& item : SettingsTable()) {
    if (item.section != sec_Externals || !item.key.starts_with("obj")) continue;
    static constexpr std::string_view programs[] = {"objdespool", "objftpdespool", "objlisten",
                                                    "objlpd",     "objtessara",    "objservices"};
    if (std::find(std::begin(programs), std::end(programs), item.key) == std::end(programs)) continue;
    std::string* value = std::get<std::string*>(item.target);
    std::string dir = folder_part(*value);
    if (dir.empty() || !is_dir(dir)) *value = std::string(item.default_text);
  }
  return true;
}

void ResolveDataPaths() {
  auto& g = ProgramDefaults.general;
  if (g.defaultoutputdir.empty())
    g.defaultoutputdir = !FolderReadOnly.user_documents ? UserDocumentsFolder : TempFolder;
  const std::string base = !FolderReadOnly.common_data ? CommonDataFolder : g.defaultoutputdir;
  LogFile = resolve_in(g.logname, base, "tessara.log");
  EventLogFile = resolve_in(g.eventlogname, base, "events.log");
  JobProfileFile = resolve_in(g.jobprofile, g.defaultoutputdir, "ztui.job");
}

void ResetProfile() {
  ProfileName.clear();
  ReadIniTable("", ProfileTable(), false);
  CurrentProfile.print.debug_print = ProgramDefaults.general.debug;
  CurrentProfile.print.logging = ProgramDefaults.general.logging;
  ChooseDefaultEmailType();
  ChooseDefaultFaxType();
}

std::string EngineProgramBeside() {
  std::string name = ProgramDefaults.externals.objtessara;
  if (name.empty()) name = "tessara.exe";
  name = name.substr(name.find_last_of("/\\") + 1);
  if (iends_with(name, ".exe")) name.resize(name.size() - 4);
  return ProgramFolder + name;
}

std::string SettingProgram(const std::string& setting) {
  std::string program = setting;
  if (program.size() > 4 && iends_with(program, ".exe")) program.resize(program.size() - 4);
  if (program.find('/') == std::string::npos) program = ProgramFolder + program;
  return program;
}

std::string AddDefaultExtension(const std::string& name, std::string_view extension) {
  if (iends_with(name, extension) && name.size() > extension.size()) {
    // ".profile" alone is a name, not an extension.
    std::string file = file_part(name);
    if (file.size() > extension.size()) return name;
  }
  return name + std::string(extension);
}

bool LoadProfile(const std::string& name, bool onlyPresent) {
  std::string path;
  if (name.empty()) {
    ReadIniTable("", ProfileTable(), onlyPresent);
    ProfileName.clear();
  } else if (name.find("://") != std::string::npos) {
    ProfileName = name;
    return true;
  } else {
    path = LocateDataFile(AddDefaultExtension(name, ".profile"), ProgramDefaults.general.defaultprofiledir);
    if (!is_file(path) || !MayLoadAsSettings(path, "Profile")) return false;
    ReadIniTable(path, ProfileTable(), onlyPresent);
    ProfileName = path;
  }
  if (!ProgramDefaults.general.debug) ProgramDefaults.general.debug = CurrentProfile.print.debug_print;
  if (!path.empty()) {
    if (to_lower(path) == to_lower(MasterProfileFile))
      WriteLog("Master profile loaded, " + path);
    else
      WriteLog("Debug: Profile loaded, " + path);
  }
  return true;
}

void ChooseDefaultEmailType() {
  const auto& d = ProgramDefaults;
  auto& e = CurrentProfile.email;
  e.type = d.email.defaulttype;
  e.bcc = d.email.bcc;
  e.cc = d.email.cc;
  e.signature = d.email.signature;
  const std::string method = to_lower(e.type);
  if (method == "cdo") {
    e.server = d.email_cdo.server;
    e.from = d.email_cdo.from;
    e.fromaddress = d.email_cdo.fromaddress;
    e.confirm = d.email_cdo.confirm;
  } else if (method == "mapi") {
    e.profile = d.email_mapi.profile;
    e.from = d.email_mapi.from;
    e.fromaddress = d.email_mapi.fromaddress;
    e.confirm = d.email_mapi.confirm;
  } else if (method == "outlook") {
    e.profile = d.email_outlook.profile;
    e.from = d.email_outlook.from;
    e.fromaddress = d.email_outlook.fromaddress;
    e.html = d.email_outlook.html;
    e.confirm = d.email_outlook.confirm;
  } else if (method == "smtp") {
    const auto& s = d.email_smtp;
    e.server = s.server;
    e.port = s.port;
    e.from = s.from;
    e.fromaddress = s.fromaddress;
    e.auth = s.auth;
    e.user = s.user;
    e.password = s.password;
    e.confirm = s.confirm;
    e.html = s.html;
    e.ssl = s.ssl;
    e.sslport = s.sslport;
  }
}

void ChooseDefaultFaxType() {
  const auto& d = ProgramDefaults;
  auto& f = CurrentProfile.fax;
  f.type = d.fax.defaulttype;
  f.clsid = "ZTFaxClsid";
  f.class_ = "Detect";
  auto if_empty = [](std::string& field, const std::string& value) {
    if (field.empty()) field = value;
  };
  auto common = [&](const auto& s) {
    if_empty(f.from, s.from);
    if_empty(f.fromnumber, s.fromnumber);
    f.clsid = s.clsid;
    f.class_ = s.class_;
    if_empty(f.coverpage, s.coverpage);
  };
  const std::string method = to_lower(f.type);
  if (method == "fax32") {
    common(d.fax32);
    if_empty(f.faxserver, d.fax32.faxserver);
    if_empty(f.faxserveratt, d.fax32.faxserveratt);
  } else if (method == "mapi") {
    common(d.fax_mapi);
    if_empty(f.profile, d.fax_mapi.profile);
  } else if (method == "winfaxpro") {
    common(d.fax_winfaxpro);
  }
}

std::string EmailTypeMissing(std::string_view method) {
  const std::string m = to_upper(method);
  const auto& d = ProgramDefaults;
  // What the sender itself needs: a server and a sender address.  The
  // display name ("from") is optional for the sender, so it is not asked
  // for here either: one set of settings serves every road that mails.
  std::vector<std::string> missing;
  auto need = [&](const std::string& value, const char* key) {
    if (value.empty()) missing.emplace_back(key);
  };
  std::string section;
  if (m == "CDO") {
    section = "EmailCDO";
    need(d.email_cdo.server, "server");
    need(d.email_cdo.fromaddress, "fromaddress");
  } else if (m == "SMTP") {
    section = "EmailSMTP";
    const auto& s = d.email_smtp;
    need(s.server, "server");
    need(s.fromaddress, "fromaddress");
    if (s.auth) {
      need(s.user, "user");
      need(s.password, "password");
    }
  }
  if (missing.empty()) return {};
  std::string text = "[" + section + "] has no ";
  for (std::size_t i = 0; i < missing.size(); ++i)
    text += (i == 0 ? "" : i + 1 == missing.size() ? " or " : ", ") + missing[i];
  return text;
}

bool EmailTypeReady(std::string_view method) { return EmailTypeMissing(method).empty(); }

bool FaxTypeReady(std::string_view method) {
  if (to_upper(method) == "MAPI") return !ProgramDefaults.fax_mapi.profile.empty();
  return true;
}

std::string LoadTextFile(const std::string& name, bool html) {
  std::string path = LocateDataFile(name, ProgramDefaults.general.defaultnotesdir);
  if (is_file(path)) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream content;
    if (!f || !(content << f.rdbuf())) return "Unable to read file";
    return content.str();
  }
  return replace_all(name, "|", html ? "<br />" : "\r\n");
}

std::string ListProfiles() {
  std::set<std::string> paths;
  for (const std::string* folder : {&UserDataFolder, &CommonDataFolder, &ProgramFolder, &CurrentFolder}) {
    if (folder->empty()) continue;
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string file = it->path().filename().string();
      if (file.size() > 8 && file.ends_with(".profile") && it->is_regular_file(ec)) paths.insert(*folder + file);
    }
  }
  std::string lines;
  for (const auto& p : paths) lines += p + "\n";
  return LinesToCommaList(lines);
}

// The version information each program of the system carries in its file:
// a mark, then the version text up to a NUL.  Kept in one array, so that the
// mark is found in a program file only where the text follows it.
namespace {
constexpr char kVersionMark[] = "\x01TESSARA-VERSION=" TESSARA_VERSION_TEXT;
constexpr std::size_t kVersionMarkSize = sizeof("\x01TESSARA-VERSION=") - 1;
}  // namespace

std::string GetFileVersionText() { return kVersionMark + kVersionMarkSize; }
std::string FileVersionMark() { return std::string(kVersionMark, kVersionMarkSize); }

}  // namespace tessara::shell
