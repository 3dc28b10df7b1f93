// PCL raster graphics: the row decoders (run-length, PackBits, delta row,
// adaptive) and the image collected row by row until the end of the raster
// transfer, when it becomes one bitmap.  Nothing here draws; the converter
// places the finished image.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gdi/objects.h"

namespace tessara::pcl {

using raster_row = std::vector<std::uint8_t>;

// Bounds on what a stream can make an image hold: a row of 65,535 pixels of
// 24 bits, 64 MiB of rows (a letter page of 300 dpi colour takes 25) and
// 65,535 rows (the tallest bitmap of the device layer).
inline constexpr std::size_t kMaxRasterRowBytes = 65535 * 3 + 1;
inline constexpr std::size_t kMaxRasterBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kMaxRasterRows = 65535;

// (pixels x bits + 7) / 8.
std::size_t BytesPerRow(std::int64_t pixels, int bits);

// Each decoder stops at the end of its input and never makes a row longer
// than `limit` bytes.
// Pairs (count c, byte v): c + 1 copies of v.
raster_row DecodeRunLength(std::string_view data, std::size_t limit = kMaxRasterRowBytes);
// TIFF PackBits; `pixel_mode` works on 3-byte units.
raster_row DecodePackBits(std::string_view data, bool pixel_mode, std::size_t limit = kMaxRasterRowBytes);
// Replacements into the seed row (the previous row, or none).
raster_row DecodeDeltaRow(std::string_view data, std::span<const std::uint8_t> seed,
                          std::size_t limit = kMaxRasterRowBytes);
// A DeskJet's replacement delta row (method 9): like the delta row, each
// replacement either literal or one byte repeated, its offset and count
// widened by further bytes.
raster_row DecodeReplacementDeltaRow(std::string_view data, std::span<const std::uint8_t> seed,
                                     std::size_t limit = kMaxRasterRowBytes);
void InvertBytes(std::span<std::uint8_t> bytes);

// A finished image: rows top-down at `stride` bytes.  One-bit images hold
// 0 for a PCL black pixel (the drawing colour) and 1 for white, unless the
// rows were taken as they came (`inverted` false).
struct raster_bitmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  int bits = 1;
  std::size_t stride = 0;
  bool inverted = true;
  std::vector<std::uint8_t> rows;
};

// A quarter turn counter-clockwise (90), a half turn (180) or a quarter turn
// clockwise (270); degrees are taken modulo 360 (0: unchanged).  Null when
// the degrees are not a multiple of 90.
std::optional<raster_bitmap> RotateBitmap(const raster_bitmap& bm, std::int32_t degrees);

// The device bitmap of an image: one-bit images in `colors` 0 and 1 (black
// and white when none are given), indexed images with the colours as their
// table, 24-bit rows as they are.  2-bit images become 4-bit ones.  Null when
// the device layer cannot hold the size.
std::shared_ptr<gdi::Bitmap> RasterToBitmap(const raster_bitmap& bm, std::span<const gdi::ColorRef> colors = {});

// The image as rows a blit through the pattern takes: top-down rows of
// (width x bits + 7) / 8 bytes; one-bit images with 1 for ink, other depths
// as 24-bit R, G, B from `colors` (0xRRGGBB, by index; 24-bit images as
// they are).  `bits` receives 1 or 24.
std::vector<std::uint8_t> RasterSourceRows(const raster_bitmap& bm, std::span<const std::uint32_t> colors, int& bits);
// The indexes of an image of 2, 4 or 8 bits a pixel as top-down rows of
// (width x bits + 7) / 8 bytes, `bits` 4 (two indexes a byte, the first in
// the high half) or 8: a sixth or a third of the 24-bit rows' size.
std::vector<std::uint8_t> RasterIndexRows(const raster_bitmap& bm, int& bits);
// The same, taking the image's rows where they already are so.
std::vector<std::uint8_t> RasterIndexRows(raster_bitmap&& bm, int& bits);

// The image of one raster transfer.
class pcl_raster {
 public:
  // "unknown bitmap compression: " and the other lines.
  std::function<void(const std::string&)> log;

  // Begins an image.  `src_width` / `src_height` are the source raster size
  // in force (unset: a negative value); `invert` is false when 1-bit rows
  // are palette indexes rather than PCL black-on-white.
  // `planes` 3 or 4: rows come as three or four one-bit planes (simple
  // colour), the image holds 4-bit indexes made of them, plane 0 the lowest
  // bit.
  // `page_side`: the sheet's longer side in raster pixels; an unscaled
  // image keeps no pixel or row past it (0: no bound).
  void Start(std::int32_t mode, int bits, std::int32_t src_width, std::int32_t src_height, std::int32_t dpi,
             bool invert = true, int planes = 1, std::int32_t page_side = 0);
  bool started() const { return started_; }
  std::int32_t start_mode() const { return mode_; }
  std::int32_t dpi() const { return dpi_; }
  std::int32_t rows() const { return static_cast<std::int32_t>(offsets_.size()); }

  // One transfer block by compression method 0, 1, 2, 3, 5 or 9.
  void AddRow(std::string_view data, std::int32_t method, bool pixel_packbits);
  // One plane of a row (ESC*b#V); the row completes with the next AddRow,
  // whose block is its last plane.  Planes past the image's are dropped;
  // planes a row leaves out are empty blocks (by a delta method, their
  // previous row again).
  void AddPlane(std::string_view data, std::int32_t method, bool pixel_packbits);
  // Empty rows (ESC*b#Y); stops at the image's bounds.  The delta rows
  // after them start from blank seeds, also after none.
  void AddEmptyRows(std::int64_t n);

  // The rows as one bitmap; none when no row came.  The image is cleared.
  std::optional<raster_bitmap> Finish();
  void Clear();

 private:
  bool add_decoded(raster_row row);
  bool room_for(std::size_t bytes);
  void add_by_method(std::string_view data, std::int32_t method, bool pixel_packbits);

  bool started_ = false;
  std::int32_t mode_ = 0;
  int bits_ = 1;
  std::int32_t src_width_ = -1, src_height_ = -1;
  std::int32_t dpi_ = 75;
  bool invert_ = true;
  bool full_logged_ = false;
  std::size_t max_bytes_ = 0;   // bytes of the widest row
  std::size_t stride_ = 0;      // widest row so far, rounded up to even
  std::size_t fixed_stride_ = 0;  // from the source width; 0 when unset
  std::int32_t page_side_ = 0;    // pixels past it lie off the page; 0 when unbounded
  // Rows as they came (PCL sense, not inverted), one after another.
  std::vector<std::uint8_t> data_;
  std::vector<std::size_t> offsets_;
  raster_row last_;
  // Planes of the row being sent, and each plane's previous row (the seeds
  // of delta rows by plane).
  int planes_ = 1;
  std::vector<raster_row> plane_rows_;
  std::vector<raster_row> plane_seeds_;
  raster_row decode(std::string_view data, std::int32_t method, bool pixel_packbits, const raster_row& seed);
  void end_planes(std::string_view last, std::int32_t method, bool pixel_packbits);
};

}  // namespace tessara::pcl
