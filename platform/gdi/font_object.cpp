/*
 * Turns logical-font requests into drawing objects behind handles and realizes each one as a Font
 * for the devices it is used on. The constructor trims the face name once, so later reads and
 * realizations see the trimmed request. realize caches its result per resolution and scale under
 * the object's mutex. Stock fonts carry a size in points, which replaces the request's height at
 * each device's vertical resolution.
 */
#include "platform/gdi/font_object.h"

#include <cmath>

#include "platform/gdi/font_registry.h"

namespace tessara::gdi {

namespace {

// Scales by the magnitude of s and caps positive results at 1e6; a nonzero value that rounds to
// zero keeps its sign as ±1, e.g. v=-1, s=0.3 gives -1, not 0.
std::int32_t scaled(std::int32_t v, double s) {
  double r = std::round(v * std::fabs(s));
  if (r > 1e6) r = 1e6;
  return std::int32_t(v != 0 && r == 0 ? (v < 0 ? -1 : 1) : r);
}

}  // namespace

FontObject::FontObject(const LogFont& request, double stock_points)
    : GdiObject(ObjType::font), request_(request), stock_points_(stock_points) {
  // A logical font holds at most 31 characters of face name.
  std::size_t chars = 0, i = 0;
  const std::string& s = request_.face_name;
  while (i < s.size() && chars < max_face_name) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the UTF-8 sequence length, so the cut falls on a character boundary.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  // A truncated final sequence can step i past the end; the min keeps the resize within the
  // string.
  request_.face_name.resize(std::min(i, s.size()));
}

FontPtr FontObject::realize(int dpi_x, int dpi_y, double scale_x, double scale_y) const {
  auto key = std::make_tuple(dpi_x, dpi_y, scale_x, scale_y);
  std::lock_guard lock(mutex_);
  // A null Font is cached too, so a failed realization is not retried for that key.
  if (auto it = realized_.find(key); it != realized_.end()) return it->second;
  LogFont lf = request_;
  if (stock_points_ > 0) {
    // Height becomes points × dpi_y / 72, negated: 10 points at 144 dpi gives -20.
    lf.height = -std::int32_t(std::lround(stock_points_ * dpi_y / 72.0));
  } else {
    lf.height = scaled(lf.height, scale_y);
    lf.exact_height *= std::fabs(scale_y);
    lf.width = scaled(lf.width, scale_x);
  }
  FontPtr f = Font::create(lf, dpi_x, dpi_y);
  realized_.emplace(key, f);
  return f;
}

Handle create_font_indirect(const LogFont& request) {
  return register_object(std::make_shared<FontObject>(request));
}

bool get_font_object(Handle font, LogFont& out) {
  auto obj = object_as<FontObject>(font);
  if (!obj) return false;
  out = obj->request();
  return true;
}

std::shared_ptr<GdiObject> make_stock_font(StockObject which) {
  LogFont lf;
  double points = 10;
  switch (which) {
    case StockObject::system_font:
      lf.face_name = "Arial";
      lf.weight = font_weight::bold;
      break;
    case StockObject::ansi_var_font:
      lf.face_name = "Arial";
      break;
    case StockObject::default_gui_font:
      lf.face_name = "Arial";
      points = 8;
      break;
    case StockObject::oem_fixed_font:
      lf.face_name = "Courier New";
      lf.char_set = charset::oem;
      lf.pitch_and_family = pitch_family::fixed_pitch | pitch_family::ff_modern;
      break;
    case StockObject::ansi_fixed_font:
    case StockObject::system_fixed_font:
      lf.face_name = "Courier New";
      lf.pitch_and_family = pitch_family::fixed_pitch | pitch_family::ff_modern;
      break;
    case StockObject::device_default_font:
      lf.face_name = "Courier New";
      lf.pitch_and_family = pitch_family::fixed_pitch | pitch_family::ff_modern;
      points = 12;
      break;
    default:
      return nullptr;
  }
  // At 96 dpi, 10 points gives -13, 8 points gives -11 and 12 points gives -16.
  lf.height = -std::int32_t(std::lround(points * 96 / 72.0));  // as a screen would hold it
  auto obj = std::make_shared<FontObject>(lf, points);
  obj->mark_stock();
  return obj;
}

}  // namespace tessara::gdi
