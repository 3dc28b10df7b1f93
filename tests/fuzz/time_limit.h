// Every fuzz target reads what a stranger may send, so a slow input is as
// much a fault as a crash: each input gets a time limit of its own (seconds,
// libFuzzer's -timeout) unless the command line names one, and an input
// that runs past it ends the run with its reproducer saved.
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace tessara::fuzz {

inline constexpr int kSecondsPerInput = 3;

// Called first in LLVMFuzzerInitialize, before libFuzzer reads its flags.
inline void add_time_limit(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], "-timeout=", 9) == 0) return;
  static std::vector<char*> args;
  static std::string flag = "-timeout=" + std::to_string(kSecondsPerInput);
  args.assign(*argv, *argv + *argc);
  // The flag goes before the folders and files, among the options.
  args.insert(args.begin() + 1, flag.data());
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
}

}  // namespace tessara::fuzz
