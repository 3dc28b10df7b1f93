/*
 * Implements device contexts. DcState holds everything save_dc copies: selected objects with their
 * handles, mapping mode, origins and extents, colours, modes and the clip region. Each GdiObject
 * keeps a selections_ count to which every state holding it adds one, so selection, save, restore
 * and destruction must keep increments and decrements paired. Logical points become device points
 * through DcState::xform. Four subclasses differ in their drawing target, and DcTable turns each
 * context into a generation-checked handle that the create_* functions return.
 */
#include "platform/gdi/dc.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "platform/gdi/dc_internal.h"

namespace tessara::gdi {

// ---- device description ---------------------------------------------------------

DeviceInfo device_for_page(std::int32_t width_mils, std::int32_t height_mils, std::int32_t dpi_x,
                           std::int32_t dpi_y, PixelFormat format) {
  DeviceInfo d;
  d.dpi_x = dpi_x;
  d.dpi_y = dpi_y;
  // Mils to pixels, rounded to nearest in 64 bits: 8500 mils at 300 dpi gives (2550000+500)/1000 =
  // 2550.
  d.width = d.physical_width = std::int32_t((std::int64_t(width_mils) * dpi_x + 500) / 1000);
  d.height = d.physical_height = std::int32_t((std::int64_t(height_mils) * dpi_y + 500) / 1000);
  d.bits_per_pixel = int(format);
  return d;
}

DeviceInfo screen_device() {
  DeviceInfo d;
  d.dpi_x = d.dpi_y = 96;
  d.width = d.physical_width = 1920;
  d.height = d.physical_height = 1080;
  d.bits_per_pixel = 24;
  d.technology = technology::rasdisplay;
  return d;
}

// Maps the window origin onto the viewport origin, scaled by viewport over window extent. For
// lometric at 96 dpi, sx = 96/254 ≈ 0.378 and sy ≈ -0.378, so logical y grows upward. Text mode or
// a zero window extent gives a scale of 1.
XFormD DcState::xform() const {
  XFormD x;
  if (map_mode == map_mode::text || window_ext.cx == 0 || window_ext.cy == 0) {
    x.sx = x.sy = 1;
  } else {
    x.sx = double(viewport_ext.cx) / window_ext.cx;
    x.sy = double(viewport_ext.cy) / window_ext.cy;
  }
  x.dx = viewport_org.x - window_org.x * x.sx;
  x.dy = viewport_org.y - window_org.y * x.sy;
  return x;
}

// ---- construction and selection ---------------------------------------------------

Dc::Dc(DcKind kind, const DeviceInfo& dev) : kind_(kind), dev_(dev) {
  // Starts with the stock black pen, white brush and system font; retain_selection then counts
  // each of them once for state_.
  state_.pen = object_as<Pen>(get_stock_object(StockObject::black_pen));
  state_.pen_handle = get_stock_object(StockObject::black_pen);
  state_.brush = object_as<Brush>(get_stock_object(StockObject::white_brush));
  state_.brush_handle = get_stock_object(StockObject::white_brush);
  state_.font_handle = get_stock_object(StockObject::system_font);
  state_.font = object_of(state_.font_handle);
  retain_selection(state_);
}

Dc::~Dc() {
  release_selection(state_);
  for (auto& s : saved_) release_selection(s);
}

// Adds one count to each non-null object in the state's four slots; release_selection below is its
// exact inverse.
void Dc::retain_selection(DcState& s) {
  for (GdiObject* o : {static_cast<GdiObject*>(s.pen.get()), static_cast<GdiObject*>(s.brush.get()),
                       s.font.get(), static_cast<GdiObject*>(s.bitmap.get())})
    if (o) ++o->selections_;
}

void Dc::release_selection(DcState& s) {
  for (GdiObject* o : {static_cast<GdiObject*>(s.pen.get()), static_cast<GdiObject*>(s.brush.get()),
                       s.font.get(), static_cast<GdiObject*>(s.bitmap.get())})
    if (o) --o->selections_;
}

// Returns the previous handle of that kind, or an empty handle on refusal. swap_in counts the new
// object before dropping the old one, so selecting the object already held leaves its count
// unchanged.
Handle Dc::select_object(Handle h) {
  auto obj = object_of(h);
  if (!obj) return {};
  Handle prev;
  auto swap_in = [&](auto& slot, Handle& slot_handle, auto typed) {
    ++obj->selections_;
    if (slot) --slot->selections_;
    prev = slot_handle;
    slot = typed;
    slot_handle = h;
  };
  switch (obj->type()) {
    case ObjType::pen: swap_in(state_.pen, state_.pen_handle, std::static_pointer_cast<Pen>(obj)); break;
    case ObjType::brush: swap_in(state_.brush, state_.brush_handle, std::static_pointer_cast<Brush>(obj)); break;
    case ObjType::font: swap_in(state_.font, state_.font_handle, obj); break;
    case ObjType::bitmap: {
      // Bitmaps are accepted only by memory contexts and only at 1, 8 or 24 bits per pixel.
      if (kind_ != DcKind::memory) return {};
      auto bm = std::static_pointer_cast<Bitmap>(obj);
      if (bm->bpp != 1 && bm->bpp != 8 && bm->bpp != 24) return {};
      // A bitmap can be selected into one memory context at a time.
      if (bm != state_.bitmap && !bm->is_stock() && bm->selections() > 0) return {};
      swap_in(state_.bitmap, state_.bitmap_handle, bm);
      break;
    }
    // A region is not held as a selection: the clip is set from a copy, and the region complexity
    // is returned inside a Handle.
    case ObjType::region: return Handle{std::uint32_t(select_clip_rgn(h))};
    default: return {};
  }
  return prev;
}

Handle Dc::get_current_object(ObjType type) const {
  switch (type) {
    // Extended pens share the pen slot.
    case ObjType::pen: case ObjType::extpen: return state_.pen_handle;
    case ObjType::brush: return state_.brush_handle;
    case ObjType::font: return state_.font_handle;
    case ObjType::bitmap: return state_.bitmap_handle;
    default: return {};
  }
}

// ---- state ------------------------------------------------------------------------

int Dc::save_dc() {
  // At most 4096 saved states; refusal returns 0, and success returns the new depth, e.g. 1 for
  // the first save.
  if (saved_.size() >= 4096) return 0;
  saved_.push_back(state_);
  retain_selection(saved_.back());
  return int(saved_.size());
}

bool Dc::restore_dc(int level) {
  const int n = int(saved_.size());
  // Negative levels count back from the newest: with three saved, -1 -> 3 and -3 -> 1.
  if (level < 0) level = n + 1 + level;
  if (level < 1 || level > n) return false;
  // The selected objects come back with the rest of the state.
  release_selection(state_);
  state_ = saved_[std::size_t(level - 1)];
  // Releases every saved state above the target. With n = 3 and level 1, entries 2 and 1 are
  // released while entry 0 is kept.
  for (int i = n - 1; i >= level - 1; --i) {
    if (i != level - 1) release_selection(saved_[std::size_t(i)]);
  }
  // The saved copy's references move to the live state.
  saved_.resize(std::size_t(level - 1));
  return true;
}

int Dc::set_map_mode(int mode) {
  // An out-of-range mode returns 0 and changes nothing.
  if (mode < map_mode::text || mode > map_mode::anisotropic) return 0;
  const int prev = state_.map_mode;
  state_.map_mode = mode;
  // Logical units per inch of the metric modes; the viewport gets the device dpi with y negated.
  // With twips at 96 dpi, 1440 units span 96 pixels.
  int per_inch = 0;
  switch (mode) {
    case map_mode::lometric: per_inch = 254; break;
    case map_mode::himetric: per_inch = 2540; break;
    case map_mode::loenglish: per_inch = 100; break;
    case map_mode::hienglish: per_inch = 1000; break;
    case map_mode::twips: per_inch = 1440; break;
    default: break;
  }
  if (per_inch) {
    state_.window_ext = {per_inch, per_inch};
    state_.viewport_ext = {dev_.dpi_x, -dev_.dpi_y};
  } else if (mode == map_mode::text) {
    state_.window_ext = state_.viewport_ext = {1, 1};
  } else if (prev != map_mode::isotropic && prev != map_mode::anisotropic) {
    // Entering a scalable mode keeps the current scale (as from text mode).
    state_.window_ext = {1, 1};
    state_.viewport_ext = {1, 1};
  }
  return prev;
}

namespace {
// Example: window 100x100 with viewport 200x-50 gives sx = 2 and sy = 0.5, so cx becomes 100*0.5 =
// 50 and the viewport becomes 50x-50.
void fix_isotropic(DcState& s) {
  if (s.map_mode != map_mode::isotropic || s.window_ext.cx == 0 || s.window_ext.cy == 0) return;
  // Equal scale on both axes: the smaller one wins, signs kept.
  const double sx = std::abs(double(s.viewport_ext.cx) / s.window_ext.cx);
  const double sy = std::abs(double(s.viewport_ext.cy) / s.window_ext.cy);
  if (sx < sy) {
    const double cy = std::abs(double(s.window_ext.cy)) * sx;
    s.viewport_ext.cy = std::int32_t(std::lround(s.viewport_ext.cy < 0 ? -cy : cy));
  } else if (sy < sx) {
    const double cx = std::abs(double(s.window_ext.cx)) * sy;
    s.viewport_ext.cx = std::int32_t(std::lround(s.viewport_ext.cx < 0 ? -cx : cx));
  }
}
// Text and the metric modes, whose extents only set_map_mode sets.
bool fixed_mode(int m) { return m != map_mode::isotropic && m != map_mode::anisotropic; }
}  // namespace

bool Dc::set_window_org(Point p, Point* old) {
  if (old) *old = state_.window_org;
  state_.window_org = p;
  return true;
}
bool Dc::set_viewport_org(Point p, Point* old) {
  if (old) *old = state_.viewport_org;
  state_.viewport_org = p;
  return true;
}
bool Dc::set_window_ext(Size s, Size* old) {
  if (old) *old = state_.window_ext;
  if (fixed_mode(state_.map_mode)) return true;  // ignored, as documented for fixed modes
  // A zero extent is refused, leaving the old one in place.
  if (s.cx == 0 || s.cy == 0) return false;
  state_.window_ext = s;
  // Applied after every extent change so isotropic mode keeps equal scales.
  fix_isotropic(state_);
  return true;
}
bool Dc::set_viewport_ext(Size s, Size* old) {
  if (old) *old = state_.viewport_ext;
  if (fixed_mode(state_.map_mode)) return true;
  if (s.cx == 0 || s.cy == 0) return false;
  state_.viewport_ext = s;
  fix_isotropic(state_);
  return true;
}

std::uint32_t Dc::set_text_align(std::uint32_t flags) {
  const auto prev = state_.text_align;
  // Bits outside text_align::mask are dropped.
  state_.text_align = flags & text_align::mask;
  return prev;
}
int Dc::set_bk_mode(int mode) {
  // These setters return the previous value, or 0 when the new value is out of range and nothing
  // changes.
  if (mode != bk_mode::transparent && mode != bk_mode::opaque) return 0;
  return std::exchange(state_.bk_mode, mode);
}
// Colours keep only their low 24 bits.
ColorRef Dc::set_bk_color(ColorRef c) { return std::exchange(state_.bk_color, c & 0xFFFFFF); }
ColorRef Dc::set_text_color(ColorRef c) { return std::exchange(state_.text_color, c & 0xFFFFFF); }
int Dc::set_poly_fill_mode(int mode) {
  if (mode != poly_fill::alternate && mode != poly_fill::winding) return 0;
  return std::exchange(state_.poly_fill_mode, mode);
}
int Dc::set_stretch_blt_mode(int mode) {
  if (mode < stretch_mode::blackonwhite || mode > stretch_mode::halftone) return 0;
  return std::exchange(state_.stretch_mode, mode);
}
int Dc::set_rop2(int mode) {
  if (mode < rop2::black || mode > rop2::white) return 0;
  return std::exchange(state_.rop2, mode);
}
bool Dc::set_miter_limit(float limit, float* old) {
  // The negated test also rejects NaN.
  if (!(limit >= 1.0f)) return false;
  if (old) *old = state_.miter_limit;
  state_.miter_limit = limit;
  return true;
}
int Dc::set_arc_direction(int dir) {
  if (dir != arc_dir::counterclockwise && dir != arc_dir::clockwise) return 0;
  return std::exchange(state_.arc_direction, dir);
}
bool Dc::set_brush_org(Point p, Point* old) {
  if (old) *old = state_.brush_org;
  state_.brush_org = p;
  return true;
}
bool Dc::set_text_justification(std::int32_t extra, std::int32_t count) {
  if (count < 0) return false;
  // With a zero count no extra is stored; the accumulated error restarts on every call.
  state_.break_extra = count ? extra : 0;
  state_.break_count = count;
  state_.break_error = 0;
  return true;
}
std::int32_t Dc::set_text_character_extra(std::int32_t extra) {
  return std::exchange(state_.char_extra, extra);
}
bool Dc::get_current_position(Point& out) const {
  out = state_.current_pos;
  return true;
}

// ---- clipping ---------------------------------------------------------------------

int Dc::select_clip_rgn(Handle h) {
  // A null handle removes clipping entirely.
  if (!h) {
    state_.clip.reset();
    return region::simpleregion;
  }
  auto r = object_as<Region>(h);
  if (!r) return region::error;
  // The context keeps its own copy: the caller may change or delete the region.
  auto copy = std::make_shared<Region>();
  copy->bands = r->bands;
  state_.clip = copy;
  return copy->complexity();
}

namespace {
// Converts both corners and reorders them, since a negative y scale (the metric modes) swaps top
// and bottom.
Rect device_rect(const Dc& dc, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
  Point p[2] = {{l, t}, {r, b}};
  dc.lp_to_dp(p);
  return {std::min(p[0].x, p[1].x), std::min(p[0].y, p[1].y), std::max(p[0].x, p[1].x),
          std::max(p[0].y, p[1].y)};
}
}  // namespace

// Builds a new region instead of changing *state_.clip in place, because states copied by save_dc
// point to the same region. With no clip, the rectangle itself becomes the clip.
int Dc::intersect_clip_rect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
  Region rect;
  rect.set_rect(device_rect(*this, l, t, r, b));
  auto out = std::make_shared<Region>();
  if (state_.clip) out->combine(*state_.clip, &rect, region::rgn_and);
  else out->bands = rect.bands;
  state_.clip = out;
  return out->complexity();
}

