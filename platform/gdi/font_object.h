// Fonts as drawing objects: a logical-font request behind a handle, realized
// for each device resolution it is selected into.
#pragma once

#include <map>
#include <mutex>
#include <tuple>

#include "platform/gdi/font.h"
#include "platform/gdi/objects.h"

namespace tessara::gdi {

class FontObject : public GdiObject {
 public:
  explicit FontObject(const LogFont& request, double stock_points = 0);
  const LogFont& request() const { return request_; }
  // The request realized at a resolution; height and width are multiplied
  // by the device units per logical unit.  Null when no font can be made.
  // Cached per resolution and scale.
  FontPtr realize(int dpi_x, int dpi_y, double scale_x = 1.0, double scale_y = 1.0) const;

 private:
  LogFont request_;
  double stock_points_ = 0;  // stock fonts: the size in points at any resolution
  mutable std::mutex mutex_;
  mutable std::map<std::tuple<int, int, double, double>, FontPtr> realized_;
};

// Registers a font object for the request (face name cut to 31 characters);
// null handle when the table is full.
Handle create_font_indirect(const LogFont& request);
// The logical font of a font handle; false for another handle.
bool get_font_object(Handle font, LogFont& out);

// The stock fonts: system and GUI fonts are Arial, the fixed fonts Courier
// New (the OEM one in the OEM charset), each at a size in points so that it
// reads the same at every resolution.  Null for a handle that is not a font.
std::shared_ptr<GdiObject> make_stock_font(StockObject which);

}  // namespace tessara::gdi
