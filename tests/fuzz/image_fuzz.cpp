// Fuzzes the image decoders that read files from outside: the first byte
// picks BMP, GIF, PNG, JPEG or TIFF, the rest is the file.  Any DIB that
// comes back must pass the device layer's checked parser.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/input/image/dib_load.h"
#include "platform/gdi/dib.h"

using namespace tessara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  std::vector<image::Dib> pages;
  std::int32_t transparent = -1;
  switch (data[0] % 5) {
    case 0: pages.push_back(image::LoadBmpDib(in)); break;
    case 1: pages.push_back(image::LoadGifDib(in, transparent)); break;
    case 2: pages.push_back(image::LoadPngDib(in)); break;
    case 3: pages.push_back(image::LoadJpegDib(in, 0)); break;
    default: pages = image::ReadImageFileDibs(in); break;
  }
  for (const auto& page : pages) {
    if (page.empty()) continue;
    gdi::DibInfo info;
    if (!gdi::parse_dib_header(page, info) || !gdi::bitmap_from_packed_dib(page)) __builtin_trap();
  }
  return 0;
}
