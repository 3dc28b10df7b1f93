// Replacing a whole file so that no reader ever sees half of it and a failed
// write leaves the old file as it was.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tessara::shell {

// Writes the text to a private file beside `path`, syncs it, gives it `mode`
// and renames it over `path`, then syncs the folder.  On failure the old
// file stays, the private file is removed, and `reason` (when given) says
// what failed ("<path>: <system error>").
bool ReplaceFileText(const std::string& path, std::string_view text, mode_t mode = 0600,
                     std::string* reason = nullptr);

}  // namespace tessara::shell
