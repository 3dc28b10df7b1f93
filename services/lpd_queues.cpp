// LPD queues: lookup in the services file, queue profiles, old settings.
#include "services/lpd_queues.h"

#include <sys/stat.h>

#include <map>

#include "engine/shell/config.h"
#include "engine/shell/ini_file.h"
#include "engine/shell/services_file.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::services {

using namespace shell;

std::mutex& SharedStateLock() {
  // A function-local static: one mutex for the whole process, made on first use.
  static std::mutex m;
  return m;
}

namespace {

// What a file looked like when it was read: a change of any of these reads
// it again.
struct file_stamp {
  // The default stamp (exists false) is what stamp_of returns when stat fails, so two missing
  // files compare equal.
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool operator==(const file_stamp&) const = default;
};

file_stamp stamp_of(const std::string& path) {
  struct stat st{};
  file_stamp s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  // Seconds and nanoseconds fold into one number: 2 s and 5 ns give 2000000005.
  s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return s;
}

bool section_has_keys(const IniFile& ini, std::string_view name) {
  const IniFile::Section* s = ini.find_section(name);
  // A section with no entries counts as absent.
  return s && !s->entries.empty();
}

}  // namespace

bool FindQueue(std::string_view name) {
  // The default queue matches by its bare name; a listed queue matches only with a leading "_",
  // blanks around the list item ignored. With Queues "a, b", "_b" matches.
  if (iequals(name, CurrentService.DefaultQueue)) return true;
  for (const std::string& item : split_comma_list(CurrentService.Queues)) {
    std::string_view trimmed(item);
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    if (iequals("_" + std::string(trimmed), name)) return true;
  }
  return false;
}

std::shared_ptr<const IniFile> ServicesIni() {
  static std::mutex m;
  static std::shared_ptr<const IniFile> cached;
  static file_stamp seen;
  static std::string path;
  // The stamp is taken before the lock; a reload happens only when it or the file's path differs
  // from the cached one.
  const file_stamp now = stamp_of(ServicesFile);
  std::lock_guard lock(m);
  if (cached && now == seen && path == ServicesFile) return cached;
  // Callers that still hold the previous shared_ptr keep using the old IniFile after this reload.
  cached = std::make_shared<const IniFile>(IniFile::load(ServicesFile));
  seen = now;
  path = ServicesFile;
  return cached;
}

QueueRecord ReadQueueRecord(std::string_view name) {
  QueueRecord q;
  if (name.empty()) return q;
  const std::shared_ptr<const IniFile> held = ServicesIni();
  const IniFile& ini = *held;
  const std::string& stored_default = CurrentService.DefaultQueue;
  // Tried in order: the queue's section name, the name itself, then the default queue's section
  // name and bare name. The first non-empty one with keys wins.
  const std::string candidates[] = {QueueSectionName(name), std::string(name),
                                    stored_default.empty() ? std::string() : QueueSectionName(stored_default),
                                    stored_default};
  std::string section;
  for (const auto& c : candidates)
    if (!c.empty() && section_has_keys(ini, c)) {
      section = c;
      break;
    }
  // The section found must also be a queue of the service; otherwise the record stays empty and
  // its name with it.
  if (section.empty() || !FindQueue(section)) return q;
  q = ReadQueueKeys(ini, section);
  // The name asked for is kept even when the default queue's section supplied the keys.
  q.name = ShortString(name);
  return q;
}

ProfileRecord FindProfileRecord(const std::string& name, bool* found) {
  // Held for the whole call, since the read below swaps the process's current profile.
  std::lock_guard lock(SharedStateLock());
  if (found) *found = false;
  if (name.empty()) return CurrentProfile;
  std::string file = name;
  std::string ext;
  SplitPath(file, nullptr, nullptr, &ext);
  // For example "office" is looked up as "office.profile"; "office.ini" is used as given.
  if (ext.empty()) file += ".profile";
  const std::string path = LocateDataFile(file, ProgramDefaults.general.defaultprofiledir);
  const file_stamp stamp = stamp_of(path);
  const bool exists = stamp.exists && is_file(path);
  if (found) *found = exists;
  if (!exists) return CurrentProfile;
  // A profile is read again only when its file changed.
  struct read_profile {
    file_stamp stamp;
    ProfileRecord record;
  };
  static std::map<std::string, read_profile> cache;
  if (auto it = cache.find(path); it != cache.end() && it->second.stamp == stamp) return it->second.record;
  // The profile table reads into the process's current profile: read, copy,
  // and put the current one back.
  const ProfileRecord saved = CurrentProfile;
  ReadIniTable(path, ProfileTable(), false);
  ProfileRecord copy = CurrentProfile;
  CurrentProfile = saved;
  // The cache is bounded by emptying it whole once it holds more than 256 profiles.
  if (cache.size() > 256) cache.clear();
  cache[path] = read_profile{stamp, copy};
  return copy;
}

