/*
 * Keeps the layer's drawing objects in one process-wide handle table and builds the pens, brushes,
 * bitmaps and banded regions that go into it. Creators check their arguments, make a shared object
 * and register it, returning an empty handle when they refuse. Readers fetch a handle's object as
 * the type they need. Deleting goes through the table, which keeps stock objects and refuses
 * objects still selected. A region is a y-sorted list of half-open bands, each holding x-sorted
 * spans; combining two regions works slab by slab over both regions' band edges.
 */
#include "platform/gdi/objects.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/gdi/dib.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/scan.h"

namespace tessara::gdi {

// ---- handle table -------------------------------------------------------------

// Slots with a generation count, so that a stale handle never reaches a
// newer object that reuses its slot.
class HandleTable {
 public:
  // Lives as long as the process: objects in it (fonts) hold library
  // handles that static destruction may already have closed.
  static HandleTable& get() {
    // The pointer is never deleted, so the table outlives every static destructor. Initialising a
    // local static is thread-safe, so concurrent first calls still build a single table.
    static HandleTable* const t = new HandleTable();
    return *t;
  }

  // A null object gets the empty handle. A freed index is reused last-in-first-out; otherwise the
  // table grows up to kMaxSlots, and once full, add returns an empty handle.
  Handle add(std::shared_ptr<GdiObject> obj) {
    if (!obj) return {};
    std::lock_guard lk(mu_);
    std::uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      if (slots_.size() >= kMaxSlots) return {};
      index = std::uint32_t(slots_.size());
      slots_.push_back({});
    }
    Slot& s = slots_[index];
    s.obj = std::move(obj);
    // The generation runs 1 to 1023 and then starts over at 1. Slot 0 first gets (1 << 22) | 1;
    // after a remove and a re-add it gets (2 << 22) | 1, so the older value no longer matches
    // s.handle in slot().
    s.gen = (s.gen + 1) & kGenMask;
    if (s.gen == 0) s.gen = 1;
    // index + 1 keeps index 0 free to mean no slot, so the empty handle, with value 0, never
    // resolves to an object.
    const Handle h{(s.gen << kIndexBits) | (index + 1)};
    s.handle = h;
    return h;
  }

  // The shared_ptr returned keeps the object alive for the caller even if the handle is deleted
  // meanwhile.
  std::shared_ptr<GdiObject> find(Handle h) {
    std::lock_guard lk(mu_);
    Slot* s = slot(h);
    return s ? s->obj : nullptr;
  }

  // A linear scan over every slot. Freed slots hold null, and obj was checked non-null above, so a
  // freed slot never matches.
  Handle handle_of(const GdiObject* obj) {
    if (!obj) return {};
    std::lock_guard lk(mu_);
    for (const Slot& s : slots_)
      if (s.obj.get() == obj) return s.handle;
    return {};
  }

  bool remove(Handle h) {
    std::lock_guard lk(mu_);
    Slot* s = slot(h);
    if (!s) return false;
    // Deleting a stock object reports success and leaves it in place. A selected object is refused
    // with false and stays registered.
    if (s->obj->stock_) return true;
    if (s->obj->selections_ > 0) return false;
    s->obj.reset();
    s->handle = {};
    // The index goes back on the free list; the slot keeps its generation, and add raises it on
    // reuse.
    free_.push_back((h.value & kIndexMask) - 1);
    return true;
  }

