// Shared between the command-line passes and the per-letter switch groups.
#pragma once

#include <string>
#include <string_view>

#include "engine/shell/command_line.h"

namespace tessara::shell {

// One switch argument taken apart.
struct SwitchParts {
  std::string raw;   // as typed
  std::string word;  // everything after the prefix, upper case
  char letter = 0;   // first character of word
  std::string tail;  // after the letter: double quotes removed, blanks trimmed, case as typed
  // The tail after its first "=", case as typed; empty without one.
  std::string value() const;
};

SwitchParts split_switch(std::string_view arg);

enum class SwitchOutcome { accepted, took_next, bad };

// Pass 5 for one switch; `next` is the following argument, if any.
SwitchOutcome apply_switch(const SwitchParts& s, const CommandArgument* next);

bool starts_with(std::string_view text, std::string_view prefix);
// Appends one line to a list held as lines.
void append_line(std::string& list, std::string_view line);

}  // namespace tessara::shell
