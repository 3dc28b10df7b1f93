// Helpers of the output jobs (PDF, TIFF, fax): their option text and their
// viewer.  The jobs themselves are made from the table a job carries
// (engine/job/translators.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/job/translators.h"

namespace tessara::job {

class zt_job;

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

// Opens a finished output file in the desktop's program for it: the one
// road by which any output is viewed (?view, /POSTVIEW, a profile that views
// what it made).  Never for a received job (refused and said), nor when the
// run is quiet or has no display (said in the debug log, `kind` naming the
// output: "PDF viewer skipped: no display").
void OpenInViewer(const std::string& file, std::string_view kind);

}  // namespace tessara::job