 private:
  static constexpr std::uint32_t kIndexBits = 22;
  static constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;
  static constexpr std::uint32_t kGenMask = (1u << (32 - kIndexBits)) - 1;
  // kIndexMask - 1 slots, so index + 1 always fits in the 22 index bits.
  static constexpr std::size_t kMaxSlots = kIndexMask - 1;
  struct Slot {
    std::shared_ptr<GdiObject> obj;
    std::uint32_t gen = 0;
    Handle handle;
  };
  Slot* slot(Handle h) {
    const std::uint32_t idx = h.value & kIndexMask;
    if (idx == 0 || idx > slots_.size()) return nullptr;
    Slot& s = slots_[idx - 1];
    if (!s.obj || s.handle != h) return nullptr;
    return &s;
  }
  std::mutex mu_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

Handle register_object(std::shared_ptr<GdiObject> obj) { return HandleTable::get().add(std::move(obj)); }
std::shared_ptr<GdiObject> object_of(Handle h) { return HandleTable::get().find(h); }
Handle handle_of(const GdiObject* obj) { return HandleTable::get().handle_of(obj); }
ObjType get_object_type(Handle h) {
  auto o = object_of(h);
  return o ? o->type() : ObjType::none;
}
bool delete_object(Handle h) { return HandleTable::get().remove(h); }

namespace {

// Only the low 24 bits of the colour are kept, so any flag byte above the RGB value is dropped;
// brush_of does the same.
std::shared_ptr<Pen> pen_of(std::uint32_t style, std::int32_t width, ColorRef c) {
  auto p = std::make_shared<Pen>();
  p->style = style;
  p->width = width;
  p->color = c & 0xFFFFFF;
  return p;
}
std::shared_ptr<Brush> brush_of(std::uint32_t style, ColorRef c) {
  auto b = std::make_shared<Brush>();
  b->style = style;
  b->color = c & 0xFFFFFF;
  return b;
}

}  // namespace

Handle get_stock_object(StockObject which) {
  static std::once_flag once;
  static std::array<Handle, stock_object_count + 1> stock{};
  // Built once across all threads. The array has one slot past the last stock object, and that
  // slot holds the default 1x1 monochrome bitmap.
  std::call_once(once, [] {
    auto put = [](StockObject w, std::shared_ptr<GdiObject> o) {
      o->mark_stock();
      stock[std::size_t(w)] = register_object(std::move(o));
    };
    put(StockObject::white_brush, brush_of(brush_style::solid, white));
    put(StockObject::ltgray_brush, brush_of(brush_style::solid, rgb(192, 192, 192)));
    put(StockObject::gray_brush, brush_of(brush_style::solid, rgb(128, 128, 128)));
    put(StockObject::dkgray_brush, brush_of(brush_style::solid, rgb(64, 64, 64)));
    put(StockObject::black_brush, brush_of(brush_style::solid, black));
    put(StockObject::null_brush, brush_of(brush_style::null, black));
    put(StockObject::white_pen, pen_of(pen_style::solid, 0, white));
    put(StockObject::black_pen, pen_of(pen_style::solid, 0, black));
    put(StockObject::null_pen, pen_of(pen_style::null, 0, black));
    put(StockObject::dc_brush, brush_of(brush_style::solid, white));
    put(StockObject::dc_pen, pen_of(pen_style::solid, 0, black));
    auto bm = make_bitmap(1, 1, 1);
    bm->mark_stock();
    stock[stock_object_count] = register_object(bm);
  });
  // Asking for the index one past the last stock object returns the default bitmap.
  if (std::int32_t(which) == stock_object_count) return stock[stock_object_count];
  const auto i = std::int32_t(which);
  if (i < 0 || i >= stock_object_count) return {};
  // These indices are the stock fonts. They are made under their own mutex on first use, and if
  // make_stock_font fails the slot stays empty and the next call tries again.
  const bool font = (i >= 10 && i <= 14) || i == 16 || i == 17;
  if (font) {
    // Fonts are made on first use: they need the font configuration.
    static std::mutex font_mu;
    std::lock_guard lk(font_mu);
    if (!stock[std::size_t(i)]) {
      if (auto f = make_stock_font(which)) {
        f->mark_stock();
        stock[std::size_t(i)] = register_object(std::move(f));
      }
    }
  }
  return stock[std::size_t(i)];
}

Handle get_default_bitmap() { return get_stock_object(StockObject(stock_object_count)); }

// ---- pens ---------------------------------------------------------------------

Handle create_pen(std::uint32_t style, std::int32_t width, ColorRef color) {
  // Styles beyond insideframe are refused, and a negative width becomes 0.
  if (style > pen_style::insideframe) return {};
  if (width < 0) width = 0;
  return register_object(pen_of(style, width, color));
}

Handle ext_create_pen(std::uint32_t style, std::uint32_t width, ColorRef color,
                      std::span<const std::uint32_t> user_style) {
  // Dash kind and pen type come from separate bit fields of the style word.
  const std::uint32_t dash = style & pen_style::style_mask;
  const bool geometric = (style & pen_style::type_mask) == pen_style::geometric;
  if (dash > pen_style::alternate) return {};
  // A cosmetic pen must be exactly 1 wide. For example, ext_create_pen(cosmetic, 3, ...) returns
  // an empty handle.
  if (!geometric && width != 1) return {};
  if (width > std::uint32_t(max_bitmap_side)) return {};
  if (dash == pen_style::userstyle) {
    // A user style needs 1 to 16 dash lengths, each no larger than max_bitmap_side; any other dash
    // style must come with none.
    if (user_style.empty() || user_style.size() > 16) return {};
    for (auto v : user_style)
      if (v > std::uint32_t(max_bitmap_side)) return {};
  } else if (!user_style.empty()) {
    return {};
  }
  auto p = pen_of(style, std::int32_t(width), color);
  p->extended = true;
  p->user_style.assign(user_style.begin(), user_style.end());
  return register_object(p);
}

bool get_object(Handle h, LogPen& out) {
  auto p = object_as<Pen>(h);
  // Extended pens are refused here because LogPen holds only style, width and colour; the
  // ExtLogPen overload below takes every pen.
  if (!p || p->extended) return false;
  out = {p->style, {p->width, 0}, p->color};
  return true;
}

bool get_object(Handle h, ExtLogPen& out) {
  auto p = object_as<Pen>(h);
  if (!p) return false;
  out = {};
  out.pen_style = p->style;
  out.width = std::uint32_t(p->width);
  out.color = p->color;
  out.style_entries = p->user_style;
  return true;
}

// ---- bitmaps ------------------------------------------------------------------

std::int32_t stride_for(std::int32_t width, int bpp) {
  // Rows are padded to whole 32-bit words, with the width taken as 64-bit so width * bpp cannot
  // overflow. Width 10 at 1 bpp gives (10 + 31) / 32 = 1 word, or 4 bytes; width 3 at 24 bpp gives
  // 103 / 32 = 3 words, or 12 bytes.
  return std::int32_t(((std::int64_t(width) * bpp + 31) / 32) * 4);
}

// Turns the bitmap half a turn in place: row y moves to row h - 1 - y and pixel x to w - 1 - x. A
// bitmap whose bits are shorter than stride * height is left as it is.
void turn_half(Bitmap& bm) {
  const std::int32_t w = bm.width, h = bm.height;
  if (w <= 0 || h <= 0 || bm.bits.size() < std::size_t(bm.stride) * std::size_t(h)) return;
  // Zero-filled because the sub-byte path ORs pixels into it; row padding stays zero too.
  std::vector<std::uint8_t> out(bm.bits.size(), 0);
  for (std::int32_t y = 0; y < h; ++y) {
    const std::uint8_t* from = bm.row(y);
    std::uint8_t* to = out.data() + std::size_t(h - 1 - y) * std::size_t(bm.stride);
    if (bm.bpp >= 8) {
      const std::size_t n = std::size_t(bm.bpp / 8);
      // 8 and 24 bpp move whole pixels of 1 or 3 bytes.
      for (std::int32_t x = 0; x < w; ++x) std::memcpy(to + std::size_t(w - 1 - x) * n, from + std::size_t(x) * n, n);
      continue;
    }
    // Pixels of 1 or 4 bits, the first in the high bits of its byte.
    const int bpp = bm.bpp;
    const unsigned mask = (1u << bpp) - 1;
    for (std::int32_t x = 0; x < w; ++x) {
      const std::size_t at = std::size_t(x) * std::size_t(bpp);
      // With 1 bpp and w = 3, pixel 0 is bit 7 of byte 0 and lands at bit position 2, shifted left
      // by 5.
      const unsigned v = (from[at / 8] >> (8 - bpp - at % 8)) & mask;
      const std::size_t dest = std::size_t(w - 1 - x) * std::size_t(bpp);
      to[dest / 8] = std::uint8_t(to[dest / 8] | (v << (8 - bpp - dest % 8)));
    }
  }
  bm.bits = std::move(out);
}

std::vector<ColorRef> mono_palette() { return {black, white}; }
std::vector<ColorRef> grey_palette() {
  std::vector<ColorRef> p(256);
  for (int i = 0; i < 256; ++i) p[std::size_t(i)] = rgb(std::uint8_t(i), std::uint8_t(i), std::uint8_t(i));
  return p;
}

std::shared_ptr<Bitmap> make_bitmap(std::int32_t width, std::int32_t height, int bpp) {
  // The bitmap is refused if either side is nonpositive or too large, if the depth is other than
  // 1, 4, 8 or 24 bpp, or if the bits would pass max_bitmap_bytes; the bits start zeroed.
  if (width <= 0 || height <= 0 || width > max_bitmap_side || height > max_bitmap_side) return nullptr;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) return nullptr;
  const std::int32_t stride = stride_for(width, bpp);
  if (std::size_t(stride) * std::size_t(height) > max_bitmap_bytes) return nullptr;
  auto bm = std::make_shared<Bitmap>();
  bm->width = width;
  bm->height = height;
  bm->bpp = bpp;
  bm->stride = stride;
  bm->bits.assign(std::size_t(stride) * std::size_t(height), 0);
  if (bpp == 1) bm->palette = mono_palette();
  if (bpp == 8) bm->palette = grey_palette();
  if (bpp == 4) {
    bm->palette.resize(16);
    for (int i = 0; i < 16; ++i) {
      // A 16-step grey ramp: i * 17 runs from 0 to 255, since 15 * 17 = 255.
      const auto g = std::uint8_t(i * 17);
      bm->palette[std::size_t(i)] = rgb(g, g, g);
    }
  }
  return bm;
}

