/*
 * Derives the horizontal motion index, in 120ths of an inch, from the active font.
 * LookupTypefaceFor swaps a typeface whose family disagrees with the slot's spacing for a
 * configured default, TypefaceWidthPer600 gives that typeface's average width, and
 * ComputeHmiFromFont turns height or pitch into hmi snapped to the state's units.
 */
#include "engine/languages/pcl/pcl_fonts.h"

#include <cmath>

namespace tessara::pcl {

std::int32_t LookupTypefaceFor(const font_slot& slot, const pcl_settings& cfg) {
  const std::int32_t family = slot.typeface & 0xFFF;
  const bool fixed_family = family == 0 || family == 3 || family == 6;
  if (slot.spacing == 1 && fixed_family) return cfg.typeface_variable;
  if (slot.spacing != 1 && !fixed_family) return cfg.typeface_fixed;
  return slot.typeface;
}

std::int32_t TypefaceWidthPer600(const font_slot& slot, const pcl_settings& cfg) {
  const std::int32_t t = LookupTypefaceFor(slot, cfg) & 0xFFF;
  const bool condensed = (slot.style & 4) != 0;
  switch (t) {
    case 4: return condensed ? 137 : 167;
    case 218: return 167;
    case 5: case 72: return 177;
    case 15: case 101: case 517: return 150;
    case 17: return 160;
    case 20: return 122;
    case 31: return 166;
    case 47: return slot.stroke_weight < 2 ? 192 : 204;
    case 52: return condensed ? 133 : 199;
    case 44: case 201: return 133;
    case 127: return 172;
    case 266: return slot.stroke_weight < 4 ? 188 : 221;
    default: return 167;
  }
}

void ComputeHmiFromFont(pcl_type& s, const pcl_settings& cfg) {
  const font_slot& f = s.active_font();
  const double upi = s.units_per_inch > 0 ? s.units_per_inch : 300;
  double hmi;
  if (f.spacing == 1) {
    // A 12-point proportional font at 300 units: n = 50, m = round(50 * 167 / 600) = 14, so hmi =
    // 14 / 300 * 120 = 5.6.
    const double n = std::round(f.height / 72 * upi);
    const double m = std::round(n * TypefaceWidthPer600(f, cfg) / 600);
    hmi = m / upi * 120;
  } else {
    // A pitch that is zero, negative or NaN leaves hmi as it was.
    if (!(f.pitch > 0)) return;
    hmi = 120 / f.pitch;
  }
  hmi = std::round(hmi / 120 * upi) * 120 / upi;
  if (std::isfinite(hmi)) s.hmi = hmi;
}

}  // namespace tessara::pcl
