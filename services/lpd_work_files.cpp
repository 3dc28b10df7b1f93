// The LPD server's work files: unnamed until complete, made ahead.
#include "services/lpd_work_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "engine/shell/shared_log.h"
#include "engine/shell/temp_files.h"
#include "platform/files/output_file.h"

namespace tessara::services {

using shell::UniqueFd;

namespace {

// Two spares per folder cover a client sending one job after another: the
// job that took one makes it up again while the next job runs.
constexpr std::size_t kSparesPerFolder = 2;
// Queue folders with variables can name many folders: only a few keep spares.
constexpr std::size_t kFoldersWithSpares = 16;

// Cleared for good once the system shows it has no unnamed files, or
// cannot name one (no /proc): every file is then named from the start.
std::atomic<bool> g_unnamed{true};

std::mutex g_spares_lock;
std::map<std::string, std::vector<UniqueFd>> g_spares;

int make_unnamed(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system without.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) g_unnamed = false;
  return fd;
}

std::string random_name(const std::string& folder) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string name = folder + "ztlpdfile";
  for (int i = 0; i < 6; ++i) name += kChars[pick(gen)];
  return name;
}

}  // namespace

bool lpd_work_file::open(const std::string& folder, const std::string& spares) {
  discard();
  folder_ = folder;
  sum_ = {};
  committed_ = false;
  unnamed_ = false;
  if (g_unnamed) {
    {
      std::lock_guard lock(g_spares_lock);
      auto it = g_spares.find(spares);
      if (it != g_spares.end() && !it->second.empty()) {
        fd_ = std::move(it->second.back());
        it->second.pop_back();
      }
    }
    if (!fd_) fd_.reset(make_unnamed(folder));
    if (fd_) {
      unnamed_ = true;
      path_ = random_name(folder);
      return true;
    }
  }
  path_ = folder + "ztlpdfileXXXXXX";
  fd_.reset(::mkostemp(path_.data(), O_CLOEXEC));
  return static_cast<bool>(fd_);
}

bool lpd_work_file::commit() {
  if (!fd_) {
    errno = EBADF;
    return false;
  }
  auto fail = [this] {
    const int e = errno;
    discard();
    errno = e;
    return false;
  };
  if (unnamed_) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    // A name another file took meanwhile is never replaced: another name.
    int tries = 0;
    while (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno != EEXIST) {
        if (errno == ENOENT && ::access("/proc/self/fd", X_OK) != 0) g_unnamed = false;
        if (errno == EPERM || errno == EOPNOTSUPP) g_unnamed = false;
        // Another file system (the folder moved) or no /proc: the data is
        // copied into a file named from the start.
        std::string named = folder_ + "ztlpdfileXXXXXX";
        UniqueFd out(::mkostemp(named.data(), O_CLOEXEC));
        if (!out || ::lseek(fd_.get(), 0, SEEK_SET) != 0 || shell::copy_fd(fd_.get(), out.get()) != 0) {
          const int e = errno;
          if (out) ::unlink(named.c_str());
          errno = e;
          return fail();
        }
        fd_ = std::move(out);
        path_ = named;
        break;
      }
      if (++tries == 100) return fail();
      path_ = random_name(folder_);
    }
    unnamed_ = false;
  }
  // Named first, then synced: the sync puts the data and the file's link
  // count on disk together.
  int e = ::fsync(fd_.get()) == 0 ? 0 : errno;
  if (::close(fd_.release()) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(path_.c_str());
    errno = e;
    return false;
  }
  committed_ = true;
  return true;
}

bool lpd_work_file::write(std::string_view bytes) {
  if (!shell::write_all(fd_.get(), bytes)) return false;
  sum_.add(bytes);
  return true;
}

void lpd_work_file::discard() {
  if (!fd_) return;
  fd_.reset();
  if (!unnamed_ && !committed_ && !path_.empty()) ::unlink(path_.c_str());
}

void LpdPrepareWorkFiles(const std::string& folder) {
  while (g_unnamed) {
    {
      std::lock_guard lock(g_spares_lock);
      auto it = g_spares.find(folder);
      if (it != g_spares.end() && it->second.size() >= kSparesPerFolder) return;
    }
    UniqueFd fd(make_unnamed(folder));
    if (!fd) return;
    std::lock_guard lock(g_spares_lock);
    if (g_spares.size() >= kFoldersWithSpares && !g_spares.contains(folder)) g_spares.clear();
    auto& spares = g_spares[folder];
    if (spares.size() >= kSparesPerFolder) return;
    spares.push_back(std::move(fd));
  }
}

void LpdDropSpareWorkFiles() {
  std::lock_guard lock(g_spares_lock);
  g_spares.clear();
}

std::vector<std::pair<std::string, std::string>> JobFoldersIn(const std::vector<std::string>& bases, std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const std::string& base : bases) {
    std::error_code ec;
    std::vector<std::string> dirs;
    for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && e.is_directory(ec) && !e.is_symlink(ec)) dirs.push_back(name);
    }
    std::sort(dirs.begin(), dirs.end());
    for (std::string& name : dirs) found.emplace_back(base, std::move(name));
  }
  return found;
}

namespace {
constexpr std::string_view kOwnerMark = ".owner";
// A mark is made under this name and named a mark only once locked.
constexpr std::string_view kNewOwnerMark = ".new-owner";
// A live maker locks its new mark at once and names it right after: one
// still unlocked this long after it was made is a dead maker's whatever
// process has its number now.
constexpr long long kNewMarkSeconds = 10;

bool is_owner_mark(const std::string& name) {
  return name.starts_with(std::string(kOwnerMark) + std::string(shell::kTempMark));
}

// The marks this process holds, each open with its lock, by folder: the
// lock is what tells a live owner, as the kernel releases it however the
// process ends, where the process number in the name may be another's by
// then.
std::mutex g_marks_lock;
std::map<std::string, UniqueFd> g_marks;
}  // namespace

