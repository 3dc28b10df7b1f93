// The engine reading its standard input from a pipe the test writes.
#pragma once

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tessara::test {

// build/tessara started without a shell in opt.cwd with opt's environment,
// its standard input a pipe the test writes, its output dropped. Started as
// a shell starts it: the ending signals at their defaults, whatever the test
// itself inherited (under nohup, SIGHUP is ignored, and the engine rightly
// keeps an ignored signal ignored). Killed if the test leaves it running.
struct PipedEngine {
  pid_t pid = -1;
  int input = -1;

  PipedEngine(const std::vector<std::string>& args, const ProcessOptions& opt);
  ~PipedEngine();
  PipedEngine(const PipedEngine&) = delete;
  PipedEngine& operator=(const PipedEngine&) = delete;

  void write(const std::string& data);
  void close_input();
  // Sends it the signal (0: none) and waits for it: the wait status.
  int end(int sig = 0);
  // Closes its input and waits for it: the wait status.
  int finish() {
    close_input();
    return end();
  }
};

}  // namespace tessara::test
