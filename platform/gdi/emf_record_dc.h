// A device context that records what is drawn into it as an enhanced
// metafile.  It measures like an information context of its reference device
// (fonts, metrics and caps of that device) and writes every call as the EMF
// record that plays it back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gdi/dc.h"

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

// What the recording holds under `device_area` so far, as read_drawn_area
// answers it (drawn_area.h): from a raster mirror of the page that the
// recording keeps from the first read on, playing only what was recorded
// since the last read.  False when `h` is not a recording context.
bool read_recorded_area(Hdc h, const Rect& device_area, std::vector<std::uint32_t>& rgb);

}  // namespace tessara::gdi