namespace {
// Caller-facing rows are padded to 16-bit words, not the 32-bit stride. Width 10 at 1 bpp gives 2
// bytes here against a stride of 4.
std::int32_t word_row_bytes(std::int32_t width, int bpp) {
  return std::int32_t(((std::int64_t(width) * bpp + 15) / 16) * 2);
}
}  // namespace

Handle create_bitmap(std::int32_t width, std::int32_t height, std::uint32_t planes,
                     std::uint32_t bpp, std::span<const std::uint8_t> bits) {
  // Only 1, 8 and 24 bpp are accepted here, although make_bitmap also builds 4 bpp.
  if (planes != 1 || (bpp != 1 && bpp != 8 && bpp != 24)) {
    debug_log("create_bitmap: unsupported planes or depth");
    return {};
  }
  auto bm = make_bitmap(width, height, int(bpp));
  if (!bm) {
    debug_log("create_bitmap: bad size");
    return {};
  }
  if (!bits.empty()) {
    const std::size_t wb = std::size_t(word_row_bytes(width, int(bpp)));
    if (bits.size() < wb * std::size_t(height)) {
      debug_log("create_bitmap: fewer bits than the size needs");
      return {};
    }
    // A 16-bit-padded row never exceeds the 32-bit-padded stride, so the copy is the caller's row,
    // and the rest of each stored row stays zero.
    const std::size_t copy = std::min<std::size_t>(wb, std::size_t(bm->stride));
    for (std::int32_t y = 0; y < height; ++y)
      std::copy_n(bits.data() + wb * std::size_t(y), copy, bm->row(y));
  }
  return register_object(bm);
}