void MarkJobFolder(const std::string& folder) {
  const std::string mark = std::string(kOwnerMark) + files::process_mark(shell::kTempMark) + "XXXXXX";
  std::string made = folder + std::string(kNewOwnerMark) + mark.substr(kOwnerMark.size());
  UniqueFd fd(::mkostemp(made.data(), O_CLOEXEC));
  if (!fd) return;
  const std::string named = folder + std::string(kOwnerMark) + made.substr(folder.size() + kNewOwnerMark.size());
  // Waits for the lock: a start looking whether a mark being made is a
  // dead maker's holds it for an instant.
  int locked;
  while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0 || ::rename(made.c_str(), named.c_str()) != 0) {
    ::unlink(made.c_str());
    return;
  }
  std::lock_guard hold(g_marks_lock);
  g_marks[folder] = std::move(fd);
}

void UnmarkJobFolder(const std::string& folder) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (is_owner_mark(name) || name.starts_with(kNewOwnerMark)) ::unlink(e.path().c_str());
  }
  std::lock_guard hold(g_marks_lock);
  g_marks.erase(folder);
}

job_folder_owner JobFolderOwner(const std::string& folder, long long foreign_min_age_seconds) {
  job_folder_owner owner = job_folder_owner::none;
  std::string own_boot = files::process_mark("");
  own_boot = own_boot.substr(own_boot.find('.') == std::string::npos ? own_boot.size() : own_boot.find('.'));
  std::error_code ec;
  std::vector<std::filesystem::path> dead_makers;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    const bool being_made = name.starts_with(kNewOwnerMark);
    struct stat st{};
    if ((!is_owner_mark(name) && !being_made) || ::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    UniqueFd fd(::open(e.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const bool locked = fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (locked) return job_folder_owner::live;
    if (being_made) {
      // Unlocked: its maker was killed between making and naming it, or
      // is in the instant before its lock (its process lives, and the file
      // is that instant old).  A dead maker's says nothing of the folder.
      const bool dead = files::is_leftover(name, st, foreign_min_age_seconds) ||
                        std::time(nullptr) - st.st_mtime >= kNewMarkSeconds;
      if (!dead) return job_folder_owner::live;
      dead_makers.push_back(e.path());
      continue;
    }
    // Unlocked: its process is gone, whatever process has its number now.
    // A mark of another machine (whose lock is not seen here) or of an
    // older version (which held none) is judged as before.
    const bool this_boot = own_boot.size() > 2 && name.find(own_boot) != std::string::npos;
    if (owner != job_folder_owner::live)
      owner = this_boot || files::is_leftover(name, st, foreign_min_age_seconds) ? job_folder_owner::gone : job_folder_owner::live;
  }
  if (owner == job_folder_owner::live) return owner;
  // Swept, so that the folder is cleared as any other; the maker's job is
  // gone with it when nothing else holds the folder.
  for (const auto& path : dead_makers) ::unlink(path.c_str());
  return dead_makers.empty() ? owner : job_folder_owner::gone;
}

namespace {
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
}  // namespace

void sha256_sum::add(std::string_view bytes) {
  if (bytes.empty()) return;  // whose data may be no pointer at all
  auto data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  bits_ += static_cast<std::uint64_t>(n) * 8;
  // Whole blocks straight from the bytes; the rest through the block.
  if (used_ > 0) {
    const std::size_t take = std::min(n, 64 - used_);
    std::memcpy(block_ + used_, data, take);
    used_ += take, data += take, n -= take;
    if (used_ < 64) return;
    compress(block_);
    used_ = 0;
  }
  for (; n >= 64; data += 64, n -= 64) compress(data);
  std::memcpy(block_, data, n);
  used_ = n;
}

std::string sha256_sum::hex() const {
  sha256_sum end = *this;
  const std::uint64_t bits = bits_;
  unsigned char tail[72] = {0x80};
  const std::size_t pad = (used_ < 56 ? 56 : 120) - used_;
  for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<unsigned char>(bits >> (8 * (7 - i)));
  end.add(std::string_view(reinterpret_cast<const char*>(tail), pad + 8));
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint32_t v : end.h_)
    for (int i = 7; i >= 0; --i) out += digits[(v >> (4 * i)) & 15];
  return out;
}

void sha256_sum::compress(const unsigned char* block) {
  static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
      0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
      0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
      0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
      0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
      0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
      0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = static_cast<std::uint32_t>(block[4 * i]) << 24 | static_cast<std::uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<std::uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  const std::uint32_t add[8] = {a, b, c, d, e, f, g, h};
  for (int i = 0; i < 8; ++i) h_[i] += add[i];
}

std::string FdSha256(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return {};
  sha256_sum sum;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    sum.add(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return sum.hex();
}

std::string Sha256(std::string_view bytes) {
  sha256_sum sum;
  sum.add(bytes);
  return sum.hex();
}

std::string FileSha256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string sum = FdSha256(fd);
  ::close(fd);
  return sum;
}

int RemoveFolderFiles(const std::string& dir) {
  int removed = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (!e.is_directory(ec) || e.is_symlink(ec)) removed += ::unlink(e.path().c_str()) == 0;
  return removed;
}

}  // namespace tessara::services
