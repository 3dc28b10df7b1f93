#include "engine/job/held_bytes.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "engine/shell/config.h"
#include "engine/shell/temp_files.h"
#include "platform/files/output_file.h"

namespace tessara::job {

namespace {

// The file the held bytes of the run lie in, appended to while any are
// held and emptied when the last goes.  Translators of several jobs may
// run at once (a listener's), hence the lock.
struct held_file {
  std::mutex lock;
  int fd = -1;
  std::uint64_t size = 0;
  std::size_t live = 0;  // held bytes in the file

  bool open() {
    if (fd >= 0) return true;
    fd = OpenScratchFile("held");
    if (fd < 0) return false;
    size = 0;
    return true;
  }
};

held_file& file() {
  static held_file* f = new held_file;  // lives as long as the process
  return *f;
}

}  // namespace

int OpenScratchFile(const char* tag) {
  const std::string folder = shell::TempFolder.empty() ? std::string("/tmp") : shell::TempFolder;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a named one, removed at once (its
  // process mark lets a later start remove it should this run die in
  // between).
  std::string name = folder + "/tessara-" + tag + files::process_mark(shell::kTempMark) + "XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

bool WriteAllAt(int fd, const std::uint8_t* data, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, off_t(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= std::size_t(w);
    at += std::uint64_t(w);
  }
  return true;
}

bool ReadAllAt(int fd, std::uint8_t* data, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, data, n, off_t(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= std::size_t(r);
    at += std::uint64_t(r);
  }
  return true;
}

std::shared_ptr<const held_bytes> held_bytes::hold(std::span<const std::uint8_t> bytes) {
  auto h = std::make_shared<held_bytes>();
  h->size_ = bytes.size();
  if (bytes.size() >= kFileFrom) {
    // Raster rows and pictures of documents deflate well, and at level 1
    // quickly: the file stays a fraction of what the pages hold.
    uLongf packed_size = compressBound(uLong(bytes.size()));
    std::vector<std::uint8_t> packed(packed_size);
    if (compress2(packed.data(), &packed_size, bytes.data(), uLong(bytes.size()), 1) == Z_OK) {
      held_file& f = file();
      const std::lock_guard hold(f.lock);
      if (f.open() && WriteAllAt(f.fd, packed.data(), packed_size, f.size)) {
        h->offset_ = f.size;
        h->stored_ = packed_size;
        f.size += packed_size;
        ++f.live;
        return h;
      }
    }
    // Without the file the bytes stay in memory, as they always could.
  }
  h->memory_.assign(bytes.begin(), bytes.end());
  return h;
}

held_bytes::~held_bytes() {
  if (stored_ == 0) return;
  held_file& f = file();
  const std::lock_guard hold(f.lock);
  // The last held bytes gone, the file starts again from nothing.
  if (--f.live == 0 && f.fd >= 0 && ::ftruncate(f.fd, 0) == 0) f.size = 0;
}

bool held_bytes::read(std::vector<std::uint8_t>& out, std::string* error) const {
  out.clear();
  if (stored_ == 0) {
    out = memory_;
    return true;
  }
  std::vector<std::uint8_t> packed(stored_);
  bool ok;
  {
    held_file& f = file();
    const std::lock_guard hold(f.lock);
    ok = f.fd >= 0 && ReadAllAt(f.fd, packed.data(), packed.size(), offset_);
  }
  if (!ok) {
    if (error) *error = std::string("the held picture could not be read back: ") + std::strerror(errno);
    return false;
  }
  out.resize(size_);
  uLongf n = uLongf(size_);
  if (uncompress(out.data(), &n, packed.data(), uLong(packed.size())) != Z_OK || n != size_) {
    out.clear();
    if (error) *error = "the held picture did not read back whole";
    return false;
  }
  return true;
}

}  // namespace tessara::job
