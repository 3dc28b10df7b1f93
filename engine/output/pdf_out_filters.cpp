// String escaping and the stream filters (flate, ASCII85, hexadecimal).
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

#include "engine/output/pdf_out.h"

namespace tessara::output {

std::string EscapePdfString(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '(': case ')': case '\\':
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        break;
      default:
        if (c < 32) {
          out.push_back('\\');
          out.push_back(static_cast<char>('0' + ((c >> 6) & 7)));
          out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
          out.push_back(static_cast<char>('0' + (c & 7)));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string PdfTextString(std::u16string_view text) {
  bool latin = true;
  for (char16_t c : text) latin &= (c >= 32 && c <= 126) || (c >= 160 && c <= 255);
  std::string out;
  if (latin) {
    // Code page 1252 equals Latin-1 on these characters.
    for (char16_t c : text) out.push_back(static_cast<char>(c));
    return out;
  }
  out.reserve(2 + text.size() * 2);
  out += "\xFE\xFF";
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xFF));
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.resize(bytes.size() * 2);
  std::size_t i = 0;
  for (unsigned char c : bytes) {
    out[i++] = kHex[c >> 4];
    out[i++] = kHex[c & 15];
  }
  return out;
}

std::string Ascii85Encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 129 / 100 + 16);
  int column = 2;
  auto put = [&](char c) {
    out.push_back(c);
    if (column < 72) {
      ++column;
    } else {
      out += "\r\n";
      column = 0;
    }
  };
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    std::uint32_t v = (std::uint32_t{p[i]} << 24) | (std::uint32_t{p[i + 1]} << 16) |
                      (std::uint32_t{p[i + 2]} << 8) | p[i + 3];
    if (v == 0) {
      put('z');
      continue;
    }
    char d[5];
    for (int k = 4; k >= 0; --k) {
      d[k] = static_cast<char>(v % 85 + 33);
      v /= 85;
    }
    for (char c : d) put(c);
  }
  if (std::size_t k = n - i; k > 0) {
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) v = (v << 8) | (j < k ? p[i + j] : 0);
    char d[5];
    for (int j = 4; j >= 0; --j) {
      d[j] = static_cast<char>(v % 85 + 33);
      v /= 85;
    }
    for (std::size_t j = 0; j < k + 1; ++j) put(d[j]);
  }
  if (column + 2 > 72) out += "\r\n";
  out += "~>";
  return out;
}

namespace {

struct compressor_deleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

namespace {

std::string deflate_at(std::string_view bytes, int level) {
  // One compressor per level and thread: making one costs more than a page.
  thread_local std::array<std::unique_ptr<libdeflate_compressor, compressor_deleter>, 13> compressors;
  level = std::clamp(level, 1, 12);
  auto& z = compressors[std::size_t(level)];
  if (!z) z.reset(libdeflate_alloc_compressor(level));
  if (!z) throw std::runtime_error("deflate failed");
  // The bound is about the input's size, and the output of a page-sized
  // image a small part of it: the buffer is not cleared, so that only the
  // memory written is ever touched.
  const std::size_t bound = libdeflate_zlib_compress_bound(z.get(), bytes.size());
  const std::unique_ptr<char[]> out(new char[bound]);
  const std::size_t n = libdeflate_zlib_compress(z.get(), bytes.data(), bytes.size(), out.get(), bound);
  if (n == 0) throw std::runtime_error("deflate failed");
  return std::string(out.get(), n);
}

constexpr std::size_t kShortDeflate = 4096;
constexpr std::size_t kMaxSecondPass = std::size_t{1} << 20;

// zlib's best with a window and tables sized to data this short: set up in
// a fraction of the time of the full ones, which dominated for the short
// streams every page has.
std::string deflate_short(std::string_view bytes) {
  int bits = 9;  // a match can reach back the window less zlib's look-ahead
  while (bits < 15 && (std::size_t{1} << bits) < bytes.size() + 262) ++bits;
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, bits, std::clamp(bits - 6, 1, 8), Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate failed");
  std::string out(deflateBound(&z, uLong(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = uInt(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

std::string FlateEncode(std::string_view bytes, int level) {
  if (bytes.size() > 0x7FFFFFFF) throw std::runtime_error("deflate input too large");
  // Very short data come out smallest from zlib's best, which is fast on them.
  if (bytes.size() < kShortDeflate) return deflate_short(bytes);
  std::string out = deflate_at(bytes, level);
  // Very repetitive data (a page of glyph images or of one shape drawn over
  // and over) come out smaller from zlib's best, which is fast on them: a
  // second pass there, keeping the smaller.  Not on megabytes of them (a
  // page-sized pattern fill), where that pass costs several times the first
  // to save a few kilobytes.
  if (out.size() * 20 < bytes.size() && bytes.size() <= kMaxSecondPass) {
    std::string other(compressBound(uLong(bytes.size())), '\0');
    uLongf n = uLongf(other.size());
    if (compress2(reinterpret_cast<Bytef*>(other.data()), &n, reinterpret_cast<const Bytef*>(bytes.data()),
                  uLong(bytes.size()), Z_BEST_COMPRESSION) == Z_OK &&
        n < out.size()) {
      other.resize(n);
      out = std::move(other);
    }
  }
  return out;
}

}  // namespace tessara::output
