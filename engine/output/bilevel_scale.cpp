#include "engine/output/bilevel_scale.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/gdi/raster.h"
#include "platform/gdi/types.h"

namespace tessara::job {

namespace {

// A row or column is a rule's when it is inked this much across the pixel
// it crosses, and the rows beside it at most `kLight`.
constexpr float kDark = 0.9f;
constexpr float kLight = 0.5f;

// The source pixels an output pixel covers along one axis: from `first`,
// each with the length of it that lies inside (the lengths add up to the
// scale).
struct footprints {
  std::vector<std::int32_t> first, count;
  std::vector<float> weights;
  std::vector<std::size_t> offset;
  double scale = 1;  // source pixels per output pixel
  std::int32_t thin = 1;  // the widest run of pixels that is a rule's

  footprints(std::int32_t source, std::int32_t target) {
    scale = double(source) / target;
    thin = std::max<std::int32_t>(1, std::int32_t(std::ceil(scale)));
    first.resize(std::size_t(target));
    count.resize(std::size_t(target));
    offset.resize(std::size_t(target));
    for (std::int32_t o = 0; o < target; ++o) {
      const double a = o * scale, b = std::min<double>(source, (o + 1) * scale);
      const std::int32_t lo = std::min<std::int32_t>(source - 1, std::int32_t(std::floor(a)));
      const std::int32_t hi = std::max<std::int32_t>(lo + 1, std::min<std::int32_t>(source, std::int32_t(std::ceil(b))));
      first[std::size_t(o)] = lo;
      count[std::size_t(o)] = hi - lo;
      offset[std::size_t(o)] = weights.size();
      for (std::int32_t i = lo; i < hi; ++i)
        weights.push_back(float(std::max(0.0, std::min<double>(b, i + 1) - std::max<double>(a, i))));
    }
  }
  double begin(std::int32_t o) const { return o * scale; }
  double end(std::int32_t o) const { return (o + 1) * scale; }
  // The mean of `values` (indexed by source pixel) over the output pixel.
  float mean(std::int32_t o, const float* values) const {
    const float* w = weights.data() + offset[std::size_t(o)];
    float sum = 0, total = 0;
    for (std::int32_t i = 0; i < count[std::size_t(o)]; ++i) {
      sum += w[i] * values[first[std::size_t(o)] + i];
      total += w[i];
    }
    return total > 0 ? sum / total : 0;
  }
};

// The darkness of the page's pixels, 0 white to 1 black, a row at a time.
class darkness {
 public:
  explicit darkness(const gdi::Bitmap& page) : page_(page) {
    if (page.bpp <= 8) {
      lut_.resize(std::size_t(1) << page.bpp);
      for (std::size_t i = 0; i < lut_.size(); ++i) lut_[i] = of(gdi::color_of_pixel(page, std::uint32_t(i)));
    }
  }
  void row(std::int32_t y, float* out) const {
    const std::uint8_t* src = page_.row(y);
    for (std::int32_t x = 0; x < page_.width; ++x) {
      switch (page_.bpp) {
        case 1: out[x] = lut_[(src[x / 8] >> (7 - x % 8)) & 1]; break;
        case 8: out[x] = lut_[src[x]]; break;
        case 24: out[x] = of(gdi::rgb(src[x * 3 + 2], src[x * 3 + 1], src[x * 3])); break;
        default: out[x] = lut_[gdi::load_pixel(src, page_.bpp, x) & (lut_.size() - 1)]; break;
      }
    }
  }

 private:
  static float of(gdi::ColorRef c) {
    return 1.0f - float(299 * gdi::red_of(c) + 587 * gdi::green_of(c) + 114 * gdi::blue_of(c)) / 255000.0f;
  }
  const gdi::Bitmap& page_;
  std::vector<float> lut_;
};

// The last source rows read, each as its pixels' darkness and as the mean
// darkness across each output column.
class row_cache {
 public:
  row_cache(const gdi::Bitmap& page, const footprints& across, std::int32_t out_width, std::size_t rows)
      : page_(page), dark_(page), across_(across), width_(out_width), keys_(rows, -1),
        pixels_(rows * std::size_t(page.width)), means_(rows * std::size_t(out_width)) {}
  // Null outside the page.
  const float* pixels(std::int32_t y) { return load(y) ? pixels_.data() + slot(y) * std::size_t(page_.width) : nullptr; }
  // The mean darkness of row `y` across each output column; null outside
  // the page.
  const float* across(std::int32_t y) { return load(y) ? means_.data() + slot(y) * std::size_t(width_) : nullptr; }

