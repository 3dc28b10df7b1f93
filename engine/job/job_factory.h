// Jobs of the output units (PDF, TIFF, fax) are made through makers those
// units register at program start: the job engine chooses the job by the
// print-to name's scheme without depending on the units that build them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessara::job {

class zt_job;

// Makes a job from the option text after "SCHEME://"; null when it cannot.
using job_maker = std::unique_ptr<zt_job> (*)(std::string_view options);

// Registers (or replaces) the maker of a scheme; schemes compare without
// regard to case.
void RegisterJobMaker(std::string_view scheme, job_maker maker);
// The maker of a scheme, null when none is registered.
job_maker FindJobMaker(std::string_view scheme);

// The option text of a file output ("name?key=value?key=value"): the name,
// then each item's key in lower case and its value as given, both cut to
// 255 characters (the value ends at a second "=").
struct output_options {
  std::string file_name;
  std::vector<std::pair<std::string, std::string>> items;
  // Keys whose value held a further "=" and was cut there.
  std::vector<std::string> cut_at_equals;
};
output_options SplitOutputOptions(const std::string& text);
// Boolean items: "off" and "false" (any case) are off, anything else, the
// empty value included, is on.
bool OutputOptionOn(std::string_view value);

// Opens a finished output file in the desktop's program for it, unless the
// run is quiet or has no display (said in the job's debug log, `kind` naming
// the output: "PDF viewer skipped: no display").
void OpenInViewer(const zt_job& job, const std::string& file, std::string_view kind);

}  // namespace tessara::job
