// Fuzzes the reading of a face from a font file that a job brought (a
// TrueType font downloaded in PCL or PCL XL, a font carried in a spool
// file): the tables read where they lie in the file, the metrics, the
// character map, the advances and the names.  The first byte picks the face
// of a collection.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/gdi/font_face.h"
#include "tests/fuzz/time_limit.h"

using namespace tessara::gdi;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    char name[] = "/tmp/tessara-fuzz-face-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(name);
  }();
  if (size < 2) return 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 || ::write(fd, data + 1, size - 1) != ssize_t(size - 1)) std::abort();
  ::close(fd);
  if (auto face = FaceData::load(path, data[0] % 3)) {
    const FaceTables& t = face->tables();
    std::uint64_t sum = t.units_per_em + std::uint64_t(t.win_ascent) + face->family_name().size() +
                        face->postscript_name().size() + face->glyph_set().ranges.size();
    for (char32_t c : {U' ', U'A', U'\u00E9', U'\u4E2D', U'\uF041', U'\U0001F600'}) sum += face->glyph_of(c);
    for (std::uint32_t g = 0; g < face->glyph_count() + 2 && g < 512; ++g) sum += face->advance_units(g);
    for (std::uint32_t tag : {0u, 0x636D6170u, 0x6E616D65u, 0x676C7966u}) {
      sum += face->table_size(tag);
      if (auto bytes = face->table(tag)) sum += bytes->size();
    }
    if (sum == 1) std::abort();  // keeps the reads
  }
  FaceData::forget(path);
  return 0;
}
