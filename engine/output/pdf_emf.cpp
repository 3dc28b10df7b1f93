// Enhanced metafiles played into the PDF job: the device layer's player
// decodes the records and maps them onto the target; this sink draws what it
// hands over through the job's page context, so lines, fills, text and
// images reach the PDF as vectors, text and images.
#include "engine/output/pdf_emf.h"

#include <cmath>


#include "engine/output/pdf_job.h"
#include "platform/gdi/emf_format.h"
#include "platform/gdi/emf_player.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/metafile_dc_sink.h"
#include "platform/gdi/metafile_sink.h"
#include "platform/gdi/objects.h"

namespace tessara::output {

namespace {

class pdf_emf_sink final : public gdi::MetafileSink {
 public:
  explicit pdf_emf_sink(pdf_job_class& job) : job_(job), out_(*job.Writer()) {
    const pdf_dc_state& s = *job_.State(kPageDC);
    start_clip_ = s.clip;
    saved_.push_back(s);
  }
  ~pdf_emf_sink() override {
    // The page's state comes back; no object of the metafile stays selected.
    pdf_dc_state& s = *job_.State(kPageDC);
    if (s.real_dc) job_.EndPath(kPageDC);
    s = saved_.front();
    out_.SetClipRect(s.clip ? &*s.clip : nullptr);
    reselect(s);
    for (gdi::Handle h : owned_) gdi::delete_object(h);
  }
  pdf_emf_sink(const pdf_emf_sink&) = delete;
  pdf_emf_sink& operator=(const pdf_emf_sink&) = delete;

  // ---- state ----
  void save() override {
    saved_.push_back(*job_.State(kPageDC));
    saved_outlines_.push_back(outline_);
  }
  void restore() override {
    if (saved_.size() <= 1) return;
    pdf_dc_state& s = *job_.State(kPageDC);
    s = saved_.back();
    saved_.pop_back();
    outline_ = std::move(saved_outlines_.back());
    saved_outlines_.pop_back();
    if (s.clip && !outline_.empty()) out_.SetClipOutline(outline_);
    else out_.SetClipRect(s.clip ? &*s.clip : nullptr);
    reselect(s);
  }
  void set_pen(const gdi::PenSpec& pen) override {
    gdi::Handle h = pen.extended ? gdi::ext_create_pen(pen.style, static_cast<std::uint32_t>(pen.width), pen.color,
                                                       pen.user_style)
                                 : gdi::create_pen(pen.style, pen.width, pen.color);
    select(h);
  }
  void set_brush(const gdi::BrushSpec& brush) override {
    gdi::Handle h;
    if (!brush.pattern_dib.empty()) {
      h = gdi::create_dib_pattern_brush(brush.pattern_dib);
      // A monochrome brush takes the text colour; a DIB pattern keeps its colours.
      if (auto b = gdi::object_as<gdi::Brush>(h); b && brush.mono_pattern && b->pattern && b->pattern->is_mono())
        b->style = gdi::brush_style::pattern;
    } else
      h = gdi::create_brush_indirect({brush.style, brush.color, brush.hatch});
    select(h);
  }
  void set_font(const gdi::LogFont& font) override {
    gdi::LogFont f = font;
    if (f.width == 0 && std::fabs(stretch_ - 1.0) > 1e-6) {
      // Glyphs follow the horizontal scale as the advances do: the width is
      // the average character width at this height, stretched.
      select(gdi::create_font_indirect(f));
      gdi::TextMetric tm;
      if (job_.GetTextMetrics(kPageDC, tm) && tm.ave_char_width > 0)
        f.width = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(tm.ave_char_width * stretch_)));
    }
    select(gdi::create_font_indirect(f));
  }
  void set_text_stretch(double x_over_y) override { stretch_ = x_over_y; }
  void set_text_color(gdi::ColorRef c) override { job_.SetTextColor(kPageDC, c); }
  void set_bk_color(gdi::ColorRef c) override { job_.SetBkColor(kPageDC, c); }
  void set_bk_mode(int mode) override { job_.SetBkMode(kPageDC, mode); }
  void set_poly_fill_mode(int mode) override { job_.SetPolyFillMode(kPageDC, mode); }
  void set_text_align(std::uint32_t align) override { job_.SetTextAlign(kPageDC, align); }
  void set_rop2(int rop2) override { job_.State(kPageDC)->rop2 = rop2; }
  void set_stretch_mode(int mode) override { job_.SetStretchBltMode(kPageDC, mode); }
  void set_miter_limit(float limit) override { job_.SetMiterLimit(kPageDC, limit, nullptr); }
  void set_arc_direction(int dir) override { job_.State(kPageDC)->arc_direction = dir; }