int Dc::exclude_clip_rect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
  Region rect;
  rect.set_rect(device_rect(*this, l, t, r, b));
  Region base;
  if (state_.clip) base.bands = state_.clip->bands;
  else base.set_rect({-(1 << 28), -(1 << 28), 1 << 28, 1 << 28});
  auto out = std::make_shared<Region>();
  out->combine(base, &rect, region::rgn_diff);
  state_.clip = out;
  return out->complexity();
}

// Device bounds, or the target bitmap's size, are intersected with the clip and converted back to
// ordered logical corners. Returns the intersection's complexity, or simpleregion when there is no
// clip.
int Dc::get_clip_box(Rect& out) const {
  Rect dev{0, 0, dev_.width, dev_.height};
  if (const Bitmap* t = target()) dev = {0, 0, t->width, t->height};
  int kind = region::simpleregion;
  if (state_.clip) {
    Region d, both;
    d.set_rect(dev);
    both.combine(*state_.clip, &d, region::rgn_and);
    kind = both.complexity();
    dev = both.bounds();
  }
  Point p[2] = {{dev.left, dev.top}, {dev.right, dev.bottom}};
  dp_to_lp(p);
  out = {std::min(p[0].x, p[1].x), std::min(p[0].y, p[1].y), std::max(p[0].x, p[1].x),
         std::max(p[0].y, p[1].y)};
  return kind;
}

