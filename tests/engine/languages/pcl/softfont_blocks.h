// PCL font downloads made in the tests: font headers, bitmap characters in
// both classes, and the escapes that send them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/engine/input/softfont/ttf_pieces.h"

namespace tessara::test {

inline void put_be16(std::string& s, std::size_t at, std::uint32_t v) {
  if (s.size() < at + 2) s.resize(at + 2, '\0');
  s[at] = char(v >> 8);
  s[at + 1] = char(v);
}

struct font_attrs {
  std::uint8_t format = 0;
  std::uint8_t spacing = 1;
  std::uint16_t symbol_set = 8 * 32 + 'U' - 64;
  std::uint16_t pitch = 0, height = 200;  // quarter dots
  std::uint8_t style = 0;
  std::int8_t weight = 0;
  std::uint16_t typeface = 4101;
  std::uint16_t x_res = 300, y_res = 300;  // format 20
};

// A bitmap font header (64 bytes, 68 for format 20).
inline std::string bitmap_header(const font_attrs& a) {
  std::string h(a.format == 20 ? 68 : 64, '\0');
  put_be16(h, 0, std::uint32_t(h.size()));
  h[2] = char(a.format);
  h[13] = char(a.spacing);
  put_be16(h, 14, a.symbol_set);
  put_be16(h, 16, a.pitch);
  put_be16(h, 18, a.height);
  h[23] = char(a.style);
  h[24] = char(a.weight);
  h[25] = char(a.typeface & 0xFF);
  h[26] = char(a.typeface >> 8);
  if (a.format == 20) {
    put_be16(h, 64, a.x_res);
    put_be16(h, 66, a.y_res);
  }
  return h;
}

// A bitmap character from rows of '#' (black) and '.'; class 1 sends the
// rows as bits, class 2 as run lengths, one record per row.
inline std::string bitmap_char(int klass, const std::vector<std::string>& rows, int left, int top, int advance,
                               int orientation = 0) {
  const int width = rows.empty() ? 0 : int(rows[0].size()), height = int(rows.size());
  std::string c(16, '\0');
  c[0] = 4;
  c[2] = 14;
  c[3] = char(klass);
  c[4] = char(orientation);
  put_be16(c, 6, std::uint32_t(left));
  put_be16(c, 8, std::uint32_t(top));
  put_be16(c, 10, std::uint32_t(width));
  put_be16(c, 12, std::uint32_t(height));
  put_be16(c, 14, std::uint32_t(advance));
  for (const auto& row : rows) {
    if (klass == 1) {
      for (int x = 0; x < width; x += 8) {
        unsigned char byte = 0;
        for (int b = 0; b < 8 && x + b < width; ++b)
          if (row[std::size_t(x + b)] == '#') byte |= std::uint8_t(0x80 >> b);
        c.push_back(char(byte));
      }
    } else {
      c.push_back(0);  // no repeat
      char want = '.';
      std::size_t x = 0;
      while (x < row.size()) {
        std::size_t n = 0;
        while (x < row.size() && row[x] == want && n < 255) ++x, ++n;
        c.push_back(char(n));
        want = want == '.' ? '#' : '.';
      }
    }
  }
  return c;
}

inline std::string font_header_escape(int id, const std::string& header) {
  return "\x1b*c" + std::to_string(id) + "D\x1b)s" + std::to_string(header.size()) + "W" + header;
}
inline std::string char_escape(int code, const std::string& block) {
  return "\x1b*c" + std::to_string(code) + "E\x1b(s" + std::to_string(block.size()) + "W" + block;
}

// A TrueType face sent as a PCL download under font `id`: a format-16 (or
// 15) header whose "GT" segment carries the face's global tables, then one
// class-15 character per code of `codes`.
inline std::string truetype_download(const ttf_pieces& face, int id, const std::string& codes, int format = 16,
                                     const std::vector<std::string>& tables = {"head", "hhea", "hmtx", "maxp"}) {
  font_attrs a;
  a.format = std::uint8_t(format);
  std::string h = bitmap_header(a);
  h.resize(72, '\0');
  put_be16(h, 0, 72);
  put_be16(h, 64, 2048);  // scale factor
  h[70] = 1;              // TrueType
  const std::string gt = face.gt_segment(tables);
  h += "GT";
  if (format == 16) ttf_pieces::put32(h, std::uint32_t(gt.size()));
  else ttf_pieces::put16(h, std::uint32_t(gt.size()));
  h += gt;
  h += std::string("\xff\xff\0\0\0\0", format == 16 ? 6 : 4);
  std::string out = font_header_escape(id, h);
  for (unsigned char code : codes) {
    const std::uint16_t glyph = face.glyph_for(code);
    const std::string outline = face.glyph_data(glyph);
    std::string c(8, '\0');
    c[0] = 15;
    c[2] = 2;
    c[3] = 15;
    put_be16(c, 4, std::uint32_t(outline.size() + 4));
    put_be16(c, 6, glyph);
    out += char_escape(code, c + outline);
  }
  return out;
}

// A square of n x n black dots.
inline std::vector<std::string> square(int n) { return std::vector<std::string>(std::size_t(n), std::string(std::size_t(n), '#')); }

}  // namespace tessara::test
