// Reading one service of ztservices.ini into CurrentService.
#include "engine/shell/services_file.h"

#include <sys/stat.h>

#include <filesystem>

#include "engine/shell/config.h"
#include "engine/shell/ini_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::shell {

ServiceRecord CurrentService;

// Resets the record to its defaults but keeps Name. ImagePath is set from ProgramDefaults so that
// a later ReadServiceRecord falls back to that value when the section lacks the key.
void ClearServiceRecord() {
  ServiceRecord cleared;
  cleared.Name = CurrentService.Name;
  cleared.ImagePath = ProgramDefaults.externals.objservices;
  // Move-assigning a freshly built record puts every field back to its in-class default, so the
  // FTP flags that default to true come back true.
  CurrentService = std::move(cleared);
}

namespace {

// Typed reads of one section of an IniFile that is already loaded. It holds only a reference, so
// the IniFile must outlive it.
class ServiceSection {
 public:
  ServiceSection(const IniFile& ini, std::string_view section) : ini_(ini), section_(section) {}

  // A missing key, or a value that is no number, gives `missing`.
  std::int32_t integer(std::string_view key, std::int32_t missing) const {
    auto v = ini_.value(section_, key);
    if (!v) return missing;
    // A value that is not a number, such as "abc" or an empty value, falls back to `missing` just
    // like an absent key.
    auto n = parse_int32(*v);
    return n ? *n : missing;
  }
  // A boolean is read through integer: "0" is false and any other number is true, so "2" gives
  // true. A non-number gives the fallback.
  bool boolean(std::string_view key, bool missing) const { return integer(key, missing ? 1 : 0) != 0; }
  std::string text(std::string_view key, const std::string& missing = {}) const {
    auto v = ini_.value(section_, key);
    return v ? *v : missing;
  }
  std::string short_text(std::string_view key, const std::string& missing = {}) const {
    return ShortString(text(key, missing));
  }

 private:
  const IniFile& ini_;
  std::string section_;
};

}  // namespace

bool ReadServiceRecord(std::string_view name) {
  // The file is loaded afresh on each call, so a changed file is seen on the next read.
  const IniFile ini = IniFile::load(ServicesFile);
  auto general = ini.value("General", name);
  // A service that is not a key of section General is not loaded, even when a section of its name
  // exists. Only Name is cleared, which is how callers see that no service is loaded; the other
  // fields keep their old values.
  if (name.empty() || !general) {
    CurrentService.Name.clear();
    return false;
  }
  ServiceRecord& s = CurrentService;
  const ServiceSection sec(ini, name);
  s.Name = ShortString(name);
  s.GeneralValue = ShortString(*general);
  s.Description = sec.short_text("Description");
  s.Type = sec.integer("Type", 0);
  s.AutoStart = sec.integer("AutoStart", 0);
  s.Minimize = sec.boolean("Minimize", false);
  s.Collisions = sec.integer("Collisions", 0);
  s.Debug = sec.boolean("Debug", ProgramDefaults.general.debug);
  s.ErrorControl = sec.boolean("ErrorControl", false);
  // ImagePath, RunAsUser and RunAsPassword fall back to what the record already holds (for
  // ImagePath, the objservices default that ClearServiceRecord sets). Every other field falls back
  // to a fixed default.
  s.ImagePath = sec.short_text("ImagePath", s.ImagePath);
  s.RunAsUser = sec.text("RunAsUser", s.RunAsUser);
  s.RunAsPassword = sec.text("RunAsPassword", s.RunAsPassword);
  s.Port = sec.integer("Port", 0);
  s.NoHostCheck = sec.boolean("NoHostCheck", false);
  s.Socket = sec.integer("Socket", 0);
  s.ReadSocket = sec.integer("ReadSocket", 0);
  s.Directory = CommaListToLines(sec.text("Directory"));
  s.WorkDirectory = sec.short_text("WorkDirectory");
  s.RetainTempFiles = sec.boolean("RetainTempFiles", false);
  s.Profile = sec.text("Profile");
  s.Printer = sec.short_text("Printer");
  s.Rules = sec.text("Rules");
  s.ListenAddress = sec.short_text("ListenAddress");
  s.SnmpPort = sec.integer("SnmpPort", 161);
  s.ReceiveTimeout = sec.integer("ReceiveTimeout", 30);
  s.Queues = sec.text("Queues");
  s.DefaultQueue = sec.short_text("DefaultQueue");
  s.FtpHost = sec.short_text("FtpHost");
  s.FtpUser = sec.short_text("FtpUser");
  // The file holds hex pairs. The field keeps the decoded bytes, which are still scrambled.
  s.FtpPassword = ShortString(HexPairsToBytes(sec.text("FtpPassword")));
  s.FtpPassive = sec.boolean("FtpPassive", true);
  s.FtpBinary = sec.boolean("FtpBinary", true);
  s.FtpIndex = sec.boolean("FtpIndex", true);
  s.FtpInterval = sec.integer("FtpInterval", 0);
  s.FtpTryDelete = sec.boolean("FtpTryDelete", true);
  s.FtpActivelyCheck = sec.boolean("FtpActivelyCheck", false);
  s.Spawn = sec.short_text("Spawn");
  s.DataToFile = sec.boolean("DataToFile", false);
  s.Interact = sec.boolean("Interact", false);
  s.DespoolInterval = sec.integer("DespoolInterval", 0);
  s.ListenInterval = sec.integer("ListenInterval", 0);
  s.LPDInterval = sec.integer("LPDInterval", 0);
  // The work folder is where received jobs write their outputs: it no
  // longer serves as the temporary folder, whose files no job may reach.
  if (!s.Profile.empty()) LoadProfile(s.Profile, false);
  // The profile is loaded only after every field is filled, and only when the section names one.
  return true;
}

