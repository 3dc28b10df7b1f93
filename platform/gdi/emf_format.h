// The enhanced-metafile binary format: record numbers, fixed sizes and
// little-endian helpers shared by the writer, the player, the WMF converter
// and the spool-file reader.  All values are stored little-endian.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/gdi/types.h"

namespace tessara::gdi::emr {

constexpr std::uint32_t header = 1;
constexpr std::uint32_t polybezier = 2;
constexpr std::uint32_t polygon = 3;
constexpr std::uint32_t polyline = 4;
constexpr std::uint32_t polybezierto = 5;
constexpr std::uint32_t polylineto = 6;
constexpr std::uint32_t polypolyline = 7;
constexpr std::uint32_t polypolygon = 8;
constexpr std::uint32_t setwindowextex = 9;
constexpr std::uint32_t setwindoworgex = 10;
constexpr std::uint32_t setviewportextex = 11;
constexpr std::uint32_t setviewportorgex = 12;
constexpr std::uint32_t setbrushorgex = 13;
constexpr std::uint32_t eof = 14;
constexpr std::uint32_t setpixelv = 15;
constexpr std::uint32_t setmapperflags = 16;
constexpr std::uint32_t setmapmode = 17;
constexpr std::uint32_t setbkmode = 18;
constexpr std::uint32_t setpolyfillmode = 19;
constexpr std::uint32_t setrop2 = 20;
constexpr std::uint32_t setstretchbltmode = 21;
constexpr std::uint32_t settextalign = 22;
constexpr std::uint32_t settextcolor = 24;
constexpr std::uint32_t setbkcolor = 25;
constexpr std::uint32_t offsetcliprgn = 26;
constexpr std::uint32_t movetoex = 27;
constexpr std::uint32_t excludecliprect = 29;
constexpr std::uint32_t intersectcliprect = 30;
constexpr std::uint32_t scaleviewportextex = 31;
constexpr std::uint32_t scalewindowextex = 32;
constexpr std::uint32_t savedc = 33;
constexpr std::uint32_t restoredc = 34;
constexpr std::uint32_t setworldtransform = 35;
constexpr std::uint32_t modifyworldtransform = 36;
constexpr std::uint32_t selectobject = 37;
constexpr std::uint32_t createpen = 38;
constexpr std::uint32_t createbrushindirect = 39;
constexpr std::uint32_t deleteobject = 40;
constexpr std::uint32_t anglearc = 41;
constexpr std::uint32_t ellipse = 42;
constexpr std::uint32_t rectangle = 43;
constexpr std::uint32_t roundrect = 44;
constexpr std::uint32_t arc = 45;
constexpr std::uint32_t chord = 46;
constexpr std::uint32_t pie = 47;
constexpr std::uint32_t selectpalette = 48;
constexpr std::uint32_t createpalette = 49;
constexpr std::uint32_t lineto = 54;
constexpr std::uint32_t arcto = 55;
constexpr std::uint32_t setarcdirection = 57;
constexpr std::uint32_t setmiterlimit = 58;
constexpr std::uint32_t beginpath = 59;
constexpr std::uint32_t endpath = 60;
constexpr std::uint32_t closefigure = 61;
constexpr std::uint32_t fillpath = 62;
constexpr std::uint32_t strokeandfillpath = 63;
constexpr std::uint32_t strokepath = 64;
constexpr std::uint32_t flattenpath = 65;
constexpr std::uint32_t widenpath = 66;
constexpr std::uint32_t selectclippath = 67;
constexpr std::uint32_t abortpath = 68;
constexpr std::uint32_t gdicomment = 70;
constexpr std::uint32_t fillrgn = 71;
constexpr std::uint32_t paintrgn = 74;
constexpr std::uint32_t extselectcliprgn = 75;
constexpr std::uint32_t bitblt = 76;
constexpr std::uint32_t stretchblt = 77;
constexpr std::uint32_t maskblt = 78;
constexpr std::uint32_t setdibitstodevice = 80;
constexpr std::uint32_t stretchdibits = 81;
constexpr std::uint32_t extcreatefontindirectw = 82;
constexpr std::uint32_t exttextouta = 83;
constexpr std::uint32_t exttextoutw = 84;
constexpr std::uint32_t polybezier16 = 85;
constexpr std::uint32_t polygon16 = 86;
constexpr std::uint32_t polyline16 = 87;
constexpr std::uint32_t polybezierto16 = 88;
constexpr std::uint32_t polylineto16 = 89;
constexpr std::uint32_t polypolyline16 = 90;
constexpr std::uint32_t polypolygon16 = 91;
constexpr std::uint32_t polydraw16 = 92;
constexpr std::uint32_t createmonobrush = 93;
constexpr std::uint32_t createdibpatternbrushpt = 94;
constexpr std::uint32_t extcreatepen = 95;
constexpr std::uint32_t seticmmode = 98;
constexpr std::uint32_t smalltextout = 108;
constexpr std::uint32_t alphablend = 114;
constexpr std::uint32_t setlayout = 115;
constexpr std::uint32_t transparentblt = 116;
constexpr std::uint32_t max_type = 122;

constexpr std::uint32_t signature = 0x464D4520;  // " EMF"
constexpr std::uint32_t version = 0x00010000;
constexpr std::uint32_t header_size = 108;        // header with the pixel-format and micrometre fields
constexpr std::uint32_t header_min_size = 88;     // the original header
constexpr std::uint32_t stock_bit = 0x80000000u;  // object index naming a stock object
constexpr std::uint32_t comment_emfplus = 0x2B464D45;  // "EMF+"
constexpr std::uint32_t comment_public = 0x43494447;   // "GDIC"

}  // namespace tessara::gdi::emr

