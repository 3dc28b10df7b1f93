/*
 * Decodes the blocks of a PCL raster transfer into rows, collects the rows of one transfer into
 * one image, and turns finished images into the forms the device layer and the blits take. The
 * free decoders each take a block, a seed row where they need one and a byte limit, and return one
 * row. pcl_raster::Start sets the image's bounds; AddRow, AddPlane and AddEmptyRows then push rows
 * through decode and add_decoded into a flat buffer with one offset per row. Finish lays the rows
 * out at one stride and clears the object, which ignores rows until the next Start.
 */
#include "engine/languages/pcl/pcl_raster.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tessara::pcl {
namespace {

// Read as unsigned so that bytes above 127 are not sign-extended; callers check `i` against the
// size first.
std::uint8_t byte_at(std::string_view data, std::size_t i) { return static_cast<std::uint8_t>(data[i]); }

// Appends up to n copies of `bytes`, never past `limit`; false once full.
bool append_copies(raster_row& out, std::size_t n, std::span<const std::uint8_t> bytes, std::size_t limit) {
  // An empty pattern counts as fully appended. `room` is how many whole copies still fit below
  // `limit`: with 10 bytes held, a limit of 16 and a 3-byte unit, 2 copies fit. The false result
  // is what makes the decoders stop.
  if (bytes.empty()) return true;
  const std::size_t room = out.size() < limit ? (limit - out.size()) / bytes.size() : 0;
  const std::size_t copies = std::min(n, room);
  if (bytes.size() == 1) {
    out.insert(out.end(), copies, bytes[0]);
  } else {
    out.reserve(out.size() + copies * bytes.size());
    for (std::size_t k = 0; k < copies; ++k) out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return copies == n;
}

// Rounds up to even: 5 becomes 6, 6 stays 6.
std::size_t even(std::size_t n) { return n + (n & 1); }

// Pixel access for any of the depths an image can have.
std::uint32_t get_pixel(const raster_bitmap& bm, std::int32_t x, std::int32_t y) {
  // Sub-byte pixels are packed first pixel in the high bits. For 2 bits and x = 5: bit 10, byte 1,
  // shift 8 - 2 - 2 = 4. A 24-bit pixel comes back with its first stored byte lowest.
  const std::uint8_t* row = bm.rows.data() + static_cast<std::size_t>(y) * bm.stride;
  if (bm.bits == 24) {
    const std::uint8_t* p = row + static_cast<std::size_t>(x) * 3;
    return p[0] | (p[1] << 8) | (p[2] << 16);
  }
  const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(bm.bits);
  const int shift = 8 - bm.bits - static_cast<int>(bit % 8);
  return (row[bit / 8] >> shift) & ((1u << bm.bits) - 1);
}

// Mirrors get_pixel: the pixel's field is cleared through the mask and refilled, leaving the other
// pixels of the byte as they were.
void set_pixel(raster_bitmap& bm, std::int32_t x, std::int32_t y, std::uint32_t v) {
  std::uint8_t* row = bm.rows.data() + static_cast<std::size_t>(y) * bm.stride;
  if (bm.bits == 24) {
    std::uint8_t* p = row + static_cast<std::size_t>(x) * 3;
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
    p[2] = (v >> 16) & 0xFF;
    return;
  }
  const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(bm.bits);
  const int shift = 8 - bm.bits - static_cast<int>(bit % 8);
  const std::uint8_t mask = static_cast<std::uint8_t>(((1u << bm.bits) - 1) << shift);
  row[bit / 8] = static_cast<std::uint8_t>((row[bit / 8] & ~mask) | ((v << shift) & mask));
}

}  // namespace

// A width or depth of zero or less gives 0; 10 pixels of 1 bit give 2 bytes, 3 pixels of 24 bits
// give 9.
std::size_t BytesPerRow(std::int64_t pixels, int bits) {
  if (pixels <= 0 || bits <= 0) return 0;
  return static_cast<std::size_t>((pixels * bits + 7) / 8);
}

// Bytes 0x02 0xAA give three 0xAA. A lone byte at the end has no partner and is ignored; the loop
// ends once the limit is reached.
raster_row DecodeRunLength(std::string_view data, std::size_t limit) {
  raster_row out;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const std::uint8_t v = byte_at(data, i + 1);
    if (!append_copies(out, std::size_t{byte_at(data, i)} + 1, {&v, 1}, limit)) break;
  }
  return out;
}

