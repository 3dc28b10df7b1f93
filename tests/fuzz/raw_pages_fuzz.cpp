// Fuzzes the raw page counter, which reads a job's bytes from outside as
// they come: PCL, PJL and the header bytes before PostScript or PDF, PCL XL,
// and a PDF's page tree.  The first byte chooses the chunk size, so the same
// data is also read cut at every boundary the chunks give.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/job/raw_pages.h"
#include "tests/fuzz/time_limit.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  tessara::job::raw_page_count count;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) count.add(bytes.substr(at, chunk));
  static_cast<void>(count.pages());
  static_cast<void>(count.known());
  static_cast<void>(tessara::job::RawPagesInRange(count, 2, 3));
  return 0;
}
