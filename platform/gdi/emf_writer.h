// Builds an EMF file record by record: keeps the records 4-byte aligned,
// counts them, accumulates the bounds in device units, hands out object
// indices, and writes the header and the end-of-file record when finished.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gdi/emf_format.h"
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

  // Device-unit rectangle, inclusive, that drawing touched.
  void include_bounds(const Rect& device_inclusive);
  const Rect& bounds() const { return bounds_; }
  bool has_bounds() const { return has_bounds_; }

  // Object table indices (1-based; 0 is the metafile itself).
  std::uint32_t new_object_index();
  void free_object_index(std::uint32_t index);

  std::uint32_t record_count() const { return records_; }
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
  std::uint32_t records_ = 0;
  Rect bounds_{0, 0, -1, -1};
  bool has_bounds_ = false;
  std::vector<std::uint32_t> free_indices_;
  std::uint32_t next_index_ = 1;
};

}  // namespace tessara::gdi
