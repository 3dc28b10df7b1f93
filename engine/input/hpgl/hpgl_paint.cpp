/*
 * Replays recorded draw_op records onto a device context through the job's operations, offset by
 * `shift`. Each record builds its pen, brush, font or region, selects it only for that record,
 * draws, then restores the earlier selection and modes. Strokes and fills trace a path from
 * parallel point and verb arrays, and every traced vertex is reported to the job's extent.
 */
#include "engine/input/hpgl/hpgl_paint.h"

#include <algorithm>

#include "platform/gdi/objects.h"

namespace tessara::hpgl {

namespace {

// End 1 gives flat caps, 4 round, anything else square. Join 1 or 2 gives miter, 5 bevel, anything
// else round. The width is at least 1.
gdi::Handle make_pen(const pen_spec& p) {
  uint32_t style = gdi::pen_style::geometric | gdi::pen_style::solid;
  style |= p.end == 1 ? gdi::pen_style::endcap_flat
           : p.end == 4 ? gdi::pen_style::endcap_round
                        : gdi::pen_style::endcap_square;
  style |= p.join == 1 || p.join == 2 ? gdi::pen_style::join_miter
           : p.join == 5              ? gdi::pen_style::join_bevel
                                      : gdi::pen_style::join_round;
  return gdi::ext_create_pen(style, uint32_t(std::max(1, p.width)), p.color, {});
}

// A pattern brush is used when a DIB is given and creation succeeds; otherwise a solid colour.
gdi::Handle make_brush(const brush_spec& b) {
  if (!b.dib.empty())
    if (gdi::Handle h = gdi::create_dib_pattern_brush(b.dib)) return h;
  return gdi::create_solid_brush(b.color);
}

// Selects an object for the length of one record.
class selected {
 public:
  // Stock objects are passed with owned false so they are never deleted.
  selected(job::zt_job& job, gdi::Hdc dc, gdi::Handle object, bool owned = true)
      : job_(job), dc_(dc), object_(object), owned_(owned) {
    if (object_) old_ = job_.SelectObject(dc_, object_);
  }
  // The earlier object goes back first, so the owned one is no longer selected when deleted.
  ~selected() {
    if (old_) job_.SelectObject(dc_, old_);
    if (owned_ && object_) gdi::delete_object(object_);
  }
  selected(const selected&) = delete;
  selected& operator=(const selected&) = delete;

 private:
  job::zt_job& job_;
  gdi::Hdc dc_;
  gdi::Handle object_, old_{};
  bool owned_;
};

void trace_path(job::zt_job& job, gdi::Hdc dc, const draw_op& op, gdi::Point shift) {
  job.BeginPath(dc);
  for (size_t i = 0; i < op.points.size(); ++i) {
    const gdi::Point p{op.points[i].x + shift.x, op.points[i].y + shift.y};
    // Verb 0 starts a figure, 1 draws a line, and 2 draws a line then closes the figure.
    if (op.verbs[i] == 0) {
      job.MoveToEx(dc, p.x, p.y, nullptr);
    } else {
      job.LineTo(dc, p.x, p.y);
      if (op.verbs[i] == 2) job.CloseFigure(dc);
    }
    job.NoteExtent(p.x, p.y);
  }
  job.EndPath(dc);
}

}  // namespace

void PlayDrawOp(job::zt_job& job, gdi::Hdc dc, const draw_op& op, gdi::Point shift) {
  switch (op.kind) {
    case draw_op::stroke: {
      if (op.points.size() < 2) return;
      selected pen(job, dc, make_pen(op.pen));
      float old = 0;
      const bool miter = op.pen.join == 1 || op.pen.join == 2;
      // Join 1 sets a miter limit of 10000, so corners stay mitred. Join 2 uses the pen's own
      // limit, at least 1. The old limit is restored after stroking.
      if (miter) job.SetMiterLimit(dc, op.pen.join == 1 ? 10000.0f : float(std::max(1, op.pen.miter)), &old);
      trace_path(job, dc, op, shift);
      job.StrokePath(dc);
      if (miter) job.SetMiterLimit(dc, old, nullptr);
      break;
    }
    case draw_op::fill: {
      if (op.points.size() < 2) return;
      // The null pen makes the fill draw no outline.
      selected pen(job, dc, gdi::get_stock_object(gdi::StockObject::null_pen), false);
      selected brush(job, dc, make_brush(op.brush));
      // Rule 1 fills by winding, anything else even-odd. A zero return is a failure, so no old
      // mode is restored.
      const int old = job.SetPolyFillMode(dc, op.rule == 1 ? gdi::poly_fill::winding : gdi::poly_fill::alternate);
      trace_path(job, dc, op, shift);
      job.FillPath(dc);
      if (old) job.SetPolyFillMode(dc, old);
      break;
    }
    case draw_op::patblt: {
      selected brush(job, dc, make_brush(op.brush));
      const gdi::Rect& r = op.rect;
      // Only the shifted bottom-right corner is reported to the extent.
      job.PatBlt(dc, r.left + shift.x, r.top + shift.y, r.right - r.left, r.bottom - r.top, op.rop);
      job.NoteExtent(r.right + shift.x, r.bottom + shift.y);
      break;
    }
    case draw_op::text: {
      selected font(job, dc, job.CreateFontIndirect(op.font));
      const gdi::ColorRef old = job.SetTextColor(dc, op.brush.color);
      const int mode = job.SetBkMode(dc, gdi::bk_mode::transparent);
      // Top-left alignment matches label, which computes op.x/op.y as the text's top-left corner.
      job.SetTextAlign(dc, gdi::text_align::top | gdi::text_align::left);
      if (op.wide)
        job.TextOutW(dc, op.x + shift.x, op.y + shift.y, op.text16);
      else
        job.TextOutA(dc, op.x + shift.x, op.y + shift.y, op.text8);
      job.SetTextColor(dc, old);
      if (mode) job.SetBkMode(dc, mode);
      break;
    }
    case draw_op::clip: {
      // A record without a rectangle removes clipping.
      if (!op.has_rect) {
        job.SelectClipRgn(dc, {});
        break;
      }
      const gdi::Rect& r = op.rect;
      const gdi::Handle region = gdi::create_rect_rgn(r.left + shift.x, r.top + shift.y, r.right + shift.x,
                                                      r.bottom + shift.y);
      if (!region) break;
      job.SelectClipRgn(dc, region);
      gdi::delete_object(region);
      break;
    }
  }
}

}  // namespace tessara::hpgl
