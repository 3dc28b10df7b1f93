// PostScript sent to a job whose output is a kind of file of its own (a
// PDF, a TIFF): Ghostscript turns it into that file.  The data is gathered
// in a file of the run's own while it arrives; at the job's end Ghostscript
// writes the pages of the job's range, and its file is put in place as the
// job's output only when it succeeded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job/routes.h"
#include "engine/job/zt_job.h"
#include "engine/shell/config.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/spawn.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/spool/raw_port.h"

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
// reading: -1 when none can be made.  It is noted, so that a signal that
// ends the run removes it; remove_own_temp_file removes it.
int own_temp_file(std::string_view extension, std::string& name) {
  name = shell::CreateTempFile("distill", extension);
  if (name.empty()) return -1;
  shell::NoteTemporary(name);
  const int fd = ::open(name.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    ::unlink(name.c_str());
    shell::ForgetTemporary(name);
    name.clear();
  }
  return fd;
}

void remove_own_temp_file(const std::string& name) {
  if (name.empty()) return;
  ::unlink(name.c_str());
  shell::ForgetTemporary(name);
}

// The address space Ghostscript may take for a job's PostScript.  A
// hundred pages of text, or of page-sized colour pictures, into a PDF, and
// pictures into a 600 dpi colour TIFF, take less than a third of it; a file
// that allocates without end fails at it within seconds, with a VMerror,
// instead of taking the machine's memory until the time bound.
constexpr std::uint64_t kGhostscriptMemory = std::uint64_t(512) << 20;
constexpr int kGhostscriptMilliseconds = 120000;

// The numbers after a comment's key, up to `count` of them.
std::vector<double> comment_numbers(std::string_view line, std::size_t count) {
  std::vector<double> out;
  std::size_t at = 0;
  while (out.size() < count) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    double v = 0;
    const auto r = std::from_chars(line.data() + at, line.data() + line.size(), v);
    if (r.ec != std::errc()) break;
    out.push_back(v);
    at = static_cast<std::size_t>(r.ptr - line.data());
  }
  return out;
}

// The last "%%BoundingBox:" line of a document's trailer.
std::string_view trailer_box(std::string_view tail) {
  std::string_view found;
  for (std::size_t at = tail.find("%%BoundingBox:"); at != std::string_view::npos;
       at = tail.find("%%BoundingBox:", at + 1))
    if (at == 0 || tail[at - 1] == '\n' || tail[at - 1] == '\r') found = tail.substr(at + 14);
  return found.substr(0, found.find_first_of("\r\n"));
}

}  // namespace

std::string DeclaredPageRequest(std::string_view head, std::string_view tail) {
  if (!head.starts_with("%!")) return {};
  double width = 0, height = 0;
  bool media = false;
  // The header comments: from the first line to %%EndComments or the first
  // line that is no comment.
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    at = head.find_first_not_of("\r\n", end);
    if (at == std::string_view::npos) at = head.size();
    if (!line.starts_with("%") || line.starts_with("%%EndComments")) break;
    if (line.starts_with("%%DocumentMedia:") && !media) {
      // name width height weight colour type: the first medium.
      std::string_view rest = line.substr(16);
      rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
      rest.remove_prefix(std::min(rest.size(), rest.find_first_of(" \t")));
      if (const auto n = comment_numbers(rest, 2); n.size() == 2) {
        width = n[0], height = n[1];
        media = true;
      }
    } else if (line.starts_with("%%BoundingBox:") && !media) {
      std::string_view box = line.substr(14);
      if (box.find("(atend)") != std::string_view::npos) box = trailer_box(tail);
      if (const auto n = comment_numbers(box, 4); n.size() == 4) width = n[2], height = n[3];
    }
  }
  // A page within the one asked for a document without a size (Letter and
  // A4 alike) is left as it is; a larger one is asked for whole, so that
  // it is fitted onto the sheet instead of cut at its edges.
  if (!(width > 0 && height > 0 && width <= 14400 && height <= 14400) || (width <= 612 && height <= 842)) return {};
  char request[96];
  std::snprintf(request, sizeof request, "<< /PageSize [%.0f %.0f] >> setpagedevice", width, height);
  return request;
}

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
  remove_own_temp_file(postscript_file_);
  postscript_file_.clear();
}