 private:
  std::size_t slot(std::int32_t y) const { return std::size_t(y) % keys_.size(); }
  bool load(std::int32_t y) {
    if (y < 0 || y >= page_.height) return false;
    const std::size_t s = slot(y);
    if (keys_[s] == y) return true;
    float* row = pixels_.data() + s * std::size_t(page_.width);
    dark_.row(y, row);
    float* means = means_.data() + s * std::size_t(width_);
    for (std::int32_t o = 0; o < width_; ++o) means[o] = across_.mean(o, row);
    keys_[s] = y;
    return true;
  }
  const gdi::Bitmap& page_;
  darkness dark_;
  const footprints& across_;
  std::int32_t width_;
  std::vector<std::int32_t> keys_;
  std::vector<float> pixels_, means_;
};

// True when a rule of `value` (indexed along the axis, 0 outside) runs
// through `at`: a run of at most `thin` inked pixels between lighter ones,
// whose middle lies in [begin, end).
template <typename Value>
bool rule_through(std::int32_t at, std::int32_t thin, double begin, double end, Value value) {
  if (value(at) < kDark) return false;
  std::int32_t a = at, b = at;
  while (value(a - 1) >= kDark && b - a + 1 <= thin) --a;
  while (value(b + 1) >= kDark && b - a + 1 <= thin) ++b;
  if (b - a + 1 > thin || value(a - 1) > kLight || value(b + 1) > kLight) return false;
  const double middle = (a + b + 1) / 2.0;
  return middle >= begin && middle < end;
}

}  // namespace

std::shared_ptr<gdi::Bitmap> ScaleToBilevel(const gdi::Bitmap& page, std::int32_t width, std::int32_t height) {
  if (page.width <= 0 || page.height <= 0) return nullptr;
  auto out = gdi::make_bitmap(width, height, 1);
  if (!out) return nullptr;
  out->palette = gdi::mono_palette();  // 0 black, 1 white
  const footprints across(page.width, width), down(page.height, height);
  row_cache rows(page, across, width, std::size_t(std::ceil(down.scale)) + 2 * std::size_t(down.thin) + 6);

  std::vector<float> cover(static_cast<std::size_t>(width)), column(static_cast<std::size_t>(page.width));
  std::vector<char> rule(static_cast<std::size_t>(width));
  std::vector<const float*> window;
  // The error each pixel hands on: this row's and the next row's, with a
  // pixel of room on either side.
  std::vector<float> here(static_cast<std::size_t>(width) + 2), next(static_cast<std::size_t>(width) + 2);
  for (std::int32_t oy = 0; oy < height; ++oy) {
    const std::int32_t y_first = down.first[std::size_t(oy)], y_count = down.count[std::size_t(oy)];
    const float* wy = down.weights.data() + down.offset[std::size_t(oy)];
    float total = 0;
    for (std::int32_t k = 0; k < y_count; ++k) total += wy[k];
    if (total <= 0) total = 1;
    // The share of each output pixel the page inks, and each source
    // column's darkness down this output row.
    std::fill(cover.begin(), cover.end(), 0.0f);
    std::fill(column.begin(), column.end(), 0.0f);
    for (std::int32_t k = 0; k < y_count; ++k) {
      const std::int32_t y = y_first + k;
      const float* px = rows.pixels(y);
      const float* means = rows.across(y);
      const float w = wy[k] / total;
      for (std::int32_t ox = 0; ox < width; ++ox) cover[std::size_t(ox)] += w * means[ox];
      for (std::int32_t x = 0; x < page.width; ++x) column[std::size_t(x)] += w * px[x];
    }
    // The rows a rule through this output row may span, with the row on
    // either side of it.
    const std::int32_t window_first = y_first - down.thin - 1;
    window.clear();
    for (std::int32_t y = window_first; y <= y_first + y_count + down.thin; ++y) window.push_back(rows.across(y));
    // Rules: a thin inked row across the pixel, or a thin inked column down it.
    for (std::int32_t ox = 0; ox < width; ++ox) {
      bool found = false;
      for (std::int32_t k = 0; k < y_count && !found; ++k)
        found = rule_through(y_first + k, down.thin, down.begin(oy), down.end(oy), [&](std::int32_t y) {
          const float* means = window[std::size_t(y - window_first)];
          return means ? means[ox] : 0.0f;
        });
      const std::int32_t x_first = across.first[std::size_t(ox)], x_count = across.count[std::size_t(ox)];
      for (std::int32_t k = 0; k < x_count && !found; ++k)
        found = rule_through(x_first + k, across.thin, across.begin(ox), across.end(ox), [&](std::int32_t x) {
          return x < 0 || x >= page.width ? 0.0f : column[std::size_t(x)];
        });
      rule[std::size_t(ox)] = found;
    }
    // Error diffusion, a row left to right and the next right to left; the
    // error a rule's pixel makes lightens its neighbours, so a rule in a
    // grey keeps the grey's tone around it.
    const bool forward = oy % 2 == 0;
    const std::int32_t step = forward ? 1 : -1;
    std::uint8_t* dst = out->row(oy);
    for (std::int32_t k = 0; k < width; ++k) {
      const std::int32_t ox = forward ? k : width - 1 - k;
      const std::size_t i = std::size_t(ox) + 1;
      const float v = cover[std::size_t(ox)] + here[i];
      const bool ink = rule[std::size_t(ox)] || v >= 0.5f;
      const float e = std::clamp(v, 0.0f, 1.0f) - (ink ? 1.0f : 0.0f);
      here[std::size_t(std::int64_t(i) + step)] += e * 7 / 16;
      next[std::size_t(std::int64_t(i) - step)] += e * 3 / 16;
      next[i] += e * 5 / 16;
      next[std::size_t(std::int64_t(i) + step)] += e * 1 / 16;
      if (!ink) dst[ox / 8] |= std::uint8_t(0x80 >> (ox % 8));
    }
    here.swap(next);
    std::fill(next.begin(), next.end(), 0.0f);
  }
  return out;
}

}  // namespace tessara::job
