// Enhanced metafiles played into a PDF job's page.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/output/pdf_out.h"
#include "platform/gdi/objects.h"

#include "platform/gdi/types.h"

namespace tessara::output {

class pdf_job_class;

// Plays the metafile so that its frame fills `where` (device units of the
// page); the page's drawing state and clip are those of before afterwards.
// False when the metafile could not be played to its end.
bool PlayEmfIntoPdf(pdf_job_class& job, std::span<const std::uint8_t> emf, const gdi::Rect& where);

// The union of a clip's rectangles, as the bands of a device-layer region.
std::vector<gdi::Region::Band> ClipBands(const std::vector<device_rect>& rects);

}  // namespace tessara::output
