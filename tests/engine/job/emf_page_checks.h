// Checks and small inputs shared by the EMF job tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/gdi/emf_format.h"
#include "platform/gdi/emf_spool.h"
#include "platform/gdi/emf_writer.h"

namespace tessara::job::testing {

// Every page is an EMF whose frame ends at (right, bottom).
inline void expect_page_frames(const std::vector<std::vector<uint8_t>>& pages, int32_t right, int32_t bottom) {
  for (const auto& page : pages) {
    auto header = gdi::read_emf_header(page);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->frame.right, right);
    EXPECT_EQ(header->frame.bottom, bottom);
  }
}

// An A4 page at 300 dpi with one small square at (mark, mark).
inline std::vector<uint8_t> page_emf(int32_t mark) {
  const gdi::Rect frame{0, 0, 21000, 29700};
  gdi::EmfWriter w(gdi::emf_reference(2480, 3508, 300, 300), &frame, u"");
  w.rect_record(gdi::emr::rectangle, {mark, mark, mark + 100, mark + 100});
  return w.finish();
}

// The header of an EMF spool file.
inline void spool_header(gdi::ByteWriter& o) {
  o.u32(gdi::spool_version);
  o.u32(16);
  o.u32(0);
  o.u32(0);
}

inline void spool_record(gdi::ByteWriter& o, uint32_t type, std::span<const uint8_t> data) {
  o.u32(type);
  o.u32(static_cast<uint32_t>(data.size()));
  o.bytes(data);
}

// A spool DEVMODE for A4 in the orientation (1 portrait, 2 landscape).
inline std::vector<uint8_t> spool_a4_devmode(int16_t orientation) {
  gdi::ByteWriter dm;
  dm.zeros(76);
  dm.i16(orientation);
  dm.i16(9);  // A4
  dm.i16(2970);
  dm.i16(2100);
  dm.zeros(220 - 84);
  return dm.data();
}

}  // namespace tessara::job::testing
