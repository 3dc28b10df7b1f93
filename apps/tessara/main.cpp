// The engine program: everything happens in the run's start-up.
#include <malloc.h>

#include "engine/run/startup.h"

int main(int argc, char** argv) {
  // The heap grows in steps of 16 MB of address space (pages are still
  // taken only when touched): documents of many large images otherwise grow
  // it a few kilobytes at a time, and on virtual machines each step is dear.
  mallopt(M_TOP_PAD, 16 << 20);
  // argv is this process's own: the process list stops showing passwords.
  return tessara::shell::engine_main(argc, argv, true);
}
