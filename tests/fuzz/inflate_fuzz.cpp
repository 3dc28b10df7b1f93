// Fuzzes the streaming inflate of URL bodies: our gzip header parsing and the
// deflate/zlib choice, with input fed in pieces (their size from the first
// byte) and output taken in small reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/input/zlib_decomp.h"
#include "tests/fuzz/time_limit.h"

using tessara::input::zlib_decomp;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const auto kind = (data[0] & 0x80) ? zlib_decomp::wrapper::gzip : zlib_decomp::wrapper::deflate;
  zlib_decomp z(kind);
  std::uint8_t out[97];
  std::size_t total = 0;
  for (std::size_t at = 1; at < size && !z.failed() && !z.finished(); at += piece) {
    z.Decompress(data + at, std::min(piece, size - at));
    for (std::size_t got = 1; got > 0 && total < (std::size_t(64) << 20);) {
      z.ReadOut(out, sizeof out, got);
      if (got > sizeof out) std::abort();
      total += got;
    }
  }
  return 0;
}