namespace {

// Turns a service name into one path component. '/' and control characters become '_', and a name
// that is empty or starts with '.' gets a leading '_'. For example, "a/b" gives "a_b" and ".."
// gives "_..", so the folder stays inside tessara/.
std::string folder_key(const std::string& name) {
  std::string key = name;
  for (char& c : key)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  if (key.empty() || key == "." || key == ".." || key[0] == '.') key = "_" + key;
  return key;
}

// An existing folder gives true and keeps its mode. A new one is made with its parents and then
// narrowed to 0700. The chmod result is not checked; the final is_dir decides the answer.
bool make_private_folder(const std::string& path) {
  std::error_code ec;
  if (is_dir(path)) return true;
  std::filesystem::create_directories(path, ec);
  if (ec) return false;
  ::chmod(path.c_str(), 0700);
  return is_dir(path);
}

}  // namespace

std::string ServiceStateFolder(const std::string& fallback) {
  const std::string home = xdg_state_folder();
  if (home.empty()) return {};
  // `fallback` names the folder only when no service is loaded. For example, "received" gives
  // <state>/tessara/received/.
  const std::string folder = home + "/tessara/" + folder_key(CurrentService.Name.empty() ? fallback : CurrentService.Name) + "/";
  // The result of the creation is not checked: the path is returned even when the folder could not
  // be made.
  make_private_folder(folder);
  return folder;
}

std::string ServiceOutputFolder() {
  std::string folder;
  if (!CurrentService.WorkDirectory.empty()) {
    // A WorkDirectory takes precedence over the state folder. It is only expanded here, never
    // created.
    folder = SubstituteJobVariables(CurrentService.WorkDirectory);
  } else if (const std::string state = ServiceStateFolder(); !state.empty()) {
    folder = state + "output";
    make_private_folder(folder);
  }
  // The trailing '/' lets callers append file names directly. An empty result stays empty.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::string ServiceWorkFolder(const std::string& fallback) {
  // Unlike ServiceOutputFolder, this never creates a folder and never uses the state folder.
  std::string folder = CurrentService.WorkDirectory.empty() ? fallback : SubstituteJobVariables(CurrentService.WorkDirectory);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace tessara::shell
