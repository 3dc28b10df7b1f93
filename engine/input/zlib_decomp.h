// Streaming inflate for compressed URL bodies: compressed bytes go in as
// they arrive, in pieces of any size, and decoded bytes are taken out on
// demand, so the decoded size never has to fit in memory at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessara::input {

class zlib_decomp {
 public:
  // gzip: a gzip member (header fields and checksum checked); deflate: a
  // zlib stream, or raw deflate data as some servers send it (told apart by
  // the first two bytes).
  enum class wrapper { deflate, gzip };

  explicit zlib_decomp(wrapper w);
  ~zlib_decomp();
  zlib_decomp(const zlib_decomp&) = delete;
  zlib_decomp& operator=(const zlib_decomp&) = delete;

  // Appends a piece of compressed input.
  void Decompress(const void* bytes, std::size_t count);
  // Moves up to `max` decoded bytes to `dest`; `count` := the number moved
  // (0 when more input is needed, the stream has ended or failed).
  void ReadOut(void* dest, std::size_t max, std::size_t& count);

  // The end of the last block was decoded; input after it is ignored.
  bool finished() const { return finished_; }
  // The data is not a valid stream (error() says how).
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  bool start();
  wrapper wrapper_;
  struct stream;
  std::unique_ptr<stream> z_;
  bool started_ = false;
  bool finished_ = false;
  std::string error_;
  std::vector<std::uint8_t> pending_;  // input not yet taken by the decoder
  std::size_t pending_pos_ = 0;
};

}  // namespace tessara::input
