// Where the names a job from outside the machine gives may reach.
//
// A job received over the network or from a drop folder writes only inside
// its output folder and reads only inside its base folder; it never fetches
// a URL and never reaches the engine's own files (log, settings, profiles,
// the temporary folder that holds other jobs' work files).
#pragma once

#include <string>

namespace tessara::shell {

// True when `path` names something inside `folder` once links and ".." are
// resolved (the folder itself does not count).
bool PathInsideFolder(const std::string& path, const std::string& folder);

// The engine's own files: the log, the event log, the settings, services
// and job-profile files, anything in the engine's data folders or in its
// temporary folder.
bool IsEngineFile(const std::string& path);

// The folder an outside job's output names must stay in: the profile's
// output folder, else the folder the engine was started in.
std::string OutsideOutputFolder();

// The folder an outside job may read: the configured base folder
// (`base_folder`, the setting "markup-base"), else the folder of its input.
std::string OutsideReadFolder(const std::string& base_folder);

// Empty when a job from outside may use `path` inside `folder`; else why not
// (for the log line).  `path` is the name as resolved for use.
std::string OutsideRefusal(const std::string& path, const std::string& folder);

// For a name given by a job from outside: an output name (a print-to name's
// file part, relative names in the output folder) and a comma list of
// overlays (relative names as the engine opens them).  Empty when allowed,
// else "<name>: <why>".
std::string OutsideOutputRefusal(const std::string& name);
std::string OutsideOverlayRefusal(const std::string& list, const std::string& base_folder);

}  // namespace tessara::shell
