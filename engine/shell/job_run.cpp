#include "engine/shell/job_run.h"

#include <chrono>
#include <thread>

#include "engine/shell/config.h"
#include "engine/shell/despool_rtns.h"
#include "engine/shell/event_log.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/services_file.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::shell {

bool ChainSpoolerJobs = false;

// RunJobs, RunJobFile, ProcessFile and the post steps live with the job
// engine (engine/job).

void RunWaitForFileMode() {
  // Polled at the service's interval (60 seconds when it names none); the
  // first look is at once.  Ends after the first run, or with the process.
  const int seconds = CurrentService.ListenInterval > 0 ? CurrentService.ListenInterval : 60;
  for (;;) {
    std::string found = ExpandFileList(FileNames);
    bool writing = false;
    for (const std::string& name : split_lines(found)) writing = writing || FileStillBeingWritten(name);
    if (writing) {
      // Its writer still has it open: taken once the writer is done.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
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
