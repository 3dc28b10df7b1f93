// Watched folders: files other programs drop there become print jobs once
// nobody writes them any more.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessara::shell {

// A file's size and modification time, compared between polls: a file is
// taken once they stay the same.  Size -1 when it is no ordinary file.
struct file_look {
  long long size = -1;
  long long mtime_ns = -1;
  bool operator==(const file_look&) const = default;
};
file_look LookAtFile(const std::string& name);

// The despool rules ("*", "<n", ">n", ".ext" with "=allow" / "=deny")
// applied to a file of that name and size; the last matching entry decides.
bool DespoolCheckRules(const std::string& name, long long size, std::string_view rules);
// The dropped files a watch list names (folders, names, wildcard patterns).
std::vector<std::string> ListDespoolFiles(const std::string& watch_list);
// The links among the names the watch list matches: never taken.
std::vector<std::string> ListDespoolLinks(const std::string& watch_list);
// The files whose names begin with "." among the wildcard hits: never
// taken, as a shell's "*" leaves them out.
std::vector<std::string> ListDespoolHidden(const std::string& watch_list);
// True while another process has the file open for writing (when the
// system can tell).
bool FileStillBeingWritten(const std::string& name);
// A dropped file's name made safe for a work copy: control characters
// (a line end) become "_", and it holds no variable (KeepAsText).
std::string SafeWorkName(std::string name);
// Moves a dropped file into a work copy below the folder: the copy is
// complete and synced before the dropped file is removed.  Empty (logged)
// when either step failed; the dropped file then stays or the copy goes.
std::string CaptureDespoolFile(const std::string& name, const std::string& folder);
// The folder the work copies go to (with a trailing "/"): the work
// directory, or the temporary folder; its "despool/" subfolder when that is
// a watched folder, so that the copies are never taken as dropped files.
std::string DespoolWorkFolder(const std::string& work_directory, const std::string& watch_list);

}  // namespace tessara::shell
