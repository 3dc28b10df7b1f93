#include "platform/gdi/drawn_area.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/gdi/emf_player.h"
#include "platform/gdi/emf_record_dc.h"
#include "platform/gdi/metafile_dc_sink.h"
#include "platform/gdi/raster.h"

namespace tessara::gdi {

namespace {

constexpr std::uint32_t kPaper = 0xFFFFFF;

std::uint32_t rgb_of(ColorRef c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }

// The bitmap pixel a device coordinate's centre falls in.
std::int64_t sample_at(std::int32_t device, double scale) {
  return std::int64_t(std::floor((double(device) + 0.5) * scale));
}

// The page of the last mirror that ended, kept for the next one: a page
// with an operation over it on every sheet would otherwise allocate, fault
// in and clear ~25 MB per sheet.  One page at most is kept.
std::mutex spare_lock;
std::shared_ptr<Bitmap> spare_page;

std::shared_ptr<Bitmap> white_page(std::int32_t width, std::int32_t height) {
  std::shared_ptr<Bitmap> page;
  {
    std::lock_guard<std::mutex> hold(spare_lock);
    if (spare_page && spare_page->width == width && spare_page->height == height) page = std::move(spare_page);
    spare_page.reset();
  }
  if (!page) page = make_bitmap(width, height, 24);
  if (page) std::fill(page->bits.begin(), page->bits.end(), std::uint8_t(0xFF));
  return page;
}

}  // namespace

void sample_bitmap(const Bitmap& bm, double scale_x, double scale_y, const Rect& device_area,
                   std::vector<std::uint32_t>& rgb) {
  const std::int32_t w = device_area.width(), h = device_area.height();
  rgb.assign(std::size_t(w) * std::size_t(h), kPaper);
  // The columns once, as bitmap columns (or -1 off the page).
  std::vector<std::int32_t> columns(std::size_t(w), -1);
  for (std::int32_t x = 0; x < w; ++x) {
    const std::int64_t bx = sample_at(device_area.left + x, scale_x);
    if (bx >= 0 && bx < bm.width) columns[std::size_t(x)] = std::int32_t(bx);
  }
  // A bitmap with a palette reads through it once per value.
  const bool direct = bm.bpp == 24;
  std::vector<std::uint32_t> lut;
  if (!direct) {
    lut.resize(std::size_t(1) << bm.bpp);
    for (std::size_t v = 0; v < lut.size(); ++v) lut[v] = rgb_of(color_of_pixel(bm, std::uint32_t(v)));
  }
  for (std::int32_t y = 0; y < h; ++y) {
    const std::int64_t by = sample_at(device_area.top + y, scale_y);
    if (by < 0 || by >= bm.height) continue;
    const std::uint8_t* row = bm.row(std::int32_t(by));
    std::uint32_t* out = &rgb[std::size_t(y) * std::size_t(w)];
    for (std::int32_t x = 0; x < w; ++x) {
      const std::int32_t bx = columns[std::size_t(x)];
      if (bx < 0) continue;
      const std::uint32_t px = load_pixel(row, bm.bpp, bx);
      out[x] = direct ? px : lut[px];
    }
  }
}

bool read_drawn_area(Hdc h, const Rect& device_area, std::vector<std::uint32_t>& rgb) {
  Dc* dc = dc_from(h);
  if (!dc || device_area.width() <= 0 || device_area.height() <= 0) return false;
  if (const Bitmap* bm = dc->target()) {
    sample_bitmap(*bm, 1, 1, device_area, rgb);
    return true;
  }
  return read_recorded_area(h, device_area, rgb);
}

struct RecordingMirror::Playback {
  Playback(Dc& dc, const EmfHeader& reference, double sx, double sy) : sink(dc), feed(sink, reference, sx, sy) {}
  DcMetafileSink sink;
  EmfFeed feed;
};

RecordingMirror::RecordingMirror(const DeviceInfo& device, const EmfHeader& reference) {
  const std::int32_t w = device.width > 0 ? device.width : device.physical_width;
  const std::int32_t h = device.height > 0 ? device.height : device.physical_height;
  if (w <= 0 || h <= 0 || device.dpi_x <= 0 || device.dpi_y <= 0) return;
  scale_x_ = std::min(1.0, double(mirror_max_dpi) / device.dpi_x);
  scale_y_ = std::min(1.0, double(mirror_max_dpi) / device.dpi_y);
  const double pixels = double(w) * scale_x_ * double(h) * scale_y_;
  if (pixels > double(mirror_max_pixels)) {
    const double shrink = std::sqrt(double(mirror_max_pixels) / pixels);
    scale_x_ *= shrink;
    scale_y_ *= shrink;
  }
  DeviceInfo mirror = device;
  mirror.width = mirror.physical_width = std::max(1, std::int32_t(std::ceil(w * scale_x_)));
  mirror.height = mirror.physical_height = std::max(1, std::int32_t(std::ceil(h * scale_y_)));
  mirror.offset_x = mirror.offset_y = 0;
  mirror.dpi_x = std::max(1, std::int32_t(std::lround(device.dpi_x * scale_x_)));
  mirror.dpi_y = std::max(1, std::int32_t(std::lround(device.dpi_y * scale_y_)));
  page_ = white_page(mirror.width, mirror.height);
  raster_ = create_raster_dc(mirror, page_);
  if (Dc* dc = dc_from(raster_)) playback_ = std::make_unique<Playback>(*dc, reference, scale_x_, scale_y_);
}

RecordingMirror::~RecordingMirror() {
  playback_.reset();
  if (raster_) delete_dc(raster_);
  if (page_ && page_.use_count() == 1) {
    std::lock_guard<std::mutex> hold(spare_lock);
    spare_page = std::move(page_);
  }
}

bool RecordingMirror::read(std::span<const std::uint8_t> records, const Rect& device_area,
                           std::vector<std::uint32_t>& rgb) {
  if (!playback_ || device_area.width() <= 0 || device_area.height() <= 0) return false;
  if (!records.empty() && !playback_->feed.feed(records)) return false;
  const Bitmap* bm = dc_from(raster_)->target();
  if (!bm) return false;
  sample_bitmap(*bm, scale_x_, scale_y_, device_area, rgb);
  return true;
}

}  // namespace tessara::gdi