namespace {

constexpr std::string_view kConvertedService = "ConvertedService";

struct OldQueue {
  std::string path, printer;
  std::vector<std::string> access_list;
};

// One old queue's section, or the old default queue's when it has none.
bool read_old_queue(const IniFile& old, const std::string& name, const std::string& default_queue, OldQueue& q) {
  std::string section = name;
  if (!section_has_keys(old, section)) {
    if (default_queue.empty() || !section_has_keys(old, default_queue)) return false;
    section = default_queue;
  }
  q.path = old.value(section, "Path").value_or("");
  // Old paths were written for another system: a bare root stood for "no
  // folder of its own", which is the work folder here (never the root).
  if (q.path == "\\" || q.path == "/") q.path.clear();
  // A trailing slash is added unless one of either kind ends the path: "spool" becomes "spool/".
  if (!q.path.empty() && q.path.back() != '/' && q.path.back() != '\\') q.path += '/';
  q.printer = old.value(section, "Printer").value_or("");
  if (iequals(q.printer, "default") || iequals(q.printer, "prompt for printer")) q.printer.clear();
  // Lines of the "<section> AccessList" section are taken whole as rules.
  if (const IniFile::Section* list = old.find_section(section + " AccessList"))
    for (const auto& e : list->entries) q.access_list.push_back(e.line);
  return true;
}

}  // namespace

bool ConvertOldLpdIni(const std::string& path) {
  if (!is_file(path)) return false;
  const IniFile old = IniFile::load(path);
  const std::string default_queue = old.value("General", "Default").value_or("");
  // A missing or unreadable port parses to 0, which gives the LPD port 515.
  const std::int32_t port = parse_int32(old.value("General", "Port").value_or("0")).value_or(0);

  ClearServiceRecord();
  AddServiceName(kConvertedService);
  // `s` is the current service record itself, so the assignments after the queue loop change what
  // the last write saves.
  ServiceRecord& s = CurrentService;
  s.Name = std::string(kConvertedService);
  s.GeneralValue = std::string(kConvertedService);
  s.Description = "Converted from old ztlpd.ini";
  s.Type = service_lpd;
  s.Port = port == 0 ? 515 : port;
  s.FtpInterval = 60;
  // The setting's own value names the old system's program; the service
  // runs this build's host.
  s.ImagePath = SettingProgram(ProgramDefaults.externals.objservices);
  // The service is written once before its queues and again at the end, with the queue and rule
  // lists filled in.
  if (!WriteServiceRecord(kConvertedService)) return false;

  std::vector<std::string> queues, rules;
  for (const std::string& name : old.keys("Queues")) {
    OldQueue q;
    if (!read_old_queue(old, name, default_queue, q)) continue;
    ClearQueueRecord();
    CurrentQueue.name = name;
    CurrentQueue.Printer = ShortString(q.printer);
    CurrentQueue.Spawn = ProgramDefaults.externals.objtessara + " " + ProgramDefaults.externals.paramstessara;
    CurrentQueue.TempDir = q.path;
    // A queue that could not be written is left out of Queues, and its access rules with it.
    if (!WriteQueueRecord(name)) continue;
    queues.push_back(name);
    rules.insert(rules.end(), q.access_list.begin(), q.access_list.end());
    WriteLog("Debug: Converted file " + path + ", Service: " + std::string(kConvertedService) + ", Queue: " + name);
  }
  // For example {"a", "b"} gives "a, b", and an empty list gives "".
  auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
  };
  s.Queues = joined(queues);
  s.Rules = joined(rules);
  return WriteServiceRecord(kConvertedService);
}

}  // namespace tessara::services
