// Decodes each GIF or PNG file given as the engine's loaders do, the best of
// N runs, and prints one line a file: its name, "ok" with a checksum of the
// DIB made (FNV-1a, 64 bits) or "failed" with the reason, and the time in
// microseconds; then the total time and the largest resident size.
//   bench_image_decode [--repeat N] file...
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/input/image/dib_load.h"

namespace {

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3, first = 1;
  if (argc > 2 && std::string(argv[1]) == "--repeat") {
    repeat = std::max(1, std::atoi(argv[2]));
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: bench_image_decode [--repeat N] file...\n");
    return 2;
  }
  double total = 0;
  for (int i = first; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string name = argv[i];
    const bool gif = name.size() > 4 && (name.ends_with(".gif") || name.ends_with(".GIF"));
    double best = 1e30;
    tessara::image::Dib dib;
    for (int r = 0; r < repeat; ++r) {
      dib.clear();
      dib.shrink_to_fit();
      const auto start = std::chrono::steady_clock::now();
      std::int32_t transparent = -1;
      dib = gif ? tessara::image::LoadGifDib(data, transparent) : tessara::image::LoadPngDib(data);
      best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    total += best;
    if (dib.empty())
      std::printf("%s failed (%s) %.0f\n", argv[i], tessara::image::LastImageError().c_str(), best);
    else
      std::printf("%s ok %016llx %.0f\n", argv[i], static_cast<unsigned long long>(fnv1a(dib)), best);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("total %.0f us, peak %ld KiB\n", total, usage.ru_maxrss);
  return 0;
}
