// A program the run waits for, started as the run's child: in a process
// group of its own, noted in a slot so that an ending signal's clean-up ends
// the group (EndRunningChildren), and ended by the kernel when the process
// that started it ends.  Every such program (a helper, Ghostscript, the
// mail submission program, a fax client) is started here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessara::process {

// How a child's standard files are set: -1 keeps this process's.
struct child_files {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `argv` (the program looked up in PATH unless its name holds a
// "/") with the environment `env`; `memory_bytes`, when not 0, bounds its
// address space.  Answers its pid once it runs the program, with the slot
// it was noted in (-1 when every slot was taken: the kernel still ends it
// with this process); -1 with errno when it could not start.  The caller
// reaps it and then gives the slot back (ForgetChild).
pid_t StartChild(const std::vector<std::string>& argv, char** env, const child_files& files,
                 std::uint64_t memory_bytes, int& slot);

// Starts `argv` as StartChild does, as a program of its own rather than
// the run's child: in this process's group, not ended with this process
// and not noted; `memory_bytes`, when not 0, bounds its address space.
// Its pid; -1 with errno when it could not start.
pid_t StartProgram(const std::vector<std::string>& argv, char** env, const child_files& files,
                   std::uint64_t memory_bytes);

// Bounds this process's address space (and so that of whatever it starts)
// to `bytes`, or to the bound it has when that is lower: an allocation past
// it fails.  Neither it nor its programs can raise it again.  Safe between
// fork and exec.  0 leaves the bound as it is.
void BoundAddressSpace(std::uint64_t bytes) noexcept;

// The child noted in `slot` was reaped.
void ForgetChild(int slot) noexcept;

// Ends the process groups of the children running now.  Safe in a signal
// handler.
void EndRunningChildren() noexcept;

// The program's file as execve wants it: looked up in PATH unless the name
// holds a "/".  Empty (errno set) when there is none.
std::string ProgramPath(const std::string& name);

}  // namespace tessara::process
