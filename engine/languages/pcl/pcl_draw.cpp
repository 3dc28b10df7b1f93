// Fills and bitmaps through the PCL pattern, transparency modes and logical
// operation.  The outcome is worked out pixel by pixel for the area (the
// page's pixels are the only unknown), then drawn with as few device calls
// as it takes: one solid fill, one two-colour image, or one stencil per
// colour where the page shows through.
#include "engine/languages/pcl/pcl_draw.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "engine/job/zt_job.h"
#include "platform/gdi/drawn_area.h"
#include "platform/gdi/objects.h"
#include "platform/gdi/rop.h"

namespace tessara::pcl {

namespace {

constexpr std::uint32_t kWhite = 0xFFFFFF;
// A result that keeps what the page holds, or'ed with the colour the page
// shows there (blank paper when the page is not known).
constexpr std::uint32_t kKeep = 0x1000000;
// A stencil colour cannot be white (white samples are the ones left out):
// white paint goes down as the nearest colour that is not.
constexpr std::uint32_t kStencilWhite = 0xFFFFFE;
// Colours in one area drawn as stencils; more become one colour image.
constexpr std::size_t kMaxStencils = 16;
// Rows of an area whose page is read and drawn at once: the page's pixels
// are held for this many pixels at most.
constexpr std::int64_t kBandPixels = std::int64_t(1) << 22;

gdi::ColorRef color_ref(std::uint32_t rgb) {
  return gdi::ColorRef(((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16));
}

// The ternary operation on all three channels at once: it is bitwise, so
// one pass over the 24-bit words does what three byte passes would.
std::uint32_t rop_rgb(std::uint8_t rop, std::uint32_t t, std::uint32_t s, std::uint32_t d) {
  std::uint32_t out = 0;
  for (int i = 0; i < 8; ++i) {
    if (!((rop >> i) & 1)) continue;
    out |= ((i & 4) ? t : ~t) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
  }
  return out & 0xFFFFFF;
}

void put_le(std::uint8_t*& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) *out++ = std::uint8_t(v >> (8 * i));
}

// A top-down packed DIB of `bits` (1, 4, 8 or 24) per pixel with the colour table,
// built in one buffer that the rows are written into where they lie: a
// page-sized area's rows are never copied, and the buffer is cleared only
// when the caller asks for it (fresh memory comes cleared then, without
// being touched).
class packed_dib {
 public:
  packed_dib(std::int32_t w, std::int32_t h, int bits, std::initializer_list<std::uint32_t> table, bool clear)
      : packed_dib(w, h, bits, std::span<const std::uint32_t>(table.begin(), table.size()), clear) {}
  packed_dib(std::int32_t w, std::int32_t h, int bits, std::span<const std::uint32_t> table, bool clear)
      : stride_(((std::size_t(w) * std::size_t(bits) + 31) / 32) * 4),
        head_(40 + table.size() * 4),
        size_(head_ + stride_ * std::size_t(h)) {
    data_.reset(static_cast<std::uint8_t*>(clear ? std::calloc(size_, 1) : std::malloc(size_)));
    if (!data_) throw std::bad_alloc();
    std::uint8_t* out = data_.get();
    put_le(out, 40, 4);
    put_le(out, std::uint32_t(w), 4);
    put_le(out, std::uint32_t(-h), 4);
    put_le(out, 1, 2);
    put_le(out, std::uint32_t(bits), 2);
    put_le(out, 0, 4);
    put_le(out, std::uint32_t(stride_ * std::size_t(h)), 4);
    put_le(out, 11811, 4);  // 300 dpi
    put_le(out, 11811, 4);
    put_le(out, std::uint32_t(table.size()), 4);
    put_le(out, 0, 4);
    for (std::uint32_t c : table) put_le(out, c & 0xFFFFFF, 4);  // blue, green, red as 0xRRGGBB reads little-endian
  }

  std::size_t stride() const { return stride_; }
  std::uint8_t* row(std::size_t y) { return data_.get() + head_ + y * stride_; }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

 private:
  struct free_memory {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::size_t stride_, head_, size_;
  std::unique_ptr<std::uint8_t, free_memory> data_;
};

bool draw_dib(job::zt_job& job, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
              const packed_dib& dib, std::uint32_t rop) {
  return job.StretchDIBits(job.DC, x, y, w, h, 0, 0, w, h, dib.bytes(), rop) != 0;
}

// One colour over the whole area, as a vector fill.
bool fill_solid(job::zt_job& job, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t rgb) {
  const gdi::Handle brush = gdi::create_solid_brush(color_ref(rgb));
  const gdi::Handle old = job.SelectObject(job.DC, brush);
  const bool painted = job.PatBlt(job.DC, x, y, w, h, gdi::rop::patcopy);
  job.SelectObject(job.DC, old);
  gdi::delete_object(brush);
  return painted;
}

bool bit_at(const std::vector<std::uint8_t>& rows, std::size_t stride, std::int64_t x, std::int64_t y) {
  return (rows[std::size_t(y) * stride + std::size_t(x >> 3)] >> (7 - (x & 7))) & 1;
}

// `v` modulo `n` (n > 0), never negative.
std::int64_t wrap(std::int64_t v, std::int64_t n) {
  v %= n;
  return v < 0 ? v + n : v;
}

// The tile's pixels under the rows of an area, a row at a time.  The tile
// pixel under the page pixel (across, down), counted in tile pixels from
// the reference point, is laid down turned counter-clockwise about that
// point and repeats in every direction; so one coordinate of the tile
// follows the column alone and the other the row alone, and rows that meet
// the same tile line are alike.  Each such row is worked out once.
class tile_rows {
 public:
  tile_rows(const pcl_paint& paint, const job::draw_place& at, double ox, double oy, std::int32_t x0,
            std::int32_t cw)
      : paint_(paint), oy_(oy), cw_(cw), turns_(paint.tile_turns & 3), stride_(std::size_t(paint.tile_width + 7) / 8) {
    const bool quarter = turns_ & 1;
    // A tile turned a quarter lies with its rows across the page.
    const double dpi_across = quarter ? paint.tile_dpi_y : paint.tile_dpi_x;
    dpi_down_ = quarter ? paint.tile_dpi_x : paint.tile_dpi_y;
    page_dpi_y_ = at.dpi_y;
    // Across the page: the tile's column (turns 0, 2) or line (1, 3).
    const std::int64_t n = quarter ? paint.tile_height : paint.tile_width;
    column_.resize(std::size_t(cw));
    for (std::int32_t px = 0; px < cw; ++px) {
      const auto across = std::int64_t(std::floor((x0 + px - ox) * dpi_across / at.dpi_x));
      column_[std::size_t(px)] = std::int32_t(wrap(turns_ == 2 || turns_ == 3 ? -across - 1 : across, n));
    }
    rows_.resize(std::size_t(quarter ? paint.tile_width : paint.tile_height));
  }

