#include "engine/shell/confine.h"

#include <filesystem>
#include <system_error>

#include "engine/shell/config.h"
#include "engine/shell/settings.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::shell {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::path() : p;
}

bool inside(const fs::path& target, const fs::path& root) {
  if (target.empty() || root.empty()) return false;
  const fs::path rel = target.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

bool PathInsideFolder(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty()) return false;
  return inside(resolved(path), resolved(folder));
}

bool IsEngineFile(const std::string& path) {
  const fs::path target = resolved(path);
  if (target.empty()) return true;
  for (const std::string* file : {&LogFile, &EventLogFile, &SettingsFile, &ServicesFile, &MasterProfileFile,
                                  &JobProfileFile}) {
    if (file->empty()) continue;
    const fs::path own = resolved(*file);
    // The log's moved-aside copy counts as the log.
    if (target == own || target == fs::path(own.string() + ".old")) return true;
  }
  for (const std::string* folder : {&UserDataFolder, &CommonDataFolder, &TempFolder})
    if (!folder->empty() && inside(target, resolved(*folder))) return true;
  return false;
}

std::string OutsideOutputFolder() {
  const std::string& configured = CurrentProfile.profile.outputdir;
  return configured.empty() ? CurrentFolder : SubstituteJobVariables(configured);
}

std::string OutsideReadFolder(const std::string& base_folder) {
  if (!base_folder.empty()) return base_folder;
  return fs::path(FileName).parent_path().string();
}

std::string OutsideRefusal(const std::string& path, const std::string& folder) {
  if (path.find("://") != std::string::npos) return "a URL";
  if (folder.empty()) return "no folder is open to it";
  if (!PathInsideFolder(path, folder)) return "outside " + folder;
  if (IsEngineFile(path)) return "one of the engine's own files";
  return {};
}

std::string OutsideOutputRefusal(const std::string& name) {
  std::string file = name;
  if (const auto scheme = file.find("://"); scheme != std::string::npos) file.erase(0, scheme + 3);
  file = file.substr(0, file.find('?'));
  if (file.empty()) return {};  // a made name, in the output folder
  const std::string folder = OutsideOutputFolder();
  const std::string path = file.front() == '/' ? file : (folder.empty() ? file : folder + "/" + file);
  std::string why = OutsideRefusal(path, folder);
  return why.empty() ? why : file + ": " + why;
}

std::string OutsideOverlayRefusal(const std::string& list, const std::string& base_folder) {
  const std::string folder = OutsideReadFolder(base_folder);
  for (std::string entry : split_comma_list(list)) {
    if (iequals(entry, "BLANK") || iequals(entry, "CONTINUE")) continue;
    if (entry.find("://") == std::string::npos) entry = entry.substr(0, entry.find('?'));
    std::string why = OutsideRefusal(entry, folder);
    if (!why.empty()) return entry + ": " + why;
  }
  return {};
}

}  // namespace tessara::shell
