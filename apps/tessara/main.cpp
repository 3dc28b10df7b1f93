// The engine program: everything happens in the shell's start-up.
#include "engine/output/pdf_job.h"
#include "engine/shell/startup.h"

int main(int argc, char** argv) {
  tessara::output::RegisterOutputJobs();
  return tessara::shell::engine_main(argc, argv);
}
