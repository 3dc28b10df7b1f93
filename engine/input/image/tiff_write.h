// Pages written into one multi-page TIFF file: for the TIFF output job, for
// image pages sent to it, and for scans saved as TIFF.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/input/image/dib_load.h"
#include "platform/gdi/objects.h"

struct tiff;

namespace tessara::image {

// Compression codes of the TIFF job's "compression" option.
enum class tiff_compression : int { none = 0, packbits = 1, group3_1d = 2, group3_2d = 3, group4 = 4, zlib = 5, lzw = 7 };

struct tiff_page_options {
  tiff_compression compression = tiff_compression::none;
  // Resolution written into every page; 0 keeps each DIB's own (200 dpi
  // when it has none).
  std::int32_t x_dpi = 0, y_dpi = 0;
};

// Appends pages to a TIFF file on a seekable descriptor, which stays the
// caller's.  1-bit pages stay bilevel, grey palettes become grey, other
// palettes a colour map, 24 bits RGB.  Fax compressions apply only to
// bilevel pages; other pages are written uncompressed.
class tiff_writer {
 public:
  explicit tiff_writer(int fd);
  ~tiff_writer();
  tiff_writer(const tiff_writer&) = delete;
  tiff_writer& operator=(const tiff_writer&) = delete;

  bool ok() const { return tif_ != nullptr; }
  // `dpi_x`, `dpi_y`: the resolution written (0: 200).
  bool add_page(const gdi::Bitmap& page, tiff_compression compression, double dpi_x, double dpi_y);
  // A bilevel page of `width` x `height` pixels from its Group 4 data as
  // they are (T.6, most significant bit first, white-is-zero): a fax page
  // goes into a Group 4 file without being decoded.
  bool add_group4_page(std::int32_t width, std::int32_t height, std::string_view data, double dpi_x, double dpi_y);
  // A packed DIB; its own resolution unless the options name one.
  bool add_dib(const Dib& page, const tiff_page_options& options);
  // Writes what is pending; the file is complete when this answers true.
  bool finish();
  // Why the last call failed.
  const std::string& error() const { return error_; }
  int pages() const { return pages_; }

 private:
  struct io;
  std::unique_ptr<io> io_;
  ::tiff* tif_ = nullptr;
  std::string error_;
  int pages_ = 0;
};

// Writes the pages as one file through the engine's output files (whole or
// not at all).  False with `why` on a DIB that does not read or a file that
// cannot be written.
bool WriteDibsToTiff(const std::string& target, const std::vector<Dib>& pages, const tiff_page_options& options,
                     std::string& why);

// Every page in the format `name` selects by its extension (or that is the
// extension itself: ".TIF", "BMP"): a multi-page TIFF, or a BMP file of a
// single page (BMP holds no second page).  Empty on any failure.
std::vector<std::uint8_t> WriteDibsToImageStream(const std::string& name, const std::vector<Dib>& pages);

}  // namespace tessara::image