// The loop needs a byte after each header, so a header at the very end is ignored. A header of
// -128 does nothing; n >= 0 copies n + 1 literal units; a negative n repeats the next unit 1 - n
// times (-3 gives 4 copies).
raster_row DecodePackBits(std::string_view data, bool pixel_mode, std::size_t limit) {
  raster_row out;
  const std::size_t unit = pixel_mode ? 3 : 1;
  std::size_t i = 0;
  while (i + 1 < data.size()) {
    const auto n = static_cast<std::int8_t>(byte_at(data, i++));
    if (n == -128) continue;
    if (n >= 0) {
      // A literal run is cut at the end of the data.
      const std::size_t want = (static_cast<std::size_t>(n) + 1) * unit;
      const std::size_t take = std::min({want, data.size() - i, limit - out.size()});
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                 data.begin() + static_cast<std::ptrdiff_t>(i + take));
      // The input moves past the whole literal even when the limit cut what was kept; the break
      // below then ends the row.
      i += std::min(want, data.size() - i);
      if (out.size() >= limit) break;
    } else {
      if (i + unit > data.size()) break;
      const auto* p = reinterpret_cast<const std::uint8_t*>(data.data() + i);
      i += unit;
      if (!append_copies(out, static_cast<std::size_t>(1 - n), {p, unit}, limit)) break;
    }
  }
  return out;
}

// The row starts as the seed, cut to the limit. In each command byte the top 3 bits are the count
// minus one (1 to 8 bytes) and the low 5 bits the offset from the end of the previous replacement.
// 0x45 replaces 3 bytes 5 bytes on. An offset of 31 goes on in the bytes after it, up to one below
// 255; places past the seed are filled with zeros.
raster_row DecodeDeltaRow(std::string_view data, std::span<const std::uint8_t> seed, std::size_t limit) {
  raster_row out(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(std::min(seed.size(), limit)));
  std::size_t at = 0;  // end of the previous replacement
  std::size_t i = 0;
  while (i < data.size()) {
    const std::uint8_t command = byte_at(data, i++);
    const std::size_t count = (command >> 5) + 1;
    std::size_t offset = command & 31;
    if (offset == 31) {
      for (;;) {
        if (i >= data.size()) return out;
        const std::uint8_t more = byte_at(data, i++);
        offset += more;
        if (more < 255) break;
        // Stops a long chain of 255s before the offset grows past the row.
        if (offset > limit) return out;
      }
    }
    at += offset;
    // `at` moves with every byte written, so the next command's offset counts from just after this
    // replacement; data that ends early ends the row.
    for (std::size_t k = 0; k < count && i < data.size(); ++k, ++i, ++at) {
      if (at >= limit) return out;
      if (at >= out.size()) out.resize(at + 1, 0);
      out[at] = byte_at(data, i);
    }
  }
  return out;
}

