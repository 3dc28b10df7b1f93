// Small inputs the run tests make in place: a picture and a spool file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessara::test {

// A 2 x 2 picture, 24 bits a pixel, with ink: one page.
inline std::string small_bmp() {
  auto le = [](std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xFF);
  };
  std::string b = "BM";
  for (uint32_t v : {54u + 16u, 0u, 54u, 40u, 2u, 2u}) le(b, v, 4);
  le(b, 1, 2);
  le(b, 24, 2);
  for (uint32_t v : {0u, 16u, 2835u, 2835u, 0u, 0u}) le(b, v, 4);
  for (int row = 0; row < 2; ++row) b += std::string("\x00\x00\xff\x00\xff\x00\x00\x00", 8);
  return b;
}

// An EMF spool file of the given page metafiles.
inline std::string spool_of(const std::vector<std::string>& pages) {
  auto le = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
  };
  std::string s;
  for (uint32_t v : {0x00010000u, 16u, 0u, 0u}) le(s, v);
  for (const std::string& page : pages) {
    le(s, 1);
    le(s, uint32_t(page.size()));
    s += page;
  }
  return s;
}

}  // namespace tessara::test
