// A device context that records what is drawn into it as an enhanced
// metafile.  It measures like an information context of its reference device
// (fonts, metrics and caps of that device) and writes every call as the EMF
// record that plays it back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/gdi/dc.h"
#include "platform/gdi/scan.h"

namespace tessara::gdi {

// Starts a metafile whose reference device is `reference` (the screen-like
// device when null or unknown).  `frame`: the picture frame in hundredths of
// a millimetre, or null to take it from what is drawn.  Null handle on failure.
Hdc create_enh_metafile(Hdc reference, const Rect* frame, std::u16string_view description = {});
// The same over a device description.
Hdc create_enh_metafile(const DeviceInfo& reference, const Rect* frame,
                        std::u16string_view description = {});

// Ends the recording and deletes the context: the complete EMF file, empty
// when `h` is not a recording context.
std::vector<std::uint8_t> close_enh_metafile(Hdc h);

// Makes `region` the clip of the recording context `h` and records it as
// the outlines it was made from (device units): each layer a clip path, the
// first in place of the clip and every further one intersected with it, so
// that a player clips by the shapes themselves rather than by a rectangle
// for every row of the region.  The region's kind, or region::error with
// nothing done when `h` is no recording context or a layer has no figure
// with an area (the caller then selects the region itself).
int record_clip_outline(Hdc h, Handle region, std::span<const FigureSet> layers);

// What the recording holds under `device_area` so far, as read_drawn_area
// answers it (drawn_area.h): from a raster mirror of the page that the
// recording keeps from the first read on, playing only what was recorded
// since the last read.  False when `h` is not a recording context.
bool read_recorded_area(Hdc h, const Rect& device_area, std::vector<std::uint32_t>& rgb);

}  // namespace tessara::gdi
