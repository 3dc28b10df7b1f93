// Pictures whose headers claim far more than their data make, built in
// memory for the tests of the readers and of the engine that prints them.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessara::test::lies {

using Bytes = std::vector<std::uint8_t>;

inline void put_le(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.at(at + i) = std::uint8_t(v >> (8 * i));
}
inline void put_be(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.at(at + i) = std::uint8_t(v >> (8 * (n - 1 - i)));
}

// A PNG chunk with its CRC right, so that only its sizes lie.
inline Bytes png_chunk(const char* type, const Bytes& body, std::uint32_t length) {
  Bytes c(8);
  put_be(c, 0, length, 4);
  std::memcpy(&c[4], type, 4);
  c.insert(c.end(), body.begin(), body.end());
  const auto crc = std::uint32_t(crc32(0, &c[4], uInt(4 + body.size())));
  c.resize(c.size() + 4);
  put_be(c, c.size() - 4, crc, 4);
  return c;
}

// A GIF of `width` x `height` whose LZW data are `rows` real rows (8-bit
// literal codes, the table cleared before it widens), then `empty` clear
// codes, which make nothing, then the end code.
inline Bytes gif_rows(std::uint16_t width, std::uint16_t height, bool interlaced, std::size_t rows, std::size_t empty) {
  Bytes g = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ','};
  Bytes desc(9, 0);
  put_le(desc, 4, width, 2);
  put_le(desc, 6, height, 2);
  desc[8] = interlaced ? 0xC7 : 0x87;  // a local table of 256 entries
  g.insert(g.end(), desc.begin(), desc.end());
  for (int i = 0; i < 256; ++i) g.insert(g.end(), {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)});
  g.push_back(8);
  Bytes codes;
  std::uint32_t acc = 0;
  int bits = 0;
  auto code = [&](std::uint32_t c) {
    acc |= c << bits;
    for (bits += 9; bits >= 8; bits -= 8, acc >>= 8) codes.push_back(std::uint8_t(acc));
  };
  code(256);
  for (std::size_t i = 0; i < rows * width; ++i) {
    if (i % 250 == 249) code(256);
    code(std::uint32_t((i * 7 + i / width * 13) & 255));
  }
  for (std::size_t i = 0; i < empty; ++i) code(256);
  code(257);
  if (bits > 0) codes.push_back(std::uint8_t(acc));
  for (std::size_t at = 0; at < codes.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, codes.size() - at);
    g.push_back(std::uint8_t(n));
    g.insert(g.end(), codes.begin() + std::ptrdiff_t(at), codes.begin() + std::ptrdiff_t(at + n));
  }
  g.insert(g.end(), {0, ';'});
  return g;
}

// A PNG of `width` x `height` (8 bits, grey or a palette of 2, Adam7 or
// not) whose deflated data hold `rows` rows of zeros and then `empty`
// empty stored blocks, which make nothing: sound data that end early.
inline Bytes png_rows(std::uint32_t width, std::uint32_t height, bool palette, bool interlaced, std::size_t rows,
               std::size_t empty) {
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto add = [&](const Bytes& chunk) { file.insert(file.end(), chunk.begin(), chunk.end()); };
  Bytes header = {0, 0, 0, 0, 0, 0, 0, 0, 8, std::uint8_t(palette ? 3 : 0), 0, 0, std::uint8_t(interlaced)};
  put_be(header, 0, width, 4);
  put_be(header, 4, height, 4);
  add(png_chunk("IHDR", header, 13));
  if (palette) add(png_chunk("PLTE", {0, 0, 0, 255, 255, 255}, 6));
  Bytes z = {0x78, 0x01};
  const Bytes raw(rows * (width + 1), 0);
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z.insert(z.end(), {0, std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(~n), std::uint8_t(~n >> 8)});
    z.insert(z.end(), raw.begin() + std::ptrdiff_t(at), raw.begin() + std::ptrdiff_t(at + n));
  }
  for (std::size_t i = 0; i <= empty; ++i) z.insert(z.end(), {std::uint8_t(i == empty), 0, 0, 0xFF, 0xFF});
  const uLong adler = adler32(adler32(0, nullptr, 0), raw.data(), uInt(raw.size()));
  z.insert(z.end(), {std::uint8_t(adler >> 24), std::uint8_t(adler >> 16), std::uint8_t(adler >> 8), std::uint8_t(adler)});
  add(png_chunk("IDAT", z, std::uint32_t(z.size())));
  add(png_chunk("IEND", {}, 0));
  return file;
}

}  // namespace tessara::test::lies
