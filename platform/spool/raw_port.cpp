#include "platform/spool/raw_port.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <charconv>
#include <chrono>
#include <thread>

namespace tessara::spool {

namespace {

// Writes to a file go out in pieces of this size: far fewer system calls
// than one per input block, with memory that does not grow with the job.
constexpr size_t kFileWriteSize = 256 * 1024;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The number after a prefix ("LPT2" -> 2), 0 when the rest is not a number.
int number_after(std::string_view s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return 0;
  auto rest = s.substr(prefix.size());
  int n = 0;
  auto res = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (res.ec != std::errc() || res.ptr != rest.data() + rest.size() || n < 1 || n > 255) return 0;
  return n;
}

speed_t speed_for(int baud) {
  switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
  }
}

// A printer's network port, "socket://host[:port]" (9100 when none is given):
// a TCP connection that takes the bytes as a device would.  Connecting gives
// up after the time-out so that a printer that is off cannot hang a job; the
// descriptor stays non-blocking so that writes can give up too.
int connect_socket_port(std::string_view uri, int timeout_ms, int& fd_out) {
  std::string_view rest = uri.substr(std::string_view("socket://").size());
  rest = rest.substr(0, rest.find_first_of("/?"));
  std::string host(rest), port = "9100";
  if (!host.empty() && host.front() == '[') {  // [v6 address]:port
    auto close = host.find(']');
    if (close == std::string::npos) return EINVAL;
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.empty() || port.empty()) return EINVAL;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return EHOSTUNREACH;
  int rc = ECONNREFUSED;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      rc = errno;
      continue;
    }
    int c = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (c != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (::poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
        c = 0;
      else rc = err ? err : ETIMEDOUT;
    } else if (c != 0) {
      rc = errno;
    }
    if (c == 0) {
      fd_out = fd;
      freeaddrinfo(found);
      return 0;
    }
    ::close(fd);
  }
  freeaddrinfo(found);
  return rc;
}

// A FIFO is opened without waiting on its reader: a reader that does not
// come within the time-out fails the output as a printer that takes nothing
// does.  The descriptor stays non-blocking, so that writes can give up too.
int open_fifo(const std::string& path, int timeout_ms, int& fd_out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      fd_out = fd;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != ENXIO) return errno;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string port_device_path(std::string_view name) {
  std::string u = upper(name);
  if (u.ends_with(":")) u.pop_back();
  if (u == "PRN") return "/dev/lp0";
  if (int n = number_after(u, "LPT")) return "/dev/lp" + std::to_string(n - 1);
  if (int n = number_after(u, "COM")) return "/dev/ttyS" + std::to_string(n - 1);
  if (int n = number_after(u, "USB")) return "/dev/usb/lp" + std::to_string(n - 1);
  return std::string(name);
}

std::string port_output_path(std::string_view name) {
  if (name == "/dev/stdout" || upper(name) == "STDOUT") return "/dev/stdout";
  if (name.starts_with("socket://")) return std::string(name);
  std::string path(name);
  if (files::is_special(path)) return path;
  return {};
}

std::string RawPort::failure_text(int rc) const {
  if (rc != ETIMEDOUT) return std::strerror(rc);
  return "the printer took no data for " + std::to_string(timeouts_.write_ms / 1000) + " seconds (" +
         std::strerror(rc) + ")";
}

int RawPort::open_stdout() {
  struct stat st{};
  if (::fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
      // Standard output is shared with whoever started us, its blocking
      // mode too.  A pipe, FIFO or terminal opened again is a description
      // of our own, which may refuse a write that would block: a reader
      // that stops reading then fails the job after the time-out.
      const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) {
        fd_ = fd;
        device_ = waits_ = true;
        return 0;
      }
    }
  }
  if (int rc = file_.open("/dev/stdout", files::collision::replace)) return rc;
  fd_ = file_.fd();
  device_ = file_.direct();
  const int flags = ::fcntl(fd_, F_GETFL);
  // Blocking and not to be opened again, each write waits for room first and
  // is no larger than a pipe takes at once; left non-blocking by them, a
  // refusal goes back to the caller as a busy port.
  small_writes_ = flags >= 0 && (flags & O_NONBLOCK) == 0;
  return 0;
}