// ---- coordinates ------------------------------------------------------------------

namespace {
// Device coordinates stay within +-2^29, so that sums and differences of
// two of them cannot overflow.
std::int32_t round_i(double v) {
  // ±536870912 is ±2^29.
  v = std::clamp(v, -536870912.0, 536870912.0);
  return std::int32_t(std::floor(v + 0.5));
}
}  // namespace

bool Dc::lp_to_dp(std::span<Point> pts) const {
  const XFormD x = state_.xform();
  // With lometric at 96 dpi and zero origins, (254, 254) becomes (96, -96).
  for (auto& p : pts) p = {round_i(p.x * x.sx + x.dx), round_i(p.y * x.sy + x.dy)};
  return true;
}

bool Dc::dp_to_lp(std::span<Point> pts) const {
  const XFormD x = state_.xform();
  // Fails only for a zero scale, and then leaves the points untouched.
  if (x.sx == 0 || x.sy == 0) return false;
  for (auto& p : pts) p = {round_i((p.x - x.dx) / x.sx), round_i((p.y - x.dy) / x.sy)};
  return true;
}

// ---- capabilities -----------------------------------------------------------------

int Dc::get_device_caps(int index) const {
  const Bitmap* t = target();
  // A memory context reports the size and depth of its selected bitmap.
  const int bpp = (kind_ == DcKind::memory && t) ? t->bpp : dev_.bits_per_pixel;
  const int w = (kind_ == DcKind::memory && t) ? t->width : dev_.width;
  const int h = (kind_ == DcKind::memory && t) ? t->height : dev_.height;
  // Pixels to millimetres, rounded: 1920 px at 96 dpi gives (487680+480)/960 = 508.
  auto mm = [](std::int64_t px, std::int32_t dpi) { return dpi > 0 ? int((px * 254 + dpi * 5) / (dpi * 10)) : 0; };
  switch (index) {
    case caps::driverversion: return 0x4000;
    case caps::technology: return dev_.technology;
    case caps::horzsize: return mm(w, dev_.dpi_x);
    case caps::vertsize: return mm(h, dev_.dpi_y);
    case caps::horzres: return w;
    case caps::vertres: return h;
    case caps::bitspixel: return bpp;
    case caps::planes: return 1;
    case caps::numbrushes: return -1;
    case caps::numpens: return -1;
    case caps::numfonts: return 0;
    // 24-bit targets report -1 colours.
    case caps::numcolors: return bpp == 1 ? 2 : (bpp == 8 ? 256 : -1);
    case caps::curvecaps: return 0x01FF;
    case caps::linecaps: return 0x00FE;
    case caps::polygonalcaps: return 0x00FF;
    case caps::textcaps: return 0x7807;
    case caps::clipcaps: return 1;
    case caps::rastercaps: return 0x7E99;
    case caps::aspectx: return dev_.dpi_y;
    case caps::aspecty: return dev_.dpi_x;
    // At 96 by 96 dpi this gives 136.
    case caps::aspectxy: return int(std::lround(std::hypot(double(dev_.dpi_x), double(dev_.dpi_y))));
    case caps::logpixelsx: return dev_.dpi_x;
    case caps::logpixelsy: return dev_.dpi_y;
    case caps::sizepalette: return bpp == 8 ? 256 : 0;
    // Memory contexts report no physical page size or offset.
    case caps::physicalwidth: return kind_ == DcKind::memory ? 0 : dev_.physical_width;
    case caps::physicalheight: return kind_ == DcKind::memory ? 0 : dev_.physical_height;
    case caps::physicaloffsetx: return kind_ == DcKind::memory ? 0 : dev_.offset_x;
    case caps::physicaloffsety: return kind_ == DcKind::memory ? 0 : dev_.offset_y;
    case caps::scalingfactorx: case caps::scalingfactory: return 0;
    default: return 0;
  }
}

