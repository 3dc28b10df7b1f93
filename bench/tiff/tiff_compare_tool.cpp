// Whether two TIFF files hold the same bilevel pages, page by page, and
// whether every page of the second has the compression asked for:
//   bench_tiff_compare expected.tif got.tif [compression-code]
// Prints the pages compared; exits 1 at the first page that differs in
// size or pixels (white-is-zero and black-is-zero compared as what they
// show), a page of another compression, or a different page count.
#include <tiffio.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct page_reader {
  TIFF* tif = nullptr;
  std::uint32_t width = 0, height = 0;
  std::uint16_t compression = 0;
  bool black_is_one = false;

  bool read_fields() {
    std::uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    black_is_one = photometric == PHOTOMETRIC_MINISWHITE;
    return bits == 1 && samples == 1 && (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK);
  }
  // Row y with 1 for black, the bits past the width clear.
  bool row(std::uint32_t y, std::vector<std::uint8_t>& out) {
    out.resize(std::size_t(TIFFScanlineSize(tif)));
    if (TIFFReadScanline(tif, out.data(), y, 0) < 0) return false;
    for (auto& b : out) b = std::uint8_t(black_is_one ? b : ~b);
    if (width % 8) out[width / 8] &= std::uint8_t(0xFF00 >> (width % 8));
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_tiff_compare expected.tif got.tif [compression-code]\n";
    return 2;
  }
  const int want_compression = argc > 3 ? std::atoi(argv[3]) : -1;
  page_reader a, b;
  a.tif = TIFFOpen(argv[1], "r");
  b.tif = TIFFOpen(argv[2], "r");
  if (!a.tif || !b.tif) {
    std::cerr << "cannot open the files\n";
    return 1;
  }
  std::vector<std::uint8_t> ra, rb;
  int pages = 0;
  for (;;) {
    ++pages;
    if (!a.read_fields() || !b.read_fields()) {
      std::cerr << "page " << pages << " is not bilevel\n";
      return 1;
    }
    if (a.width != b.width || a.height != b.height) {
      std::cerr << "page " << pages << " differs in size\n";
      return 1;
    }
    if (want_compression >= 0 && b.compression != want_compression) {
      std::cerr << "page " << pages << " has compression " << b.compression << "\n";
      return 1;
    }
    for (std::uint32_t y = 0; y < a.height; ++y)
      if (!a.row(y, ra) || !b.row(y, rb) || ra != rb) {
        std::cerr << "page " << pages << " differs in row " << y << "\n";
        return 1;
      }
    const bool more_a = TIFFReadDirectory(a.tif), more_b = TIFFReadDirectory(b.tif);
    if (more_a != more_b) {
      std::cerr << "the page counts differ after page " << pages << "\n";
      return 1;
    }
    if (!more_a) break;
  }
  TIFFClose(a.tif);
  TIFFClose(b.tif);
  std::cout << pages << " pages equal\n";
  return 0;
}