int RawPort::open(const std::string& name, files::collision policy) {
  abandon();
  accepted_ = 0;
  handed_name_.clear();
  pending_.reserve(kFileWriteSize);
  if (name.empty()) return ENOENT;
  const std::string port = port_output_path(name);
  const std::string& path = port.empty() ? name : port;
  serial_ = socket_ = false;
  if (path == "/dev/stdout") return open_stdout();
  if (path.rfind("socket://", 0) == 0) {
    if (int rc = connect_socket_port(path, timeouts_.connect_ms, fd_)) return rc;
    device_ = socket_ = waits_ = true;
    return 0;
  }
  // A FIFO only when it is a port (port_output_path): for a received job
  // there is none, and the name is taken like a file's.
  struct stat st{};
  if (!port.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    if (int rc = open_fifo(path, timeouts_.write_ms, fd_)) return rc;
    device_ = waits_ = true;
    return 0;
  }
  // A file appears under its name only when it is complete; a device is
  // written as it is.
  if (int rc = file_.open(path, policy)) return rc;
  fd_ = file_.fd();
  device_ = file_.direct();
  serial_ = device_ && isatty(fd_) != 0;
  if (device_) {
    // Our own open device (a port, a FIFO reached by a link): a write that
    // would block waits here, for no longer than the time-out.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) waits_ = true;
  }
  return 0;
}

int RawPort::configure_serial(const SerialSettings& s) {
  if (fd_ < 0) return EBADF;
  if (!serial_) return 0;
  termios t{};
  if (tcgetattr(fd_, &t) != 0) return errno;
  if (!line_changed_) line_modes_ = t;
  cfmakeraw(&t);
  if (s.baud > 0) {
    speed_t sp = speed_for(s.baud);
    if (sp == B0) return EINVAL;
    cfsetispeed(&t, sp);
    cfsetospeed(&t, sp);
  }
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  switch (s.data_bits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }
  if (s.parity == 'E' || s.parity == 'e') t.c_cflag |= PARENB;
  if (s.parity == 'O' || s.parity == 'o') t.c_cflag |= PARENB | PARODD;
  if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
  if (s.rts_cts) t.c_cflag |= CRTSCTS;
  if (s.xon_xoff) t.c_iflag |= IXON | IXOFF;
  if (tcsetattr(fd_, TCSANOW, &t) != 0) return errno;
  line_changed_ = true;
  return 0;
}

void RawPort::restore_line() {
  if (!line_changed_) return;
  line_changed_ = false;
  tcsetattr(fd_, TCSANOW, &line_modes_);
}

int RawPort::write_from(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
  std::vector<uint8_t> block(kFileWriteSize);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int rc = write(std::span(block.data(), static_cast<size_t>(n)))) return rc;
  }
}

int RawPort::write(std::span<const uint8_t> data, size_t* taken) {
  size_t went = 0;
  const int rc = write_data(data, &went);
  accepted_ += went;
  if (taken) *taken = went;
  return rc;
}

int RawPort::write_data(std::span<const uint8_t> data, size_t* taken) {
  *taken = 0;
  if (fd_ < 0) return EBADF;
  if (device_) return write_through(data, taken);
  if (pending_.size() + data.size() <= kFileWriteSize) {
    pending_.insert(pending_.end(), data.begin(), data.end());
    *taken = data.size();
    return pending_.size() == kFileWriteSize ? drain() : 0;
  }
  if (int rc = drain()) return rc;
  if (data.size() >= kFileWriteSize) return write_through(data, taken);
  pending_.assign(data.begin(), data.end());
  *taken = data.size();
  return 0;
}