std::uint32_t Dc::pixel_of(ColorRef c) const {
  const Bitmap* t = target();
  // The pixel value follows the target bitmap's format; with no target it is 0.
  return t ? pixel_of_color(*t, c) : 0;
}

// ---- the kinds of context -----------------------------------------------------------

namespace {

class InfoDc : public Dc {
 public:
  explicit InfoDc(const DeviceInfo& d) : Dc(DcKind::info, d) {}
};

class NullDc : public Dc {
 public:
  explicit NullDc(const DeviceInfo& d) : Dc(DcKind::null_device, d) {}

 protected:
  bool swallows_drawing() const override { return true; }
};

class RasterDc : public Dc {
 public:
  // Keeps the page alive through shared ownership; the target is always the page.
  RasterDc(const DeviceInfo& d, std::shared_ptr<Bitmap> page) : Dc(DcKind::raster, d), page_(std::move(page)) {}
  Bitmap* target() override { return page_.get(); }

 private:
  std::shared_ptr<Bitmap> page_;
};

class MemoryDc : public Dc {
 public:
  // The target is whichever bitmap select_object last put in state_, starting with the default
  // bitmap.
  explicit MemoryDc(const DeviceInfo& d) : Dc(DcKind::memory, d) { select_object(get_default_bitmap()); }
  Bitmap* target() override { return state_.bitmap.get(); }
};

// Context handles: a tag bit, a generation (so that the handle of a deleted
// context never reaches a later one in the same slot) and the slot.
class DcTable {
 public:
  // Process lifetime, like the object table: contexts hold fonts.
  static DcTable& get() {
    static DcTable* const t = new DcTable();
    return *t;
  }
  // Reuses the first empty slot, bumping its 14-bit generation first. Slot 0 on first use gives
  // 0x40000000 | (1 << 16) | 1 = 0x40010001; the index is stored plus one, so a zero index never
  // matches.
  Hdc add(std::unique_ptr<Dc> dc) {
    if (!dc) return {};
    std::lock_guard lk(mu_);
    std::size_t i = 0;
    while (i < slots_.size() && slots_[i].dc) ++i;
    if (i == slots_.size()) {
      if (slots_.size() >= kMaxSlots) return {};
      slots_.push_back({});
    }
    Slot& s = slots_[i];
    s.gen = (s.gen + 1) & kGenMask;
    s.dc = std::move(dc);
    return Hdc{kTag | (s.gen << 16) | std::uint32_t(i + 1)};
  }
  Dc* find(Hdc h) {
    std::lock_guard lk(mu_);
    Slot* s = slot(h);
    return s ? s->dc.get() : nullptr;
  }
  // Returns false for a foreign, stale or empty handle.
  bool remove(Hdc h) {
    std::unique_ptr<Dc> gone;
    {
      std::lock_guard lk(mu_);
      Slot* s = slot(h);
      if (!s) return false;
      // Moving the context out empties the slot for reuse before its destructor runs.
      gone = std::move(s->dc);
    }
    return true;  // the context is destroyed outside the lock
  }

