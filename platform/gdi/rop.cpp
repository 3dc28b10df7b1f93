/*
 * Implements rop_bytes through a table of 256 row functions, one compiled per raster code and
 * indexed by it. Each evaluates the code's truth table bitwise as a union of minterms, eight bytes
 * at a time, with a byte loop for the tail. rop_bits serves 1-bit rows: partial edge bytes are
 * merged under a bit mask using rop_byte, and the whole bytes between them go to the table.
 * rop3_of_rop2 spreads a binary pen code over the source operand.
 */
#include "platform/gdi/rop.h"

#include <array>
#include <cstring>
#include <utility>

namespace tessara::gdi {
namespace {

// Bit i of R set makes the result 1 where pattern, source and destination equal bits 2, 1 and 0 of
// i: 0xCC sets bits 2, 3, 6 and 7, whose minterms reduce to s.
template <unsigned R, class W>
inline W eval(W p, W s, W d) {
  W r = 0;
  if constexpr ((R & 0x01) != 0) r |= ~p & ~s & ~d;
  if constexpr ((R & 0x02) != 0) r |= ~p & ~s & d;
  if constexpr ((R & 0x04) != 0) r |= ~p & s & ~d;
  if constexpr ((R & 0x08) != 0) r |= ~p & s & d;
  if constexpr ((R & 0x10) != 0) r |= p & ~s & ~d;
  if constexpr ((R & 0x20) != 0) r |= p & ~s & d;
  if constexpr ((R & 0x40) != 0) r |= p & s & ~d;
  if constexpr ((R & 0x80) != 0) r |= p & s & d;
  return r;
}

// memcpy reads a word from an unaligned address.
template <class W>
inline W load(const std::uint8_t* q) {
  W w;
  std::memcpy(&w, q, sizeof w);
  return w;
}

template <unsigned R>
void run(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* pat, std::size_t n) {
  // Operands the code ignores are taken as 0 and never read, so their pointers may be null.
  constexpr bool us = rop_uses_source(R);
  constexpr bool up = rop_uses_pattern(R);
  std::size_t i = 0;
  // Bitwise operations act on each bit alone, so a 64-bit word gives the same result whatever its
  // byte order.
  for (; i + 8 <= n; i += 8) {
    const auto s = us ? load<std::uint64_t>(src + i) : 0;
    const auto p = up ? load<std::uint64_t>(pat + i) : 0;
    const auto d = load<std::uint64_t>(dst + i);
    const std::uint64_t r = eval<R>(p, s, d);
    std::memcpy(dst + i, &r, sizeof r);
  }
  for (; i < n; ++i) {
    const std::uint8_t s = us ? src[i] : 0;
    const std::uint8_t p = up ? pat[i] : 0;
    dst[i] = std::uint8_t(eval<R>(unsigned(p), unsigned(s), unsigned(dst[i])));
  }
}

using RowFn = void (*)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::size_t);

template <std::size_t... I>
constexpr std::array<RowFn, 256> make_table(std::index_sequence<I...>) {
  return {&run<unsigned(I)>...};
}
constexpr std::array<RowFn, 256> table = make_table(std::make_index_sequence<256>{});

}  // namespace

// With n zero no pointer is touched.
void rop_bytes(std::uint8_t rop, std::uint8_t* dst, const std::uint8_t* src,
               const std::uint8_t* pat, std::size_t n) {
  if (n == 0) return;
  table[rop](dst, src, pat, n);
}

// x0 = 3, x1 = 13 gives b0 = 0, b1 = 1, first = 0xFF >> 3 = 0x1F and last = 0xF8, the bits for
// pixels 3..7 and 8..12.
void rop_bits(std::uint8_t rop, std::uint8_t* dst, const std::uint8_t* src,
              const std::uint8_t* pat, std::int32_t x0, std::int32_t x1) {
  if (x1 <= x0) return;
  const std::int32_t b0 = x0 >> 3;
  const std::int32_t b1 = (x1 - 1) >> 3;
  const std::uint8_t first = std::uint8_t(0xFFu >> (x0 & 7));
  const std::uint8_t last = std::uint8_t(0xFFu << (7 - ((x1 - 1) & 7)));
  const bool us = rop_uses_source(rop), up = rop_uses_pattern(rop);
  auto edge = [&](std::int32_t b, std::uint8_t mask) {
    const std::uint8_t d = dst[b];
    const std::uint8_t r = rop_byte(rop, up ? pat[b] : 0, us ? src[b] : 0, d);
    dst[b] = std::uint8_t((d & ~mask) | (r & mask));
  };
  // When the span lies in one byte, only the bits inside both edge masks change.
  if (b0 == b1) {
    edge(b0, std::uint8_t(first & last));
    return;
  }
  std::int32_t start = b0, end = b1 + 1;
  // Edge bytes that are fully covered stay in the bulk range; only partial ones go through the
  // masked merge.
  if (first != 0xFF) edge(start++, first);
  if (last != 0xFF) edge(--end, last);
  if (end > start)
    table[rop](dst + start, us ? src + start : nullptr, up ? pat + start : nullptr,
               std::size_t(end - start));
}

// r2 = 13 gives t = 12 (binary 1100), true exactly where p is 1, so i from 4 to 7 yields 0xF0; r2
// = 1 gives 0x00 and r2 = 16 gives 0xFF.
std::uint8_t rop3_of_rop2(int r2) {
  if (r2 < 1 || r2 > 16) return 0xAA;
  // The binary code's truth table over (pen, destination): bit (2p + d) of
  // (r2 - 1).  Spread it over the source, which the pen does not use.
  const unsigned t = unsigned(r2 - 1);
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    const int p = (i >> 2) & 1, d = i & 1;
    if ((t >> (p * 2 + d)) & 1) r = std::uint8_t(r | (1u << i));
  }
  return r;
}

}  // namespace tessara::gdi
