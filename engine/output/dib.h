// Packed device-independent bitmaps: a 40-byte info header, the colour table
// (blue, green, red, 0 per entry) and the pixel rows (padded to 32 bits,
// bottom row first for a positive height), in one block of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessara::output {

struct dib_header {
  std::uint32_t size = 40;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t planes = 1;
  std::uint16_t bit_count = 0;
  std::uint32_t compression = 0;
  std::uint32_t size_image = 0;
  std::int32_t x_pels_per_meter = 0;
  std::int32_t y_pels_per_meter = 0;
  std::uint32_t clr_used = 0;
  std::uint32_t clr_important = 0;

  static constexpr std::size_t kBytes = 40;
  // Reads the little-endian header from the start of `data`; nullopt when
  // fewer than 40 bytes are given or the size field is not 40.
  static std::optional<dib_header> parse(std::span<const std::uint8_t> data);
  void store(std::span<std::uint8_t, kBytes> out) const;
};

// Colour count: colours used when non-zero (low 16 bits), else by depth.
std::int32_t DibColorCount(const dib_header& h);
std::int32_t DibColorTableSize(const dib_header& h);
// Bytes of one pixel row.
std::int64_t DibRowBytes(std::int32_t width, std::int32_t bits_per_pixel);

// The header with its colour table, as drawing calls receive them beside
// the pixel bits.
struct dib_info {
  dib_header header;
  std::span<const std::uint8_t> colors;  // 4 bytes per entry; may be short

  // Entries actually present in `colors`.
  std::size_t color_entries() const { return colors.size() / 4; }
};

// One packed DIB owned by whoever holds it.
class dib_handle {
 public:
  dib_handle() = default;
  // Takes a whole packed DIB; an invalid header leaves the handle empty.
  explicit dib_handle(std::vector<std::uint8_t> packed);
  // Builds a packed DIB from a header, colour table and pixels.
  static dib_handle make(const dib_header& header, std::span<const std::uint8_t> colors,
                         std::span<const std::uint8_t> bits);

  bool empty() const { return bytes_.empty(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const dib_header& header() const { return header_; }
  // The colour table, cut to what the block holds.
  std::span<const std::uint8_t> colors() const;
  // The pixels after the colour table, cut to what the block holds.
  std::span<const std::uint8_t> bits() const;
  dib_info info() const { return {header_, colors()}; }

 private:
  std::vector<std::uint8_t> bytes_;
  dib_header header_;
};

}  // namespace tessara::output