namespace tessara::gdi {

// Appends little-endian values; the records are built in one of these.
class ByteWriter {
 public:
  void u8(std::uint8_t v) { data_.push_back(v); }
  void u16(std::uint16_t v) {
    data_.push_back(std::uint8_t(v));
    data_.push_back(std::uint8_t(v >> 8));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data_.push_back(std::uint8_t(v >> (8 * i)));
  }
  void i16(std::int16_t v) { u16(std::uint16_t(v)); }
  void i32(std::int32_t v) { u32(std::uint32_t(v)); }
  void f32(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    u32(u);
  }
  void bytes(std::span<const std::uint8_t> b) {
    // Room to spare after a large block, so that the small records that
    // follow it do not move the whole recording.
    if (data_.capacity() - data_.size() < b.size()) data_.reserve(2 * (data_.size() + b.size()));
    data_.insert(data_.end(), b.begin(), b.end());
  }
  void zeros(std::size_t n) { data_.insert(data_.end(), n, 0); }
  void pad4() { zeros((4 - data_.size() % 4) % 4); }
  void rect(const Rect& r) {
    i32(r.left);
    i32(r.top);
    i32(r.right);
    i32(r.bottom);
  }
  void put_u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data_[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
  }
  std::size_t size() const { return data_.size(); }
  std::vector<std::uint8_t>& data() { return data_; }
  const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  std::vector<std::uint8_t> data_;
};

// Bounds-checked little-endian reads over one record or file.  A read past
// the end answers nothing; callers test before they use.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> d) : d_(d) {}
  std::size_t size() const { return d_.size(); }
  bool has(std::size_t off, std::size_t n) const { return off <= d_.size() && n <= d_.size() - off; }
  std::optional<std::uint8_t> u8(std::size_t off) const {
    if (!has(off, 1)) return std::nullopt;
    return d_[off];
  }
  std::optional<std::uint16_t> u16(std::size_t off) const {
    if (!has(off, 2)) return std::nullopt;
    return std::uint16_t(d_[off] | (d_[off + 1] << 8));
  }
  std::optional<std::int16_t> i16(std::size_t off) const {
    auto v = u16(off);
    if (!v) return std::nullopt;
    return std::int16_t(*v);
  }
  std::optional<std::uint32_t> u32(std::size_t off) const {
    if (!has(off, 4)) return std::nullopt;
    return std::uint32_t(d_[off]) | (std::uint32_t(d_[off + 1]) << 8) |
           (std::uint32_t(d_[off + 2]) << 16) | (std::uint32_t(d_[off + 3]) << 24);
  }
  std::optional<std::int32_t> i32(std::size_t off) const {
    auto v = u32(off);
    if (!v) return std::nullopt;
    return std::int32_t(*v);
  }
  std::optional<float> f32(std::size_t off) const {
    auto v = u32(off);
    if (!v) return std::nullopt;
    float f;
    std::memcpy(&f, &*v, 4);
    return f;
  }
  std::span<const std::uint8_t> slice(std::size_t off, std::size_t n) const {
    if (!has(off, n)) return {};
    return d_.subspan(off, n);
  }
  std::span<const std::uint8_t> bytes() const { return d_; }

 private:
  std::span<const std::uint8_t> d_;
};

// What an EMF header says (the fields that playback and placement use).
struct EmfHeader {
  Rect bounds;   // inclusive, reference-device pixels
  Rect frame;    // inclusive, hundredths of a millimetre
  std::uint32_t bytes = 0;
  std::uint32_t records = 0;
  std::uint16_t handles = 0;
  std::uint32_t header_size = 0;
  Size device;       // reference device in pixels
  Size millimeters;  // reference device in millimetres
  Size micrometers;  // zero when the header is the short one
  std::u16string description;
};

// Reads and checks the header of an EMF held in memory: the first record is
// a header record with the signature, sizes inside the data, and a sane
// reference device.  Nothing on any failure.
std::optional<EmfHeader> read_emf_header(std::span<const std::uint8_t> data);

}  // namespace tessara::gdi

namespace tessara::gdi {

// A sum kept within the 32-bit range (coordinates from outside may be anything).
constexpr std::int32_t clamped_sum(std::int64_t a, std::int64_t b) {
  const std::int64_t v = a + b;
  return std::int32_t(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}
// A rectangle from an origin and a size.
constexpr Rect rect_of_size(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  return {x, y, clamped_sum(x, w), clamped_sum(y, h)};
}

// Face names travel as UTF-8 in a logical font and as UTF-16 in the records.
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

// Some writers store only the colours a bitmap uses and leave the colour
// count 0; `head` (header and stored table, `head.size()` bytes) then gets
// the count of the stored table.  Nothing changes for other headers.
void fix_colour_count(std::vector<std::uint8_t>& head);

// Bytes of the header and colour table at the start of a packed DIB (what
// the records store apart from the bits); 0 when the header is not a DIB's.
std::size_t dib_header_bytes(std::span<const std::uint8_t> packed);

}  // namespace tessara::gdi