std::int32_t get_bitmap_bits(Handle h, std::span<std::uint8_t> out) {
  auto bm = object_as<Bitmap>(h);
  if (!bm) return 0;
  const std::size_t wb = std::size_t(word_row_bytes(bm->width, bm->bpp));
  // Only whole rows that fit are written, and the byte count written is returned. With 5 bytes of
  // room and 2-byte rows, 2 rows are copied and 4 is returned; room for less than one row gives 0.
  const std::size_t rows = std::min<std::size_t>(std::size_t(bm->height), out.size() / wb);
  for (std::size_t y = 0; y < rows; ++y)
    std::copy_n(bm->row(std::int32_t(y)), wb, out.data() + y * wb);
  return std::int32_t(rows * wb);
}

bool get_bitmap_info(Handle h, BitmapInfoShort& out) {
  auto bm = object_as<Bitmap>(h);
  if (!bm) return false;
  out = {};
  out.width = bm->width;
  out.height = bm->height;
  // width_bytes is the 16-bit-padded row length, not the stored stride.
  out.width_bytes = word_row_bytes(bm->width, bm->bpp);
  out.bits_pixel = std::uint16_t(bm->bpp);
  return true;
}

// ---- brushes ------------------------------------------------------------------

Handle create_solid_brush(ColorRef color) { return register_object(brush_of(brush_style::solid, color)); }

