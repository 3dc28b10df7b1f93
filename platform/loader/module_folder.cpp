#include "platform/loader/module_folder.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace tessara::loader {

namespace {

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::string program_folder() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return folder_of(std::string(path, size_t(n)));
}

std::string module_folder(const void* address) {
  Dl_info info{};
  if (address && ::dladdr(address, &info) != 0 && info.dli_fname && info.dli_fname[0] != '\0') {
    // The name is as the module was loaded (possibly relative): resolved,
    // so that a later change of the current folder does not matter.
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved)) return folder_of(resolved);
  }
  return program_folder();
}

}  // namespace tessara::loader
