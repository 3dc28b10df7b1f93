// GIF: the first image of the file as an 8-bit DIB, with our own LZW decoder.
// Every count comes from the file, so every one is held against the data
// left and the room left in the picture.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/input/image/dib_load.h"
#include "platform/gdi/picture_bounds.h"

namespace tessara::image {

namespace {

class gif_reader {
 public:
  explicit gif_reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool byte(std::uint8_t& out) {
    if (pos_ >= data_.size()) return false;
    out = data_[pos_++];
    return true;
  }
  std::size_t left() const { return data_.size() - pos_; }
  bool bytes(std::uint8_t* out, std::size_t n) {
    if (data_.size() - pos_ < n) return false;
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Codes least significant bit first from the image's data sub-blocks.
class code_reader {
 public:
  explicit code_reader(gif_reader& in) : in_(in) {}
  // False at the end of the data (a zero-length block or the end of file).
  bool code(int width, int& out) {
    while (bits_ < width) {
      if (left_ == 0) {
        std::uint8_t n;
        if (ended_ || !in_.byte(n) || n == 0) {
          ended_ = true;
          return false;
        }
        left_ = n;
      }
      std::uint8_t b;
      if (!in_.byte(b)) {
        ended_ = true;
        return false;
      }
      --left_;
      acc_ |= std::uint32_t(b) << bits_;
      bits_ += 8;
    }
    out = int(acc_ & ((1u << width) - 1));
    acc_ >>= width;
    bits_ -= width;
    return true;
  }

 private:
  gif_reader& in_;
  std::uint32_t acc_ = 0;
  int bits_ = 0;
  int left_ = 0;
  bool ended_ = false;
};

// Gathers decoded pixels into rows and hands each to the picture; pixels
// beyond the picture are dropped.
class row_writer {
 public:
  row_writer(GrowingDib& picture, std::int32_t width, std::int32_t height)
      : picture_(picture), row_(std::size_t(width)), height_(height) {}
  void put(std::uint8_t pixel) {
    if (rows_done_ >= height_) return;
    row_[x_] = pixel;
    if (++x_ < row_.size()) return;
    picture_.add(row_.data(), row_.size(), row_.size());
    x_ = 0;
    ++rows_done_;
  }
  // A row the data ended in keeps the pixels they gave.
  void flush() {
    if (x_ == 0) return;
    std::fill(row_.begin() + std::ptrdiff_t(x_), row_.end(), std::uint8_t(0));
    picture_.add(row_.data(), row_.size(), x_);
    x_ = 0;
  }
  bool full() const { return rows_done_ >= height_; }
  std::int32_t rows() const { return rows_done_; }

 private:
  GrowingDib& picture_;
  std::vector<std::uint8_t> row_;
  std::size_t x_ = 0;
  std::int32_t height_, rows_done_ = 0;
};

// The picture row of each row an interlaced image gives: every 8th from
// row 0, every 8th from 4, every 4th from 2, every 2nd from 1.
std::vector<std::int32_t> interlaced_order(std::int32_t height) {
  static constexpr int kStep[] = {8, 8, 4, 2}, kStart[] = {0, 4, 2, 1};
  std::vector<std::int32_t> order;
  order.reserve(std::size_t(height));
  for (int pass = 0; pass < 4; ++pass)
    for (std::int32_t row = kStart[pass]; row < height; row += kStep[pass]) order.push_back(row);
  return order;
}

bool decode_lzw(gif_reader& in, int min_size, row_writer& out) {
  constexpr int kMaxCodes = 4096;
  std::array<std::uint16_t, kMaxCodes> prefix{};
  std::array<std::uint8_t, kMaxCodes> suffix{};
  std::array<std::uint8_t, kMaxCodes> stack{};
  const int clear = 1 << min_size, end = clear + 1;
  int next = clear + 2, width = min_size + 1, limit = 1 << width;
  int previous = -1, first = -1;
  for (int i = 0; i < clear; ++i) suffix[i] = std::uint8_t(i);
  code_reader codes(in);
  int code;
  while (codes.code(width, code)) {
    if (code == end) return true;
    if (code == clear) {
      next = clear + 2;
      width = min_size + 1;
      limit = 1 << width;
      previous = first = -1;
      continue;
    }
    if (code > next) return false;
    int depth = 0, expand = code;
    if (code == next) {
      if (previous < 0) return false;
      stack[depth++] = std::uint8_t(first);
      expand = previous;
    }
    // Each entry's prefix is an older code, so a chain is at most the
    // table long; the bound also holds for a table a bad stream confused.
    while (expand >= clear && depth < kMaxCodes) {
      stack[depth++] = suffix[expand];
      expand = prefix[expand];
    }
    if (expand >= clear) return false;
    first = expand;
    out.put(std::uint8_t(first));
    while (depth > 0) out.put(stack[--depth]);
    if (previous >= 0 && next < kMaxCodes) {
      prefix[next] = std::uint16_t(previous);
      suffix[next] = std::uint8_t(first);
      ++next;
      if (next >= limit && width < 12) {
        ++width;
        limit <<= 1;
      }
    }
    previous = code;
  }
  // The data ended without the end code: a picture that is complete is
  // kept, as most readers do; a short one is damaged.
  return out.full();
}

}  // namespace

Dib LoadGifDib(std::span<const std::uint8_t> data, std::int32_t& transparent) {
  transparent = -1;
  gif_reader in(data);
  std::uint8_t header[13];
  if (!in.bytes(header, sizeof header) || std::memcmp(header, "GIF", 3) != 0) return ImageFailed("not a GIF file");
  std::uint8_t colors[768] = {};
  auto read_table = [&](std::uint8_t packed) {
    std::memset(colors, 0, sizeof colors);
    return in.bytes(colors, 3 * (std::size_t{2} << (packed & 7)));
  };
  if ((header[10] & 0x80) && !read_table(header[10])) return ImageFailed("the GIF colour table is cut short");
  std::uint8_t kind;
  while (in.byte(kind) && kind != 0 && kind != ';') {
    if (kind == '!') {
      std::uint8_t label;
      if (!in.byte(label)) break;
      // Every extension is a run of sub-blocks; the first one of a graphic
      // control extension holds the transparency flag and index.
      std::uint8_t n, block[255];
      bool first_block = true, cut = false;
      while (in.byte(n) && n != 0) {
        if (!in.bytes(block, n)) {
          cut = true;
          break;
        }
        if (first_block && label == 0xF9 && n >= 4 && (block[0] & 1)) transparent = block[3];
        first_block = false;
      }
      if (cut) break;
      continue;
    }
    if (kind != ',') continue;
    std::uint8_t desc[9];
    if (!in.bytes(desc, sizeof desc)) return ImageFailed("the GIF image header is cut short");
    std::int32_t width = desc[4] | desc[5] << 8, height = desc[6] | desc[7] << 8;
    if ((desc[8] & 0x80) && !read_table(desc[8])) return ImageFailed("the GIF colour table is cut short");
    std::uint8_t min_size;
    if (!in.byte(min_size)) return ImageFailed("the GIF image data is missing");
    if (min_size < 2 || min_size > 8) return ImageFailed("unsupported GIF code size " + std::to_string(min_size));
    if (width == 0 || height == 0) return ImageFailed("the GIF picture has no size");
    constexpr const char* kShort = "the GIF picture is larger than its data can make";
    if (!gdi::picture_fits_data(std::uint64_t(width) * std::uint64_t(height), in.left(), kMostPerLzwByte))
      return ImageFailed(kShort);
    // Rows come in the order of the data: an interlaced image's four
    // passes each fill every 8th, 4th or 2nd row.
    std::vector<std::int32_t> order;
    GrowingDib::Place place;
    if (desc[8] & 0x40) {
      order = interlaced_order(height);
      place = [&order, width](Dib& dib, std::size_t n, const std::uint8_t* row) {
        std::memcpy(DibTopRow(dib, order[n]), row, std::size_t(width));
      };
    }
    GrowingDib picture(width, height, 8, 256, std::move(place));
    if (!picture.valid()) return ImageFailed("the GIF picture is too large");
    for (int i = 0; i < 256; ++i) {
      picture.colors()[i * 4] = colors[i * 3 + 2];
      picture.colors()[i * 4 + 1] = colors[i * 3 + 1];
      picture.colors()[i * 4 + 2] = colors[i * 3];
    }
    row_writer out(picture, width, height);
    if (!decode_lzw(in, min_size, out)) return ImageFailed("damaged GIF image data");
    // An end code before the last row leaves the rest blank, as far as the
    // free allowance goes, as a JPEG's data that end early do; one before
    // the first whole row leaves no picture to print.
    if (out.rows() == 0) return ImageFailed("the GIF image data end before its first row");
    out.flush();
    Dib dib = picture.finish();
    if (dib.empty()) return ImageFailed(kShort);
    return dib;
  }
  return ImageFailed("the GIF file holds no picture");
}

}  // namespace tessara::image