  // ---- clipping ----
  void intersect_clip_rect(const gdi::Rect& r) override {
    pdf_dc_state& s = *job_.State(kPageDC);
    device_rect box{r.left, r.top, r.right, r.bottom};
    if (s.clip) {
      if (s.clip->size() != 1) {
        not_implemented(gdi::emr::intersectcliprect);
        return;
      }
      const device_rect& c = s.clip->front();
      box = {std::max(box.left, c.left), std::max(box.top, c.top), std::min(box.right, c.right),
             std::min(box.bottom, c.bottom)};
      if (box.right < box.left) box.right = box.left;
      if (box.bottom < box.top) box.bottom = box.top;
    }
    s.clip = std::vector<device_rect>{box};
    outline_.clear();
    out_.SetClipRect(&*s.clip);
  }
  void exclude_clip_rect(const gdi::Rect&) override { not_implemented(gdi::emr::excludecliprect); }
  void select_clip_rects(std::span<const gdi::Rect> rects, int mode) override {
    pdf_dc_state& s = *job_.State(kPageDC);
    if (rects.empty() && mode == gdi::region::rgn_copy) {
      s.clip = start_clip_;
    } else {
      // The rectangles become the clip; other combine modes are not applied.
      std::vector<device_rect> list;
      for (const auto& r : rects) list.push_back({r.left, r.top, r.right, r.bottom});
      s.clip = std::move(list);
    }
    outline_.clear();
    out_.SetClipRect(s.clip ? &*s.clip : nullptr);
  }
  void select_clip_path(int mode) override {
    pdf_dc_state& s = *job_.State(kPageDC);
    gdi::Dc* d = real();
    if (!d) return;  // no path was recorded
    // The recording context starts from the page's clip, so that the path
    // combines with it by the record's mode; no clip is the whole plane.
    auto current = std::make_shared<gdi::Region>();
    if (s.clip) current->bands = ClipBands(*s.clip);
    else current->set_rect({-kPlane, -kPlane, kPlane, kPlane});
    if (const gdi::Handle h = gdi::register_object(current)) {
      d->select_clip_rgn(h);
      gdi::delete_object(h);
    }
    d->set_poly_fill_mode(s.fill_mode);
    job::clip_layer layer = path_layer(*d, s.fill_mode);
    if (!d->select_clip_path(mode) || !d->state().clip) {
      job::JobDebugLog(job_, "PDF error: clip path not applied");
      return;
    }
    auto made = std::make_shared<gdi::Region>();
    made->bands = d->state().clip->bands;
    // Never outside the clip the page had when the metafile began.
    if (start_clip_) {
      gdi::Region start, cut;
      start.bands = ClipBands(*start_clip_);
      cut.combine(*made, &start, gdi::region::rgn_and);
      made->bands = std::move(cut.bands);
    }
    // The page clips by the outlines while every step was a path taken in
    // place of the clip or intersected with one whose outlines are known.
    job::clip_outline outline;
    if (!start_clip_ && !layer.counts.empty()) {
      if (mode == gdi::region::rgn_copy || (mode == gdi::region::rgn_and && (!outline_.empty() || !s.clip))) {
        if (mode == gdi::region::rgn_and) outline = outline_;
        outline.push_back(std::move(layer));
      }
      if (!job::clip_outline_fits(outline)) outline.clear();
    }
    outline_ = std::move(outline);
    if (const gdi::Handle h = gdi::register_object(made)) {
      job_.SelectClipOutline(kPageDC, h, outline_);
      gdi::delete_object(h);
    }
  }

