/*
 * Carries decoded metafile records onto a device context. The constructor saves the context and
 * keeps its clip at that moment. Each pen, brush or font setter builds a fresh object, selects it
 * and retires the one it replaced. Clip calls become device-space regions that are always cut to
 * the starting clip, and the destructor restores the saved level and deletes the objects the sink
 * made. play_enh_metafile wraps a context in a sink for the length of one play_emf call.
 */
#include "platform/gdi/metafile_dc_sink.h"

#include <cmath>

#include "platform/gdi/dib.h"
#include "platform/gdi/emf_format.h"
#include "platform/gdi/font_object.h"

namespace tessara::gdi {

// Saving first lets the destructor bring back the caller's selections, modes and clip. base_clip_
// shares the starting clip, which is null for an unclipped context.
DcMetafileSink::DcMetafileSink(Dc& dc) : dc_(dc) {
  base_level_ = dc_.save_dc();
  base_clip_ = dc_.state().clip;
}

// Restoring first deselects the sink's pen, brush and font; delete_object refuses a selected
// object, so this order lets the deletes succeed. Null handles are skipped.
DcMetafileSink::~DcMetafileSink() {
  if (base_level_ > 0) dc_.restore_dc(base_level_);
  for (Handle h : {pen_, brush_, font_}) retired_.push_back(h);
  for (Handle h : retired_)
    if (h) delete_object(h);
}

void DcMetafileSink::save() { dc_.save_dc(); }
void DcMetafileSink::restore() { dc_.restore_dc(-1); }

// A null h keeps the current object. The new object is selected before the old one is deleted, and
// an old object that a saved state still selects is refused by delete_object and kept in retired_.
void DcMetafileSink::replace(Handle h, Handle& current) {
  if (!h) return;
  dc_.select_object(h);
  if (current && !delete_object(current)) retired_.push_back(current);
  current = h;
}

void DcMetafileSink::set_pen(const PenSpec& p) {
  Handle h = p.extended ? ext_create_pen(p.style, std::uint32_t(std::max(0, p.width)), p.color, p.user_style)
                        : create_pen(p.style, p.width, p.color);
  // A refused spec, such as an extended cosmetic pen of width 3 that ext_create_pen rejects,
  // becomes a solid pen of width 0 in the same colour.
  if (!h) h = create_pen(pen_style::solid, 0, p.color);
  replace(h, pen_);
}

void DcMetafileSink::set_brush(const BrushSpec& b) {
  Handle h;
  if (!b.pattern_dib.empty()) {
    h = create_dib_pattern_brush(b.pattern_dib);
    // A monochrome pattern takes the context's text and background colours.
    if (auto obj = object_as<Brush>(h); obj && b.mono_pattern && obj->pattern && obj->pattern->is_mono())
      obj->style = brush_style::pattern;
  } else {
    h = create_brush_indirect(LogBrush{b.style, b.color, b.hatch});
  }
  // A brush the creators refuse, such as a pattern style with no DIB, becomes a solid brush of its
  // colour.
  if (!h) h = create_solid_brush(b.color);
  replace(h, brush_);
}

void DcMetafileSink::set_font(const LogFont& f) { replace(create_font_indirect(f), font_); }

void DcMetafileSink::intersect_clip_rect(const Rect& r) { dc_.intersect_clip_rect(r.left, r.top, r.right, r.bottom); }
void DcMetafileSink::exclude_clip_rect(const Rect& r) { dc_.exclude_clip_rect(r.left, r.top, r.right, r.bottom); }

void DcMetafileSink::select_clip_rects(std::span<const Rect> rects, int mode) {
  auto out = std::make_shared<Region>();
  // rgn_copy with no rectangles returns the clip to where it started, or to no clip when playback
  // began unclipped.
  if (rects.empty() && mode == region::rgn_copy) {
    if (base_clip_) out->bands = base_clip_->bands;
    else out.reset();
  } else {
    Region given;
    for (const Rect& r : rects) {
      Point c[2] = {{r.left, r.top}, {r.right, r.bottom}};
      // The corners go to device space and are reordered there, since the mapping may flip either
      // axis.
      dc_.lp_to_dp(c);
      Region one;
      one.set_rect({std::min(c[0].x, c[1].x), std::min(c[0].y, c[1].y), std::max(c[0].x, c[1].x),
                    std::max(c[0].y, c[1].y)});
      Region acc;
      acc.combine(given, &one, region::rgn_or);
      given.bands = std::move(acc.bands);
    }
    Region current;
    if (dc_.state().clip) current.bands = dc_.state().clip->bands;
    else current.set_rect({-(1 << 28), -(1 << 28), 1 << 28, 1 << 28});
    Region combined;
    if (mode == region::rgn_copy) combined.bands = given.bands;
    else combined.combine(current, &given, mode);
    // Never outside what the caller allowed.
    if (base_clip_) out->combine(combined, base_clip_.get(), region::rgn_and);
    else out->bands = std::move(combined.bands);
  }
  if (!out) {
    dc_.select_clip_rgn({});
    return;
  }
  const Handle h = register_object(out);
  if (!h) return;
  dc_.select_clip_rgn(h);
  // The handle only carries the region to select_clip_rgn and is deleted right after. If
  // registration fails, the clip stays as it was.
  delete_object(h);
}

void DcMetafileSink::select_clip_path(int mode) {
  dc_.select_clip_path(mode);
  // A path clip can reach past the starting clip, so it is cut back to it here.
  if (base_clip_ && dc_.state().clip) {
    auto out = std::make_shared<Region>();
    out->combine(*dc_.state().clip, base_clip_.get(), region::rgn_and);
    const Handle h = register_object(out);
    if (h) {
      dc_.select_clip_rgn(h);
      delete_object(h);
    }
  }
}

void DcMetafileSink::arc(std::uint32_t kind, const Rect& b, Point s, Point e) {
  switch (kind) {
    case emr::arc: dc_.arc(b.left, b.top, b.right, b.bottom, s.x, s.y, e.x, e.y); return;
    case emr::chord: dc_.chord(b.left, b.top, b.right, b.bottom, s.x, s.y, e.x, e.y); return;
    case emr::pie: dc_.pie(b.left, b.top, b.right, b.bottom, s.x, s.y, e.x, e.y); return;
    case emr::arcto: {
      // A line to where the arc starts, the arc, and the position at its end.
      const double cx = (double(b.left) + b.right) / 2, cy = (double(b.top) + b.bottom) / 2;
      const double rx = std::fabs(double(b.right) - b.left) / 2, ry = std::fabs(double(b.bottom) - b.top) / 2;
      auto on = [&](Point p) {
        const double a = std::atan2(p.y - cy, p.x - cx);
        return Point{std::int32_t(std::lround(cx + rx * std::cos(a))), std::int32_t(std::lround(cy + ry * std::sin(a)))};
      };
      const Point a = on(s), z = on(e);
      dc_.line_to(a.x, a.y);
      dc_.arc(b.left, b.top, b.right, b.bottom, s.x, s.y, e.x, e.y);
      dc_.move_to(z.x, z.y);
      return;
    }
    default: return;
  }
}

void DcMetafileSink::stretch_dib_bits(const Rect& d, const Rect& s, std::span<const std::uint8_t> dib,
                                      std::uint32_t rop) {
  if (dib.empty()) {
    dc_.pat_blt(d.left, d.top, d.width(), d.height(), rop);
    return;
  }
  dc_.stretch_dib_bits(d.left, d.top, d.width(), d.height(), s.left, s.top, s.width(), s.height(), dib, rop);
}

PlayResult play_enh_metafile(Hdc h, std::span<const std::uint8_t> emf, const Rect& target,
                             const PlayOptions& options) {
  Dc* dc = dc_from(h);
  if (!dc) {
    PlayResult r;
    r.error = "no device context";
    return r;
  }
  DcMetafileSink sink(*dc);
  return play_emf(emf, sink, target, options);
}

}  // namespace tessara::gdi
