/*
 * Checks whether one input carries the received mark; if it does, logs that, keeps the owner's
 * settings aside and opens the confined scope for the job the mark names.
 */
#include "engine/run/received_input.h"

#include "engine/shell/job_params.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::job {

received_input::received_input(const std::string& input, const std::string& own_output) {
  if (shell::CommandParameters.from_outside) return;
  // Judged on the file the run reads under that name.
  const bool named_file = input != "-" && input.find("://") == std::string::npos;
  // A plain name is judged on its resolved file path, while "-" (standard input) and names
  // containing "://" are passed as written.
  const std::optional<shell::received_job_marker> mark =
      shell::ReceivedMarkOfInput(named_file ? shell::InputFilePath(input) : input);
  if (!mark) return;
  shell::WriteLog("Printing " + shell::MakePrintable(input == "-" ? std::string("<STDIN>") : input) +
                  " as a job received by " + (mark->service.empty() ? std::string("a service") : shell::MakePrintable(mark->service)) +
                  ": it carries the received mark");
  settings_.emplace();
  scope_.emplace(mark, own_output);
}

}  // namespace tessara::job