int RawPort::drain() {
  if (pending_.empty()) return 0;
  int rc = write_through(pending_);
  pending_.clear();
  return rc;
}

int RawPort::wait_writable(std::chrono::steady_clock::time_point since, bool refused_when_ready) {
  // A device whose driver cannot tell when it has room answers "ready"
  // at once: it is asked again after a short pause, not in a busy loop.
  if (refused_when_ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (;;) {
    const auto waited = std::chrono::steady_clock::now() - since;
    const auto left = std::chrono::milliseconds(timeouts_.write_ms) -
                      std::chrono::duration_cast<std::chrono::milliseconds>(waited);
    if (left.count() <= 0) {
      // A printer that takes nothing for the whole time-out is stalled.
      stalled_ = true;
      return ETIMEDOUT;
    }
    pollfd p{fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) return errno;
    // Ready, or an error or hang-up that the next write reports.
    if (r > 0) return 0;
  }
}

int RawPort::write_through(std::span<const uint8_t> data, size_t* taken) {
  size_t done = 0;
  // What went is told however the loop ends.
  struct tell {
    size_t* to;
    const size_t& done;
    ~tell() {
      if (to) *to = done;
    }
  } told{taken, done};
  // The time-out runs while nothing moves; every byte taken starts it again.
  auto progress = std::chrono::steady_clock::now();
  bool polled_ready = false;
  while (done < data.size()) {
    size_t want = data.size() - done;
    if (small_writes_) {
      want = std::min<size_t>(want, PIPE_BUF);
      if (int rc = wait_writable(progress, false)) return rc;
    }
    ssize_t n = ::write(fd_, data.data() + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((socket_ || waits_) && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (int rc = wait_writable(progress, polled_ready)) return rc;
        polled_ready = true;
        continue;
      }
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
    progress = std::chrono::steady_clock::now();
    polled_ready = false;
  }
  return 0;
}

int RawPort::flush() {
  if (fd_ < 0) return EBADF;
  if (int rc = drain()) return rc;
  if (serial_) return tcdrain(fd_) == 0 ? 0 : errno;
  if (device_) return 0;
  return fsync(fd_) == 0 ? 0 : errno;
}

int RawPort::wait_sent() {
  // The kernel keeps what the peer has not acknowledged; a printer that
  // stopped reading leaves it there. Time runs while nothing moves.
  int last = -1;
  auto progress = std::chrono::steady_clock::now();
  for (;;) {
    int queued = 0;
    if (ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued <= 0) return 0;
    auto now = std::chrono::steady_clock::now();
    if (queued != last) {
      last = queued;
      progress = now;
    } else if (now - progress >= std::chrono::milliseconds(timeouts_.write_ms)) {
      return ETIMEDOUT;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int RawPort::close(files::output_file* aside) {
  if (fd_ < 0) return 0;
  int rc = drain();
  // A line whose modes the job set sends what it holds at them first.
  if (rc == 0 && (socket_ || line_changed_) && !stalled_) rc = wait_sent();
  restore_line();
  if (!file_.is_open()) {
    if (::close(fd_) != 0 && rc == 0) rc = errno;
  } else if (rc != 0) {
    // What could not be written completely is not left as if it had been.
    file_.abandon();
  } else if (aside && !file_.direct()) {
    rc = file_.set_aside();
    if (rc == 0) *aside = std::move(file_);
  } else {
    rc = file_.commit();
  }
  pending_.clear();
  fd_ = -1;
  device_ = serial_ = socket_ = stalled_ = waits_ = small_writes_ = false;
  accepted_ = 0;
  return rc;
}

void RawPort::abandon() {
  if (fd_ < 0) return;
  restore_line();
  if (file_.is_open())
    file_.abandon();
  else
    ::close(fd_);
  pending_.clear();
  fd_ = -1;
  device_ = serial_ = socket_ = stalled_ = waits_ = small_writes_ = false;
}

}  // namespace tessara::spool