// The high bit of a command picks a run or a literal. A literal has its offset in bits 3 to 6 (0
// to 15) and its count in bits 0 to 2 plus one (1 to 8); a run has its offset in bits 5 and 6 (0
// to 3) and its count in bits 0 to 4 plus two (2 to 33). 0x85 is a run at offset 0 repeating the
// next byte 7 times.
raster_row DecodeReplacementDeltaRow(std::string_view data, std::span<const std::uint8_t> seed, std::size_t limit) {
  raster_row out(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(std::min(seed.size(), limit)));
  std::size_t i = 0;
  // A field at its largest goes on in the bytes after it, each added, up
  // to one below 255; false when the data ends first.
  auto widen = [&](std::size_t& value, bool more) {
    while (more) {
      if (i >= data.size()) return false;
      const std::uint8_t b = byte_at(data, i++);
      value += b;
      if (value > limit) return false;
      more = b == 255;
    }
    return true;
  };
  std::size_t at = 0;  // end of the previous replacement
  while (i < data.size()) {
    const std::uint8_t command = byte_at(data, i++);
    const bool run = (command & 0x80) != 0;
    std::size_t offset = run ? (command >> 5) & 3 : (command >> 3) & 15;
    std::size_t count = run ? (command & 31) + 2 : (command & 7) + 1;
    // The offset's extension bytes come before the count's, so the offset is widened first; a
    // chain that runs out of data or past the limit ends the row.
    if (!widen(offset, offset == (run ? 3u : 15u)) || !widen(count, count == (run ? 33u : 8u))) return out;
    at += offset;
    if (run) {
      if (i >= data.size()) return out;
      const std::uint8_t v = byte_at(data, i++);
      // The run is clipped at the limit, and the min keeps the fill empty when `at` is already
      // past it; `at` still moves by the whole count, so the check after the branch ends the row.
      const std::size_t end = std::min(at + count, limit);
      if (end > out.size()) out.resize(end, 0);
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(std::min(at, end)), out.begin() + static_cast<std::ptrdiff_t>(end), v);
      at += count;
    } else {
      for (std::size_t k = 0; k < count && i < data.size(); ++k, ++i, ++at) {
        if (at >= limit) return out;
        if (at >= out.size()) out.resize(at + 1, 0);
        out[at] = byte_at(data, i);
      }
    }
    if (at >= limit) return out;
  }
  return out;
}

// Flips every bit in place.
void InvertBytes(std::span<std::uint8_t> bytes) {
  for (auto& b : bytes) b = static_cast<std::uint8_t>(~b);
}

// Degrees are normalised first, so -90 acts as 270, and 0 returns a copy. Quarter turns swap width
// and height. At 90 the output pixel (x, y) is the source's (width - 1 - y, x), so the source's
// right column becomes the top row. Pixels go one by one through get_pixel and set_pixel, which
// works for every depth.
std::optional<raster_bitmap> RotateBitmap(const raster_bitmap& bm, std::int32_t degrees) {
  degrees %= 360;
  if (degrees < 0) degrees += 360;
  if (degrees % 90 != 0) return std::nullopt;
  if (degrees == 0) return bm;
  raster_bitmap out;
  out.bits = bm.bits;
  out.inverted = bm.inverted;
  const bool quarter = degrees != 180;
  out.width = quarter ? bm.height : bm.width;
  out.height = quarter ? bm.width : bm.height;
  out.stride = even(BytesPerRow(out.width, out.bits));
  out.rows.assign(out.stride * static_cast<std::size_t>(out.height), 0);
  for (std::int32_t y = 0; y < out.height; ++y) {
    for (std::int32_t x = 0; x < out.width; ++x) {
      std::int32_t sx = 0, sy = 0;
      if (degrees == 90) {
        sx = bm.width - 1 - y;
        sy = x;
      } else if (degrees == 180) {
        sx = bm.width - 1 - x;
        sy = bm.height - 1 - y;
      } else {
        sx = y;
        sy = bm.height - 1 - x;
      }
      set_pixel(out, x, y, get_pixel(bm, sx, sy));
    }
  }
  return out;
}

