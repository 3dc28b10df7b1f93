// A program left running in the background (a server under test).
#pragma once

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tessara::test {

// A program left running in the background (a server under test): started
// without a shell in opt.cwd with opt's environment, its standard error
// written to `stderr_file` (or dropped), stopped with SIGTERM when the test
// is done with it.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& opt, const fs::path& stderr_file = {});
  ~BackgroundProcess() { stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  bool started() const { return pid_ > 0 || stopped_; }
  void signal(int sig) const;
  // Stops it (once) and gives its exit status as waitpid gives it.
  int stop();

 private:
  int pid_ = -1;
  int status_ = 0;
  bool stopped_ = false;
};

}  // namespace tessara::test
