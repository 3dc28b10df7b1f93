/*
 * Opens input sources by name (plain files, standard input, named pipes, URLs and scans) and reads
 * each through one record-based interface. Failures are posted as a per-thread pending code, which
 * IOResult returns and clears. While a code is pending, most calls return at once, so a caller
 * must read IOResult after each call that can fail. Assign classifies the name, Reset opens the
 * source, and BlockRead, ReadExact, Seek, FilePos and CopyRestTo work per kind; Close finishes it.
 * Plain files are read through a read-ahead buffer, which FilePos, Seek and CopyRestTo account
 * for.
 */
#include "engine/input/sfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>

#include "engine/input/inet_file.h"
#include "engine/input/sfile_internal.h"

namespace tessara::input {

namespace {

// 0 means no code is pending; each thread has its own code.
thread_local int pending_result = 0;

// Guards both hooks. Readers copy a hook under the lock and call the copy after releasing it, so
// the lock is not held while the hook runs.
std::mutex hook_mutex;
source_log_hook log_hook;
std::function<void()> printer_close_hook;

// True (and the code posted again) when an earlier code is still pending.
bool blocked() { return pending_result != 0; }

// The kinds BlockRead reads through a descriptor.
bool readable_fd_kind(sfile_kind k) { return k == sk_file || k == sk_stdin || k == sk_pipe; }

// Reads until count bytes or the end; for standard input and pipes a
// single read, so that data flows as it arrives. -1 on error.
ssize_t read_some(int fd, uint8_t* buf, size_t count, bool stream, size_t record_size) {
  // With stream set and record_size 4, reads of 6 bytes and then 2 bytes stop at 8, a whole number
  // of records. A file keeps reading until count is reached or a read returns 0 at the end.
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, buf + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    // A stream returns what has come, in whole records.
    if (stream && done % record_size == 0) break;
  }
  return static_cast<ssize_t>(done);
}

// Packs the date into the high 16 bits (years since 1980 in bits 9 to 15, month in 5 to 8, day in
// 0 to 4) and the time into the low bits (hour, minute, seconds/2). For example, 14:30:46 gives
// (14<<11)|(30<<5)|23 = 29655.
uint32_t dos_stamp(time_t t) {
  tm lt{};
  localtime_r(&t, &lt);
  if (lt.tm_year < 80) return (1 << 5 | 1) << 16;  // before 1980: 1 Jan 1980
  uint32_t date = static_cast<uint32_t>(((lt.tm_year - 80) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
  uint32_t time = static_cast<uint32_t>((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
  return date << 16 | time;
}

// mkfifo fails when the path already exists, so a second server of the same name is refused rather
// than sharing it. If the open fails, the FIFO is removed and `created` is reset, so the
// destructor does not unlink it again.
void open_pipe(sfile& f, int& fd, bool& created, std::string& path) {
  std::string pipe_name = f.name.empty() ? "Tessara_pipe" : f.name;
  path = PipePathForName(pipe_name);
  if (path.empty()) {
    source_log("Unable to create pipe " + pipe_name + ": not a valid pipe name");
    PostIOResult(io_cannot_open);
    return;
  }
  // One instance: a FIFO of that name that we did not make is someone
  // else's server.
  if (::mkfifo(path.c_str(), 0600) != 0) {
    source_log("Unable to create pipe " + path + ": " + std::strerror(errno));
    PostIOResult(io_cannot_open);
    return;
  }
  created = true;
  // Opening the read end waits for a client, as the server's connect wait does.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    source_log("Unable to connect pipe " + path + ": " + std::strerror(errno));
    ::unlink(path.c_str());
    created = false;
    PostIOResult(io_cannot_open);
  }
}

}  // namespace

// Helpers that work on sfile's read-ahead, URL and scan members for the public calls below.
struct sfile_access {
  static constexpr size_t kReadAhead = 256 * 1024;

  // Up to `want` bytes of a plain file through the read-ahead; -1 on error.
  static ssize_t read_file(sfile& f, uint8_t* buf, size_t want) {
    size_t done = 0;
    while (done < want) {
      size_t avail = f.ahead_len_ - f.ahead_pos_;
      if (avail > 0) {
        size_t n = std::min(avail, want - done);
        std::memcpy(buf + done, f.ahead_.get() + f.ahead_pos_, n);
        f.ahead_pos_ += n;
        done += n;
        continue;
      }
      if (want - done >= kReadAhead) {
        // Large requests go straight to the caller's buffer.
        ssize_t n = read_some(f.fd_, buf + done, want - done, false, 1);
        if (n < 0) return -1;
        done += static_cast<size_t>(n);
        break;
      }
      // The buffer is allocated on the first small read and left uninitialised, because read_some
      // fills it.
      if (!f.ahead_) f.ahead_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);
      ssize_t n = read_some(f.fd_, f.ahead_.get(), kReadAhead, false, 1);
      // On an error the buffer is emptied, so no stale bytes are handed out later.
      if (n < 0) {
        f.ahead_len_ = 0;
        f.ahead_pos_ = 0;
        return -1;
      }
      f.ahead_len_ = static_cast<size_t>(n);
      f.ahead_pos_ = 0;
      if (n == 0) break;
    }
    return static_cast<ssize_t>(done);
  }

  // inet_file posts its result as the pending code; IOResult takes it so the failure can be logged
  // with the password masked, and the code is posted again for the caller to read.
  static void open_url(sfile& f) {
    f.url_ = std::make_unique<inet_file>();
    f.url_->Assign(f.name.size() > 255 ? f.name.substr(0, 255) : f.name);
    f.url_->Reset(1);
    int code = IOResult();
    if (code != 0) {
      source_log("Unable to open URL " + loggable_name(f.name) + ": " + f.url_->error());
      f.url_.reset();
    }
    PostIOResult(code);
  }

  // An empty scan result posts io_no_scan. This covers both a scan that yields nothing and a build
  // with no scan reader installed.
  static void open_scan(sfile& f) {
    const scan_source_reader scan = installed_scan_source();
    if (!scan) source_log("Unable to scan: scanning is not available in this build");
    f.scanned_ = scan ? scan(f) : std::vector<uint8_t>();
    f.scanned_pos_ = 0;
    PostIOResult(f.scanned_.empty() ? io_no_scan : io_ok);
  }

  // A read of the URL record; a failure is logged once, with its reason.
  static int32_t read_url(sfile& f, uint8_t* buf, int32_t count) {
    int32_t got = 0;
    f.url_->BlockRead(buf, count, &got);
    int code = IOResult();
    if (code != 0) source_log("Unable to read URL " + loggable_name(f.name) + ": " + f.url_->error());
    PostIOResult(code);
    return got;
  }

  // The bytes the descriptor has already delivered that the caller has not yet received.
  static int64_t buffered(const sfile& f) { return static_cast<int64_t>(f.ahead_len_ - f.ahead_pos_); }
  static void drop(sfile& f) {
    f.ahead_len_ = 0;
    f.ahead_pos_ = 0;
  }
};

// Reading the code clears it, which unblocks the calls that check blocked().
int IOResult() {
  int r = pending_result;
  pending_result = 0;
  return r;
}

void PostIOResult(int code) { pending_result = code; }

void SetSourceLogHook(source_log_hook hook) {
  std::lock_guard lock(hook_mutex);
  log_hook = std::move(hook);
}

void SetPrinterSourceCloseHook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  printer_close_hook = std::move(hook);
}

namespace {
// Atomic, so the reader can be installed and read from different threads.
std::atomic<scan_source_reader> scan_reader{nullptr};
}  // namespace

void InstallScanSource(scan_source_reader reader) { scan_reader = reader; }
scan_source_reader installed_scan_source() { return scan_reader; }

void source_log(const std::string& line) {
  source_log_hook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = log_hook;
  }
  if (hook)
    hook(line);
  else
    std::cerr << line << '\n';
}