// The device layer takes no 2-bit depth, so those images become 4 bits a pixel. Indexed bitmaps
// get a table of 1 << bits entries, black by default; a 1-bit image without colours gets black and
// white, and given colours fill the table up to its size.
std::shared_ptr<gdi::Bitmap> RasterToBitmap(const raster_bitmap& bm, std::span<const gdi::ColorRef> colors) {
  const int bpp = bm.bits == 2 ? 4 : bm.bits;
  auto out = gdi::make_bitmap(bm.width, bm.height, bpp);
  if (!out || bm.rows.size() < bm.stride * static_cast<std::size_t>(bm.height)) return nullptr;
  if (bpp != 24) {
    const std::size_t entries = std::size_t{1} << bm.bits;
    out->palette.assign(entries, gdi::rgb(0, 0, 0));
    if (bm.bits == 1 && colors.empty()) out->palette[1] = gdi::rgb(255, 255, 255);
    for (std::size_t i = 0; i < entries && i < colors.size(); ++i) out->palette[i] = colors[i];
  }
  for (std::int32_t y = 0; y < bm.height; ++y) {
    const std::uint8_t* from = bm.rows.data() + static_cast<std::size_t>(y) * bm.stride;
    std::uint8_t* to = out->row(y);
    // Each 2-bit index is taken high bits first and ORed into the high half of the output byte for
    // even x and the low half for odd x.
    if (bm.bits == 2) {
      for (std::int32_t x = 0; x < bm.width; ++x) {
        const std::uint8_t v = (from[x / 4] >> (6 - 2 * (x % 4))) & 3;
        to[x / 2] = static_cast<std::uint8_t>(to[x / 2] | (x % 2 ? v : v << 4));
      }
    } else if (bm.bits == 24) {
      // PCL sends red first; device rows hold blue first.
      for (std::int32_t x = 0; x < bm.width; ++x) {
        to[3 * x] = from[3 * x + 2];
        to[3 * x + 1] = from[3 * x + 1];
        to[3 * x + 2] = from[3 * x];
      }
    } else {
      // Rows of the same depth are copied, up to the smaller of the two strides.
      std::copy_n(from, std::min<std::size_t>(bm.stride, static_cast<std::size_t>(out->stride)), to);
    }
  }
  return out;
}

// One-bit images in the PCL sense, which Finish inverted so that 0 is black, are inverted back to
// 1 for ink and stay at 1 bit. Every other image becomes 24-bit R, G, B rows: 24-bit rows are
// copied and indexes are looked up in `colors`, with an index past the table taken as black. Rows
// have no padding; with a width of 10, the last byte of each 1-bit row is masked with 0xC0.
std::vector<std::uint8_t> RasterSourceRows(const raster_bitmap& bm, std::span<const std::uint32_t> colors, int& bits) {
  // One-bit rows taken as they came are indexes, like deeper ones.
  const bool ink = bm.bits == 1 && bm.inverted;
  bits = ink ? 1 : 24;
  const std::size_t row_bytes = BytesPerRow(bm.width, bits);
  std::vector<std::uint8_t> out(row_bytes * static_cast<std::size_t>(std::max(bm.height, 0)), 0);
  for (std::int32_t y = 0; y < bm.height; ++y) {
    std::uint8_t* to = out.data() + static_cast<std::size_t>(y) * row_bytes;
    if (ink || bm.bits == 24) {
      std::copy_n(bm.rows.data() + static_cast<std::size_t>(y) * bm.stride, row_bytes, to);
      if (ink) InvertBytes({to, row_bytes});
      continue;
    }
    for (std::int32_t x = 0; x < bm.width; ++x) {
      const std::uint32_t index = get_pixel(bm, x, y);
      const std::uint32_t c = index < colors.size() ? colors[index] : 0;
      to[3 * x] = static_cast<std::uint8_t>(c >> 16);
      to[3 * x + 1] = static_cast<std::uint8_t>(c >> 8);
      to[3 * x + 2] = static_cast<std::uint8_t>(c);
    }
  }
  // Bits past the width stay clear of ink.
  if (bits == 1 && bm.width % 8 != 0)
    for (std::int32_t y = 0; y < bm.height; ++y)
      out[static_cast<std::size_t>(y) * row_bytes + row_bytes - 1] &= static_cast<std::uint8_t>(0xFF << (8 - bm.width % 8));
  return out;
}