  // Which of the tile's lines (turns 0, 2) or columns (1, 3) page row `dy`
  // meets: rows with the same key are alike.
  std::size_t key(std::int32_t dy) const {
    const auto down = std::int64_t(std::floor((dy - oy_) * dpi_down_ / page_dpi_y_));
    switch (turns_) {
      case 1: return std::size_t(wrap(-down - 1, paint_.tile_width));
      case 2: return std::size_t(wrap(-down - 1, paint_.tile_height));
      case 3: return std::size_t(wrap(down, paint_.tile_width));
      default: return std::size_t(wrap(down, paint_.tile_height));
    }
  }

  // How many different keys there are.
  std::size_t keys() const { return rows_.size(); }

  // The tile's pixels along page row `dy`, one byte (0 or 1) a column.
  const std::vector<std::uint8_t>& row(std::int32_t dy) {
    const std::size_t k = key(dy);
    std::vector<std::uint8_t>& r = rows_[k];
    if (r.empty()) {
      r.resize(std::size_t(cw_));
      for (std::size_t px = 0; px < r.size(); ++px) {
        const std::int64_t c = column_[px];
        r[px] = turns_ & 1 ? bit(std::int64_t(k), c) : bit(c, std::int64_t(k));
      }
    }
    return r;
  }

 private:
  std::uint8_t bit(std::int64_t x, std::int64_t y) const {
    return (paint_.tile[std::size_t(y) * stride_ + std::size_t(x >> 3)] >> (7 - (x & 7))) & 1;
  }