Handle create_hatch_brush(std::int32_t hatch, ColorRef color) {
  // Hatches outside horizontal..diagcross are refused.
  if (hatch < hatch_style::horizontal || hatch > hatch_style::diagcross) return {};
  auto b = brush_of(brush_style::hatched, color);
  b->hatch = hatch;
  return register_object(b);
}

Handle create_pattern_brush(Handle bitmap) {
  auto bm = object_as<Bitmap>(bitmap);
  if (!bm) return {};
  auto b = brush_of(brush_style::pattern, black);
  // The brush keeps its own copy: later drawing into the bitmap must not
  // change the brush.
  auto copy = make_bitmap(bm->width, bm->height, bm->bpp);
  if (!copy) return {};
  copy->bits = bm->bits;
  copy->palette = bm->palette;
  // A 1-bit copy keeps pattern style, which the sink treats as taking the context's text and
  // background colours; deeper copies become dibpattern.
  if (bm->bpp != 1) b->style = brush_style::dibpattern;
  b->pattern = copy;
  return register_object(b);
}

Handle create_dib_pattern_brush(std::span<const std::uint8_t> packed_dib) {
  auto bm = bitmap_from_packed_dib(packed_dib);
  if (!bm) return {};
  // The brush takes the bitmap built from the DIB as its pattern, with style dibpatternpt.
  auto b = brush_of(brush_style::dibpatternpt, black);
  b->pattern = bm;
  return register_object(b);
}

Handle create_brush_indirect(const LogBrush& lb) {
  switch (lb.style) {
    case brush_style::solid: return create_solid_brush(lb.color);
    case brush_style::null: return register_object(brush_of(brush_style::null, lb.color));
    case brush_style::hatched: return create_hatch_brush(lb.hatch, lb.color);
    // Pattern styles give an empty handle here, since a LogBrush carries no bitmap.
    default: return {};
  }
}

bool get_object(Handle h, LogBrush& out) {
  auto b = object_as<Brush>(h);
  if (!b) return false;
  out = {b->style, b->color, b->hatch};
  return true;
}

// ---- regions ------------------------------------------------------------------

Rect Region::bounds() const {
  // An empty region has an empty box. The top and bottom come from the first and last bands, and
  // left and right from the span ends of every band.
  if (bands.empty()) return {};
  Rect r{std::numeric_limits<std::int32_t>::max(), bands.front().y0,
         std::numeric_limits<std::int32_t>::min(), bands.back().y1};
  for (const auto& b : bands) {
    r.left = std::min(r.left, b.spans.front().x0);
    r.right = std::max(r.right, b.spans.back().x1);
  }
  return r;
}

