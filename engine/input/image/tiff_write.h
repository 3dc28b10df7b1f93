// Packed DIBs written as the pages of one TIFF file, for the TIFF output job
// and for scans saved as TIFF.
#pragma once

#include <string>
#include <vector>

#include "engine/input/image/dib_load.h"

namespace tessara::image {

// Compression codes of the TIFF job's "compression" option.
enum class tiff_compression : int { none = 0, packbits = 1, group3_1d = 2, group3_2d = 3, group4 = 4, zlib = 5, lzw = 7 };

struct tiff_page_options {
  tiff_compression compression = tiff_compression::none;
  // Resolution written into every page; 0 keeps each DIB's own (200 dpi
  // when it has none).
  std::int32_t x_dpi = 0, y_dpi = 0;
};

// Where a TIFF file for `target` is written.
std::string TiffOutputPath(const std::string& target);

// Writes the pages (1-bit pages stay bilevel, grey palettes become grey,
// other palettes a colour map, 24 bits RGB).  Fax compressions apply only
// to bilevel pages; others are written uncompressed.  False with `why` on
// a DIB that does not read or a file that cannot be written.
bool WriteDibsToTiff(const std::string& target, const std::vector<Dib>& pages, const tiff_page_options& options,
                     std::string& why);

}  // namespace tessara::image
