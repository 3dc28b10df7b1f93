#include "platform/gdi/emf_record_dc.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "platform/gdi/charset.h"
#include "platform/gdi/dc_internal.h"
#include "platform/gdi/dc_text.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/drawn_area.h"
#include "platform/gdi/emf_writer.h"
#include "platform/gdi/font_object.h"

namespace tessara::gdi {
namespace {

std::uint32_t stock_index(Handle h) {
  for (int i = 0; i < stock_object_count; ++i)
    if (get_stock_object(StockObject(i)) == h) return emr::stock_bit | std::uint32_t(i);
  return 0;
}

class EmfRecordDc : public Dc {
 public:
  EmfRecordDc(const DeviceInfo& dev, const Rect* frame, std::u16string_view description)
      : Dc(DcKind::info, dev),
        w_(emf_reference(dev.physical_width > 0 ? dev.physical_width : dev.width,
                         dev.physical_height > 0 ? dev.physical_height : dev.height, dev.dpi_x,
                         dev.dpi_y),
           frame, std::u16string(description)) {}

  std::vector<std::uint8_t> finish() {
    mirror_.reset();
    return w_.finish();
  }

  bool read_area(const Rect& device_area, std::vector<std::uint32_t>& rgb) {
    if (!mirror_) {
      EmfHeader reference;
      reference.device = w_.reference().device;
      reference.millimeters = w_.reference().millimeters;
      reference.micrometers = w_.reference().micrometers;
      reference.header_size = emr::header_size;
      mirror_ = std::make_unique<RecordingMirror>(device(), reference);
    }
    const auto records = w_.records_from(mirrored_);
    mirrored_ += records.size();
    return mirror_->read(records, device_area, rgb);
  }

  // ---- state ----
  int save_dc() override {
    const int r = Dc::save_dc();
    if (r) w_.empty_record(emr::savedc);
    return r;
  }
  bool restore_dc(int level) override {
    const int depth = int(saved_.size());
    if (!Dc::restore_dc(level)) return false;
    // Stored relative, the form every reader takes.
    const int rel = level < 0 ? level : level - depth - 1;
    w_.begin_record(emr::restoredc).i32(rel);
    w_.end_record();
    return true;
  }
  int set_map_mode(int mode) override {
    const int r = Dc::set_map_mode(mode);
    if (r) w_.u32_record(emr::setmapmode, std::uint32_t(mode));
    return r;
  }
  bool set_window_org(Point p, Point* old) override { return pair(Dc::set_window_org(p, old), emr::setwindoworgex, p.x, p.y); }
  bool set_viewport_org(Point p, Point* old) override { return pair(Dc::set_viewport_org(p, old), emr::setviewportorgex, p.x, p.y); }
  bool set_window_ext(Size s, Size* old) override { return pair(Dc::set_window_ext(s, old), emr::setwindowextex, s.cx, s.cy); }
  bool set_viewport_ext(Size s, Size* old) override { return pair(Dc::set_viewport_ext(s, old), emr::setviewportextex, s.cx, s.cy); }
  bool set_brush_org(Point p, Point* old) override { return pair(Dc::set_brush_org(p, old), emr::setbrushorgex, p.x, p.y); }
  std::uint32_t set_text_align(std::uint32_t f) override {
    const auto r = Dc::set_text_align(f);
    if (r != text_align::gdi_error) w_.u32_record(emr::settextalign, f);
    return r;
  }
  int set_bk_mode(int m) override { return u32_if(Dc::set_bk_mode(m), emr::setbkmode, std::uint32_t(m)); }
  int set_poly_fill_mode(int m) override { return u32_if(Dc::set_poly_fill_mode(m), emr::setpolyfillmode, std::uint32_t(m)); }
  int set_stretch_blt_mode(int m) override { return u32_if(Dc::set_stretch_blt_mode(m), emr::setstretchbltmode, std::uint32_t(m)); }
  int set_rop2(int m) override { return u32_if(Dc::set_rop2(m), emr::setrop2, std::uint32_t(m)); }
  int set_arc_direction(int d) override { return u32_if(Dc::set_arc_direction(d), emr::setarcdirection, std::uint32_t(d)); }
  ColorRef set_bk_color(ColorRef c) override {
    const auto r = Dc::set_bk_color(c);
    w_.u32_record(emr::setbkcolor, c);
    return r;
  }
  ColorRef set_text_color(ColorRef c) override {
    const auto r = Dc::set_text_color(c);
    w_.u32_record(emr::settextcolor, c);
    return r;
  }
  bool set_miter_limit(float limit, float* old) override {
    if (!Dc::set_miter_limit(limit, old)) return false;
    w_.u32_record(emr::setmiterlimit, std::uint32_t(std::max(0.0f, std::min(limit, 1e6f))));
    return true;
  }

