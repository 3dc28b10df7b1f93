// Shared between the source files of the input sources.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/input/sfile.h"

namespace tessara::input {

// Kind and name of a source name, as sfile.Assign sets them.
void classify_name(std::string_view name, sfile_kind& kind, std::string& stripped);
// Fills the scan options from "source?key=value?...".
void parse_scan_options(std::string_view spec, scan_param_type& params);
// Writes a line through the installed log hook (standard error without one).
void source_log(const std::string& line);
// The name with any "user:password@" of a URL masked, for log lines.
std::string loggable_name(std::string_view name);

// The reader of scan sources that InstallScanSource set; null when none.
scan_source_reader installed_scan_source();

}  // namespace tessara::input