// `bits` is 8 for 8-bit images and 4 otherwise. The rows are moved only when they already hold
// that depth, have no padding and are complete. A 4-bit image 6 wide has 3 bytes a row but a
// stride of 4, so it goes through the copying overload.
std::vector<std::uint8_t> RasterIndexRows(raster_bitmap&& bm, int& bits) {
  bits = bm.bits == 8 ? 8 : 4;
  // Rows of the depth the blit takes, without padding, go as they are.
  if (bm.bits == bits && bm.width > 0 && bm.height > 0 &&
      bm.stride == BytesPerRow(bm.width, bits) && bm.rows.size() == bm.stride * static_cast<std::size_t>(bm.height))
    return std::move(bm.rows);
  return RasterIndexRows(static_cast<const raster_bitmap&>(bm), bits);
}

// Depths other than 2, 4 and 8 and empty images give no rows, though `bits` is still set. `out`
// starts zeroed by resize, which lets the 2-bit conversion OR the indexes in.
std::vector<std::uint8_t> RasterIndexRows(const raster_bitmap& bm, int& bits) {
  std::vector<std::uint8_t> out;
  bits = bm.bits == 8 ? 8 : 4;
  if (bm.width <= 0 || bm.height <= 0 || (bm.bits != 2 && bm.bits != 4 && bm.bits != 8)) return out;
  const std::size_t w = static_cast<std::size_t>(bm.width), row_bytes = (w * static_cast<std::size_t>(bits) + 7) / 8;
  out.resize(row_bytes * static_cast<std::size_t>(bm.height));
  for (std::int32_t y = 0; y < bm.height; ++y) {
    const std::uint8_t* row = bm.rows.data() + static_cast<std::size_t>(y) * bm.stride;
    std::uint8_t* to = out.data() + static_cast<std::size_t>(y) * row_bytes;
    if (bm.bits == bits) {
      // Same depth: each row is copied without its padding.
      std::copy_n(row, std::min(row_bytes, bm.stride), to);
      continue;
    }
    // Two-bit indexes, four a byte, become four-bit ones.
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t index = (row[x / 4] >> (6 - 2 * (x % 4))) & 3;
      to[x / 2] = static_cast<std::uint8_t>(to[x / 2] | (index << ((x & 1) ? 0 : 4)));
    }
  }
  return out;
}

// ---- the image of one transfer ----

void pcl_raster::Clear() {
  // shrink_to_fit hands back the memory of a large image before the next transfer. Mode, depth,
  // planes and page bound stay as they were until the next Start sets them.
  started_ = false;
  stride_ = fixed_stride_ = 0;
  max_bytes_ = 0;
  data_.clear();
  data_.shrink_to_fit();
  offsets_.clear();
  offsets_.shrink_to_fit();
  last_.clear();
  plane_rows_.clear();
  plane_seeds_.clear();
  full_logged_ = false;
}

// Planes other than 3 or 4 count as one, and several planes always make 4-bit indexes. A size of
// zero or less is unset (-1). A known width fixes the stride: 1000 pixels of 1 bit take 125 bytes,
// stored at 126. The reservation never exceeds kMaxRasterBytes.
void pcl_raster::Start(std::int32_t mode, int bits, std::int32_t src_width, std::int32_t src_height,
                       std::int32_t dpi, bool invert, int planes, std::int32_t page_side) {
  Clear();
  // An unscaled image draws nothing past the sheet: its rows are cut there
  // and later rows dropped, so a raster that claims more costs no more than
  // the page.
  page_side_ = (mode == 0 || mode == 1) && page_side > 0 ? page_side : 0;
  if (page_side_ > 0) {
    if (src_width > page_side_) src_width = page_side_;
    if (src_height > page_side_) src_height = page_side_;
  }
  started_ = true;
  planes_ = planes == 3 || planes == 4 ? planes : 1;
  if (planes_ > 1) bits = 4;
  plane_seeds_.assign(static_cast<std::size_t>(planes_), {});
  mode_ = mode;
  bits_ = bits;
  invert_ = invert;
  src_width_ = src_width > 0 ? src_width : -1;
  src_height_ = src_height > 0 ? src_height : -1;
  dpi_ = dpi;
  if (src_width_ > 0) {
    fixed_stride_ = even(std::min(BytesPerRow(src_width_, bits_), kMaxRasterRowBytes));
    stride_ = fixed_stride_;
    // The rows of a known size go into one buffer, never moved as it grows.
    if (src_height_ > 0)
      data_.reserve(std::min(fixed_stride_ * static_cast<std::size_t>(std::min<std::int64_t>(src_height_, kMaxRasterRows)),
                             kMaxRasterBytes));
  }
}