int Region::complexity() const {
  if (bands.empty()) return region::nullregion;
  if (bands.size() == 1 && bands[0].spans.size() == 1) return region::simpleregion;
  return region::complexregion;
}

const Region::Band* Region::band_at(std::int32_t y) const {
  // Finds the first band whose y1 is above y. With bands [0,10) and [20,30), y = 10 and y = 15
  // both reach [20,30) and fall below its y0, so they give null.
  auto it = std::upper_bound(bands.begin(), bands.end(), y,
                             [](std::int32_t v, const Band& b) { return v < b.y1; });
  if (it == bands.end() || y < it->y0) return nullptr;
  return &*it;
}

bool Region::contains(std::int32_t x, std::int32_t y) const {
  const Band* b = band_at(y);
  if (!b) return false;
  for (const auto& s : b->spans)
    if (x >= s.x0 && x < s.x1) return true;
  return false;
}

void Region::set_rect(const Rect& r) {
  bands.clear();
  // An empty rectangle leaves an empty region.
  if (r.empty()) return;
  bands.push_back({r.top, r.bottom, {{r.left, r.right}}});
}

// Bounds are not checked here; offset_rgn does that before calling.
void Region::offset(std::int32_t dx, std::int32_t dy) {
  for (auto& b : bands) {
    b.y0 += dy;
    b.y1 += dy;
    for (auto& s : b.spans) {
      s.x0 += dx;
      s.x1 += dx;
    }
  }
}

namespace {

using Spans = std::vector<Region::Span>;

Spans combine_spans(const Spans& a, const Spans& b, int op) {
  // Sweep over the edges of both lists, tracking inside-a and inside-b.
  struct Ev {
    std::int32_t x;
    int which;
    int delta;
  };
  std::vector<Ev> ev;
  ev.reserve((a.size() + b.size()) * 2);
  for (const auto& s : a) ev.push_back({s.x0, 0, 1}), ev.push_back({s.x1, 0, -1});
  for (const auto& s : b) ev.push_back({s.x0, 1, 1}), ev.push_back({s.x1, 1, -1});
  // Only x is compared, and the events at one x are all applied before the test, so their order
  // within a tie has no effect.
  std::sort(ev.begin(), ev.end(), [](const Ev& l, const Ev& r) { return l.x < r.x; });
  // Counts rather than flags, so spans that overlap within one list still count as inside.
  int in[2] = {0, 0};
  auto inside = [&] {
    const bool ia = in[0] > 0, ib = in[1] > 0;
    switch (op) {
      case region::rgn_and: return ia && ib;
      case region::rgn_or: return ia || ib;
      case region::rgn_xor: return ia != ib;
      case region::rgn_diff: return ia && !ib;
      // Any other op, rgn_copy included, keeps the first list alone.
      default: return ia;
    }
  };
  Spans out;
  std::size_t i = 0;
  bool cur = false;
  std::int32_t start = 0;
  while (i < ev.size()) {
    const std::int32_t x = ev[i].x;
    while (i < ev.size() && ev[i].x == x) {
      in[ev[i].which] += ev[i].delta;
      ++i;
    }
    const bool now = inside();
    if (now && !cur) start = x;
    if (!now && cur && x > start) {
      // Spans that touch are merged. For example, a [0,10) and b [5,15) under rgn_diff give the
      // single span [0,5).
      if (!out.empty() && out.back().x1 == start) out.back().x1 = x;
      else out.push_back({start, x});
    }
    cur = now;
  }
  return out;
}

}  // namespace

