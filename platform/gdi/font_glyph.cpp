// Glyph shapes of a Font: outlines, bitmaps for drawing, ABC widths and the
// glyph-outline call.
#include <cmath>
#include <cstring>

#include "platform/gdi/font.h"
#include "platform/gdi/font_impl.h"

#include FT_OUTLINE_H
#include FT_BITMAP_H

namespace tessara::gdi {

namespace {

// Synthetic italic: the shear FreeType's own oblique uses (about 12 degrees).
constexpr FT_Fixed oblique_shear = 0x0366A;

// Builds a 16.16 rotation matrix from an angle in radians, counterclockwise with y up; for
// example, π/2 gives xx=0, xy=-65536, yx=65536, yy=0, which turns (1,0) into (0,1).
FT_Matrix rotation(double angle) {
  double c = std::cos(angle), s = std::sin(angle);
  FT_Matrix m;
  m.xx = FT_Fixed(std::lround(c * 65536));
  m.xy = FT_Fixed(std::lround(-s * 65536));
  m.yx = FT_Fixed(std::lround(s * 65536));
  m.yy = FT_Fixed(std::lround(c * 65536));
  return m;
}

// Loads a glyph into the face's slot as an outline at the font's size, with
// synthetic bold applied.  The face lock must be held.
FT_Outline* load_outline(const Font::Impl& im, std::uint32_t glyph, bool hinted) {
  // Checked before the face is touched, so any glyph index past the face's count fails without
  // opening FreeType.
  if (glyph >= im.face->glyph_count()) return nullptr;
  FT_Face face = im.face->face();
  if (face == nullptr) return nullptr;
  // The FT_Size is created once per Font, on the first outline request, and then cached in
  // im.size. A size that fails to set is released, so the next call tries again.
  if (im.size == nullptr) {
    FT_Size size = nullptr;
    if (FT_New_Size(face, &size) != 0) return nullptr;
    FT_Activate_Size(size);
    // The size is in 26.6 at 72 dpi, so one point is one pixel. For example, em_x = 12.5 gives
    // 800.
    if (FT_Set_Char_Size(face, FT_F26Dot6(std::lround(im.em_x * 64)), FT_F26Dot6(std::lround(im.em_y * 64)), 72,
                         72) != 0) {
      FT_Done_Size(size);
      return nullptr;
    }
    im.size = size;
  }
  // This runs on every call because other Fonts made from the same face may have activated their
  // own sizes since the last one.
  if (FT_Activate_Size(im.size) != 0) return nullptr;
  // Embedded bitmaps are never loaded, because every caller needs an outline. Hinted loads use the
  // mono target, which matches the 1-bit images made from them.
  FT_Int32 flags = FT_LOAD_NO_BITMAP | (hinted ? FT_LOAD_TARGET_MONO : FT_LOAD_NO_HINTING);
  if (FT_Load_Glyph(face, glyph, flags) != 0) return nullptr;
  FT_GlyphSlot slot = face->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return nullptr;
  FT_Outline* o = &slot->outline;
  // Bold widens the outline horizontally only, by bold_strength pixels converted to 26.6.
  if (im.bold_strength > 0) FT_Outline_EmboldenXY(o, FT_Pos(std::lround(im.bold_strength * 64)), 0);
  return o;
}

// Synthetic italic, then the escapement, then the caller's matrix.
void finish_transform(const Font& f, const Font::Impl& im, FT_Outline* o, bool rotate, const FT_Matrix* extra) {
  // The shear is applied before the rotation, so the slant follows the glyph's own baseline rather
  // than the rotated one.
  if (f.synthetic_italic()) {
    FT_Matrix shear{0x10000, oblique_shear, 0, 0x10000};
    FT_Outline_Transform(o, &shear);
  }
  if (rotate && im.angle != 0) {
    FT_Matrix r = rotation(im.angle);
    FT_Outline_Transform(o, &r);
  }
  if (extra) FT_Outline_Transform(o, extra);
}

struct Box {
  FT_Pos x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // whole pixels, y up
  bool empty = true;
};

// Rounds the outline's control box outward to whole pixels. The shift floors the 26.6 minimum, and
// adding 63 ceils the maximum. For example, xMin=-10 gives -1 and xMax=130 gives 3. A zero-width
// or zero-height side is widened to one pixel.
Box pixel_box(FT_Outline* o) {
  Box b;
  if (!o || o->n_points == 0) return b;
  FT_BBox cb;
  FT_Outline_Get_CBox(o, &cb);
  b.x0 = cb.xMin >> 6;
  b.y0 = cb.yMin >> 6;
  b.x1 = (cb.xMax + 63) >> 6;
  b.y1 = (cb.yMax + 63) >> 6;
  if (b.x1 <= b.x0) b.x1 = b.x0 + 1;
  if (b.y1 <= b.y0) b.y1 = b.y0 + 1;
  b.empty = false;
  return b;
}

// Renders the outline into a fresh bitmap covering the box: 1 bit or 8 bit
// grey, rows of `pitch` bytes, top row first.
bool render_box(FT_Outline* o, const Box& b, bool mono, int pitch, std::vector<std::uint8_t>& out) {
  // Rendering writes into the caller's vector, which is sized pitch×h and zeroed first, so pixels
  // outside the glyph stay 0.
  const int w = int(b.x1 - b.x0), h = int(b.y1 - b.y0);
  out.assign(std::size_t(pitch) * std::size_t(h), 0);
  // The box's lower-left corner is moved to the origin for rendering and moved back afterwards, so
  // the slot's outline is left where it was loaded.
  FT_Outline_Translate(o, -b.x0 * 64, -b.y0 * 64);
  FT_Bitmap bm;
  FT_Bitmap_Init(&bm);
  bm.rows = unsigned(h);
  bm.width = unsigned(w);
  // With a positive pitch, FreeType writes the top row first.
  bm.pitch = pitch;
  bm.buffer = out.data();
  bm.num_grays = mono ? 2 : 256;
  bm.pixel_mode = mono ? FT_PIXEL_MODE_MONO : FT_PIXEL_MODE_GRAY;
  FT_Raster_Params params;
  std::memset(&params, 0, sizeof params);
  params.target = &bm;
  params.source = o;
  params.flags = mono ? 0 : FT_RASTER_FLAG_AA;
  bool ok;
  {
    // The rasterizer belongs to the library, shared by every face.
    std::lock_guard lock(freetype_mutex());
    ok = FT_Outline_Render(freetype_library(), o, &params) == 0;
  }
  FT_Outline_Translate(o, b.x0 * 64, b.y0 * 64);
  return ok;
}

// Glyph sizes above this many pixels a side are refused for bitmaps.
constexpr FT_Pos max_bitmap_side = 16384;

// These helpers append little-endian 16-bit and 32-bit values. The put_ forms overwrite
// placeholders already written at a given offset.
void le16(std::vector<std::uint8_t>& v, std::uint32_t x) {
  v.push_back(std::uint8_t(x));
  v.push_back(std::uint8_t(x >> 8));
}
void le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(std::uint8_t(x >> (8 * i)));
}
void put_le32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + std::size_t(i)] = std::uint8_t(x >> (8 * i));
}
void put_le16(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  v[at] = std::uint8_t(x);
  v[at + 1] = std::uint8_t(x >> 8);
}

