#include "engine/shell/job_run.h"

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

void RunWaitForFileMode() {
  // Polled at the service's interval (60 seconds when it names none); the
  // first look is at once.  Ends after the first run, or with the process.
  const int seconds = CurrentService.ListenInterval > 0 ? CurrentService.ListenInterval : 60;
  for (;;) {
    std::string found = ExpandFileList(FileNames);
    if (!found.empty()) {
      FileNamesEx = found;
      MakePdfPrintToNames();
      bool ok = RunJobs();
      // A failed run keeps the exit code that names its failure, and its
      // console does not end with "Done".
      if (ok) set_exit_code(exit_done);
      if (current_exit_code() == exit_done) WriteLog("Done - WaitFor");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
}

}  // namespace tessara::shell
