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

// An EPS behind its DOS header, as Windows applications write it: the
// header, then the PostScript and the preview (a TIFF, or a WMF when
// `wmf`), or the preview first when `preview_first`.  The header's numbers
// are as written unless given (`ps_offset`, `ps_length`), for damaged ones.
struct dos_eps_parts {
  std::string ps;
  std::string preview;
  bool wmf = false;
  bool preview_first = false;
  int64_t ps_offset = -1;
  int64_t ps_length = -1;
};
inline std::string dos_eps(const dos_eps_parts& p) {
  auto le = [](std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xFF);
  };
  const uint32_t ps_at = p.preview_first ? 30 + uint32_t(p.preview.size()) : 30;
  const uint32_t preview_at = p.preview_first ? 30 : 30 + uint32_t(p.ps.size());
  std::string h = "\xC5\xD0\xD3\xC6";
  le(h, p.ps_offset >= 0 ? uint32_t(p.ps_offset) : ps_at, 4);
  le(h, p.ps_length >= 0 ? uint32_t(p.ps_length) : uint32_t(p.ps.size()), 4);
  for (bool wmf_slot : {true, false}) {
    const bool here = wmf_slot == p.wmf && !p.preview.empty();
    le(h, here ? preview_at : 0, 4);
    le(h, here ? uint32_t(p.preview.size()) : 0, 4);
  }
  le(h, 0xFFFF, 2);  // no checksum
  return p.preview_first ? h + p.preview + p.ps : h + p.ps + p.preview;
}

}  // namespace tessara::test
