#include "engine/shell/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/shell/shared_log.h"
#include "engine/shell/unique_fd.h"

namespace tessara::shell {

namespace {

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace

bool ReplaceFileText(const std::string& path, std::string_view text, mode_t mode, std::string* reason) {
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // created 0600
  const bool made = static_cast<bool>(fd);
  int err = made ? 0 : errno;
  bool ok = made;
  if (ok && (!write_all(fd.get(), text) || ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0)) {
    ok = false;
    err = errno;
  }
  if (fd && ::close(fd.release()) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    if (made) ::unlink(temp.c_str());
    if (reason) *reason = path + ": " + std::strerror(err ? err : EIO);
    return false;
  }
  UniqueFd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return true;
}

}  // namespace tessara::shell
