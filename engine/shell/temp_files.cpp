#include "engine/shell/temp_files.h"

#include <unistd.h>

#include <cstdlib>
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

TempFile::~TempFile() {
  if (!name_.empty()) ::unlink(name_.c_str());
}

}  // namespace tessara::shell
