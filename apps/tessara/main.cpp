// The engine program: everything happens in the shell's start-up.
#include <malloc.h>

#include "engine/job/zt_job.h"
#include "engine/run/assembly.h"
#include "engine/shell/startup.h"

int main(int argc, char** argv) {
  // The heap grows in steps of 16 MB of address space (pages are still
  // taken only when touched): documents of many large images otherwise grow
  // it a few kilobytes at a time, and on virtual machines each step is dear.
  mallopt(M_TOP_PAD, 16 << 20);
  tessara::run::install_parts();
  tessara::job::DefaultJob().Parts = &tessara::run::assembly();
  // argv is this process's own: the process list stops showing passwords.
  return tessara::shell::engine_main(argc, argv, true);
}
