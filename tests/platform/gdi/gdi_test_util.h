// Small helpers shared by the device-layer tests.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/gdi/dc.h"
#include "platform/gdi/objects.h"

namespace tessara::gdi::testing {

// Deletes a context when the test ends.
struct DcGuard {
  Hdc h;
  explicit DcGuard(Hdc hdc) : h(hdc) {}
  ~DcGuard() { delete_dc(h); }
  Dc& operator*() const { return *dc_from(h); }
  Dc* operator->() const { return dc_from(h); }
};

// A memory context holding a fresh bitmap of the size and depth.
struct MemDc {
  DcGuard dc;
  Handle bitmap;
  std::shared_ptr<Bitmap> bm;
  MemDc(std::int32_t w, std::int32_t h, int bpp) : dc(create_compatible_dc({})) {
    bitmap = create_bitmap(w, h, 1, std::uint32_t(bpp), {});
    bm = object_as<Bitmap>(bitmap);
    dc->select_object(bitmap);
  }
  ~MemDc() {
    dc->select_object(get_default_bitmap());
    delete_object(bitmap);
  }
};

inline bool bit_at(const Bitmap& bm, std::int32_t x, std::int32_t y) {
  return (bm.row(y)[x >> 3] >> (7 - (x & 7))) & 1;
}

}  // namespace tessara::gdi::testing
