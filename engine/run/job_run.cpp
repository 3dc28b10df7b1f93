#include "engine/run/job_run.h"


#include "engine/shell/config.h"
#include "engine/shell/event_log.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/services_file.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/variables.h"

namespace tessara::shell {

bool ChainSpoolerJobs = false;

// RunJobs, RunJobFile and ProcessFile: job_loop.cpp and process_file.cpp;
// the post steps: post_steps.cpp; the modes: modes.cpp.

}  // namespace tessara::shell