// A row fits while the row count stays below kMaxRasterRows and below a known source height, and
// while the rows so far plus this one, each at the widest stride, stay within kMaxRasterBytes.
// Finish lays every row out at one stride, so that is what is counted. The message is given once
// an image, and not when the source height is what stops the rows.
bool pcl_raster::room_for(std::size_t bytes) {
  const std::size_t rows = offsets_.size();
  const bool fits = rows < kMaxRasterRows && (src_height_ < 0 || rows < static_cast<std::size_t>(src_height_)) &&
                    (rows + 1) * std::max({stride_, even(bytes), std::size_t{1}}) <= kMaxRasterBytes;
  // Rows past the source height are cut anyway; past the bounds they are
  // dropped with one line.
  if (!fits && !full_logged_ && (src_height_ < 0 || rows < static_cast<std::size_t>(src_height_))) {
    full_logged_ = true;
    if (log) log("Raster image too large: rows dropped after " + std::to_string(rows));
  }
  return fits;
}

// A row longer than the fixed stride is cut to the exact bytes of the source width (1000 pixels of
// 1 bit: 125 bytes), then stored at the stride with zero padding. With a page bound, rows past the
// page side are refused and each row is cut to it. False means the row was dropped, which ends the
// repeat loops. `last_` keeps the cut row as the next delta row's seed.
bool pcl_raster::add_decoded(raster_row row) {
  if (fixed_stride_ > 0 && row.size() > fixed_stride_) row.resize(BytesPerRow(src_width_, bits_));
  if (page_side_ > 0) {
    if (offsets_.size() >= static_cast<std::size_t>(page_side_)) return false;
    row.resize(std::min(row.size(), BytesPerRow(page_side_, bits_)));
  }
  if (!room_for(row.size())) return false;
  max_bytes_ = std::max(max_bytes_, row.size());
  stride_ = std::max(stride_, even(row.size()));
  offsets_.push_back(data_.size());
  data_.insert(data_.end(), row.begin(), row.end());
  // Rows of a known width lie at their stride, as the image holds them.
  if (fixed_stride_ > 0) data_.resize(offsets_.back() + fixed_stride_, 0);
  last_ = std::move(row);
  return true;
}

// A first row by delta with no data becomes one zero byte. Method 0 and any other number take the
// block raw, cut to the row bound.
raster_row pcl_raster::decode(std::string_view data, std::int32_t method, bool pixel_packbits,
                              const raster_row& seed) {
  switch (method) {
    case 1: return DecodeRunLength(data);
    case 2: return DecodePackBits(data, pixel_packbits);
    case 3:
      if (offsets_.empty() && data.empty()) return raster_row(1, 0);
      return DecodeDeltaRow(data, seed);
    case 9: return DecodeReplacementDeltaRow(data, seed);
    default: {
      const std::string_view cut = data.substr(0, kMaxRasterRowBytes);
      return raster_row(cut.begin(), cut.end());
    }
  }
}

// With several planes this block is the row's last plane and completes it; otherwise it is decoded
// with the previous row as its seed.
void pcl_raster::add_by_method(std::string_view data, std::int32_t method, bool pixel_packbits) {
  if (planes_ > 1) {
    end_planes(data, method, pixel_packbits);
    return;
  }
  add_decoded(decode(data, method, pixel_packbits, last_));
}

