// Fuzzes the image decoders that read files from outside: the first byte
// picks BMP, GIF, PNG, JPEG, TIFF or the TIFF merge's directory walker, the
// rest is the file.  Any DIB that comes back must pass the device layer's
// checked parser.  For the merge, the second byte says where the data is
// cut into two files.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/input/image/dib_load.h"
#include "engine/input/image/tiff_merge.h"
#include "platform/gdi/dib.h"
#include "tests/fuzz/time_limit.h"

using namespace tessara;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  std::vector<image::Dib> pages;
  std::int32_t transparent = -1;
  if (data[0] % 6 == 5) {
    if (size < 3) return 0;
    std::vector<std::uint8_t> files(data + 2, data + size);
    const std::uint64_t first = files.size() * data[1] / 256;
    const std::uint64_t sizes[] = {first, files.size() - first};
    std::string why;
    std::size_t bad = 0;
    image::RelocateTiffIfds(files, sizes, why, bad);
    return 0;
  }
  switch (data[0] % 6) {
    case 0: pages.push_back(image::LoadBmpDib(in)); break;
    case 1: pages.push_back(image::LoadGifDib(in, transparent)); break;
    case 2: pages.push_back(image::LoadPngDib(in)); break;
    case 3: pages.push_back(image::LoadJpegDib(in, 0)); break;
    case 4:
      pages = image::ReadImageFileDibs(in);
      // The fax pages kept compressed for a PDF: their data lies in the file.
      for (const auto& page : image::ReadTiffCompressedPages(in))
        if (page.data.empty() || page.data.size() > in.size()) __builtin_trap();
      break;
  }
  for (const auto& page : pages) {
    if (page.empty()) continue;
    gdi::DibInfo info;
    if (!gdi::parse_dib_header(page, info) || !gdi::bitmap_from_packed_dib(page)) __builtin_trap();
  }
  return 0;
}
