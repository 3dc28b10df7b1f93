#include "platform/loader/lazy_library.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>

namespace tessara::loader {

namespace {
std::atomic<LoadFailureObserver> g_load_failure_observer{nullptr};
}  // namespace

void SetLoadFailureObserver(LoadFailureObserver observer) { g_load_failure_observer = observer; }

void* LazyLibrary::open_locked() {
  if (!tried_) {
    tried_ = true;
    handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = dlerror();
      const std::string reason = why ? why : std::string(soname_) + ": cannot be loaded";
      if (const LoadFailureObserver observer = g_load_failure_observer) observer(reason.c_str());
      report_locked(reason);
    }
  }
  return handle_;
}

void LazyLibrary::report_locked(std::string reason) {
  error_ = std::make_unique<std::string>(std::move(reason));
  std::fprintf(stderr, "Tessara: %s is not available: %s\n", purpose_, error_->c_str());
}

void* LazyLibrary::symbol(const char* name) {
  std::lock_guard lock(mutex_);
  void* lib = open_locked();
  if (!lib) return nullptr;
  // A lookup through the handle searches the library and its dependencies
  // only, so it finds the library's function and not the forwarding
  // function of the same name in the program.
  dlerror();
  void* address = dlsym(lib, name);
  if (!address) report_locked(std::string(soname_) + ": no function " + name);
  return address;
}

std::string LazyLibrary::error() {
  std::lock_guard lock(mutex_);
  return error_ ? *error_ : std::string();
}

}  // namespace tessara::loader
