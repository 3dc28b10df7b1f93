// Metafile playback onto a device context of this layer.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "platform/gdi/dc.h"
#include "platform/gdi/emf_player.h"
#include "platform/gdi/metafile_sink.h"

namespace tessara::gdi {

// Draws what a player decodes on a device context.  The context's state is
// saved while the sink lives and restored when it ends; the clip in force at
// the start bounds everything the metafile draws.
class DcMetafileSink final : public MetafileSink {
 public:
  explicit DcMetafileSink(Dc& dc);
  ~DcMetafileSink() override;
  DcMetafileSink(const DcMetafileSink&) = delete;
  DcMetafileSink& operator=(const DcMetafileSink&) = delete;

  void save() override;
  void restore() override;
  void set_pen(const PenSpec& pen) override;
  void set_brush(const BrushSpec& brush) override;
  void set_font(const LogFont& font) override;
  void set_text_color(ColorRef c) override { dc_.set_text_color(c); }
  void set_bk_color(ColorRef c) override { dc_.set_bk_color(c); }
  void set_bk_mode(int mode) override { dc_.set_bk_mode(mode); }
  void set_poly_fill_mode(int mode) override { dc_.set_poly_fill_mode(mode); }
  void set_text_align(std::uint32_t align) override { dc_.set_text_align(align); }
  void set_rop2(int r) override { dc_.set_rop2(r); }
  void set_stretch_mode(int mode) override { dc_.set_stretch_blt_mode(mode); }
  void set_miter_limit(float limit) override { dc_.set_miter_limit(limit); }
  void set_arc_direction(int dir) override { dc_.set_arc_direction(dir); }

  void intersect_clip_rect(const Rect& r) override;
  void exclude_clip_rect(const Rect& r) override;
  void select_clip_rects(std::span<const Rect> rects, int mode) override;
  void select_clip_path(int mode) override;

  void move_to(Point p) override { dc_.move_to(p.x, p.y); }
  void line_to(Point p) override { dc_.line_to(p.x, p.y); }
  void polyline(std::span<const Point> pts) override { dc_.polyline(pts); }
  void polyline_to(std::span<const Point> pts) override { dc_.polyline_to(pts); }
  void poly_polyline(std::span<const Point> pts, std::span<const std::uint32_t> counts) override {
    dc_.poly_polyline(pts, counts);
  }
  void polygon(std::span<const Point> pts) override { dc_.polygon(pts); }
  void poly_polygon(std::span<const Point> pts, std::span<const std::int32_t> counts) override {
    dc_.poly_polygon(pts, counts);
  }
  void poly_bezier(std::span<const Point> pts) override { dc_.poly_bezier(pts); }
  void poly_bezier_to(std::span<const Point> pts) override { dc_.poly_bezier_to(pts); }
  void rectangle(const Rect& r) override { dc_.rectangle(r.left, r.top, r.right, r.bottom); }
  void round_rect(const Rect& r, Size c) override { dc_.round_rect(r.left, r.top, r.right, r.bottom, c.cx, c.cy); }
  void ellipse(const Rect& r) override { dc_.ellipse(r.left, r.top, r.right, r.bottom); }
  void arc(std::uint32_t kind, const Rect& box, Point start, Point end) override;
  void set_pixel(Point p, ColorRef c) override { dc_.set_pixel(p.x, p.y, c); }

  void begin_path() override { dc_.begin_path(); }
  void end_path() override { dc_.end_path(); }
  void abort_path() override { dc_.abort_path(); }
  void close_figure() override { dc_.close_figure(); }
  void flatten_path() override { dc_.flatten_path(); }
  void fill_path() override { dc_.fill_path(); }
  void stroke_path() override { dc_.stroke_path(); }
  void stroke_and_fill_path() override { dc_.stroke_and_fill_path(); }

  void ext_text_out_w(Point ref, std::uint32_t options, const Rect* rect, std::u16string_view text,
                      std::span<const std::int32_t> dx) override {
    dc_.ext_text_out_w(ref.x, ref.y, options, rect, text, dx);
  }
  void stretch_dib_bits(const Rect& dest, const Rect& src, std::span<const std::uint8_t> packed_dib,
                        std::uint32_t rop) override;

 private:
  // Selects a new object of ours and deletes the one it replaces when it is
  // no longer held by a saved state.
  void replace(Handle h, Handle& current);
  Dc& dc_;
  int base_level_ = 0;
  std::shared_ptr<const Region> base_clip_;
  Handle pen_, brush_, font_;
  std::vector<Handle> retired_;
};

// Plays an EMF onto a device context so that its frame fills `target`
// (logical units of the context).
PlayResult play_enh_metafile(Hdc dc, std::span<const std::uint8_t> emf, const Rect& target,
                             const PlayOptions& options = {});

}  // namespace tessara::gdi