// Unknown methods are logged and taken as raw. An adaptive block is taken raw here, and planes
// past the image's count are dropped without a message. Each plane's seed is the previous row of
// that same plane.
void pcl_raster::AddPlane(std::string_view data, std::int32_t method, bool pixel_packbits) {
  if (!started_) return;
  if (method < 0 || method == 4 || (method > 5 && method != 9)) {
    if (log) log("unknown bitmap compression: " + std::to_string(method));
    method = 0;
  }
  const std::size_t k = plane_rows_.size();
  // Adaptive blocks hold whole rows; a plane of one is taken as it came.
  if (k < static_cast<std::size_t>(planes_))
    plane_rows_.push_back(decode(data, method == 5 ? 0 : method, pixel_packbits, plane_seeds_[k]));
}

// The last plane completes the row: for one plane the row is that plane;
// for three, each pixel's index gathers a bit from each plane.
void pcl_raster::end_planes(std::string_view last, std::int32_t method, bool pixel_packbits) {
  // Planes a row leaves out are fed as empty blocks: by delta row or method 9 they repeat their
  // previous row, by other methods they are blank.
  AddPlane(last, method, pixel_packbits);
  // A DeskJet leaves out the planes after the last one that changed.
  while (plane_rows_.size() < static_cast<std::size_t>(planes_)) AddPlane({}, method, pixel_packbits);
  // Moving the planes out and clearing leaves the next row starting with no planes held.
  std::vector<raster_row> planes = std::move(plane_rows_);
  plane_rows_.clear();
  std::size_t bytes = 0;
  for (auto& plane : planes) {
    // With a known width each plane is cut to its 1-bit bytes.
    if (fixed_stride_ > 0) plane.resize(std::min(plane.size(), BytesPerRow(src_width_, 1)));
    bytes = std::max(bytes, plane.size());
  }
  // A plane byte is eight pixels, four bytes of indexes: each of its bits
  // becomes the low bit of a pixel's index, the plane's shift moves it up.
  static const std::array<std::uint32_t, 256> spread = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::size_t b = 0; b < t.size(); ++b) {
      std::uint8_t o[4] = {};
      for (int j = 0; j < 8; ++j)
        if (b & (0x80u >> j)) o[j / 2] = static_cast<std::uint8_t>(o[j / 2] | (j % 2 ? 0x01 : 0x10));
      std::memcpy(&t[b], o, 4);
    }
    return t;
  }();
  // Each plane byte yields 4 output bytes, so planes of 5 bytes make a row of 20. The buffer is
  // rounded up to whole words for the 4-byte reads and writes, then cut back below.
  const std::size_t size = std::min(bytes * 4, kMaxRasterRowBytes);
  raster_row row((size + 3) / 4 * 4, 0);
  for (std::size_t k = 0; k < planes.size(); ++k) {
    const std::size_t n = std::min(planes[k].size(), row.size() / 4);
    std::uint8_t* out = row.data();
    for (std::size_t i = 0; i < n; ++i, out += 4) {
      std::uint32_t v;
      std::memcpy(&v, out, 4);
      v |= spread[planes[k][i]] << k;
      std::memcpy(out, &v, 4);
    }
    // The decoded plane becomes that plane's seed for the next row.
    plane_seeds_[k] = std::move(planes[k]);
  }
  row.resize(size);
  add_decoded(std::move(row));
}

