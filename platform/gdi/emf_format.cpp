#include "platform/gdi/emf_format.h"

#include "platform/gdi/dib.h"

namespace tessara::gdi {

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = std::uint8_t(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = char32_t((c & 0x1F) << 6 | (s[i + 1] & 0x3F));
      n = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = char32_t((c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F));
      n = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = char32_t((c & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 |
                    (s[i + 3] & 0x3F));
      n = 4;
    }
    i += n;
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp > 0xFFFF ? 0xFFFD : cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

void fix_colour_count(std::vector<std::uint8_t>& head) {
  ByteReader hr(head);
  const std::uint32_t hsize = hr.u32(0).value_or(0);
  const std::uint16_t bpp = hr.u16(14).value_or(0);
  if (hsize < 40 || hsize > head.size() || bpp < 1 || bpp > 8 || hr.u32(32).value_or(1) != 0 ||
      hr.u32(16).value_or(1) != 0 || head.size() - hsize >= (4u << bpp))
    return;
  const auto n = std::uint32_t((head.size() - hsize) / 4);
  for (int k = 0; k < 4; ++k) head[32 + std::size_t(k)] = std::uint8_t(n >> (8 * k));
  head.resize(hsize + std::size_t(n) * 4);
}

std::size_t dib_header_bytes(std::span<const std::uint8_t> packed) {
  DibInfo info;
  if (!parse_dib_header(packed, info)) return 0;
  return std::size_t(info.header_size) + info.table_bytes;
}

}  // namespace tessara::gdi
