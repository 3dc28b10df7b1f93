// The writing side of ztservices.ini: service names and records, and the
// LPD queue sections.  The configuration program edits through these, and
// the LPD server converts its old settings file with them.
//
// Every write replaces the whole file at once (a new file renamed over the
// old one, mode 0600), so a reader never sees half of it, and writers of
// several processes take turns on a lock file beside it.
#pragma once

#include <string>
#include <string_view>

namespace tessara::shell {

// One LPD queue of the services file: its section is the name with a
// leading "_".
struct QueueRecord {
  std::string name;  // empty when no queue is loaded
  std::string Owner;     // comma list of users that may remove any job
  std::string Printer;   // empty: the default printer
  std::string Profile;   // "AUTO": a profile named after the job
  bool RealName = false;
  std::string Spawn;
  std::string TempDir;
  bool RetainTempFiles = false;
  bool DataToFile = false;
};

class IniFile;
// The queue keys of a section (missing keys: empty, off); the name stays empty.
QueueRecord ReadQueueKeys(const IniFile& ini, std::string_view section);

// The queue values the configuration program edits.
extern QueueRecord CurrentQueue;

// The section of a queue: the name with "_" in front unless it has one.
std::string QueueSectionName(std::string_view name);

// --- Services ---------------------------------------------------------------

// Key names of section General, sorted, as a comma list.
std::string ListServiceNames();
// Adds the name to section General with an empty value; false when it is
// there already or the file cannot be written.
bool AddServiceName(std::string_view name);
// Writes CurrentService under the name; false (and CurrentService.Name
// emptied) when section General does not list it.
bool WriteServiceRecord(std::string_view name);
// Removes the name from section General and its section; queue sections stay.
bool RemoveServiceRecord(std::string_view name);
// Where a settings file can be written: the name as located when its folder
// is writable, else the all-users folder (for root), else the user's
// settings folder.
std::string ResolveWritableFilePath(const std::string& path);

// --- Queues -----------------------------------------------------------------

// Key names of section Queues without their "_", sorted, as a comma list.
std::string ListQueueNames();
void ClearQueueRecord();
// Reads the queue's section ("_" + name, else name) into CurrentQueue;
// false (name emptied) when neither holds a key.
bool ReadQueueSettings(std::string_view name);
// Creates the queue's section with empty values and lists it in section
// Queues; false when it is listed already.
bool AddQueueRecord(std::string_view name);
// Writes CurrentQueue into the queue's section, creating it when missing.
bool WriteQueueRecord(std::string_view name);
// Removes the queue's section and its key in section Queues; a section of
// the plain name that is a service's is kept.
bool RemoveQueueRecord(std::string_view name);

// Replaces the file with the text: a private file (0600) beside it, synced,
// then renamed over it, and the folder synced so that the rename lasts.
bool ReplaceFileText(const std::string& path, const std::string& text);
// Syncs a folder, so that the files made or renamed in it last.
bool SyncFolder(const std::string& folder);

}  // namespace tessara::shell
