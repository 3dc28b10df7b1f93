// LPD queues of the services file as the server reads them, the profile a
// queue names, and the conversion of the old single-file LPD settings.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/shell/ini_file.h"
#include "engine/shell/services_writer.h"
#include "engine/shell/settings.h"

namespace tessara::services {

using shell::QueueRecord;

// The shell's current profile and job lists are one per process; the
// connection threads take turns on them under this lock.
std::mutex& SharedStateLock();

// The services file as last read; read again when the file changed.
std::shared_ptr<const shell::IniFile> ServicesIni();

// True when the name is the service's DefaultQueue, or "_" + one of its
// Queues (case ignored).
bool FindQueue(std::string_view name);
// The queue asked for, read fresh from the services file: its own section,
// else the service's default queue's.  The name is the one asked for, or
// empty when the queue does not exist.
QueueRecord ReadQueueRecord(std::string_view name);
// A copy of the profile of that name (".profile" added when it has no
// extension, looked up in the profile folder) over the table defaults; the
// process's current profile is left as it was, so connections may ask at
// the same time.  Found tells whether the file existed.
shell::ProfileRecord FindProfileRecord(const std::string& name, bool* found = nullptr);
// Converts an old ztlpd.ini into the service "ConvertedService" with one
// queue per old queue; false when the old file cannot be read.
bool ConvertOldLpdIni(const std::string& path);

}  // namespace tessara::services