void Region::combine(const Region& a, const Region* b, int op) {
  // rgn_copy or a null b copies a. The result is built in out and assigned only at the end, so a
  // or b may be this region.
  if (op == region::rgn_copy || !b) {
    if (&a != this) bands = a.bands;
    return;
  }
  std::vector<std::int32_t> ys;
  for (const auto* r : {&a, b})
    for (const auto& band : r->bands) ys.push_back(band.y0), ys.push_back(band.y1);
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<Band> out;
  static const Spans none;
  for (std::size_t i = 0; i + 1 < ys.size(); ++i) {
    const std::int32_t y0 = ys[i], y1 = ys[i + 1];
    const Band* ba = a.band_at(y0);
    const Band* bb = b->band_at(y0);
    Spans s = combine_spans(ba ? ba->spans : none, bb ? bb->spans : none, op);
    if (s.empty()) continue;
    // Slabs with no spans are dropped, and neighbouring slabs with equal spans merge. Or-ing
    // squares 0..10 and 5..15 gives three bands: 0-5 [0,10), 5-10 [0,15) and 10-15 [5,15).
    if (!out.empty() && out.back().y1 == y0 && out.back().spans == s) out.back().y1 = y1;
    else out.push_back({y0, y1, std::move(s)});
  }
  bands = std::move(out);
}

Handle create_rect_rgn(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
  auto rgn = std::make_shared<Region>();
  // The corners are reordered, so they may be given in either order.
  rgn->set_rect({std::min(l, r), std::min(t, b), std::max(l, r), std::max(t, b)});
  return register_object(rgn);
}

Handle create_polygon_rgn(std::span<const Point> pts, int fill_mode) {
  // At least 3 points are needed; the last argument tells scan_polygons whether the fill mode is
  // winding.
  if (pts.size() < 3 || pts.size() > max_polygon_points) return {};
  std::vector<PointD> d(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) d[i] = {double(pts[i].x), double(pts[i].y)};
  const std::size_t counts[1] = {pts.size()};
  auto rgn = std::make_shared<Region>();
  scan_polygons(d, counts, fill_mode == poly_fill::winding, *rgn);
  return register_object(rgn);
}

int combine_rgn(Handle dest, Handle a, Handle b, int op) {
  auto d = object_as<Region>(dest);
  auto ra = object_as<Region>(a);
  // Ops are checked as a numeric range from rgn_and to rgn_copy, and only rgn_copy may go without
  // b.
  if (!d || !ra || op < region::rgn_and || op > region::rgn_copy) return region::error;
  auto rb = object_as<Region>(b);
  if (op != region::rgn_copy && !rb) return region::error;
  Region tmp;
  // The result is built in tmp, so dest may be the same region as a or b.
  tmp.combine(*ra, rb.get(), op);
  d->bands = std::move(tmp.bands);
  return d->complexity();
}

int get_rgn_box(Handle h, Rect& out) {
  auto r = object_as<Region>(h);
  if (!r) return region::error;
  // An empty region gives an empty box and nullregion.
  out = r->bounds();
  return r->complexity();
}

bool pt_in_region(Handle h, std::int32_t x, std::int32_t y) {
  auto r = object_as<Region>(h);
  return r && r->contains(x, y);
}

int offset_rgn(Handle h, std::int32_t dx, std::int32_t dy) {
  auto r = object_as<Region>(h);
  if (!r) return region::error;
  // Refuse a move that would carry the region out of 32-bit coordinates.
  const Rect b = r->bounds();
  constexpr std::int64_t lim = std::int64_t(1) << 30;
  // The limit is 2^30, so a region whose right edge is at 1,000,000,000 cannot move right by
  // 100,000,000. An empty region moves without the check.
  if (!r->empty() && (std::int64_t(b.left) + dx < -lim || std::int64_t(b.right) + dx > lim ||
                      std::int64_t(b.top) + dy < -lim || std::int64_t(b.bottom) + dy > lim))
    return region::error;
  r->offset(dx, dy);
  return r->complexity();
}

}  // namespace tessara::gdi