// An adaptive block is a run of 3-byte headers: an operation and a 16-bit count, high byte first.
// 04 00 03 adds three empty rows; operation 5 repeats the previous row until the count is met or a
// row is refused; operations 0 to 3 decode the next n bytes as one row. Other operations are
// logged and their bytes skipped. A header cut short ends the block.
void pcl_raster::AddRow(std::string_view data, std::int32_t method, bool pixel_packbits) {
  if (!started_) return;
  if (method == 5) {
    std::size_t i = 0;
    while (i + 3 <= data.size()) {
      const std::uint8_t op = byte_at(data, i);
      const std::size_t n = (std::size_t{byte_at(data, i + 1)} << 8) | byte_at(data, i + 2);
      i += 3;
      // Empty and repeated rows carry a row count and no data.
      if (op == 4) {
        AddEmptyRows(static_cast<std::int64_t>(n));
        continue;
      }
      if (op == 5) {
        for (std::size_t k = 0; k < n && add_decoded(last_); ++k) {
        }
        continue;
      }
      if (op <= 3) add_by_method(data.substr(i, std::min(n, data.size() - i)), op, pixel_packbits);
      else if (log) log("unknown bitmap compression: " + std::to_string(op));
      i += std::min(n, data.size() - i);
    }
    return;
  }
  // Methods 4 and 6 to 8, like negative ones, become raw.
  if (method < 0 || (method > 3 && method != 9)) {
    if (log) log("unknown bitmap compression: " + std::to_string(method));
    method = 0;
  }
  add_by_method(data, method, pixel_packbits);
}

// The seeds are cleared even for a count of zero or less. Empty rows are stored as zero bytes,
// which read as white once Finish inverts a one-bit image; the loop stops at the first refused
// row.
void pcl_raster::AddEmptyRows(std::int64_t n) {
  if (!started_) return;
  // The rows after an offset, even one of none, are deltas from blank ones.
  for (auto& seed : plane_seeds_) seed.clear();
  last_.clear();
  for (std::int64_t k = 0; k < n && add_decoded({}); ++k) {
  }
}

// With no source width, the width comes from the widest row: 125 bytes of 1 bit give 1000 pixels,
// 10 bytes of 24 bits give 3. The stride is at least 2, the width is then capped to what the
// stride holds, and the stride is grown to an even size that holds the width.
std::optional<raster_bitmap> pcl_raster::Finish() {
  if (!started_ || offsets_.empty()) {
    Clear();
    return std::nullopt;
  }
  raster_bitmap bm;
  bm.bits = bits_;
  bm.inverted = invert_ && bits_ == 1;
  bm.stride = std::max(stride_, std::size_t{2});
  bm.height = static_cast<std::int32_t>(offsets_.size());
  if (src_width_ > 0) {
    bm.width = src_width_;
  } else {
    const std::size_t pixels = bits_ == 24 ? max_bytes_ / 3 : max_bytes_ * 8 / static_cast<std::size_t>(bits_);
    bm.width = static_cast<std::int32_t>(std::max<std::size_t>(pixels, 1));
  }
  // Never wider than the rows hold (a source width past the row bound),
  // and the rows hold at least one whole pixel (a 24-bit row of two bytes).
  bm.width = std::max<std::int32_t>(1, std::min<std::int32_t>(bm.width, static_cast<std::int32_t>(
      bits_ == 24 ? bm.stride / 3 : bm.stride * 8 / static_cast<std::size_t>(bits_))));
  bm.stride = std::max(bm.stride, even(BytesPerRow(bm.width, bits_)));
  // With a known width every row was padded to the fixed stride, so the buffer is already the
  // image and is moved; otherwise each row is copied into its zeroed slot.
  if (fixed_stride_ == bm.stride && data_.size() == bm.stride * offsets_.size()) {
    // The rows already lie at the image's stride.
    bm.rows = std::move(data_);
  } else {
    bm.rows.assign(bm.stride * offsets_.size(), 0);
    for (std::size_t r = 0; r < offsets_.size(); ++r) {
      const std::size_t from = offsets_[r];
      const std::size_t to = r + 1 < offsets_.size() ? offsets_[r + 1] : data_.size();
      std::copy(data_.begin() + static_cast<std::ptrdiff_t>(from), data_.begin() + static_cast<std::ptrdiff_t>(to),
                bm.rows.begin() + static_cast<std::ptrdiff_t>(r * bm.stride));
    }
  }
  if (bm.inverted) InvertBytes(bm.rows);
  // Clearing leaves the object ready for the next Start.
  Clear();
  return bm;
}

}  // namespace tessara::pcl
