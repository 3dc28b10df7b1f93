#include "engine/shell/temp_files.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "engine/shell/config.h"

namespace tessara::shell {

std::string CreateTempFile(std::string_view stem, std::string_view extension) {
  std::string pattern = TempFolder.empty() ? std::string("/tmp/") : TempFolder;
  if (pattern.back() != '/') pattern += '/';
  pattern.append(stem).append("-XXXXXX").append(extension);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps creates the file 0600 and fails rather than take a name in use.
  const int fd = ::mkstemps(name.data(), static_cast<int>(extension.size()));
  if (fd < 0) return {};
  ::close(fd);
  return name.data();
}

namespace {

std::mutex made_folders_mutex;

std::vector<std::string>& made_folders() {
  static std::vector<std::string> folders;
  return folders;
}

void remove_made_folders() {
  std::lock_guard lock(made_folders_mutex);
  for (const std::string& folder : made_folders()) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
}

}  // namespace

std::string CreateTempFolder(std::string_view stem) {
  std::string pattern = TempFolder.empty() ? std::string("/tmp/") : TempFolder;
  if (pattern.back() != '/') pattern += '/';
  pattern.append(stem).append("-XXXXXX");
  if (!::mkdtemp(pattern.data())) return {};
  std::lock_guard lock(made_folders_mutex);
  // The list is made before the clean-up is registered, so that it is still
  // there when the clean-up runs at exit.
  std::vector<std::string>& folders = made_folders();
  static const bool registered = std::atexit(remove_made_folders) == 0;
  (void)registered;
  folders.push_back(pattern);
  return pattern;
}

TempFile::~TempFile() {
  if (!name_.empty()) ::unlink(name_.c_str());
}

}  // namespace tessara::shell
