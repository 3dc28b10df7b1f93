// Names and opens output files under the profile's collision policy:
// "overwrite" replaces, "rename" moves the old file to a numbered name,
// anything else ("protect") writes under a free numbered name
// (report.pdf -> report0001.pdf, ...).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/shell/unique_fd.h"

namespace tessara::shell {

// name without extension + four-digit number + extension.
std::string NumberedFileName(const std::string& name, int number);

// False, with a log line, for an output name that the name lists cannot
// carry as given (a line end, or a double quote, which switches drop).
bool OutputNameWritable(std::string_view name);

// The file an output name opens: a name with a folder part is taken as
// given (a missing folder then fails the open, the output never lands
// elsewhere); only a bare name is looked up in `folder` and the data
// folders.  A received job's bare names are placed in its default output
// folder (ReceivedOutputFolder).  Its variables are expanded first, unless
// `expand` is false: a name already expanded, or one taken as text (a
// client's file name).
std::string LocateOutputName(const std::string& name, const std::string& folder, bool expand = true);

// The collision policy for an output name the engine made up because none
// was given: the profile's; a job from outside the machine never replaces a
// file under such a name (one job's output is not lost to the next's).
std::string MadeNamePolicy();

// The input of this run (the current one or any named for it) that writing
// to `path` would replace, compared as files (device and inode), not as
// names; empty when none.
std::string InputReplacedBy(const std::string& path);

// The name to write to (located in defaultoutputdir).  A numbered name is
// claimed for this process (made empty and exclusively, see
// files::claim_free_name) until its output is written.
// `expand` as for LocateOutputName.
std::string MakeUniqueFileName(std::string_view policy, const std::string& name, bool expand = true);

// While one lives, what "rename" moves aside to a numbered name (a file,
// or an output waiting for the run's mail) is noted, so that a list of the
// outputs a run made (its mail's) follows each to the name it has now.
// Nested ones share the notes, which go when the outermost ends.
class moved_aside_names {
 public:
  moved_aside_names();
  ~moved_aside_names();
  moved_aside_names(const moved_aside_names&) = delete;
  moved_aside_names& operator=(const moved_aside_names&) = delete;
  // Where a name listed now is followed from.
  std::size_t mark() const;
  // The name that what had `name` at `since` (a mark) has now: `name` as
  // given when nothing moved it.
  std::string name_now(const std::string& name, std::size_t since) const;
};

// An output file opened for writing.  fd is standard output (not owned) for
// the name "stdout".
struct OutputFile {
  UniqueFd fd;
  bool is_stdout = false;
  int raw() const { return is_stdout ? 1 : fd.get(); }
};

// Applies the policy (name located in the profile's outputdir) and creates
// the file; name becomes the name actually opened.  Numbered names are
// created exclusively, so engines naming at the same moment never share a
// file.  False when nothing could be created.
// `expand` as for LocateOutputName.
bool OpenOutputFile(std::string_view policy, OutputFile& file, std::string& name, bool expand = true);

// Where the searches for a free numbered name start, by name: the number
// each last found free.  A service hands them from one received job's
// process to the next, so its captures are not searched from 1 each time.
std::vector<std::pair<std::string, int>> NumberSearchStarts();
void SetNumberSearchStart(const std::string& name, int number);

}  // namespace tessara::shell
