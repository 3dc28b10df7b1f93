// Shared libraries that only some runs need, opened on the first call into
// them instead of at start-up.  Feeders start one engine per job, and the
// dynamic loader maps and binds every library the program is linked with
// before main() runs: a print server client or a crypto library with its
// dependency tree costs several times the start of a bare process.
//
// A layer over such a library defines the library's own functions (same
// names, same signatures, checked against the library's header) and forwards
// each through TESSARA_LAZY_CALL, so its callers are unchanged.  A missing
// library or symbol gives one error line on standard error and the fallback
// result of the call, never a crash.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace tessara::loader {

class LazyLibrary {
 public:
  // soname: the versioned file name the library is linked as, e.g.
  // "libcups.so.2"; purpose: what is lost without it, for the error line.
  constexpr LazyLibrary(const char* soname, const char* purpose) : soname_(soname), purpose_(purpose) {}

  // The address of `name`, or nullptr when the library or the symbol is
  // missing (the reason is in error()).
  void* symbol(const char* name);

  // Why the library or a symbol could not be had; "" while all is well.
  std::string error();

  const char* soname() const { return soname_; }

 private:
  void* open_locked();
  void report_locked(std::string reason);

  const char* soname_;
  const char* purpose_;
  std::mutex mutex_;
  bool tried_ = false;
  void* handle_ = nullptr;
  // Made at the first failure: a std::string member would keep the object
  // from being constant-initialised (constinit) with clang's libstdc++.
  std::unique_ptr<std::string> error_;
};

// Told of every library that could not be loaded (its loader's reason),
// before the library is reported missing; one observer for the process.
using LoadFailureObserver = void (*)(const char* reason);
void SetLoadFailureObserver(LoadFailureObserver observer);

}  // namespace tessara::loader

// The body of a forwarding function: looks `name` up once, then calls it with
// the arguments; returns `fallback` (nothing, for a void function) when the
// library or the function is missing.
#define TESSARA_LAZY_CALL(library, name, fallback, ...)                                            \
  do {                                                                                             \
    static const auto fn_ = reinterpret_cast<decltype(&name)>((library).symbol(#name));           \
    if (!fn_) return fallback;                                                                     \
    return fn_(__VA_ARGS__);                                                                       \
  } while (0)
