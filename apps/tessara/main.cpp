// The engine program: everything happens in the shell's start-up.
#include "engine/job/emf_job.h"
#include "engine/job/tif_job.h"
#include "engine/markup/ztml.h"
#include "engine/output/pdf_job.h"
#include "engine/shell/startup.h"

int main(int argc, char** argv) {
  tessara::output::RegisterOutputJobs();
  tessara::job::RegisterEmfJobs();
  tessara::job::RegisterTifJobs();
  tessara::markup::RegisterMarkup();
  // argv is this process's own: the process list stops showing passwords.
  return tessara::shell::engine_main(argc, argv, true);
}
