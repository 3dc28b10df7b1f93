/*
 * Writes log lines into LogFile, which several processes and threads may append to at once, and
 * passes each line to an optional display hook. WriteLog cleans the text (passwords hidden,
 * control bytes shown as hex, length capped) and records it in a bounded once-list. It then takes
 * an open-file-description lock at the file's end, moves the file to ".old" past the logmax size,
 * and writes a first-use header and the line in one write. The shared LogState behind a mutex
 * holds the once-list, the header flag and the hook; TruncateLogFile and ResetLogState change the
 * same flag. Time prefixes come from format_date_time, using formats swapped in under their own
 * mutex.
 */
#include "engine/shell/shared_log.h"

#include "engine/shell/config.h"
#include "engine/shell/settings.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/files/confined_open.h"
#include "platform/files/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace tessara::shell {

std::string LogHeaderVersion = "Tessara version 3";
std::string LogHeaderNotice;

namespace {

// Past this many distinct messages new ones are no longer remembered, so a once-only message
// beyond the limit can repeat.
constexpr std::size_t kMaxRemembered = 1000;
constexpr auto kLockTimeout = std::chrono::milliseconds(5000);
// Locked from the file's end onward, this range covers where an O_APPEND write lands, so two
// appenders conflict, and both conflict with the whole-file lock TruncateLogFile takes.
constexpr off_t kLockLength = 0x7FFFFFFF;

struct LogState {
  std::mutex mutex;  // guards the remembered list, the header flag and the hook
  std::vector<std::string> remembered;  // first-seen order
  std::unordered_set<std::string> remembered_set;
  // Whether the current file already has this process's header; cleared by rotation and
  // ResetLogState, set by TruncateLogFile as asked.
  bool header_written = false;
  LogDisplayHook hook = nullptr;
};

// The static initializer runs once even when threads race, so the fork handlers are registered
// only once; the prepare handler takes the mutex and both the parent and the child handler release
// it.
LogState& state() {
  static LogState s;
  // A process that forks while another thread writes a line (a listener
  // starting a job's process) must not hand its child a held lock.
  static const bool fork_safe = [] {
    ::pthread_atfork([] { s.mutex.lock(); }, [] { s.mutex.unlock(); }, [] { s.mutex.unlock(); });
    return true;
  }();
  (void)fork_safe;
  return s;
}

// Compares ASCII letters only; used to spot "debug: " lines in any letter case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(text[i]);
    unsigned char b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// Undoes the one-line convention of stored text: "a|b" becomes "a\r\nb" for the file and "a\nb"
// for the hook.
std::string replace_bars(std::string_view text, std::string_view line_break) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '|')
      out += line_break;
    else
      out += c;
  }
  return out;
}

// The debug prefix adds the process id and the kernel thread id, so interleaved lines from several
// writers can be told apart.
std::string line_prefix(bool debug) {
  const ProgramInfo& info = program_info();
  std::string p = info.short_name;
  p += ' ';
  p += log_time_text(std::chrono::system_clock::now());
  p += "  ";
  if (debug) {
    p += ' ';
    p += std::to_string(static_cast<long>(getpid()));
    p += ' ';
    p += std::to_string(static_cast<long>(syscall(SYS_gettid)));
    p += "  ";
  }
  return p;
}

void pass_to_hook(LogDisplayHook hook, const std::string& text) {
  if (!hook) return;
  try {
    hook(text);
  } catch (...) {
    // The display never stops the writer.
  }
}

// Closes a descriptor on every way out.
struct FileCloser {
  // Negative means no descriptor; closing also drops any OFD lock taken through it.
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
  void reset(int other) {
    if (fd >= 0) ::close(fd);
    fd = other;
  }
};

// Takes the lock on the file's end (or, whole, on all of it), retrying while
// another writer holds it.  Returns 0, or the errno that made it give up.
int lock_end(int fd, bool whole = false) {
  auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = whole ? SEEK_SET : SEEK_END;
    fl.l_start = 0;
    fl.l_len = whole ? 0 : kLockLength;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    int err = errno;
    // An interrupted call retries at once, without a pause.
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EACCES) return err;
    if (std::chrono::steady_clock::now() >= deadline) return err;
    std::this_thread::sleep_for(pause);
    // The pause runs 200, 400, 800, 1600, 3200 and 6400 microseconds, then stays at 6400 until the
    // five-second deadline.
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
}

}  // namespace

std::string ShowControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    // Tabs stay as they are; other control sequences come out byte by byte as bracketed hex, and
    // ordinary characters are copied whole by character_length, so multi-byte characters are not
    // split.
    const std::size_t control = rest.front() == '\t' ? 0 : files::control_character_length(rest);
    if (control == 0) {
      const std::size_t length = files::character_length(rest);
      out.append(rest.substr(0, length));
      i += length;
      continue;
    }
    for (char byte : rest.substr(0, control)) out += "[" + ByteToHex(static_cast<std::uint8_t>(byte)) + "]";
    i += control;
  }
  return out;
}

bool write_all(int fd, std::string_view data) { return files::write_all(fd, data); }