std::string loggable_name(std::string_view name) {
  auto sep = name.find("://");
  if (sep == std::string_view::npos) return std::string(name);
  auto rest_start = sep + 3;
  auto slash = name.find('/', rest_start);
  auto at = name.rfind('@', slash == std::string_view::npos ? name.npos : slash);
  if (at == std::string_view::npos || at < rest_start) return std::string(name);
  std::string_view userinfo = name.substr(rest_start, at - rest_start);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, rest_start + colon + 1)) + "********" + std::string(name.substr(at));
}

// The standard input descriptor is never closed here; a FIFO is removed only when open_pipe
// created it.
sfile::~sfile() {
  if (fd_ >= 0 && kind != sk_stdin) ::close(fd_);
  if (created_fifo_) ::unlink(fifo_path_.c_str());
}

// Any earlier sfile held by `f` is destroyed, which closes its descriptor.
void sfile::Assign(sfile_ptr& f, std::string_view name) {
  f.reset(new sfile);
  classify_name(name, f->kind, f->name);
  if (f->kind == sk_scan) {
    parse_scan_options(f->name, f->scan);
    f->image_extension = ".BMP";
  }
}

void sfile::Reset(sfile_ptr& f, int32_t record_size) {
  if (blocked()) return;
  if (!f) {
    PostIOResult(io_not_available);
    return;
  }
  // A record size below 1 becomes 1, so every later division by the record size is defined.
  f->record_size = record_size > 0 ? record_size : 1;
  switch (f->kind) {
    case sk_file:
      f->fd_ = ::open(f->name.c_str(), O_RDONLY | O_CLOEXEC);
      if (f->fd_ < 0) {
        PostIOResult(io_cannot_open);
        return;
      }
      // A folder opens but cannot be read as an input.
      if (struct stat st{}; ::fstat(f->fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(f->fd_);
        f->fd_ = -1;
        PostIOResult(io_cannot_open);
        return;
      }
      break;
    case sk_stdin:
      f->fd_ = STDIN_FILENO;
      break;
    case sk_pipe:
      // Pipes, URLs and scans post their own result, hence return rather than break.
      open_pipe(*f, f->fd_, f->created_fifo_, f->fifo_path_);
      return;
    case sk_url:
      sfile_access::open_url(*f);
      return;
    case sk_scan:
      sfile_access::open_scan(*f);
      return;
    default:
      PostIOResult(io_cannot_open);
      return;
  }
  PostIOResult(io_ok);
}

// `count` and `got` are in records for files, standard input and scans; a URL or a pipe gets
// `count` as it stands.
void sfile::BlockRead(sfile_ptr& f, void* buffer, int32_t count, int32_t& got) {
  got = 0;
  if (blocked()) return;
  if (f && count >= 0 && f->kind == sk_url && f->url_) {
    got = sfile_access::read_url(*f, static_cast<uint8_t*>(buffer), count);
    return;
  }
  if (f && count >= 0 && f->kind == sk_scan && !f->scanned_.empty()) {
    size_t rs = static_cast<size_t>(f->record_size);
    // Rounds down to whole records. With rs 4, count 10 and 30 bytes left, min(40, 30) is 30, so
    // 28 bytes are copied and got is 7.
    size_t n = std::min(static_cast<size_t>(count) * rs, f->scanned_.size() - f->scanned_pos_) / rs * rs;
    std::memcpy(buffer, f->scanned_.data() + f->scanned_pos_, n);
    f->scanned_pos_ += n;
    got = static_cast<int32_t>(n / rs);
    return;
  }
  if (!f || !readable_fd_kind(f->kind) || f->fd_ < 0 || count < 0) {
    PostIOResult(io_not_available);
    return;
  }
  auto* buf = static_cast<uint8_t*>(buffer);
  // A pipe gets a single read, so data is handed on as it arrives.
  if (f->kind == sk_pipe) {
    ssize_t n;
    do {
      n = ::read(f->fd_, buf, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      PostIOResult(io_cannot_open);
    } else if (n == 0) {
      // A read of 0 bytes means the client closed its end.
      PostIOResult(io_broken_pipe);  // the client closed its end
    } else {
      got = static_cast<int32_t>(n);
    }
    return;
  }
  size_t rs = static_cast<size_t>(f->record_size);
  if (f->kind == sk_file) {
    ssize_t n = sfile_access::read_file(*f, buf, static_cast<size_t>(count) * rs);
    if (n < 0) {
      PostIOResult(io_cannot_open);
      return;
    }
    // Whole records only: a partial record at the end is not counted.
    got = static_cast<int32_t>(static_cast<size_t>(n) / rs);
    return;
  }
  // Standard input reads in stream mode and returns once whole records have arrived.
  ssize_t n = read_some(f->fd_, buf, static_cast<size_t>(count) * rs, f->kind == sk_stdin, rs);
  if (n < 0) {
    PostIOResult(io_cannot_open);
    return;
  }
  got = static_cast<int32_t>(static_cast<size_t>(n) / rs);
}

void sfile::ReadExact(sfile_ptr& f, void* buffer, int32_t count) {
  int32_t got = 0;
  BlockRead(f, buffer, count, got);
  // If BlockRead already posted a code, that code is kept instead of io_not_available.
  if (!blocked() && got < count) PostIOResult(io_not_available);
}

int64_t sfile::FilePos(sfile_ptr& f) {
  if (blocked()) return 0;
  if (f && f->kind == sk_url && f->url_) return f->url_->FilePos();
  if (f && f->kind == sk_scan && !f->scanned_.empty()) return static_cast<int64_t>(f->scanned_pos_);
  if (!f || f->kind != sk_file || f->fd_ < 0) {
    PostIOResult(io_not_available);
    return 0;
  }
  off_t pos = ::lseek(f->fd_, 0, SEEK_CUR);
  if (pos < 0) {
    PostIOResult(io_not_available);
    return 0;
  }
  // lseek reports where the read-ahead ended. For example, after a 262144-byte fill with 100 bytes
  // handed out, it returns 262144 - 262044 = 100.
  return pos - sfile_access::buffered(*f);
}

void sfile::Seek(sfile_ptr& f, int64_t position) {
  if (blocked()) return;
  if (f && f->kind == sk_url && f->url_) {
    f->url_->Seek(position);
    return;
  }
  if (f && f->kind == sk_scan && !f->scanned_.empty()) {
    if (position < 0 || static_cast<uint64_t>(position) > f->scanned_.size())
      PostIOResult(io_not_available);
    else
      f->scanned_pos_ = static_cast<size_t>(position);
    return;
  }
  if (!f || f->kind != sk_file || f->fd_ < 0 || position < 0 || ::lseek(f->fd_, position, SEEK_SET) < 0) {
    PostIOResult(io_not_available);
    return;
  }
  // The buffered bytes belong to the old position and must not be handed out after the seek.
  sfile_access::drop(*f);
}

int64_t sfile::FileSize(sfile_ptr& f) {
  if (blocked()) return 0;
  // The URL's size is the length its info reports.
  if (f && f->kind == sk_url && f->url_) return f->url_->info().content_length;
  if (f && f->kind == sk_scan && !f->scanned_.empty()) return static_cast<int64_t>(f->scanned_.size());
  struct stat st{};
  if (!f || f->kind != sk_file || f->fd_ < 0 || ::fstat(f->fd_, &st) != 0) {
    PostIOResult(io_not_available);
    return 0;
  }
  return st.st_size;
}

void sfile::GetFileDate(sfile_ptr& f, uint32_t& stamp) {
  if (blocked()) return;
  struct stat st{};
  if (f && f->kind == sk_file && f->fd_ >= 0 && ::fstat(f->fd_, &st) == 0) {
    stamp = dos_stamp(st.st_mtime);
    return;
  }
  if (f && f->kind == sk_scan) {
    stamp = dos_stamp(std::time(nullptr));
    return;
  }
  if (f && f->kind == sk_url && f->url_) {
    // The server's time (universal); the present when it gave none.
    stamp = dos_stamp(static_cast<time_t>(f->url_->info().last_modified));
    return;
  }
  PostIOResult(io_not_available);
}

// Copies the file from its current logical position to out_fd. Buffered bytes go first, then the
// kernel copies the rest, up to 1 GiB per call, until a call returns 0. It returns the bytes
// written, or -1 with io_cannot_open posted.
int64_t sfile::CopyRestTo(sfile_ptr& f, int out_fd) {
  if (blocked()) return 0;
  if (!f || f->kind != sk_file || f->fd_ < 0 || out_fd < 0) {
    PostIOResult(io_not_available);
    return 0;
  }
  auto write_all = [&](const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(out_fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  int64_t total = 0;
  // What the read-ahead holds goes first.
  size_t held = f->ahead_len_ - f->ahead_pos_;
  if (held > 0) {
    if (!write_all(f->ahead_.get() + f->ahead_pos_, held)) {
      PostIOResult(io_cannot_open);
      return -1;
    }
    total += static_cast<int64_t>(held);
    sfile_access::drop(*f);
  }
  bool kernel_copy = true;
  std::vector<uint8_t> buf;
  for (;;) {
    ssize_t n;
    if (kernel_copy) {
      // Null offsets make copy_file_range use and advance both descriptors' own file offsets.
      n = ::copy_file_range(f->fd_, nullptr, out_fd, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;  // files the kernel cannot copy between: through a buffer
        continue;
      }
    } else {
      buf.resize(sfile_access::kReadAhead);
      n = read_some(f->fd_, buf.data(), buf.size(), false, 1);
      // A failed write makes this step fail, as a failed read does.
      if (n > 0 && !write_all(buf.data(), static_cast<size_t>(n))) n = -1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      PostIOResult(io_cannot_open);
      return -1;
    }
    if (n == 0) return total;
    total += n;
  }
}

void sfile::Close(sfile_ptr& f) {
  if (blocked()) return;
  if (!f) {
    PostIOResult(io_not_available);
    return;
  }
  switch (f->kind) {
    case sk_stdin:
      // Standard input is used up; later reads see its end. The descriptor
      // stays taken so that no file opened later becomes "standard input".
      if (f->fd_ >= 0) {
        // dup2 puts /dev/null on descriptor 0, so it is never free for a later open to take.
        int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_fd >= 0) {
          ::dup2(null_fd, STDIN_FILENO);
          ::close(null_fd);
        }
        f->fd_ = -1;
      }
      break;
    case sk_wprn: {
      std::function<void()> hook;
      {
        std::lock_guard lock(hook_mutex);
        hook = printer_close_hook;
      }
      if (hook) hook();
      break;
    }
    case sk_pdf:
    case sk_fax32:
    case sk_emf:
    case sk_tif:
    case sk_print:
      // Without an attached_job_end, or when it returns 0, io_not_available is posted.
      if (!f->attached_job_end || f->attached_job_end() == 0) PostIOResult(io_not_available);
      break;
    default:
      break;
  }
  f.reset();  // closes the descriptor and removes a FIFO we made
}

// Opens `name` with a record size of 1 and hands each block to `each` until the end, a read error,
// or `each` returns false. `why` is set for open and read failures.
bool ReadSourceBlocks(const std::string& name, size_t block, const std::function<bool(std::string_view)>& each,
                      std::string& why) {
  sfile_ptr f;
  sfile::Assign(f, name);
  sfile::Reset(f, 1);
  // IOResult clears the code, so the Close that follows is not blocked.
  if (int io = IOResult(); io != 0) {
    sfile::Close(f);
    // Clears any code Close posted, so later calls on this thread are not blocked.
    IOResult();
    why = "cannot be opened (" + std::to_string(io) + ")";
    return false;
  }
  std::vector<char> buffer(std::max<size_t>(block, 1));
  bool ok = true;
  for (;;) {
    int32_t got = 0;
    sfile::BlockRead(f, buffer.data(), int32_t(buffer.size()), got);
    if (int io = IOResult(); io != 0) {
      why = "cannot be read (" + std::to_string(io) + ")";
      ok = false;
      break;
    }
    // A read that posts no code and gets 0 bytes is the end of the input.
    if (got <= 0) break;
    if (!each(std::string_view(buffer.data(), size_t(got)))) {
      ok = false;
      break;
    }
  }
  sfile::Close(f);
  IOResult();
  return ok;
}

}  // namespace tessara::input
