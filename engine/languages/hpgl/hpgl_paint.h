// What the plot interpreter draws, as self-contained records: a stand-alone
// plot plays each one on the page at once, a plot inside a PCL job queues
// them to be played where the markup reader reaches the plot's place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/languages/pcl/pcl_draw.h"
#include "engine/job/zt_job.h"
#include "platform/gdi/font_types.h"
#include "platform/gdi/types.h"

namespace tessara::hpgl {

struct pen_spec {
  gdi::ColorRef color = gdi::black;
  int32_t width = 1;  // device units
  int32_t end = 1;    // LA line end: 1 flat, 4 round, else square
  int32_t join = 1;   // LA line join: 1, 2 mitred; 4, 6 round; 5 bevel
  int32_t miter = 5;
};

struct brush_spec {
  gdi::ColorRef color = gdi::black;
  std::vector<uint8_t> dib;  // a packed DIB for a pattern brush; empty: solid
};

struct draw_op {
  enum kind_t { stroke, fill, patblt, text, clip, bitmap } kind = stroke;
  // Path: each point with its verb (0 move, 1 line, 2 line that closes the
  // figure).
  std::vector<gdi::Point> points;
  std::vector<uint8_t> verbs;
  pen_spec pen;
  brush_spec brush;
  int rule = 0;            // fill: 0 even-odd, 1 non-zero
  gdi::Rect rect{};        // patblt; clip (clip without `has_rect` removes it)
  bool has_rect = false;
  uint32_t rop = 0;
  gdi::LogFont font;       // text
  std::string text8;
  std::u16string text16;
  bool wide = false;
  bool glyphs = false;  // text16 holds glyph indices of the font
  // bitmap: a downloaded character's dots in brush.color, stretched over rect.
  std::shared_ptr<const pcl::pcl_source> dots;
  int32_t x = 0, y = 0;

  void move(gdi::Point p) { points.push_back(p), verbs.push_back(0); }
  void line(gdi::Point p) { points.push_back(p), verbs.push_back(1); }
  void close() {
    if (!verbs.empty() && verbs.back() == 1) verbs.back() = 2;
  }
};

// Where records made at one resolution land on a page: device point p
// becomes (p.x * scale_x + dx, p.y * scale_y + dy).
struct placement {
  double scale_x = 1, scale_y = 1, dx = 0, dy = 0;
};

// Plays one record on `dc`; the objects it selects are put back afterwards.
void PlayDrawOp(job::zt_job& job, gdi::Hdc dc, const draw_op& op, const placement& at = {});
// The width of a label run in the font selected in dc (made from `lf`) as
// PlayDrawOp draws it, fallback letters included; false when the font holds
// the whole text (its own extent is the width).
bool LabelWidthWithFallback(job::zt_job& job, gdi::Hdc dc, const gdi::LogFont& lf, std::u16string_view text,
                            int32_t& width);

}  // namespace tessara::hpgl