int copy_fd(int from, int to) {
  // Reads 64 KiB at a time; returns 0 at end of input, or the errno of the failing read or write.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (!write_all(to, std::string_view(buf.data(), static_cast<size_t>(n)))) return errno;
  }
}

ProgramInfo& program_info() {
  static ProgramInfo info;
  return info;
}

namespace {
// Formats are copied out under this lock, so a concurrent set_date_time_formats is never read
// half-written.
std::mutex g_formats_mutex;
DateTimeFormats g_formats;
}  // namespace

DateTimeFormats date_time_formats() {
  std::lock_guard lock(g_formats_mutex);
  return g_formats;
}

void set_date_time_formats(const DateTimeFormats& formats) {
  std::lock_guard lock(g_formats_mutex);
  g_formats = formats;
}

// Reads letters in runs of the same letter, in any case. E.g. at 9:05:07.042, "hh:nn:ss.zzz" gives
// "09:05:07.042" and "h.mm" gives "9.05".
std::string format_date_time(std::string_view picture,
                             std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  std::time_t t = system_clock::to_time_t(when);
  std::tm tm {};
  localtime_r(&t, &tm);
  int ms = static_cast<int>(duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000);
  // Before the epoch the remainder is negative; adding 1000 brings it into 0..999.
  if (ms < 0) ms += 1000;

  auto two = [](int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
  };
  std::string out;
  bool after_hour = false;  // "mm" right after an hour means minutes
  std::size_t i = 0;
  while (i < picture.size()) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(picture[i])));
    std::size_t run = 1;
    while (i + run < picture.size() &&
           std::tolower(static_cast<unsigned char>(picture[i + run])) == c)
      ++run;
    switch (c) {
      case 'y':
        out += run <= 2 ? two((tm.tm_year + 1900) % 100) : std::to_string(tm.tm_year + 1900);
        break;
      case 'm':
        // "m" means minutes only when an hour came before it with just separators between, so
        // "hh:mm" gives minutes while "dd/mm" gives a month.
        if (after_hour)
          out += run >= 2 ? two(tm.tm_min) : std::to_string(tm.tm_min);
        else
          out += run >= 2 ? two(tm.tm_mon + 1) : std::to_string(tm.tm_mon + 1);
        after_hour = false;
        break;
      case 'd':
        out += run >= 2 ? two(tm.tm_mday) : std::to_string(tm.tm_mday);
        break;
      case 'h':
        out += run >= 2 ? two(tm.tm_hour) : std::to_string(tm.tm_hour);
        after_hour = true;
        i += run;
        // Skips the reset below so after_hour stays set for a following "m".
        continue;
      case 'n':
        out += run >= 2 ? two(tm.tm_min) : std::to_string(tm.tm_min);
        break;
      case 's':
        out += run >= 2 ? two(tm.tm_sec) : std::to_string(tm.tm_sec);
        break;
      case 'z':
        // Three or more z pad milliseconds to three digits, 42 becoming "042"; fewer give them
        // unpadded.
        if (run >= 3) {
          std::string s = std::to_string(ms);
          out += std::string(3 - s.size(), '0') + s;
        } else {
          out += std::to_string(ms);
        }
        break;
      default:
        // Separators and letters with no meaning here are copied verbatim.
        out.append(picture.substr(i, run));
        // Separators do not end the hour context ("hh:mm").
        i += run;
        continue;
    }
    if (c != 'm') after_hour = false;
    i += run;
  }
  return out;
}

std::string log_time_text(std::chrono::system_clock::time_point when) {
  const DateTimeFormats f = date_time_formats();
  return format_date_time(f.short_date, when) + " " + format_date_time(f.long_time, when);
}

void SetLogDisplayHook(LogDisplayHook hook) {
  std::lock_guard lock(state().mutex);
  state().hook = hook;
}

LogDisplayHook GetLogDisplayHook() {
  std::lock_guard lock(state().mutex);
  return state().hook;
}

// The next written line carries a fresh header, and every once-only message may be logged again.
void ResetLogState() {
  std::lock_guard lock(state().mutex);
  state().remembered.clear();
  state().remembered_set.clear();
  state().header_written = false;
}

bool TruncateLogFile(bool headerWritten, std::string* reason) {
  if (LogFile.empty()) return false;
  // No O_CREAT: a missing file fails with its reason, and O_NOFOLLOW refuses a symbolic link.
  int fd = ::open(LogFile.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (reason) *reason = std::strerror(errno);
    return false;
  }
  FileCloser closer{fd};
  // The whole file: every writer waits for it, so no line is cut in half.
  if (int err = lock_end(fd, true); err != 0) {
    if (reason) *reason = std::strerror(err);
    return false;
  }
  if (::ftruncate(fd, 0) != 0) {
    if (reason) *reason = std::strerror(errno);
    return false;
  }
  std::lock_guard lock(state().mutex);
  // Set only after the truncation worked; passing false makes the next line start the emptied file
  // with a header.
  state().header_written = headerWritten;
  return true;  // closing the descriptor drops the lock
}

