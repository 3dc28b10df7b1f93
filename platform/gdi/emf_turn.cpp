#include "platform/gdi/emf_turn.h"

#include <algorithm>
#include <cmath>

#include "platform/gdi/emf_format.h"

namespace tessara::gdi {

namespace {

// Records that start, after type and size, with their bounds in device
// units (inclusive).
bool has_bounds(std::uint32_t type) {
  switch (type) {
    case emr::polybezier: case emr::polygon: case emr::polyline: case emr::polybezierto:
    case emr::polylineto: case emr::polypolyline: case emr::polypolygon: case emr::fillpath:
    case emr::strokeandfillpath: case emr::strokepath: case emr::fillrgn: case emr::paintrgn:
    case emr::bitblt: case emr::stretchblt: case emr::maskblt: case emr::setdibitstodevice:
    case emr::stretchdibits: case emr::exttextouta: case emr::exttextoutw: case emr::polybezier16:
    case emr::polygon16: case emr::polyline16: case emr::polybezierto16: case emr::polylineto16:
    case emr::polypolyline16: case emr::polypolygon16: case emr::polydraw16: case emr::alphablend:
    case emr::transparentblt:
      return true;
    default:
      return false;
  }
}

// Records that change the mapping from logical units to the device.
bool maps(std::uint32_t type) {
  switch (type) {
    case emr::setwindowextex: case emr::setwindoworgex: case emr::setviewportextex:
    case emr::setviewportorgex: case emr::setmapmode: case emr::scaleviewportextex:
    case emr::scalewindowextex: case emr::setworldtransform: case emr::modifyworldtransform:
    case emr::offsetcliprgn: case emr::setlayout:
      return true;
    default:
      return false;
  }
}

class turner {
 public:
  turner(std::vector<std::uint8_t>& data, std::int32_t width, std::int32_t height)
      : d_(data), w_(width), h_(height) {}

  std::int32_t i32(std::size_t at) const { return *ByteReader(d_).i32(at); }
  void put(std::size_t at, std::int32_t v) {
    for (int i = 0; i < 4; ++i) d_[at + std::size_t(i)] = std::uint8_t(std::uint32_t(v) >> (8 * i));
  }
  // Pixels from left to right inclusive.
  void inclusive_rect(std::size_t at) {
    const std::int32_t l = i32(at), t = i32(at + 4), r = i32(at + 8), b = i32(at + 12);
    if (r < l || b < t) return;  // no bounds
    put(at, clamped_sum(std::int64_t(w_) - 1, -std::int64_t(r)));
    put(at + 4, clamped_sum(std::int64_t(h_) - 1, -std::int64_t(b)));
    put(at + 8, clamped_sum(std::int64_t(w_) - 1, -std::int64_t(l)));
    put(at + 12, clamped_sum(std::int64_t(h_) - 1, -std::int64_t(t)));
  }
  // A rectangle that leaves out its right and bottom edges.
  Rect exclusive_rect(std::size_t at) const {
    return {clamped_sum(w_, -std::int64_t(i32(at + 8))), clamped_sum(h_, -std::int64_t(i32(at + 12))),
            clamped_sum(w_, -std::int64_t(i32(at))), clamped_sum(h_, -std::int64_t(i32(at + 4)))};
  }
  void put_rect(std::size_t at, const Rect& r) {
    put(at, r.left);
    put(at + 4, r.top);
    put(at + 8, r.right);
    put(at + 12, r.bottom);
  }
  // A clip region: its bounds and rectangles turned, and the rectangles in
  // reverse, so that they stay sorted top to bottom and left to right.
  bool clip_region(std::size_t at, std::size_t size) {
    const ByteReader r(std::span<const std::uint8_t>(d_).subspan(at, size));
    const std::uint32_t cb = r.u32(8).value_or(0);
    if (cb == 0) return true;
    if (cb < 32 || !r.has(16, cb)) return false;
    const std::uint32_t count = r.u32(24).value_or(0);
    if (count > (cb - 32) / 16) return false;
    put_rect(at + 32, exclusive_rect(at + 32));
    std::vector<Rect> rects;
    for (std::uint32_t k = 0; k < count; ++k) rects.push_back(exclusive_rect(at + 48 + 16 * std::size_t(k)));
    std::reverse(rects.begin(), rects.end());
    for (std::uint32_t k = 0; k < count; ++k) put_rect(at + 48 + 16 * std::size_t(k), rects[k]);
    return true;
  }

 private:
  std::vector<std::uint8_t>& d_;
  std::int32_t w_, h_;
};

}  // namespace

std::vector<std::uint8_t> turn_emf_half(std::span<const std::uint8_t> emf) {
  const auto header = read_emf_header(emf);
  if (!header || header->bytes > emf.size() || header->bytes < header->header_size) return {};
  // The page is the frame, in the reference device's pixels (a landscape
  // page may stand on a portrait reference).
  const double um_x = header->micrometers.cx > 0 ? header->micrometers.cx : header->millimeters.cx * 1000.0;
  const double um_y = header->micrometers.cy > 0 ? header->micrometers.cy : header->millimeters.cy * 1000.0;
  const double kx = header->device.cx / um_x * 10, ky = header->device.cy / um_y * 10;
  const Rect& f = header->frame;
  const double width = std::round(f.left * kx) + std::round(f.right * kx);
  const double height = std::round(f.top * ky) + std::round(f.bottom * ky);
  if (!(width > 0 && height > 0 && width < 1e9 && height < 1e9)) return {};
  std::vector<std::uint8_t> out(emf.begin(), emf.begin() + header->bytes);
  turner t(out, std::int32_t(width), std::int32_t(height));
  const ByteReader r(out);
  for (std::size_t at = header->header_size; at + 8 <= out.size();) {
    const std::uint32_t type = *r.u32(at), size = *r.u32(at + 4);
    if (size < 8 || size % 4 || size > out.size() - at) return {};
    if (maps(type)) return {};
    if (has_bounds(type) && size >= 24) t.inclusive_rect(at + 8);
    if (type == emr::extselectcliprgn && !t.clip_region(at, size)) return {};
    at += size;
    if (type == emr::eof) break;
  }
  t.inclusive_rect(8);

  // The turn goes first: every record after the header is drawn through it.
  ByteWriter turn;
  turn.u32(emr::setworldtransform);
  turn.u32(32);
  for (const float v : {-1.0f, 0.0f, 0.0f, -1.0f, float(width), float(height)}) turn.f32(v);
  out.insert(out.begin() + std::ptrdiff_t(header->header_size), turn.data().begin(), turn.data().end());
  ByteWriter counts;
  counts.u32(std::uint32_t(out.size()));
  counts.u32(header->records + 1);
  std::copy(counts.data().begin(), counts.data().end(), out.begin() + 48);
  return out;
}

}  // namespace tessara::gdi
