/*
 * Streams a file into one new job on a printer. The file is opened before RawJob::start, so a path
 * that cannot be read never creates a job. The file is read in 64 KiB blocks that go to the job as
 * they come, and the job is finished only after the whole file was read with no stream error.
 */
#include "platform/spool/submit.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace tessara::spool {

int submit_document(std::string_view printer, const std::string& path, std::string_view format,
                    std::string_view title, const JobAttributes& attributes, SpoolError* error) {
  if (error) *error = SpoolError{};
  // errno is cleared first, so an open that fails without setting it reports "cannot be read"
  // instead of a stale value.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    if (error) {
      error->code = kErrorWriteFault;
      error->text = spool_error_text(kErrorWriteFault) + " (" + path + ": " + (e ? std::strerror(e) : "cannot be read") + ")";
    }
    return 0;
  }
  auto job = RawJob::start(printer, title, attributes, error, format);
  if (!job) return 0;
  std::array<char, 64 * 1024> block;
  while (in) {
    in.read(block.data(), block.size());
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    if (!job->write(std::string_view(block.data(), static_cast<size_t>(n)), error)) return 0;  // cancelled
  }
  if (in.bad()) {
    if (error) {
      error->code = kErrorWriteFault;
      error->text = spool_error_text(kErrorWriteFault) + " (reading " + path + ")";
    }
    return 0;
  }
  // The id is read before finish, which answers only success or failure.
  int id = job->id();
  return job->finish(error) ? id : 0;
}

}  // namespace tessara::spool