  // ---- drawing ----
  void move_to(gdi::Point p) override { job_.MoveToEx(kPageDC, p.x, p.y, nullptr); }
  void line_to(gdi::Point p) override { job_.LineTo(kPageDC, p.x, p.y); }
  void polyline(std::span<const gdi::Point> pts) override { job_.Polyline(kPageDC, pts); }
  void polyline_to(std::span<const gdi::Point> pts) override { job_.PolylineTo(kPageDC, pts); }
  void poly_polyline(std::span<const gdi::Point> pts, std::span<const std::uint32_t> counts) override {
    job_.PolyPolyline(kPageDC, pts, counts);
  }
  void polygon(std::span<const gdi::Point> pts) override { job_.Polygon(kPageDC, pts); }
  void poly_polygon(std::span<const gdi::Point> pts, std::span<const std::int32_t> counts) override {
    job_.PolyPolygon(kPageDC, pts, counts);
  }
  void poly_bezier(std::span<const gdi::Point> pts) override { job_.PolyBezier(kPageDC, pts); }
  void poly_bezier_to(std::span<const gdi::Point> pts) override {
    if (in_path()) {
      job_.PolyBezierTo(kPageDC, pts);
      return;
    }
    // The curve starts at the current position, which then moves to its end.
    pdf_dc_state& s = *job_.State(kPageDC);
    std::vector<gdi::Point> all{s.position};
    all.insert(all.end(), pts.begin(), pts.end());
    job_.PolyBezier(kPageDC, all);
    if (!pts.empty()) s.position = pts.back();
  }
  void rectangle(const gdi::Rect& r) override { job_.Rectangle(kPageDC, r.left, r.top, r.right, r.bottom); }
  void round_rect(const gdi::Rect& r, gdi::Size corner) override {
    if (in_path()) {
      real()->round_rect(r.left, r.top, r.right, r.bottom, corner.cx, corner.cy);
      return;
    }
    pdf_pattern_storage pattern;
    pdf_pen pen;
    pdf_brush brush;
    objects(pen, brush, pattern);
    out_.RoundRect(r.left, r.top, r.right, r.bottom, corner.cx, corner.cy, &pen, &brush);
  }
  void ellipse(const gdi::Rect& r) override {
    if (in_path()) {
      real()->ellipse(r.left, r.top, r.right, r.bottom);
      return;
    }
    pdf_pattern_storage pattern;
    pdf_pen pen;
    pdf_brush brush;
    objects(pen, brush, pattern);
    const std::int32_t mid = (r.top + r.bottom) / 2;
    out_.ChordPie(2, r.left, r.top, r.right, r.bottom, r.right, mid, r.right, mid,
                  job_.State(kPageDC)->arc_direction, &brush, &pen);
  }
  void arc(std::uint32_t kind, const gdi::Rect& box, gdi::Point start, gdi::Point end) override {
    pdf_dc_state& s = *job_.State(kPageDC);
    if (in_path() && kind != gdi::emr::arcto) {
      // Inside a path the figure joins the path the recording context holds.
      gdi::Dc* d = real();
      if (kind == gdi::emr::chord) d->chord(box.left, box.top, box.right, box.bottom, start.x, start.y, end.x, end.y);
      else if (kind == gdi::emr::pie) d->pie(box.left, box.top, box.right, box.bottom, start.x, start.y, end.x, end.y);
      else d->arc(box.left, box.top, box.right, box.bottom, start.x, start.y, end.x, end.y);
      return;
    }
    pdf_pattern_storage pattern;
    pdf_pen pen;
    pdf_brush brush;
    objects(pen, brush, pattern);
    if (kind == gdi::emr::chord || kind == gdi::emr::pie) {
      out_.ChordPie(kind == gdi::emr::chord ? 1 : 0, box.left, box.top, box.right, box.bottom, start.x, start.y,
                    end.x, end.y, s.arc_direction, &brush, &pen);
    } else if (kind == gdi::emr::arcto) {
      device_point current{s.position.x, s.position.y};
      out_.ArcTo(current, box.left, box.top, box.right, box.bottom, start.x, start.y, end.x, end.y, s.arc_direction,
                 pen.color, pen.width);
      s.position = {current.x, current.y};
    } else {
      out_.Arc(box.left, box.top, box.right, box.bottom, start.x, start.y, end.x, end.y, s.arc_direction, pen.color,
               pen.width);
    }
  }
  void set_pixel(gdi::Point p, gdi::ColorRef c) override {
    pdf_brush brush;
    brush.color = c;
    out_.FillRect({p.x, p.y, p.x + 1, p.y + 1}, &brush);
  }

  // ---- paths: recorded on the page context's real context, then painted ----
  void begin_path() override { job_.BeginPath(kPageDC); }
  void end_path() override { job_.EndPath(kPageDC); }
  void abort_path() override { job_.EndPath(kPageDC); }
  void close_figure() override { job_.CloseFigure(kPageDC); }
  void flatten_path() override { job_.FlattenPath(kPageDC); }
  void fill_path() override { job_.FillPath(kPageDC); }
  void stroke_path() override { job_.StrokePath(kPageDC); }
  void stroke_and_fill_path() override { job_.StrokeAndFillPath(kPageDC); }

  // ---- text and bitmaps ----
  void ext_text_out_w(gdi::Point ref, std::uint32_t options, const gdi::Rect* rect, std::u16string_view text,
                      std::span<const std::int32_t> dx) override {
    job_.ExtTextOutW(kPageDC, ref.x, ref.y, options, rect, text, dx);
  }
  void stretch_dib_bits(const gdi::Rect& dest, const gdi::Rect& src, std::span<const std::uint8_t> packed_dib,
                        std::uint32_t rop) override {
    if (packed_dib.empty()) {
      job_.PatBlt(kPageDC, dest.left, dest.top, dest.width(), dest.height(), rop);
      return;
    }
    job_.StretchDIBits(kPageDC, dest.left, dest.top, dest.width(), dest.height(), src.left, src.top, src.width(),
                       src.height(), packed_dib, rop);
  }

