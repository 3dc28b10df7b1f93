// Font metrics of the PCL typefaces that the cursor arithmetic needs.
#pragma once

#include <cstdint>

#include "engine/languages/pcl/pcl_types.h"

namespace tessara::pcl {

// The typeface looked up for a slot: a proportional slot asking for a fixed
// family (0, 3, 6) uses the configured variable default, a fixed slot asking
// for any other family the configured fixed default.
std::int32_t LookupTypefaceFor(const font_slot& slot, const pcl_settings& cfg);

// Average character width per 600 units of height, by family.
std::int32_t TypefaceWidthPer600(const font_slot& slot, const pcl_settings& cfg);

// Sets hmi from the active font, snapped to whole PCL units.
void ComputeHmiFromFont(pcl_type& s, const pcl_settings& cfg);

}  // namespace tessara::pcl
