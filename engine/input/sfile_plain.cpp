// Plain-file routines in the sources' calling style: ordinary files with the
// runtime's I/O result codes (2 not found, 3 path not found, 5 access
// denied, 100 read error, 101 write error, 103 not open).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/input/sfile.h"

namespace tessara::input {

namespace {

constexpr int io_file_not_found = 2;
constexpr int io_path_not_found = 3;
constexpr int io_access_denied = 5;
constexpr int io_read_error = 100;
constexpr int io_write_error = 101;
constexpr int io_not_open = 103;

bool blocked() {
  int r = IOResult();
  if (r != 0) PostIOResult(r);
  return r != 0;
}

int open_error(int err) {
  switch (err) {
    case ENOENT: return io_file_not_found;
    case ENOTDIR:
    case ENAMETOOLONG: return io_path_not_found;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return io_access_denied;
    default: return io_file_not_found;
  }
}

void open_as(file_record& f, int32_t record_size, int flags) {
  if (blocked()) return;
  if (f.fd >= 0) ::close(f.fd);
  f.record_size = record_size > 0 ? record_size : 1;
  do {
    f.fd = ::open(f.name.c_str(), flags | O_CLOEXEC, 0666);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) PostIOResult(open_error(errno));
}

}  // namespace

file_record::~file_record() {
  if (fd >= 0) ::close(fd);
}

void FileAssign(file_record& f, std::string_view name) { f.name = std::string(name); }

void FileReset(file_record& f, int32_t record_size) { open_as(f, record_size, O_RDONLY); }

void FileRewrite(file_record& f, int32_t record_size) { open_as(f, record_size, O_WRONLY | O_CREAT | O_TRUNC); }

// Moves count records between a buffer and the file; `step(done, left)`
// is one read or write. Answers false on an I/O error; `moved` gets the
// whole records moved.
template <class Step>
bool transfer(file_record& f, int32_t count, int32_t& moved, Step step) {
  moved = 0;
  if (blocked()) return true;
  if (f.fd < 0) {
    PostIOResult(io_not_open);
    return true;
  }
  size_t want = static_cast<size_t>(count > 0 ? count : 0) * static_cast<size_t>(f.record_size);
  size_t done = 0;
  bool ok = true;
  while (done < want) {
    ssize_t n = step(done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  moved = static_cast<int32_t>(done / static_cast<size_t>(f.record_size));
  return ok;
}

void FileBlockRead(file_record& f, void* buffer, int32_t count, int32_t& got) {
  auto* p = static_cast<uint8_t*>(buffer);
  if (!transfer(f, count, got, [&](size_t done, size_t left) { return ::read(f.fd, p + done, left); }))
    PostIOResult(io_read_error);
}

void FileBlockWrite(file_record& f, const void* buffer, int32_t count, int32_t& written) {
  // A short write is reported by the count; FileBlockWriteAll makes it an error.
  auto* p = static_cast<const uint8_t*>(buffer);
  transfer(f, count, written, [&](size_t done, size_t left) { return ::write(f.fd, p + done, left); });
}

void FileBlockWriteAll(file_record& f, const void* buffer, int32_t count) {
  int32_t written = 0;
  FileBlockWrite(f, buffer, count, written);
  if (!blocked() && written < count) PostIOResult(io_write_error);
}

int64_t FilePosition(file_record& f) {
  if (blocked()) return 0;
  off_t pos = f.fd >= 0 ? ::lseek(f.fd, 0, SEEK_CUR) : -1;
  if (pos < 0) {
    PostIOResult(io_not_open);
    return 0;
  }
  return pos / f.record_size;
}

int64_t FileSizeOf(file_record& f) {
  if (blocked()) return 0;
  struct stat st{};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
    PostIOResult(io_not_open);
    return 0;
  }
  return st.st_size / f.record_size;
}

void TextFileClose(file_record& f) {
  if (blocked()) return;
  if (f.fd < 0) {
    PostIOResult(io_not_open);
    return;
  }
  int rc = ::close(f.fd);
  f.fd = -1;
  if (rc != 0) PostIOResult(io_write_error);
}

}  // namespace tessara::input
