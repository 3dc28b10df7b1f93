// Enhanced metafiles played into a PDF job's page.
#pragma once

#include <cstdint>
#include <span>

#include "platform/gdi/types.h"

namespace tessara::output {

class pdf_job_class;

// Plays the metafile so that its frame fills `where` (device units of the
// page); the page's drawing state and clip are those of before afterwards.
// False when the metafile could not be played to its end.
bool PlayEmfIntoPdf(pdf_job_class& job, std::span<const std::uint8_t> emf, const gdi::Rect& where);

}  // namespace tessara::output