// Writes an outline as polygon records: each contour a header with its
// start point, then runs of lines, quadratic splines (off-curve points with
// the final on-curve point; consecutive off-curve points imply the on-curve
// midpoint) or cubic splines.  With `cubic`, quadratic pieces become cubic.
std::vector<std::uint8_t> outline_records(const FT_Outline& o, bool cubic) {
  std::vector<std::uint8_t> out;
  // Converts 26.6 to 16.16 by multiplying by 1024. For example, 64 (one pixel) becomes 65536.
  auto fx = [](FT_Pos p) { return std::uint32_t(std::int32_t(p * 1024)); };  // 26.6 -> 16.16
  int start = 0;
  for (int c = 0; c < o.n_contours; ++c) {
    int end = o.contours[c];
    // A contour end that goes backwards or past the points stops the walk. Contours already
    // written are kept.
    if (end < start || end >= o.n_points) break;
    int n = end - start + 1;
    // Indices wrap modulo n, so a walk that starts after first_on comes back to the start point at
    // step n.
    auto pt = [&](int k) { return o.points[start + ((k % n) + n) % n]; };
    auto tag = [&](int k) { return FT_CURVE_TAG(o.tags[start + ((k % n) + n) % n]); };
    // Start on an on-curve point, or at the midpoint of two off-curve ones.
    int first_on = -1;
    for (int k = 0; k < n; ++k)
      if (tag(k) == FT_CURVE_TAG_ON) {
        first_on = k;
        break;
      }
    FT_Vector s;
    int k0;
    if (first_on >= 0) {
      s = pt(first_on);
      k0 = first_on;
    } else {
      s.x = (pt(0).x + pt(n - 1).x) / 2;
      s.y = (pt(0).y + pt(n - 1).y) / 2;
      k0 = -1;  // points 0..n-1 all off-curve; walk from 0 with an implied start
    }
    // The record's byte size is written as 0 here and patched once the contour is complete.
    std::size_t header = out.size();
    le32(out, 0);
    le32(out, tt_prim::polygon_type);
    le32(out, fx(s.x));
    le32(out, fx(s.y));
    std::uint16_t cur_type = 0;
    std::size_t cur_at = 0;
    std::uint16_t cur_count = 0;
    // Consecutive pieces of the same type share a single run. When the type changes, the finished
    // run's count is patched at its offset plus 2, just after its 2-byte type.
    auto begin_run = [&](std::uint16_t type) {
      if (cur_type == type) return;
      if (cur_type) put_le16(out, cur_at + 2, cur_count);
      cur_type = type;
      cur_at = out.size();
      cur_count = 0;
      le16(out, type);
      le16(out, 0);
    };
    auto add = [&](FT_Vector p) {
      le32(out, fx(p.x));
      le32(out, fx(p.y));
      ++cur_count;
    };
    FT_Vector cur = s;
    int steps = n;
    // The walk starts just after the starting on-curve point, or at point 0 when the start is
    // implied. It takes n steps, so every point is visited once.
    int k = (k0 >= 0 ? k0 : -1) + 1;
    for (int i = 0; i < steps;) {
      int t = tag(k);
      if (t == FT_CURVE_TAG_ON) {
        begin_run(tt_prim::line);
        add(pt(k));
        cur = pt(k);
        ++k, ++i;
      } else if (t == FT_CURVE_TAG_CONIC) {
        // A run of off-curve points ending at an on-curve point (or the start).
        std::vector<FT_Vector> offs;
        while (i < steps && tag(k) == FT_CURVE_TAG_CONIC) {
          offs.push_back(pt(k));
          ++k, ++i;
        }
        // An off-curve run that reaches the end of the contour closes on the start point.
        FT_Vector endp = (i < steps) ? pt(k) : s;
        if (i < steps) ++k, ++i;
        if (!cubic) {
          begin_run(tt_prim::qspline);
          for (auto& p : offs) add(p);
          add(endp);
        } else {
          begin_run(tt_prim::cspline);
          for (std::size_t q = 0; q < offs.size(); ++q) {
            FT_Vector e = q + 1 < offs.size()
                              ? FT_Vector{(offs[q].x + offs[q + 1].x) / 2, (offs[q].y + offs[q + 1].y) / 2}
                              : endp;
            // A quadratic piece becomes cubic by placing each control point 2/3 of the way toward
            // the off-curve point. For example, cur=(0,0), off=(30,60) and e=(60,0) give
            // c1=(20,40) and c2=(40,40). Integer division truncates.
            FT_Vector c1{cur.x + 2 * (offs[q].x - cur.x) / 3, cur.y + 2 * (offs[q].y - cur.y) / 3};
            FT_Vector c2{e.x + 2 * (offs[q].x - e.x) / 3, e.y + 2 * (offs[q].y - e.y) / 3};
            add(c1);
            add(c2);
            add(e);
            cur = e;
          }
        }
        cur = endp;
      } else {  // cubic: two control points and an end point
        FT_Vector c1 = pt(k), c2 = pt(k + 1);
        FT_Vector e = (i + 2 < steps) ? pt(k + 2) : s;
        begin_run(tt_prim::cspline);
        add(c1);
        add(c2);
        add(e);
        cur = e;
        k += 3, i += 3;
      }
    }
    // A contour that does not end on its start point is closed with a final line.
    if (cur.x != s.x || cur.y != s.y) {
      begin_run(tt_prim::line);
      add(s);
    }
    if (cur_type) put_le16(out, cur_at + 2, cur_count);
    put_le32(out, header, std::uint32_t(out.size() - header));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::uint32_t Font::glyph_outline(std::uint32_t code, std::uint32_t format, GlyphMetrics& gm,
                                  const Mat2& m, std::vector<std::uint8_t>* buffer) const {
  const Impl& im = *impl_;
  // The glyph-index and unhinted flags are stripped first. Any remaining kind numerically above
  // gray8_bitmap is refused.
  const std::uint32_t kind = format & ~(ggo::glyph_index | ggo::unhinted);
  if (kind > ggo::gray8_bitmap) {
    debug_log("glyph outline: unknown format " + std::to_string(format));
    return ggo::gdi_error;
  }
  std::uint32_t glyph;
  if (format & ggo::glyph_index) {
    if (code >= im.face->glyph_count()) {
      debug_log("glyph outline: glyph index out of range: " + std::to_string(code));
      return ggo::gdi_error;
    }
    glyph = code;
  } else {
    if (code > 0x10FFFF) return ggo::gdi_error;
    glyph = im.glyph_for(char32_t(code));
  }
  // The advance vector after the escapement and the matrix.
  const double adv = im.advance(glyph);
  const double m11 = fixed_to_double(m.m11), m12 = fixed_to_double(m.m12);
  const double m21 = fixed_to_double(m.m21), m22 = fixed_to_double(m.m22);
  // The advance is rotated by the escapement and then multiplied by m in the same layout as the
  // FT_Matrix below: x' = m11·x + m21·y and y' = m12·x + m22·y. The result is clamped to the int16
  // cell-increment fields.
  const double ax = adv * std::cos(im.angle), ay = adv * std::sin(im.angle);
  gm = GlyphMetrics{};
  gm.cell_inc_x = std::int16_t(std::clamp<long>(std::lround(ax * m11 + ay * m21), INT16_MIN, INT16_MAX));
  gm.cell_inc_y = std::int16_t(std::clamp<long>(std::lround(ax * m12 + ay * m22), INT16_MIN, INT16_MAX));
  if (buffer) buffer->clear();
  // Glyph 0 reached through a character lookup returns a 1×1 box without loading anything. Glyph 0
  // asked for by index is drawn like any other glyph.
  if (glyph == 0 && !(format & ggo::glyph_index)) {
    // A character the face lacks reads as an empty glyph, so that callers
    // can tell it is missing.
    gm.black_box_x = gm.black_box_y = 1;
    return 0;
  }

  FT_Matrix extra{FT_Fixed(m.m11), FT_Fixed(m.m21), FT_Fixed(m.m12), FT_Fixed(m.m22)};
  // When m equals a default Mat2, the extra transform is skipped.
  const bool identity = m == Mat2{};
  std::lock_guard lock(im.face->mutex());
  FT_Outline* o = load_outline(im, glyph, !(format & ggo::unhinted));
  if (!o) return ggo::gdi_error;
  finish_transform(*this, im, o, true, identity ? nullptr : &extra);
  Box b = pixel_box(o);
  if (b.empty) {
    gm.black_box_x = gm.black_box_y = 1;
    return 0;
  }
  // Boxes over max_bitmap_side pixels fail here for every kind, including metrics only.
  if (b.x1 - b.x0 > max_bitmap_side || b.y1 - b.y0 > max_bitmap_side) return ggo::gdi_error;
  gm.black_box_x = std::uint32_t(b.x1 - b.x0);
  gm.black_box_y = std::uint32_t(b.y1 - b.y0);
  // The origin is the box's left and top edges, with y up.
  gm.glyph_origin = Point{std::int32_t(b.x0), std::int32_t(b.y1)};

  switch (kind) {
    case ggo::metrics: return 0;
    case ggo::native:
    case ggo::bezier: {
      // The records are built even without a buffer, because their length is the returned size.
      auto rec = outline_records(*o, kind == ggo::bezier);
      if (buffer) *buffer = std::move(rec);
      return std::uint32_t(buffer ? buffer->size() : rec.size());
    }
    case ggo::bitmap: {
      // One bit per pixel with rows padded to 32 bits. For example, a width of 33 gives a pitch of
      // 8 bytes.
      int pitch = int(((gm.black_box_x + 31) / 32) * 4);
      std::size_t size = std::size_t(pitch) * gm.black_box_y;
      if (buffer && !render_box(o, b, true, pitch, *buffer)) return ggo::gdi_error;
      return std::uint32_t(size);
    }
    default: {  // grey levels: 0..4, 0..16 or 0..64, one byte a pixel, rows padded to 32 bits
      // For example, a width of 5 gives a pitch of 8. Without a buffer, only the size is reported.
      int pitch = int(((gm.black_box_x + 3) / 4) * 4);
      std::size_t size = std::size_t(pitch) * gm.black_box_y;
      if (buffer) {
        if (!render_box(o, b, false, pitch, *buffer)) return ggo::gdi_error;
        int levels = kind == ggo::gray2_bitmap ? 4 : kind == ggo::gray4_bitmap ? 16 : 64;
        // Scales 0..255 coverage to the level count with rounding. For example, 255 becomes 64 at
        // 64 levels, and 128 becomes 2 at 4 levels.
        for (auto& px : *buffer) px = std::uint8_t((px * levels + 127) / 255);
      }
      return std::uint32_t(size);
    }
  }
}

std::shared_ptr<const GlyphImage> Font::render_glyph(std::uint32_t glyph) const {
  const Impl& im = *impl_;
  if (glyph >= im.face->glyph_count()) return nullptr;
  {
    // The cache lock is released while rendering. Two threads may then render the same glyph;
    // emplace keeps the first entry, but each thread returns its own image.
    std::lock_guard lock(im.image_mutex);
    if (auto it = im.images.find(glyph); it != im.images.end()) return it->second;
  }
  auto img = std::make_shared<GlyphImage>();
  {
    std::lock_guard lock(im.face->mutex());
    FT_Outline* o = load_outline(im, glyph, true);
    if (!o) return nullptr;
    finish_transform(*this, im, o, true, nullptr);
    Box b = pixel_box(o);
    if (!b.empty) {
      if (b.x1 - b.x0 > max_bitmap_side || b.y1 - b.y0 > max_bitmap_side) return nullptr;
      img->left = std::int32_t(b.x0);
      // The image is stored y-down, so top is the negated upper edge.
      img->top = -std::int32_t(b.y1);
      img->width = std::int32_t(b.x1 - b.x0);
      img->height = std::int32_t(b.y1 - b.y0);
      // Rows are packed to whole bytes only, with no 32-bit padding. A blank glyph is cached with
      // zero size and no bits.
      img->pitch = (img->width + 7) / 8;
      if (!render_box(o, b, true, img->pitch, img->bits)) return nullptr;
    }
  }
  std::lock_guard lock(im.image_mutex);
  // The whole cache is dropped once it holds 8192 images, which bounds its memory.
  if (im.images.size() >= 8192) im.images.clear();  // a CJK document can reach any glyph
  im.images.emplace(glyph, img);
  return img;
}

std::optional<GlyphPath> Font::glyph_path(std::uint32_t glyph) const {
  const Impl& im = *impl_;
  std::lock_guard lock(im.face->mutex());
  // The path is built from the unhinted outline, so its points keep fractional pixel positions.
  FT_Outline* o = load_outline(im, glyph, false);
  if (!o) return std::nullopt;
  finish_transform(*this, im, o, true, nullptr);
  GlyphPath path;
  struct Walk {
    GlyphPath* p;
    FT_Vector cur{0, 0};
  } walk{&path};
  FT_Outline_Funcs funcs{};
  funcs.move_to = [](const FT_Vector* to, void* u) -> int {
    auto* w = static_cast<Walk*>(u);
    // Each moveto closes the figure before it. The last figure is closed after decomposition.
    if (!w->p->nodes.empty()) w->p->nodes.back().kind |= path_point::closefigure;
    // Points are converted from 26.6 to pixels, and y is negated to y-down.
    w->p->nodes.push_back({to->x / 64.0, -to->y / 64.0, path_point::moveto});
    w->cur = *to;
    return 0;
  };
  funcs.line_to = [](const FT_Vector* to, void* u) -> int {
    auto* w = static_cast<Walk*>(u);
    w->p->nodes.push_back({to->x / 64.0, -to->y / 64.0, path_point::lineto});
    w->cur = *to;
    return 0;
  };
  funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* u) -> int {
    auto* w = static_cast<Walk*>(u);
    double x0 = w->cur.x, y0 = w->cur.y;
    // Conic segments become cubic ones by the same 2/3 rule as the polygon records, computed in
    // doubles with no truncation.
    double c1x = x0 + 2.0 * (c->x - x0) / 3, c1y = y0 + 2.0 * (c->y - y0) / 3;
    double c2x = to->x + 2.0 * (c->x - to->x) / 3, c2y = to->y + 2.0 * (c->y - to->y) / 3;
    w->p->nodes.push_back({c1x / 64.0, -c1y / 64.0, path_point::bezierto});
    w->p->nodes.push_back({c2x / 64.0, -c2y / 64.0, path_point::bezierto});
    w->p->nodes.push_back({to->x / 64.0, -to->y / 64.0, path_point::bezierto});
    w->cur = *to;
    return 0;
  };
  funcs.cubic_to = [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* u) -> int {
    auto* w = static_cast<Walk*>(u);
    w->p->nodes.push_back({c1->x / 64.0, -c1->y / 64.0, path_point::bezierto});
    w->p->nodes.push_back({c2->x / 64.0, -c2->y / 64.0, path_point::bezierto});
    w->p->nodes.push_back({to->x / 64.0, -to->y / 64.0, path_point::bezierto});
    w->cur = *to;
    return 0;
  };
  if (FT_Outline_Decompose(o, &funcs, &walk) != 0) return std::nullopt;
  if (!path.nodes.empty()) path.nodes.back().kind |= path_point::closefigure;
  return path;
}

std::optional<AbcWidth> Font::glyph_abc(std::uint32_t glyph) const {
  const Impl& im = *impl_;
  if (glyph >= im.face->glyph_count()) return std::nullopt;
  const std::int32_t adv = im.advance(glyph);
  std::lock_guard lock(im.face->mutex());
  FT_Outline* o = load_outline(im, glyph, false);
  if (!o) return std::nullopt;
  // Rotation is left out, so the widths lie along the unrotated baseline. Italic and the bold
  // widening are still included.
  finish_transform(*this, im, o, false, nullptr);
  AbcWidth abc;
  if (o->n_points == 0) {
    // A blank glyph: a one-unit black box, as the glyph metrics report it.
    abc.a = 0;
    abc.b = 1;
    abc.c = adv - 1;
    return abc;
  }
  FT_BBox cb;
  FT_Outline_Get_CBox(o, &cb);
  // a is the floored left edge and b is the ceiled width, at least 1, so a+b+c always equals the
  // advance. For example, an advance of 10 with edges at 1.2 and 7.3 pixels gives a=1, b=7, c=2.
  std::int32_t x0 = std::int32_t(cb.xMin >> 6), x1 = std::int32_t((cb.xMax + 63) >> 6);
  abc.a = x0;
  abc.b = std::uint32_t(std::max(1, x1 - x0));
  abc.c = adv - abc.a - std::int32_t(abc.b);
  return abc;
}

std::optional<AbcWidth> Font::char_abc(char32_t c) const { return glyph_abc(impl_->glyph_for(c)); }

}  // namespace tessara::gdi
