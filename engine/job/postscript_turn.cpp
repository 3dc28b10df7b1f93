// PostScript sent to a job whose output is a kind of file of its own (a
// PDF, a TIFF): Ghostscript turns it into that file.  The data is gathered
// in a file of the run's own while it arrives; at the job's end Ghostscript
// writes the pages of the job's range, and its file is put in place as the
// job's output only when it succeeded.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "engine/job/zt_job.h"
#include "engine/shell/config.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/spawn.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/variables.h"

namespace tessara::job {

namespace {

// The last line Ghostscript wrote that says something.
std::string last_words(const std::string& output) {
  std::string last;
  for (const std::string& line : shell::split_lines(output))
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  return last;
}

// Why Ghostscript failed: its first error line, else its last words.
std::string failure_words(const std::string& output) {
  for (const std::string& line : shell::split_lines(output))
    if (line.find("Error:") != std::string::npos) return line;
  return last_words(output);
}

// A file of the run's own in the temporary folder, open for writing and
// reading: -1 when none can be made.
int own_temp_file(std::string_view extension, std::string& name) {
  name = shell::CreateTempFile("distill", extension);
  if (name.empty()) return -1;
  const int fd = ::open(name.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    ::unlink(name.c_str());
    name.clear();
  }
  return fd;
}

}  // namespace

bool zt_job::PlaceTurnedPostScript(int, std::string& why) {
  why = "this output cannot take PostScript";
  return false;
}

bool zt_job::start_postscript() {
  drop_postscript();
  postscript_fd_ = own_temp_file(".ps", postscript_file_);
  if (postscript_fd_ >= 0) return true;
  const std::string why = "PostScript could not be gathered: no file could be made in " + shell::TempFolder;
  JobLog(why);
  LastError = kErrorPortOpen;
  NotePrinterError(LastError, why);
  return false;
}

void zt_job::drop_postscript() {
  if (postscript_fd_ >= 0) ::close(postscript_fd_);
  postscript_fd_ = -1;
  if (!postscript_file_.empty()) ::unlink(postscript_file_.c_str());
  postscript_file_.clear();
}

bool zt_job::finish_postscript() {
  ::close(postscript_fd_);
  postscript_fd_ = -1;
  auto failed = [&](const std::string& why) {
    const std::string reason = "PostScript could not be turned into " + GetDeviceName() + ": " + why;
    JobLog(reason);
    shell::set_failure_reason(reason);
    LastError = kErrorPortOpen;
    drop_postscript();
    return false;
  };
  // A range that holds no page asks Ghostscript for nothing.
  if (FirstPage > LastPage) {
    drop_postscript();
    return true;
  }
  std::string turned;
  const int turned_fd = own_temp_file(".out", turned);
  if (turned_fd < 0) return failed("no file could be made in " + shell::TempFolder);
  // Ghostscript reads "%" in an output name as a page-number format: the
  // run's own names hold none.  The device's page count after the file is
  // the number of pages it wrote (those of the range).
  std::vector<std::string> argv{"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE"};
  for (std::string& option : PostScriptDevice()) argv.push_back(std::move(option));
  argv.push_back("-dFirstPage=" + std::to_string(FirstPage));
  argv.push_back("-dLastPage=" + std::to_string(LastPage));
  argv.push_back("-sOutputFile=" + turned);
  argv.insert(argv.end(), {"-f", postscript_file_, "-c", "currentpagedevice /PageCount get == flush"});
  const shell::captured_run r = shell::RunCaptured(argv, 120000);
  drop_postscript();
  int pages = -1;
  if (r.ok) {
    const std::string count = last_words(r.output);
    const size_t at = count.find_first_not_of(" \t");
    if (at == std::string::npos || std::from_chars(count.data() + at, count.data() + count.size(), pages).ec != std::errc{})
      pages = -1;
  }
  if (pages < 0) {
    ::close(turned_fd);
    ::unlink(turned.c_str());
    const std::string said = failure_words(r.output);
    return failed(said.empty() ? std::string("Ghostscript failed") : said);
  }
  JobDebugLog(*this, "Ghostscript wrote " + std::to_string(pages) + " page(s) of the PostScript");
  PageNumber = FirstPage + pages;
  bool placed = true;
  std::string why;
  // A file of no page of the range is no output: nothing is put in place.
  if (pages > 0) {
    ::lseek(turned_fd, 0, SEEK_SET);
    placed = PlaceTurnedPostScript(turned_fd, why);
  }
  ::close(turned_fd);
  ::unlink(turned.c_str());
  if (!placed) return failed(why);
  if (pages > 0) NoteCommitted(pages);
  return true;
}

}  // namespace tessara::job
