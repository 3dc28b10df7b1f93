// Every way a host process ends, with a job of the library open: the hosts
// (exit_host.c linked with the library and loading it, exit_host.py) times
// the ways (return from main, exit() from a second thread, pthread_exit()
// on main while a second thread prints, a detached thread printing while
// main returns, unloading the library, quick_exit(), a child forked with the job open
// exiting before main returns).  Each run prints "first-<tag>",
// flushes, and leaves "again-<tag>" open; the tag tells the runs apart.
#pragma once

#include <future>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tessara::test {

struct exit_case {
  std::string host, mode, tag;
  std::vector<std::string> argv;  // without the target
};

// The table; the detached way `detached_runs` times a host, since what
// went wrong there came and went with the threads' timing.
inline std::vector<exit_case> exit_cases(int detached_runs) {
  struct host {
    const char* name;
    std::vector<std::string> program;
    bool can_unload;  // a library the program was linked with stays
  };
  const std::vector<host> hosts = {
      {"C linked", {ZTDLL_EXIT_HOST}, false},
      {"C loading", {ZTDLL_EXIT_HOST_LOADING}, true},
      {"Python", {"python3", ZTDLL_EXIT_HOST_PY}, true},
  };
  std::vector<exit_case> cases;
  for (const host& h : hosts)
    for (const char* mode : {"return", "exit-thread", "pthread-exit", "detached", "dlclose", "quick-exit", "fork-exit"}) {
      if (std::string(mode) == "dlclose" && !h.can_unload) continue;
      const int runs = std::string(mode) == "detached" ? detached_runs : 1;
      for (int run = 0; run < runs; ++run) {
        exit_case c{h.name, mode, std::to_string(cases.size()), {}};
        c.argv = h.program;
        cases.push_back(std::move(c));
      }
    }
  return cases;
}

// Runs every case against the target (a file or a queue), a few at once;
// the results in the cases' order.
inline std::vector<ProcessResult> run_exit_cases(const std::vector<exit_case>& cases, const std::string& target,
                                                 const std::vector<ProcessOptions>& options) {
  std::vector<ProcessResult> results(cases.size());
  constexpr size_t kAtOnce = 4;
  for (size_t from = 0; from < cases.size(); from += kAtOnce) {
    std::vector<std::future<ProcessResult>> running;
    for (size_t i = from; i < std::min(cases.size(), from + kAtOnce); ++i) {
      std::vector<std::string> argv = cases[i].argv;
      argv.insert(argv.end(), {target, cases[i].mode, ZTDLL_LIBRARY, cases[i].tag});
      running.push_back(std::async(std::launch::async, [argv, opts = options[i]] { return run_process(argv, opts); }));
    }
    for (size_t i = from; i < from + running.size(); ++i) results[i] = running[i - from].get();
  }
  return results;
}

}  // namespace tessara::test
