// Writing ztservices.ini: services and LPD queues.
#include "engine/shell/services_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "engine/shell/config.h"
#include "engine/shell/file_replace.h"
#include "engine/shell/ini_file.h"
#include "engine/shell/services_file.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/unique_fd.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::shell {

// Filled by ReadQueueSettings, reset by AddQueueRecord, and written by AddQueueRecord and
// WriteQueueRecord.
QueueRecord CurrentQueue;

std::string QueueSectionName(std::string_view name) {
  // For example, "lp" gives "_lp" and "_lp" stays "_lp", so the prefix is never doubled. An empty
  // name gives "_".
  return !name.empty() && name.front() == '_' ? std::string(name) : "_" + std::string(name);
}

namespace {

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  // Everything up to and including the last '/': "/etc/x.ini" gives "/etc/", and a bare file name
  // gives "./".
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// One change of the services file: loaded, changed by `change` and written
// back when it answers true, all under the lock that writers share.  The
// change's answer is the result; a failed write gives false.
bool edit_services_file(const std::function<bool(IniFile&)>& change) {
  // The path is resolved on every edit and stored back into ServicesFile, so later loads read the
  // file that was written.
  ServicesFile = ResolveWritableFilePath(ServicesFile);
  if (ServicesFile.empty()) return false;
  // The lock is a file beside the services file, and O_NOFOLLOW refuses a symbolic link in its
  // place. When the open fails, the edit still goes on without a lock.
  UniqueFd lock(::open((ServicesFile + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // flock is retried whenever a signal interrupts it. The lock is held until UniqueFd closes the
  // descriptor on return, so the load, the change and the replace happen as one step and two
  // writers cannot drop each other's edits.
  if (lock)
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  IniFile ini = IniFile::load(ServicesFile);
  // A change that answers false leaves the file as it was, without rewriting it.
  if (!change(ini)) return false;
  return ReplaceFileText(ServicesFile, ini.text());
}

bool section_has_keys(const IniFile& ini, std::string_view name) {
  const IniFile::Section* s = ini.find_section(name);
  // A section that exists but holds no keys counts as absent.
  return s && !s->entries.empty();
}

std::string sorted_comma_list(std::vector<std::string> names) {
  // Names are sorted by their lowercase form, so "beta","Alpha" gives "Alpha,beta". Names that
  // differ only in case have no fixed order between them, because std::sort is not stable.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return to_lower(a) < to_lower(b); });
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Booleans are stored as "1" or "0", which the readers' integer parsing turns back into booleans.
std::string flag(bool b) { return b ? "1" : "0"; }

void write_queue_keys(IniFile& ini, const std::string& section, const QueueRecord& q) {
  ini.set(section, "Printer", q.Printer);
  ini.set(section, "Owner", q.Owner);
  ini.set(section, "Profile", q.Profile);
  ini.set(section, "RealName", flag(q.RealName));
  ini.set(section, "Spawn", q.Spawn);
  ini.set(section, "TempDir", q.TempDir);
  ini.set(section, "RetainTempFiles", flag(q.RetainTempFiles));
  ini.set(section, "DataToFile", flag(q.DataToFile));
}

}  // namespace

// --- Services ---------------------------------------------------------------

std::string ListServiceNames() { return sorted_comma_list(IniFile::load(ServicesFile).keys("General")); }

bool AddServiceName(std::string_view name) {
  // An empty name is refused before the file is touched.
  if (name.empty()) return false;
  return edit_services_file([&](IniFile& ini) {
    // A name that is already listed keeps its value, and the file is not rewritten.
    if (ini.has_key("General", name)) return false;
    ini.set("General", name, "");
    return true;
  });
}

bool WriteServiceRecord(std::string_view name) {
  bool listed = false;
  // `listed` is set inside the change so that the code after the edit can tell whether the service
  // was listed.
  bool ok = edit_services_file([&](IniFile& ini) {
    listed = !name.empty() && ini.has_key("General", name);
    if (!listed) return false;
    ServiceRecord& s = CurrentService;
    // Name is set only once the service is known to be listed.
    s.Name = ShortString(name);
    ini.set("General", name, s.GeneralValue);
    const std::string sec(name);
    ini.set(sec, "Description", s.Description);
    ini.set(sec, "Type", std::to_string(s.Type));
    ini.set(sec, "AutoStart", std::to_string(s.AutoStart));
    ini.set(sec, "Minimize", flag(s.Minimize));
    ini.set(sec, "Collisions", std::to_string(s.Collisions));
    ini.set(sec, "Debug", flag(s.Debug));
    ini.set(sec, "ErrorControl", flag(s.ErrorControl));
    ini.set(sec, "ImagePath", s.ImagePath);
    ini.set(sec, "RunAsUser", s.RunAsUser);
    // Services run as systemd units, which take no password: none is kept
    // in the file, and one left by an older writer goes.
    ini.remove_key(sec, "RunAsPassword");
    ini.set(sec, "Port", std::to_string(s.Port));
    // Socket and ReadSocket are always written as 0, whatever the record holds.
    ini.set(sec, "Socket", "0");
    ini.set(sec, "ReadSocket", "0");
    ini.set(sec, "NoHostCheck", flag(s.NoHostCheck));
    ini.set(sec, "Directory", LinesToCommaList(s.Directory));
    ini.set(sec, "WorkDirectory", s.WorkDirectory);
    ini.set(sec, "RetainTempFiles", flag(s.RetainTempFiles));
    ini.set(sec, "Profile", s.Profile);
    ini.set(sec, "Printer", s.Printer);
    ini.set(sec, "Rules", s.Rules);
    ini.set(sec, "Queues", s.Queues);
    ini.set(sec, "DefaultQueue", s.DefaultQueue);
    ini.set(sec, "FtpHost", s.FtpHost);
    ini.set(sec, "FtpUser", s.FtpUser);
    // The password bytes are written back as hex text, the reverse of what ReadServiceRecord
    // decodes.
    ini.set(sec, "FtpPassword", BytesToHexText(s.FtpPassword));
    ini.set(sec, "FtpPassive", flag(s.FtpPassive));
    ini.set(sec, "FtpBinary", flag(s.FtpBinary));
    ini.set(sec, "FtpIndex", flag(s.FtpIndex));
    ini.set(sec, "FtpTryDelete", flag(s.FtpTryDelete));
    ini.set(sec, "FtpActivelyCheck", flag(s.FtpActivelyCheck));
    ini.set(sec, "FtpInterval", std::to_string(s.FtpInterval));
    ini.set(sec, "Spawn", s.Spawn);
    ini.set(sec, "DataToFile", flag(s.DataToFile));
    ini.set(sec, "Interact", flag(s.Interact));
    ini.set(sec, "DespoolInterval", std::to_string(s.DespoolInterval));
    ini.set(sec, "ListenInterval", std::to_string(s.ListenInterval));
    ini.set(sec, "LPDInterval", std::to_string(s.LPDInterval));
    // Keys of this system beyond the original set.
    ini.set(sec, "ListenAddress", s.ListenAddress);
    ini.set(sec, "SnmpPort", std::to_string(s.SnmpPort));
    return true;
  });
  // `listed` also stays false when no writable path was found and the change never ran, so Name is
  // cleared in that case too.
  if (!listed) CurrentService.Name.clear();
  return ok;
}

bool RemoveServiceRecord(std::string_view name) {
  return edit_services_file([&](IniFile& ini) {
    // Only a listed name is removed. Its section goes with it, while "_"-prefixed queue sections
    // are separate sections and stay.
    if (name.empty() || !ini.remove_key("General", name)) return false;
    ini.erase_section(name);
    return true;
  });
}

std::string ResolveWritableFilePath(const std::string& path) {
  const std::string located = LocateDataFile(path, "");
  // The located path is returned unchanged when it is empty, when it names a folder (ends in '/'),
  // or when it contains "://".
  if (located.empty() || located.back() == '/' || located.find("://") != std::string::npos) return located;
  const std::string folder = folder_of(located);
  // When the folder exists and is writable, the file stays where it was found.
  if (is_dir(folder) && ::access(folder.c_str(), W_OK) == 0) return located;
  // Only the file name is kept, so it can be placed in another folder below.
  const std::string file = located.substr(folder.size());
  // An admin user with a writable CommonDataFolder gets the file there.
  if (IsUserAdmin() && !CommonDataFolder.empty() && ::access(CommonDataFolder.c_str(), W_OK) == 0)
    return CommonDataFolder + file;
  // Otherwise the file goes beside the settings file, or into UserDataFolder when no settings file
  // is set. For example, "/home/u/data/" + "x" gives the folder "/home/u/data/".
  return folder_of(SettingsFile.empty() ? UserDataFolder + "x" : SettingsFile) + file;
}

// --- Queues -----------------------------------------------------------------

QueueRecord ReadQueueKeys(const IniFile& ini, std::string_view section) {
  // A missing key reads as empty text. A boolean is an integer that is not zero; a non-number is
  // off.
  auto text = [&](std::string_view key) { return ini.value(section, key).value_or(""); };
  auto boolean = [&](std::string_view key) { return parse_int32(text(key)).value_or(0) != 0; };
  QueueRecord q;
  q.Owner = text("Owner");
  q.Printer = ShortString(text("Printer"));
  q.Profile = ShortString(text("Profile"));
  q.RealName = boolean("RealName");
  q.Spawn = text("Spawn");
  q.TempDir = text("TempDir");
  q.RetainTempFiles = boolean("RetainTempFiles");
  q.DataToFile = boolean("DataToFile");
  return q;
}

std::string ListQueueNames() {
  std::vector<std::string> names;
  // Each key is copied so that its leading '_' can be stripped: "_lp" is listed as "lp".
  for (std::string key : IniFile::load(ServicesFile).keys("Queues")) {
    if (!key.empty() && key.front() == '_') key.erase(0, 1);
    names.push_back(key);
  }
  return sorted_comma_list(names);
}

void ClearQueueRecord() { CurrentQueue = QueueRecord{}; }

bool ReadQueueSettings(std::string_view name) {
  const IniFile ini = IniFile::load(ServicesFile);
  std::string section = "_" + std::string(name);
  // The "_" section is read first. The plain name is used only when the "_" section holds no keys.
  if (!section_has_keys(ini, section)) section = std::string(name);
  // An empty name is refused even when a "_" section holds keys.
  if (name.empty() || !section_has_keys(ini, section)) {
    CurrentQueue.name.clear();
    return false;
  }
  // Each queue has its own program or none: the last one read never carries over.
  CurrentQueue = ReadQueueKeys(ini, section);
  CurrentQueue.name = ShortString(name);
  return true;
}

bool AddQueueRecord(std::string_view name) {
  const std::string section = QueueSectionName(name);
  return edit_services_file([&](IniFile& ini) {
    // Only the "_" form of the name is checked against section Queues.
    if (ini.has_key("Queues", section)) return false;
    // The record is reset and then written, so the new section starts with empty values and
    // CurrentQueue matches what is in the file.
    ClearQueueRecord();
    ini.set("Queues", section, "");
    write_queue_keys(ini, section, CurrentQueue);
    return true;
  });
}

bool WriteQueueRecord(std::string_view name) {
  const std::string section = QueueSectionName(name);
  // A queue new to the file keeps the values it was given.
  const QueueRecord values = CurrentQueue;
  return edit_services_file([&](IniFile& ini) {
    if (name.empty()) return false;
    // A key of the plain name in section Queues is replaced by its "_" form, which moves the
    // listing to the prefixed name.
    if (name.front() != '_') ini.remove_key("Queues", name);
    ini.set("Queues", section, "");
    write_queue_keys(ini, section, values);
    return true;
  });
}

bool RemoveQueueRecord(std::string_view name) {
  const std::string section = QueueSectionName(name);
  return edit_services_file([&](IniFile& ini) {
    // The key in section Queues is removed only when the "_" section existed.
    if (ini.erase_section(section)) ini.remove_key("Queues", section);
    // A section of the plain name goes too, but only when it holds keys and no ImagePath.
    // WriteServiceRecord always writes ImagePath, so the section of a written service is kept.
    if (section_has_keys(ini, name) && !ini.has_key(name, "ImagePath")) {
      ini.erase_section(name);
      ini.remove_key("Queues", name);
    }
    // The answer is always true, so removing a queue that does not exist still rewrites the file.
    return true;
  });
}

}  // namespace tessara::shell
