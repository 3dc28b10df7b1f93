/*
 * Reads and writes the 40-byte bitmap info header in little-endian order, and from it works out
 * the colour-table size and the row stride. dib_handle keeps a whole packed DIB in one byte
 * vector. make lays the header, colour table and pixels end to end, then passes the block to the
 * constructor, which parses the header again, so header_ always describes bytes_. colors() and
 * bits() take their offsets from that header and clip them to the block's length.
 */
#include "engine/output/dib.h"

#include <cstring>

namespace tessara::output {

namespace {

// Builds the value from the bytes explicitly, so the result does not depend on the host's byte
// order.
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::optional<dib_header> dib_header::parse(std::span<const std::uint8_t> d) {
  // Only the 40-byte header form is accepted. A block whose size field holds any larger header
  // size is refused.
  if (d.size() < kBytes || u32(d.data()) != kBytes) return std::nullopt;
  dib_header h;
  // A negative height is kept as it is: it marks rows stored top row first.
  h.width = static_cast<std::int32_t>(u32(d.data() + 4));
  h.height = static_cast<std::int32_t>(u32(d.data() + 8));
  h.planes = u16(d.data() + 12);
  h.bit_count = u16(d.data() + 14);
  h.compression = u32(d.data() + 16);
  h.size_image = u32(d.data() + 20);
  h.x_pels_per_meter = static_cast<std::int32_t>(u32(d.data() + 24));
  h.y_pels_per_meter = static_cast<std::int32_t>(u32(d.data() + 28));
  h.clr_used = u32(d.data() + 32);
  h.clr_important = u32(d.data() + 36);
  return h;
}

void dib_header::store(std::span<std::uint8_t, kBytes> o) const {
  // Writes the size field as held. A header whose size is not 40 produces a block that the
  // constructor's parse then refuses.
  put32(o.data(), size);
  put32(o.data() + 4, static_cast<std::uint32_t>(width));
  put32(o.data() + 8, static_cast<std::uint32_t>(height));
  put16(o.data() + 12, planes);
  put16(o.data() + 14, bit_count);
  put32(o.data() + 16, compression);
  put32(o.data() + 20, size_image);
  put32(o.data() + 24, static_cast<std::uint32_t>(x_pels_per_meter));
  put32(o.data() + 28, static_cast<std::uint32_t>(y_pels_per_meter));
  put32(o.data() + 32, clr_used);
  put32(o.data() + 36, clr_important);
}

std::int32_t DibColorCount(const dib_header& h) {
  // Only the low 16 bits count: a clr_used of 0x10002 gives 2 colours.
  if (h.clr_used != 0) return static_cast<std::int32_t>(h.clr_used & 0xFFFF);
  switch (h.bit_count) {
    case 1: return 2;
    case 4: return 16;
    case 8: return 256;
    // Depths of 16, 24 and 32 bits, like any other depth, give no table here.
    default: return 0;
  }
}

// Each entry takes 4 bytes, so 8-bit pixels with no clr_used need 1024 bytes.
std::int32_t DibColorTableSize(const dib_header& h) { return DibColorCount(h) * 4; }

std::int64_t DibRowBytes(std::int32_t width, std::int32_t bits_per_pixel) {
  // Rounds the row's bits up to a whole 32-bit word. Width 100 at 1 bit gives (100+31)/32 = 4
  // words, which is 16 bytes. Working in 64 bits keeps large widths from overflowing.
  return ((static_cast<std::int64_t>(bits_per_pixel) * width + 31) / 32) * 4;
}

dib_handle::dib_handle(std::vector<std::uint8_t> packed) {
  auto h = dib_header::parse(packed);
  // On a bad header the handle stays empty and header_ keeps its defaults.
  if (!h) return;
  header_ = *h;
  bytes_ = std::move(packed);
}

dib_handle dib_handle::make(const dib_header& header, std::span<const std::uint8_t> colors,
                            std::span<const std::uint8_t> bits) {
  std::vector<std::uint8_t> b(dib_header::kBytes + colors.size() + bits.size());
  header.store(std::span<std::uint8_t, dib_header::kBytes>(b.data(), dib_header::kBytes));
  // The copies are skipped for empty spans because memcpy with a null pointer is undefined, even
  // for zero bytes.
  if (!colors.empty()) std::memcpy(b.data() + dib_header::kBytes, colors.data(), colors.size());
  if (!bits.empty())
    std::memcpy(b.data() + dib_header::kBytes + colors.size(), bits.data(), bits.size());
  return dib_handle(std::move(b));
}

std::span<const std::uint8_t> dib_handle::colors() const {
  if (bytes_.size() <= dib_header::kBytes) return {};
  // When the table is clipped, say 600 bytes held against 1024 wanted, only 150 entries are
  // returned.
  std::size_t avail = bytes_.size() - dib_header::kBytes;
  std::size_t want = static_cast<std::size_t>(DibColorTableSize(header_));
  return {bytes_.data() + dib_header::kBytes, std::min(avail, want)};
}

std::span<const std::uint8_t> dib_handle::bits() const {
  // The pixels start after the full table size even when colors() was clipped, so a short block
  // yields no bits.
  std::size_t start = dib_header::kBytes + static_cast<std::size_t>(DibColorTableSize(header_));
  if (bytes_.size() <= start) return {};
  return {bytes_.data() + start, bytes_.size() - start};
}

}  // namespace tessara::output
