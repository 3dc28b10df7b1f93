// The engine program: everything happens in the shell's start-up.
#include "engine/input/pclxl/pxl_feed.h"
#include "engine/job/emf_job.h"
#include "engine/markup/ztml.h"
#include "engine/output/pdf_job.h"
#include "engine/shell/startup.h"

int main(int argc, char** argv) {
  tessara::output::RegisterOutputJobs();
  tessara::job::RegisterEmfJobs();
  tessara::markup::RegisterMarkup();
  tessara::pclxl::RegisterPclXl();
  // argv is this process's own: the process list stops showing passwords.
  return tessara::shell::engine_main(argc, argv, true);
}
