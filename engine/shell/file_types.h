// Making the engine the desktop's program for a file extension, the
// freedesktop way: a desktop entry for the engine, a MIME type for the
// extension (the one the shared MIME database knows, or one of our own) and
// that type's default application, all under $XDG_DATA_HOME.
#pragma once

#include <string>
#include <string_view>

namespace tessara::shell {

// Registers the extension (with or without its dot) for the engine program
// (empty: the running program).  False with the reason when a file cannot be
// written.
bool RegisterFileExtension(std::string_view extension, std::string* reason = nullptr,
                           const std::string& engine = {});

// A path as one argument of a desktop entry's Exec key: in double quotes,
// with `"`, "`", "$" and "\" escaped for the quoting and then every
// backslash, line end, tab and carriage return escaped for the string; "%"
// doubled.
std::string DesktopExecQuoted(const std::string& path);

// The profile's `exttoreg` extension registered once per process: logs the
// result (a failure once, at normal level) and sets exit code 10 on failure.
// True when there is nothing to register or it worked.
bool RegisterProfileExtension();

}  // namespace tessara::shell