namespace {

// The page the comments of the PostScript file `ps` declare, if larger
// than the one asked for documents without a size.
std::string declared_page_request(const std::string& ps) {
  const int fd = ::open(ps.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  constexpr std::size_t kPart = 65536;
  std::string head(kPart, '\0'), tail(kPart, '\0');
  const ssize_t got = ::pread(fd, head.data(), kPart, 0);
  head.resize(got > 0 ? std::size_t(got) : 0);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  const off_t from = size > off_t(kPart) ? size - off_t(kPart) : 0;
  const ssize_t last = size > 0 ? ::pread(fd, tail.data(), kPart, from) : 0;
  tail.resize(last > 0 ? std::size_t(last) : 0);
  ::close(fd);
  return DeclaredPageRequest(head, tail);
}

// Ghostscript turns the PostScript file `ps` into `device` output, the pages
// first to last only when first > 0: the open file it wrote, with the
// number of pages in it; -1 with the reason when it could not.  The
// device's page count after the file is the number of pages it wrote.
int turn_postscript_file(const std::string& ps, std::vector<std::string> device, int first, int last, int& pages,
                         std::string& why) {
  pages = 0;
  std::string turned;
  const int turned_fd = own_temp_file(".out", turned);
  if (turned_fd < 0) {
    why = "no file could be made in " + shell::TempFolder;
    return -1;
  }
  // Ghostscript reads "%" in an output name as a page-number format: the
  // run's own names hold none.
  std::vector<std::string> argv{"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE"};
  // A device's "-c" and what follows it is PostScript run before the
  // document, once the output is named (a page for documents that name
  // none).
  const auto code = std::find(device.begin(), device.end(), "-c");
  std::vector<std::string> prologue(std::make_move_iterator(code), std::make_move_iterator(device.end()));
  device.erase(code, device.end());
  for (std::string& option : device) argv.push_back(std::move(option));
  if (first > 0) {
    argv.push_back("-dFirstPage=" + std::to_string(first));
    argv.push_back("-dLastPage=" + std::to_string(last));
  }
  argv.push_back("-sOutputFile=" + turned);
  argv.insert(argv.end(), prologue.begin(), prologue.end());
  // A size the document's comments declare comes after the device's page;
  // a size the document sets itself comes later still.
  if (const std::string declared = declared_page_request(ps); !declared.empty())
    argv.insert(argv.end(), {"-c", declared});
  argv.insert(argv.end(), {"-f", ps, "-c", "currentpagedevice /PageCount get == flush"});
  // Ghostscript's own scratch files go in a folder of the run's, which
  // goes when the turn ends, however it ends.
  shell::child_bounds bounds{kGhostscriptMemory, shell::CreateTempFolder("gs")};
  shell::NoteTemporary(bounds.temp_folder);
  const shell::captured_run r = shell::RunCaptured(argv, kGhostscriptMilliseconds, bounds);
  remove_own_temp_file(turned);  // the open file stays ours alone
  if (!bounds.temp_folder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(bounds.temp_folder, ec);
    shell::ForgetTemporary(bounds.temp_folder);
  }
  int count = -1;
  if (r.ok) {
    const std::string said = last_words(r.output);
    const size_t at = said.find_first_not_of(" \t");
    if (at == std::string::npos || std::from_chars(said.data() + at, said.data() + said.size(), count).ec != std::errc{})
      count = -1;
  }
  if (count < 0) {
    ::close(turned_fd);
    const std::string said = failure_words(r.output);
    why = said.empty() ? std::string("Ghostscript failed") : said;
    if (r.output.find("VMerror") != std::string::npos)
      why = "the PostScript asked for more than the " + std::to_string(kGhostscriptMemory >> 20) +
            " MB of memory Ghostscript may take (" + why + ")";
    return -1;
  }
  pages = count;
  ::lseek(turned_fd, 0, SEEK_SET);
  return turned_fd;
}

}  // namespace

bool zt_job::finish_postscript() {
  // What was gathered is PostScript or a PDF, and is called so.
  char head[5] = {};
  const bool pdf = ::pread(postscript_fd_, head, sizeof head, 0) == sizeof head && std::string_view(head, 5) == "%PDF-";
  ::close(postscript_fd_);
  postscript_fd_ = -1;
  output_end_failed_ = false;
  auto failed = [&](const std::string& why) {
    const std::string reason = output_end_failed_ ? why
                                                  : std::string(pdf ? "PDF" : "PostScript") + " could not be turned into " +
                                                        GetDeviceName() + ": " + why;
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
  int pages = 0;
  std::string why;
  // A document longer than a job may be fails as a drawn one does: Ghostscript
  // is asked for one page past the most a job may have, to tell.
  const bool reaches_limit = LastPage >= PageLimit;
  const int last = reaches_limit ? PageLimit + 1 : LastPage;
  const int turned = turn_postscript_file(postscript_file_, PostScriptDevice(), FirstPage, last, pages, why);
  if (turned >= 0 && reaches_limit && FirstPage + pages - 1 > PageLimit) {
    ::close(turned);
    limit_passed_ = true;
    JobLog("Job stopped: more than " + std::to_string(PageLimit) + " pages");
    return failed("more than " + std::to_string(PageLimit) + " pages");
  }
  // No page of a range past page 1: the document's own length says where
  // it ended, for the reason the job gives.
  int document_pages = -1;
  if (turned >= 0 && pages == 0 && FirstPage > 1) {
    std::string unused;
    const int counted = turn_postscript_file(postscript_file_, {"-sDEVICE=nullpage"}, 0, 0, document_pages, unused);
    if (counted >= 0)
      ::close(counted);
    else
      document_pages = -1;
  }
  drop_postscript();
  if (turned < 0) return failed(why);
  JobDebugLog(*this, "Ghostscript wrote " + std::to_string(pages) + " page(s) of the PostScript");
  PageNumber = document_pages >= 0 ? std::min(FirstPage, document_pages + 1) : FirstPage + pages;
  // A file of no page of the range is no output: nothing is put in place.
  const bool placed = pages == 0 || PlaceTurnedPostScript(turned, why);
  ::close(turned);
  if (!placed) return failed(why);
  if (pages > 0) NoteCommitted(pages);
  return true;
}

bool zt_job::turn_raw_postscript_pdf() {
  spool::RawPort& port = RawOutput();
  if (port.is_device() || !shell::iends_with(port.file_name(), ".pdf") || port.drain() != 0) return true;
  // The output file is open for writing only: it is read through its
  // descriptor's name.
  const int reader = ::open(("/proc/self/fd/" + std::to_string(port.fd())).c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return true;
  // Judged as an input is, on all of its start that decides it.
  const input_identity input = IdentifyOpenFile(reader, port.file_name(), no_translators());
  if (input.form != input_form::postscript) {
    ::close(reader);
    return true;
  }
  // Ghostscript reads the PostScript from its own first byte to its last:
  // what its sender put before it (and an EPS's preview after it) stays
  // out.
  std::string ps, why;
  const int ps_fd = input.damage.empty() ? own_temp_file(".ps", ps) : -1;
  int rc = !input.damage.empty() ? EILSEQ : ps_fd < 0 ? ENOSPC : CopyInputContent(reader, ps_fd, input);
  ::close(reader);
  if (ps_fd >= 0) ::close(ps_fd);
  int pages = 0;
  const int turned = rc == 0 ? turn_postscript_file(ps, {"-sDEVICE=pdfwrite"}, 0, 0, pages, why) : -1;
  remove_own_temp_file(ps);
  if (!input.damage.empty())
    why = input.damage;
  else if (rc != 0)
    why = "the PostScript could not be read back: " + std::string(std::strerror(rc));
  if (turned >= 0) {
    // The PDF takes the place of the PostScript in the file being written.
    rc = ::ftruncate(port.fd(), 0) == 0 && ::lseek(port.fd(), 0, SEEK_SET) == 0 ? shell::copy_fd(turned, port.fd()) : errno;
    ::close(turned);
    if (rc == 0) {
      JobDebugLog(*this, "Converted the PostScript to PDF: " + port.file_name());
      return true;
    }
    why = std::strerror(rc);
  }
  const std::string reason = "PostScript could not be turned into " + port.file_name() + ": " + why;
  JobLog(reason);
  shell::set_failure_reason(reason);
  LastError = kErrorPortOpen;
  return false;
}

}  // namespace tessara::job
