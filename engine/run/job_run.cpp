#include "engine/run/job_run.h"

#include <chrono>
#include <thread>

#include "engine/shell/config.h"
#include "engine/shell/event_log.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/services_file.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/variables.h"

namespace tessara::shell {

bool ChainSpoolerJobs = false;

namespace {

bool not_available(const std::string& what, int code) {
  std::string text = what + " is not available in this build";
  WriteLog(text);
  set_exit_code(code);
  LogJobResult(text, false);
  return false;
}

}  // namespace

// RunJobs, RunJobFile and ProcessFile live with the job engine (engine/job).
bool RunPostSteps() { return not_available("The MERGE= and CONVERT= post steps", exit_print_failed); }
bool MergeFaxFiles() { return not_available("Merging fax inputs", exit_fax_failed); }

}  // namespace tessara::shell
