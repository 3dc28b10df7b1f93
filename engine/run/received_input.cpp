#include "engine/run/received_input.h"

#include "engine/run/bang_commands.h"
#include "engine/shell/job_params.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::job {

struct received_input::saved {
  shell::ProfileRecord profile = shell::CurrentProfile;
  shell::parameter_type parameters = shell::CommandParameters;
  shell::DefaultsRecord defaults = shell::ProgramDefaults;
  std::string attachments = shell::AttachmentsEx;
};

received_input::received_input(const std::string& input, const std::string& own_output) {
  if (shell::CommandParameters.from_outside) return;
  // Judged on the file the run reads under that name.
  const bool named_file = input != "-" && input.find("://") == std::string::npos;
  const std::optional<shell::received_job_marker> mark =
      shell::ReceivedMarkOfInput(named_file ? shell::InputFilePath(input) : input);
  if (!mark) return;
  shell::WriteLog("Printing " + shell::MakePrintable(input == "-" ? std::string("<STDIN>") : input) +
                  " as a job received by " + (mark->service.empty() ? std::string("a service") : shell::MakePrintable(mark->service)) +
                  ": it carries the received mark");
  saved_ = std::make_unique<saved>();
  bang_ = std::make_unique<BangSubjobAside>();
  scope_.emplace(mark, own_output);
}

received_input::~received_input() {
  if (!saved_) return;
  scope_.reset();
  bang_.reset();
  shell::CurrentProfile = std::move(saved_->profile);
  shell::CommandParameters = std::move(saved_->parameters);
  shell::ProgramDefaults = std::move(saved_->defaults);
  shell::AttachmentsEx = std::move(saved_->attachments);
}

}  // namespace tessara::job
