// What the page of a device context holds under an area, for drawings whose
// result depends on the page beneath them (logical operations with the
// destination).  A raster or memory context answers from its bitmap; a
// recording context from a raster mirror of what it has recorded, kept up
// to date by playing only the records added since the last read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/gdi/dc.h"
#include "platform/gdi/emf_format.h"

namespace tessara::gdi {

// The pixels of `device_area` (device units of `dc`), 0xRRGGBB each, rows
// top-down, width x height of the area; pixels off the page read as white
// paper.  False when the context keeps no page (an information or null
// context) or the area is empty.
bool read_drawn_area(Hdc dc, const Rect& device_area, std::vector<std::uint32_t>& rgb);

// The same from a bitmap that shows the device at `scale_x`, `scale_y`
// bitmap pixels per device pixel (each device pixel reads the bitmap pixel
// its centre falls in).
void sample_bitmap(const Bitmap& bm, double scale_x, double scale_y, const Rect& device_area,
                   std::vector<std::uint32_t>& rgb);

// Resolution the mirror of a recording is kept at, at most: a 600-dpi page
// mirrored at full size in 24 bits would hold about 100 MB.
constexpr std::int32_t mirror_max_dpi = 300;
// And pixels at most (a tabloid sheet at 300 dpi, 50 MB), for very large
// sheets.
constexpr std::int64_t mirror_max_pixels = std::int64_t(3300) * 5100;

// A raster copy of a recording's page in 24 bits, at most mirror_max_dpi
// and mirror_max_pixels.
class RecordingMirror {
 public:
  // `device`: the recording context's device; `reference`: its metafile's
  // reference sizes (the fixed map modes scale by them).
  RecordingMirror(const DeviceInfo& device, const EmfHeader& reference);
  ~RecordingMirror();
  RecordingMirror(const RecordingMirror&) = delete;
  RecordingMirror& operator=(const RecordingMirror&) = delete;

  // Plays `records` (whole records recorded since the last call) and reads
  // the area; false when the mirror could not be made or playback failed.
  bool read(std::span<const std::uint8_t> records, const Rect& device_area, std::vector<std::uint32_t>& rgb);
  // Bitmap pixels per device pixel.
  double scale_x() const { return scale_x_; }
  double scale_y() const { return scale_y_; }

 private:
  struct Playback;
  double scale_x_ = 1, scale_y_ = 1;
  std::shared_ptr<Bitmap> page_;
  Hdc raster_;
  std::unique_ptr<Playback> playback_;
};

}  // namespace tessara::gdi
