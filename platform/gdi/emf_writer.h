// Builds an EMF file record by record: keeps the records 4-byte aligned,
// counts them, accumulates the bounds in device units, hands out object
// indices, and writes the header and the end-of-file record when finished.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gdi/emf_format.h"
#include "platform/gdi/font_types.h"
#include "platform/gdi/types.h"

namespace tessara::gdi {

struct EmfReference {
  Size device;        // whole sheet in pixels
  Size millimeters;   // whole sheet in millimetres
  Size micrometers;   // whole sheet in micrometres
};

// The reference of a device with the given resolution and sheet size in pixels.
EmfReference emf_reference(std::int32_t width_px, std::int32_t height_px, std::int32_t dpi_x,
                           std::int32_t dpi_y);

class EmfWriter {
 public:
  // `frame`: hundredths of a millimetre, inclusive; null: taken from the bounds.
  EmfWriter(const EmfReference& ref, const Rect* frame, std::u16string description);

  // Starts a record; the body follows in body(); end_record() sets its size.
  ByteWriter& begin_record(std::uint32_t type);
  void end_record();
  // A record with no data beyond its type and size.
  void empty_record(std::uint32_t type);
  void u32_record(std::uint32_t type, std::uint32_t value);

  // Records that the recording context and the WMF converter both write.
  void pair_record(std::uint32_t type, std::int32_t a, std::int32_t b);
  void rect_record(std::uint32_t type, const Rect& r);
  // The short form when every coordinate fits in 16 bits, as writers do.
  void poly_record(std::uint32_t type32, std::uint32_t type16, const Rect& bounds, std::span<const Point> pts);
  void poly_poly_record(std::uint32_t type32, std::uint32_t type16, const Rect& bounds,
                        std::span<const Point> pts, std::span<const std::uint32_t> counts);
  void arc_record(std::uint32_t type, const Rect& box, Point start, Point end);
  // `dx` holds one advance per character (two with eto::pdy), or is empty.
  void text_record(const Rect& bounds, Point ref, std::uint32_t options, const Rect* rect,
                   std::u16string_view text, std::span<const std::int32_t> dx);
  // `dib`: packed DIB whose first `header_bytes` are header and colour table.
  void stretch_dib_record(const Rect& bounds, const Rect& dest, const Rect& src,
                          std::span<const std::uint8_t> dib, std::size_t header_bytes, std::uint32_t rop);
  // A blit: with a bitmap, a copy through the raster operation; without
  // one, a pattern or destination-only operation.
  void bit_blt_record(const Rect& bounds, const Rect& dest, std::uint32_t rop, Point src, ColorRef bk,
                      std::span<const std::uint8_t> dib, std::size_t header_bytes);
  // A region filled with a brush (rectangles in logical units).
  void fill_rgn_record(std::uint32_t brush_index, const std::vector<Rect>& rects);
  // The same with the selected brush.
  void paint_rgn_record(const std::vector<Rect>& rects);
  void pen_record(std::uint32_t index, std::uint32_t style, std::int32_t width, ColorRef color);
  void brush_record(std::uint32_t index, std::uint32_t style, ColorRef color, std::int32_t hatch);
  // A pattern brush from a packed DIB (monochrome: the brush takes the
  // text and background colours).
  void pattern_brush_record(std::uint32_t index, std::span<const std::uint8_t> dib, std::size_t header_bytes,
                            bool mono);
  void font_record(std::uint32_t index, const LogFont& font);
  // Clip region given as rectangles in device units; null: no clip.
  void clip_rects_record(const std::vector<Rect>* rects, int mode);

  // Device-unit rectangle, inclusive, that drawing touched.
  void include_bounds(const Rect& device_inclusive);
  const Rect& bounds() const { return bounds_; }
  bool has_bounds() const { return has_bounds_; }

  // Object table indices (1-based; 0 is the metafile itself).
  std::uint32_t new_object_index();
  // An index chosen by the caller (converters keep the source's numbering).
  void use_object_index(std::uint32_t index) { next_index_ = std::max(next_index_, index + 1); }
  void free_object_index(std::uint32_t index);

  std::uint32_t record_count() const { return records_; }
  const EmfReference& reference() const { return ref_; }
  // The records written so far (after the header's room), from byte `from`
  // of them on; only whole records between two calls that write one.
  std::span<const std::uint8_t> records_from(std::size_t from) const;
  // The whole file: header, records, end-of-file record.  The writer is
  // spent afterwards.
  std::vector<std::uint8_t> finish();

 private:
  EmfReference ref_;
  bool has_frame_ = false;
  Rect frame_;
  std::u16string description_;
  ByteWriter out_;
  std::size_t record_start_ = 0;
  std::size_t header_room_ = 0;
  std::uint32_t records_ = 0;
  Rect bounds_{0, 0, -1, -1};
  bool has_bounds_ = false;
  std::vector<std::uint32_t> free_indices_;
  std::uint32_t next_index_ = 1;
};

}  // namespace tessara::gdi
