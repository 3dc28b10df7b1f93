/*
 * Builds the starting PCL state from the configuration, and provides two small numeric helpers.
 * MakeDefaultPclState takes each setting (symbol set, typeface, pitch, point size, VMI, line
 * termination) only when it is valid, copies the primary font slot to the secondary, and then
 * applies the fallback page size.
 */
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "engine/languages/pcl/pcl_fonts.h"
#include "engine/languages/pcl/pcl_page.h"
#include "engine/languages/pcl/pcl_symbols.h"
#include "engine/languages/pcl/pcl_types.h"

namespace tessara::pcl {

// Rounds half up by truncating value * scale + 0.5, so 1.25 at 1 decimal gives trunc(13.0) / 10 =
// 1.3. A NaN or infinite result comes back as 0.
double RoundPcl(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double r = std::trunc(value * scale + 0.5) / scale;
  return std::isfinite(r) ? r : 0;
}

double OrientationOffset(std::int32_t orientation) {
  return (orientation & 1) ? 0.2 : 0.25;
}

pcl_type MakeDefaultPclState(const pcl_settings& cfg) {
  pcl_type d;
  font_slot& f = d.fonts[0];
  // "10U" and the like: digits then one letter.
  const std::string& ss = cfg.symbol_set;
  if (ss.size() >= 2 && ss.size() <= 5 && std::isalpha(static_cast<unsigned char>(ss.back()))) {
    bool digits = true;
    for (std::size_t i = 0; i + 1 < ss.size(); ++i)
      digits = digits && std::isdigit(static_cast<unsigned char>(ss[i]));
    if (digits) {
      f.symbol_set_name = ss;
      f.symbol_set = static_cast<std::uint8_t>(SymbolSetIndex(std::atoi(ss.c_str()), ss.back()));
    }
  }
  f.typeface = cfg.typeface_fixed;
  if (cfg.vmi > 0) d.vmi = cfg.vmi;
  if (cfg.pitch > 0) {
    f.pitch = cfg.pitch;
    // HMI is 120 divided by the pitch, so a pitch of 10 gives 12.
    d.hmi = 120 / cfg.pitch;
  }
  if (cfg.point_size > 0) f.height = cfg.point_size;
  if (cfg.line_termination >= 0 && cfg.line_termination <= 3) d.line_termination = cfg.line_termination;
  d.fonts[1] = f;
  ApplyPclPageSize(d, cfg.fallback_page_size);
  return d;
}

}  // namespace tessara::pcl