  const pcl_paint& paint_;
  double oy_, dpi_down_ = 300;
  std::int32_t page_dpi_y_ = 300;
  std::int32_t cw_, turns_;
  std::size_t stride_;
  std::vector<std::int32_t> column_;
  std::vector<std::vector<std::uint8_t>> rows_;
};

// Draws the results of an area (x, y, w, h) given pixel by pixel by
// each(use), use(px, py, result, page) with the page's colour beneath, with
// as few device calls as it takes.
template <class Each>
bool draw_results(job::zt_job& job, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Each&& each) {
  // The distinct colours painted, whether some pixels keep the page, and
  // whether every painted colour can go down as a stencil: a stencil is
  // ANDed with the page, which gives the colour only where the page holds
  // all of its bits (blank paper always does).
  std::vector<std::uint32_t> colors;
  bool keep = false, stencils_paint = true;
  each([&](std::int32_t, std::int32_t, std::uint32_t r, std::uint32_t page) {
    if (r & kKeep) {
      keep = true;
      return;
    }
    if ((r & page) != r) stencils_paint = false;
    if (colors.size() <= kMaxStencils && std::find(colors.begin(), colors.end(), r) == colors.end()) colors.push_back(r);
  });
  if (colors.empty()) return true;
  // The mask of the pixels of `color`, in a DIB of the two colours.
  auto mask_of = [&](std::uint32_t color, std::initializer_list<std::uint32_t> table) {
    packed_dib dib(w, h, 1, table, true);
    each([&](std::int32_t px, std::int32_t py, std::uint32_t r, std::uint32_t) {
      if (r == color) dib.row(std::size_t(py))[std::size_t(px >> 3)] |= std::uint8_t(0x80 >> (px & 7));
    });
    return dib;
  };
  if (!keep && colors.size() == 1) return fill_solid(job, x, y, w, h, colors[0]);
  if (!keep && colors.size() == 2)
    return draw_dib(job, x, y, w, h, mask_of(colors[1], {colors[0], colors[1]}), gdi::rop::srccopy);
  if (colors.size() > kMaxStencils || !stencils_paint) {
    // A colour image of the area (many colours, or colours a stencil
    // cannot lay over the page); pixels that keep the page show what it
    // holds (blank paper when it cannot be read).
    packed_dib dib(w, h, 24, {}, false);
    for (std::int32_t py = 0; py < h; ++py) std::memset(dib.row(std::size_t(py)), 0xFF, dib.stride());
    each([&](std::int32_t px, std::int32_t py, std::uint32_t r, std::uint32_t) {
      std::uint8_t* p = dib.row(std::size_t(py)) + std::size_t(px) * 3;
      p[0] = std::uint8_t(r);
      p[1] = std::uint8_t(r >> 8);
      p[2] = std::uint8_t(r >> 16);
    });
    return draw_dib(job, x, y, w, h, dib, gdi::rop::srccopy);
  }
  // One stencil per colour: its pixels painted, every other left as it is.
  bool ok = true;
  for (std::uint32_t c : colors)
    ok = draw_dib(job, x, y, w, h, mask_of(c, {kWhite, c == kWhite ? kStencilWhite : c}), gdi::rop::srcand) && ok;
  return ok;
}

// The page beneath the area (logical units of the job's context) as the
// context holding the page shows it, one pixel per pixel of the area.
bool read_beneath(gdi::Hdc page, const gdi::Rect& area, std::vector<std::uint32_t>& out) {
  const gdi::Dc* dc = gdi::dc_from(page);
  if (!dc) return false;
  gdi::Point corners[2] = {{area.left, area.top}, {area.right, area.bottom}};
  if (!dc->lp_to_dp(corners)) return false;
  const gdi::Rect device{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
  if (device.width() <= 0 || device.height() <= 0) return false;  // a mirrored mapping
  if (device.width() == area.width() && device.height() == area.height())
    return gdi::read_drawn_area(page, device, out);
  std::vector<std::uint32_t> read;
  if (!gdi::read_drawn_area(page, device, read)) return false;
  const std::int64_t w = area.width(), h = area.height(), dw = device.width(), dh = device.height();
  out.resize(std::size_t(w * h));
  for (std::int64_t py = 0; py < h; ++py)
    for (std::int64_t px = 0; px < w; ++px)
      out[std::size_t(py * w + px)] = read[std::size_t((py * dh / h) * dw + px * dw / w)];
  return true;
}

// Draws an area whose results hang on the page beneath, a band of rows at
// a time, each band's page read from the context that holds what the page
// shows; nothing when the job keeps no such page or it cannot be read.
template <class EachResult>
std::optional<bool> paint_over_page(job::zt_job& job, std::int32_t x0, std::int32_t y0, std::int32_t cw,
                                    std::int32_t ch, EachResult& each_result) {
  const gdi::Hdc page = job.DrawnPageDC(job.DC);
  if (!page) return std::nullopt;
  const std::int32_t band = std::int32_t(std::clamp<std::int64_t>(kBandPixels / cw, 1, ch));
  std::vector<std::uint32_t> beneath;
  bool ok = true;
  for (std::int32_t row0 = 0; row0 < ch; row0 += band) {
    const std::int32_t row1 = std::min(ch, row0 + band);
    if (!read_beneath(page, {x0, y0 + row0, x0 + cw, y0 + row1}, beneath)) {
      if (row0 == 0) return std::nullopt;
      beneath.assign(std::size_t(cw) * std::size_t(row1 - row0), kWhite);
    }
    ok = draw_results(job, x0, y0 + row0, cw, row1 - row0,
                      [&](auto&& use) {
                        each_result(row0, row1, beneath.data(),
                                    [&](std::int32_t px, std::int32_t py, std::uint32_t r, std::uint32_t d) {
                                      use(px, py - row0, r, d);
                                    });
                      }) &&
         ok;
  }
  return ok;
}

// Draws a fill whose every pixel is one of two results, by the tile pixel
// beneath it (`result(coloured)`: a colour, kKeep, or none when it hangs on
// the page), with the device calls draw_results would make for the same
// pixels: each distinct tile row is packed once and the area's mask built
// from copies of them.  Nothing when a result hangs on the page.
template <class Result>
std::optional<bool> fill_with_tile(job::zt_job& job, std::int32_t x0, std::int32_t y0, std::int32_t cw,
                                   std::int32_t ch, tile_rows& tiles, Result&& result) {
  const std::size_t stride = ((std::size_t(cw) + 31) / 32) * 4;
  std::vector<std::vector<std::uint8_t>> packed;
  std::vector<std::int32_t> packed_of(static_cast<std::size_t>(ch));
  std::vector<std::int32_t> packed_for_key(tiles.keys(), -1);
  bool any[2] = {false, false};
  for (std::int32_t py = 0; py < ch; ++py) {
    std::int32_t& index = packed_for_key[tiles.key(y0 + py)];
    if (index < 0) {
      const std::vector<std::uint8_t>& bits = tiles.row(y0 + py);
      std::vector<std::uint8_t> row(stride, 0);
      for (std::size_t px = 0; px < bits.size(); ++px) {
        any[bits[px]] = true;
        if (bits[px]) row[px >> 3] |= std::uint8_t(0x80 >> (px & 7));
      }
      index = std::int32_t(packed.size());
      packed.push_back(std::move(row));
    }
    packed_of[std::size_t(py)] = index;
  }
  const bool first_coloured = tiles.row(y0)[0] != 0;
  std::optional<std::uint32_t> results[2];
  for (int b = 0; b < 2; ++b)
    if (any[b] && !(results[b] = result(b == 1))) return std::nullopt;
  // The colours in the order the pixels first show them, as draw_results
  // lists them, and whether some pixels keep the page.
  std::vector<std::uint32_t> colors;
  bool keep = false;
  for (int b : {first_coloured ? 1 : 0, first_coloured ? 0 : 1}) {
    if (!any[b]) continue;
    if (*results[b] & kKeep)
      keep = true;
    else if (std::find(colors.begin(), colors.end(), *results[b]) == colors.end())
      colors.push_back(*results[b]);
  }
  if (colors.empty()) return true;
  if (!keep && colors.size() == 1) return fill_solid(job, x0, y0, cw, ch, colors[0]);
  // The mask of the pixels of `color`: the tile's coloured pixels, or its
  // white ones (the bits past the width left clear), in a DIB of the table.
  auto mask_of = [&](std::uint32_t color, std::initializer_list<std::uint32_t> table) {
    const bool of_coloured = any[1] && *results[1] == color;
    if (!of_coloured) {
      const std::size_t full = std::size_t(cw) / 8;
      for (auto& row : packed) {
        for (std::size_t i = 0; i < full; ++i) row[i] = std::uint8_t(~row[i]);
        if (cw % 8) row[full] = std::uint8_t(~row[full] & (0xFF00 >> (cw % 8)));
      }
    }
    packed_dib dib(cw, ch, 1, table, false);
    for (std::int32_t py = 0; py < ch; ++py)
      std::memcpy(dib.row(std::size_t(py)), packed[std::size_t(packed_of[std::size_t(py)])].data(), stride);
    return dib;
  };
  if (!keep) return draw_dib(job, x0, y0, cw, ch, mask_of(colors[1], {colors[0], colors[1]}), gdi::rop::srccopy);
  // One colour over the part that does not keep the page: a stencil.
  const std::uint32_t c = colors[0];
  return draw_dib(job, x0, y0, cw, ch, mask_of(c, {kWhite, c == kWhite ? kStencilWhite : c}), gdi::rop::srcand);
}

// Draws the part (x0, y0, cw, ch) of an indexed source (4 or 8 bits a
// pixel) stretched over (x, y, w, h) whose every pixel's result comes from
// its index alone (`result` as for draw_source_rows).  The results are
// worked out once an index, and the area goes down as one indexed image
// whose table holds them, made of the source's rows: the pixels that keep
// the page share one white entry and the image is ANDed with the page
// (white leaves it as it is), where draw_source_rows would lay one
// area-sized stencil per colour.  A source that the area holds a whole
// number of times across and down goes at its own resolution, the device
// stretching it; else at the area's.  Nothing when a result hangs on the
// page.
template <class Result>
std::optional<bool> draw_indexed_rows(job::zt_job& job, const pcl_source& source, std::int32_t x0, std::int32_t y0,
                                      std::int32_t cw, std::int32_t ch, std::int32_t x, std::int32_t y,
                                      std::int32_t w, std::int32_t h, std::size_t src_stride, Result&& result) {
  const int sbits = source.bits;
  auto index_at = [sbits](const std::uint8_t* bytes, std::int64_t sx) -> std::uint8_t {
    return sbits == 8 ? bytes[sx] : std::uint8_t((bytes[sx >> 1] >> ((sx & 1) ? 0 : 4)) & 15);
  };
  // The source column of each of the image's columns and the source row of
  // each of its rows, and where the image goes.
  std::vector<std::int64_t> column, row;
  gdi::Rect to;
  const std::int64_t kx = w / source.width, ky = h / source.height;
  const std::int64_t sx0 = (x0 - x) / std::max<std::int64_t>(kx, 1), sx1 = (x0 + cw - 1 - x) / std::max<std::int64_t>(kx, 1);
  const std::int64_t sy0 = (y0 - y) / std::max<std::int64_t>(ky, 1), sy1 = (y0 + ch - 1 - y) / std::max<std::int64_t>(ky, 1);
  // The whole of each source pixel: the device cuts what lies off the page.
  const std::int64_t right = x + kx * (sx1 + 1), bottom = y + ky * (sy1 + 1);
  if (w % source.width == 0 && h % source.height == 0 && right <= (1 << 30) && bottom <= (1 << 30)) {
    for (std::int64_t sx = sx0; sx <= sx1; ++sx) column.push_back(sx);
    for (std::int64_t sy = sy0; sy <= sy1; ++sy) row.push_back(sy);
    to = {std::int32_t(x + kx * sx0), std::int32_t(y + ky * sy0), std::int32_t(right), std::int32_t(bottom)};
  } else {
    for (std::int32_t px = 0; px < cw; ++px)
      column.push_back(std::min<std::int64_t>(source.width - 1, std::int64_t(x0 + px - x) * source.width / w));
    for (std::int32_t py = 0; py < ch; ++py)
      row.push_back(std::min<std::int64_t>(source.height - 1, std::int64_t(y0 + py - y) * source.height / h));
    to = {x0, y0, x0 + cw, y0 + ch};
  }
  const auto iw = std::int32_t(column.size()), ih = std::int32_t(row.size());
  // Columns one for one: the image's row is a run of the source row.
  const std::int64_t first = column.front(), end = column.back() + 1;
  const bool straight = end - first == iw;

  // The indexes the area shows.
  std::array<bool, 256> used{}, seen{};
  std::int64_t last_sy = -1;
  for (std::int64_t sy : row) {
    if (sy == last_sy) continue;
    last_sy = sy;
    const std::uint8_t* bytes = source.rows.data() + std::size_t(sy) * src_stride;
    if (!straight) {
      for (std::int64_t sx : column) used[index_at(bytes, sx)] = true;
    } else if (sbits == 8) {
      for (std::int64_t sx = first; sx < end; ++sx) used[bytes[sx]] = true;
    } else {
      // Whole bytes are two indexes: the bytes seen stand for them.
      std::int64_t sx = first;
      if (sx & 1) used[index_at(bytes, sx++)] = true;
      for (; sx + 1 < end; sx += 2) seen[bytes[sx >> 1]] = true;
      if (sx < end) used[index_at(bytes, sx)] = true;
    }
  }
  for (std::size_t b = 0; b < seen.size(); ++b)
    if (seen[b]) used[b >> 4] = used[b & 15] = true;

  // Each index's result, and the colours painted in the order of the indexes.
  std::array<std::uint32_t, 256> results{};
  std::vector<std::uint32_t> colors;
  bool keep = false;
  for (std::size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) continue;
    const std::optional<std::uint32_t> r = result(i < source.palette.size() ? source.palette[i] : 0);
    if (!r) return std::nullopt;
    results[i] = *r;
    if (*r & kKeep) keep = true;
    else if (std::find(colors.begin(), colors.end(), *r) == colors.end()) colors.push_back(*r);
  }
  if (colors.empty()) return true;
  if (!keep && colors.size() == 1) return fill_solid(job, x0, y0, cw, ch, colors[0]);

  // The image's table: the white that keeps the page first (painted white
  // goes down as the nearest colour that is not), then the colours.
  std::vector<std::uint32_t> table;
  if (keep) table.push_back(kWhite);
  for (std::uint32_t c : colors) table.push_back(keep && c == kWhite ? kStencilWhite : c);
  const int obits = table.size() <= 2 ? 1 : table.size() <= 16 ? 4 : 8;
  // A table that names every index lets the device take the rows where
  // they lie, unchecked.
  table.resize(std::size_t{1} << obits, 0);
  std::array<std::uint8_t, 256> to_index{};
  for (std::size_t i = 0; i < used.size(); ++i)
    if (used[i] && !(results[i] & kKeep))
      to_index[i] = std::uint8_t(std::find(colors.begin(), colors.end(), results[i]) - colors.begin() + (keep ? 1 : 0));
  // Two indexes a byte at once, for 4-bit rows that stay 4-bit.
  std::array<std::uint8_t, 256> pair{};
  if (sbits == 4 && obits == 4)
    for (std::size_t b = 0; b < pair.size(); ++b) pair[b] = std::uint8_t(to_index[b >> 4] << 4 | to_index[b & 15]);

  packed_dib dib(iw, ih, obits, table, true);
  const std::size_t stride = dib.stride();
  last_sy = -1;
  for (std::int32_t py = 0; py < ih; ++py) {
    std::uint8_t* out = dib.row(std::size_t(py));
    const std::int64_t sy = row[std::size_t(py)];
    if (sy == last_sy) {
      std::memcpy(out, dib.row(std::size_t(py) - 1), stride);
      continue;
    }
    last_sy = sy;
    const std::uint8_t* bytes = source.rows.data() + std::size_t(sy) * src_stride;
    if (straight && sbits == 4 && obits == 4 && !(first & 1)) {
      const std::uint8_t* from = bytes + (first >> 1);
      const std::size_t whole = std::size_t(iw) / 2;
      for (std::size_t k = 0; k < whole; ++k) out[k] = pair[from[k]];
      if (iw & 1) out[whole] = std::uint8_t(to_index[from[whole] >> 4] << 4);
    } else if (straight && sbits == 8 && obits == 8) {
      for (std::int32_t px = 0; px < iw; ++px) out[px] = to_index[bytes[first + px]];
    } else {
      for (std::int32_t px = 0; px < iw; ++px) {
        const std::uint8_t v = to_index[index_at(bytes, column[std::size_t(px)])];
        if (obits == 8) out[px] = v;
        else if (obits == 4) out[px >> 1] |= std::uint8_t(v << ((px & 1) ? 0 : 4));
        else out[px >> 3] |= std::uint8_t(v << (7 - (px & 7)));
      }
    }
  }
  return job.StretchDIBits(job.DC, to.left, to.top, to.width(), to.height(), 0, 0, iw, ih, dib.bytes(),
                           keep ? gdi::rop::srcand : gdi::rop::srccopy) != 0;
}

// Draws the part (x0, y0, cw, ch) of a source stretched over (x, y, w, h)
// whose every pixel's result comes from its source pixel alone (`result`:
// a colour, or kKeep | kWhite; none when it hangs on the page), with the
// device calls draw_results makes for the same pixels.  Each source row's
// results are worked out once for the columns of the area; the colours'
// masks are filled in one pass.  Nothing when a result hangs on the page.
template <class Result>
std::optional<bool> draw_source_rows(job::zt_job& job, const pcl_source& source, std::int32_t x0, std::int32_t y0,
                                     std::int32_t cw, std::int32_t ch, std::int32_t x, std::int32_t y,
                                     std::int32_t w, std::int32_t h, std::size_t src_stride, Result&& result) {
  if (source.bits == 4 || source.bits == 8)
    return draw_indexed_rows(job, source, x0, y0, cw, ch, x, y, w, h, src_stride, result);
  std::vector<std::int64_t> column(static_cast<std::size_t>(cw));
  for (std::int32_t px = 0; px < cw; ++px)
    column[std::size_t(px)] = std::min<std::int64_t>(source.width - 1, std::int64_t(x0 + px - x) * source.width / w);
  auto source_row = [&](std::int32_t py) {
    return std::min<std::int64_t>(source.height - 1, std::int64_t(y0 + py - y) * source.height / h);
  };
  // The results along one source row, by the last source pixel seen (runs
  // of one colour are the rule).
  std::vector<std::uint32_t> row(static_cast<std::size_t>(cw));
  std::int64_t row_of = -1;
  bool hangs = false;
  auto results_of = [&](std::int64_t sy) -> const std::vector<std::uint32_t>& {
    if (sy == row_of) return row;
    row_of = sy;
    const std::uint8_t* bytes = source.rows.data() + std::size_t(sy) * src_stride;
    std::uint32_t last_s = ~0u, last_r = 0;
    for (std::size_t px = 0; px < row.size(); ++px) {
      const std::int64_t sx = column[px];
      std::uint32_t s;
      if (source.bits == 1) {
        s = (bytes[sx >> 3] >> (7 - (sx & 7))) & 1 ? 0 : kWhite;
      } else if (source.bits == 8 || source.bits == 4) {
        const std::uint8_t index =
            source.bits == 8 ? bytes[sx] : std::uint8_t((bytes[sx >> 1] >> ((sx & 1) ? 0 : 4)) & 15);
        s = index < source.palette.size() ? source.palette[index] : 0;
      } else {
        const std::uint8_t* p = bytes + std::size_t(sx) * 3;
        s = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
      }
      if (s != last_s) {
        const std::optional<std::uint32_t> r = result(s);
        if (!r) {
          hangs = true;
          return row;
        }
        last_s = s;
        last_r = *r;
      }
      row[px] = last_r;
    }
    return row;
  };
  // The colours in the order the pixels first show them, and whether some
  // keep the page, as draw_results finds them.
  std::vector<std::uint32_t> colors;
  bool keep = false, many = false;
  for (std::int32_t py = 0; py < ch && !hangs; ++py) {
    const std::int64_t sy = source_row(py);
    if (sy == row_of && py > 0) continue;
    const std::vector<std::uint32_t>& r = results_of(sy);
    std::uint32_t last = ~0u;
    for (std::size_t px = 0; px < r.size() && !hangs; ++px) {
      if (r[px] == last) continue;
      last = r[px];
      if (last & kKeep) {
        keep = true;
      } else if (!many && std::find(colors.begin(), colors.end(), last) == colors.end()) {
        if (colors.size() > kMaxStencils) many = true;
        else colors.push_back(last);
      }
    }
  }
  if (hangs) return std::nullopt;
  if (colors.empty()) return true;
  if (!keep && colors.size() == 1) return fill_solid(job, x0, y0, cw, ch, colors[0]);
  row_of = -1;
  if (many || colors.size() > kMaxStencils) {
    packed_dib dib(cw, ch, 24, {}, false);
    for (std::int32_t py = 0; py < ch; ++py) {
      const std::vector<std::uint32_t>& r = results_of(source_row(py));
      std::uint8_t* out = dib.row(std::size_t(py));
      for (std::size_t px = 0; px < r.size(); ++px, out += 3) {
        const std::uint32_t c = r[px] & kKeep ? kWhite : r[px];
        out[0] = std::uint8_t(c);
        out[1] = std::uint8_t(c >> 8);
        out[2] = std::uint8_t(c >> 16);
      }
      if (dib.stride() > std::size_t(cw) * 3) std::memset(out, 0xFF, dib.stride() - std::size_t(cw) * 3);
    }
    return draw_dib(job, x0, y0, cw, ch, dib, gdi::rop::srccopy);
  }
  // Two colours over the whole area: one two-colour image; otherwise one
  // stencil per colour.
  const bool pair = !keep && colors.size() == 2;
  std::vector<packed_dib> masks;
  masks.reserve(colors.size());
  if (pair) {
    masks.emplace_back(cw, ch, 1, std::initializer_list<std::uint32_t>{colors[0], colors[1]}, true);
  } else {
    for (std::uint32_t c : colors)
      masks.emplace_back(cw, ch, 1, std::initializer_list<std::uint32_t>{kWhite, c == kWhite ? kStencilWhite : c}, true);
  }
  const std::size_t stride = masks[0].stride();
  std::vector<std::uint8_t> bits;  // one source row's mask rows, for the rows that repeat it
  std::int64_t bits_of = -1;
  for (std::int32_t py = 0; py < ch; ++py) {
    const std::int64_t sy = source_row(py);
    if (sy != bits_of) {
      bits_of = sy;
      bits.assign(stride * masks.size(), 0);
      const std::vector<std::uint32_t>& r = results_of(sy);
      std::uint32_t last = ~0u;
      std::size_t index = 0;
      bool drawn = false;
      for (std::size_t px = 0; px < r.size(); ++px) {
        if (r[px] != last) {
          last = r[px];
          const auto it = std::find(colors.begin(), colors.end(), last);
          drawn = !(last & kKeep) && it != colors.end() && !(pair && it == colors.begin());
          index = pair ? 0 : std::size_t(it - colors.begin());
        }
        if (drawn) bits[index * stride + (px >> 3)] |= std::uint8_t(0x80 >> (px & 7));
      }
    }
    for (std::size_t m = 0; m < masks.size(); ++m)
      std::memcpy(masks[m].row(std::size_t(py)), bits.data() + m * stride, stride);
  }
  if (pair) return draw_dib(job, x0, y0, cw, ch, masks[0], gdi::rop::srccopy);
  bool ok = true;
  for (const packed_dib& m : masks) ok = draw_dib(job, x0, y0, cw, ch, m, gdi::rop::srcand) && ok;
  return ok;
}

// The outcome of every pixel of (x0, y0, w, h), and draws it.
bool paint_area(job::zt_job& job, const job::draw_place& at, const pcl_paint& paint, const pcl_source* source,
                std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  if (paint.nothing || w <= 0 || h <= 0) return true;
  // Only the part on the page is worked out.
  const std::int32_t page_w = job.GetDeviceCaps(job.DC, gdi::caps::horzres),
                     page_h = job.GetDeviceCaps(job.DC, gdi::caps::vertres);
  const std::int32_t x0 = std::max(0, x), y0 = std::max(0, y);
  const std::int32_t x1 = std::min<std::int64_t>(page_w > 0 ? page_w : std::int64_t(x) + w, std::int64_t(x) + w),
                     y1 = std::min<std::int64_t>(page_h > 0 ? page_h : std::int64_t(y) + h, std::int64_t(y) + h);
  if (x1 <= x0 || y1 <= y0) return true;
  const std::int32_t cw = x1 - x0, ch = y1 - y0;

  const bool tiled = !paint.tile.empty() && paint.tile_width > 0 && paint.tile_height > 0 &&
                     paint.tile.size() >= std::size_t(paint.tile_width + 7) / 8 * std::size_t(paint.tile_height);
  const double ox = at.x + at.dots_x(paint.origin_dx), oy = at.y + at.dots_y(paint.origin_dy);
  std::optional<tile_rows> tiles;
  if (tiled) tiles.emplace(paint, at, ox, oy, x0, cw);
  const std::uint32_t solid = paint.kind == 1 ? kWhite : paint.color;
  const std::size_t src_stride = source ? std::size_t(std::int64_t(source->width) * source->bits + 7) / 8 : 0;

  bool needs_page = false;
  std::map<std::uint64_t, pixel_outcome> outcomes;
  auto outcome = [&](std::uint32_t t, std::uint32_t s) -> const pixel_outcome& {
    const std::uint64_t key = (std::uint64_t(t) << 32) | s;
    if (auto it = outcomes.find(key); it != outcomes.end()) return it->second;
    const pixel_outcome& o = outcomes.emplace(key, PixelOutcome(paint, t, s)).first->second;
    needs_page = needs_page || o.over_paper;
    return o;
  };

  // A plain fill that does not hang on the page has one outcome for the
  // whole area.
  if (!tiled && !source) {
    const pixel_outcome& o = outcome(solid, 0);
    if (!needs_page) {
      return o.keep || fill_solid(job, x0, y0, cw, ch, o.color);
    }
  }
  // A pattern fill has two outcomes, one for the tile's coloured pixels and
  // one for its white ones: where neither hangs on the page, the tile's
  // pixels over the area are the picture.
  if (tiled && !source) {
    if (std::optional<bool> painted = fill_with_tile(job, x0, y0, cw, ch, *tiles, [&](bool coloured) {
          const pixel_outcome& o = outcome(coloured ? paint.color : kWhite, 0);
          return o.over_paper ? std::nullopt : std::optional<std::uint32_t>(o.keep ? kKeep : o.color);
        }))
      return *painted;
  }

  // A source without a tile: every result hangs on the source pixel alone.
  // Each source row's results are worked out once across the area (the
  // device rows that show it use them again), and the drawing is the one
  // draw_results would make, built in one pass.  Nothing when a result
  // hangs on the page: the general way below reads it.
  if (source && !tiled) {
    if (std::optional<bool> painted = draw_source_rows(job, *source, x0, y0, cw, ch, x, y, w, h, src_stride,
                                                       [&](std::uint32_t s) -> std::optional<std::uint32_t> {
                                                         const pixel_outcome& o = outcome(solid, s);
                                                         if (o.over_paper) return std::nullopt;
                                                         return o.keep ? kKeep | kWhite : o.color;
                                                       }))
      return *painted;
  }

  // Every pixel's result in rows [row0, row1) of the area, use(px, py,
  // result, page), worked out again for each use (a page-sized area is too
  // large to hold as results).  `beneath` holds the page under those rows
  // (cw a row), or is null for blank paper.
  auto each_result = [&](std::int32_t row0, std::int32_t row1, const std::uint32_t* beneath, auto&& use) {
    std::uint64_t last_key = ~std::uint64_t(0), op_key = ~std::uint64_t(0);
    std::uint32_t op_d = 0, op_c = 0;
    const pixel_outcome* last = nullptr;
    for (std::int32_t py = row0; py < row1; ++py) {
      const std::int32_t dy = y0 + py;
      std::int64_t sy = 0;
      const std::uint8_t* tile_row = tiled ? tiles->row(dy).data() : nullptr;
      if (source) sy = std::min<std::int64_t>(source->height - 1, std::int64_t(dy - y) * source->height / h);
      const std::uint32_t* page_row = beneath ? beneath + std::size_t(py - row0) * std::size_t(cw) : nullptr;
      for (std::int32_t px = 0; px < cw; ++px) {
        const std::int32_t dx = x0 + px;
        std::uint32_t t = solid;
        if (tile_row) t = tile_row[px] ? paint.color : kWhite;
        std::uint32_t s = 0;  // a fill's source is solid black
        if (source) {
          const std::int64_t sx = std::min<std::int64_t>(source->width - 1, std::int64_t(dx - x) * source->width / w);
          if (source->bits == 1) {
            s = bit_at(source->rows, src_stride, sx, sy) ? 0 : kWhite;
          } else if (source->bits == 8 || source->bits == 4) {
            const std::uint8_t* row = source->rows.data() + std::size_t(sy) * src_stride;
            const std::uint8_t index =
                source->bits == 8 ? row[sx] : std::uint8_t((row[sx >> 1] >> ((sx & 1) ? 0 : 4)) & 15);
            s = index < source->palette.size() ? source->palette[index] : 0;
          } else {
            const std::uint8_t* p = &source->rows[std::size_t(sy) * src_stride + std::size_t(sx) * 3];
            s = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
          }
        }
        const std::uint64_t key = (std::uint64_t(t) << 32) | s;
        if (key != last_key) {
          last = &outcome(t, s);
          last_key = key;
        }
        if (!page_row) {
          use(px, py, last->keep ? kKeep | kWhite : last->color, kWhite);
          continue;
        }
        // Over the page: the operation on what it holds, and a pixel left
        // as it was is kept.
        const std::uint32_t d = page_row[px];
        std::uint32_t r = kKeep | d;
        if (!last->keep) {
          // Runs of one pattern, source and page colour are the rule.
          if (last->over_paper && (key != op_key || d != op_d)) {
            op_key = key;
            op_d = d;
            op_c = rop_rgb(paint.rop, t, s, d);
          }
          const std::uint32_t c = last->over_paper ? op_c : last->color;
          if (c != d) r = c;
        }
        use(px, py, r, d);
      }
    }
  };

  if (tiled || source) each_result(0, ch, nullptr, [](std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) {});
  if (needs_page) {
    if (std::optional<bool> painted = paint_over_page(job, x0, y0, cw, ch, each_result)) return *painted;
    job::JobDebugLog(job, "PCL logical operation " + std::to_string(paint.rop) + " drawn over blank paper");
  }
  return draw_results(job, x0, y0, cw, ch, [&](auto&& use) { each_result(0, ch, nullptr, use); });
}

// Ordered-dither thresholds of a 16 x 16 cell (0..255), each level a
// superset of the lighter ones, the dots spread evenly.
std::uint8_t dither_threshold(int x, int y) {
  int v = 0;
  for (int bit = 0; bit < 4; ++bit) {
    const int xb = (x >> bit) & 1, yb = (y >> bit) & 1;
    v = (v << 2) | ((xb ^ yb) << 1 | yb);
  }
  return std::uint8_t(v);
}

}  // namespace

pixel_outcome PixelOutcome(const pcl_paint& paint, std::uint32_t t, std::uint32_t s) {
  pixel_outcome o;
  if (paint.source_transparent && s == kWhite) {
    o.keep = true;
  } else if (paint.pattern_transparent && t == kWhite && s != kWhite && paint.kind != 1) {
    o.keep = true;
  } else {
    const std::uint32_t on_black = rop_rgb(paint.rop, t, s, 0), on_white = rop_rgb(paint.rop, t, s, kWhite);
    if (on_black == on_white) {
      o.color = on_black;
    } else if (on_black == 0 && on_white == kWhite && rop_rgb(paint.rop, t, s, 0x5A5A5A) == 0x5A5A5A) {
      o.keep = true;
    } else {
      // The page beneath decides: the drawing works it out over the page
      // where it can read it, over blank paper where it cannot.
      o.color = on_white;
      o.over_paper = true;
    }
  }
  return o;
}

std::vector<std::uint8_t> ShadeBitmap(std::int32_t percent) {
  // The seven levels and the share of dots each sets.
  static constexpr struct {
    std::int32_t up_to, dots;
  } kLevels[] = {{2, 5}, {10, 26}, {20, 38}, {35, 77}, {55, 115}, {80, 179}, {99, 230}};
  std::int32_t dots = -1;
  for (const auto& l : kLevels)
    if (percent >= 1 && percent <= l.up_to) {
      dots = l.dots;
      break;
    }
  if (dots < 0) return {};
  std::vector<std::uint8_t> rows(32, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      if (dither_threshold(x, y) < dots) rows[std::size_t(y * 2 + x / 8)] |= std::uint8_t(0x80 >> (x & 7));
  return rows;
}

std::vector<std::uint8_t> HatchBitmap(std::int32_t n) {
  if (n < 1 || n > 6) return {};
  std::vector<std::uint8_t> rows(32, 0);
  // Lines two dots wide, 16 dots apart.
  auto on = [n](int x, int y) {
    const bool horizontal = y < 2, vertical = x < 2;
    const bool rising = ((x + y) & 15) < 2 || ((x + y) & 15) == 15;  // lower left to upper right
    const bool falling = ((x - y) & 15) < 2 || ((x - y) & 15) == 15;
    switch (n) {
      case 1: return horizontal;
      case 2: return vertical;
      case 3: return rising;
      case 4: return falling;
      case 5: return horizontal || vertical;
      default: return rising || falling;
    }
  };
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      if (on(x, y)) rows[std::size_t(y * 2 + x / 8)] |= std::uint8_t(0x80 >> (x & 7));
  return rows;
}

pcl_paint PaintOf(const pcl_parser& parser, std::int32_t fill_kind) {
  const pcl_type& s = parser.current;
  pcl_paint p;
  std::int32_t kind = fill_kind;
  std::int32_t id = s.area_fill_id;
  if (kind == 5) {
    kind = s.pattern_kind;
    id = s.pattern_id;
  }
  p.kind = kind;
  p.color = (s.color_mode == 1 || s.color_mode == 2) ? s.foreground : 0;
  p.source_transparent = s.source_transparency == 0;
  p.pattern_transparent = s.pattern_transparency == 0;
  p.rop = std::uint8_t(std::clamp(s.logical_operation, 0, 255));
  auto take_tile = [&](std::vector<std::uint8_t> rows, std::int32_t w, std::int32_t h) {
    p.tile = std::move(rows);
    p.tile_width = w;
    p.tile_height = h;
    if (p.tile.empty()) p.nothing = true;
  };
  switch (kind) {
    case 0: case 1: break;
    case 2:
      if (id == 100) p.kind = 0;
      else take_tile(ShadeBitmap(id), 16, 16);
      break;
    case 3: take_tile(HatchBitmap(id), 16, 16); break;
    case 4:
      if (const pcl_user_pattern* u = parser.FindPattern(id)) {
        take_tile(u->rows, u->width, u->height);
        p.tile_dpi_x = u->dpi_x;
        p.tile_dpi_y = u->dpi_y;
      } else {
        p.nothing = true;
      }
      break;
    default: p.nothing = true; break;
  }
  // The tile starts at the pattern reference point.
  const double cy = s.cursor_y == kPclUnset ? 0 : s.cursor_y;
  const bool page_origin = s.pattern_origin_x == kPclUnset;
  p.origin_dx = (page_origin ? 0 : s.pattern_origin_x) - s.cursor_x;
  p.origin_dy = (page_origin ? -s.top_margin : s.pattern_origin_y) - cy;
  if (!s.pattern_fixed) p.tile_turns = (s.print_direction / 90) & 3;
  return p;
}

turned_box TurnBox(double x, double y, double width, double height, std::int32_t direction) {
  switch ((direction / 90) & 3) {
    case 1: return {y, -x - width, height, width};
    case 2: return {-x - width, -y - height, width, height};
    case 3: return {-y - height, x, height, width};
    default: return {x, y, width, height};
  }
}

job::draw_action TurnPageHalf() {
  return [](job::zt_job& job, const job::draw_place&) {
    job.PageTurned = true;
    return true;
  };
}

job::draw_action FillRectangle(double width, double height, pcl_paint paint, std::int32_t direction) {
  const turned_box box = TurnBox(0, 0, width, height, direction);
  return [=](job::zt_job& job, const job::draw_place& at) {
    const auto clamp = [](double v) { return std::int32_t(std::clamp<double>(std::round(v), -(1 << 30), 1 << 30)); };
    const std::int32_t x0 = clamp(at.x + at.dots_x(box.x)), y0 = clamp(at.y + at.dots_y(box.y));
    const std::int32_t x1 = clamp(at.x + at.dots_x(box.x + box.width)), y1 = clamp(at.y + at.dots_y(box.y + box.height));
    if (x1 == x0 || y1 == y0) return true;
    return paint_area(job, at, paint, nullptr, std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0));
  };
}

bool BltWithPattern(job::zt_job& job, const job::draw_place& at, const pcl_paint& paint, const pcl_source& source,
                    std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  if (source.width <= 0 || source.height <= 0 ||
      (source.bits != 1 && source.bits != 4 && source.bits != 8 && source.bits != 24))
    return true;
  const std::size_t stride = std::size_t(std::int64_t(source.width) * source.bits + 7) / 8;
  if (source.rows.size() < stride * std::size_t(source.height)) return true;
  return paint_area(job, at, paint, &source, x, y, w, h);
}

}  // namespace tessara::pcl
