// Ternary raster operations evaluated bitwise over rows of pixel bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessara::gdi {

// True when the result of the operation depends on the source / pattern /
// destination.
constexpr bool rop_uses_source(std::uint8_t rop) { return ((rop >> 2) & 0x33) != (rop & 0x33); }
constexpr bool rop_uses_pattern(std::uint8_t rop) { return ((rop >> 4) & 0x0F) != (rop & 0x0F); }
constexpr bool rop_uses_dest(std::uint8_t rop) { return ((rop >> 1) & 0x55) != (rop & 0x55); }

// The operation on one byte of each operand.
constexpr std::uint8_t rop_byte(std::uint8_t rop, std::uint8_t p, std::uint8_t s, std::uint8_t d) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) {
    if (!((rop >> i) & 1)) continue;
    unsigned pp = (i & 4) ? p : unsigned(~p);
    unsigned ss = (i & 2) ? s : unsigned(~s);
    unsigned dd = (i & 1) ? d : unsigned(~d);
    r |= pp & ss & dd;
  }
  return std::uint8_t(r);
}

// dst[i] = rop(pat[i], src[i], dst[i]) for i in [0, n).  `src` and `pat` may
// be null when the operation does not use them.
void rop_bytes(std::uint8_t rop, std::uint8_t* dst, const std::uint8_t* src,
               const std::uint8_t* pat, std::size_t n);

// The same on bits [x0, x1) of 1-bit rows (bit 7 of byte 0 is pixel 0); src
// and pat are aligned with dst (same byte and bit positions).
void rop_bits(std::uint8_t rop, std::uint8_t* dst, const std::uint8_t* src,
              const std::uint8_t* pat, std::int32_t x0, std::int32_t x1);

// The ternary operation of a binary pen operation (1..16); 0xAA (no change)
// for a value outside the range.
std::uint8_t rop3_of_rop2(int rop2);

}  // namespace tessara::gdi