 private:
  static constexpr std::uint32_t kTag = 0x40000000u;
  static constexpr std::uint32_t kGenMask = 0x3FFF;
  static constexpr std::size_t kMaxSlots = 0xFFFF;
  struct Slot {
    std::unique_ptr<Dc> dc;
    std::uint32_t gen = 0;
  };
  Slot* slot(Hdc h) {
    // The top two bits must be exactly 01.
    if ((h.value & 0xC0000000u) != kTag) return nullptr;
    const std::uint32_t i = h.value & 0xFFFF;
    if (i == 0 || i > slots_.size()) return nullptr;
    Slot& s = slots_[i - 1];
    // A handle kept after delete_dc fails here, either because the slot is empty or because reuse
    // changed its generation.
    if (!s.dc || ((h.value >> 16) & kGenMask) != s.gen) return nullptr;
    return &s;
  }
  std::mutex mu_;
  std::vector<Slot> slots_;
};

}  // namespace

Hdc register_dc(std::unique_ptr<Dc> dc) { return DcTable::get().add(std::move(dc)); }
Dc* dc_from(Hdc h) { return DcTable::get().find(h); }
bool delete_dc(Hdc h) { return DcTable::get().remove(h); }

Hdc create_raster_dc(const DeviceInfo& dev, PixelFormat format) {
  DeviceInfo d = dev;
  d.bits_per_pixel = int(format);
  // Zero or negative dpi is refused before any page is allocated.
  if (d.dpi_x <= 0 || d.dpi_y <= 0) return {};
  auto page = make_bitmap(d.width, d.height, int(format));
  if (!page) {
    debug_log("raster context: bad page size");
    return {};
  }
  // White page: mono index 1 is white, grey 255, colour 0xFFFFFF.
  std::fill(page->bits.begin(), page->bits.end(), std::uint8_t(0xFF));
  return create_raster_dc(d, std::move(page));
}

