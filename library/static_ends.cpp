// The shared library's own statics end with the library, not before it.
// exit() ends statics newest first, whichever thread calls it: a job still
// open would be ended over the engine's statics that a later job made.
// Their ends are therefore held here, and run by the library's end once the
// job is written (or by an unload).
#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>

#include "library/library_state.h"

namespace {

struct held_end {
  void (*end)(void*);
  void* object;
  held_end* next;
};

// Constant-initialised: statics made while the library loads register
// their ends before any dynamic initialiser of this file could run.
constinit held_end* newest = nullptr;
constinit pthread_mutex_t held_lock = PTHREAD_MUTEX_INITIALIZER;

void run_held_ends() {
  for (;;) {
    ::pthread_mutex_lock(&held_lock);
    held_end* e = newest;
    if (e) newest = e->next;
    ::pthread_mutex_unlock(&held_lock);
    if (!e) return;
    e->end(e->object);
    std::free(e);
  }
}

[[gnu::constructor]] void hand_over_held_ends() { tessara::library::SetStaticEndsRunner(&run_held_ends); }

// An unload (dlclose) ends the library here, in the thread that unloads,
// before the C library would run anything of this object's; at exit the
// exit handler has ended it already.
[[gnu::destructor]] void end_at_unload() { tessara::library::EndLibrary(); }

}  // namespace

// Every static of this library, and every atexit in it, registers its end
// here; only the library's exit handler goes on to the C library's list.
extern "C" [[gnu::visibility("hidden")]] int __cxa_atexit(void (*end)(void*), void* object, void* dso) noexcept {
  using registrar = int (*)(void (*)(void*), void*, void*);
  if (end == &tessara::library::EndLibraryAtExit) {
    static const registrar next = reinterpret_cast<registrar>(::dlsym(RTLD_NEXT, "__cxa_atexit"));
    return next ? next(end, object, dso) : -1;
  }
  auto* e = static_cast<held_end*>(std::malloc(sizeof(held_end)));
  if (!e) return -1;
  e->end = end;
  e->object = object;
  ::pthread_mutex_lock(&held_lock);
  e->next = newest;
  newest = e;
  ::pthread_mutex_unlock(&held_lock);
  return 0;
}