 private:
  void select(gdi::Handle h) {
    if (!h) return;
    owned_.push_back(h);
    job_.SelectObject(kPageDC, h);
  }
  // Puts the state's objects into the writer again (the font above all).
  void reselect(const pdf_dc_state& s) {
    if (s.font) job_.SelectObject(kPageDC, s.font);
    job_.SetTextColor(kPageDC, s.text_color);
    job_.SetBkColor(kPageDC, s.bk_color);
    job_.SetBkMode(kPageDC, s.bk_mode);
  }
  void objects(pdf_pen& pen, pdf_brush& brush, pdf_pattern_storage& pattern) {
    const pdf_dc_state& s = *job_.State(kPageDC);
    pen = PdfPenOf(s.pen);
    brush = PdfBrushOf(s.brush, pattern);
  }
  // The closed path of `d`, flattened, as the figures of one clip layer.
  static job::clip_layer path_layer(gdi::Dc& d, std::int32_t fill_mode) {
    job::clip_layer layer;
    layer.even_odd = fill_mode != gdi::poly_fill::winding;
    gdi::PathData path;
    if (!d.flatten_path() || d.get_path(path) <= 0) return layer;
    std::size_t start = 0;
    const auto end_figure = [&] {
      const std::size_t n = layer.points.size() - start;
      if (n >= 3) layer.counts.push_back(n);
      else layer.points.resize(start);  // no area
      start = layer.points.size();
    };
    for (std::size_t i = 0; i < path.points.size(); ++i) {
      if (i > 0 && (path.types[i] & ~gdi::path_point::closefigure) == gdi::path_point::moveto) end_figure();
      layer.points.push_back({double(path.points[i].x), double(path.points[i].y)});
    }
    end_figure();
    return layer;
  }
  bool in_path() const { return job_.State(kPageDC)->real_in_use; }
  gdi::Dc* real() { return gdi::dc_from(job_.State(kPageDC)->real_dc); }
  void not_implemented(std::uint32_t record) {
    job::JobDebugLog(job_, "PDF not implemented: " + std::to_string(record));
  }

  // Half the side of the plane a clip without a region stands for.
  static constexpr std::int32_t kPlane = 1 << 28;

  pdf_job_class& job_;
  pdf_out& out_;
  std::optional<std::vector<device_rect>> start_clip_;
  std::vector<pdf_dc_state> saved_;
  // The outlines the page's clip was made from (none: it goes by its
  // region), and those of each saved state.
  job::clip_outline outline_;
  std::vector<job::clip_outline> saved_outlines_{job::clip_outline{}};
  std::vector<gdi::Handle> owned_;
  double stretch_ = 1.0;
};

}  // namespace

std::vector<gdi::Region::Band> ClipBands(const std::vector<device_rect>& rects) {
  gdi::Region out;
  for (const auto& r : rects) {
    gdi::Region one, sum;
    one.set_rect({r.left, r.top, r.right, r.bottom});
    sum.combine(out, &one, gdi::region::rgn_or);
    out.bands = std::move(sum.bands);
  }
  return std::move(out.bands);
}

bool PlayEmfIntoPdf(pdf_job_class& job, std::span<const std::uint8_t> emf, const gdi::Rect& where) {
  if (!job.Writer()) return false;
  gdi::PlayResult result;
  {
    pdf_emf_sink sink(job);
    result = gdi::play_emf(emf, sink, where);
  }
  for (const auto& why : result.skipped) job::JobDebugLog(job, "PDF error: Fault in EMF enumeration: " + why);
  if (!result.ok) job::JobDebugLog(job, "PDF error: Fault in EMF enumeration: " + result.error);
  return result.ok;
}

bool pdf_job_class::PlayMetafile(gdi::Hdc dc, std::span<const uint8_t> emf, const gdi::Rect& where) {
  if (dc != kPageDC) return zt_job::PlayMetafile(dc, emf, where);
  // The recording plays the metafile on its own; what the player does on the
  // page context is not repeated there.
  if (shadow_of(dc)) gdi::play_enh_metafile(shadow_, emf, where);
  shadow_paused_ = true;
  const bool played = PlayEmfIntoPdf(*this, emf, where);
  shadow_paused_ = false;
  return played;
}

}  // namespace tessara::output
