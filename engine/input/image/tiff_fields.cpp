/*
 * Reads the directory chain of a classic TIFF or BigTIFF file, held either as an in-memory span or
 * behind a file descriptor that is read one window at a time. The constructor reads the header and
 * sets the byte order, the format and the first directory offset, or marks the file damaged. Each
 * call to next() checks the current directory's bounds and repeats, loads its entry count and
 * reads ahead the following offset. find() then locates one tag in that directory and checks where
 * its values lie. number() and rational() decode those values.
 */
#include "engine/input/image/tiff_fields.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessara::image {

namespace {

// Directories per file: far beyond any real document, and a bound on the
// work a crafted chain can ask for.
constexpr std::size_t kMaxDirectories = 100000;

}  // namespace

// Bytes per value of each TIFF field type, for example 8 for type 5 (two 4-byte words); unknown
// types give 0, and find() rejects a 0 size.
unsigned TiffTypeSize(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return 0;
  }
}

tiff_directories::tiff_directories(std::span<const std::uint8_t> file) : d_(file), size_(file.size()) {
  read_header();
}

tiff_directories::tiff_directories(int fd, std::uint64_t size) : fd_(fd), size_(size) { read_header(); }

void tiff_directories::read_header() {
  damaged_ = true;
  // A classic header needs 8 bytes: byte order, magic number and a 4-byte first offset.
  if (size_ < 8) return;
  if (byte(0) == 'I' && byte(1) == 'I') little_ = true;
  else if (byte(0) == 'M' && byte(1) == 'M') little_ = false;
  else return;
  const auto magic = get(2, 2);
  if (magic == 42) {
    next_ = get(4, 4);
  } else if (magic == 43 && size_ >= 16 && get(4, 2) == 8 && get(6, 2) == 0) {
    big_ = true;
    next_ = get(8, 8);
  } else {
    return;
  }
  damaged_ = false;
}

std::uint8_t tiff_directories::byte(std::uint64_t at) const {
  if (fd_ < 0) return d_[at];
  // The subtraction is unsigned, so an `at` below window_at_ wraps to a huge value and this one
  // comparison catches both sides of the window.
  if (at - window_at_ >= window_bytes_) {
    // The piece of the file around `at`; the caller has checked `at`
    // against the size, so a short read means the file changed.
    window_at_ = at / window_.size() * window_.size();
    window_bytes_ = 0;
    const std::uint64_t want = std::min<std::uint64_t>(window_.size(), size_ - window_at_);
    while (window_bytes_ < want) {
      const ssize_t n = ::pread(fd_, window_.data() + window_bytes_, want - window_bytes_,
                                off_t(window_at_ + window_bytes_));
      // An interrupted read is retried; a return of 0 means end of file.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      window_bytes_ += std::uint64_t(n);
    }
    if (at - window_at_ >= window_bytes_) {
      unread_ = true;
      return 0;
    }
  }
  return window_[at - window_at_];
}

std::uint64_t tiff_directories::get(std::uint64_t at, unsigned bytes) const {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= std::uint64_t(byte(at + (little_ ? i : bytes - 1 - i))) << (8 * i);
  return v;
}

bool tiff_directories::next() {
  if (damaged()) return false;
  // A file must have a first directory; after it, 0 ends the chain.
  if (next_ == 0) {
    // A first offset of 0 means the file has no directory at all and is damaged; after at least
    // one directory, 0 just ends the chain.
    damaged_ = !started_;
    return false;
  }
  started_ = true;
  const std::uint64_t size = size_, ifd = next_;
  const unsigned count_bytes = big_ ? 8 : 2, entry_bytes = big_ ? 20 : 12, offset_bytes = big_ ? 8 : 4;
  // seen_ rejects a directory offset that comes up again, so a chain that loops back to an earlier
  // directory stops here.
  if (ifd > size || size - ifd < count_bytes || !seen_.insert(ifd).second || seen_.size() > kMaxDirectories) {
    damaged_ = true;
    return false;
  }
  const std::uint64_t count = get(ifd, count_bytes);
  // Dividing first avoids overflow. Classic example: ifd 8 in a 100-byte file leaves 90 bytes
  // after the count, so at most 7 entries; 7 entries use 84 bytes, which leaves 6, enough for the
  // 4-byte next offset.
  if (count > (size - ifd - count_bytes) / entry_bytes ||
      size - ifd - count_bytes - count * entry_bytes < offset_bytes) {
    damaged_ = true;
    return false;
  }
  entries_ = ifd + count_bytes;
  count_ = count;
  next_ = get(entries_ + count * entry_bytes, offset_bytes);
  return true;
}

std::optional<tiff_directories::field> tiff_directories::find(std::uint16_t tag) const {
  const unsigned entry_bytes = big_ ? 20 : 12, slot = big_ ? 8 : 4;
  std::optional<field> found;
  for (std::uint64_t i = 0; i < count_; ++i) {
    const std::uint64_t at = entries_ + i * entry_bytes;
    if (get(at, 2) != tag) continue;
    // A tag that appears twice yields nothing, so neither copy is used.
    if (found) return std::nullopt;  // twice: which one counts is not clear
    field f;
    f.type = std::uint16_t(get(at + 2, 2));
    f.count = get(at + 4, big_ ? 8 : 4);
    const unsigned size = TiffTypeSize(f.type);
    const std::uint64_t value_at = at + (big_ ? 12 : 8);
    // count > size_/size also keeps count*size from overflowing below.
    if (size == 0 || f.count > size_ / size) return std::nullopt;
    // Values that fit in the slot are stored inline. For example, 2 SHORTs (4 bytes) fit a classic
    // slot, while 3 SHORTs (6 bytes) do not, so the slot holds their offset instead.
    f.values = f.count * size <= slot ? value_at : get(value_at, slot);
    if (f.values > size_ || size_ - f.values < f.count * size) return std::nullopt;
    found = f;
  }
  return found;
}

std::optional<std::uint64_t> tiff_directories::number(const field& f, std::uint64_t i) const {
  if (i >= f.count) return std::nullopt;
  switch (f.type) {
    case 1: return get(f.values + i, 1);
    case 3: return get(f.values + i * 2, 2);
    case 4: return get(f.values + i * 4, 4);
    case 16: return get(f.values + i * 8, 8);
    default: return std::nullopt;
  }
}

std::optional<double> tiff_directories::rational(const field& f) const {
  // Only the first rational is read, and both words are taken as unsigned.
  if (f.type != 5 || f.count == 0) return std::nullopt;
  const std::uint64_t num = get(f.values, 4), den = get(f.values + 4, 4);
  if (den == 0) return std::nullopt;
  return double(num) / double(den);
}

}  // namespace tessara::image