  // ---- objects ----
  Handle select_object(Handle h) override {
    auto obj = object_of(h);
    if (!obj) return {};
    if (obj->type() == ObjType::region) {
      const int r = Dc::select_clip_rgn(h);
      if (r != region::error) write_clip_region(state_.clip.get(), region::rgn_copy);
      return Handle{std::uint32_t(r)};
    }
    const Handle prev = Dc::select_object(h);
    if (!prev || obj->type() == ObjType::bitmap) return prev;
    const std::uint32_t index = object_index(h, obj);
    if (index) w_.u32_record(emr::selectobject, index);
    return prev;
  }

  // ---- clipping ----
  int select_clip_rgn(Handle rgn) override {
    const int r = Dc::select_clip_rgn(rgn);
    if (r != region::error) write_clip_region(state_.clip.get(), region::rgn_copy);
    return r;
  }
  int intersect_clip_rect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) override {
    w_.rect_record(emr::intersectcliprect, {l, t, r, b});
    return Dc::intersect_clip_rect(l, t, r, b);
  }
  int exclude_clip_rect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) override {
    w_.rect_record(emr::excludecliprect, {l, t, r, b});
    return Dc::exclude_clip_rect(l, t, r, b);
  }
  int clip_outline(Handle rgn, std::span<const FigureSet> layers) {
    const XFormD xf = state_.xform();
    if (layers.empty() || xf.sx == 0 || xf.sy == 0) return region::error;
    // Each layer in logical units, whole points; figures without an area
    // are left out, as they let nothing through.
    struct logical_layer {
      std::vector<Point> points;
      std::vector<std::uint32_t> counts;
      Rect box{};
    };
    std::vector<logical_layer> out(layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const FigureSet& in = layers[i];
      std::size_t at = 0;
      for (const std::size_t n : in.counts) {
        if (n > in.points.size() - at) break;
        if (n >= 3) {
          for (std::size_t k = at; k < at + n; ++k) {
            const PointD& p = in.points[k];
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) return region::error;
            out[i].points.push_back(round_pt({(p.x - xf.dx) / xf.sx, (p.y - xf.dy) / xf.sy}));
          }
          out[i].counts.push_back(std::uint32_t(n));
        }
        at += n;
      }
      if (out[i].counts.empty() || out[i].points.size() > (1u << 26)) return region::error;
      Rect& b = out[i].box;
      b = {out[i].points[0].x, out[i].points[0].y, out[i].points[0].x, out[i].points[0].y};
      for (const Point& p : out[i].points)
        b = {std::min(b.left, p.x), std::min(b.top, p.y), std::max(b.right, p.x), std::max(b.bottom, p.y)};
    }
    const int kind = Dc::select_clip_rgn(rgn);
    if (kind == region::error) return kind;
    // A path's figures mark no drawing: the bounds stay as they are.
    for (std::size_t i = 0; i < out.size(); ++i) {
      w_.u32_record(emr::setpolyfillmode,
                    std::uint32_t(layers[i].even_odd ? poly_fill::alternate : poly_fill::winding));
      w_.empty_record(emr::beginpath);
      w_.poly_poly_record(emr::polypolygon, emr::polypolygon16, out[i].box, out[i].points, out[i].counts);
      w_.empty_record(emr::endpath);
      w_.u32_record(emr::selectclippath, std::uint32_t(i == 0 ? region::rgn_copy : region::rgn_and));
    }
    w_.u32_record(emr::setpolyfillmode, std::uint32_t(state_.poly_fill_mode));
    return kind;
  }

  // ---- lines and shapes ----
  bool move_to(std::int32_t x, std::int32_t y, Point* old) override {
    if (old) *old = state_.current_pos;
    state_.current_pos = {x, y};
    return pair(true, emr::movetoex, x, y);
  }
  bool line_to(std::int32_t x, std::int32_t y) override {
    const Point pts[2] = {state_.current_pos, {x, y}};
    bounds_of(pts, true);
    state_.current_pos = {x, y};
    return pair(true, emr::lineto, x, y);
  }
  bool polyline(std::span<const Point> p) override { return poly(emr::polyline, emr::polyline16, p, 2); }
  bool polygon(std::span<const Point> p) override { return poly(emr::polygon, emr::polygon16, p, 2); }
  bool poly_bezier(std::span<const Point> p) override {
    if (p.size() % 3 != 1) return false;
    return poly(emr::polybezier, emr::polybezier16, p, 4);
  }
  bool polyline_to(std::span<const Point> p) override {
    if (!poly(emr::polylineto, emr::polylineto16, p, 1)) return false;
    state_.current_pos = p.back();
    return true;
  }
  bool poly_bezier_to(std::span<const Point> p) override {
    if (p.empty() || p.size() % 3) return false;
    if (!poly(emr::polybezierto, emr::polybezierto16, p, 3)) return false;
    state_.current_pos = p.back();
    return true;
  }
  bool poly_polyline(std::span<const Point> pts, std::span<const std::uint32_t> counts) override {
    return poly_poly(emr::polypolyline, emr::polypolyline16, pts, counts);
  }
  bool poly_polygon(std::span<const Point> pts, std::span<const std::int32_t> counts) override {
    std::vector<std::uint32_t> c;
    for (auto v : counts) {
      if (v < 2) return false;
      c.push_back(std::uint32_t(v));
    }
    return poly_poly(emr::polypolygon, emr::polypolygon16, pts, c);
  }
  bool rectangle(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) override {
    return box(emr::rectangle, {l, t, r, b});
  }
  bool ellipse(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) override {
    return box(emr::ellipse, {l, t, r, b});
  }
  bool round_rect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, std::int32_t ew,
                  std::int32_t eh) override {
    box_bounds({l, t, r, b});
    auto& o = w_.begin_record(emr::roundrect);
    o.rect({l, t, r, b});
    o.i32(ew);
    o.i32(eh);
    w_.end_record();
    return true;
  }
  bool arc(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, std::int32_t x1,
           std::int32_t y1, std::int32_t x2, std::int32_t y2) override {
    return arc_record(emr::arc, {l, t, r, b}, x1, y1, x2, y2);
  }
  bool chord(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, std::int32_t x1,
             std::int32_t y1, std::int32_t x2, std::int32_t y2) override {
    return arc_record(emr::chord, {l, t, r, b}, x1, y1, x2, y2);
  }
  bool pie(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, std::int32_t x1,
           std::int32_t y1, std::int32_t x2, std::int32_t y2) override {
    return arc_record(emr::pie, {l, t, r, b}, x1, y1, x2, y2);
  }
  bool fill_rect(const Rect& r, Handle brush) override {
    // Recorded as a pattern blit with the brush selected for the moment.
    const Handle prev = select_object(brush);
    if (!prev) return false;
    const bool ok = blit_record(r.left, r.top, r.width(), r.height(), rop::patcopy, {}, 0, 0);
    select_object(prev);
    return ok;
  }
  bool set_pixel(std::int32_t x, std::int32_t y, ColorRef c) override {
    const Point p[1] = {{x, y}};
    bounds_of(p, false);
    auto& o = w_.begin_record(emr::setpixelv);
    o.i32(x);
    o.i32(y);
    o.u32(c);
    w_.end_record();
    return true;
  }

  // ---- paths ----
  bool begin_path() override { return empty(emr::beginpath); }
  bool end_path() override { return empty(emr::endpath); }
  bool abort_path() override { return empty(emr::abortpath); }
  bool close_figure() override { return empty(emr::closefigure); }
  bool flatten_path() override { return empty(emr::flattenpath); }
  bool fill_path() override { return bounds_record(emr::fillpath); }
  bool stroke_path() override { return bounds_record(emr::strokepath); }
  bool stroke_and_fill_path() override { return bounds_record(emr::strokeandfillpath); }
  bool select_clip_path(int mode) override {
    if (mode < region::rgn_and || mode > region::rgn_copy) return false;
    w_.u32_record(emr::selectclippath, std::uint32_t(mode));
    return true;
  }

  // ---- blits ----
  bool pat_blt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t rop) override {
    return blit_record(x, y, w, h, rop, {}, 0, 0);
  }
  bool bit_blt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Dc* src, std::int32_t sx,
               std::int32_t sy, std::uint32_t rop) override {
    if (!src) return blit_record(x, y, w, h, rop, {}, 0, 0);
    const Bitmap* bm = src->target();
    if (!bm) return false;
    return blit_record(x, y, w, h, rop, packed_dib_from_bitmap(*bm), sx, sy);
  }
  bool stretch_blt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Dc* src,
                   std::int32_t sx, std::int32_t sy, std::int32_t sw, std::int32_t sh,
                   std::uint32_t rop) override {
    if (!src) return blit_record(x, y, w, h, rop, {}, 0, 0);
    const Bitmap* bm = src->target();
    if (!bm) return false;
    const auto dib = packed_dib_from_bitmap(*bm);
    return stretch_dib_bits(x, y, w, h, sx, bm->height - sy - sh, sw, sh, dib, rop) != 0;
  }
  bool transparent_blt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Dc* src,
                       std::int32_t sx, std::int32_t sy, std::int32_t sw, std::int32_t sh,
                       ColorRef) override {
    // Readers rarely know the transparent blit; the picture is kept as a copy.
    return stretch_blt(x, y, w, h, src, sx, sy, sw, sh, rop::srccopy);
  }
  int stretch_dib_bits(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t sx,
                       std::int32_t sy, std::int32_t sw, std::int32_t sh,
                       std::span<const std::uint8_t> dib, std::uint32_t rop) override {
    const std::size_t hb = dib_header_bytes(dib);
    DibInfo info;
    if (!hb || !parse_dib_header(dib, info) || hb > dib.size()) return 0;
    const Rect d = rect_of_size(x, y, w, h);
    const Point pts[2] = {{d.left, d.top}, {d.right, d.bottom}};
    w_.stretch_dib_record(bounds_of(pts, false), d, rect_of_size(sx, sy, sw, sh), dib, hb, rop);
    return info.height;
  }

  // ---- text ----
  bool text_out_w(std::int32_t x, std::int32_t y, std::u16string_view text) override {
    return ext_text_out_w(x, y, 0, nullptr, text, {});
  }
  bool text_out_a(std::int32_t x, std::int32_t y, std::string_view text) override {
    return ext_text_out_a(x, y, 0, nullptr, text, {});
  }
  bool ext_text_out_a(std::int32_t x, std::int32_t y, std::uint32_t options, const Rect* rect,
                      std::string_view text, std::span<const std::int32_t> dx) override {
    std::uint8_t cs = charset::default_;
    if (auto f = selected_font(*this)) cs = f->request().char_set;
    const std::u16string wide = decode_bytes(text, code_page_of_charset(cs));
    // Advances are per byte: they stay only when every byte made one character.
    const std::size_t per = (options & eto::pdy) ? 2 : 1;
    if (wide.size() != text.size() || dx.size() < per * text.size()) dx = {};
    return ext_text_out_w(x, y, options, rect, wide, dx);
  }
  bool ext_text_out_w(std::int32_t x, std::int32_t y, std::uint32_t options, const Rect* rect,
                      std::u16string_view text, std::span<const std::int32_t> dx) override {
    const std::size_t per = (options & eto::pdy) ? 2 : 1;
    if (text.size() > (1u << 24)) return false;
    std::vector<std::int32_t> adv;
    if (dx.size() >= per * text.size()) {
      adv.assign(dx.begin(), dx.begin() + std::ptrdiff_t(per * text.size()));
    } else {
      adv = advances(text, options);
      if (per == 2) {
        std::vector<std::int32_t> xy;
        for (auto a : adv) {
          xy.push_back(a);
          xy.push_back(0);
        }
        adv = std::move(xy);
      }
    }
    const Point ref = (state_.text_align & text_align::updatecp) ? state_.current_pos : Point{x, y};
    const Rect b = text_bounds(ref, adv, per, rect, options);
    w_.text_record(b, {x, y}, options, rect, text, adv);
    if (state_.text_align & text_align::updatecp) {
      std::int64_t sum = 0;
      for (std::size_t i = 0; i < adv.size(); i += per) sum += adv[i];
      state_.current_pos.x += std::int32_t(sum);
    }
    return true;
  }

 private:
  struct Recorded {
    std::weak_ptr<GdiObject> obj;
    std::uint32_t index = 0;
  };

  bool empty(std::uint32_t type) {
    w_.empty_record(type);
    return true;
  }
  bool pair(bool ok, std::uint32_t type, std::int32_t a, std::int32_t b) {
    if (ok) w_.pair_record(type, a, b);
    return ok;
  }
  int u32_if(int prev, std::uint32_t type, std::uint32_t v) {
    if (prev) w_.u32_record(type, v);
    return prev;
  }

  // Device rectangle (inclusive) of logical points, widened by the pen.
  Rect bounds_of(std::span<const Point> pts, bool pen) {
    if (pts.empty()) return {};
    const XFormD xf = state_.xform();
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (const Point& p : pts) {
      const double dx = p.x * xf.sx + xf.dx, dy = p.y * xf.sy + xf.dy;
      x0 = std::min(x0, dx);
      x1 = std::max(x1, dx);
      y0 = std::min(y0, dy);
      y1 = std::max(y1, dy);
    }
    double grow = 0;
    if (pen && state_.pen && state_.pen->dash() != pen_style::null)
      grow = std::max(1.0, state_.pen->width * std::fabs(xf.sx)) / 2;
    auto cl = [](double v) { return std::int32_t(std::clamp(v, -1e9, 1e9)); };
    Rect r{cl(std::floor(x0 - grow)), cl(std::floor(y0 - grow)), cl(std::ceil(x1 + grow)),
           cl(std::ceil(y1 + grow))};
    w_.include_bounds(r);
    return r;
  }
  Rect box_bounds(const Rect& r) {
    const Point pts[2] = {{r.left, r.top}, {r.right, r.bottom}};
    return bounds_of(pts, true);
  }
  bool box(std::uint32_t type, const Rect& r) {
    box_bounds(r);
    w_.rect_record(type, r);
    return true;
  }
  bool arc_record(std::uint32_t type, const Rect& r, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                  std::int32_t y2) {
    box_bounds(r);
    w_.arc_record(type, r, {x1, y1}, {x2, y2});
    return true;
  }
  bool bounds_record(std::uint32_t type) {
    w_.rect_record(type, w_.has_bounds() ? w_.bounds() : Rect{});
    return true;
  }
  // The short form when every coordinate fits in 16 bits, as writers do.
  bool poly(std::uint32_t type32, std::uint32_t type16, std::span<const Point> pts, std::size_t min) {
    if (pts.size() < min || pts.size() > (1u << 26)) return false;
    w_.poly_record(type32, type16, bounds_of(pts, true), pts);
    return true;
  }
  bool poly_poly(std::uint32_t type32, std::uint32_t type16, std::span<const Point> pts,
                 std::span<const std::uint32_t> counts) {
    std::uint64_t total = 0;
    for (auto c : counts) total += c;
    if (counts.empty() || total != pts.size() || pts.size() > (1u << 26)) return false;
    w_.poly_poly_record(type32, type16, bounds_of(pts, true), pts, counts);
    return true;
  }

  // A blit record; with no bitmap, a pattern or destination-only operation.
  bool blit_record(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t rop,
                   std::span<const std::uint8_t> dib, std::int32_t sx, std::int32_t sy) {
    const std::size_t hb = dib.empty() ? 0 : dib_header_bytes(dib);
    if (!dib.empty() && (!hb || hb > dib.size())) return false;
    const Rect d = rect_of_size(x, y, w, h);
    const Point pts[2] = {{d.left, d.top}, {d.right, d.bottom}};
    w_.bit_blt_record(bounds_of(pts, false), d, rop, {sx, sy}, state_.bk_color, dib, hb);
    return true;
  }

  void write_clip_region(const Region* rgn, int mode) {
    if (!rgn) {
      w_.clip_rects_record(nullptr, mode);
      return;
    }
    std::vector<Rect> rects;
    for (const auto& band : rgn->bands)
      for (const auto& sp : band.spans) rects.push_back({sp.x0, band.y0, sp.x1, band.y1});
    w_.clip_rects_record(&rects, mode);
  }

  // The metafile's index for a selected object, writing its creation record
  // when it is new.  Indices of objects that no longer exist are freed first.
  std::uint32_t object_index(Handle h, const std::shared_ptr<GdiObject>& obj) {
    if (obj->is_stock()) return stock_index(h);
    auto it = objects_.find(h.value);
    if (it != objects_.end()) {
      if (it->second.obj.lock() == obj) return it->second.index;
      release(it);
    }
    for (auto i = objects_.begin(); i != objects_.end();) {
      if (i->second.obj.expired()) i = release(i);
      else ++i;
    }
    const std::uint32_t index = w_.new_object_index();
    if (!write_object(index, h, *obj)) {
      w_.free_object_index(index);
      return 0;
    }
    objects_[h.value] = Recorded{obj, index};
    return index;
  }
  std::unordered_map<std::uint32_t, Recorded>::iterator release(
      std::unordered_map<std::uint32_t, Recorded>::iterator it) {
    w_.u32_record(emr::deleteobject, it->second.index);
    w_.free_object_index(it->second.index);
    return objects_.erase(it);
  }

  bool write_object(std::uint32_t index, Handle h, const GdiObject& obj) {
    switch (obj.type()) {
      case ObjType::pen:
      case ObjType::extpen: {
        const auto& p = static_cast<const Pen&>(obj);
        if (!p.extended) {
          w_.pen_record(index, p.style, p.width, p.color);
          return true;
        }
        {
          auto& o = w_.begin_record(emr::extcreatepen);
          o.u32(index);
          for (int i = 0; i < 4; ++i) o.u32(0);  // no brush bitmap
          o.u32(p.style);
          o.u32(std::uint32_t(p.width));
          o.u32(brush_style::solid);
          o.u32(p.color);
          o.u32(0);
          o.u32(std::uint32_t(p.user_style.size()));
          for (auto v : p.user_style) o.u32(v);
        }
        w_.end_record();
        return true;
      }
      case ObjType::brush: {
        const auto& b = static_cast<const Brush&>(obj);
        if (b.pattern && (b.style == brush_style::pattern || b.style == brush_style::dibpattern ||
                          b.style == brush_style::dibpatternpt)) {
          const auto dib = packed_dib_from_bitmap(*b.pattern);
          const std::size_t hb = dib_header_bytes(dib);
          if (!hb) return false;
          const bool mono = b.style == brush_style::pattern && b.pattern->is_mono();
          w_.pattern_brush_record(index, dib, hb, mono);
        } else {
          w_.brush_record(index,
                          b.style == brush_style::hatched || b.style == brush_style::null ? b.style
                                                                                          : brush_style::solid,
                          b.color, b.hatch);
        }
        return true;
      }
      case ObjType::font: {
        LogFont lf;
        if (!get_font_object(h, lf)) return false;
        w_.font_record(index, lf);
        return true;
      }
      default: return false;
    }
  }

  std::vector<std::int32_t> advances(std::u16string_view text, std::uint32_t options) {
    std::vector<std::int32_t> out(text.size(), 0);
    FontPtr f = selected_font(*this);
    if (!f) return out;
    const XFormD xf = state_.xform();
    const double sx = std::fabs(xf.sx) > 0 ? std::fabs(xf.sx) : 1.0;
    std::vector<std::int32_t> dev;
    if (options & eto::glyph_index) {
      for (char16_t g : text) dev.push_back(f->glyph_advance(g));
    } else {
      dev = f->advances(text, Justification{state_.break_extra, state_.break_count, state_.char_extra});
    }
    // Rounded so that the running sum stays on the device positions.
    double sum_dev = 0;
    std::int64_t sum_log = 0;
    for (std::size_t i = 0; i < out.size() && i < dev.size(); ++i) {
      sum_dev += dev[i];
      const auto target = std::int64_t(std::llround(sum_dev / sx));
      out[i] = std::int32_t(target - sum_log);
      sum_log = target;
    }
    return out;
  }

  Rect text_bounds(Point ref, const std::vector<std::int32_t>& adv, std::size_t per, const Rect* rect,
                   std::uint32_t options) {
    std::int64_t width = 0;
    for (std::size_t i = 0; i < adv.size(); i += per) width += adv[i];
    std::int32_t ascent = 0, descent = 0;
    if (FontPtr f = selected_font(*this)) {
      const double sy = std::fabs(state_.xform().sy) > 0 ? std::fabs(state_.xform().sy) : 1.0;
      ascent = std::int32_t(std::lround(f->text_metric().ascent / sy));
      descent = std::int32_t(std::lround(f->text_metric().descent / sy));
    }
    const std::int32_t w = std::int32_t(std::clamp<std::int64_t>(width, -(1 << 30), 1 << 30));
    std::int32_t x0 = ref.x, y0 = ref.y;
    switch (state_.text_align & text_align::horizontal_mask) {
      case text_align::right: x0 = clamped_sum(x0, -std::int64_t(w)); break;
      case text_align::center: x0 = clamped_sum(x0, -std::int64_t(w / 2)); break;
      default: break;
    }
    switch (state_.text_align & text_align::vertical_mask) {
      case text_align::bottom: y0 = clamped_sum(y0, -(std::int64_t(ascent) + descent)); break;
      case text_align::baseline: y0 = clamped_sum(y0, -std::int64_t(ascent)); break;
      default: break;
    }
    std::vector<Point> pts{{x0, y0}, {clamped_sum(x0, w), clamped_sum(y0, std::int64_t(ascent) + descent)}};
    if (rect && (options & (eto::opaque | eto::clipped))) {
      pts.push_back({rect->left, rect->top});
      pts.push_back({rect->right, rect->bottom});
    }
    return bounds_of(pts, false);
  }

  EmfWriter w_;
  std::unordered_map<std::uint32_t, Recorded> objects_;
  // The page as drawn so far, made at the first read; `mirrored_` bytes of
  // the records are played into it.
  std::unique_ptr<RecordingMirror> mirror_;
  std::size_t mirrored_ = 0;
};

}  // namespace

