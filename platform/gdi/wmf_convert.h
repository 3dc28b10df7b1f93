// Windows metafiles (WMF), plain or placeable, turned into EMF records that
// the EMF player plays.  Every record's size and parameters are checked
// against the data; a record that fails ends the conversion with an error,
// except one that only names an object outside the table, which is skipped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/gdi/types.h"

namespace tessara::gdi {

constexpr std::uint32_t placeable_wmf_key = 0x9AC6CDD7;

struct WmfConversion {
  bool ok = false;
  std::string error;
  std::vector<std::uint8_t> emf;
  bool placeable = false;
  Rect box;                     // placeable: the picture's box in logical units
  std::int32_t units_per_inch = 0;
  std::uint32_t unsupported = 0;  // records skipped as not handled
  // Records left out because they name an object outside the object table.
  std::vector<std::string> skipped;
};

// True when the data starts like a WMF (placeable key, or a WMF header).
bool looks_like_wmf(std::span<const std::uint8_t> data);

// Converts a WMF.  The picture's frame is the placeable box, else the first
// window the metafile sets, else its drawing's extent.
WmfConversion wmf_to_emf(std::span<const std::uint8_t> wmf);

}  // namespace tessara::gdi