Hdc create_raster_dc(const DeviceInfo& dev, std::shared_ptr<Bitmap> page) {
  // The page must match the device size and have 1, 8 or 24 bits per pixel.
  if (!page || dev.dpi_x <= 0 || dev.dpi_y <= 0 || page->width != dev.width || page->height != dev.height ||
      (page->bpp != 1 && page->bpp != 8 && page->bpp != 24))
    return {};
  DeviceInfo d = dev;
  d.bits_per_pixel = page->bpp;
  // The physical size is raised to at least the page size.
  if (d.physical_width < d.width) d.physical_width = d.width;
  if (d.physical_height < d.height) d.physical_height = d.height;
  return register_dc(std::make_unique<RasterDc>(d, std::move(page)));
}

Hdc create_info_dc(const DeviceInfo& dev) {
  if (dev.dpi_x <= 0 || dev.dpi_y <= 0 || dev.width < 0 || dev.height < 0) return {};
  return register_dc(std::make_unique<InfoDc>(dev));
}

Hdc create_null_dc(const DeviceInfo& dev) {
  if (dev.dpi_x <= 0 || dev.dpi_y <= 0) return {};
  return register_dc(std::make_unique<NullDc>(dev));
}

// Copies the screen device, or the device of like, then shrinks it to 1x1 with no physical size or
// offset. An unknown like handle returns an empty handle.
Hdc create_compatible_dc(Hdc like) {
  DeviceInfo d = screen_device();
  if (like) {
    Dc* src = dc_from(like);
    if (!src) return {};
    d = src->device();
  }
  d.width = d.height = 1;
  d.physical_width = d.physical_height = 0;
  d.offset_x = d.offset_y = 0;
  return register_dc(std::make_unique<MemoryDc>(d));
}

Handle create_compatible_bitmap(Hdc h, std::int32_t width, std::int32_t height) {
  Dc* dc = dc_from(h);
  if (!dc) return {};
  // The depth comes from the device, or from a memory context's selected bitmap; any depth other
  // than 1, 8 or 24 becomes 24.
  int bpp = dc->device().bits_per_pixel;
  if (dc->kind() == DcKind::memory && dc->target()) bpp = dc->target()->bpp;
  if (bpp != 1 && bpp != 8 && bpp != 24) bpp = 24;
  auto bm = make_bitmap(width, height, bpp);
  if (!bm) {
    debug_log("compatible bitmap: bad size");
    return {};
  }
  return register_object(bm);
}

}  // namespace tessara::gdi
