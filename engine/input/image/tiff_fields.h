// The directories of a TIFF file (classic or BigTIFF) read where they lie,
// without libtiff: for callers that only need a few fields of each page
// and where the page's data are.  Every offset and count is checked against
// the file before it is used.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>

namespace tessara::image {

// Bytes per value of a TIFF field type (13 and 18: directory offsets); 0 for
// a type whose size is not known.
unsigned TiffTypeSize(std::uint16_t type);

class tiff_directories {
 public:
  // One field of the current directory: its type and where its `count`
  // values lie in the file.
  struct field {
    std::uint16_t type = 0;
    std::uint64_t count = 0, values = 0;
  };

  explicit tiff_directories(std::span<const std::uint8_t> file);
  // The same over an open file of `size` bytes, read in small pieces where
  // the directories are.
  tiff_directories(int fd, std::uint64_t size);

  // Moves to the next directory of the chain (the first on the first call).
  // False at the chain's end, or when a directory does not lie in the file
  // or the chain loops (then `damaged()`).
  bool next();
  bool damaged() const { return damaged_ || unread_; }

  // The field `tag` of the current directory, when it is there once and its
  // values lie in the file.
  std::optional<field> find(std::uint16_t tag) const;
  // Value `i` of a field of whole numbers (BYTE, SHORT, LONG, LONG8).
  std::optional<std::uint64_t> number(const field& f, std::uint64_t i = 0) const;
  // The first value of a RATIONAL field; none for a zero denominator.
  std::optional<double> rational(const field& f) const;

 private:
  void read_header();
  std::uint64_t get(std::uint64_t at, unsigned bytes) const;
  std::uint8_t byte(std::uint64_t at) const;

  std::span<const std::uint8_t> d_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  mutable std::array<std::uint8_t, 4096> window_{};  // the file's bytes from window_at_
  mutable std::uint64_t window_at_ = 0, window_bytes_ = 0;
  mutable bool unread_ = false;  // the file gave fewer bytes than its size
  bool little_ = true, big_ = false, damaged_ = false, started_ = false;
  std::uint64_t next_ = 0;                     // the next directory's offset
  std::uint64_t entries_ = 0, count_ = 0;      // the current directory's entries
  std::unordered_set<std::uint64_t> seen_;
};

}  // namespace tessara::image