namespace {
// Per thread; DebugLines saves the value it found and restores it, so nested guards unwind in
// order.
thread_local bool debug_lines = false;
}  // namespace

DebugLines::DebugLines() : outer_(debug_lines) { debug_lines = true; }
DebugLines::~DebugLines() { debug_lines = outer_; }
bool writing_debug_lines() { return debug_lines; }

void WriteLog(std::string_view text, bool once) {
  // No password reaches the log file or the console, and no character of a
  // name or a peer's text makes or forges a line or drives a terminal.
  std::string hidden = ShowControlCharacters(HidePasswords(text));
  // One line never floods the log, whatever text it carries.
  constexpr std::size_t kLongestLine = 8192;
  // E.g. 10000 cleaned bytes become the first 8192 followed by "... (1808 more bytes)".
  if (hidden.size() > kLongestLine)
    hidden = hidden.substr(0, kLongestLine) + "... (" + std::to_string(hidden.size() - kLongestLine) + " more bytes)";
  const std::string_view message = hidden;
  LogState& st = state();
  LogDisplayHook hook;
  {
    std::lock_guard lock(st.mutex);
    // The key is the cleaned, capped text, so two inputs that clean to the same text count as one.
    std::string key(message);
    bool seen = st.remembered_set.count(key) != 0;
    // Only a once call is dropped for a repeat; a normal call is written every time but still
    // remembered.
    if (seen && once) return;
    if (!seen && st.remembered.size() < kMaxRemembered) {
      st.remembered.push_back(key);
      st.remembered_set.insert(std::move(key));
    }
    hook = st.hook;
  }
  // An empty message is remembered but neither written nor passed on.
  if (message.empty()) return;

  const bool debug = ProgramDefaults.general.debug;
  if (ProgramDefaults.general.logging && !LogFile.empty()) {
    // Each line opens the file afresh, so a rotation or truncation by another process is seen at
    // once; the 0666 mode is still cut by the umask.
    int fd = ::open(LogFile.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      FileCloser closer{fd};
      if (int err = lock_end(fd); err != 0) {
        // When the lock cannot be had, the line goes only to the hook, after the error.
        if (hook) {
          pass_to_hook(hook, "Unable to lock log file, error: " + std::to_string(err));
          pass_to_hook(hook, replace_bars(message, "\n"));
        }
        return;
      }
      // A log at its size limit ("logmax") moves aside to one ".old" file
      // and a new one begins, so no run can fill the disk with its log.
      const std::int64_t limit = ProgramDefaults.general.logmax;
      struct stat now{};
      // E.g. with logmax 1000000, a 999990-byte file and a 20-byte message, 1000010 >= 1000000, so
      // the file moves aside before the write.
      if (limit > 0 && ::fstat(fd, &now) == 0 && now.st_size + static_cast<std::int64_t>(message.size()) >= limit) {
        struct stat named{};
        // Another process may have moved it already: only the file still
        // under the name moves.
        if (::stat(LogFile.c_str(), &named) == 0 && named.st_ino == now.st_ino && named.st_dev == now.st_dev)
          ::rename(LogFile.c_str(), (LogFile + ".old").c_str());
        // If this reopen fails, the line goes to the descriptor already held.
        int fresh = ::open(LogFile.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fresh >= 0) {
          closer.reset(fresh);
          fd = fresh;
          if (lock_end(fd) != 0) return;
          std::lock_guard lock(st.mutex);
          // The new file gets its own header.
          st.header_written = false;
        }
      }
      // One buffer, one write: the header (first time only) and the line.
      std::string prefix = line_prefix(debug);
      std::string buffer;
      bool write_header = false;
      {
        std::lock_guard lock(st.mutex);
        // The flag is claimed before writing, so two threads never both write the header.
        write_header = !st.header_written;
        st.header_written = true;
      }
      if (write_header) {
        const ProgramInfo& info = program_info();
        buffer += prefix + " " + ShowControlCharacters(LogHeaderVersion + ", build " + info.version_text) + "\r\n";
        buffer += prefix + " " + ShowControlCharacters(LogHeaderNotice) + "\r\n";
        if (debug) buffer += prefix + " " + "  Command line: " + ShowControlCharacters(info.command_line) + "\r\n";
      }
      // "debug: " lines reach the file only in debug mode; the header is written even when the
      // line itself is filtered out.
      if (debug || !starts_with_nocase(message, "debug: ")) {
        buffer += prefix + " " + replace_bars(message, "\r\n") + "\r\n";
      }
      if (!buffer.empty()) write_all(fd, buffer);  // errors are swallowed
      struct flock fl {};
      fl.l_type = F_UNLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 0;
      // Unlocks at once so waiting writers proceed; closing the descriptor would drop the lock
      // too.
      fcntl(fd, F_OFD_SETLK, &fl);
    }
  }
  // Also reached when logging is off, when the file cannot be opened, or when a debug line was
  // kept out of the file; breaks become "\n".
  pass_to_hook(hook, replace_bars(message, "\n"));
}

}  // namespace tessara::shell