int record_clip_outline(Hdc h, Handle region, std::span<const FigureSet> layers) {
  auto* dc = dynamic_cast<EmfRecordDc*>(dc_from(h));
  return dc ? dc->clip_outline(region, layers) : region::error;
}

bool read_recorded_area(Hdc h, const Rect& device_area, std::vector<std::uint32_t>& rgb) {
  auto* dc = dynamic_cast<EmfRecordDc*>(dc_from(h));
  return dc && dc->read_area(device_area, rgb);
}

Hdc create_enh_metafile(const DeviceInfo& reference, const Rect* frame, std::u16string_view description) {
  DeviceInfo dev = reference;
  if (dev.dpi_x <= 0 || dev.dpi_y <= 0 || (dev.width <= 0 && dev.physical_width <= 0)) return {};
  return register_dc(std::make_unique<EmfRecordDc>(dev, frame, description));
}

Hdc create_enh_metafile(Hdc reference, const Rect* frame, std::u16string_view description) {
  const Dc* ref = reference ? dc_from(reference) : nullptr;
  return create_enh_metafile(ref ? ref->device() : screen_device(), frame, description);
}

std::vector<std::uint8_t> close_enh_metafile(Hdc h) {
  auto* dc = dynamic_cast<EmfRecordDc*>(dc_from(h));
  if (!dc) return {};
  auto data = dc->finish();
  delete_dc(h);
  return data;
}

}  // namespace tessara::gdi
