// The engine program: everything happens in the shell's start-up.
#include <malloc.h>

#include "engine/languages/hpgl/hpgl.h"
#include "engine/languages/pclxl/pxl_feed.h"
#include "engine/job/emf_job.h"
#include "engine/output/fax/fax32_job.h"
#include "engine/output/tif_job.h"
#include "engine/markup/ztml.h"
#include "engine/output/pdf_job.h"
#include "engine/shell/startup.h"

int main(int argc, char** argv) {
  // The heap grows in steps of 16 MB of address space (pages are still
  // taken only when touched): documents of many large images otherwise grow
  // it a few kilobytes at a time, and on virtual machines each step is dear.
  mallopt(M_TOP_PAD, 16 << 20);
  tessara::output::RegisterOutputJobs();
  tessara::job::RegisterEmfJobs();
  tessara::job::RegisterTifJobs();
  tessara::fax::RegisterFaxJobs();
  tessara::markup::RegisterMarkup();
  tessara::pclxl::RegisterPclXl();
  tessara::hpgl::RegisterHpgl();
  // argv is this process's own: the process list stops showing passwords.
  return tessara::shell::engine_main(argc, argv, true);
}
