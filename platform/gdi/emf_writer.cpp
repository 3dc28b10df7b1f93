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
  out_.zeros(emr::header_size + ((description_.empty() ? 0 : description_.size() + 1) * 2 + 3) / 4 * 4);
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
  if (*size >= emr::header_size) {
    h.micrometers = {*r.i32(100), *r.i32(104)};
    if (h.micrometers.cx <= 0 || h.micrometers.cy <= 0) h.micrometers = {};
  }
  const std::uint32_t n_desc = *r.u32(60), off_desc = *r.u32(64);
  if (n_desc > 0 && off_desc >= emr::header_min_size && n_desc <= 4096 &&
      r.has(off_desc, std::size_t(n_desc) * 2) && off_desc + std::size_t(n_desc) * 2 <= *size) {
    for (std::uint32_t i = 0; i < n_desc; ++i) h.description.push_back(char16_t(*r.u16(off_desc + 2 * i)));
  }
  return h;
}

}  // namespace tessara::gdi
