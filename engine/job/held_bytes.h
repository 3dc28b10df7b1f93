// Bytes a queued drawing carries (a page of raster rows, a picture) while
// its marker waits to be laid out: the markup of a translated stream is
// held back before it is laid out, so a long job would otherwise keep every
// page's pictures in memory until its input ends.  Large bytes are deflated
// into a file of the run's own in its temporary folder (a file with no
// name, gone when the run ends in any way) and read back when the drawing
// plays; small ones stay in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tessara::job {

// A file of the run's own in its temporary folder, without a name (or with
// one removed at once where the file system has no unnamed files), for
// bytes that wait out of memory.  `tag` names it in that case.  -1 on failure.
int OpenScratchFile(const char* tag);
// Every byte written at, or read from, `at`; false on failure.
bool WriteAllAt(int fd, const std::uint8_t* data, std::size_t n, std::uint64_t at);
bool ReadAllAt(int fd, std::uint8_t* data, std::size_t n, std::uint64_t at);

class held_bytes {
 public:
  // Bytes from this size on go to the file: drivers send a page's raster
  // in bands of a few kilobytes as often as in one block.
  static constexpr std::size_t kFileFrom = 4 * 1024;

  // Holds a copy of `bytes`.
  static std::shared_ptr<const held_bytes> hold(std::span<const std::uint8_t> bytes);
  ~held_bytes();
  held_bytes(const held_bytes&) = delete;
  held_bytes& operator=(const held_bytes&) = delete;

  // The bytes as they were given; false (`out` empty, the reason in
  // `error`) when they cannot be read back from the file.
  bool read(std::vector<std::uint8_t>& out, std::string* error = nullptr) const;
  std::size_t size() const { return size_; }
  // Whether the bytes lie in the file (false: in memory).
  bool in_file() const { return stored_ > 0; }

  held_bytes() = default;  // for hold()

 private:
  std::size_t size_ = 0;
  std::vector<std::uint8_t> memory_;  // the bytes, when not in the file
  std::uint64_t offset_ = 0;          // where their deflated form lies
  std::uint64_t stored_ = 0;          // its length (0: in memory)
};

}  // namespace tessara::job
