// The engine's built-in switch list, as `-?` and `-help` show it.
#pragma once

#include <span>
#include <string_view>

namespace tessara::shell {

// The 138 lines of the help: title, rule, then one line per switch form.
std::span<const std::string_view> command_line_help_lines();

}  // namespace tessara::shell
