#include "platform/gdi/emf_writer.h"

#include <algorithm>
#include <cmath>

namespace tessara::gdi {

EmfReference emf_reference(std::int32_t width_px, std::int32_t height_px, std::int32_t dpi_x,
                           std::int32_t dpi_y) {
  EmfReference r;
  dpi_x = std::max(dpi_x, 1);
  dpi_y = std::max(dpi_y, 1);
  r.device = {std::max(width_px, 1), std::max(height_px, 1)};
  r.micrometers = {std::int32_t(std::llround(double(r.device.cx) * 25400.0 / dpi_x)),
                   std::int32_t(std::llround(double(r.device.cy) * 25400.0 / dpi_y))};
  r.millimeters = {std::max(1, std::int32_t(std::lround(r.micrometers.cx / 1000.0))),
                   std::max(1, std::int32_t(std::lround(r.micrometers.cy / 1000.0)))};
  return r;
}

EmfWriter::EmfWriter(const EmfReference& ref, const Rect* frame, std::u16string description)
    : ref_(ref), description_(std::move(description)) {
  if (frame) {
    has_frame_ = true;
    frame_ = *frame;
  }
  // Room for the header; written by finish() once the totals are known.
  header_room_ = emr::header_size + ((description_.empty() ? 0 : description_.size() + 1) * 2 + 3) / 4 * 4;
  out_.zeros(header_room_);
}

std::span<const std::uint8_t> EmfWriter::records_from(std::size_t from) const {
  const std::span<const std::uint8_t> all(out_.data());
  const std::size_t at = std::min(all.size(), header_room_ + from);
  return all.subspan(at);
}

ByteWriter& EmfWriter::begin_record(std::uint32_t type) {
  record_start_ = out_.size();
  out_.u32(type);
  out_.u32(0);
  return out_;
}

void EmfWriter::end_record() {
  out_.pad4();
  out_.put_u32(record_start_ + 4, std::uint32_t(out_.size() - record_start_));
  ++records_;
}

void EmfWriter::empty_record(std::uint32_t type) {
  begin_record(type);
  end_record();
}

void EmfWriter::u32_record(std::uint32_t type, std::uint32_t value) {
  begin_record(type).u32(value);
  end_record();
}

void EmfWriter::pair_record(std::uint32_t type, std::int32_t a, std::int32_t b) {
  auto& o = begin_record(type);
  o.i32(a);
  o.i32(b);
  end_record();
}

void EmfWriter::rect_record(std::uint32_t type, const Rect& r) {
  begin_record(type).rect(r);
  end_record();
}

namespace {
bool fits16(std::span<const Point> pts) {
  return std::all_of(pts.begin(), pts.end(), [](const Point& p) {
    return p.x >= INT16_MIN && p.x <= INT16_MAX && p.y >= INT16_MIN && p.y <= INT16_MAX;
  });
}
void put_points(ByteWriter& o, std::span<const Point> pts, bool small) {
  for (const Point& p : pts) {
    if (small) {
      o.i16(std::int16_t(p.x));
      o.i16(std::int16_t(p.y));
    } else {
      o.i32(p.x);
      o.i32(p.y);
    }
  }
}
}  // namespace

void EmfWriter::poly_record(std::uint32_t type32, std::uint32_t type16, const Rect& bounds,
                            std::span<const Point> pts) {
  const bool small = fits16(pts);
  auto& o = begin_record(small ? type16 : type32);
  o.rect(bounds);
  o.u32(std::uint32_t(pts.size()));
  put_points(o, pts, small);
  end_record();
}

void EmfWriter::poly_poly_record(std::uint32_t type32, std::uint32_t type16, const Rect& bounds,
                                 std::span<const Point> pts, std::span<const std::uint32_t> counts) {
  const bool small = fits16(pts);
  auto& o = begin_record(small ? type16 : type32);
  o.rect(bounds);
  o.u32(std::uint32_t(counts.size()));
  o.u32(std::uint32_t(pts.size()));
  for (auto c : counts) o.u32(c);
  put_points(o, pts, small);
  end_record();
}

void EmfWriter::arc_record(std::uint32_t type, const Rect& box, Point start, Point end) {
  auto& o = begin_record(type);
  o.rect(box);
  o.i32(start.x);
  o.i32(start.y);
  o.i32(end.x);
  o.i32(end.y);
  end_record();
}

void EmfWriter::text_record(const Rect& bounds, Point ref, std::uint32_t options, const Rect* rect,
                            std::u16string_view text, std::span<const std::int32_t> dx) {
  auto& o = begin_record(emr::exttextoutw);
  o.rect(bounds);
  o.u32(1);  // compatible graphics mode
  o.f32(0);
  o.f32(0);
  o.i32(ref.x);
  o.i32(ref.y);
  o.u32(std::uint32_t(text.size()));
  o.u32(76);
  o.u32(options);
  o.rect(rect ? *rect : Rect{});
  const auto off_dx = std::uint32_t(76 + (text.size() * 2 + 3) / 4 * 4);
  o.u32(text.empty() || dx.empty() ? 0 : off_dx);
  for (char16_t c : text) o.u16(c);
  o.pad4();
  if (!text.empty())
    for (auto a : dx) o.i32(a);
  end_record();
}

namespace {
// Offset and size of a bitmap's header and of its bits, which follow the
// record's fixed fields at `at`; an empty bitmap has all four zero.
void dib_fields(ByteWriter& o, std::uint32_t at, std::span<const std::uint8_t> dib, std::size_t hb) {
  o.u32(hb ? at : 0);
  o.u32(std::uint32_t(hb));
  o.u32(hb ? std::uint32_t(at + (hb + 3) / 4 * 4) : 0);
  o.u32(std::uint32_t(hb ? dib.size() - hb : 0));
}
void dib_body(ByteWriter& o, std::span<const std::uint8_t> dib, std::size_t hb) {
  if (!hb) return;
  o.bytes(dib.first(hb));
  o.pad4();
  o.bytes(dib.subspan(hb));
}
}  // namespace

void EmfWriter::stretch_dib_record(const Rect& bounds, const Rect& d, const Rect& s,
                                   std::span<const std::uint8_t> dib, std::size_t hb, std::uint32_t rop) {
  auto& o = begin_record(emr::stretchdibits);
  o.rect(bounds);
  o.i32(d.left);
  o.i32(d.top);
  o.i32(s.left);
  o.i32(s.top);
  o.i32(s.width());
  o.i32(s.height());
  dib_fields(o, 80, dib, hb);
  o.u32(0);  // colours are RGB values
  o.u32(rop);
  o.i32(d.width());
  o.i32(d.height());
  dib_body(o, dib, hb);
  end_record();
}

void EmfWriter::bit_blt_record(const Rect& bounds, const Rect& d, std::uint32_t rop, Point src, ColorRef bk,
                               std::span<const std::uint8_t> dib, std::size_t hb) {
  auto& o = begin_record(emr::bitblt);
  o.rect(bounds);
  o.i32(d.left);
  o.i32(d.top);
  o.i32(d.width());
  o.i32(d.height());
  o.u32(rop);
  o.i32(src.x);
  o.i32(src.y);
  for (float f : {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}) o.f32(f);  // source transform
  o.u32(bk);
  o.u32(0);
  dib_fields(o, 100, dib, hb);
  dib_body(o, dib, hb);
  end_record();
}

namespace {
void region_data(ByteWriter& o, const std::vector<Rect>& rects) {
  Rect b{0, 0, 0, 0};
  for (std::size_t k = 0; k < rects.size(); ++k) {
    const Rect& r = rects[k];
    if (k == 0) b = r;
    b = {std::min(b.left, r.left), std::min(b.top, r.top), std::max(b.right, r.right), std::max(b.bottom, r.bottom)};
  }
  o.u32(32);
  o.u32(1);  // rectangles
  o.u32(std::uint32_t(rects.size()));
  o.u32(std::uint32_t(16 * rects.size()));
  o.rect(b);
  for (const Rect& r : rects) o.rect(r);
}
}  // namespace

void EmfWriter::fill_rgn_record(std::uint32_t brush_index, const std::vector<Rect>& rects) {
  auto& o = begin_record(emr::fillrgn);
  o.rect({});
  o.u32(std::uint32_t(32 + 16 * rects.size()));
  o.u32(brush_index);
  region_data(o, rects);
  end_record();
}

void EmfWriter::paint_rgn_record(const std::vector<Rect>& rects) {
  auto& o = begin_record(emr::paintrgn);
  o.rect({});
  o.u32(std::uint32_t(32 + 16 * rects.size()));
  region_data(o, rects);
  end_record();
}

void EmfWriter::pen_record(std::uint32_t index, std::uint32_t style, std::int32_t width, ColorRef color) {
  auto& o = begin_record(emr::createpen);
  o.u32(index);
  o.u32(style);
  o.i32(width);
  o.i32(0);
  o.u32(color);
  end_record();
}

void EmfWriter::brush_record(std::uint32_t index, std::uint32_t style, ColorRef color, std::int32_t hatch) {
  auto& o = begin_record(emr::createbrushindirect);
  o.u32(index);
  o.u32(style);
  o.u32(color);
  o.u32(std::uint32_t(hatch));
  end_record();
}

void EmfWriter::pattern_brush_record(std::uint32_t index, std::span<const std::uint8_t> dib, std::size_t hb,
                                     bool mono) {
  auto& o = begin_record(mono ? emr::createmonobrush : emr::createdibpatternbrushpt);
  o.u32(index);
  o.u32(0);
  dib_fields(o, 32, dib, hb);
  dib_body(o, dib, hb);
  end_record();
}

void EmfWriter::font_record(std::uint32_t index, const LogFont& lf) {
  auto& o = begin_record(emr::extcreatefontindirectw);
  o.u32(index);
  o.i32(lf.height);
  o.i32(lf.width);
  o.i32(lf.escapement);
  o.i32(lf.orientation);
  o.i32(lf.weight);
  for (std::uint8_t v : {lf.italic, lf.underline, lf.strike_out, lf.char_set, lf.out_precision,
                         lf.clip_precision, lf.quality, lf.pitch_and_family})
    o.u8(v);
  std::u16string face = utf8_to_utf16(lf.face_name);
  face.resize(32, u'\0');
  face[31] = 0;
  for (char16_t c : face) o.u16(c);
  // Full name and style (empty), then the version, style size, match,
  // reserved, vendor, culture and PANOSE of the extended form.
  o.zeros(128 + 64);
  o.zeros(4 * 6 + 10 + 2);
  end_record();
}

void EmfWriter::clip_rects_record(const std::vector<Rect>* rects, int mode) {
  auto& o = begin_record(emr::extselectcliprgn);
  if (!rects) {
    o.u32(0);
    o.u32(5);  // copy: no clip
    end_record();
    return;
  }
  o.u32(std::uint32_t(32 + 16 * rects->size()));
  o.u32(std::uint32_t(mode));
  region_data(o, *rects);
  end_record();
}

void EmfWriter::include_bounds(const Rect& r) {
  Rect n{std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
         std::max(r.top, r.bottom)};
  if (!has_bounds_) {
    bounds_ = n;
    has_bounds_ = true;
    return;
  }
  bounds_.left = std::min(bounds_.left, n.left);
  bounds_.top = std::min(bounds_.top, n.top);
  bounds_.right = std::max(bounds_.right, n.right);
  bounds_.bottom = std::max(bounds_.bottom, n.bottom);
}

std::uint32_t EmfWriter::new_object_index() {
  if (!free_indices_.empty()) {
    std::uint32_t i = free_indices_.back();
    free_indices_.pop_back();
    return i;
  }
  return next_index_++;
}

void EmfWriter::free_object_index(std::uint32_t index) { free_indices_.push_back(index); }

std::vector<std::uint8_t> EmfWriter::finish() {
  // End of file: no palette entries; the palette offset and the closing size.
  begin_record(emr::eof);
  out_.u32(0);
  out_.u32(16);
  out_.u32(20);
  end_record();

  Rect frame = frame_;
  if (!has_frame_) {
    const Rect b = has_bounds_ ? bounds_ : Rect{0, 0, 0, 0};
    auto fx = [&](std::int32_t v) {
      return std::int32_t(std::lround(double(v) * ref_.micrometers.cx / 10.0 / ref_.device.cx));
    };
    auto fy = [&](std::int32_t v) {
      return std::int32_t(std::lround(double(v) * ref_.micrometers.cy / 10.0 / ref_.device.cy));
    };
    frame = {fx(b.left), fy(b.top), fx(b.right), fy(b.bottom)};
  }

  ByteWriter h;
  h.u32(emr::header);
  const std::size_t desc_bytes =
      description_.empty() ? 0 : ((description_.size() + 1) * 2 + 3) / 4 * 4;
  h.u32(std::uint32_t(emr::header_size + desc_bytes));
  h.rect(bounds_);
  h.rect(frame);
  h.u32(emr::signature);
  h.u32(emr::version);
  h.u32(std::uint32_t(out_.size()));
  h.u32(records_ + 1);
  h.u16(std::uint16_t(std::min<std::uint32_t>(next_index_, 0xFFFF)));
  h.u16(0);
  h.u32(description_.empty() ? 0 : std::uint32_t(description_.size() + 1));
  h.u32(description_.empty() ? 0 : emr::header_size);
  h.u32(0);  // palette entries
  h.i32(ref_.device.cx);
  h.i32(ref_.device.cy);
  h.i32(ref_.millimeters.cx);
  h.i32(ref_.millimeters.cy);
  h.u32(0);  // pixel format size
  h.u32(0);  // pixel format offset
  h.u32(0);  // no OpenGL records
  h.i32(ref_.micrometers.cx);
  h.i32(ref_.micrometers.cy);
  for (char16_t c : description_) h.u16(c);
  if (!description_.empty()) h.u16(0);
  h.pad4();
  std::vector<std::uint8_t> data = std::move(out_.data());
  std::copy(h.data().begin(), h.data().end(), data.begin());
  out_ = ByteWriter{};
  return data;
}

std::optional<EmfHeader> read_emf_header(std::span<const std::uint8_t> data) {
  ByteReader r(data);
  auto type = r.u32(0), size = r.u32(4), sig = r.u32(40);
  if (!type || *type != emr::header || !size || !sig || *sig != emr::signature) return std::nullopt;
  if (*size < emr::header_min_size || *size > data.size() || *size % 4) return std::nullopt;
  EmfHeader h;
  h.header_size = *size;
  auto rect_at = [&](std::size_t o) {
    return Rect{*r.i32(o), *r.i32(o + 4), *r.i32(o + 8), *r.i32(o + 12)};
  };
  h.bounds = rect_at(8);
  h.frame = rect_at(24);
  h.bytes = *r.u32(48);
  h.records = *r.u32(52);
  h.handles = *r.u16(56);
  h.device = {*r.i32(72), *r.i32(76)};
  h.millimeters = {*r.i32(80), *r.i32(84)};
  if (h.device.cx <= 0 || h.device.cy <= 0 || h.millimeters.cx <= 0 || h.millimeters.cy <= 0)
    return std::nullopt;
  const std::uint32_t n_desc = *r.u32(60), off_desc = *r.u32(64);
  // The micrometre size exists only when the header is the long one and no
  // description or pixel format starts inside it (older writers put the
  // description right after the short header).
  const bool long_header = *size >= emr::header_size && (n_desc == 0 || off_desc >= emr::header_size) &&
                           (*r.u32(88) == 0 || *r.u32(92) >= emr::header_size);
  if (long_header) {
    h.micrometers = {*r.i32(100), *r.i32(104)};
    if (h.micrometers.cx <= 0 || h.micrometers.cy <= 0) h.micrometers = {};
  }
  if (n_desc > 0 && off_desc >= emr::header_min_size && n_desc <= 0x10000 &&
      r.has(off_desc, std::size_t(n_desc) * 2) && off_desc + std::size_t(n_desc) * 2 <= *size) {
    for (std::uint32_t i = 0; i < n_desc; ++i) h.description.push_back(char16_t(*r.u16(off_desc + 2 * i)));
  }
  return h;
}

}  // namespace tessara::gdi
