// One input of the owner's run that a stranger's job left: a file a
// service kept, a received job wrote or left in failed/, carrying the
// received mark.  The owner's run prints it as that job under its
// service's rules, while the owner's own inputs of the same run keep
// everything they may do.
#pragma once

#include <optional>
#include <string>

#include "engine/run/bang_commands.h"
#include "engine/shell/confine.h"

namespace tessara::job {

// While it lives, `input` is judged by its own mark (shell::
// ReceivedMarkOfInput): a marked one is the received job the mark names,
// confined by the table and the output gate as a received run is, with
// `own_output` (the print-to name the owner gave it) the owner's; afterwards
// the run is the owner's again.  Nothing for an unmarked input, or in a run
// that is a received job's already.
class received_input {
 public:
  received_input(const std::string& input, const std::string& own_output);
  received_input(const received_input&) = delete;
  received_input& operator=(const received_input&) = delete;
  bool received() const { return scope_.has_value(); }

 private:
  // Declared first so that it is restored last: the owner's settings come
  // back after the received job's scope has ended.
  std::optional<InputSettingsKept> settings_;
  std::optional<shell::ReceivedJobScope> scope_;
};

}  // namespace tessara::job
